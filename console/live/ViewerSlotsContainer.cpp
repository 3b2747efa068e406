/*
 * Divides a view window into a grid of slots, each holding at most one viewer of video, locations,
 * angles or graphs, and routes starts, closes, status and media packets to them. StartViewer
 * creates a viewer when its slot is first used and reuses it afterwards; a close leaves the object
 * in its slot, and only CloseAll deletes viewers. The array may be longer than the slot count, so
 * the count and the selected index decide which slots are visible. m_lock guards the array against
 * the threads that deliver packets. Layout turns the count into rows and columns, and has to run
 * after the count, the order or the parent window changes.
 */
#include "console/live/ViewerSlotsContainer.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include "console/common/IUserMonitor.h"
#include "console/live/DiagnosticStreamDescriptor.h"
#include "console/live/LiveStreamDescriptor.h"
#include "console/live/RealTimeStreamViewer.h"
#include "console/live/SnapshotFilesMap.h"
#include "console/live/VideoSnapshotsView.h"
#include "core/io/FileWrappers.h"
#include "core/io/IMediaRecorderConfiguration.h"
#include "core/text/DateTime.h"
#include "core/text/FormatText.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/xml/LanguageTexts.h"
#include "platform/ui/Module.h"
#include "platform/ui/Resources.h"
#include "platform/ui/Surface.h"
#include "platform/SystemTime.h"
#include "platform/ui/Window.h"
#include "records/device/CaptureDeviceStatus.h"
#include "relay/MessagingProtocolManagement.h"

CViewerSlotsContainer::CViewerSlotsContainer(IUserMonitor* pMainFrame) : m_pMainFrame(pMainFrame)
{
    m_slots.resize(1);
    m_hIcon = LoadIcon(GetModuleHandle(nullptr), MAKEINTRESOURCE(kIconResource));
}

CViewerSlotsContainer::~CViewerSlotsContainer()
{
    CloseAll();
    if (m_hIcon != nullptr)
        DestroyIcon(m_hIcon);
}

void CViewerSlotsContainer::SetParentWindow(HWND hWndView)
{
    m_hView = hWndView;
    Layout();
}

// Told at once to the viewers that exist, and kept so that StartViewer can hand it to those
// created later.
void CViewerSlotsContainer::SetPlayerLibrary(const SMediaPlayerLibrary* pLibrary)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_pLibrary = pLibrary;
    for (const auto& pViewer : m_slots) {
        if (pViewer != nullptr)
            pViewer->SetPlayerLibrary(pLibrary);
    }
}

// Leaves an empty array and a count of zero. The visible range then runs from 0 to -1, so loops
// over it do nothing and IsStartAccepted refuses every slot until SetSlotCount grows the array
// again.
void CViewerSlotsContainer::CloseAll()
{
    std::vector<std::unique_ptr<CRealTimeStreamViewer>> viewers;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        viewers.swap(m_slots);
        m_iSlotCount = 0;
    }
    // Deleted out of the lock: each tells the main frame its slot stopped.
    viewers.clear();
}

int CViewerSlotsContainer::GetArraySize()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return static_cast<int>(m_slots.size());
}

// Geometry.

int CViewerSlotsContainer::GetFirstVisibleSlot() const
{
    return m_iSlotCount == 1 ? m_iSelected.load() : 0;
}

int CViewerSlotsContainer::GetLastVisibleSlot() const
{
    return m_iSlotCount == 1 ? m_iSelected.load() : m_iSlotCount - 1;
}

CRealTimeStreamViewer* CViewerSlotsContainer::ViewerAt(int iSlot) const
{
    return iSlot >= 0 && static_cast<size_t>(iSlot) < m_slots.size() ? m_slots[static_cast<size_t>(iSlot)].get()
                                                                     : nullptr;
}

// Also checks the array's bounds, because the count and the selected index are kept apart from the
// array's size. Callers index m_slots directly once this has returned true.
bool CViewerSlotsContainer::IsVisible(int iSlot) const
{
    return iSlot >= GetFirstVisibleSlot() && iSlot <= GetLastVisibleSlot() && iSlot >= 0 &&
           static_cast<size_t>(iSlot) < m_slots.size();
}

