/*
 * Lets the user pick one entry from a sorted list and gives back the caller's identifier for it.
 * DoModal hands the object to DialogProc, which fills the list, applies the preselection and
 * passes OK on. Identifiers are kept as item data because sorting breaks the link between row and
 * insertion order; preselection and OK both go through that data. Template and FillList are
 * static, so the multiple-choice dialog can share them.
 */
#include "console/settings/ListSelectionDlg.h"

#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/Responder.h"
#include "platform/ui/Window.h"

namespace list_selection_dlg {

bool IsClick(UINT uMsg, WPARAM wParam, int iID)
{
    return uMsg == WM_COMMAND && LOWORD(wParam) == static_cast<UINT>(iID) && HIWORD(wParam) == BN_CLICKED;
}

}  // namespace list_selection_dlg

// Both variants are built on the first call, whichever is asked for, and differ only in the dialog
// identifier and the extra list style.
const SDialogTemplate& CListSelectionDlg::Template(bool bMultiple)
{
    auto make = [](int iDialogID, DWORD dwListStyle) {
        return SDialogTemplate{
            .iID = iDialogID,
            .wszCaption = L"Select From List",
            .cx = 186,
            .cy = 164,
            .items = {
                {WC_LISTBOX, kListID, L"", 35, 17, 112, 118,
                 LBS_NOTIFY | LBS_SORT | LBS_NOINTEGRALHEIGHT | WS_VSCROLL | WS_BORDER | WS_TABSTOP | dwListStyle},
                {WC_BUTTON, IDOK, L"OK", 34, 143, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
                {WC_BUTTON, IDCANCEL, L"Cancel", 98, 143, 50, 14, BS_PUSHBUTTON | WS_TABSTOP},
            },
        };
    };
    static const SDialogTemplate single = make(kDialogID, 0);
    static const SDialogTemplate multiple = make(337, LBS_MULTIPLESEL);
    return bMultiple ? multiple : single;
}

void CListSelectionDlg::FillList(HWND hList, const std::vector<std::pair<int32_t, std::wstring>>& entries)
{
    for (const auto& [iID, text] : entries) {
        const LRESULT lPosition = SendMessage(hList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
        // LB_ADDSTRING returns the row that sorting gave the text: adding "a" to a list holding
        // "b" returns 0, and "b" moves to row 1 with its data. A negative result is an error, with
        // no row to mark.
        if (lPosition >= 0)
            SendMessage(hList, LB_SETITEMDATA, static_cast<WPARAM>(lPosition), static_cast<LPARAM>(iID));
    }
}

INT_PTR CListSelectionDlg::DoModal(HWND hWndParent)
{
    return DialogBoxParam(Template(false), hWndParent, &CListSelectionDlg::DialogProc,
                          reinterpret_cast<LPARAM>(this));
}

INT_PTR CListSelectionDlg::DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_INITDIALOG)
        SetWindowLongPtr(hDlg, GWLP_USERDATA, lParam);
    // Null until WM_INITDIALOG has stored the pointer; earlier messages are left unhandled.
    auto* pThis = reinterpret_cast<CListSelectionDlg*>(GetWindowLongPtr(hDlg, GWLP_USERDATA));
    if (pThis == nullptr)
        return 0;
    if (uMsg == WM_INITDIALOG) {
        pThis->OnInitDialog(hDlg);
        return 1;
    }
    if (list_selection_dlg::IsClick(uMsg, wParam, IDOK)) {
        pThis->OnOK(hDlg);
        return 1;
    }
    if (list_selection_dlg::IsClick(uMsg, wParam, IDCANCEL)) {
        EndDialog(hDlg, IDCANCEL);
        return 1;
    }
    return 0;
}

void CListSelectionDlg::OnInitDialog(HWND hDlg)
{
    CenterWindow(hDlg, GetParent(hDlg));
    const HWND hList = GetDlgItem(hDlg, kListID);
    FillList(hList, m_entries);
    // Any negative value means no preselection, so an entry with a negative identifier can be
    // chosen but not preselected.
    if (selected < 0)
        return;
    const int iCount = static_cast<int>(SendMessage(hList, LB_GETCOUNT, 0, 0));
    // The first row carrying the identifier wins; if there is none, the list stays without a
    // selection.
    for (int i = 0; i < iCount; ++i) {
        if (static_cast<int32_t>(SendMessage(hList, LB_GETITEMDATA, static_cast<WPARAM>(i), 0)) == selected) {
            SendMessage(hList, LB_SETCURSEL, static_cast<WPARAM>(i), 0);
            return;
        }
    }
}

void CListSelectionDlg::OnOK(HWND hDlg)
{
    const HWND hList = GetDlgItem(hDlg, kListID);
    const LRESULT lSelection = SendMessage(hList, LB_GETCURSEL, 0, 0);
    // Returning without EndDialog keeps the dialog open and selected unchanged.
    if (lSelection < 0) {
        MessageBox(hDlg, L"No item selected", L"List Selection", MB_OK);
        return;
    }
    selected = static_cast<int32_t>(SendMessage(hList, LB_GETITEMDATA, static_cast<WPARAM>(lSelection), 0));
    EndDialog(hDlg, IDOK);
}
