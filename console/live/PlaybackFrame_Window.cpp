// The frame's window, its layout, the operator's commands and the map pane
// (GUI thread).
#include <algorithm>
#include <iterator>
#include <memory>

#include "console/common/IUserMonitor.h"
#include "console/history/FindPlaybackTimeDlg.h"
#include "console/history/MediaDownloadStatusDlg.h"
#include "console/live/ICanClosePlaybackFrame.h"
#include "console/live/PlaybackFrame.h"
#include "console/live/PlaybackFrameResources.h"
#include "console/live/PlaybackSpeedDlg.h"
#include "console/live/SelectFrameRateDlg.h"
#include "core/MutualExclusionLock.h"
#include "core/StickyHolder.h"
#include "core/TraceScope.h"
#include "core/io/IMediaStreamPlayer.h"
#include "core/io/SafeStreamBuffer.h"
#include "core/text/FormatText.h"
#include "platform/ui/Controls.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/Menu.h"
#include "platform/ui/MessageLoop.h"
#include "platform/ui/Resources.h"
#include "platform/ui/Responder.h"
#include "platform/ui/Splitter.h"
#include "platform/ui/StatusBar.h"
#include "platform/ui/Surface.h"
#include "platform/ui/SystemDialogs.h"
#include "platform/ui/ToolBar.h"
#include "platform/ui/Window.h"
#include "records/history/IGlobalLocationsViewer.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "recording/transfer/RelayTransferServices.h"

namespace playback_frame_window {

constexpr DWORD kExAppWindow = 0x00040000;
constexpr DWORD kExWindowEdge = 0x00000100;
constexpr int32_t kSecondsPerDay = 86400;
constexpr int32_t kTextWidth = 70;
constexpr int32_t kTextHeight = 18;
constexpr int32_t kTimeLineHeight = 60;
constexpr const wchar_t* kSectionCaption = L"Section";

// The names follow the values of EState from 0 to 4, so a new state needs its name at the same
// index. A value outside the table reads as "Invalid".
const wchar_t* StateName(int32_t iState)
{
    static const wchar_t* const names[] = {L"Invalid", L"Stopped", L"Playing", L"Catching up", L"Closing"};
    return iState >= 0 && iState < static_cast<int32_t>(std::size(names)) ? names[iState] : L"Invalid";
}

// Indexed by the storage host type; OnCreate turns the download off for type 3, the one named
// "Monitor" here.
const wchar_t* HostTypeName(int32_t iType)
{
    static const wchar_t* const names[] = {L"Undefined", L"Device", L"Node", L"Monitor"};
    return iType >= 0 && iType < static_cast<int32_t>(std::size(names)) ? names[iType] : L"Undefined";
}

// Handed to PostMessage along with the location as the way to free it. A dispatched message's copy
// is freed by HandleMessage instead, so only one of the two may run for a given copy.
void DeleteLocation(LPARAM lParam)
{
    delete reinterpret_cast<SDeviceLocation*>(lParam);
}

}  // namespace playback_frame_window

template <class TCall>
void CPlaybackFrame::WithPlayer(TCall call)
{
    // The lock is held throughout the call, so the player can't be released under it. Without a
    // player the call is dropped; callers store the new setting first, and CreatePlayer applies it
    // to the next player.
    CMutualExclusionLock lock(m_playerMutex, kInfiniteWait);
    if (m_pPlayer != nullptr)
        call(m_pPlayer);
}

// Geometry.