// Wider than IsVisible when the count is one: any slot in the array is then accepted, not just the
// selected one. With a count of four and an array of nine, slots 4 to 8 are refused.
bool CViewerSlotsContainer::IsStartAccepted(int iSlot) const
{
    return iSlot >= 0 && static_cast<size_t>(iSlot) < m_slots.size() && (iSlot < m_iSlotCount || m_iSlotCount == 1);
}

// Splits the count into two exact factors, so the grid has no empty cells. The search starts at
// the square root and goes down to the first divisor: 12 starts at 3 and gives 3 by 4, while 7
// starts at 2, falls to 1 and gives a single line of 7.
void CViewerSlotsContainer::ComputeGrid(const RECT& client)
{
    const int n = m_iSlotCount;
    if (n <= 0)
        return;
    int f = static_cast<int>(std::sqrt(static_cast<double>(n)));
    while (f > 1 && n % f != 0)
        --f;
    const int width = client.right - client.left;
    const int height = client.bottom - client.top;
    // The larger factor goes along the longer side, with a bias towards stacking: six slots in
    // 1000 by 800 give 2 columns and 3 rows, as 800 <= 800, but in 1000 by 700 they give 3 columns
    // and 2 rows.
    if (width * 0.8 <= height) {
        m_iColumns = f;
        m_iRows = n / f;
    } else {
        m_iColumns = n / f;
        m_iRows = f;
    }
}

// Depends on the viewer's kind and state as well as on the setting, so the answer can change when
// a viewer starts or disconnects, and the top of the picture moves with it.
bool CViewerSlotsContainer::ShowsDelayBar(const CRealTimeStreamViewer* pViewer)
{
    return pViewer != nullptr && pViewer->GetKind() == CRealTimeStreamViewer::KindVideo &&
           pViewer->GetState() != CRealTimeStreamViewer::StateDisconnected && m_pMainFrame != nullptr &&
           m_pMainFrame->GetLiveViewSettings().bShowVideoLatency;
}

// Works in the coordinates of the rectangle passed in: PlaceSlot passes screen coordinates,
// InvalidateDelayBars client ones. It relies on the grid from the last ComputeGrid, so that has to
// run first after a change of count.
bool CViewerSlotsContainer::GetSlotRect(const RECT& client, int iSlot, int iKind, RECT& rect)
{
    if (iSlot < 0)
        return false;
    // With a count of one the slot fills the only cell, so its own index, which may be 5, must not
    // be used to pick a column or row.
    int iIndex = 0;
    if (m_iSlotCount != 1) {
        if (iSlot >= m_iSlotCount)
            return false;
        iIndex = iSlot;
    }
    const int64_t width = client.right - client.left;
    const int64_t height = client.bottom - client.top;
    const int iColumn = iIndex % m_iColumns;
    const int iRow = iIndex / m_iColumns;
    // Each edge is computed from the full width or height instead of adding up a rounded cell
    // size, so neighbours share an edge and no pixels are left over: 100 pixels in 3 columns give
    // edges at 0, 33, 66 and 100. The products are 64-bit so that they can't overflow.
    rect.left = client.left + static_cast<int32_t>(iColumn * width / m_iColumns);
    rect.top = client.top + static_cast<int32_t>(iRow * height / m_iRows);
    rect.right = client.left + static_cast<int32_t>(width * (iColumn + 1) / m_iColumns);
    rect.bottom = client.top + static_cast<int32_t>(height * (iRow + 1) / m_iRows);
    switch (iKind) {
    case RectTitle:
        rect.bottom = rect.top + kBarHeight;
        break;
    case RectDelayBar:
        rect.top += kBarHeight + 1;
        rect.bottom = rect.top + kBarHeight;
        break;
    // For a bar height of H, the title takes 0 to H, the delay bar H + 1 to 2H + 1, and the
    // picture starts at 2H + 2, or at H + 1 without a delay bar. A single slot in full screen
    // gives the picture the whole cell.
    case RectPicture: {
        if (m_pMainFrame != nullptr && m_pMainFrame->IsFullScreen() && m_iSlotCount == 1)
            break;
        rect.top += kBarHeight + 1;
        if (ShowsDelayBar(ViewerAt(iSlot)))
            rect.top += kBarHeight + 1;
        break;
    }
    default:
        break;
    }
    return true;
}

