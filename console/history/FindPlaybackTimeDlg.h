#pragma once
// "Go to time": shows a recording's starting time, takes a time of day as
// HH:MM or HH:MM:SS and gives the seconds from the start to it. Hours and
// minutes are taken as typed, without a range check.
#include <cstdint>
#include <string>

#include "platform/ui/WindowTypes.h"

class CFindPlaybackTimeDlg {
public:
    static constexpr int kDialogID = 321;
    enum : int {
        kTimeEditID = 1121,
        kStartTextID = 1168,
    };

    // "yyyy/mm/dd hh:mm:ss", before DoModal.
    void SetStartingTime(const std::wstring& text) { m_startingTime = text; }
    // 1 OK (the result is valid), 2 Cancel.
    INT_PTR DoModal(HWND hWndParent);
    int32_t GetResult() const { return m_iResult; }

private:
    // The checks of OK on a typed text: the seconds after the start, or the
    // message that keeps the dialog open.
    struct SCheck {
        bool bAccepted = false;
        int32_t iSeconds = 0;
        const wchar_t* wszMessage = nullptr;
    };
    static SCheck CheckInput(const std::wstring& input, int32_t iStartSecond);

    static INT_PTR DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
    void OnInitDialog(HWND hDlg);
    void OnOK(HWND hDlg);

    std::wstring m_startingTime;
    int32_t m_iStartSecond = 0;
    int32_t m_iResult = 0;
};
