#pragma once
// "Select Location": the stored locations of one camera engine, and a free
// row for the next index while the engine has fewer than the limit; OK gives
// the chosen row's location index.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/WindowTypes.h"

class CCaptureDeviceStatus;

class CSelectLocationDialog {
public:
    static constexpr int kDialogID = 222;
    static constexpr int kListID = 1024;

    CSelectLocationDialog(const CCaptureDeviceStatus& status, int32_t iEngine, int32_t iMaxLocations)
        : m_status(status), m_iEngine(iEngine), m_iMaxLocations(iMaxLocations)
    {
    }

    // The chosen location index, or -1 (Cancel, or the dialog did not run).
    int32_t Run(HWND hWndParent);

private:
    static INT_PTR DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
    void OnInitDialog(HWND hDlg);
    void OnOK(HWND hDlg);
    void OnGetDispInfo(LPARAM lParam);

    const CCaptureDeviceStatus& m_status;
    const int32_t m_iEngine;
    const int32_t m_iMaxLocations;
    HWND m_hList = nullptr;
    // One entry per row: its index text and its name.
    std::vector<std::wstring> m_indexTexts;
    std::vector<std::wstring> m_names;
    int32_t m_iResult = -1;
};