// GetClientRect reports a rectangle that starts at 0, 0, so adding the screen position of the
// client origin is enough to move it. Returns false when there is no view window or either call
// fails.
bool CViewerSlotsContainer::GetScreenClient(RECT& rect)
{
    POINT origin{0, 0};
    if (m_hView == nullptr || !GetClientRect(m_hView, &rect) || !ClientToScreen(m_hView, &origin))
        return false;
    rect.left += origin.x;
    rect.right += origin.x;
    rect.top += origin.y;
    rect.bottom += origin.y;
    return true;
}

// The viewers are given screen coordinates, together with the view's handle. The caller must have
// checked that the index is inside the array; an empty slot is skipped.
void CViewerSlotsContainer::PlaceSlot(int iSlot, const RECT& screenClient)
{
    CRealTimeStreamViewer* pViewer = m_slots[static_cast<size_t>(iSlot)].get();
    if (pViewer == nullptr)
        return;
    RECT picture;
    RECT title;
    if (!GetSlotRect(screenClient, iSlot, RectPicture, picture) || !GetSlotRect(screenClient, iSlot, RectTitle, title))
        return;
    pViewer->SetPictureRect(m_hView, picture.left, picture.top, picture.right, picture.bottom);
    pViewer->SetBackgroundColor(kSlotColor);
    pViewer->SetTitleRect(title.left, title.top, title.right, title.bottom);
}

// Recomputes the grid before placing anything, because GetSlotRect divides by its columns and
// rows. Slots out of view are not touched and keep their earlier rectangles until a later layout
// finds them visible.
void CViewerSlotsContainer::Layout()
{
    RECT client;
    if (m_hView == nullptr || !GetClientRect(m_hView, &client))
        return;
    ComputeGrid(client);
    RECT screen;
    if (!GetScreenClient(screen))
        return;
    for (int i = GetFirstVisibleSlot(); i <= GetLastVisibleSlot(); ++i) {
        if (i >= 0 && static_cast<size_t>(i) < m_slots.size())
            PlaceSlot(i, screen);
    }
}

// Places one slot using the existing grid, without recomputing it.
void CViewerSlotsContainer::PlaceSlotInView(int iSlot)
{
    RECT screen;
    if (!GetScreenClient(screen) || screen.right <= screen.left || screen.bottom <= screen.top || screen.left < 0)
        return;
    PlaceSlot(iSlot, screen);
}

// The text passed in serves as the default: it is the result when there is no main frame or no
// language texts.
std::wstring CViewerSlotsContainer::Translated(const wchar_t* wszText, const wchar_t* wszKey)
{
    std::wstring text = wszText;
    if (CLanguageTexts* pTexts = m_pMainFrame != nullptr ? m_pMainFrame->GetLanguageTexts() : nullptr)
        pTexts->Translate(wszKey, text);
    return text;
}

// With a count of one the argument is ignored and the selected slot is described. A video whose
// size is known ends in that size, as in "state: title - 1920x1080"; the size is left out while it
// is unknown or zero.
std::wstring CViewerSlotsContainer::GetSlotTitle(int iSlot)
{
    if (m_iSlotCount == 1)
        iSlot = m_iSelected;
    else if (iSlot < 0 || iSlot >= m_iSlotCount)
        return L"Invalid";
    CRealTimeStreamViewer* pViewer = ViewerAt(iSlot);
    if (pViewer == nullptr || pViewer->GetKind() == CRealTimeStreamViewer::KindNone)
        return Translated(L"Vacant", L"VACANT");
    int iKind;
    int32_t iDeviceID;
    int32_t iChannel;
    pViewer->GetSource(iKind, iDeviceID, iChannel);
    std::wstring text = pViewer->GetStateText() + L": ";
    if (m_pMainFrame != nullptr)
        text += m_pMainFrame->GetViewerTitle(iKind, iDeviceID, iChannel);
    int iWidth = 0;
    int iHeight = 0;
    if (pViewer->GetVideoSize(iWidth, iHeight) && iWidth > 0 && iHeight > 0)
        text += L" - " + std::to_wstring(iWidth) + L"x" + std::to_wstring(iHeight);
    return text;
}

