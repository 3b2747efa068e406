/*
 * Shows a row of still pictures of one device channel in a scrollable window, and a click on one
 * requests playback from about its time. The row runs from oldest to newest; it is filled from the
 * snapshot registry and, in live mode, by AddLiveSnapshot. The mode decides which end gives way
 * when the row is too long. One mutex guards row, mode and layout, and helpers such as Trim and
 * UpdateTitle expect it to be held. AddLiveSnapshot and ProcessFoundMediaSnapshots reach the
 * window through posted messages. OnPaint records the spans that the click handler tests.
 */
#include "console/live/VideoSnapshotsView.h"

#include <algorithm>
#include <cwchar>

#include "console/common/IUserMonitor.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/text/DateTime.h"
#include "core/text/UTF8.h"
#include "core/xml/LanguageTexts.h"
#include "platform/ui/Controls.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/Surface.h"
#include "platform/ui/Window.h"
#include "records/device/CaptureDeviceStatus.h"

namespace snapshots_view {

constexpr int kMinimumThumbnailSize = 30;
constexpr size_t kTitleLength = 256;
// A gone or damaged file gives no picture; the decoder refuses pictures
// beyond its pixel limit before it allocates them.
std::shared_ptr<const SUiImage> LoadPicture(const std::wstring& path)
{
    auto pImage = std::make_shared<SUiImage>();
    // The stride must be exactly four bytes a pixel: OnPaint hands the pixels to StretchDIBits as
    // 32-bit rows and has no way to pass on any padding.
    if (!UiDecodeImage(MakeUTF8String(path), pImage.get()) || pImage->width <= 0 || pImage->height <= 0 ||
        pImage->stride != pImage->width * 4)
        return nullptr;
    return pImage;
}

std::wstring Translated(IUserMonitor* pUserMonitor, const wchar_t* wszKey, const wchar_t* wszEnglish)
{
    // The English text stands when there is no monitor or no language table.
    std::wstring text = wszEnglish;
    if (pUserMonitor != nullptr)
        if (const CLanguageTexts* pTexts = pUserMonitor->GetLanguageTexts())
            pTexts->Translate(wszKey, text);
    return text;
}

} // namespace snapshots_view

CVideoSnapshotsView::CVideoSnapshotsView(IUserMonitor* pUserMonitor, CSnapshotFilesMap* pRegistry)
    : m_pUserMonitor(pUserMonitor), m_pRegistry(pRegistry)
{
}

CVideoSnapshotsView::~CVideoSnapshotsView()
{
    Destroy();
}

HWND CVideoSnapshotsView::Create(HWND hWndParent, const RECT& rect, DWORD dwStyle, DWORD dwExStyle)
{
    WNDCLASS windowClass;
    windowClass.lpfnWndProc = &CVideoSnapshotsView::WindowProc;
    windowClass.lpszClassName = kClassName;
    RegisterClass(&windowClass);  // taken by an earlier view: fine
    return CreateWindowEx(dwExStyle, kClassName, L"Snapshots", dwStyle, rect.left, rect.top, rect.right - rect.left,
                          rect.bottom - rect.top, hWndParent, 0, this);
}

void CVideoSnapshotsView::Destroy()
{
    // The exchange takes the handle out in one step, so a second call, such as the destructor's
    // after an explicit Destroy, finds null and does nothing.
    if (const HWND hWnd = m_hWnd.exchange(nullptr))
        DestroyWindow(hWnd);
}

