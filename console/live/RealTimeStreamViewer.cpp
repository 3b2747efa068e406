/*
 * Shows one live stream in a slot of the main frame: video through a player library, or angle and
 * graph data in a window of its own. The GUI thread starts, places and stops the stream while the
 * network thread brings packets to HandleMediaPacket, and m_mutex guards what they share.
 * StartVideo merely marks the stream for a restart; the first fitting packet then makes the player
 * and joins it to the assembly buffer. The kind and the state decide whether a packet is taken,
 * and the first one taken moves the viewer to StatePlaying.
 */
#include "console/live/RealTimeStreamViewer.h"

#include <cstring>

#include "console/common/IUserMonitor.h"
#include "console/live/AngleViewer.h"
#include "console/live/C2DGraphViewer.h"
#include "console/live/MediaPlayerLibraries.h"
#include "console/live/VisualPlayerWindow.h"
#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "core/StickyHolder.h"
#include "core/TraceScope.h"
#include "core/io/FrameAssemblyBuffer.h"
#include "core/io/IMediaRecorderConfiguration.h"
#include "core/io/IMediaStreamPlayer.h"
#include "core/io/SafeStreamBuffer.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/text/DateTime.h"
#include "core/text/FormatText.h"
#include "core/xml/LanguageTexts.h"
#include "platform/Thread.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/Responder.h"
#include "platform/ui/SystemDialogs.h"
#include "platform/ui/Surface.h"
#include "platform/ui/Window.h"
#include "records/history/IGlobalLocationsViewer.h"

namespace {

constexpr int kStreamBufferSize = 0x100000;
constexpr int kWarningLevel = 2;
constexpr uint32_t kAnyTimestampSerial = 0x7FFFFFFF;
// Half a turn is 18000 hundredths of a degree, so 9000 gives pi / 2.
constexpr double kHundredthsOfDegreeToRadians = 3.141592653589793 / 18000;

RECT ScreenToClientRect(HWND hWndParent, const RECT& screen)
{
    // Each corner is converted by itself. Without a parent the rectangle stays in screen
    // coordinates.
    POINT topLeft{screen.left, screen.top};
    POINT bottomRight{screen.right, screen.bottom};
    if (hWndParent != nullptr) {
        ScreenToClient(hWndParent, &topLeft);
        ScreenToClient(hWndParent, &bottomRight);
    }
    return RECT{topLeft.x, topLeft.y, bottomRight.x, bottomRight.y};
}

// Whether the window belongs to the calling thread; a dead handle does not.
bool IsOwnWindow(HWND hWnd)
{
    return GetWindowThreadId(hWnd) == PlatformGetCurrentThreadId();
}

} // namespace

CRealTimeStreamViewer::CRealTimeStreamViewer(int iSlotIndex, IUserMonitor* pMainFrame)
    : m_pMainFrame(pMainFrame), m_iSlotIndex(iSlotIndex)
{
}

CRealTimeStreamViewer::~CRealTimeStreamViewer()
{
    // No lock is taken here, so packets must have stopped coming before the viewer is destroyed.
    StopVideoStream();
    // Closed without notice, because the main frame is told below, once the locations viewer is
    // released too.
    CloseWindows(false);
    ReleaseLocationsViewer();
    if (m_pMainFrame != nullptr)
        m_pMainFrame->HandleSlotStopped(m_iSlotIndex);
    // StopVideoStream returns early when no sink is attached, so the assembly buffer and a player
    // left over from a failed start are released here.
    m_pAssembly.reset();
    ReleasePlayer();
}

void CRealTimeStreamViewer::SetPlayerLibrary(const SMediaPlayerLibrary* pLibrary)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    // Just the pointer is kept: the library has to live as long as it is set here. InitMediaPlayer
    // uses it the next time it makes a player.
    m_pPlayerLibrary = pLibrary;
    // A video viewer keeps its player until the stream restarts.
    if (m_pPlayer != nullptr && m_iKind != KindVideo)
        ReleasePlayer();
}