bool CViewerSlotsContainer::GetSlotDelayText(int iSlot, std::wstring& text)
{
    CRealTimeStreamViewer* pViewer = ViewerAt(iSlot);
    if (!ShowsDelayBar(pViewer))
        return false;
    text = Translated(L"Video delay", L"VIDEO_DELAY") + L": ";
    uint64_t qwDelay = 0;
    if (pViewer->GetVideoDelay(qwDelay, m_latencyQuery)) {
        // The delay is in microseconds: 1234567 is shown as 1.235.
        wchar_t buffer[64];
        std::swprintf(buffer, 64, L"%.3f", static_cast<double>(qwDelay) / 1000000.0);
        text += buffer + std::wstring(L" ") + Translated(L"seconds", L"SECONDS");
    } else {
        text += Translated(L"Unknown", L"UNKNOWN");
    }
    return true;
}

void CViewerSlotsContainer::InvalidateViewers()
{
    for (int i = GetFirstVisibleSlot(); i <= GetLastVisibleSlot(); ++i) {
        if (IsVisible(i) && m_slots[static_cast<size_t>(i)] != nullptr)
            m_slots[static_cast<size_t>(i)]->RepaintButton();
    }
}

void CViewerSlotsContainer::InvalidateDelayBars()
{
    RECT client;
    if (m_hView == nullptr || !GetClientRect(m_hView, &client))
        return;
    for (int i = GetFirstVisibleSlot(); i <= GetLastVisibleSlot(); ++i) {
        RECT bar;
        if (IsVisible(i) && m_slots[static_cast<size_t>(i)] != nullptr &&
            m_slots[static_cast<size_t>(i)]->GetKind() == CRealTimeStreamViewer::KindVideo &&
            GetSlotRect(client, i, RectDelayBar, bar))
            InvalidateRect(m_hView, &bar, false);
    }
}

// Counts and moves (GUI thread).

void CViewerSlotsContainer::SetSlotCount(int iCount)
{
    const int iPrevious = m_iSlotCount;
    if (iCount < 1 || iCount == iPrevious)
        return;
    bool bWasShorter = false;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        if (m_slots.size() < static_cast<size_t>(iCount)) {
            m_slots.resize(static_cast<size_t>(iCount));
            bWasShorter = true;
        }
    }
    if (!bWasShorter)
        SuspendSlots(iCount == 1 ? 0 : iCount, iPrevious);
    if (iCount > 1) {
        // Counts of one are not recorded, so the last grid of several slots is still known while a
        // single slot is shown.
        m_iRememberedCount = iCount;
        if (m_iSelected >= iCount)
            m_iSelected = 0;
    }
    m_iSlotCount = iCount;
    Layout();
}

// Handles the slots from iFirst up to but not including iEnd. The main frame is told only of
// viewers for which Suspend returns true, with the source that Suspend filled in.
void CViewerSlotsContainer::SuspendSlots(int iFirst, int iEnd)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    for (int i = iFirst; i < iEnd && static_cast<size_t>(i) < m_slots.size(); ++i) {
        CRealTimeStreamViewer* pViewer = m_slots[static_cast<size_t>(i)].get();
        if (i == m_iSelected || pViewer == nullptr)
            continue;
        int32_t iDeviceID = 0;
        int32_t iChannel = 0;
        int iKind = 0;
        if (!pViewer->Suspend(iDeviceID, iChannel, iKind))
            continue;
        // The main frame may be waiting for the container meanwhile.
        lock.Unlock();
        if (m_pMainFrame != nullptr)
            m_pMainFrame->HandleStreamViewerClosed(iDeviceID, iChannel, iKind);
        lock.Relock(kInfiniteWait);
    }
}

// Exchanges two slots, either of which may be empty. The viewers themselves stay alive, so their
// streams need not be started again; only the index, position and button of each are renewed.
void CViewerSlotsContainer::SwapSlots(int iSlotA, int iSlotB)
{
    const size_t a = static_cast<size_t>(iSlotA);
    const size_t b = static_cast<size_t>(iSlotB);
    if (iSlotA < 0 || iSlotB < 0 || a >= m_slots.size() || b >= m_slots.size())
        return;
    CRealTimeStreamViewer* pFirst = m_slots[a].get();
    CRealTimeStreamViewer* pSecond = m_slots[b].get();
    // Each viewer is paired with the other's index. The buttons go before the swap and come back
    // only after Layout has given the visible viewers their new rectangles.
    for (auto [pViewer, iSlot] : {std::pair{pFirst, iSlotB}, std::pair{pSecond, iSlotA}}) {
        if (pViewer != nullptr) {
            pViewer->DestroyButton();
            pViewer->SetSlotIndex(iSlot);
        }
    }
    {
        // Packets walk the array on other threads.
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        std::swap(m_slots[a], m_slots[b]);
    }
    Layout();
    for (CRealTimeStreamViewer* pViewer : {pFirst, pSecond}) {
        if (pViewer != nullptr)
            pViewer->RecreateButton();
    }
}