RECT CPlaybackFrame::ComputeFrameRect(bool bHasVideo, const SVideoChannelParameters& video, int32_t iOwnerRight,
                                      int32_t iOwnerBottom, int32_t iDesktopRight, int32_t iDesktopBottom)
{
    RECT rect;
    if (bHasVideo) {
        int32_t w = video.Width;
        int32_t h = video.Height;
        // A quarter turn swaps the sides: 90 / 90 = 1 and 270 / 90 = 3 are odd, while 180 / 90 = 2
        // leaves them alone.
        if ((video.Rotation / 90) % 2 != 0)
            std::swap(w, h);
        if (w < 1 || h < 1) {
            w = 320;
            h = 240;
        } else {
            // Bounded: a huge size stops doubling long before overflow.
            while (2 * static_cast<int64_t>(w) < h)
                w *= 2;
            // Keeps a very flat picture usable: 640 x 100 grows to 640 x 200 and then 640 x 400,
            // where 800 is no longer below 640. The loop above does the same for a narrow one.
            while (2 * static_cast<int64_t>(h) < w)
                h *= 2;
        }
        // Halves both sides until the picture fits with room for the frame. On a 1920 x 1080
        // desktop the limits are 1910 and 990, so 3840 x 2160 passes 1920 x 1080, still too wide,
        // and ends at 960 x 540. The second condition ends the loop on a tiny desktop.
        while ((w > iDesktopRight - 10 || h > iDesktopBottom - 90) && (w > 1 || h > 1)) {
            w >>= 1;
            h >>= 1;
        }
        // The extra 10 and 100 match the margins around the splitter, 5 + 5 across and 35 + 65
        // down. A 960 x 540 picture with owner corner (1920, 1080) gives left 475, top 220, right
        // 1445, bottom 860.
        rect = RECT{(iOwnerRight - w - 10) / 2, (iOwnerBottom - h - 100) / 2, (iOwnerRight + w + 10) / 2,
                    (iOwnerBottom + h + 100) / 2};
    } else {
        rect = RECT{(iOwnerRight - 250) / 2, (iOwnerBottom - 150) / 2, (iOwnerRight + 250) / 2,
                    (iOwnerBottom + 150) / 2};
    }
    // Moved, not clipped, so the size stays. Without an owner the corner is (0, 0): a 970 wide
    // window spans -485 to 485 and is shifted to 0 to 970.
    if (rect.left < 0) {
        rect.right -= rect.left;
        rect.left = 0;
    }
    if (rect.top < 0) {
        rect.bottom -= rect.top;
        rect.top = 0;
    }
    return rect;
}

// Makes room for the map around the same centre, then keeps the left and top edges at 0 or more.
// With video, a 970 x 640 window becomes 1940 x 640, half of it for each pane; one 200 wide
// becomes 500 wide. Without video the map takes the whole window, so 250 x 150 merely grows to the
// minimum of 300 x 300.
RECT CPlaybackFrame::ComputeEnlargedRect(const RECT& window, bool bHasVideo)
{
    const int32_t w = window.right - window.left;
    const int32_t h = window.bottom - window.top;
    const int32_t iWidth = bHasVideo ? (w < 300 ? w + 300 : 2 * w) : std::max(w, 300);
    const int32_t iHeight = std::max(h, 300);
    const int32_t iLeft = std::max(0, window.left - ((iWidth - w) >> 1));
    const int32_t iTop = std::max(0, window.top - ((iHeight - h) >> 1));
    return RECT{iLeft, iTop, iLeft + iWidth, iTop + iHeight};
}

// The frame passes itself as the creation parameter. WM_CREATE is handled inside CreateWindowEx,
// so OnCreate has run and m_hWnd is set before this returns.
HWND CPlaybackFrame::CreateFrameWindow(HWND hWndOwner)
{
    CTraceScope trace("PF::CFW");
    // Must come before UiLoadString below and LoadMenu in OnCreate, which look the resources up by
    // kResourceID.
    RegisterPlaybackFrameResources();
    m_hWndOwner = hWndOwner;
    RECT owner{};
    if (hWndOwner != nullptr) {
        GetClientRect(hWndOwner, &owner);
        // ComputeFrameRect works in screen coordinates and uses only the right and bottom edges,
        // so only that corner is converted.
        POINT bottomRight{owner.right, owner.bottom};
        ClientToScreen(hWndOwner, &bottomRight);
        owner.right = bottomRight.x;
        owner.bottom = bottomRight.y;
    }
    // This size stands if the work area can't be read.
    RECT desktop{0, 0, 1920, 1080};
    SystemParametersInfo(SPI_GETWORKAREA, 0, &desktop, 0);
    bool bHasVideo;
    SVideoChannelParameters video;
    {
        // The description is copied out because a network thread may be writing it during an
        // initialization.
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        bHasVideo = m_bHasVideo;
        video = m_video;
    }
    const RECT rect = ComputeFrameRect(bHasVideo, video, owner.right, owner.bottom, desktop.right, desktop.bottom);
    WNDCLASS windowClass;
    windowClass.lpfnWndProc = &CPlaybackFrame::WindowProc;
    windowClass.lpszClassName = kClassName;
    RegisterClass(&windowClass);  // taken by an earlier frame: fine
    const std::wstring caption = UiLoadString(kResourceID);
    const HWND hWnd =
        CreateWindowEx(playback_frame_window::kExAppWindow | playback_frame_window::kExWindowEdge, kClassName,
                       caption.c_str(), WS_POPUP | WS_VISIBLE | WS_OVERLAPPEDWINDOW, rect.left, rect.top,
                       rect.right - rect.left, rect.bottom - rect.top, hWndOwner, 0, this);
    return hWnd;
}

