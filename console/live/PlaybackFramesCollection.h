#pragma once
// Every open playback frame of the console, by key. The network thread
// creates frames from "Playback Initialization" messages and feeds them; the
// GUI thread shows, removes and closes them. One lock covers the map and
// every call into a frame made here, so a frame is never closed while a
// packet is being fed to it. Close requests only post to the main window,
// which removes the frame later on the GUI thread.
#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "console/live/ICanClosePlaybackFrame.h"
#include "console/live/PlaybackChannelIdentifier.h"
#include "core/MutualExclusion.h"
#include "platform/ui/WindowTypes.h"
#include "records/history/DeviceLocation.h"

class CPlaybackFrame;
class IRelayTransferServices;
class IUserMonitor;
struct SMediaPlayerLibrary;
struct SMonitorMessage;
struct SPlaybackPacket;

// A playback packet with the frame it belongs to.
struct SPlaybackPacketInfo {
    SPlaybackChannelIdentifier key;
    const SPlaybackPacket* pPacket = nullptr;
};

// A recorded location with the frame it belongs to.
struct SPlaybackLocationInfo {
    SPlaybackChannelIdentifier key;
    SDeviceLocation location;
    int32_t iCommandIndex = 0;
};

class CPlaybackFramesCollection final : public ICanClosePlaybackFrame {
public:
    // To the main window: lParam a new frame to show.
    static constexpr UINT kShowFrameMessage = WM_USER + 2;
    // To the main window: lParam a heap SPlaybackChannelIdentifier, which
    // the handler frees (HandleRemoveFrameMessage).
    static constexpr UINT kRemoveFrameMessage = WM_USER + 20;

    explicit CPlaybackFramesCollection(IUserMonitor* pMainFrame);
    ~CPlaybackFramesCollection();
    CPlaybackFramesCollection(const CPlaybackFramesCollection&) = delete;
    CPlaybackFramesCollection& operator=(const CPlaybackFramesCollection&) = delete;

    // Counted; every new frame takes its own reference.
    void SetRelayCore(IRelayTransferServices* pRelay);
    void SetMainWindow(HWND hWnd);

    // Network thread.
    void HandlePlaybackInitialization(const SMonitorMessage& message);
    void HandlePlaybackPacket(const SPlaybackPacketInfo& packet);
    void HandlePlaybackLocation(const SPlaybackLocationInfo& location);

    // GUI thread. A frame no longer in the map is left alone.
    void ShowFrame(CPlaybackFrame* pFrame);
    void RemoveFrame(int32_t iDeviceID, int32_t iPlaybackIndex, int32_t iStorageHostType);
    // The main window's WM_USER+20: takes the key copy and frees it.
    void HandleRemoveFrameMessage(WPARAM wParam, LPARAM lParam);
    void CloseDeviceFrames(int32_t iDeviceID, int32_t iStorageHostType);
    void SetPlayerLibrary(const SMediaPlayerLibrary* pLibrary);
    void CloseAll();

    // Posts WM_USER+20 with a heap copy of the key: any playback index fits.
    void RequestClose(int32_t iDeviceID, int32_t iPlaybackIndex, int32_t iStorageHostType) override;

    // For the main frame's reports and tests.
    size_t GetFrameCount();
    std::vector<SPlaybackChannelIdentifier> GetKeys();
    CPlaybackFrame* FindFrame(int32_t iDeviceID, int32_t iPlaybackIndex, int32_t iStorageHostType);

private:
    // The caller holds the lock.
    CPlaybackFrame* FindFrameLocked(const SPlaybackChannelIdentifier& key) const;

    IUserMonitor* m_pMainFrame;
    CMutualExclusion m_mutex;
    std::map<SPlaybackChannelIdentifier, CPlaybackFrame*> m_frames;  // owned
    IRelayTransferServices* m_pRelay = nullptr;  // counted
    std::atomic<HWND> m_hWndMain{nullptr};  // RequestClose reads it without the lock
    const SMediaPlayerLibrary* m_pLibrary = nullptr;
};