void CRealTimeStreamViewer::SetDescriptor(const SLiveStreamDescriptor& descriptor)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    // StartVideo reads this copy, so it must be set before that call. A running stream takes a new
    // format, bit rate or frame rate at its next restart.
    m_descriptor = descriptor;
}

void CRealTimeStreamViewer::SetDiagnosticDescriptor(const SDiagnosticStreamDescriptor& descriptor)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    // The value type counts from the next data packet, but the graph window gets the descriptor
    // only in PlaceNumericWindow.
    m_diagnosticDescriptor = descriptor;
}

HWND CRealTimeStreamViewer::GetPictureWindow() const
{
    return m_pPictureWindow != nullptr ? m_pPictureWindow->GetHandle() : nullptr;
}

void CRealTimeStreamViewer::GetPictureSize(int& iWidth, int& iHeight) const
{
    // Read without the lock, as HandleVideoImageSize writes them without it. Both are 0 once the
    // player is released.
    iWidth = m_iPictureWidth.load();
    iHeight = m_iPictureHeight.load();
}

// Starting and stopping (GUI thread).

void CRealTimeStreamViewer::StartVideo(int32_t iDeviceID, int32_t iChannel)
{
    CTraceScope trace("RTSV::SV");
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    // The old stream's player and buffers stay until the first packet of the new one, when
    // RestartVideoStream takes them down on the network thread.
    m_bRestart = true;
    DestroyNumericWindows();
    // The window has to exist before that packet, since InitMediaPlayer gives its handle to the
    // player.
    PlacePictureWindow();
    m_iDeviceID = iDeviceID;
    m_iChannel = iChannel;
    m_dwLastSerial = kAnyTimestampSerial;
    // With the time at 0 the test for late packets cannot hold, because no unsigned time is below
    // 0.
    m_qwLastTimestamp = 0;
    m_iKind = KindVideo;
    m_iKeepValue = m_descriptor.iKeepValue;
    // For an unknown device the IDs are kept, but HandleVideoPacket drops packets in
    // StateDisconnected.
    if (m_descriptor.bDeviceKnown) {
        m_iState = StateReady;
        PlaceStillImageButton();
    } else {
        m_iState = StateDisconnected;
    }
}

void CRealTimeStreamViewer::StartAngle(int32_t iDeviceID, int32_t iStream)
{
    CTraceScope trace("RTSV::SA");
    StartNumericStream(KindAngle, iDeviceID, iStream);
}

void CRealTimeStreamViewer::Stop(bool bNotify)
{
    CTraceScope trace("RTSV::Stop");
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    StopVideoStream();
    ReleaseLocationsViewer();
    DestroyNumericWindows();
    // Without the notice the picture window stays up and just the numeric windows go.
    if (bNotify)
        CloseWindows(true);
    // In this state Close and Suspend return false and packets are dropped.
    m_iState = StateDisabled;
    m_iKind = KindNone;
    m_iKeepValue = 0;
    m_iDeviceID = 0;
    m_iChannel = 0;
}

void CRealTimeStreamViewer::StopOnDisconnect()
{
    // With a keep value of 1 the slot keeps its kind and IDs and shows as disconnected; with any
    // other value Stop clears it. Stop takes the lock itself, so it is called before the lock
    // below.
    if (m_iKeepValue != 1) {
        Stop(true);
        return;
    }
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    m_iState = StateDisconnected;
    StopVideoStream();
    ReleaseLocationsViewer();
    CloseWindows(true);
    DestroyStillImageButton();
}

bool CRealTimeStreamViewer::Close(bool bNotify, int32_t& iDeviceID, int32_t& iChannel, int& iKind)
{
    if (m_iState == StateDisabled)
        return false;
    // Copied before Stop sets them to 0. On false the caller's variables are left as they were.
    iDeviceID = m_iDeviceID;
    iChannel = m_iChannel;
    iKind = m_iKind;
    Stop(bNotify);
    return true;
}

bool CRealTimeStreamViewer::Suspend(int32_t& iDeviceID, int32_t& iChannel, int& iKind)
{
    if (m_iState == StateDisabled)
        return false;
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    iDeviceID = m_iDeviceID;
    iChannel = m_iChannel;
    iKind = m_iKind;
    StopVideoStream();
    ReleaseLocationsViewer();
    CloseWindows(true);
    // Kind and IDs stay, unlike after Stop, but both packet handlers ignore this state until the
    // viewer is started again.
    m_iState = StateUndefined;
    return true;
}