// The window's user data ties it to its frame. Messages that come before WM_CREATE or after
// WM_NCDESTROY find no frame and get the default handling.
LRESULT CPlaybackFrame::WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    auto* pFrame = reinterpret_cast<CPlaybackFrame*>(GetWindowLongPtr(hWnd, GWLP_USERDATA));
    if (pFrame == nullptr && uMsg == WM_CREATE) {
        pFrame = static_cast<CPlaybackFrame*>(reinterpret_cast<const CREATESTRUCT*>(lParam)->lpCreateParams);
        SetWindowLongPtr(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pFrame));
        pFrame->m_hWnd = hWnd;
    }
    if (pFrame == nullptr)
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    LRESULT lResult = 0;
    if (pFrame->HandleMessage(uMsg, wParam, lParam, lResult))
        return lResult;
    return DefWindowProc(hWnd, uMsg, wParam, lParam);
}

// True means handled, with the answer in lResult; false sends the message on to DefWindowProc.
bool CPlaybackFrame::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult)
{
    lResult = 0;
    switch (uMsg) {
    case WM_CREATE:
        OnCreate();
        return true;
    case WM_SIZE:
        // A size message can arrive while OnCreate is still making the children; LayOutChildren
        // needs them all, and m_bLayoutReady is set last.
        if (m_bLayoutReady)
            OnSize(wParam);
        return true;
    case WM_CLOSE:
        // Only the collection's removal destroys the frame.
        if (m_pCollection != nullptr)
            m_pCollection->RequestClose(m_iDeviceID, m_iPlaybackIndex, m_iStorageHostType);
        return true;
    case WM_DESTROY:
        return true;
    case WM_NCDESTROY:
        // From here on WindowProc no longer reaches the frame, and other threads that read m_hWnd
        // find no window to post to.
        SetWindowLongPtr(m_hWnd.load(), GWLP_USERDATA, 0);
        m_hWnd = nullptr;
        return true;
    case WM_TIMER:
        if (wParam == kProgressTimer) {
            UpdateProgress();
            UpdateStatusText();
        }
        return true;
    case WM_HSCROLL:
        if (LOWORD(wParam) == SB_THUMBPOSITION) {
            uint32_t dwTotal;
            {
                CMutualExclusionLock lock(m_mutex, kInfiniteWait);
                dwTotal = m_stitcher.dwTotalUnits;
            }
            // The thumb position counts in thousandths: 250 with 5000 units seeks to 1250. The
            // product is formed in 64 bits, since 4000000 units times 1000 would already overflow
            // 32.
            Seek(static_cast<int32_t>(static_cast<int64_t>(dwTotal) * HIWORD(wParam) / 1000), true, true);
        }
        return true;
    case WM_COMMAND:
        OnCommand(LOWORD(wParam));
        return true;
    case WM_INITMENUPOPUP:
        m_updateUI.UIUpdateMenuPopup(reinterpret_cast<HMENU>(wParam));
        return true;
    case kUpdateProgressMessage:
        UpdateProgress();
        return true;
    case kStatusTextMessage:
        UpdateStatusText();
        return true;
    case kSetLocationMessage:
        // The dispatched message's copy is the window's to free.
        if (lParam != 0) {
            const std::unique_ptr<SDeviceLocation> pLocation(reinterpret_cast<SDeviceLocation*>(lParam));
            SetLocationOnMap(*pLocation);
        }
        return true;
    case kShowLocationPaneMessage:
        ShowLocationPane();
        return true;
    case kJumpMessage:
        OnJump(static_cast<int32_t>(lParam));
        return true;
    case kReinitializedMessage:
        OnReinitialized();
        return true;
    case kVideoSizeMessage:
        ShowVideoSize();
        return true;
    case kPlacePlayerMessage:
        PlacePlayer();
        return true;
    default:
        return false;
    }
}