LRESULT CVideoSnapshotsView::WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    auto* pView = reinterpret_cast<CVideoSnapshotsView*>(GetWindowLongPtr(hWnd, GWLP_USERDATA));
    // The object comes in with WM_CREATE; messages before it get the default handling. The handle
    // is stored here because CreateWindowEx has not returned yet, and HandleMessage needs it for
    // this same message.
    if (pView == nullptr && uMsg == WM_CREATE) {
        pView = static_cast<CVideoSnapshotsView*>(reinterpret_cast<const CREATESTRUCT*>(lParam)->lpCreateParams);
        SetWindowLongPtr(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pView));
        pView->m_hWnd = hWnd;
    }
    if (pView == nullptr)
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    if (uMsg == WM_NCDESTROY) {
        // The last message of a window. Clearing both links means that a window destroyed along
        // with its parent leaves no stale handle for Destroy to use.
        SetWindowLongPtr(hWnd, GWLP_USERDATA, 0);
        pView->m_hWnd = nullptr;
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    }
    return pView->HandleMessage(uMsg, wParam, lParam);
}

LRESULT CVideoSnapshotsView::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    const HWND hWnd = m_hWnd.load();
    switch (uMsg) {
    case WM_CREATE: {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        ComputeLayout();
        SetScrollRange(hWnd, SB_HORZ, 0, kScrollRange, false);
        // Until this is set OnSize does nothing, so a size message cannot work on a layout that
        // was never computed.
        m_bCreated = true;
        return 0;
    }
    case WM_SIZE:
        OnSize(wParam);
        return 0;
    case WM_PAINT:
        OnPaint();
        return 0;
    case WM_HSCROLL:
        // The message carries only 16 bits of thumb position, so kScrollRange has to fit in them.
        OnHorizontalScroll(LOWORD(wParam), static_cast<int>(HIWORD(wParam)));
        return 0;
    case WM_LBUTTONDOWN:
        OnLeftButtonDown(GET_X_LPARAM(lParam));
        return 0;
    case WM_SNAPSHOTS_REPAINT:
        // No erase is asked for, as OnPaint fills the whole client area itself.
        InvalidateRect(hWnd, nullptr, false);
        return 0;
    case WM_SNAPSHOTS_SCROLL_POSITION: {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        UpdateScrollBar();
        return 0;
    }
    default:
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    }
}

// Thumbnails are square: 50 pixels of height go to the text lines and spacing, and 10 of width to
// the margins. A client area of 400 by 150 gives a size of min(100, 390) = 100 and 395 / 105 = 3
// per row. A size below 30 gives 0 per row, which shows no pictures; a height of 79 is already too
// small.
void CVideoSnapshotsView::ComputeLayout(int iWidth, int iHeight, int& iThumbnailSize, int& iThumbnailsPerRow)
{
    iThumbnailSize = std::min(iHeight - 50, iWidth - 10);
    iThumbnailsPerRow = iThumbnailSize >= snapshots_view::kMinimumThumbnailSize ? (iWidth - 5) / (iThumbnailSize + 5) : 0;
}

void CVideoSnapshotsView::ComputeLayout()
{
    RECT client;
    GetClientRect(m_hWnd.load(), &client);
    m_iClientWidth = client.right - client.left;
    m_iClientHeight = client.bottom - client.top;
    ComputeLayout(m_iClientWidth, m_iClientHeight, m_iThumbnailSize, m_iThumbnailsPerRow);
}

void CVideoSnapshotsView::OnSize(WPARAM wParam)
{
    // A minimized window has no client area to speak of; a layout from it would give 0 per row and
    // Trim would throw the pictures away.
    if (wParam == SIZE_MINIMIZED)
        return;
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    if (!m_bCreated)
        return;
    const int iBefore = m_iThumbnailsPerRow;
    ComputeLayout();
    // A narrower row drops pictures it already holds, a wider one loads only what it lacks, and an
    // equal count reads no files.
    if (m_iThumbnailsPerRow < iBefore)
        Trim();
    else if (m_iThumbnailsPerRow > iBefore)
        FillImages();
    UpdateTitle();
    Invalidate();
}