void CRealTimeStreamViewer::StopVideoChannel(int32_t iDeviceID, int32_t iChannel)
{
    if (m_iKind == KindVideo && m_iDeviceID == iDeviceID && m_iChannel == iChannel)
        Stop(true);
}

void CRealTimeStreamViewer::HandleDeviceDisconnected(int32_t iDeviceID)
{
    // A locations viewer with device ID 0 is not tied to one device: the lost one is taken off the
    // map and the viewer goes on.
    if (m_iKind == KindLocations && m_iDeviceID == 0) {
        if (m_pMapViewer != nullptr)
            m_pMapViewer->RemoveDevice(iDeviceID);
        return;
    }
    if (m_iState != StateDisabled && m_iDeviceID == iDeviceID)
        StopOnDisconnect();
}

void CRealTimeStreamViewer::SetVideoFrameRotation(int32_t iDeviceID, int32_t iChannel, int iDegrees)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    if (m_iKind != KindVideo || m_iDeviceID != iDeviceID || m_iChannel != iChannel || m_pPlayer == nullptr)
        return;
    // Kept in the descriptor as well, so that InitMediaPlayer sets the same rotation after a
    // restart.
    m_descriptor.iRotation = iDegrees;
    m_pPlayer->SetRotation(iDegrees);
}

// Windows (GUI thread; the packet path reaches only the button, by post).

void CRealTimeStreamViewer::PlacePictureWindow()
{
    if (m_pPictureWindow == nullptr)
        m_pPictureWindow = std::make_unique<CVisualPlayerWindow>();
    PlaceChildWindow(*m_pPictureWindow);
}

void CRealTimeStreamViewer::PlaceNumericWindow(int iKind)
{
    // One numeric window at a time: the other kind's goes.
    CVisualPlayerWindow* pWindow = nullptr;
    if (iKind == KindAngle) {
        if (m_pGraphWindow != nullptr)
            m_pGraphWindow->Destroy();
        if (m_pAngleWindow == nullptr)
            m_pAngleWindow = std::make_unique<CAngleViewer>();
        pWindow = m_pAngleWindow.get();
    } else {
        if (m_pAngleWindow != nullptr)
            m_pAngleWindow->Destroy();
        if (m_pGraphWindow == nullptr)
            m_pGraphWindow = std::make_unique<C2DGraphViewer>();
        // The graph object may be left from an earlier stream, so it gets the current descriptor
        // and a new view list each time, before its window is placed.
        m_pGraphWindow->SetStreamDescriptor(m_diagnosticDescriptor);
        m_pGraphWindow->BuildViewList();
        pWindow = m_pGraphWindow.get();
    }
    PlaceChildWindow(*pWindow);
}

void CRealTimeStreamViewer::PlaceChildWindow(CVisualPlayerWindow& window)
{
    const RECT client = ScreenToClientRect(m_hWndParent, m_pictureRect);
    window.SetMainFrame(m_pMainFrame);
    window.SetSlotIndex(m_iSlotIndex);
    window.SetBackgroundColor(m_backgroundColor);
    // The handle is null before the first use and after Destroy, so the same object gets a new
    // window here. Without a parent none is made, and a later call can do it.
    if (window.GetHandle() == nullptr) {
        if (m_hWndParent != nullptr)
            window.Create(m_hWndParent, client, WS_CHILD | WS_VISIBLE);
    } else {
        SetWindowPos(window.GetHandle(), nullptr, client.left, client.top, client.right - client.left,
                     client.bottom - client.top, SWP_NOZORDER | SWP_SHOWWINDOW);
    }
    if (window.GetHandle() != nullptr)
        ShowWindow(window.GetHandle(), SW_SHOW);
}

void CRealTimeStreamViewer::DestroyNumericWindows()
{
    // The objects stay until the viewer goes: a packet under the lock may
    // still reach one, and it only posts to a window that is gone.
    if (m_pAngleWindow != nullptr)
        m_pAngleWindow->Destroy();
    if (m_pGraphWindow != nullptr)
        m_pGraphWindow->Destroy();
}