// Builds the window from the outside in: menu, bars, splitter with its two panes, time line and
// texts. Then it sets the command states and starts the one-second timer that drives
// UpdateProgress.
void CPlaybackFrame::OnCreate()
{
    CTraceScope trace("PF::OnCreate");
    const HWND hWnd = m_hWnd.load();
    const HMENU hMenu = LoadMenu(GetModuleHandle(nullptr), MAKEINTRESOURCE(kResourceID));
    if (hMenu != nullptr)
        SetMenu(hWnd, hMenu);
    m_layout.m_hWndToolBar = CreateSimpleToolBar(hWnd, kResourceID, 0, 0xE800);
    m_layout.CreateSimpleStatusBar(hWnd);
    m_updateUI.UISetFrame(hWnd);
    m_layout.UpdateLayout(hWnd);

    RECT client = m_layout.ClientArea(hWnd);
    const RECT splitter{client.left + 5, client.top + 35, client.right - 5, client.bottom - 65};
    m_hWndSplitter = CreateSplitterWindow(hWnd, splitter, true);
    const DWORD dwPaneStyle = WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS;
    // The size is a placeholder, as the panes are handed to the splitter below.
    m_videoPane.Create(m_hWndSplitter, RECT{0, 0, 10, 10}, dwPaneStyle);
    m_locationPane.Create(m_hWndSplitter, RECT{0, 0, 10, 10}, dwPaneStyle);
    // Kept in an atomic because CreatePlayer reads it on the network thread.
    m_hWndVideo = m_videoPane.GetHandle();

    // Given before the time line's window is created, so that the window starts out with the
    // recording's time and length.
    const std::wstring startingTime = GiveTimeLineTheRecording();
    m_timeLine.Create(hWnd, RECT{client.left, client.bottom - playback_frame_window::kTimeLineHeight, client.right,
                                 client.bottom},
                      WS_CHILD | WS_VISIBLE);
    using playback_frame_window::kTextHeight;
    using playback_frame_window::kTextWidth;
    m_hWndTime = CreateWindowEx(0, WC_STATIC, L"", WS_CHILD | WS_VISIBLE | WS_BORDER | SS_CENTER, client.right - 70,
                                client.top + 10, kTextWidth, kTextHeight, hWnd, 0, nullptr);
    // Created without WS_VISIBLE: ShowVideoSize shows it once there is a picture size to display.
    m_hWndSize = CreateWindowEx(0, WC_STATIC, L"", WS_CHILD | WS_BORDER | SS_CENTER, client.right - 150,
                                client.top + 10, kTextWidth, kTextHeight, hWnd, 0, nullptr);

    SplitterSetPanes(m_hWndSplitter, m_videoPane.GetHandle(), m_locationPane.GetHandle());
    // The map pane stays hidden until the first location makes ShowLocationPane open it.
    SplitterSetPosPct(m_hWndSplitter, 100);
    SplitterSetSinglePaneMode(m_hWndSplitter, SPLIT_PANE_LEFT);
    ShowWindow(m_hWndSplitter, SW_SHOW);
    LayOutChildren();

    // Go to time needs a starting time to work from; a recording without one, or a move to the
    // next file, leaves it disabled.
    m_updateUI.UIEnable(kGoToTimeCommand, !startingTime.empty() && !m_bGoToTimeDisabledForGood);
    m_updateUI.UIEnable(kDownloadCommand, m_iStorageHostType != 3);
    m_updateUI.UIUpdateMenuBar();
    SetTimer(hWnd, kProgressTimer, 1000);
    UpdateTitle();
    ShowTime(0);
    m_bLayoutReady = true;
}

// Uses the same offsets as OnCreate, so the two must change together. In a client area 970 x 600
// the splitter spans (5, 35) to (965, 535), the time line takes 540 to 600, and the texts sit at
// 820 and 900, ending at 28, above the splitter.
void CPlaybackFrame::LayOutChildren()
{
    const HWND hWnd = m_hWnd.load();
    const RECT client = m_layout.ClientArea(hWnd);
    const RECT splitter{client.left + 5, client.top + 35, client.right - 5, client.bottom - 65};
    SetWindowPos(m_hWndSplitter, nullptr, splitter.left, splitter.top, splitter.right - splitter.left,
                 splitter.bottom - splitter.top, SWP_NOZORDER);
    POINT topLeft{splitter.left, splitter.top};
    POINT bottomRight{splitter.right, splitter.bottom};
    ClientToScreen(hWnd, &topLeft);
    ClientToScreen(hWnd, &bottomRight);
    {
        // CreatePlayer reads this rectangle on the network thread under the same lock, so it never
        // sees a half-written one.
        CMutualExclusionLock lock(m_playerMutex, kInfiniteWait);
        m_splitterScreen = RECT{topLeft.x, topLeft.y, bottomRight.x, bottomRight.y};
    }
    SetWindowPos(m_timeLine.GetHandle(), nullptr, client.left, client.bottom - playback_frame_window::kTimeLineHeight,
                 client.right - client.left, playback_frame_window::kTimeLineHeight, SWP_NOZORDER);
    SetWindowPos(m_hWndTime, nullptr, client.right - 70, client.top + 10, playback_frame_window::kTextWidth,
                 playback_frame_window::kTextHeight, SWP_NOZORDER);
    SetWindowPos(m_hWndSize, nullptr, client.right - 150, client.top + 10, playback_frame_window::kTextWidth,
                 playback_frame_window::kTextHeight, SWP_NOZORDER);
}