// Starting.

CRealTimeStreamViewer* CViewerSlotsContainer::StartViewer(int iSlot, int)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (!IsStartAccepted(iSlot))
        return nullptr;
    std::unique_ptr<CRealTimeStreamViewer>& pViewer = m_slots[static_cast<size_t>(iSlot)];
    if (pViewer == nullptr)
        pViewer = std::make_unique<CRealTimeStreamViewer>(iSlot, m_pMainFrame);
    pViewer->SetButtonIcon(m_hIcon);
    pViewer->SetPlayerLibrary(m_pLibrary);
    PlaceSlotInView(iSlot);
    return pViewer.get();
}

void CViewerSlotsContainer::StartVideo(int iSlot, int32_t iDeviceID, int32_t iChannel,
                                       const SLiveStreamDescriptor& descriptor)
{
    CRealTimeStreamViewer* pViewer = StartViewer(iSlot, CRealTimeStreamViewer::KindVideo);
    if (pViewer == nullptr)
        return;
    pViewer->SetDescriptor(descriptor);
    pViewer->StartVideo(iDeviceID, iChannel);
    // Placed a second time because starting may turn the delay bar on: ShowsDelayBar looks at the
    // kind and state, and the picture then has to begin one bar lower than StartViewer put it.
    PlaceSlotInView(iSlot);
}

void CViewerSlotsContainer::StartLocationViewer(int iSlot, int32_t iDeviceID, bool bOnline, int iKeepValue)
{
    if (CRealTimeStreamViewer* pViewer = StartViewer(iSlot, CRealTimeStreamViewer::KindLocations))
        pViewer->StartLocationViewer(iDeviceID, bOnline, iKeepValue);
}

void CViewerSlotsContainer::StartAngleViewer(int iSlot, int32_t iDeviceID, int32_t iStream,
                                             const SDiagnosticStreamDescriptor& descriptor)
{
    if (CRealTimeStreamViewer* pViewer = StartViewer(iSlot, CRealTimeStreamViewer::KindAngle)) {
        pViewer->SetDiagnosticDescriptor(descriptor);
        pViewer->StartAngle(iDeviceID, iStream);
    }
}

void CViewerSlotsContainer::Start2DGraphViewer(int iSlot, int32_t iDeviceID, int32_t iStream,
                                               const SDiagnosticStreamDescriptor& descriptor)
{
    if (CRealTimeStreamViewer* pViewer = StartViewer(iSlot, CRealTimeStreamViewer::KindGraph)) {
        pViewer->SetDiagnosticDescriptor(descriptor);
        pViewer->Start2DGraph(iDeviceID, iStream);
    }
}

// A display kind of 1 gets the angle viewer; every other value gets the graph.
void CViewerSlotsContainer::StartDiagnosticViewer(int iSlot, int32_t iDeviceID, int32_t iStream,
                                                  const SDiagnosticStreamDescriptor& descriptor)
{
    if (descriptor.iDisplayKind == 1)
        StartAngleViewer(iSlot, iDeviceID, iStream, descriptor);
    else
        Start2DGraphViewer(iSlot, iDeviceID, iStream, descriptor);
}

// Closing.

int CViewerSlotsContainer::CloseViewers(int32_t iDeviceID, int32_t iChannel, int iKind)
{
    std::vector<CRealTimeStreamViewer*> found;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        for (const auto& pViewer : m_slots) {
            if (pViewer != nullptr && pViewer->HasSource(iKind, iDeviceID, iChannel))
                found.push_back(pViewer.get());
        }
    }
    // Viewers are deleted only by the GUI thread that runs this.
    for (CRealTimeStreamViewer* pViewer : found) {
        int32_t iDevice;
        int32_t iClosedChannel;
        int iClosedKind;
        pViewer->Close(true, iDevice, iClosedChannel, iClosedKind);
    }
    return static_cast<int>(found.size());
}