void CVideoSnapshotsView::SetChannel(int32_t iDeviceID, int32_t iChannel)
{
    CTraceScope trace("VSV::SC");
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    m_iDeviceID = iDeviceID;
    m_iChannel = iChannel;
    m_iMode = ModeLive;
    // Cleared before RefreshImages, which sets the last time again if it finds files. The first
    // time stays unknown until ProcessFoundMediaSnapshots runs, and the scroll bar does nothing
    // until then.
    m_bFirstKnown = m_bLastKnown = false;
    UpdateTitle();
    RefreshImages();
    Invalidate();
}

// Device 0 stops ProcessFoundMediaSnapshots, and leaving live mode makes AddLiveSnapshot ignore
// new files, until SetChannel is called again.
void CVideoSnapshotsView::Clear()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    m_iDeviceID = 0;
    m_iChannel = -1;
    m_iMode = ModeNone;
    m_bFirstKnown = m_bLastKnown = false;
    m_bThumbDragging = false;
}

void CVideoSnapshotsView::HandleDeviceStatusChanged(int32_t iDeviceID)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    if (iDeviceID == m_iDeviceID) {
        UpdateTitle();
        Invalidate();
    }
}

// Names that cannot be had are replaced by numbers, the channel counting from 1: without names or
// translations, device 7 and channel 0 in live mode give "Device 7: 1 [Live]". Every mode but live
// reads as past. The caller holds the lock.
void CVideoSnapshotsView::UpdateTitle()
{
    if (m_iDeviceID == 0) {
        m_title = L"No device";
        return;
    }
    std::wstring deviceName, channelName;
    if (m_pUserMonitor != nullptr) {
        m_pUserMonitor->GetLastDeviceName(m_iDeviceID, deviceName);
        CCaptureDeviceStatus status;
        if (m_pUserMonitor->GetLastDeviceStatus(m_iDeviceID, status))
            status.GetVideoChannelName(m_iChannel, channelName);
    }
    if (deviceName.empty())
        deviceName = snapshots_view::Translated(m_pUserMonitor, L"DEVICE", L"Device") + L" " + std::to_wstring(m_iDeviceID);
    if (channelName.empty())
        channelName = std::to_wstring(m_iChannel + 1);
    const std::wstring mode = m_iMode == ModeLive ? snapshots_view::Translated(m_pUserMonitor, L"LIVE", L"Live")
                                                  : snapshots_view::Translated(m_pUserMonitor, L"PAST", L"Past");
    m_title = deviceName + L": " + channelName + L" [" + mode + L"]";
    if (m_title.size() >= snapshots_view::kTitleLength)
        m_title.resize(snapshots_view::kTitleLength - 1);
}

// A file that does not load leaves no gap, so the row can come out shorter than the list.
void CVideoSnapshotsView::LoadImages(const std::vector<SSnapshotFileTime>& files)
{
    m_images.clear();
    for (const SSnapshotFileTime& file : files)
        if (auto pPicture = snapshots_view::LoadPicture(file.path))
            m_images.push_back(SThumbnail{file.qwTime, std::move(pPicture)});
}

// Loads the newest row; the 0 passed as time plays no part in that direction. The last time comes
// from the files found, not from the pictures loaded, so the end of the scroll range is known even
// if the newest file is damaged.
void CVideoSnapshotsView::RefreshImages()
{
    std::vector<SSnapshotFileTime> files;
    if (m_pRegistry != nullptr)
        m_pRegistry->FindSnapshots(0, m_iDeviceID, m_iChannel, CSnapshotFilesMap::DirectionNewest, m_iThumbnailsPerRow,
                                   files);
    LoadImages(files);
    if (!files.empty()) {
        m_qwLastTime = files.back().qwTime;
        m_bLastKnown = true;
    }
}

// After a step to the left the newest pictures give way, so the older one just added stays in
// view. In the other modes the oldest go.
void CVideoSnapshotsView::Trim()
{
    while (static_cast<int>(m_images.size()) > m_iThumbnailsPerRow) {
        if (m_iMode == ModePast)
            m_images.pop_back();
        else
            m_images.pop_front();
    }
}