void CRealTimeStreamViewer::CloseWindows(bool bNotify)
{
    if (m_pPictureWindow != nullptr)
        m_pPictureWindow->Destroy();
    // The numeric windows go with the picture window, whichever kind is shown.
    DestroyNumericWindows();
    // Stop, StopOnDisconnect and Suspend pass true while they hold m_mutex, so HandleSlotStopped
    // runs under the lock.
    if (bNotify && m_pMainFrame != nullptr)
        m_pMainFrame->HandleSlotStopped(m_iSlotIndex);
}

void CRealTimeStreamViewer::SetPictureRect(HWND hWndParent, int iLeft, int iTop, int iRight, int iBottom)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    m_hWndParent = hWndParent;
    m_pictureRect = RECT{iLeft, iTop, iRight, iBottom};
    const HWND hPicture = GetPictureWindow();
    // Child windows are placed in the parent's client coordinates, the player in screen
    // coordinates. With the client area starting at (100, 50), a picture from (110, 70) to (430,
    // 310) puts the child at (10, 20) with 320 x 240, while the player gets the four screen
    // values.
    const RECT client = ScreenToClientRect(m_hWndParent, m_pictureRect);
    for (const HWND hWindow : {hPicture, m_pAngleWindow != nullptr ? m_pAngleWindow->GetHandle() : nullptr,
                               m_pGraphWindow != nullptr ? m_pGraphWindow->GetHandle() : nullptr}) {
        if (hWindow != nullptr)
            SetWindowPos(hWindow, nullptr, client.left, client.top, client.right - client.left,
                         client.bottom - client.top, SWP_NOZORDER | SWP_NOACTIVATE);
    }
    if (m_pPlayer != nullptr)
        m_pPlayer->SetVisualLocation(hPicture, iLeft, iTop, iRight, iBottom);
    GivePictureRectToMap();
}

void CRealTimeStreamViewer::SetTitleRect(int iLeft, int iTop, int iRight, int iBottom)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    m_titleRect = RECT{iLeft, iTop, iRight, iBottom};
    // The button sits in the title bar, so it moves along with it.
    PlaceStillImageButton();
}

bool CRealTimeStreamViewer::GetStillImageButtonRect(RECT& rect)
{
    // The button is a square as high as the title bar, with room for four more between it and the
    // bar's end. A bar from 0 to 400 with height 20 puts it at 300 to 320, or at 80 to 100 when
    // texts run right to left.
    const int h = m_titleRect.bottom - m_titleRect.top;
    RECT screen{0, m_titleRect.top, 0, m_titleRect.bottom};
    const CLanguageTexts* pTexts = m_pMainFrame != nullptr ? m_pMainFrame->GetLanguageTexts() : nullptr;
    if (pTexts != nullptr && pTexts->IsRightToLeft()) {
        screen.left = m_titleRect.left + 4 * h;
        screen.right = m_titleRect.left + 5 * h;
    } else {
        screen.left = m_titleRect.right - 5 * h;
        screen.right = m_titleRect.right - 4 * h;
    }
    rect = ScreenToClientRect(m_hWndParent, screen);
    return true;
}

void CRealTimeStreamViewer::PlaceStillImageButton()
{
    if (m_pMainFrame == nullptr)
        return;
    // A single slot in full screen shows no button, and one left from before is removed.
    if (m_pMainFrame->IsFullScreen() && m_pMainFrame->GetSlotCount() == 1) {
        DestroyStillImageButton();
        return;
    }
    RECT rect;
    GetStillImageButtonRect(rect);
    if (m_hButton != nullptr) {
        MoveWindow(m_hButton, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, true);
        InvalidateRect(m_hButton, nullptr, true);
        return;
    }
    // Just a video slot with a parent gets a new button; an existing one was moved above.
    if (m_iKind != KindVideo || m_hWndParent == nullptr)
        return;
    // For a child window the menu argument is the control ID. It contains the slot index, so a
    // click tells the parent which slot is meant.
    m_hButton = CreateWindowEx(0, WC_BUTTON, L"", WS_CHILD | WS_VISIBLE | BS_ICON, rect.left, rect.top,
                               rect.right - rect.left, rect.bottom - rect.top, m_hWndParent,
                               static_cast<intptr_t>(kStillImageButtonBaseID + m_iSlotIndex), nullptr);
    if (m_hButton != nullptr && m_hButtonIcon != nullptr)
        SendMessage(m_hButton, BM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(m_hButtonIcon));
}

