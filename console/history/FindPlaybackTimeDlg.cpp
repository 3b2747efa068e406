/*
 * Asks for a time of day and turns it into an offset in seconds from a recording's start. The
 * caller sets the starting text, runs DoModal and reads the result after IDOK. DoModal hands its
 * object to the dialog procedure, which stores it on the window and routes button clicks to it.
 * The start is parsed once as the dialog opens; OK then compares the typed time with it, and a
 * refused text leaves the dialog open for another try.
 */
#include "console/history/FindPlaybackTimeDlg.h"

#include "core/text/DateTime.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/Responder.h"
#include "platform/ui/Window.h"

namespace {

constexpr const wchar_t* kCaption = L"Go to time";

const SDialogTemplate& GoToTimeTemplate()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid while the dialog runs.
    static const SDialogTemplate dialog = [] {
        SDialogTemplate t;
        t.iID = CFindPlaybackTimeDlg::kDialogID;
        t.wszCaption = kCaption;
        t.cx = 186;
        t.cy = 97;
        t.items = {
            {WC_EDIT, CFindPlaybackTimeDlg::kTimeEditID, L"", 57, 36, 79, 13, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
            {WC_BUTTON, IDOK, L"OK", 37, 76, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
            {WC_BUTTON, IDCANCEL, L"Cancel", 97, 76, 50, 14, BS_PUSHBUTTON | WS_TABSTOP},
            {WC_STATIC, -1, L"Start time:", 15, 17, 40, 10, SS_LEFT},
            {WC_STATIC, CFindPlaybackTimeDlg::kStartTextID, L"", 58, 17, 108, 10, SS_LEFT},
            {WC_STATIC, -1, L"Go to time:", 16, 38, 39, 11, SS_LEFT},
            {WC_STATIC, -1, L"HH:MM or HH:MM:SS", 57, 55, 80, 11, SS_LEFT},
        };
        return t;
    }();
    return dialog;
}

bool IsDigit(wchar_t ch)
{
    return ch >= L'0' && ch <= L'9';
}

int32_t TwoDigits(const std::wstring& text, size_t at)
{
    return (text[at] - L'0') * 10 + (text[at + 1] - L'0');
}

}  // namespace

CFindPlaybackTimeDlg::SCheck CFindPlaybackTimeDlg::CheckInput(const std::wstring& input, int32_t iStartSecond)
{
    SCheck check;
    // Fixing the length at 5 or 8 first means that the digit pairs at 0, 3 and, for 8 characters,
    // 6 lie inside the text.
    if (input.size() != 5 && input.size() != 8) {
        check.wszMessage = L"Invalid length of input";
        return check;
    }
    for (size_t i = 0; i < input.size(); ++i) {
        const bool bColon = i == 2 || i == 5;
        if (bColon ? input[i] != L':' : !IsDigit(input[i])) {
            check.wszMessage = L"Invalid input format";
            return check;
        }
    }
    // With a start of 10:30:00 (37800), "10:31" gives 37860 and so 60 seconds; "10:30" gives 0 and
    // is still accepted.
    int32_t iValue = TwoDigits(input, 0) * 3600 + TwoDigits(input, 3) * 60;
    if (input.size() == 8)
        iValue += TwoDigits(input, 6);
    if (iValue < iStartSecond) {
        check.wszMessage = L"Time before beginning";
        return check;
    }
    check.bAccepted = true;
    check.iSeconds = iValue - iStartSecond;
    return check;
}

INT_PTR CFindPlaybackTimeDlg::DoModal(HWND hWndParent)
{
    return DialogBoxParam(GoToTimeTemplate(), hWndParent, &CFindPlaybackTimeDlg::DialogProc,
                          reinterpret_cast<LPARAM>(this));
}

INT_PTR CFindPlaybackTimeDlg::DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    // Messages that arrive before this one find no stored pointer and are left unhandled below.
    if (uMsg == WM_INITDIALOG) {
        SetWindowLongPtr(hDlg, GWLP_USERDATA, lParam);
        reinterpret_cast<CFindPlaybackTimeDlg*>(lParam)->OnInitDialog(hDlg);
        return 1;
    }
    auto* pThis = reinterpret_cast<CFindPlaybackTimeDlg*>(GetWindowLongPtr(hDlg, GWLP_USERDATA));
    if (pThis == nullptr || uMsg != WM_COMMAND || HIWORD(wParam) != BN_CLICKED)
        return 0;
    switch (LOWORD(wParam)) {
    case IDOK:
        pThis->OnOK(hDlg);
        return 1;
    case IDCANCEL:
        EndDialog(hDlg, IDCANCEL);
        return 1;
    default:
        return 0;
    }
}

void CFindPlaybackTimeDlg::OnInitDialog(HWND hDlg)
{
    CenterWindow(hDlg, GetParent(hDlg));
    SetDlgItemText(hDlg, kStartTextID, m_startingTime.c_str());
    SDateTime start;
    start.Clear();
    // An unreadable start counts as midnight, so the result is then the typed time of day itself,
    // in seconds.
    m_iStartSecond = ParseDateTimeText(m_startingTime, start) ? start.GetSecondsOfDay() : 0;
}

void CFindPlaybackTimeDlg::OnOK(HWND hDlg)
{
    const SCheck check = CheckInput(GetDlgItemText(hDlg, kTimeEditID), m_iStartSecond);
    if (!check.bAccepted) {
        MessageBox(hDlg, check.wszMessage, kCaption, MB_OK);
        return;
    }
    m_iResult = check.iSeconds;
    EndDialog(hDlg, IDOK);
}