bool CVideoSnapshotsView::FindLoadable(uint64_t qwFrom, int iDirection, SThumbnail& found)
{
    // A file that no longer loads is stepped over; the registry holds a
    // bounded number of them.
    std::vector<SSnapshotFileTime> files;
    for (int iTries = 0; iTries <= CSnapshotFilesMap::kMaximumFiles; ++iTries) {
        m_pRegistry->FindSnapshots(qwFrom, m_iDeviceID, m_iChannel, iDirection, 1, files);
        if (files.empty())
            return false;
        if (auto pPicture = snapshots_view::LoadPicture(files[0].path)) {
            found = SThumbnail{files[0].qwTime, std::move(pPicture)};
            return true;
        }
        // Before and After both leave out the given time, so searching on from the bad file's own
        // time moves past it and cannot find it again.
        qwFrom = files[0].qwTime;
    }
    return false;
}

// Can leave the row one picture too long; GoLeft trims it after changing the mode, because the
// mode picks the end to cut.
bool CVideoSnapshotsView::AddOlder()
{
    SThumbnail older;
    if (m_images.empty() || m_iThumbnailsPerRow <= 0 || m_pRegistry == nullptr ||
        !FindLoadable(m_images.front().qwTime, CSnapshotFilesMap::DirectionBefore, older))
        return false;
    m_images.push_front(std::move(older));
    return true;
}

// Live mode has nothing newer to step to, as new files arrive through AddLiveSnapshot. When no
// newer file loads, the row has reached the end and the view turns live, so false can still come
// with a changed mode; GoRight compares the mode for that reason.
bool CVideoSnapshotsView::AddNewer()
{
    if (m_iMode == ModeLive || m_images.empty() || m_iThumbnailsPerRow <= 0 || m_pRegistry == nullptr)
        return false;
    SThumbnail newer;
    if (!FindLoadable(m_images.back().qwTime, CSnapshotFilesMap::DirectionAfter, newer)) {
        m_iMode = ModeLive;
        return false;
    }
    m_images.push_back(std::move(newer));
    m_iMode = ModePastForward;
    while (static_cast<int>(m_images.size()) > m_iThumbnailsPerRow)
        m_images.pop_front();
    return true;
}

void CVideoSnapshotsView::FillImages()
{
    while (static_cast<int>(m_images.size()) < m_iThumbnailsPerRow) {
        // A failed step ends the loop, as the row would not grow and the condition would never
        // turn false.
        if (!(m_iMode == ModePast ? AddNewer() : AddOlder()))
            break;
    }
}

void CVideoSnapshotsView::AddLiveSnapshot(uint64_t qwTime, int32_t iDeviceID, int32_t iChannel,
                                          const std::wstring& path)
{
    CTraceScope trace("VSV::ALS");
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        // In a past mode the row stays where the user scrolled it, and files of other channels
        // never enter it.
        if (m_iMode != ModeLive || iDeviceID != m_iDeviceID || iChannel != m_iChannel)
            return;
        auto pPicture = snapshots_view::LoadPicture(path);
        if (pPicture == nullptr)
            return;
        m_images.push_back(SThumbnail{qwTime, std::move(pPicture)});
        m_qwLastTime = qwTime;
        m_bLastKnown = true;
        Trim();
    }
    const HWND hWnd = m_hWnd.load();
    PostMessage(hWnd, WM_SNAPSHOTS_REPAINT, 0, 0);
    PostMessage(hWnd, WM_SNAPSHOTS_SCROLL_POSITION, 0, 0);
}