int CViewerSlotsContainer::CloseDiagnosticViewers(int32_t iDeviceID, int32_t iStream)
{
    // As the other closes: the main frame hears of each once the lock is free.
    return CloseViewers(iDeviceID, iStream, CRealTimeStreamViewer::KindAngle) +
           CloseViewers(iDeviceID, iStream, CRealTimeStreamViewer::KindGraph);
}

// Returns false, without touching the outputs, for a slot that isn't accepted or has no viewer;
// otherwise the result is that of the viewer's own Close.
bool CViewerSlotsContainer::CloseSlot(int iSlot, int32_t& iDeviceID, int32_t& iChannel, int& iKind, bool bNotify)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (!IsStartAccepted(iSlot) || m_slots[static_cast<size_t>(iSlot)] == nullptr)
        return false;
    return m_slots[static_cast<size_t>(iSlot)]->Close(bNotify, iDeviceID, iChannel, iKind);
}

// Takes no lock itself: callers hold m_lock, so that the array can't be resized or swapped during
// the walk. A return inside the action only skips to the next slot, so searches need their own
// test to keep the first match.
template <typename F>
void CViewerSlotsContainer::ForEachVisible(F&& action)
{
    for (int i = GetFirstVisibleSlot(); i <= GetLastVisibleSlot(); ++i) {
        if (IsVisible(i) && m_slots[static_cast<size_t>(i)] != nullptr)
            action(i, *m_slots[static_cast<size_t>(i)]);
    }
}

void CViewerSlotsContainer::StopVideoChannel(int32_t iDeviceID, int32_t iChannel)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    ForEachVisible([&](int, CRealTimeStreamViewer& viewer) { viewer.StopVideoChannel(iDeviceID, iChannel); });
}

void CViewerSlotsContainer::HandleDeviceDisconnected(int32_t iDeviceID)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    ForEachVisible([&](int, CRealTimeStreamViewer& viewer) { viewer.HandleDeviceDisconnected(iDeviceID); });
}

// Queries.

int CViewerSlotsContainer::FindFreeSlot()
{
    int iFound = -1;
    CRealTimeStreamViewer* pDisconnected = nullptr;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        for (int i = GetFirstVisibleSlot(); i <= GetLastVisibleSlot() && iFound < 0; ++i) {
            if (IsVisible(i) && (m_slots[static_cast<size_t>(i)] == nullptr ||
                                 m_slots[static_cast<size_t>(i)]->GetKind() == CRealTimeStreamViewer::KindNone))
                iFound = i;
        }
        for (int i = GetFirstVisibleSlot(); i <= GetLastVisibleSlot() && iFound < 0; ++i) {
            // No null test is needed: this pass only runs if the first found nothing, and under
            // the same lock that means each visible slot has a viewer.
            if (IsVisible(i) &&
                m_slots[static_cast<size_t>(i)]->GetState() == CRealTimeStreamViewer::StateDisconnected) {
                iFound = i;
                pDisconnected = m_slots[static_cast<size_t>(i)].get();
            }
        }
    }
    // Its close tells the main frame, which may be waiting for the container.
    if (pDisconnected != nullptr) {
        int32_t iDeviceID;
        int32_t iChannel;
        int iKind;
        pDisconnected->Close(true, iDeviceID, iChannel, iKind);
    }
    return iFound;
}

bool CViewerSlotsContainer::IsShown(int32_t iDeviceID, int32_t iChannel, int iKind)
{
    return FindViewerSlot(iDeviceID, iChannel, iKind) >= 0;
}

int CViewerSlotsContainer::FindViewerSlot(int32_t iDeviceID, int32_t iChannel, int iKind)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    int iFound = -1;
    ForEachVisible([&](int iSlot, CRealTimeStreamViewer& viewer) {
        if (iFound < 0 && viewer.HasSource(iKind, iDeviceID, iChannel))
            iFound = iSlot;
    });
    return iFound;
}

