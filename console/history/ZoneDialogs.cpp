/*
 * Implements three modal dialogs: zone properties, the actions for entering or leaving a zone, and
 * a report of which zones contain a point. Each DoModal passes its object through the creation
 * parameter, and the static procedures get it back with DialogObject. The properties dialog opens
 * the actions dialog on one action at a time and takes the result back on OK. The report is
 * computed first by TestPoint, stored as rows, and copied into the list when its window opens.
 */
#include "console/history/ZoneDialogs.h"

#include "console/common/IUserMonitor.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/ListView.h"
#include "platform/ui/Responder.h"
#include "platform/ui/Surface.h"
#include "platform/ui/SystemDialogs.h"
#include "platform/ui/Window.h"
#include "records/device/FenceHitTestIndex.h"
#include "records/device/GeoFencesList.h"

namespace zone_dialogs {

const SDialogTemplate& ActionsTemplate()
{
    static const SDialogTemplate dialog{
        .iID = CZoneActionsDlg::kDialogID,
        .wszCaption = L"Zone Actions",
        .cx = 180,
        .cy = 104,
        .items = {
            {WC_STATIC, -1, L"Set output port:", 7, 9, 60, 10, SS_LEFT},
            {WC_COMBOBOX, CZoneActionsDlg::kPortListID, L"", 70, 7, 103, 80, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP},
            {WC_STATIC, -1, L"Value:", 7, 28, 60, 10, SS_LEFT},
            {WC_COMBOBOX, CZoneActionsDlg::kValueListID, L"", 70, 26, 50, 60, CBS_DROPDOWNLIST | WS_TABSTOP},
            {WC_BUTTON, CZoneActionsDlg::kSmsCheckID, L"Send SMS", 7, 46, 80, 10, BS_AUTOCHECKBOX | WS_TABSTOP},
            {WC_BUTTON, CZoneActionsDlg::kAlarmCheckID, L"Alarm", 7, 60, 80, 10, BS_AUTOCHECKBOX | WS_TABSTOP},
            {WC_BUTTON, IDOK, L"OK", 38, 82, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
            {WC_BUTTON, IDCANCEL, L"Cancel", 94, 82, 50, 14, BS_PUSHBUTTON | WS_TABSTOP},
        },
    };
    return dialog;
}

// The colour button is BS_OWNERDRAW, so Windows paints no face for it and sends WM_DRAWITEM to the
// dialog instead, which DrawColorButton answers.
const SDialogTemplate& PropertiesTemplate()
{
    static const SDialogTemplate dialog{
        .iID = CZonePropertiesDlg::kDialogID,
        .wszCaption = L"Zone Properties",
        .cx = 186,
        .cy = 92,
        .items = {
            {WC_STATIC, -1, L"Name:", 7, 9, 30, 10, SS_LEFT},
            {WC_EDIT, CZonePropertiesDlg::kNameEditID, L"", 40, 7, 139, 13, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
            {WC_STATIC, -1, L"Color:", 7, 29, 30, 10, SS_LEFT},
            {WC_BUTTON, CZonePropertiesDlg::kColorButtonID, L"Color", 40, 26, 50, 14, BS_OWNERDRAW | WS_TABSTOP},
            {WC_BUTTON, CZonePropertiesDlg::kEntryButtonID, L"Entry", 40, 46, 50, 14, BS_PUSHBUTTON | WS_TABSTOP},
            {WC_BUTTON, CZonePropertiesDlg::kExitButtonID, L"Exit", 96, 46, 50, 14, BS_PUSHBUTTON | WS_TABSTOP},
            {WC_BUTTON, IDOK, L"OK", 40, 70, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
            {WC_BUTTON, IDCANCEL, L"Cancel", 96, 70, 50, 14, BS_PUSHBUTTON | WS_TABSTOP},
        },
    };
    return dialog;
}

const SDialogTemplate& ReportTemplate()
{
    static const SDialogTemplate dialog{
        .iID = CHitTestReportDlg::kDialogID,
        .wszCaption = L"Hit Test Report",
        .cx = 186,
        .cy = 150,
        .items = {
            {WC_LISTVIEW, CHitTestReportDlg::kListID, L"", 7, 7, 172, 116, LVS_REPORT | WS_BORDER | WS_TABSTOP},
            {WC_BUTTON, IDOK, L"OK", 68, 129, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
        },
    };
    return dialog;
}

// Stores the pointer before reading it back, so the caller already has its object while handling
// WM_INITDIALOG itself. Earlier messages give null, which each procedure must check. T has to be
// the class whose this pointer DoModal passed, since the cast is unchecked.
template <typename T>
T* DialogObject(HWND hDlg, UINT uMsg, LPARAM lParam)
{
    if (uMsg == WM_INITDIALOG)
        SetWindowLongPtr(hDlg, GWLP_USERDATA, lParam);
    return reinterpret_cast<T*>(GetWindowLongPtr(hDlg, GWLP_USERDATA));
}

// BN_CLICKED is 0, so this also matches the IDOK and IDCANCEL commands that a dialog produces for
// Enter and Escape.
bool IsClick(UINT uMsg, WPARAM wParam, int iID)
{
    return uMsg == WM_COMMAND && LOWORD(wParam) == static_cast<UINT>(iID) && HIWORD(wParam) == BN_CLICKED;
}

}  // namespace zone_dialogs

using zone_dialogs::DialogObject;
using zone_dialogs::IsClick;

// Zone actions.

INT_PTR CZoneActionsDlg::DoModal(HWND hWndParent)
{
    return DialogBoxParam(zone_dialogs::ActionsTemplate(), hWndParent, &CZoneActionsDlg::DialogProc,
                          reinterpret_cast<LPARAM>(this));
}

INT_PTR CZoneActionsDlg::DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    CZoneActionsDlg* pThis = DialogObject<CZoneActionsDlg>(hDlg, uMsg, lParam);
    if (pThis == nullptr)
        return 0;
    if (uMsg == WM_INITDIALOG) {
        pThis->OnInitDialog(hDlg);
        return 1;
    }
    if (uMsg == WM_COMMAND && LOWORD(wParam) == static_cast<UINT>(kPortListID) && HIWORD(wParam) == CBN_SELCHANGE) {
        const int iSelection = static_cast<int>(SendDlgItemMessage(hDlg, kPortListID, CB_GETCURSEL, 0, 0));
        // Row 0 stands for no port, so row 3 is port index 2 and row 0 gives -1. This changes
        // m_action at once, even if Cancel follows; EditAction guards against that by taking the
        // action only on OK.
        pThis->m_action.OutputPortIndex = iSelection - 1;
        // An output value has no meaning without a port, so its list is usable only when a real
        // port is selected.
        EnableWindow(GetDlgItem(hDlg, kValueListID), iSelection > 0);
        return 1;
    }
    if (IsClick(uMsg, wParam, IDOK)) {
        pThis->OnOK(hDlg);
        return 1;
    }
    if (IsClick(uMsg, wParam, IDCANCEL)) {
        EndDialog(hDlg, IDCANCEL);
        return 1;
    }
    return 0;
}

// The row arithmetic here and in DialogProc treats the first row as "no port", so a list filled by
// the main frame has to begin with such an entry. With no main frame or no names, "None" becomes
// the only row.
void CZoneActionsDlg::OnInitDialog(HWND hDlg)
{
    CenterWindow(hDlg, GetParent(hDlg));
    std::vector<std::wstring> names;
    if (m_pMainFrame != nullptr)
        m_pMainFrame->GetDeviceOutputPortNames(m_iDeviceID, names);
    if (names.empty())
        names.push_back(L"None");
    for (const std::wstring& name : names)
        SendDlgItemMessage(hDlg, kPortListID, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
    // Index -1 selects row 0. If the stored port lies beyond the list, nothing is selected, but
    // m_action keeps its index because only a user's selection change writes it.
    SendDlgItemMessage(hDlg, kPortListID, CB_SETCURSEL, static_cast<WPARAM>(m_action.OutputPortIndex + 1), 0);
    for (const wchar_t* wszValue : {L"0", L"1"})
        SendDlgItemMessage(hDlg, kValueListID, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(wszValue));
    SendDlgItemMessage(hDlg, kValueListID, CB_SETCURSEL, static_cast<WPARAM>(m_action.OutputPortValue), 0);
    EnableWindow(GetDlgItem(hDlg, kValueListID), m_action.OutputPortIndex >= 0);
    CheckDlgButton(hDlg, kSmsCheckID, m_action.SMS ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(hDlg, kAlarmCheckID, m_action.Alarm ? BST_CHECKED : BST_UNCHECKED);
}

// The port is not read here because the CBN_SELCHANGE branch has already stored it. For the value
// list the row number is the value itself, as its rows are "0" and "1".
void CZoneActionsDlg::OnOK(HWND hDlg)
{
    m_action.OutputPortValue = static_cast<int32_t>(SendDlgItemMessage(hDlg, kValueListID, CB_GETCURSEL, 0, 0));
    m_action.SMS = IsDlgButtonChecked(hDlg, kSmsCheckID) == BST_CHECKED;
    m_action.Alarm = IsDlgButtonChecked(hDlg, kAlarmCheckID) == BST_CHECKED;
    EndDialog(hDlg, IDOK);
}

// Zone properties.

INT_PTR CZonePropertiesDlg::DoModal(HWND hWndParent)
{
    return DialogBoxParam(zone_dialogs::PropertiesTemplate(), hWndParent, &CZonePropertiesDlg::DialogProc,
                          reinterpret_cast<LPARAM>(this));
}

INT_PTR CZonePropertiesDlg::DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    CZonePropertiesDlg* pThis = DialogObject<CZonePropertiesDlg>(hDlg, uMsg, lParam);
    if (pThis == nullptr)
        return 0;
    if (uMsg == WM_INITDIALOG) {
        CenterWindow(hDlg, GetParent(hDlg));
        SetDlgItemText(hDlg, kNameEditID, pThis->m_zone.Name.c_str());
        return 1;
    }
    if (uMsg == WM_DRAWITEM && wParam == static_cast<WPARAM>(kColorButtonID)) {
        pThis->DrawColorButton(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
        return 1;
    }
    if (IsClick(uMsg, wParam, kColorButtonID)) {
        pThis->ChooseZoneColor(hDlg);
        return 1;
    }
    if (IsClick(uMsg, wParam, kEntryButtonID) || IsClick(uMsg, wParam, kExitButtonID)) {
        // Passes a reference to the zone's own entry or exit action, so EditAction writes the
        // accepted result straight into m_zone.
        pThis->EditAction(hDlg, LOWORD(wParam) == static_cast<UINT>(kEntryButtonID) ? pThis->m_zone.Entry : pThis->m_zone.Exit);
        return 1;
    }
    if (IsClick(uMsg, wParam, IDOK)) {
        // The name is read only on OK, unlike the colour and the actions, which are in m_zone as
        // soon as they are chosen.
        pThis->m_zone.Name = GetDlgItemText(hDlg, kNameEditID);
        EndDialog(hDlg, IDOK);
        return 1;
    }
    if (IsClick(uMsg, wParam, IDCANCEL)) {
        // Colour and action changes made since the dialog opened are already in m_zone, so Cancel
        // has to put the original zone back.
        pThis->m_zone = pThis->m_original;
        EndDialog(hDlg, IDCANCEL);
        return 1;
    }
    return 0;
}

// Uses the stock DC brush, which takes its colour from the device context, so there is no brush to
// create or delete. The context belongs to the sender of WM_DRAWITEM, so its old colour and brush
// are put back before returning.
void CZonePropertiesDlg::DrawColorButton(const DRAWITEMSTRUCT& item)
{
    const HGDIOBJ hOldBrush = SelectObject(item.hDC, GetStockObject(DC_BRUSH));
    const COLORREF oldColor = SetDCBrushColor(item.hDC, static_cast<COLORREF>(m_zone.Color));
    RoundRect(item.hDC, item.rcItem.left, item.rcItem.top, item.rcItem.right, item.rcItem.bottom, kCornerRadius,
              kCornerRadius);
    SetDCBrushColor(item.hDC, oldColor);
    SelectObject(item.hDC, hOldBrush);
}

// CC_RGBINIT makes the picker start at the zone's present colour. The picker reads and writes 16
// custom colours through lpCustColors, so m_customColors must hold that many; as a member it keeps
// them from one opening to the next.
void CZonePropertiesDlg::ChooseZoneColor(HWND hDlg)
{
    CHOOSECOLOR choose;
    choose.hwndOwner = hDlg;
    choose.rgbResult = static_cast<COLORREF>(m_zone.Color);
    choose.lpCustColors = m_customColors.data();
    choose.Flags = CC_RGBINIT | CC_FULLOPEN;
    if (!ChooseColor(&choose))
        return;
    m_zone.Color = static_cast<int32_t>(choose.rgbResult);
    // The button shows the colour only through DrawColorButton, so it must be invalidated to be
    // painted again.
    InvalidateRect(GetDlgItem(hDlg, kColorButtonID), nullptr, true);
}

// The actions dialog changes its own action while it is open. Copying it back only on IDOK leaves
// the caller's action as it was after Cancel.
void CZonePropertiesDlg::EditAction(HWND hDlg, SFenceAlarmAction& action)
{
    CZoneActionsDlg dialog(m_iDeviceID, m_pMainFrame, action);
    if (dialog.DoModal(hDlg) == IDOK)
        action = dialog.GetAction();
}

// Hit test report.

std::vector<std::pair<std::wstring, std::wstring>> CHitTestReportDlg::TestPoint(const CGeoFencesList& zones,
                                                                                 double dLatitude, double dLongitude)
{
    // The index is built anew for each call and addresses zones by number. The loop uses positions
    // in GetFences as those numbers, so both must refer to the same unchanged list.
    CFenceHitTestIndex tester;
    tester.Build(zones);
    std::vector<std::pair<std::wstring, std::wstring>> rows;
    const std::vector<SGeoFence>& fences = zones.GetFences();
    for (size_t i = 0; i < fences.size(); ++i) {
        const int32_t iZone = static_cast<int32_t>(i);
        // IsPolygon is asked first, so Contains is called only for zones that are polygons. Every
        // fence gets one row, in list order, including those that cannot be tested.
        const wchar_t* wszResult = !tester.IsPolygon(iZone)                       ? L"not a polygon"
                                   : tester.Contains(iZone, dLatitude, dLongitude) ? L"inside"
                                                                                   : L"outside";
        rows.emplace_back(fences[i].Name, wszResult);
    }
    return rows;
}

// An empty list gets a message box instead of a report without rows. Otherwise all rows are added
// before DoModal, because OnInitDialog copies them into the list only once.
void CHitTestReportDlg::ShowPointReport(HWND hWndParent, const CGeoFencesList& zones, double dLatitude,
                                        double dLongitude)
{
    if (zones.GetCount() == 0) {
        MessageBox(hWndParent, L"No fences defined", L"Point Click", MB_OK);
        return;
    }
    CHitTestReportDlg dialog;
    for (const auto& [zone, result] : TestPoint(zones, dLatitude, dLongitude))
        dialog.AddRow(zone, result);
    dialog.DoModal(hWndParent);
}

INT_PTR CHitTestReportDlg::DoModal(HWND hWndParent)
{
    return DialogBoxParam(zone_dialogs::ReportTemplate(), hWndParent, &CHitTestReportDlg::DialogProc,
                          reinterpret_cast<LPARAM>(this));
}

INT_PTR CHitTestReportDlg::DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    CHitTestReportDlg* pThis = DialogObject<CHitTestReportDlg>(hDlg, uMsg, lParam);
    if (pThis == nullptr)
        return 0;
    if (uMsg == WM_INITDIALOG) {
        pThis->OnInitDialog(hDlg);
        return 1;
    }
    // The template has no Cancel button, but Escape and the caption's close button still arrive as
    // IDCANCEL. A report has nothing to cancel, so both end it with IDOK.
    if (IsClick(uMsg, wParam, IDOK) || IsClick(uMsg, wParam, IDCANCEL)) {
        EndDialog(hDlg, IDOK);
        return 1;
    }
    return 0;
}

void CHitTestReportDlg::OnInitDialog(HWND hDlg)
{
    CenterWindow(hDlg, GetParent(hDlg));
    const HWND hList = GetDlgItem(hDlg, kListID);
    const wchar_t* kTitles[] = {L"Zone", L"Result"};
    // The columns must exist before the rows are added, since the result text goes into column 1.
    for (int i = 0; i < 2; ++i) {
        LVCOLUMN column;
        column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
        column.pszText = const_cast<wchar_t*>(kTitles[i]);
        column.iSubItem = i;
        column.cx = kColumnWidth;
        SendMessage(hList, LVM_INSERTCOLUMNW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&column));
        SendMessage(hList, LVM_SETCOLUMNWIDTH, static_cast<WPARAM>(i), kColumnWidth);
    }
    int iRow = 0;
    for (const auto& [zone, result] : m_rows) {
        LVITEM item;
        item.mask = LVIF_TEXT;
        item.iItem = iRow;
        item.pszText = const_cast<wchar_t*>(zone.c_str());
        // Inserting an item sets the text of column 0 only. The index the list returns, not iRow,
        // is then used for the second cell, so the result lands in the row where the zone was
        // actually placed.
        const int iItem = static_cast<int>(SendMessage(hList, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
        LVITEM cell;
        cell.mask = LVIF_TEXT;
        cell.iItem = iItem;
        cell.iSubItem = 1;
        // The structure takes a non-const pointer for both reading and writing; LVM_SETITEMW only
        // reads the text, so the cast does not expose m_rows to changes.
        cell.pszText = const_cast<wchar_t*>(result.c_str());
        SendMessage(hList, LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&cell));
        ++iRow;
    }
}
