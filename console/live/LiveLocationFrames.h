#pragma once
// Popup map windows that follow one device's live position each. The main
// frame opens them, hands them every device location it handles and closes
// them on their close request; all of it on the GUI thread.
#include <cstdint>
#include <map>
#include <memory>

#include "core/MutualExclusion.h"
#include "platform/ui/WindowTypes.h"

class IGlobalLocationsViewer;
class IUserMonitor;
struct SDeviceLocation;

// Posted to the main window by a frame's close box: wParam = the device.
constexpr UINT WM_LIVE_LOCATION_FRAME_CLOSE = WM_USER + 42;

class CLiveLocationFrame {
public:
    static constexpr const wchar_t* kClassName = L"CVNLiveLocationFrame";
    static constexpr int kSize = 300;

    CLiveLocationFrame(int32_t iDeviceID, IUserMonitor* pMainFrame);
    ~CLiveLocationFrame();
    CLiveLocationFrame(const CLiveLocationFrame&) = delete;
    CLiveLocationFrame& operator=(const CLiveLocationFrame&) = delete;

    // A 300 x 300 window centred on the view, owned by the main window.
    void CreateFrameWindow(HWND hWndView);
    void HandleDeviceLocation(const SDeviceLocation& entry);
    // Closes and hands back the viewer, then destroys the window.
    void ReleaseLocationsViewer();

    HWND GetWindow() const { return m_hWnd; }
    IGlobalLocationsViewer* GetViewer() const { return m_pViewer; }

    // The window rectangle for a view whose client area is right x bottom
    // with its client origin dx, dy from the main window's.
    static RECT FrameRectangle(int32_t dx, int32_t dy, int32_t right, int32_t bottom);

private:
    static LRESULT WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
    bool CreateLocationsViewer();
    void ResizeViewer();
    void UpdateTitle();

    int32_t m_iDeviceID;
    IUserMonitor* m_pMainFrame;
    IGlobalLocationsViewer* m_pViewer = nullptr;  // one reference held
    HWND m_hWnd = nullptr;
};

class CLiveLocationFramesCollection {
public:
    CLiveLocationFramesCollection() = default;
    ~CLiveLocationFramesCollection();
    CLiveLocationFramesCollection(const CLiveLocationFramesCollection&) = delete;
    CLiveLocationFramesCollection& operator=(const CLiveLocationFramesCollection&) = delete;

    void SetMainFrame(IUserMonitor* pMainFrame) { m_pMainFrame = pMainFrame; }
    // A new frame for the device, or its existing one shown and raised.
    void ShowFrame(int32_t iDeviceID, HWND hWndView);
    void HandleDeviceLocation(const SDeviceLocation& entry);
    void CloseFrame(int32_t iDeviceID);
    void CloseAll();

    CLiveLocationFrame* FindFrame(int32_t iDeviceID);

private:
    CMutualExclusion m_cs;
    std::map<int32_t, std::unique_ptr<CLiveLocationFrame>> m_frames;  // ascending device
    IUserMonitor* m_pMainFrame = nullptr;
};