void CVideoSnapshotsView::ProcessFoundMediaSnapshots()
{
    CTraceScope trace("VSV::PFMS");
    int iPosts = 0;
    {
        // The paint reads these fields: they change under the lock, and the
        // posts wait until it is released.
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        if (m_iDeviceID == 0 || m_pRegistry == nullptr)
            return;
        std::vector<SSnapshotFileTime> files;
        bool bFirstChanged = false;
        m_pRegistry->FindSnapshots(0, m_iDeviceID, m_iChannel, CSnapshotFilesMap::DirectionOldest, 1, files);
        if (!files.empty()) {
            if (!m_bFirstKnown || m_qwFirstTime != files[0].qwTime) {
                // The oldest file changes when the registry deletes files to stay within its
                // limit, and the left end of the scroll range moves with it.
                m_qwFirstTime = files[0].qwTime;
                m_bFirstKnown = true;
                bFirstChanged = true;
            }
        } else {
            m_bFirstKnown = false;
        }
        // In live mode RefreshImages and AddLiveSnapshot keep the last time, so the registry is
        // asked for it only in the other modes.
        if (m_iMode != ModeLive) {
            m_pRegistry->FindSnapshots(0, m_iDeviceID, m_iChannel, CSnapshotFilesMap::DirectionNewest, 1, files);
            if (!files.empty()) {
                if (!m_bLastKnown || m_qwLastTime != files[0].qwTime) {
                    m_qwLastTime = files[0].qwTime;
                    m_bLastKnown = true;
                    // While the user drags the thumb no update is posted, as it would pull the
                    // thumb away from the mouse. The new times are stored all the same.
                    iPosts += m_bThumbDragging ? 0 : 1;
                }
            } else {
                m_bLastKnown = false;
            }
        }
        if (bFirstChanged && !m_bThumbDragging)
            ++iPosts;
    }
    const HWND hWnd = m_hWnd.load();
    for (int i = 0; i < iPosts; ++i)
        PostMessage(hWnd, WM_SNAPSHOTS_SCROLL_POSITION, 0, 0);
}

void CVideoSnapshotsView::UpdateScrollBar()
{
    // With an unknown or empty time span there is no scale, and the division below would be by
    // zero. The bar keeps its place.
    if (!m_bFirstKnown || !m_bLastKnown || m_images.empty() || m_qwLastTime <= m_qwFirstTime)
        return;
    // The leftmost picture can be older than the first file, since the row keeps its picture after
    // the registry has deleted the file.
    const uint64_t qwFront = std::clamp(m_images.front().qwTime, m_qwFirstTime, m_qwLastTime);
    // The share of the time span before the leftmost picture, scaled to the bar: a picture a
    // quarter of the way from first to last sits at a quarter of kScrollRange. The product is
    // formed in 128 bits so that a long span cannot overflow it.
    const auto position = static_cast<int32_t>(static_cast<unsigned __int128>(qwFront - m_qwFirstTime) * kScrollRange /
                                               (m_qwLastTime - m_qwFirstTime));
    SetScrollPos(m_hWnd.load(), SB_HORZ, position, true);
}

void CVideoSnapshotsView::ScrollTo(int iPosition)
{
    CTraceScope trace("VSV::ST");
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    if (!m_bFirstKnown || !m_bLastKnown || m_qwLastTime <= m_qwFirstTime || m_pRegistry == nullptr)
        return;
    const auto position = static_cast<unsigned>(std::clamp(iPosition, 0, kScrollRange));
    // The reverse of UpdateScrollBar: half of kScrollRange gives the time halfway between first
    // and last.
    const uint64_t qwTime = m_qwFirstTime + static_cast<uint64_t>(static_cast<unsigned __int128>(m_qwLastTime - m_qwFirstTime) *
                                                                  position / kScrollRange);
    m_iMode = ModePastForward;
    std::vector<SSnapshotFileTime> files;
    m_pRegistry->FindSnapshots(qwTime, m_iDeviceID, m_iChannel, CSnapshotFilesMap::DirectionAfter, m_iThumbnailsPerRow,
                               files);
    if (static_cast<int>(files.size()) < m_iThumbnailsPerRow) {
        // Too near the end for a row: the newest row, live.
        m_iMode = ModeLive;
        RefreshImages();
    } else {
        LoadImages(files);
        // A row that ends with the last known file is live too, so the next live snapshot joins
        // it.
        if (files.back().qwTime == m_qwLastTime)
            m_iMode = ModeLive;
    }
    UpdateTitle();
    Invalidate();
}

