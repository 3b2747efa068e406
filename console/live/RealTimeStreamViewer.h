#pragma once
// What one slot of the main view shows: a device channel's live video
// through a media player, the locations of one device or of all devices on
// a map, or a numeric data stream on the angle or graph window. Media
// packets arrive on a network thread; everything else runs on the GUI
// thread, which alone touches the slot's windows.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "console/live/DiagnosticStreamDescriptor.h"
#include "console/live/LiveStreamDescriptor.h"
#include "core/MutualExclusion.h"
#include "core/io/IMediaPlayerEventHandler.h"
#include "core/io/MediaPacket.h"
#include "platform/ui/Gdi.h"
#include "platform/ui/WindowTypes.h"
#include "records/history/DeviceLocation.h"

class C2DGraphViewer;
class CAngleViewer;
class CCaptureDeviceStatus;
class CFrameAssemblyBuffer;
class CSafeStreamBuffer;
class CVisualPlayerWindow;
class IGlobalLocationsViewer;
class IMediaStreamPlayer;
class IUserMonitor;
struct SMediaPlayerLibrary;

// Posted to the main window with the slot index: the picture's size changed.
constexpr UINT WM_VIEWER_IMAGE_SIZE = WM_USER + 54;
// The still-image button's control id is this plus the slot index.
constexpr int kStillImageButtonBaseID = 4000;

class CRealTimeStreamViewer final : public IMediaPlayerEventHandler {
public:
    enum EKind { KindNone = 0, KindVideo = 1, KindLocations = 2, KindAngle = 3, KindGraph = 4 };
    enum EState {
        StateDisabled = 0,
        StateReady = 1,
        StatePlaying = 2,
        StateLocation = 3,
        StateUnknownLocation = 4,
        StateDisconnected = 5,
        StateUndefined = 6,
    };
    // Media types of the packets the viewer takes.
    static constexpr int32_t kVideoMediaType = 1;
    static constexpr int32_t kDataMediaType = 10;

    CRealTimeStreamViewer(int iSlotIndex, IUserMonitor* pMainFrame);
    ~CRealTimeStreamViewer() override;
    CRealTimeStreamViewer(const CRealTimeStreamViewer&) = delete;
    CRealTimeStreamViewer& operator=(const CRealTimeStreamViewer&) = delete;

    // The container copies the descriptors in before a start; a packet's
    // restart may read them meanwhile.
    void SetDescriptor(const SLiveStreamDescriptor& descriptor);
    void SetDiagnosticDescriptor(const SDiagnosticStreamDescriptor& descriptor);

    void SetPlayerLibrary(const SMediaPlayerLibrary* pLibrary);
    void SetParentWindow(HWND hWndParent) { m_hWndParent = hWndParent; }
    void SetButtonIcon(HICON hIcon) { m_hButtonIcon = hIcon; }
    void SetBackgroundColor(COLORREF color) { m_backgroundColor = color; }

    void StartVideo(int32_t iDeviceID, int32_t iChannel);
    void StartAngle(int32_t iDeviceID, int32_t iStream);
    void StartLocationViewer(int32_t iDeviceID, bool bOnline, int iKeepValue);

    // Network thread.
    void HandleMediaPacket(const SMediaPacket& packet);
    void HandleDeviceLocation(const SDeviceLocation& location);
    void HandleDeviceDisconnected(int32_t iDeviceID);
    void SetDeviceName(int32_t iDeviceID, const std::wstring& name);
    void RefreshGeoFences(int32_t iDeviceID);
    void SetVideoFrameRotation(int32_t iDeviceID, int32_t iChannel, int iDegrees);
    void StopVideoChannel(int32_t iDeviceID, int32_t iChannel);

    // False when disabled; else the source, and the viewer stops.
    bool Close(bool bNotify, int32_t& iDeviceID, int32_t& iChannel, int& iKind);
    // False when disabled; else the source, and the viewer stops as
    // Undefined with its source kept.
    bool Suspend(int32_t& iDeviceID, int32_t& iChannel, int& iKind);
    void Stop(bool bNotify);
    void StopOnDisconnect();

    // Screen coordinates.
    void SetPictureRect(HWND hWndParent, int iLeft, int iTop, int iRight, int iBottom);
    void SetTitleRect(int iLeft, int iTop, int iRight, int iBottom);

    bool SaveStillImage();

    // IMediaPlayerEventHandler: the player's decode thread.
    void HandleVideoImageSize(int iWidth, int iHeight) override;

