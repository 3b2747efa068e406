#pragma once
// A main frame for the camera control's tests: it keeps every command the
// pane sends and answers with the device status and configuration a test
// sets.
#include <string>
#include <vector>

#include "console/live/MainCameraControlDlg.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/MessageLoop.h"
#include "platform/ui/Window.h"
#include "records/device/CaptureDeviceConfiguration.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "testing/TestUserMonitor.h"

namespace camera_support {

constexpr int32_t kCameraDevice = 12;
constexpr int32_t kCameraEngine = 1;

class CCameraMainFrame : public CTestUserMonitor {
public:
    CCameraMainFrame()
    {
        status.DeviceID = kCameraDevice;
        status.PtzEngines.resize(2);
        configuration.DeviceID = kCameraDevice;
        configuration.MaxNumberOfPtzStoredLocations = 4;
    }

    CCaptureDeviceStatus status;
    CCaptureDeviceConfiguration configuration;
    bool bKnown = true;
    std::vector<SCaptureDeviceCommand> commands;
    std::vector<int> options;

    bool GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& out) override
    {
        if (!bKnown || iDeviceID != kCameraDevice)
            return false;
        out = status;
        return true;
    }
    bool GetLastDeviceConfiguration(int32_t iDeviceID, CCaptureDeviceConfiguration& out) override
    {
        if (!bKnown || iDeviceID != kCameraDevice)
            return false;
        out = configuration;
        return true;
    }
    bool SendDeviceCommand(const SCaptureDeviceCommand& command, int iOption) override
    {
        commands.push_back(command);
        options.push_back(iOption);
        return true;
    }
    // The commands sent since the last call.
    std::vector<SCaptureDeviceCommand> Take()
    {
        std::vector<SCaptureDeviceCommand> taken;
        taken.swap(commands);
        return taken;
    }
};

// Dispatches what waits for the window and its children.
inline void PumpCamera(HWND hWnd)
{
    MSG msg;
    while (hWnd != nullptr && PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessage(&msg);
}

inline void Click(HWND hDlg, int iID)
{
    SendMessage(hDlg, WM_COMMAND, MAKEWPARAM(iID, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(hDlg, iID)));
}

inline void ChooseItem(HWND hDlg, int iComboID, int iItem)
{
    SendDlgItemMessage(hDlg, iComboID, CB_SETCURSEL, static_cast<WPARAM>(iItem), 0);
    SendMessage(hDlg, WM_COMMAND, MAKEWPARAM(iComboID, CBN_SELCHANGE),
                reinterpret_cast<LPARAM>(GetDlgItem(hDlg, iComboID)));
}

// A press (and its release) at (dx, dy) from the pad's centre, y upwards.
inline void PressPad(HWND hPad, int dx, int dy, bool bRelease = true)
{
    RECT client;
    GetClientRect(hPad, &client);
    const int x = client.right / 2 + dx;
    const int y = client.bottom / 2 - dy;
    SendMessage(hPad, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
    if (bRelease)
        SendMessage(hPad, WM_LBUTTONUP, 0, MAKELPARAM(x, y));
}

}  // namespace camera_support