void CRealTimeStreamViewer::DestroyStillImageButton()
{
    // Cleared before the window goes: a posted WM_CLOSE takes effect later, and
    // PlaceStillImageButton can make a new button meanwhile.
    const HWND hButton = m_hButton;
    m_hButton = nullptr;
    if (hButton == nullptr)
        return;
    // Off the GUI thread the button's own thread closes it: its default
    // handling of WM_CLOSE destroys it.
    if (IsOwnWindow(hButton))
        DestroyWindow(hButton);
    else
        PostMessage(hButton, WM_CLOSE, 0, 0);
}

// Packets (network thread).

void CRealTimeStreamViewer::HandleMediaPacket(const SMediaPacket& packet)
{
    if (packet.iMediaType == kVideoMediaType)
        HandleVideoPacket(packet);
    else if (packet.iMediaType == kDataMediaType)
        HandleDataPacket(packet);
}

void CRealTimeStreamViewer::HandleVideoPacket(const SMediaPacket& packet)
{
    CTraceScope trace("RTSV::HVP");
    IXMLLogger* pLogger = m_pMainFrame != nullptr ? m_pMainFrame->GetXMLLogger() : nullptr;
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    // Packets of a stream this slot showed before may still arrive and must not reach the new one.
    // The IDs are signed here and unsigned in the packet, hence the casts.
    if (m_iKind != KindVideo || packet.dwDeviceID != static_cast<uint32_t>(m_iDeviceID) ||
        packet.dwChannelIndex != static_cast<uint32_t>(m_iChannel))
        return;
    // The state before this packet, which decides at the end whether the slot is redrawn.
    const int iState = m_iState;
    if (iState != StateReady && iState != StatePlaying)
        return;
    const uint32_t dwSerial = packet.dwPacketIndex;
    const uint64_t qwTimestamp = packet.qwTimestamp;

    bool bFeed = true;
    // Besides a start that was asked for, packet index 0 and a missing assembly buffer or sink
    // also build the stream anew. When that fails, m_bRestart is left as it was, so a start asked
    // for by StartVideo is tried again with the next packet.
    if (m_bRestart || dwSerial == 0 || m_pAssembly == nullptr || !m_bSinkAttached) {
        if (!RestartVideoStream())
            return;
        m_bRestart = false;
        m_bFeeding = true;
    } else {
        // A packet is late only when both values are old. After packet 120 at time 5000, packet
        // 119 at 4960 is dropped, but packet 3 at 5040 passes: the numbering began again while
        // time went on.
        if (dwSerial <= m_dwLastSerial && qwTimestamp < m_qwLastTimestamp)
            return;
        const int iQueued = m_pPlayer->GetQueuedBytes();
        // Without a known bit rate no delay can be worked out, and the packet is fed.
        if (m_iBytesPerSecond > 0) {
            const int iDelay = iQueued / m_iBytesPerSecond;
            // Delays are whole seconds. At 250000 bytes per second, 1300000 queued bytes count as
            // 5: a key frame still passes, while any other packet without codec configuration ends
            // the feeding. After that, only a packet with codec configuration starts it again,
            // whatever the delay.
            bFeed = (iDelay < 5 && m_bFeeding) || (packet.dwFlags & MEDIA_FLAG_CODEC_CONFIG) != 0 ||
                    (iDelay < 10 && m_bFeeding && (packet.dwFlags & MEDIA_FLAG_KEY_FRAME) != 0);
            // m_bFeeding still holds the previous decision here, so the warning is written once
            // when feeding ends and not for each skipped packet.
            if (m_bFeeding && !bFeed && pLogger != nullptr && kWarningLevel >= pLogger->GetLogLevel()) {
                CXMLLogMessage message(L"Live video queue too long");
                message.AddIntParameter(L"Delay-time", iDelay);
                message.AddIntParameter(L"Bytes-per-second", m_iBytesPerSecond);
                message.AddIntParameter(L"Queue-length", iQueued);
                message.Log(pLogger, kWarningLevel);
            }
            m_bFeeding = bFeed;
        }
    }
    if (bFeed && !m_pAssembly->AddFragment(packet))
        LogXMLTextMessageIfEnabled(pLogger, kWarningLevel, L"Live video packet rejected by stitcher");
    // Moved on for skipped and rejected packets too, so that the order is judged against the last
    // packet seen.
    m_dwLastSerial = dwSerial;
    m_qwLastTimestamp = qwTimestamp;
    m_iState = StatePlaying;
    // Redrawn once, when the first packet turns a ready slot into a playing one.
    if (iState == StateReady && m_pMainFrame != nullptr)
        m_pMainFrame->RedrawSlot(m_iSlotIndex);
}