void CVideoSnapshotsView::GoLeft()
{
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        const int iBefore = m_iMode;
        if (AddOlder()) {
            // The mode is set before Trim so that the newest picture is cut and not the older one
            // just added. When nothing older loads, row and mode stay as they were.
            m_iMode = ModePast;
            Trim();
        }
        if (m_iMode != iBefore)
            UpdateTitle();
    }
    Invalidate();
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    UpdateScrollBar();
}

void CVideoSnapshotsView::GoRight()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    const int iBefore = m_iMode;
    if (AddNewer()) {
        Trim();
        lock.Unlock();
        Invalidate();
        lock.Relock(kInfiniteWait);
        UpdateScrollBar();
    } else if (m_iMode != iBefore) {
        // The row did not move, but AddNewer has turned the view live, and the title has to say
        // so.
        UpdateTitle();
        Invalidate();
    }
}

void CVideoSnapshotsView::OnHorizontalScroll(UINT uCode, int iPosition)
{
    switch (uCode) {
    case SB_LINELEFT:
        GoLeft();
        break;
    case SB_LINERIGHT:
        GoRight();
        break;
    case SB_THUMBPOSITION:
        ScrollTo(iPosition);
        {
            CMutualExclusionLock lock(m_mutex, kInfiniteWait);
            // Cleared only after the final ScrollTo, so no posted update gets in before the row
            // has settled. The flag has a lock scope of its own because ScrollTo takes the lock
            // itself.
            m_bThumbDragging = false;
        }
        break;
    case SB_THUMBTRACK:
        {
            CMutualExclusionLock lock(m_mutex, kInfiniteWait);
            // Set before scrolling, so ProcessFoundMediaSnapshots already holds its updates back
            // during the first move.
            m_bThumbDragging = true;
        }
        ScrollTo(iPosition);
        break;
    default:
        break;
    }
}

void CVideoSnapshotsView::OnLeftButtonDown(int x)
{
    int32_t iDeviceID = 0, iChannel = -1;
    int iSeconds = -1;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        for (const SThumbnail& image : m_images) {
            // The spans date from the last paint. The right edge is not part of a picture, and a
            // click in a gap leaves iSeconds at -1, which requests nothing.
            if (image.left <= x && x < image.right) {
                const uint64_t qwNow = GetSystemFileTime();
                // The picture's age in whole seconds, rounded down; a time ahead of the clock
                // counts as 0. An age of 90.4 seconds gives 90, and the request below asks for 91,
                // which reaches back to just before the picture. The cap is one below the largest
                // value so that adding 1 cannot overflow.
                iSeconds = qwNow > image.qwTime ? static_cast<int>(std::min<uint64_t>(
                                                      (qwNow - image.qwTime) / kFileTimeTicksPerSecond, INT32_MAX - 1))
                                                : 0;
                iDeviceID = m_iDeviceID;
                iChannel = m_iChannel;
                break;
            }
        }
    }
    // The main frame is called without the view's lock held.
    if (iSeconds >= 0 && m_pUserMonitor != nullptr)
        m_pUserMonitor->RequestAbstractMediaPlayback(iDeviceID, std::wstring(), iSeconds + 1, iChannel, -1);
}

void CVideoSnapshotsView::Invalidate()
{
    if (const HWND hWnd = m_hWnd.load())
        InvalidateRect(hWnd, nullptr, true);
}

