#pragma once
// "Default Camera Preset": the stored location a camera engine returns to,
// and after how many seconds, or no return at all. OK sends the choice to
// the device.
#include <cstdint>

#include "platform/ui/WindowTypes.h"

class IUserMonitor;

class CDefaultCameraPresetDlg {
public:
    static constexpr int kDialogID = 325;
    enum : int {
        kPresetListID = 1014,
        kReturnBoxID = 1189,
        kTimeEditID = 1121,
    };

    CDefaultCameraPresetDlg(IUserMonitor* pConsole, int32_t iDeviceID, int32_t iEngine)
        : m_pConsole(pConsole), m_iDeviceID(iDeviceID), m_iEngine(iEngine)
    {
    }

    // 1 when the choice was sent, 2 on Cancel.
    INT_PTR DoModal(HWND hWndParent);

private:
    static INT_PTR DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
    void OnInitDialog(HWND hDlg);
    void OnOK(HWND hDlg);
    void EnableTime(HWND hDlg);

    IUserMonitor* const m_pConsole;
    const int32_t m_iDeviceID;
    const int32_t m_iEngine;
    bool m_bReturnToPreset = false;
};
