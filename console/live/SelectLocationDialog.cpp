/*
 * Lets the user pick one row of a two-column list and returns the location index stored with it.
 * Run starts the modal dialog, and OnInitDialog fills the list along with two parallel text
 * vectors. The list stores no text of its own: it asks for each cell by notification, and
 * OnGetDispInfo answers from the vectors by row number. Rows must therefore stay in the order they
 * were added. OnOK puts the chosen index in m_iResult, which Run hands back.
 */
#include "console/live/SelectLocationDialog.h"

#include <algorithm>

#include "console/common/DialogObject.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/ListView.h"
#include "platform/ui/Responder.h"
#include "platform/ui/Window.h"
#include "records/device/CaptureDeviceStatus.h"

namespace select_location {

const SDialogTemplate& SelectLocationTemplate()
{
    static const SDialogTemplate dialog = [] {
        SDialogTemplate t;
        t.iID = CSelectLocationDialog::kDialogID;
        t.wszCaption = L"Select Location";
        t.cx = 194;
        t.cy = 137;
        t.items = {
            {WC_BUTTON, IDOK, L"OK", 31, 116, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
            {WC_BUTTON, IDCANCEL, L"Cancel", 109, 116, 50, 14, BS_PUSHBUTTON | WS_TABSTOP},
            {WC_LISTVIEW, CSelectLocationDialog::kListID, L"", 7, 7, 180, 106,
             LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER | WS_BORDER | WS_TABSTOP},
        };
        return t;
    }();
    return dialog;
}

void InsertColumn(HWND hList, int iColumn, const wchar_t* wszText, int iWidth)
{
    LVCOLUMN column;
    column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
    // The structure also serves to read columns, so its text pointer is not const; an insert only
    // reads through it.
    column.pszText = const_cast<wchar_t*>(wszText);
    column.cx = iWidth;
    column.iSubItem = iColumn;
    SendMessage(hList, LVM_INSERTCOLUMNW, static_cast<WPARAM>(iColumn), reinterpret_cast<LPARAM>(&column));
}

}  // namespace select_location

int32_t CSelectLocationDialog::Run(HWND hWndParent)
{
    // Reset first, so a second run of the same object cannot return the choice of the first.
    m_iResult = -1;
    const INT_PTR nEnd = DialogBoxParam(select_location::SelectLocationTemplate(), hWndParent,
                                        &CSelectLocationDialog::DialogProc, reinterpret_cast<LPARAM>(this));
    return nEnd == IDOK ? m_iResult : -1;
}

INT_PTR CSelectLocationDialog::DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    auto* pThis = BindDialogObject<CSelectLocationDialog>(hDlg, uMsg, lParam);
    if (pThis != nullptr && uMsg == WM_INITDIALOG) {
        pThis->OnInitDialog(hDlg);
        return 1;
    }
    if (pThis == nullptr)
        return 0;
    if (uMsg == WM_NOTIFY) {
        const auto* pHeader = reinterpret_cast<const NMHDR*>(lParam);
        if (pHeader != nullptr && pHeader->idFrom == static_cast<UINT_PTR>(kListID) && pHeader->code == LVN_GETDISPINFOW) {
            pThis->OnGetDispInfo(lParam);
            return 1;
        }
        return 0;
    }
    if (uMsg != WM_COMMAND || HIWORD(wParam) != BN_CLICKED)
        return 0;
    switch (LOWORD(wParam)) {
    case IDOK:
        pThis->OnOK(hDlg);
        return 1;
    case IDCANCEL:
        pThis->m_iResult = -1;
        EndDialog(hDlg, IDCANCEL);
        return 1;
    default:
        return 0;
    }
}

void CSelectLocationDialog::OnInitDialog(HWND hDlg)
{
    CenterWindow(hDlg, GetParent(hDlg));
    m_hList = GetDlgItem(hDlg, kListID);
    // Asks the list for wide notifications, as DialogProc answers only the W form of the text
    // request.
    SendMessage(m_hList, LVM_SETUNICODEFORMAT, 1, 0);
    select_location::InsertColumn(m_hList, 0, L"Index", 80);
    select_location::InsertColumn(m_hList, 1, L"Name", 200);
    m_indexTexts.clear();
    m_names.clear();
    // The texts go into the vectors before the row is inserted, so a text request that comes
    // during the insert already finds its entry.
    const auto addRow = [&](int32_t iLocation, const std::wstring& name, bool bSelected) {
        const int iRow = static_cast<int>(m_names.size());
        // Shown counting from 1, while the row's lParam keeps the index from 0: location 0 reads
        // "1".
        m_indexTexts.push_back(std::to_wstring(iLocation + 1));
        m_names.push_back(name);
        LVITEM item;
        item.mask = LVIF_TEXT | LVIF_PARAM | (bSelected ? LVIF_STATE : 0);
        item.iItem = iRow;
        item.pszText = LPSTR_TEXTCALLBACKW;
        // The row number cannot stand in for the location, because a location without a name is
        // skipped: if only 0 and 2 have names, row 1 is location 2.
        item.lParam = iLocation;
        item.state = bSelected ? LVIS_SELECTED | LVIS_FOCUSED : 0;
        item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
        const LRESULT lRow = SendMessage(m_hList, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
        LVITEM sub;
        sub.iSubItem = 1;
        sub.pszText = LPSTR_TEXTCALLBACKW;
        SendMessage(m_hList, LVM_SETITEMTEXTW, static_cast<WPARAM>(lRow), reinterpret_cast<LPARAM>(&sub));
    };
    const int32_t iCount = m_status.GetPtzLocationsCount(m_iEngine);
    for (int32_t i = 0; i < iCount; ++i) {
        std::wstring name;
        if (m_status.GetPtzLocationName(m_iEngine, i, name))
            addRow(i, name, false);
    }
    // With 3 stored locations and a limit of 8 this adds row "4" with index 3, already selected.
    // At the limit no row starts out selected, so OK needs a click in the list first.
    if (iCount < m_iMaxLocations)
        addRow(iCount, std::wstring(), true);
}

// Copies the text into the buffer the list supplies. A request without a buffer, or for a row
// outside the vectors, is left unanswered.
void CSelectLocationDialog::OnGetDispInfo(LPARAM lParam)
{
    auto* pInfo = reinterpret_cast<NMLVDISPINFO*>(lParam);
    LVITEM& item = pInfo->item;
    if ((item.mask & LVIF_TEXT) == 0 || item.pszText == nullptr || item.cchTextMax <= 0 || item.iItem < 0 ||
        static_cast<size_t>(item.iItem) >= m_names.size())
        return;
    const std::wstring& text =
        item.iSubItem == 0 ? m_indexTexts[static_cast<size_t>(item.iItem)] : m_names[static_cast<size_t>(item.iItem)];
    // Cut to the caller's room, always ended.
    const size_t length = std::min(text.size(), static_cast<size_t>(item.cchTextMax - 1));
    std::copy_n(text.c_str(), length, item.pszText);
    item.pszText[length] = L'\0';
}

void CSelectLocationDialog::OnOK(HWND hDlg)
{
    // Starting at -1 searches from the first row; a negative result means no row is selected, and
    // the dialog then stays open after the message.
    const LRESULT lRow = SendMessage(m_hList, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED);
    if (lRow < 0) {
        MessageBox(hDlg, L"You must select a location", L"", MB_OK);
        return;
    }
    LVITEM item;
    item.mask = LVIF_PARAM;
    item.iItem = static_cast<int>(lRow);
    SendMessage(m_hList, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
    m_iResult = static_cast<int32_t>(item.lParam);
    EndDialog(hDlg, IDOK);
}