bool CRealTimeStreamViewer::RestartVideoStream()
{
    CTraceScope trace("RTSV::RVS");
    // An attached stream is taken down with its player. With no sink attached the player stays,
    // and InitMediaPlayer uses it again.
    StopVideoStream();
    if (!InitMediaPlayer())
        return false;
    if (m_pAssembly == nullptr)
        m_pAssembly = std::make_unique<CFrameAssemblyBuffer>();
    // In mode 1 the player itself takes the assembled frames; in mode 2 it reads them from a
    // stream buffer that the assembly writes. Any other mode leaves m_bSinkAttached false, so the
    // next packet tries again.
    switch (m_pPlayer->GetInputMode()) {
    case 1:
        m_pAssembly->SetFrameSink(m_pPlayer);
        m_pPlayer->SetInputFormat(nullptr, m_descriptor.inputFormatName.c_str());
        m_bSinkAttached = true;
        break;
    case 2:
        m_pStreamBuffer = new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>();
        // The viewer's own reference, given back at the end of StopVideoStream.
        m_pStreamBuffer->AddRef();
        m_pStreamBuffer->SetBufferSize(kStreamBufferSize);
        m_pAssembly->SetWriter(m_pStreamBuffer);
        m_pPlayer->SetInputFormat(m_pStreamBuffer, m_descriptor.inputFormatName.c_str());
        m_bSinkAttached = true;
        break;
    default:
        return false;
    }
    // m_bSinkAttached is already set, so the next StopVideoStream also clears up after a failed
    // Start.
    return m_pPlayer->Start();
}

bool CRealTimeStreamViewer::InitMediaPlayer()
{
    CTraceScope trace("RTSV::IMP");
    if (m_pPlayer == nullptr) {
        if (m_pPlayerLibrary == nullptr)
            return false;
        IMediaStreamPlayer* pPlayer = m_pPlayerLibrary->CreatePlayer();
        if (pPlayer == nullptr)
            return false;
        // This reference belongs to the viewer until ReleasePlayer gives it back.
        pPlayer->AddRef();
        m_pPlayer = pPlayer;
        m_pPlayer->SetLogger(m_descriptor.pLogger);
        const bool bKeepAspect = m_pMainFrame != nullptr && m_pMainFrame->GetLiveViewSettings().bKeepOriginalAspectRatio;
        m_pPlayer->SetOptions(bKeepAspect ? 5 : 1);
        // The player now calls back into this object, so it must be stopped before the viewer
        // goes; the destructor does that through ReleasePlayer.
        m_pPlayer->SetEventHandler(this);
    }
    // From here on the settings are also applied to a player that was kept.
    m_pPlayer->SetRotation(m_descriptor.iRotation);
    // Bits to bytes: 4000000 gives 500000. A rate below 8 gives 0, which turns the delay test in
    // HandleVideoPacket off.
    m_iBytesPerSecond = m_descriptor.iBitRate >> 3;
    m_pPlayer->SetFrameRate(static_cast<double>(m_descriptor.iFrameRate));
    if (const HWND hPicture = GetPictureWindow())
        m_pPlayer->SetVisualLocation(hPicture, m_pictureRect.left, m_pictureRect.top, m_pictureRect.right,
                                     m_pictureRect.bottom);
    m_bFeeding = true;
    return true;
}

