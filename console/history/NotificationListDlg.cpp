/*
 * Runs a modal dialog that edits several reaction records through one set of controls, with a
 * combo box choosing which record the controls show. Entries are added before DoModal; each switch
 * of the combo box first reads the controls back into the entry on show and then loads the chosen
 * one. OK stores the entry still on show, while Cancel puts back the snapshot taken when the
 * dialog opened. GetEntry reads the same entries afterwards, by the order in which they were
 * added.
 */
#include "console/history/NotificationListDlg.h"

#include "console/history/CloseTimeControls.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/Window.h"

namespace notification_list_dlg {

using C = CNotificationListDlg;

SDialogTemplate ListTemplate(int iDialogID, const wchar_t* wszCaption, bool bWithLocation)
{
    constexpr DWORD kCheck = BS_AUTOCHECKBOX | WS_TABSTOP;
    SDialogTemplate dialog{
        .iID = iDialogID,
        .wszCaption = wszCaption,
        .cx = 220,
        .cy = 118,
        .items = {
            {WC_STATIC, -1, L"Event Type:", 7, 9, 50, 10, SS_LEFT},
            {WC_COMBOBOX, C::kEventTypeID, L"", 60, 7, 110, 80, CBS_DROPDOWNLIST | CBS_SORT | WS_VSCROLL | WS_TABSTOP},
            {WC_BUTTON, C::kBeepID, L"Beep", 14, 27, 100, 10, kCheck},
            {WC_BUTTON, C::kPopupAlarmsID, L"Popup Alarms Window", 14, 40, 100, 10, kCheck},
            {WC_BUTTON, C::kPlayID, L"Play", 14, 72, 30, 10, kCheck},
            {WC_EDIT, C::kSoundFileID, L"", 46, 70, 110, 13, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
            {WC_BUTTON, C::kBrowseID, L"Browse", 160, 69, 46, 14, BS_PUSHBUTTON | WS_TABSTOP},
            {WC_BUTTON, IDOK, L"OK", 52, 97, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
            {WC_BUTTON, IDCANCEL, L"Cancel", 108, 97, 50, 14, BS_PUSHBUTTON | WS_TABSTOP},
        },
    };
    // The box fills the row at y 53, between the popup box at 40 and the play row at 72, so the
    // other controls stay where they are when it is left out.
    if (bWithLocation)
        dialog.items.push_back({WC_BUTTON, C::kDisplayLocationID, L"Display Device Location", 14, 53, 110, 10, kCheck});
    return dialog;
}

}  // namespace notification_list_dlg

void CNotificationListDlg::AddEntry(const std::wstring& name, const SNotificationReaction& reaction)
{
    // The position given here is the index GetEntry takes and the item data the combo box carries,
    // so the caller must read entries back in the order it added them.
    m_entries.emplace_back(name, reaction);
}

bool CNotificationListDlg::GetEntry(int iIndex, SNotificationReaction& reaction) const
{
    // The sign is tested before the cast, since -1 as size_t would be a huge number. On false the
    // caller's record is left untouched.
    if (iIndex < 0 || static_cast<size_t>(iIndex) >= m_entries.size())
        return false;
    reaction = m_entries[static_cast<size_t>(iIndex)].second;
    return true;
}

INT_PTR CNotificationListDlg::DoModal()
{
    // The template only has to live until DialogBoxParam returns, which for a modal dialog is
    // after OK or Cancel.
    const SDialogTemplate dialog = notification_list_dlg::ListTemplate(m_iDialogID, m_wszCaption, m_bWithLocation);
    return DialogBoxParam(dialog, GetActiveWindow(), &CNotificationListDlg::DialogProc, reinterpret_cast<LPARAM>(this));
}

INT_PTR CNotificationListDlg::DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    // The object pointer arrives as the creation parameter and is kept in the window's user data.
    // Messages that come before this one find it null and fall through to the default handling
    // below.
    if (uMsg == WM_INITDIALOG) {
        SetWindowLongPtr(hDlg, GWLP_USERDATA, lParam);
        reinterpret_cast<CNotificationListDlg*>(lParam)->OnInitDialog(hDlg);
        return 1;
    }
    auto* pThis = reinterpret_cast<CNotificationListDlg*>(GetWindowLongPtr(hDlg, GWLP_USERDATA));
    if (pThis == nullptr || uMsg != WM_COMMAND)
        return 0;
    if (LOWORD(wParam) == kEventTypeID && HIWORD(wParam) == CBN_SELCHANGE) {
        // The controls are shared by the entries, so what is on screen must be stored before Show
        // overwrites it and moves m_iShown on; the other way round, the edits would be lost.
        pThis->StoreShown(hDlg);
        const LRESULT nItem = SendDlgItemMessage(hDlg, kEventTypeID, CB_GETCURSEL, 0, 0);
        // The selected position is translated to an entry index through the item data. With
        // entries "Temperature" and "Battery" added in that order, the sorted list has "Battery"
        // at position 0 with item data 1, so entry 1 is shown.
        if (nItem != CB_ERR)
            pThis->Show(hDlg, static_cast<int>(SendDlgItemMessage(hDlg, kEventTypeID, CB_GETITEMDATA,
                                                                   static_cast<WPARAM>(nItem), 0)));
        return 1;
    }
    // Enter and Escape come in as IDOK and IDCANCEL with a notification code of 0, which equals
    // BN_CLICKED, so they pass this test like a real click. The edit box's change notifications do
    // not.
    if (HIWORD(wParam) != BN_CLICKED)
        return 0;
    switch (LOWORD(wParam)) {
    case kBrowseID:
        BrowseForSoundFile(hDlg, kSoundFileID);
        return 1;
    case IDOK:
        pThis->StoreShown(hDlg);
        EndDialog(hDlg, IDOK);
        return 1;
    case IDCANCEL:
        // What was stored while switching types goes too.
        pThis->m_entries = pThis->m_original;
        EndDialog(hDlg, IDCANCEL);
        return 1;
    default:
        return 0;
    }
}

void CNotificationListDlg::OnInitDialog(HWND hDlg)
{
    CenterWindow(hDlg, GetParent(hDlg));
    // Each item carries its entry's index, so the sorted list's order
    // never decides which entry is edited.
    for (size_t n = 0; n < m_entries.size(); ++n) {
        const LRESULT nItem = SendDlgItemMessage(hDlg, kEventTypeID, CB_ADDSTRING, 0,
                                                 reinterpret_cast<LPARAM>(m_entries[n].first.c_str()));
        SendDlgItemMessage(hDlg, kEventTypeID, CB_SETITEMDATA, static_cast<WPARAM>(nItem), static_cast<LPARAM>(n));
    }
    // The snapshot is taken before the user can touch a control, so Cancel returns to the values
    // the dialog opened with, also when it is run a second time.
    m_original = m_entries;
    m_iShown = 0;
    if (m_entries.empty())
        return;
    // The combo box sorts its items, so the position of entry 0 is only known by searching for its
    // name once the items are in.
    const LRESULT nFirst = SendDlgItemMessage(hDlg, kEventTypeID, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                              reinterpret_cast<LPARAM>(m_entries[0].first.c_str()));
    SendDlgItemMessage(hDlg, kEventTypeID, CB_SETCURSEL, static_cast<WPARAM>(nFirst), 0);
    // Setting the selection from code sends no CBN_SELCHANGE, so the first entry has to be loaded
    // into the controls here.
    Show(hDlg, 0);
}

void CNotificationListDlg::StoreShown(HWND hDlg)
{
    // With no entries m_iShown is still 0, and the size test keeps OK from writing into an empty
    // vector.
    if (m_iShown >= 0 && static_cast<size_t>(m_iShown) < m_entries.size())
        ReadReaction(hDlg, ControlIDs(), m_entries[static_cast<size_t>(m_iShown)].second);
}

void CNotificationListDlg::Show(HWND hDlg, int iIndex)
{
    if (iIndex < 0 || static_cast<size_t>(iIndex) >= m_entries.size())
        return;
    m_iShown = iIndex;
    ShowReaction(hDlg, ControlIDs(), m_entries[static_cast<size_t>(iIndex)].second);
}