// Narrower than FindViewerSlot: the descriptor's iKeepValue must match too, so the same channel
// shown with another value is not found.
int CViewerSlotsContainer::FindSlot(int32_t iDeviceID, int32_t iChannel, int iKeepValue)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    int iFound = -1;
    ForEachVisible([&](int iSlot, CRealTimeStreamViewer& viewer) {
        if (iFound < 0 && viewer.GetKind() == CRealTimeStreamViewer::KindVideo && viewer.GetDevice() == iDeviceID &&
            viewer.GetChannel() == iChannel && viewer.GetDescriptor().iKeepValue == iKeepValue)
            iFound = iSlot;
    });
    return iFound;
}

bool CViewerSlotsContainer::IsDiagnosticStreamShown(int32_t iDeviceID, int32_t iStream)
{
    return IsShown(iDeviceID, iStream, CRealTimeStreamViewer::KindAngle) ||
           IsShown(iDeviceID, iStream, CRealTimeStreamViewer::KindGraph);
}

// Answers for hidden slots as well, and sets the outputs to 0, 0 and -1 when there is no viewer.
// GetVideoSlotChannel below answers only for visible video slots and leaves its outputs alone on
// failure.
bool CViewerSlotsContainer::GetSlotChannel(int iSlot, int& iKind, int32_t& iDeviceID, int32_t& iChannel)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    iKind = 0;
    iDeviceID = 0;
    iChannel = -1;
    CRealTimeStreamViewer* pViewer = ViewerAt(iSlot);
    if (pViewer == nullptr)
        return false;
    pViewer->GetSource(iKind, iDeviceID, iChannel);
    return true;
}

bool CViewerSlotsContainer::GetVideoSlotChannel(int iSlot, int32_t& iDeviceID, int32_t& iChannel)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (!IsVisible(iSlot) || m_slots[static_cast<size_t>(iSlot)] == nullptr ||
        m_slots[static_cast<size_t>(iSlot)]->GetKind() != CRealTimeStreamViewer::KindVideo)
        return false;
    iDeviceID = m_slots[static_cast<size_t>(iSlot)]->GetDevice();
    iChannel = m_slots[static_cast<size_t>(iSlot)]->GetChannel();
    return true;
}

// A slot that is out of view or out of range also counts as available, so true does not promise
// that a start will be accepted: with four slots, slot 10 gives true here but StartViewer refuses
// it.
bool CViewerSlotsContainer::IsSlotAvailable(int iSlot)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (!IsVisible(iSlot) || m_slots[static_cast<size_t>(iSlot)] == nullptr)
        return true;
    return m_slots[static_cast<size_t>(iSlot)]->GetState() == CRealTimeStreamViewer::StateDisconnected;
}

// Hands out an address, not a copy, so it must not be kept beyond the life of the viewer.
const SLiveStreamDescriptor* CViewerSlotsContainer::GetSlotDescriptor(int iSlot)
{
    const CRealTimeStreamViewer* pViewer = ViewerAt(iSlot);
    return pViewer != nullptr ? &pViewer->GetDescriptor() : nullptr;
}

CRealTimeStreamViewer* CViewerSlotsContainer::GetViewer(int iSlot)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return ViewerAt(iSlot);
}

// Returns copies of each source, so the caller can go through the list, and restart or close
// viewers, without holding the lock.
std::vector<CViewerSlotsContainer::SStoppedViewer> CViewerSlotsContainer::CollectStoppedViewers()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    std::vector<SStoppedViewer> stopped;
    ForEachVisible([&](int iSlot, CRealTimeStreamViewer& viewer) {
        const int iState = viewer.GetState();
        if (iState != CRealTimeStreamViewer::StateDisconnected && iState != CRealTimeStreamViewer::StateUndefined)
            return;
        SStoppedViewer entry{iSlot, 0, 0, 0};
        viewer.GetSource(entry.iKind, entry.iDeviceID, entry.iChannel);
        stopped.push_back(entry);
    });
    return stopped;
}

// Forwarding.

void CViewerSlotsContainer::HandleCaptureDeviceStatusUpdate(const CCaptureDeviceStatus& status)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    for (const auto& pViewer : m_slots) {
        if (pViewer != nullptr)
            pViewer->HandleCaptureDeviceStatus(status);
    }
}

void CViewerSlotsContainer::HandleMediaPacket(const SMediaPacket& packet)
{
    CTraceScope trace("VSC::HMP");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    ForEachVisible([&](int, CRealTimeStreamViewer& viewer) { viewer.HandleMediaPacket(packet); });
}