// Answers the message CreatePlayer posts. By the time it is dispatched the player may have been
// released again, hence the check.
void CPlaybackFrame::PlacePlayer()
{
    CMutualExclusionLock lock(m_playerMutex, kInfiniteWait);
    if (m_pPlayer != nullptr)
        m_pPlayer->SetVisualLocation(m_hWndVideo.load(), m_splitterScreen.left, m_splitterScreen.top,
                                     m_splitterScreen.right, m_splitterScreen.bottom);
}

void CPlaybackFrame::OnSize(WPARAM sizeType)
{
    m_layout.OnSize(m_hWnd.load(), sizeType);
    // A minimized window has no useful client area, so the last layout is kept.
    if (sizeType != SIZE_MINIMIZED)
        LayOutChildren();
}

void CPlaybackFrame::OnCommand(UINT uID)
{
    switch (uID) {
    case kPlayCommand: Play(true); break;
    case kPauseCommand: Pause(); break;
    case kStopCommand: Stop(); break;
    case kDownloadCommand:
        // The menu state is checked again here because a command message can arrive without going
        // through the menu.
        if (m_updateUI.UIIsEnabled(kDownloadCommand))
            OnDownload();
        break;
    case kSaveImageCommand: OnSaveImage(); break;
    // Takes the same way as the window's close button: WM_CLOSE asks the collection, which removes
    // the frame.
    case kCloseCommand: PostMessage(m_hWnd.load(), WM_CLOSE, 0, 0); break;
    case kFrameRateCommand: OnFrameRate(); break;
    case kSpeedCommand: OnSpeed(); break;
    case kGoToTimeCommand:
        if (m_updateUI.UIIsEnabled(kGoToTimeCommand))
            OnGoToTime();
        break;
    case kSectionStartCommand: OnSectionPoint(false); break;
    case kSectionEndCommand: OnSectionPoint(true); break;
    case kCloneSectionCommand: OnCloneSection(); break;
    default: break;
    }
}

// Copies the values under m_mutex and calls the time line after releasing it. OnCreate uses the
// returned starting time to decide whether go to time is enabled.
std::wstring CPlaybackFrame::GiveTimeLineTheRecording()
{
    std::wstring startingTime;
    int32_t iSeconds;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        startingTime = m_startingTime;
        iSeconds = m_iNumberOfSeconds;
    }
    m_timeLine.SetStartingTime(startingTime);
    m_timeLine.SetNumberOfSeconds(iSeconds);
    return startingTime;
}

// Another recording was set up in a window that already exists, so the time line has to be rebuilt
// and redrawn with the new values.
void CPlaybackFrame::OnReinitialized()
{
    UpdateTitle();
    GiveTimeLineTheRecording();
    m_timeLine.BuildTimeLine();
    // The check matters: InvalidateRect with a null handle would repaint every window on the
    // screen.
    if (const HWND hTimeLine = m_timeLine.GetHandle())
        InvalidateRect(hTimeLine, nullptr, true);
}

// Texts.

void CPlaybackFrame::UpdateTitle()
{
    std::wstring name;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        name = m_name;
    }
    wchar_t wszTitle[257];
    FormatTextW(wszTitle, std::size(wszTitle), L"Playback (%ls): %ls",
                playback_frame_window::HostTypeName(m_iStorageHostType), name.c_str());
    if (const HWND hWnd = m_hWnd.load())
        SetWindowText(hWnd, wszTitle);
}

void CPlaybackFrame::UpdateStatusText()
{
    int32_t iState;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        iState = m_stitcher.iState;
    }
    wchar_t wszText[301];
    // Reads for example "Playing [buffer-avail=25.00%]". GetFreeBufferFraction takes the player
    // lock, and by now m_mutex has been released.
    FormatTextW(wszText, std::size(wszText), L"%ls [buffer-avail=%.2f%%]", playback_frame_window::StateName(iState),
                100 * GetFreeBufferFraction());
    if (m_layout.m_hWndStatusBar != nullptr)
        SetStatusBarText(m_layout.m_hWndStatusBar, SB_SIMPLEID, wszText);
}

