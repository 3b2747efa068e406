#pragma once
// Every popup live video frame of the console, by a key that is never used
// twice. The GUI thread opens and closes frames; the network thread feeds
// them outside the lock, each kept alive by a reference taken under it, so
// a slow player never blocks opening or closing another frame.
#include <cstdint>
#include <map>
#include <vector>

#include "console/live/ICanClosePlaybackFrame.h"
#include "console/live/LiveStreamDescriptor.h"
#include "core/MutualExclusion.h"
#include "platform/ui/WindowTypes.h"

class CLiveVideoFrame;
class IUserMonitor;
struct SMediaPacket;
struct SMediaPlayerLibrary;

class CLiveVideoFramesCollection final : public ICanClosePlaybackFrame {
public:
    // To the owner window: wParam the key; answered with CloseFrame.
    static constexpr UINT kCloseFrameMessage = WM_USER + 19;

    CLiveVideoFramesCollection() = default;
    ~CLiveVideoFramesCollection();
    CLiveVideoFramesCollection(const CLiveVideoFramesCollection&) = delete;
    CLiveVideoFramesCollection& operator=(const CLiveVideoFramesCollection&) = delete;

    void SetOwnerWindow(HWND hWnd) { m_hWndOwner = hWnd; }
    void SetMainFrame(IUserMonitor* pMainFrame) { m_pMainFrame = pMainFrame; }

    // GUI thread. With a host window the frame draws into it and makes no
    // popup. The first key is 1.
    int PopupVideoChannel(int32_t iDeviceID, int32_t iChannel, const SLiveStreamDescriptor& descriptor,
                          HWND hWndHost);
    // Tells the main frame that a viewer of (device, channel, 1) closed.
    void CloseFrame(int iKey);
    // Neither tells the main frame; both return how many closed.
    int StopVideoChannel(int32_t iDeviceID, int32_t iChannel);
    int HandleDeviceDisconnection(int32_t iDeviceID);
    void CloseAllFrames();
    void SetMediaPlayerLibrary(const SMediaPlayerLibrary* pLibrary);
    void SetVideoFrameRotation(int32_t iDeviceID, int32_t iChannel, int iDegrees);
    bool IsChannelBeingWatched(int32_t iDeviceID, int32_t iChannel);

    // Network thread.
    void HandleMediaPacket(const SMediaPacket& packet);

    // Only posts: a frame's WM_CLOSE never closes it inside its handler.
    void RequestClose(int32_t iDeviceID, int32_t iKey, int32_t iStorageHostType) override;

    // For tests and reports.
    size_t GetFrameCount();
    CLiveVideoFrame* FindFrame(int iKey);

private:
    // Closes, erases and releases every frame the test picks; the lock held.
    template <class TPick>
    int CloseFramesLocked(TPick pick);

    CMutualExclusion m_mutex;
    std::map<int, CLiveVideoFrame*> m_frames;  // one reference each
    const SMediaPlayerLibrary* m_pLibrary = nullptr;
    int m_iKeyCounter = 0;
    HWND m_hWndOwner = nullptr;
    IUserMonitor* m_pMainFrame = nullptr;
};