void CViewerSlotsContainer::HandleDeviceLocation(const SDeviceLocation& location)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    ForEachVisible([&](int, CRealTimeStreamViewer& viewer) { viewer.HandleDeviceLocation(location); });
}

void CViewerSlotsContainer::UpdateDeviceName(int32_t iDeviceID, const std::wstring& name)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    ForEachVisible([&](int, CRealTimeStreamViewer& viewer) { viewer.SetDeviceName(iDeviceID, name); });
}

void CViewerSlotsContainer::SetVideoFrameRotation(int32_t iDeviceID, int32_t iChannel, int iDegrees)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    ForEachVisible(
        [&](int, CRealTimeStreamViewer& viewer) { viewer.SetVideoFrameRotation(iDeviceID, iChannel, iDegrees); });
}

void CViewerSlotsContainer::RefreshLocationViewers(int32_t iDeviceID)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    ForEachVisible([&](int, CRealTimeStreamViewer& viewer) { viewer.RefreshGeoFences(iDeviceID); });
}

bool CViewerSlotsContainer::SaveSlotStillImage(int iSlot)
{
    CRealTimeStreamViewer* pViewer = ViewerAt(iSlot);
    return pViewer != nullptr && pViewer->SaveStillImage();
}

// Saves a picture of each visible video channel that is being recorded, then enters it in the
// registry and the strip. A failure for one viewer skips that viewer and the rest still get their
// turn.
void CViewerSlotsContainer::TakeAutoSnapshots(CSnapshotFilesMap& registry, CVideoSnapshotsView& view)
{
    CTraceScope trace("VSC::TAS");
    if (m_pMainFrame == nullptr)
        return;
    // A query set on the container takes precedence; the relay is needed only when there is none.
    RecordingQuery isRecorded = m_recordingQuery;
    if (!isRecorded) {
        CMessagingProtocolManagement* pRelay = m_pMainFrame->GetProtocolManagement();
        if (pRelay == nullptr)
            return;
        isRecorded = [pRelay](int32_t iDeviceID, int32_t iChannel) {
            return pRelay->IsChannelBeingRecorded(iDeviceID, CRealTimeStreamViewer::kVideoMediaType, iChannel, 0);
        };
    }
    IMediaRecorderConfiguration* pConfiguration = m_pMainFrame->GetRecorderConfiguration();
    if (pConfiguration == nullptr)
        return;
    // Held throughout, as the packets' path holds it: a viewer is not
    // closed under a save.
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    ForEachVisible([&](int, CRealTimeStreamViewer& viewer) {
        if (viewer.GetKind() != CRealTimeStreamViewer::KindVideo)
            return;
        const int32_t iDeviceID = viewer.GetDevice();
        const int32_t iChannel = viewer.GetChannel();
        if (!isRecorded(iDeviceID, iChannel))
            return;
        const uint64_t qwFileTime = PlatformGetSystemFileTime();
        SDateTime local;
        if (!FileTimeToLocalDateTime(qwFileTime, local))
            return;
        std::wstring relativeFolder;
        std::wstring folder;
        if (!pConfiguration->GetDatedFolderCreate(1, local, static_cast<uint32_t>(iDeviceID), relativeFolder, folder))
            return;
        if (folder.empty() || folder.back() != L'/')
            folder += L'/';
        folder += L"AutoSnapshots";
        if (!CreateDirectoryLogged(folder))
            return;
        wchar_t wszName[96];
        // The name carries the channel plus one, while the registry and the view get the channel
        // as it is: device 7, channel 0 at 09:05:03 gives 09_05_03_7_1.jpg. With whole seconds in
        // the name, two pictures of one channel within the same second share a path.
        FormatTextW(wszName, std::size(wszName), L"%02d_%02d_%02d_%d_%d.jpg", local.hour, local.minute, local.second,
                    iDeviceID, iChannel + 1);
        const std::wstring path = folder + L"/" + wszName;
        if (!viewer.SaveCurrentFrame(path))
            return;
        // Reached only once the picture has been saved, so neither list gets an entry for a failed
        // save. Both receive the same time, the one the file name was made from. m_lock is still
        // held here, so neither call may wait for a thread that wants the container.
        registry.AddFile(qwFileTime, iDeviceID, iChannel, path);
        view.AddLiveSnapshot(qwFileTime, iDeviceID, iChannel, path);
    });
}
