/*
 * Runs a modal dialog that edits a speed kept as a numerator and a denominator. DoModal passes the
 * object to DialogProc, which stores it with the dialog at WM_INITDIALOG and has OnInitDialog fill
 * the lists and show the current speed. From then on each click or list selection writes straight
 * to the two numbers, also when the dialog ends with Cancel. So the caller sets the speed before
 * DoModal and looks at its result before using the numbers.
 */
#include "console/live/PlaybackSpeedDlg.h"

#include <string>

#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/Window.h"

namespace playback_speed_dlg {

const SDialogTemplate& SpeedTemplate()
{
    using D = CPlaybackSpeedDlg;
    // Built on the first call and shared by the later ones. Positions and sizes are dialog units,
    // not pixels.
    static const SDialogTemplate dialog = [] {
        SDialogTemplate t;
        t.iID = D::kDialogID;
        t.wszCaption = L"Set Playback Speed";
        t.cx = 258;
        t.cy = 135;
        t.items = {
            {WC_BUTTON, IDOK, L"OK", 60, 114, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
            {WC_BUTTON, IDCANCEL, L"Cancel", 147, 114, 50, 14, BS_PUSHBUTTON | WS_TABSTOP},
            // Wider than its text needs in the classic dialog font: no list
            // shares its row, and DejaVu would clip it at 69.
            {WC_BUTTON, D::kOriginalID, L"Original Speed", 21, 20, 100, 13, BS_AUTORADIOBUTTON | WS_TABSTOP},
            {WC_BUTTON, D::kFasterID, L"Faster", 21, 49, 66, 17, BS_AUTORADIOBUTTON},
            {WC_BUTTON, D::kSlowerID, L"Slower", 21, 81, 63, 13, BS_AUTORADIOBUTTON},
            {WC_COMBOBOX, D::kFasterListID, L"", 91, 52, 93, 79, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP},
            {WC_COMBOBOX, D::kSlowerListID, L"", 91, 82, 94, 79, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP},
        };
        return t;
    }();
    return dialog;
}

// The first item whose data is the value; -1 when none is.
int FindItem(HWND hDlg, int iListID, int32_t iValue)
{
    const auto nCount = static_cast<int>(SendDlgItemMessage(hDlg, iListID, CB_GETCOUNT, 0, 0));
    for (int i = 0; i < nCount; ++i)
        if (SendDlgItemMessage(hDlg, iListID, CB_GETITEMDATA, static_cast<WPARAM>(i), 0) == iValue)
            return i;
    return -1;
}

// The selected item's data, or the fallback without a selection.
int32_t SelectedValue(HWND hDlg, int iListID, int32_t iFallback)
{
    const LRESULT nSelected = SendDlgItemMessage(hDlg, iListID, CB_GETCURSEL, 0, 0);
    // CB_GETCURSEL gives CB_ERR, which is -1, when nothing is selected.
    if (nSelected < 0)
        return iFallback;
    return static_cast<int32_t>(SendDlgItemMessage(hDlg, iListID, CB_GETITEMDATA, static_cast<WPARAM>(nSelected), 0));
}

}  // namespace playback_speed_dlg

INT_PTR CPlaybackSpeedDlg::DoModal(HWND hWndParent)
{
    // The result is the ID that DialogProc hands to EndDialog.
    return DialogBoxParam(playback_speed_dlg::SpeedTemplate(), hWndParent, &CPlaybackSpeedDlg::DialogProc,
                          reinterpret_cast<LPARAM>(this));
}

void CPlaybackSpeedDlg::OnInitDialog(HWND hDlg)
{
    using namespace playback_speed_dlg;
    CenterWindow(hDlg, GetParent(hDlg));
    for (const int iValue : kValues) {
        const std::wstring faster = L"x" + std::to_wstring(iValue);
        const std::wstring slower = L"/" + std::to_wstring(iValue);
        // CB_ADDSTRING returns the new item's index, which the next call needs to attach the
        // number. Both "x4" and "/4" carry 4, so the texts never have to be parsed back.
        const LRESULT nFaster =
            SendDlgItemMessage(hDlg, kFasterListID, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(faster.c_str()));
        SendDlgItemMessage(hDlg, kFasterListID, CB_SETITEMDATA, static_cast<WPARAM>(nFaster), iValue);
        const LRESULT nSlower =
            SendDlgItemMessage(hDlg, kSlowerListID, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(slower.c_str()));
        SendDlgItemMessage(hDlg, kSlowerListID, CB_SETITEMDATA, static_cast<WPARAM>(nSlower), iValue);
    }
    // 4/1 checks Faster, 1/4 checks Slower and 1/1 Original. A pair such as 3/2 would match
    // neither test and also show Original, while the numbers stay 3/2.
    const bool bFaster = m_iDenominator == 1 && m_iNumerator != 1;
    const bool bSlower = m_iNumerator == 1 && m_iDenominator != 1;
    CheckRadioButton(hDlg, kOriginalID, kSlowerID, bFaster ? kFasterID : bSlower ? kSlowerID : kOriginalID);
    EnableWindow(GetDlgItem(hDlg, kFasterListID), bFaster);
    EnableWindow(GetDlgItem(hDlg, kSlowerListID), bSlower);
    // A value not in the list leaves the list without a selection.
    if (bFaster)
        SendDlgItemMessage(hDlg, kFasterListID, CB_SETCURSEL,
                           static_cast<WPARAM>(FindItem(hDlg, kFasterListID, m_iNumerator)), 0);
    if (bSlower)
        SendDlgItemMessage(hDlg, kSlowerListID, CB_SETCURSEL,
                           static_cast<WPARAM>(FindItem(hDlg, kSlowerListID, m_iDenominator)), 0);
}

void CPlaybackSpeedDlg::ChooseList(HWND hDlg, bool bFaster)
{
    const int iOn = bFaster ? kFasterListID : kSlowerListID;
    EnableWindow(GetDlgItem(hDlg, iOn), true);
    EnableWindow(GetDlgItem(hDlg, bFaster ? kSlowerListID : kFasterListID), false);
    // A list that was used before keeps its selection. Coming from 1/1 with nothing selected,
    // Faster takes the default item and gives 4/1; Slower after that gives 1/4.
    if (SendDlgItemMessage(hDlg, iOn, CB_GETCURSEL, 0, 0) < 0)
        SendDlgItemMessage(hDlg, iOn, CB_SETCURSEL, kDefaultIndex, 0);
    if (bFaster) {
        m_iDenominator = 1;
        // Read here because CB_SETCURSEL sends no CBN_SELCHANGE, so DialogProc would not hear of
        // the default item.
        m_iNumerator = playback_speed_dlg::SelectedValue(hDlg, iOn, m_iNumerator);
    } else {
        m_iNumerator = 1;
        m_iDenominator = playback_speed_dlg::SelectedValue(hDlg, iOn, m_iDenominator);
    }
}

INT_PTR CPlaybackSpeedDlg::DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_INITDIALOG) {
        // The object DoModal passed; stored first, so that later messages find it.
        SetWindowLongPtr(hDlg, GWLP_USERDATA, lParam);
        reinterpret_cast<CPlaybackSpeedDlg*>(lParam)->OnInitDialog(hDlg);
        return 1;
    }
    auto* pThis = reinterpret_cast<CPlaybackSpeedDlg*>(GetWindowLongPtr(hDlg, GWLP_USERDATA));
    // Messages that arrive before WM_INITDIALOG find no object and are left to the dialog's
    // default handling.
    if (pThis == nullptr || uMsg != WM_COMMAND)
        return 0;
    const int iID = LOWORD(wParam);
    const int iCode = HIWORD(wParam);
    // Notification codes are numbered per control class, so the ID is tested along with the code.
    if (iCode == CBN_SELCHANGE && (iID == kFasterListID || iID == kSlowerListID)) {
        // One number is enough: a list is enabled only while its side is chosen, and then the
        // other number is already 1.
        int32_t& value = iID == kFasterListID ? pThis->m_iNumerator : pThis->m_iDenominator;
        value = playback_speed_dlg::SelectedValue(hDlg, iID, value);
        return 1;
    }
    if (iCode != BN_CLICKED)
        return 0;
    switch (iID) {
    case kOriginalID:
        // The lists are disabled but keep their selections, so choosing Faster or Slower again
        // brings the last value back.
        EnableWindow(GetDlgItem(hDlg, kFasterListID), false);
        EnableWindow(GetDlgItem(hDlg, kSlowerListID), false);
        pThis->m_iNumerator = pThis->m_iDenominator = 1;
        return 1;
    case kFasterID:
        pThis->ChooseList(hDlg, true);
        return 1;
    case kSlowerID:
        pThis->ChooseList(hDlg, false);
        return 1;
    case IDOK:
    case IDCANCEL:
        EndDialog(hDlg, iID);
        return 1;
    default:
        return 0;
    }
}
