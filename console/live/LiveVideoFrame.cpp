/*
 * Plays one channel of live video, in a popup window of its own or in a host window. Accepted
 * packets go into an assembly buffer, which feeds the player either directly or through a byte
 * buffer; the player draws at the place last measured by GetPictureRect. The stream, player and
 * descriptor are guarded by m_streamMutex, while window work is done outside the stream teardown.
 * Descriptor, library and source should be set before packets arrive. Close ends playback for
 * good, and later packets are dropped.
 */
#include "console/live/LiveVideoFrame.h"

#include <algorithm>
#include <utility>

#include "console/live/ICanClosePlaybackFrame.h"
#include "console/live/MediaPlayerLibraries.h"
#include "console/live/PlaybackInternalWindow.h"
#include "console/settings/RestoreIfMinimized.h"
#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/FrameAssemblyBuffer.h"
#include "core/io/IMediaStreamPlayer.h"
#include "core/io/MediaPacket.h"
#include "core/io/SafeStreamBuffer.h"
#include "platform/Thread.h"
#include "platform/ui/Window.h"

namespace live_video_frame {

// Halves as the arithmetic shift right by 1 (rounds towards minus infinity).
int32_t Half(int64_t v)
{
    // The shift differs from a division for odd negative values: -3 >> 1 is -2, while -3 / 2 is
    // -1. Rounding one way on both sides of zero keeps window edges consistent on a desktop with
    // negative coordinates. The clamp keeps the result within 32 bits.
    return static_cast<int32_t>(std::clamp<int64_t>(v >> 1, INT32_MIN, INT32_MAX));
}

// A window can be destroyed only by the thread that created it, so DestroyWindows asks this first.
// A null handle gives false.
bool IsOwnWindow(HWND hWnd)
{
    return hWnd != nullptr && GetWindowThreadId(hWnd) == PlatformGetCurrentThreadId();
}

}  // namespace live_video_frame

CLiveVideoFrame::CLiveVideoFrame() = default;

CLiveVideoFrame::~CLiveVideoFrame()
{
    {
        CMutualExclusionLock lock(m_streamMutex, kInfiniteWait);
        // StopStream does nothing when no sink is attached, so a player left by a failed start
        // needs the separate release. The assembly goes last, after its sinks are detached.
        StopStream();
        ReleasePlayer();
        m_pAssembly.reset();
    }
    // Close destroyed the windows; a frame never closed is undone here only
    // on the windows' own thread.
    DestroyWindows();
}

void CLiveVideoFrame::SetSource(int32_t iDeviceID, int32_t iChannel)
{
    m_iDeviceID = iDeviceID;
    m_iChannel = iChannel;
}

// A player that is already running does not see the new values; they are read when a stream
// restarts. The window title is read once, at creation.
void CLiveVideoFrame::SetDescriptor(const SLiveStreamDescriptor& descriptor)
{
    CMutualExclusionLock lock(m_streamMutex, kInfiniteWait);
    m_descriptor = descriptor;
}

// Only the pointer is kept, so the library entry must stay alive as long as this frame may make a
// player from it.
void CLiveVideoFrame::SetPlayerLibrary(const SMediaPlayerLibrary* pLibrary)
{
    CMutualExclusionLock lock(m_streamMutex, kInfiniteWait);
    m_pLibrary = pLibrary;
}

void CLiveVideoFrame::SetHostWindow(HWND hWnd)
{
    m_hWndHost = hWnd;
}

// The frame's own pane comes first; the host window serves when no pane has been created.
HWND CLiveVideoFrame::GetPictureWindow() const
{
    const HWND hPane = m_pPane != nullptr ? m_pPane->GetHandle() : nullptr;
    return hPane != nullptr ? hPane : m_hWndHost.load();
}