void CRealTimeStreamViewer::StopVideoStream()
{
    CTraceScope trace("RTSV::RVS");
    DestroyStillImageButton();
    // Without an attached sink there is nothing to end, and a player that exists is left alone.
    if (m_pAssembly == nullptr || !m_bSinkAttached)
        return;
    m_bSinkAttached = false;
    // Ended before ReleasePlayer, whose Stop joins the decode thread: a thread still waiting on
    // the buffer could hold up that join.
    if (m_pStreamBuffer != nullptr)
        m_pStreamBuffer->EmptyAndEnd();
    m_pAssembly->EndOfStream();
    // Detached while the player and the buffer still exist, so that the assembly does not write to
    // either once they are released.
    m_pAssembly->DetachSinks();
    ReleasePlayer();
    // The player may read from the buffer until it is stopped, so the buffer is released after it.
    if (CSafeStreamBuffer* pBuffer = std::exchange(m_pStreamBuffer, nullptr))
        pBuffer->Release();
}

void CRealTimeStreamViewer::ReleasePlayer()
{
    CTraceScope trace("RTSV::RelPl");
    // The member is cleared first, so a second call does nothing. SaveStillImage may hold a
    // reference of its own, and then the player object outlives this Release.
    if (IMediaStreamPlayer* pPlayer = std::exchange(m_pPlayer, nullptr)) {
        // Stop joins the decode thread, so nothing calls back after it.
        pPlayer->Stop();
        pPlayer->Close();
        pPlayer->Release();
    }
    m_iPictureWidth = 0;
    m_iPictureHeight = 0;
}

void CRealTimeStreamViewer::HandleDataPacket(const SMediaPacket& packet)
{
    // Under the lock: the GUI thread makes and takes down the windows.
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    if (packet.dwDeviceID != static_cast<uint32_t>(m_iDeviceID) ||
        packet.dwChannelIndex != static_cast<uint32_t>(m_iChannel))
        return;
    if (m_iKind != KindAngle && m_iKind != KindGraph)
        return;
    // A suspended viewer waits to be started again, and stays so.
    const int iState = m_iState;
    if (iState == StateDisabled || iState == StateUndefined)
        return;
    // Unlike video, a data stream also leaves StateDisconnected with its next packet.
    m_iState = StatePlaying;
    if (m_iKind == KindGraph && m_pGraphWindow != nullptr)
        m_pGraphWindow->AddSamples(packet);
    if (m_iKind == KindAngle && m_pAngleWindow != nullptr && packet.pPayload != nullptr) {
        // The value type and the length must agree; any other pair leaves the angle as it is.
        if (m_diagnosticDescriptor.iValueType == 1 && packet.iPayloadLength == 2) {
            // Low byte first and signed: the bytes 0x28 0x23 make 0x2328, which is 9000 or 90
            // degrees, and 0xFF 0xFF makes -1.
            const auto iValue = static_cast<int16_t>(packet.pPayload[0] | (packet.pPayload[1] << 8));
            m_pAngleWindow->SetAngle(iValue * kHundredthsOfDegreeToRadians);
        } else if (m_diagnosticDescriptor.iValueType == 4 && packet.iPayloadLength == 4) {
            // Put together by shifts, so the host's byte order does not matter: 00 00 80 3F gives
            // 0x3F800000, the float 1.0. The value is passed on unscaled, so it has to be in
            // radians like the one above.
            const uint32_t dwBits = static_cast<uint32_t>(packet.pPayload[0]) |
                                    static_cast<uint32_t>(packet.pPayload[1]) << 8 |
                                    static_cast<uint32_t>(packet.pPayload[2]) << 16 |
                                    static_cast<uint32_t>(packet.pPayload[3]) << 24;
            float fValue;
            // Copies the bits as they are; a cast would convert the number, and reading through a
            // float pointer would break the aliasing rules.
            std::memcpy(&fValue, &dwBits, sizeof fValue);
            m_pAngleWindow->SetAngle(fValue);
        }
    }
    if (iState != StatePlaying && m_pMainFrame != nullptr)
        m_pMainFrame->RedrawSlot(m_iSlotIndex);
}

