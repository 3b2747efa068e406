/*
 * Edits one whole number in a small modal dialog. DoModal passes the object's address as the init
 * parameter, WM_INITDIALOG stores it in the window's user data, and later messages read it back
 * from there. Only OK writes the member, so after Cancel the getter still gives the value from
 * before.
 */
#include "console/live/SelectFrameRateDlg.h"

#include "platform/ui/Dialog.h"
#include "platform/ui/Window.h"

namespace select_frame_rate_dlg {

const SDialogTemplate& FrameRateTemplate()
{
    static const SDialogTemplate dialog = [] {
        SDialogTemplate t;
        t.iID = CSelectFrameRateDlg::kDialogID;
        t.wszCaption = L"Set Frame Rate";
        t.cx = 168;
        t.cy = 62;
        t.items = {
            {WC_EDIT, CSelectFrameRateDlg::kFrameRateEditID, L"", 14, 14, 50, 13,
             ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
            {WC_STATIC, -1, L"frames per second.", 70, 16, 80, 10, SS_LEFT},
            {WC_BUTTON, IDOK, L"OK", 28, 40, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
            {WC_BUTTON, IDCANCEL, L"Cancel", 90, 40, 50, 14, BS_PUSHBUTTON | WS_TABSTOP},
        };
        return t;
    }();
    return dialog;
}

}  // namespace select_frame_rate_dlg

INT_PTR CSelectFrameRateDlg::DoModal(HWND hWndParent)
{
    return DialogBoxParam(select_frame_rate_dlg::FrameRateTemplate(), hWndParent, &CSelectFrameRateDlg::DialogProc,
                          reinterpret_cast<LPARAM>(this));
}

INT_PTR CSelectFrameRateDlg::DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_INITDIALOG) {
        SetWindowLongPtr(hDlg, GWLP_USERDATA, lParam);
        auto* pThis = reinterpret_cast<CSelectFrameRateDlg*>(lParam);
        CenterWindow(hDlg, GetParent(hDlg));
        SetDlgItemInt(hDlg, kFrameRateEditID, static_cast<UINT>(pThis->m_iFrameRate), true);
        return 1;
    }
    // A message that comes before WM_INITDIALOG reads null here and goes unhandled.
    auto* pThis = reinterpret_cast<CSelectFrameRateDlg*>(GetWindowLongPtr(hDlg, GWLP_USERDATA));
    if (pThis == nullptr || uMsg != WM_COMMAND || HIWORD(wParam) != BN_CLICKED)
        return 0;
    switch (LOWORD(wParam)) {
    case IDOK:
        // Read as signed, so a negative number passes through unchanged. Text that is not a number
        // gives 0, and the null argument gives up the flag that would tell it from a typed 0.
        pThis->m_iFrameRate = static_cast<int32_t>(GetDlgItemInt(hDlg, kFrameRateEditID, nullptr, true));
        EndDialog(hDlg, IDOK);
        return 1;
    case IDCANCEL:
        EndDialog(hDlg, IDCANCEL);
        return 1;
    default:
        return 0;
    }
}