// The sum of two opposite edges is twice the centre, so half of the sum minus or plus the size
// gives the edges. A parent from 100 to 900 and a total width of 400 give (1000 - 400) / 2 = 300
// and (1000 + 400) / 2 = 700. Without a parent rectangle there is no centre, and the result is
// false.
bool CLiveVideoFrame::ComputeFrameRect(const RECT* pParent, int iWidth, int iHeight, const RECT* pDesktop,
                                       RECT* pRect)
{
    using live_video_frame::Half;
    if (pParent == nullptr)
        return false;
    const int64_t sumX = static_cast<int64_t>(pParent->left) + pParent->right;
    const int64_t sumY = static_cast<int64_t>(pParent->top) + pParent->bottom;
    // An unknown picture size gets the fixed empty size. This also keeps zero out of the doubling
    // loops below, which would never end with it.
    if (iWidth <= 0 || iHeight <= 0) {
        *pRect = RECT{Half(sumX - kEmptyWidth), Half(sumY - kEmptyHeight), Half(sumX + kEmptyWidth),
                      Half(sumY + kEmptyHeight)};
        return true;
    }
    // 64 bits: a peer's size doubles without overflow.
    int64_t w = iWidth;
    int64_t h = iHeight;
    // Doubles the shorter side until neither is more than twice the other: 704 x 240 becomes 704 x
    // 480, and 200 x 500 becomes 400 x 500. At most one of the two loops does anything.
    while (2 * w < h)
        w *= 2;
    while (2 * h < w)
        h *= 2;
    if (pDesktop != nullptr) {
        const int64_t maxW = static_cast<int64_t>(pDesktop->right) - kBorder;
        const int64_t maxH = static_cast<int64_t>(pDesktop->bottom) - kBorder;
        // Ends at zero however small the desktop is.
        while ((w > maxW || h > maxH) && (w > 0 || h > 0)) {
            // Both sides are halved together to keep the proportions: with room for 1800 x 1000, a
            // picture of 2560 x 1440 becomes 1280 x 720.
            w >>= 1;
            h >>= 1;
        }
    }
    *pRect = RECT{Half(sumX - w - kBorder), Half(sumY - h - kBorder), Half(sumX + w + kBorder),
                  Half(sumY + h + kBorder)};
    return true;
}

HWND CLiveVideoFrame::CreateFrameWindow(HWND hWndParent)
{
    CTraceScope trace("LVF::CFW");
    RestoreIfMinimized(hWndParent);
    RECT parent{};
    const bool bParent = hWndParent != nullptr && GetWindowRect(hWndParent, &parent);
    RECT desktop{};
    const bool bDesktop = SystemParametersInfo(SPI_GETWORKAREA, 0, &desktop, 0);
    int iWidth;
    int iHeight;
    {
        // The lock covers only the copy of the size. It is released before CreateWindowEx, which
        // runs OnCreate, and that takes the lock itself.
        CMutualExclusionLock lock(m_streamMutex, kInfiniteWait);
        iWidth = m_descriptor.iWidth;
        iHeight = m_descriptor.iHeight;
    }
    RECT rect{};
    if (!ComputeFrameRect(bParent ? &parent : nullptr, iWidth, iHeight, bDesktop ? &desktop : nullptr, &rect))
        rect = RECT{CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT};
    // With default placement the edges are all the same marker value, and their difference would
    // be a size of 0; the marker itself is passed instead.
    const bool bDefault = rect.left == CW_USEDEFAULT;
    WNDCLASS windowClass;
    windowClass.lpfnWndProc = &CLiveVideoFrame::WindowProc;
    windowClass.lpszClassName = kClassName;
    RegisterClass(&windowClass);  // taken by an earlier frame: fine
    return CreateWindowEx(WS_EX_APPWINDOW | WS_EX_WINDOWEDGE, kClassName, L"", WS_POPUP | WS_VISIBLE | WS_OVERLAPPEDWINDOW,
                          rect.left, rect.top, bDefault ? CW_USEDEFAULT : rect.right - rect.left,
                          bDefault ? CW_USEDEFAULT : rect.bottom - rect.top, hWndParent, 0, this);
}

// The first WM_CREATE ties the window to the frame passed as creation parameter and then goes on
// to HandleMessage, so OnCreate already finds m_hWnd set.
LRESULT CLiveVideoFrame::WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    auto* pFrame = reinterpret_cast<CLiveVideoFrame*>(GetWindowLongPtr(hWnd, GWLP_USERDATA));
    if (pFrame == nullptr && uMsg == WM_CREATE) {
        pFrame = static_cast<CLiveVideoFrame*>(reinterpret_cast<const CREATESTRUCT*>(lParam)->lpCreateParams);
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

// True means the message is done and lResult is its answer; false leaves it to the default
// handling.
bool CLiveVideoFrame::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM, LRESULT& lResult)
{
    lResult = 0;
    switch (uMsg) {
    case WM_CREATE:
        OnCreate();
        return true;
    case WM_CLOSE:
        // The window stays until the collection closes the frame.
        if (m_pCollection != nullptr)
            m_pCollection->RequestClose(m_iDeviceID, m_iKey, 0);
        return true;
    case WM_SIZE:
        OnSize(wParam);
        return true;
    case WM_NCDESTROY:
        // Unties window and frame, then returns false so that the default handling can finish the
        // destruction. With m_hWnd null, a later DestroyWindows leaves the window alone.
        SetWindowLongPtr(m_hWnd.load(), GWLP_USERDATA, 0);
        m_hWnd = nullptr;
        return false;
    default:
        return false;
    }
}