void CRealTimeStreamViewer::HandleVideoImageSize(int iWidth, int iHeight)
{
    // No lock here: ReleasePlayer waits for the decode thread while its callers can hold m_mutex,
    // so a callback on that thread that waited for the mutex would never end. The message carries
    // just the slot index; the size is read with GetPictureSize.
    m_iPictureWidth = iWidth;
    m_iPictureHeight = iHeight;
    if (m_pMainFrame != nullptr)
        PostMessage(m_pMainFrame->GetMainWindow(), WM_VIEWER_IMAGE_SIZE, static_cast<WPARAM>(m_iSlotIndex), 0);
}

// Still images (GUI thread).

bool CRealTimeStreamViewer::SaveStillImage()
{
    CTraceScope trace("RTSV::SSI");
    // The dialogs run outside the lock, so packets keep flowing meanwhile;
    // the reference keeps the player alive across a restart.
    CStickyPtr<IMediaStreamPlayer> pPlayer;
    int32_t iDeviceID = 0;
    int32_t iChannel = 0;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        if (m_iKind != KindVideo || m_pPlayer == nullptr || m_hWndParent == nullptr || m_pMainFrame == nullptr)
            return false;
        // Player and IDs are taken under one lock, so the file name fits the stream the picture
        // comes from.
        pPlayer.Assign(m_pPlayer);
        iDeviceID = m_iDeviceID;
        iChannel = m_iChannel;
    }
    SDateTime now;
    GetLocalDateTime(now);
    std::wstring relativeFolder;
    std::wstring fullFolder;
    IMediaRecorderConfiguration* pConfiguration = m_pMainFrame->GetRecorderConfiguration();
    // Without a configuration or a dated folder the user is asked for the file instead.
    const bool bDated = pConfiguration != nullptr &&
                        pConfiguration->GetDatedFolderCreate(1, now, static_cast<uint32_t>(iDeviceID), relativeFolder,
                                                             fullFolder);
    std::wstring path;
    if (bDated) {
        wchar_t wszName[96];
        // Channels count from 0 inside and from 1 in the name: device 12, channel 0 at 09:05:07
        // gives StillImage_09_05_07_0012_1.jpg.
        FormatTextW(wszName, std::size(wszName), L"StillImage_%02d_%02d_%02d_%04d_%d.jpg", now.hour, now.minute,
                    now.second, iDeviceID, iChannel + 1);
        path = fullFolder + L"/" + wszName;
    } else {
        wchar_t wszFile[1024] = {};
        OPENFILENAME save;
        save.hwndOwner = GetActiveWindow();
        // Pairs of text and pattern, each ended by a null character. The literal's own terminator
        // adds the second null that closes the list.
        save.lpstrFilter =
            L"JPEG files (*.jpg)\0*.jpg\0Bitmap files (*.bmp)\0*.bmp\0Portable Network Graphics files (*.png)\0*.png\0"
            L"GIF files (*.gif)\0*.gif\0All Files (*.*)\0*.*\0";
        save.lpstrFile = wszFile;
        save.nMaxFile = static_cast<DWORD>(std::size(wszFile));
        save.Flags = OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY;
        save.lpstrDefExt = L"jpg";
        // Also false when the user cancels, and then nothing is saved.
        if (!GetSaveFileName(&save))
            return false;
        path = wszFile;
    }
    // Takes the frame that is current now, after the dialog, not the one shown when the command
    // was given.
    const bool bSaved = pPlayer->SaveCurrentFrame(path.c_str());
    if (bSaved) {
        // Only a picture in the dated folder has a relative folder whose list can be asked for
        // again.
        if (bDated)
            m_pMainFrame->RequestLocalFolderLists(relativeFolder, 1, 1);
        MessageBox(m_hWndParent, L"Image Saved", L"Save Image", MB_OK);
    }
    return bSaved;
}