void CPlaybackFrame::ShowTime(int32_t iOffsetSeconds)
{
    int32_t iStartSecond;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        iStartSecond = m_iStartSecond;
    }
    // Added in 64 bits so that the sum can't overflow. A start at 36000 plus 3725 gives 39725,
    // shown as 11:02:05; a sum below 0 or of 86400 and more shows 00:00:00.
    int64_t llSecond = static_cast<int64_t>(iStartSecond) + iOffsetSeconds;
    if (llSecond >= playback_frame_window::kSecondsPerDay || llSecond < 0)
        llSecond = 0;
    wchar_t wszTime[16];
    FormatTextW(wszTime, std::size(wszTime), L"%02d:%02d:%02d", static_cast<int>(llSecond / 3600),
                static_cast<int>(llSecond / 60 % 60), static_cast<int>(llSecond % 60));
    if (m_hWndTime != nullptr)
        SetWindowText(m_hWndTime, wszTime);
}

void CPlaybackFrame::ShowVideoSize()
{
    wchar_t wszSize[32];
    FormatTextW(wszSize, std::size(wszSize), L"%dx%d", m_iPictureWidth.load(), m_iPictureHeight.load());
    if (m_hWndSize == nullptr)
        return;
    SetWindowText(m_hWndSize, wszSize);
    ShowWindow(m_hWndSize, SW_SHOW);
}

// Dialogs.

void CPlaybackFrame::OnFrameRate()
{
    int32_t iFrameRate;
    {
        // Only a copy is taken, because the dialog runs its own message loop and network threads
        // need the lock meanwhile.
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        iFrameRate = m_iFrameRate;
    }
    CSelectFrameRateDlg dialog(iFrameRate);
    if (dialog.DoModal(m_hWnd.load()) != IDOK || dialog.GetFrameRate() <= 0)
        return;
    iFrameRate = dialog.GetFrameRate();
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        m_iFrameRate = iFrameRate;
    }
    // The rate was stored first, so a player created later picks it up in CreatePlayer; this call
    // reaches one that is already running, and the command below tells the source.
    WithPlayer([iFrameRate](IMediaStreamPlayer* pPlayer) { pPlayer->SetFrameRate(iFrameRate); });
    SCaptureDeviceCommand command;
    command.m_eType = CaptureDeviceCommandSetPlaybackFrameRate;
    command.m_iFrameRate = iFrameRate;
    SendPlaybackCommand(command, true);
}

void CPlaybackFrame::OnSpeed()
{
    CPlaybackSpeedDlg dialog;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        dialog.SetSpeed(m_iSpeedNumerator, m_iSpeedDenominator);
    }
    if (dialog.DoModal(m_hWnd.load()) != IDOK)
        return;
    // Neither part is ever 0 or below: the dialog offers only its values.
    const int32_t iNumerator = dialog.GetNumerator() > 0 ? dialog.GetNumerator() : 1;
    const int32_t iDenominator = dialog.GetDenominator() > 0 ? dialog.GetDenominator() : 1;
    double dSpeed;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        m_iSpeedNumerator = iNumerator;
        m_iSpeedDenominator = iDenominator;
        // The same quotient CreatePlayer forms for a new player: 1 / 4 gives 0.25 to both the
        // player and the source.
        dSpeed = static_cast<double>(iNumerator) / iDenominator;
    }
    WithPlayer([dSpeed](IMediaStreamPlayer* pPlayer) { pPlayer->SetPlaybackSpeed(dSpeed); });
    SCaptureDeviceCommand command;
    command.m_eType = CaptureDeviceCommandSetPlaybackSpeed;
    command.m_dPlaybackSpeed = dSpeed;
    SendPlaybackCommand(command, true);
}

void CPlaybackFrame::OnGoToTime()
{
    CFindPlaybackTimeDlg dialog;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        dialog.SetStartingTime(m_startingTime);
    }
    if (dialog.DoModal(m_hWnd.load()) != IDOK)
        return;
    // The new command index comes before the buffers are emptied. In the other order a packet of
    // the old run could still be accepted and land in the emptied buffers.
    StartNewRequest();
    ResetBuffers();
    SCaptureDeviceCommand command;
    command.m_eType = CaptureDeviceCommandSetPlaybackTime;
    command.m_iTime = dialog.GetResult();
    SendPlaybackCommand(command, true);
}