// Yields two forms of one rectangle: client coordinates as the result, for placing the pane, and
// screen coordinates in m_pictureRect, for the player. A client area of 640 x 480 whose origin is
// at 200, 100 on the screen is stored as 200, 100, 840, 580. Without a window the result is empty
// and the stored rectangle stays as it was.
RECT CLiveVideoFrame::GetPictureRect()
{
    const HWND hWnd = m_hWnd.load() != nullptr ? m_hWnd.load() : m_hWndHost.load();
    RECT client{};
    if (hWnd == nullptr || !GetClientRect(hWnd, &client))
        return client;
    POINT topLeft{client.left, client.top};
    POINT bottomRight{client.right, client.bottom};
    ClientToScreen(hWnd, &topLeft);
    ClientToScreen(hWnd, &bottomRight);
    CMutualExclusionLock lock(m_streamMutex, kInfiniteWait);
    m_pictureRect = RECT{topLeft.x, topLeft.y, bottomRight.x, bottomRight.y};
    return client;
}

void CLiveVideoFrame::OnCreate()
{
    CTraceScope trace("LVF::OC");
    const RECT client = GetPictureRect();
    if (m_pPane == nullptr)
        m_pPane = std::make_unique<CPlaybackInternalWindow>(kPaneColor);
    if (m_pPane->GetHandle() == nullptr)
        m_pPane->Create(m_hWnd.load(), client, WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS);
    std::wstring title;
    {
        CMutualExclusionLock lock(m_streamMutex, kInfiniteWait);
        title = m_descriptor.deviceName + L": " + m_descriptor.channelName;
    }
    SetWindowText(m_hWnd.load(), title.c_str());
    // Set last: OnSize ignores size messages until the pane and the title are in place.
    m_bCreated = true;
}

void CLiveVideoFrame::OnSize(WPARAM sizeType)
{
    // A minimised window has no useful area, so the pane and the player keep their last place
    // until it is restored.
    if (sizeType == SIZE_MINIMIZED || !m_bCreated)
        return;
    const RECT client = GetPictureRect();
    const HWND hPane = m_pPane != nullptr ? m_pPane->GetHandle() : nullptr;
    if (hPane != nullptr)
        SetWindowPos(hPane, nullptr, client.left, client.top, client.right - client.left, client.bottom - client.top,
                     SWP_NOZORDER);
    // The player is told after the pane has moved, with the screen rectangle that GetPictureRect
    // has just stored.
    CMutualExclusionLock lock(m_streamMutex, kInfiniteWait);
    if (m_pPlayer != nullptr)
        m_pPlayer->SetVisualLocation(GetPictureWindow(), m_pictureRect.left, m_pictureRect.top, m_pictureRect.right,
                                     m_pictureRect.bottom);
}

void CLiveVideoFrame::SetVideoFrameRotation(int32_t iDeviceID, int32_t iChannel, int iDegrees)
{
    CTraceScope trace("LVF::SVFR");
    if (iDeviceID != m_iDeviceID || iChannel != m_iChannel)
        return;
    CMutualExclusionLock lock(m_streamMutex, kInfiniteWait);
    // Kept in the descriptor as well, so a player made by a later restart starts with the same
    // rotation.
    m_descriptor.iRotation = iDegrees;
    if (m_pPlayer != nullptr)
        m_pPlayer->SetRotation(iDegrees);
}

bool CLiveVideoFrame::AcceptsPacket(const SMediaPacket& packet) const
{
    // The packet carries its ids unsigned, so the frame's signed ids are cast: a device id of -1
    // matches 0xFFFFFFFF.
    return packet.iMediaType == kVideoMediaType && packet.dwDeviceID == static_cast<uint32_t>(m_iDeviceID.load()) &&
           packet.dwChannelIndex == static_cast<uint32_t>(m_iChannel.load());
}

// Packet index 0 starts the stream anew, and so does any packet while no sink is attached. If the
// restart fails the packet is dropped, and the next one tries again.
void CLiveVideoFrame::HandleMediaPacket(const SMediaPacket& packet)
{
    if (!AcceptsPacket(packet))
        return;
    CMutualExclusionLock lock(m_streamMutex, kInfiniteWait);
    // A thread that took its reference before Close never restarts a player.
    if (m_bClosed.load())
        return;
    if (packet.dwPacketIndex != 0 && m_pAssembly != nullptr && m_bSinkAttached) {
        // Dropped only when both signs say it is old. After index 7 at time 5000, index 5 at 4800
        // is dropped, but index 5 at 5200 or index 8 at 4900 is still accepted.
        if (packet.dwPacketIndex <= m_dwLastSerial && packet.qwTimestamp < m_qwLastTimestamp)
            return;
    } else if (!RestartStream()) {
        return;
    }
    m_pAssembly->AddFragment(packet);
    m_dwLastSerial = packet.dwPacketIndex;
    m_qwLastTimestamp = packet.qwTimestamp;
}

