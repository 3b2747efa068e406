/*
 * Shows the caller's entries in a modal multiple-choice list and returns the chosen identifiers as
 * a set. Template and filling come from CListSelectionDlg, so both dialogs attach identifiers to
 * rows in the same way. DialogProc keeps the object in the window's user data and hands OK to
 * OnOK, the one method here that writes selected; Cancel leaves it as it was.
 */
#include "console/settings/ListMultipleSelection.h"

#include "console/settings/ListSelectionDlg.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/Window.h"

INT_PTR CListMultipleSelection::DoModal(HWND hWndParent)
{
    return DialogBoxParam(CListSelectionDlg::Template(true), hWndParent,
                          &CListMultipleSelection::DialogProc, reinterpret_cast<LPARAM>(this));
}

INT_PTR CListMultipleSelection::DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    // Stored before the read below, so WM_INITDIALOG itself already finds the object.
    if (uMsg == WM_INITDIALOG)
        SetWindowLongPtr(hDlg, GWLP_USERDATA, lParam);
    auto* pThis = reinterpret_cast<CListMultipleSelection*>(GetWindowLongPtr(hDlg, GWLP_USERDATA));
    if (pThis == nullptr)
        return 0;
    if (uMsg == WM_INITDIALOG) {
        CenterWindow(hDlg, GetParent(hDlg));
        CListSelectionDlg::FillList(GetDlgItem(hDlg, kListID), pThis->m_entries);
        return 1;
    }
    if (uMsg != WM_COMMAND || HIWORD(wParam) != BN_CLICKED)
        return 0;
    if (LOWORD(wParam) == IDOK) {
        pThis->OnOK(hDlg);
        return 1;
    }
    if (LOWORD(wParam) == IDCANCEL) {
        EndDialog(hDlg, IDCANCEL);
        return 1;
    }
    return 0;
}

// Takes the count first to size the buffer, then the selected rows, then each row's identifier,
// since sorting makes row numbers useless to the caller.
void CListMultipleSelection::OnOK(HWND hDlg)
{
    const HWND hList = GetDlgItem(hDlg, kListID);
    const LRESULT lCount = SendMessage(hList, LB_GETSELCOUNT, 0, 0);
    std::vector<int> positions(lCount > 0 ? static_cast<size_t>(lCount) : 0);
    const LRESULT lRead = positions.empty() ? 0
                                            : SendMessage(hList, LB_GETSELITEMS, static_cast<WPARAM>(positions.size()),
                                                          reinterpret_cast<LPARAM>(positions.data()));
    selected.clear();
    // A failed read gives -1 and ends the loop at once; the second bound keeps the index inside
    // the buffer.
    for (LRESULT i = 0; i < lRead && i < lCount; ++i)
        selected.insert(static_cast<int32_t>(
            SendMessage(hList, LB_GETITEMDATA, static_cast<WPARAM>(positions[static_cast<size_t>(i)]), 0)));
    EndDialog(hDlg, IDOK);
}