// The file dialog stays open as long as the operator likes, so the method holds its own reference
// to the player and lets go of the lock. The picture saved is the one current when the dialog
// closes, not when the command was given.
void CPlaybackFrame::OnSaveImage()
{
    CStickyPtr<IMediaStreamPlayer> pPlayer;
    {
        CMutualExclusionLock lock(m_playerMutex, kInfiniteWait);
        if (m_pPlayer == nullptr)
            return;
        pPlayer.Assign(m_pPlayer);
    }
    // Zeroed, since the dialog would take what the buffer holds as the proposed file name.
    wchar_t wszFile[1024] = {};
    OPENFILENAME save;
    save.hwndOwner = m_hWnd.load();
    // Pairs of label and pattern, each closed by a null; the literal's own terminator adds the
    // second null that ends the list.
    save.lpstrFilter =
        L"JPEG files (*.jpg)\0*.jpg\0Bitmap files (*.bmp)\0*.bmp\0Portable Network Graphics files (*.png)\0*.png\0"
        L"GIF files (*.gif)\0*.gif\0All Files (*.*)\0*.*\0";
    save.lpstrFile = wszFile;
    save.nMaxFile = static_cast<DWORD>(std::size(wszFile));
    save.Flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT;
    save.lpstrDefExt = L"jpg";
    if (GetSaveFileName(&save))
        pPlayer->SaveCurrentFrame(wszFile);
}

// Takes the player's current timestamp as the start or end of the section. Without a player a
// point set earlier is kept. The message box is modal and so comes after the lock is released.
void CPlaybackFrame::OnSectionPoint(bool bEnd)
{
    int64_t llTimestamp = 0;
    bool bHasPlayer;
    {
        CMutualExclusionLock lock(m_playerMutex, kInfiniteWait);
        bHasPlayer = m_pPlayer != nullptr;
        if (bHasPlayer)
            llTimestamp = m_pPlayer->GetCurrentTimestamp();
    }
    const wchar_t* wszText;
    if (bHasPlayer) {
        (bEnd ? m_llSectionEnd : m_llSectionStart) = llTimestamp;
        (bEnd ? m_bSectionEndSet : m_bSectionStartSet) = true;
        wszText = bEnd ? L"End Point Set" : L"Start Point Set";
    } else {
        wszText = bEnd ? L"End Point Not Set" : L"Start Point Not Set";
    }
    MessageBox(m_hWnd.load(), wszText, playback_frame_window::kSectionCaption, MB_OK);
}

// Both points must be set and in order before anything is sent; the first problem found is the one
// reported. Equal points pass and give a length of 0.
void CPlaybackFrame::OnCloneSection()
{
    CTraceScope trace("PF::OSC");
    const wchar_t* wszProblem = nullptr;
    if (!m_bSectionStartSet)
        wszProblem = L"Missing section start";
    else if (!m_bSectionEndSet)
        wszProblem = L"Missing section end";
    else if (m_llSectionEnd < m_llSectionStart)
        wszProblem = L"End section before start section";
    if (wszProblem != nullptr) {
        MessageBox(m_hWnd.load(), wszProblem, playback_frame_window::kSectionCaption, MB_OK);
        return;
    }
    SCaptureDeviceCommand command;
    command.m_eType = CaptureDeviceCommandCloneMediaSection;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        command.m_directory = m_directory;
        command.m_name = m_name;
    }
    command.m_llTimestamp = m_llSectionStart;
    // The length drops the fraction: 5000000 to 12700000 gives 7. Subtracting as unsigned avoids
    // signed overflow when the points lie very far apart, and the check above has made sure the
    // end isn't before the start.
    command.m_iTime = static_cast<int32_t>(
        (static_cast<uint64_t>(m_llSectionEnd) - static_cast<uint64_t>(m_llSectionStart)) / 1000000);
    SendPlaybackCommand(command, true);
}

void CPlaybackFrame::OnDownload()
{
    CTraceScope trace("PF::ODF");
    auto* pDialog = new CMediaDownloadStatusDlg;
    pDialog->SetOwner(m_pMainFrame);
    pDialog->SetDownloadSource(m_pRelay);
    {
        // The identifying fields are read together under the lock, so the dialog can't get the
        // directory of one recording and the name of another.
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        pDialog->SetDownloadFile(m_iDeviceID, m_iStorageHostType, m_iStorageSource, m_directory, m_name);
        pDialog->SetRecordingTimes(m_startingTime, m_endingTime);
    }
    // The dialog asks the main window to delete it once it has closed.
    pDialog->Create(m_pMainFrame != nullptr ? m_pMainFrame->GetMainWindow() : nullptr);
    // The window is created first, so that the dialog can be closed in the usual way when the
    // request can't be sent.
    if (!pDialog->SendDownloadMediaFileRequest())
        pDialog->Close();
}