// Runs under m_streamMutex, held by HandleMediaPacket. Stopping an attached stream also releases
// its player, so InitPlayer then makes a new one; after a failed start the player that was left is
// used again.
bool CLiveVideoFrame::RestartStream()
{
    CTraceScope trace("LVF::RS");
    StopStream();
    if (!InitPlayer())
        return false;
    if (m_pAssembly == nullptr)
        m_pAssembly = std::make_unique<CFrameAssemblyBuffer>();
    // The player says how it wants its input. In mode 1 the assembly hands its output straight to
    // the player; in mode 2 it writes into a byte buffer that the player is given as its source.
    // With another mode nothing is attached.
    switch (m_pPlayer->GetInputMode()) {
    case 1:
        m_pAssembly->SetFrameSink(m_pPlayer);
        m_pPlayer->SetInputFormat(nullptr, m_descriptor.inputFormatName.c_str());
        break;
    case 2:
        m_pStreamBuffer = new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>();
        // This frame's own reference, given back in StopStream.
        m_pStreamBuffer->AddRef();
        m_pStreamBuffer->SetBufferSize(kStreamBufferSize);
        m_pAssembly->SetWriter(m_pStreamBuffer);
        m_pPlayer->SetInputFormat(m_pStreamBuffer, m_descriptor.inputFormatName.c_str());
        break;
    default:
        return false;
    }
    // Marks that StopStream has something to undo; it is set only once a sink and an input format
    // are in place.
    m_bSinkAttached = true;
    m_pPlayer->Start();
    return true;
}

bool CLiveVideoFrame::InitPlayer()
{
    // Logger, options and rotation are given once per player, while frame rate and location are
    // renewed at each restart.
    if (m_pPlayer == nullptr) {
        if (m_pLibrary == nullptr)
            return false;
        IMediaStreamPlayer* pPlayer = m_pLibrary->CreatePlayer();
        if (pPlayer == nullptr)
            return false;
        pPlayer->AddRef();
        m_pPlayer = pPlayer;
        m_pPlayer->SetLogger(m_descriptor.pLogger);
        // Live pacing is switched on whatever the descriptor says: options of 4 become 5.
        m_pPlayer->SetOptions(m_descriptor.iPlayerOptions | 1);
        m_pPlayer->SetRotation(m_descriptor.iRotation);
    }
    m_pPlayer->SetFrameRate(static_cast<double>(m_descriptor.iFrameRate));
    m_pPlayer->SetVisualLocation(GetPictureWindow(), m_pictureRect.left, m_pictureRect.top, m_pictureRect.right,
                                 m_pictureRect.bottom);
    return true;
}

// The buffer and the assembly are ended first. The sinks are detached before the releases, because
// the assembly was given the player or the buffer and must not reach either afterwards.
void CLiveVideoFrame::StopStream()
{
    if (m_pAssembly == nullptr || !m_bSinkAttached)
        return;
    m_bSinkAttached = false;
    if (m_pStreamBuffer != nullptr)
        m_pStreamBuffer->EmptyAndEnd();
    m_pAssembly->EndOfStream();
    m_pAssembly->DetachSinks();
    if (CSafeStreamBuffer* pBuffer = std::exchange(m_pStreamBuffer, nullptr))
        pBuffer->Release();
    // The player goes with its stream, so no picture or input state is carried into the next one.
    ReleasePlayer();
}

void CLiveVideoFrame::ReleasePlayer()
{
    // The member is emptied before the teardown, so a second call finds nothing to do.
    if (IMediaStreamPlayer* pPlayer = std::exchange(m_pPlayer, nullptr)) {
        // Stop joins the player's drawing, so nothing draws into the pane
        // once it returns: the pane can go at once.
        pPlayer->Stop();
        pPlayer->Close();
        pPlayer->Release();
    }
}

void CLiveVideoFrame::Close()
{
    CTraceScope trace("LVF::Close");
    {
        CMutualExclusionLock lock(m_streamMutex, kInfiniteWait);
        // Set under the lock: a packet being handled finishes first, and one still waiting for the
        // lock sees the flag and does not start a player again.
        m_bClosed = true;
        StopStream();
        ReleasePlayer();
    }
    // Windows go only after the player has stopped drawing, and outside the lock, since destroying
    // them sends messages back to this frame.
    DestroyWindows();
}

void CLiveVideoFrame::DestroyWindows()
{
    // The pane goes before the frame window that contains it. On another thread neither is
    // touched.
    if (m_pPane != nullptr && live_video_frame::IsOwnWindow(m_pPane->GetHandle()))
        m_pPane->Destroy();
    if (const HWND hWnd = m_hWnd.load(); live_video_frame::IsOwnWindow(hWnd))
        DestroyWindow(hWnd);
}