    int GetState() const { return m_iState.load(); }
    int GetKind() const { return m_iKind; }
    int32_t GetDevice() const { return m_iDeviceID; }
    int32_t GetChannel() const { return m_iChannel; }
    HWND GetPictureWindow() const;
    HWND GetButtonWindow() const { return m_hButton; }
    // GUI thread: the numeric streams' windows, null until made.
    CAngleViewer* GetAngleWindow() const { return m_pAngleWindow.get(); }
    C2DGraphViewer* GetGraphWindow() const { return m_pGraphWindow.get(); }
    void GetPictureSize(int& iWidth, int& iHeight) const;
    int GetLocationCounter() const { return m_iLocationCounter; }

    // What the slots container asks of a viewer.
    void Start2DGraph(int32_t iDeviceID, int32_t iStream);
    void HandleCaptureDeviceStatus(const CCaptureDeviceStatus& status);
    void SetSlotIndex(int iSlotIndex);
    int GetSlotIndex() const { return m_iSlotIndex.load(); }
    bool SaveCurrentFrame(const std::wstring& path);
    // The relay core's latency of a device's media time at a time (both in
    // microseconds of the system's file time).
    using LatencyCalculation =
        std::function<bool(int32_t iDeviceID, uint64_t qwMediaTime, uint64_t qwNow, uint64_t& qwLatency)>;
    // A playing video viewer's delay behind its device, from the relay core
    // unless a calculation is given.
    bool GetVideoDelay(uint64_t& qwMicroseconds, const LatencyCalculation& calculate = {});
    bool GetVideoSize(int& iWidth, int& iHeight);
    std::wstring GetStateText();
    void GetSource(int& iKind, int32_t& iDeviceID, int32_t& iChannel) const;
    bool HasSource(int iKind, int32_t iDeviceID, int32_t iChannel) const;
    bool IsPictureWindow(HWND hWnd) const;
    // GUI thread: the container reads what it copied in.
    const SLiveStreamDescriptor& GetDescriptor() const { return m_descriptor; }
    // The still-image button: repainted, or taken down and put up again
    // around a move to another slot (a video viewer's only).
    void RepaintButton();
    void DestroyButton();
    void RecreateButton();

private:
    void StartNumericStream(int iKind, int32_t iDeviceID, int32_t iStream);
    void HandleVideoPacket(const SMediaPacket& packet);
    void HandleDataPacket(const SMediaPacket& packet);
    bool RestartVideoStream();
    bool InitMediaPlayer();
    void StopVideoStream();
    void ReleasePlayer();
    void PlacePictureWindow();
    void PlaceNumericWindow(int iKind);
    void PlaceChildWindow(CVisualPlayerWindow& window);
    void DestroyNumericWindows();
    void CloseWindows(bool bNotify);
    void DestroyStillImageButton();
    void PlaceStillImageButton();
    bool GetStillImageButtonRect(RECT& rect);
    bool InitLocationViewer();
    void ReleaseLocationsViewer();
    void DrawGeoFences();
    void GivePictureRectToMap();

    const SMediaPlayerLibrary* m_pPlayerLibrary = nullptr;
    IMediaStreamPlayer* m_pPlayer = nullptr;
    IGlobalLocationsViewer* m_pMapViewer = nullptr;
    IUserMonitor* m_pMainFrame;
    std::unique_ptr<CFrameAssemblyBuffer> m_pAssembly;
    CSafeStreamBuffer* m_pStreamBuffer = nullptr;  // one reference
    std::unique_ptr<CVisualPlayerWindow> m_pPictureWindow;
    std::unique_ptr<SDeviceLocation> m_pLastLocation;
    std::unique_ptr<CAngleViewer> m_pAngleWindow;
    std::unique_ptr<C2DGraphViewer> m_pGraphWindow;
    HICON m_hButtonIcon = nullptr;
    HWND m_hButton = nullptr;
    CMutualExclusion m_mutex;
    // Read without the lock by the data packets' path.
    std::atomic<int> m_iKind{KindNone};
    int m_iKeepValue = 0;
    std::wstring m_deviceName;
    std::atomic<int> m_iState{StateDisabled};
    SLiveStreamDescriptor m_descriptor;
    SDiagnosticStreamDescriptor m_diagnosticDescriptor;
    HWND m_hWndParent = nullptr;
    RECT m_pictureRect{0, 16, 50, 50};
    RECT m_titleRect{0, 0, 50, 16};
    std::atomic<int32_t> m_iDeviceID{0};
    std::atomic<int32_t> m_iChannel{0};
    std::atomic<int> m_iSlotIndex;  // read by the packet and player threads
    int m_iLocationCounter = 0;
    int m_iBytesPerSecond = 0;
    std::atomic<int> m_iPictureWidth{0};
    std::atomic<int> m_iPictureHeight{0};
    COLORREF m_backgroundColor = 0;
    uint32_t m_dwLastSerial = 0;
    uint64_t m_qwLastTimestamp = 0;
    bool m_bSinkAttached = false;  // the assembly buffer has a writer or a frame sink
    bool m_bRestart = false;
    bool m_bFeeding = true;
};