// The map pane.

void CPlaybackFrame::HandlePlaybackLocation(const SDeviceLocation& location, int32_t iCommandIndex)
{
    CTraceScope trace("PF::HPL");
    int32_t iState;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        // The same test as for packets: a location that belongs to an earlier request would put
        // the marker in the wrong place.
        if (iCommandIndex != m_stitcher.iCommandIndex)
            return;
        iState = m_stitcher.iState;
    }
    if (iState != StatePlaying && iState != StateCatchingUp)
        return;
    // The viewer is made and fed on the GUI thread, with a copy that
    // travels with the message and is freed with it.
    auto pCopy = std::make_unique<SDeviceLocation>(location);
    // Every location goes under the one id that CreateLocationsViewer names "Device". The label is
    // cleared because the copy is read later, on another thread, when the text it points to may be
    // gone.
    pCopy->DeviceID = 1;
    pCopy->Label = nullptr;
    const HWND hWnd = m_hWnd.load();
    // Ownership passes to the message only if the post succeeds; otherwise pCopy frees the
    // location on return.
    if (hWnd != nullptr &&
        PostMessage(hWnd, kSetLocationMessage, 0, reinterpret_cast<LPARAM>(pCopy.get()),
                    &playback_frame_window::DeleteLocation))
        pCopy.release();
}

// Does nothing but report success when a viewer exists, so it can be called for each location. It
// fails without a main frame or when that gives no viewer, and the next location then tries again.
bool CPlaybackFrame::CreateLocationsViewer()
{
    if (m_pMapViewer != nullptr)
        return true;
    IGlobalLocationsViewer* pViewer = m_pMainFrame != nullptr ? m_pMainFrame->CreateLocationsViewer(2) : nullptr;
    if (pViewer == nullptr)
        return false;
    pViewer->AddRef();
    m_pMapViewer = pViewer;
    m_locationPane.SetViewer(pViewer);
    pViewer->SetOptions(2);
    pViewer->SetDeviceName(1, L"Device");
    return true;
}

void CPlaybackFrame::SetLocationOnMap(const SDeviceLocation& location)
{
    // Noted before the viewer is created: only the location that brings it into being opens the
    // pane, and by then the viewer already has a position to show.
    const bool bCreated = m_pMapViewer == nullptr;
    if (!CreateLocationsViewer())
        return;
    m_pMapViewer->SetLocation(&location);
    if (bCreated)
        PostToWindow(kShowLocationPaneMessage);
}

void CPlaybackFrame::ShowLocationPane()
{
    CTraceScope trace("PF::SLP");
    const HWND hWnd = m_hWnd.load();
    if (m_pMapViewer == nullptr || hWnd == nullptr || m_bMapPaneShown)
        return;
    // The window is enlarged only once; running this again would double its width each time.
    m_bMapPaneShown = true;
    RECT window;
    GetWindowRect(hWnd, &window);
    const bool bHasVideo = HasVideo();
    const RECT enlarged = ComputeEnlargedRect(window, bHasVideo);
    SetWindowPos(hWnd, nullptr, enlarged.left, enlarged.top, enlarged.right - enlarged.left,
                 enlarged.bottom - enlarged.top, SWP_NOZORDER);
    if (bHasVideo) {
        // With video the two panes share the window evenly; without it the map has the splitter to
        // itself.
        SplitterSetSinglePaneMode(m_hWndSplitter, SPLIT_PANE_NONE);
        SplitterSetPosPct(m_hWndSplitter, 50);
    } else {
        SplitterSetSinglePaneMode(m_hWndSplitter, SPLIT_PANE_RIGHT);
        SplitterSetPosPct(m_hWndSplitter, 0);
    }
    m_pMapViewer->Open();
}

// The pane lets go of the viewer before it is closed. The frame's own reference is given up last,
// so the pointer is still good when the main frame is told. A second call finds null and does
// nothing.
void CPlaybackFrame::ReleaseLocationsViewer()
{
    IGlobalLocationsViewer* pViewer = std::exchange(m_pMapViewer, nullptr);
    if (pViewer == nullptr)
        return;
    m_locationPane.SetViewer(nullptr);
    pViewer->Close();
    if (m_pMainFrame != nullptr)
        m_pMainFrame->ReleaseLocationsViewer(pViewer);
    pViewer->Release();
}
