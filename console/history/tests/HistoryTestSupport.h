#pragma once
// What the history windows' tests share: an owner that records what the
// windows ask of the main frame, whose main window only collects what is
// posted to it; the dialog's messages pumped on the test's thread.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "console/common/IUserMonitor.h"
#include "platform/ui/MessageLoop.h"
#include "platform/ui/Window.h"

class CFakeUserMonitor final : public IUserMonitor {
public:
    struct SFolderRequest {
        std::wstring folder;
        int iFolderType = 0;
        int iTag = 0;
    };

    // A top-level window whose procedure does nothing.
    CFakeUserMonitor()
    {
        WNDCLASS windowClass;
        windowClass.lpfnWndProc = &DefWindowProc;
        windowClass.lpszClassName = L"HistoryTestMainWindow";
        RegisterClass(&windowClass);
        m_hWnd = CreateWindowEx(0, L"HistoryTestMainWindow", L"Main", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr, 0,
                                nullptr);
    }
    ~CFakeUserMonitor()
    {
        if (m_hWnd != nullptr)
            DestroyWindow(m_hWnd);
    }

    // Called with each request, on the window's thread.
    std::function<void(const SFolderRequest&)> onFolderRequest;
    std::vector<SFolderRequest> folderRequests;

    void RequestLocalFolderLists(const std::wstring& folder, int iFolderType, int iTag) override
    {
        folderRequests.push_back({folder, iFolderType, iTag});
        if (onFolderRequest)
            onFolderRequest(folderRequests.back());
    }
    HWND GetMainWindow() override { return m_hWnd; }

    // What a main frame would do with a posted message: the delete
    // requests of closed dialogs are carried out (their payload deleter
    // deletes the dialog); how many there were.
    int TakeDeleteRequests(UINT uDeleteMessage)
    {
        int iCount = 0;
        MSG msg;
        while (PeekMessage(&msg, m_hWnd, 0, 0, PM_REMOVE)) {
            if (msg.message == uDeleteMessage)
                ++iCount;
            if (msg.deleter != nullptr && msg.lParam != 0)
                msg.deleter(msg.lParam);
        }
        return iCount;
    }

    bool GetLastDeviceConfiguration(int32_t, CCaptureDeviceConfiguration&) override { return false; }
    bool GetLastDeviceGeoFences(int32_t, CGeoFencesList&) override { return false; }
    bool GetLastDeviceName(int32_t, std::wstring&) override { return false; }
    bool GetLastDeviceSelfImage(int32_t, CMemBlockPtr&, std::wstring&, std::string&) override { return false; }
    bool GetLastDeviceStatus(int32_t, CCaptureDeviceStatus&) override { return false; }
    bool GetLastDeviceFenceName(int32_t, int32_t, std::wstring&) override { return false; }
    bool SendDeviceCommand(const SCaptureDeviceCommand&, int) override { return false; }
    void ShowMessageBox(const wchar_t*, const wchar_t*) override {}
    void GetTunnelSettings(STunnelSettings&) override {}
    IRelayDeviceServices* GetRelayDeviceServices() override { return nullptr; }
    int32_t GetLocalMonitorID() override { return 0; }
    void RedrawSlot(int) override {}
    void HandleSlotStopped(int) override {}
    void SelectViewer(int, int, int) override {}
    void DropOnViewer(int) override {}
    void ToggleSingleViewer(int) override {}
    void ShowViewerMenu(int, int, int) override {}
    bool IsFullScreen() override { return false; }
    int GetSlotCount() override { return 1; }
    IGlobalLocationsViewer* CreateLocationsViewer(int) override { return nullptr; }
    void ReleaseLocationsViewer(IGlobalLocationsViewer*) override {}
    CLanguageTexts* GetLanguageTexts() override { return nullptr; }
    SLiveViewSettings GetLiveViewSettings() override { return {}; }
    bool GetDevicePositionOrDefault(int32_t, double&, double&) override { return false; }
    IXMLLogger* GetXMLLogger() override { return nullptr; }
    IMediaRecorderConfiguration* GetRecorderConfiguration() override { return nullptr; }
    int GetTimeZoneOffset() override { return 0; }

private:
    HWND m_hWnd = nullptr;
};

// Dispatches what waits for the window (and its children).
inline int PumpWindow(HWND hWnd)
{
    int iCount = 0;
    MSG msg;
    while (hWnd != nullptr && IsWindow(hWnd) && PeekMessage(&msg, hWnd, 0, 0, PM_REMOVE)) {
        DispatchMessage(&msg);
        ++iCount;
    }
    return iCount;
}

// Pumps the window until the condition holds or the time is up.
inline bool PumpUntil(HWND hWnd, const std::function<bool()>& done, int iLimitMs = 20000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(iLimitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        if (PumpWindow(hWnd) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
