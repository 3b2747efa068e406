#pragma once
// "Special Presets": the presets of one camera engine, listed from the
// device's last status, with Set, Delete and Delete All sending the change
// to the device. Modeless, one per main frame; the list refills with each
// status of its device. GUI thread only.
#include <cstdint>
#include <memory>

#include "platform/ui/WindowTypes.h"

class CCaptureDeviceStatus;
class IUserMonitor;

class CSpecialPresetsDlg {
public:
    static constexpr int kDialogID = 322;
    enum : int {
        kPresetListID = 1014,
        kNumberEditID = 1177,
        kNameEditID = 1121,
        kSetID = 1178,
        kDeleteID = 1020,
        kDeleteAllID = 1180,
        kCloseID = 1051,
    };

    explicit CSpecialPresetsDlg(IUserMonitor* pConsole);
    ~CSpecialPresetsDlg();
    CSpecialPresetsDlg(const CSpecialPresetsDlg&) = delete;
    CSpecialPresetsDlg& operator=(const CSpecialPresetsDlg&) = delete;

    // Creates the window when there is none, refreshes it and shows it.
    void Open(HWND hWndParent, int32_t iDeviceID, int32_t iEngine);
    // Nothing unless the window is open.
    void UpdateFromStatus();
    void Close();
    HWND GetWindow() const { return m_hWnd; }
    int32_t GetDeviceID() const { return m_iDeviceID; }
    bool PreTranslateMessage(MSG* pMsg);

private:
    static INT_PTR DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
    void OnCommand(int iID, int iCode);
    void OnSelection();
    void EvaluateButtons();
    bool ReadNumber(int32_t* piNumber) const;
    void Send(int iType, int32_t iNumber, const wchar_t* wszName);

    IUserMonitor* const m_pConsole;
    int32_t m_iDeviceID = 0;
    int32_t m_iEngine = -1;
    std::unique_ptr<CCaptureDeviceStatus> m_pStatus;
    HWND m_hWnd = nullptr;
    HWND m_hList = nullptr;
};
