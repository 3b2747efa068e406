/*
 * Runs a modal dialog around one string: m_comment fills the edit box when the dialog opens, and
 * OK reads the box back into it. DoModal passes the object's address as the creation parameter,
 * and the static procedure keeps it in the window's user data to find the object again.
 */
#include "console/history/UserCommentDlg.h"

#include "platform/ui/Dialog.h"
#include "platform/ui/Window.h"

namespace user_comment_dlg {

const SDialogTemplate& CommentTemplate()
{
    static const SDialogTemplate dialog = [] {
        SDialogTemplate t;
        t.iID = CEditUserCommentDlg::kDialogID;
        t.wszCaption = L"User Comment";
        t.cx = 373;
        t.cy = 75;
        t.items = {
            {WC_STATIC, -1, L"Comment:", 7, 9, 40, 10, SS_LEFT},
            {WC_EDIT, CEditUserCommentDlg::kCommentEditID, L"", 7, 22, 359, 14,
             ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
            {WC_BUTTON, IDOK, L"OK", 259, 54, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
            {WC_BUTTON, IDCANCEL, L"Cancel", 316, 54, 50, 14, BS_PUSHBUTTON | WS_TABSTOP},
        };
        return t;
    }();
    return dialog;
}

}  // namespace user_comment_dlg

INT_PTR CEditUserCommentDlg::DoModal(HWND hWndParent)
{
    return DialogBoxParam(user_comment_dlg::CommentTemplate(), hWndParent, &CEditUserCommentDlg::DialogProc,
                          reinterpret_cast<LPARAM>(this));
}

INT_PTR CEditUserCommentDlg::DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_INITDIALOG) {
        SetWindowLongPtr(hDlg, GWLP_USERDATA, lParam);
        CenterWindow(hDlg, GetParent(hDlg));
        SetDlgItemText(hDlg, kCommentEditID, reinterpret_cast<CEditUserCommentDlg*>(lParam)->m_comment.c_str());
        return 1;
    }
    // A dialog can receive messages before WM_INITDIALOG has stored the pointer, so null is an
    // ordinary case here and leaves the message to the default handling.
    auto* pThis = reinterpret_cast<CEditUserCommentDlg*>(GetWindowLongPtr(hDlg, GWLP_USERDATA));
    if (pThis == nullptr || uMsg != WM_COMMAND || HIWORD(wParam) != BN_CLICKED)
        return 0;
    switch (LOWORD(wParam)) {
    case IDOK:
        pThis->m_comment = GetDlgItemText(hDlg, kCommentEditID);
        EndDialog(hDlg, IDOK);
        return 1;
    case IDCANCEL:
        // Leaves m_comment untouched, so GetComment still returns the text that was set before the
        // dialog opened.
        EndDialog(hDlg, IDCANCEL);
        return 1;
    default:
        return 0;
    }
}