void CVideoSnapshotsView::OnPaint()
{
    const HWND hWnd = m_hWnd.load();
    PAINTSTRUCT paint;
    HDC hDC = BeginPaint(hWnd, &paint);
    if (hDC == nullptr)
        return;
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    RECT client;
    GetClientRect(hWnd, &client);
    FillRect(hDC, &client, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    SetTextColor(hDC, RGB(255, 255, 255));
    SetBkColor(hDC, RGB(0, 0, 0));
    SetBkMode(hDC, OPAQUE);
    SetTextAlign(hDC, TA_LEFT | TA_TOP);
    TextOut(hDC, 0, 0, m_title.c_str(), static_cast<int>(m_title.size()));
    SetStretchBltMode(hDC, HALFTONE);
    const int s = m_iThumbnailSize;
    // Bounded by the layout as well as by the pictures held, so the row never gets wider than the
    // layout allows for.
    const int n = std::min(static_cast<int>(m_images.size()), m_iThumbnailsPerRow);
    if (n > 0) {
        // Two text lines of 15 pixels and the picture are taken off the height, and a quarter of
        // the rest is the spacing. For a height of 150 and a size of 100, 20 are spare and f is 5:
        // the picture starts at 25 and ends at 125, and its time is drawn at 130.
        const int iSpare = m_iClientHeight - s - 30;
        const int f = iSpare >= 0 ? iSpare / 4 : -((-iSpare + 3) / 4);
        const int iPictureTop = 2 * f + 15;
        const int iTextTop = 3 * f + s + 15;
        // Equal gaps between the pictures and at both edges. Three of 100 in a width of 400 leave
        // (400 - 300) / 4 = 25, so they start at 25, 150 and 275. Fewer pictures spread out over
        // the same width.
        const int iGap = (m_iClientWidth - n * s) / (n + 1);
        if (iGap > 0) {
            int x = iGap;
            for (int i = 0; i < n; ++i) {
                SThumbnail& image = m_images[static_cast<size_t>(i)];
                // Kept for OnLeftButtonDown, which finds the clicked picture by these edges.
                image.left = x;
                image.right = x + s;
                const SUiImage& picture = *image.pPicture;
                BITMAPINFO info;
                info.bmiHeader.biWidth = picture.width;
                // A negative height tells GDI that the first row of pixels is the top one; a
                // positive one would draw the picture upside down.
                info.bmiHeader.biHeight = -picture.height;
                info.bmiHeader.biBitCount = 32;
                StretchDIBits(hDC, x, iPictureTop, s, s, 0, 0, picture.width, picture.height, picture.pixels.data(), &info,
                              DIB_RGB_COLORS, SRCCOPY);
                SDateTime local{};
                FileTimeToLocalDateTime(image.qwTime, local);
                wchar_t text[16];
                std::swprintf(text, 16, L"%02d:%02d:%02d", local.hour, local.minute, local.second);
                TextOut(hDC, x, iTextTop, text, static_cast<int>(std::wcslen(text)));
                x += s + iGap;
            }
        }
    }
    EndPaint(hWnd, &paint);
}

// This getter and those after it take the lock and return copies, so the result stays valid while
// the row changes.
int CVideoSnapshotsView::GetMode()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    return m_iMode;
}

std::wstring CVideoSnapshotsView::GetTitle()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    return m_title;
}

int CVideoSnapshotsView::GetThumbnailSize()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    return m_iThumbnailSize;
}

int CVideoSnapshotsView::GetThumbnailsPerRow()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    return m_iThumbnailsPerRow;
}

std::vector<uint64_t> CVideoSnapshotsView::GetImageTimes()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    std::vector<uint64_t> times;
    for (const SThumbnail& image : m_images)
        times.push_back(image.qwTime);
    return times;
}

// Gives the edges as last painted, in row order from oldest to newest.
std::vector<std::pair<int, int>> CVideoSnapshotsView::GetImageSpans()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    std::vector<std::pair<int, int>> spans;
    for (const SThumbnail& image : m_images)
        spans.emplace_back(image.left, image.right);
    return spans;
}
