/*
 * Converts a close time between seconds and a number with a unit, and keeps the group's controls
 * enabled to match. Show must run before Read, because it stores in the unit list the factors that
 * Read multiplies by. OnCommand leads clicks and unit changes to UpdateEnabled, which works from
 * the controls alone, as the class holds nothing but their IDs.
 */
#include "console/history/CloseTimeControls.h"

#include <string>

#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/SystemDialogs.h"
#include "platform/ui/Window.h"

namespace close_time_controls {

struct SUnit {
    const wchar_t* wszName;
    int32_t iFactor;
};
// Ordered by rising factor with "Immediately" first: kImmediately and the search in Show both rely
// on these positions.
constexpr SUnit kUnits[] = {{L"Immediately", 0}, {L"Seconds", 1}, {L"Minutes", 60}, {L"Hours", 3600}};
constexpr LRESULT kImmediately = 0;

bool Checked(HWND hDlg, int iID)
{
    return IsDlgButtonChecked(hDlg, iID) == BST_CHECKED;
}

}  // namespace close_time_controls

void CCloseTimeControls::Show(HWND hDlg, int32_t iSeconds) const
{
    using namespace close_time_controls;
    SendDlgItemMessage(hDlg, m_iUnitID, CB_RESETCONTENT, 0, 0);
    for (const SUnit& unit : kUnits) {
        const LRESULT nItem = SendDlgItemMessage(hDlg, m_iUnitID, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(unit.wszName));
        SendDlgItemMessage(hDlg, m_iUnitID, CB_SETITEMDATA, static_cast<WPARAM>(nItem), unit.iFactor);
    }
    LRESULT nUnit = kImmediately;
    if (iSeconds != 0) {
        // Tries hours first: 7200 shows as 2 Hours, while 90 divides by neither 3600 nor 60 and
        // shows as 90 Seconds. The factor 1 divides every number, so a unit is always found and
        // the division below is never by 0.
        for (LRESULT n = 3; n >= 1; --n)
            if (iSeconds % kUnits[n].iFactor == 0) {
                nUnit = n;
                break;
            }
        SetDlgItemInt(hDlg, m_iNumberID, static_cast<UINT>(iSeconds / kUnits[nUnit].iFactor), true);
    }
    SendDlgItemMessage(hDlg, m_iUnitID, CB_SETCURSEL, static_cast<WPARAM>(nUnit), 0);
}

int32_t CCloseTimeControls::Read(HWND hDlg) const
{
    const LRESULT nUnit = SendDlgItemMessage(hDlg, m_iUnitID, CB_GETCURSEL, 0, 0);
    if (nUnit == CB_ERR)
        return 0;
    const auto iFactor = static_cast<int32_t>(SendDlgItemMessage(hDlg, m_iUnitID, CB_GETITEMDATA, static_cast<WPARAM>(nUnit), 0));
    BOOL bNumber = 0;
    const UINT uNumber = GetDlgItemInt(hDlg, m_iNumberID, &bNumber, false);
    // 5 with "Minutes" gives 5 * 60 = 300. "Immediately" has the factor 0, so a number left in the
    // edit does not count.
    return bNumber ? static_cast<int32_t>(uNumber * static_cast<UINT>(iFactor)) : 0;
}

void CCloseTimeControls::UpdateEnabled(HWND hDlg) const
{
    using namespace close_time_controls;
    const bool bClose = Checked(hDlg, m_iCloseID);
    const bool bTimed = SendDlgItemMessage(hDlg, m_iUnitID, CB_GETCURSEL, 0, 0) != kImmediately;
    // The close box follows the view box, the unit follows the close box, and the number also
    // needs a unit other than "Immediately".
    EnableWindow(GetDlgItem(hDlg, m_iCloseID), Checked(hDlg, m_iViewID));
    EnableWindow(GetDlgItem(hDlg, m_iUnitID), bClose);
    EnableWindow(GetDlgItem(hDlg, m_iNumberID), bClose && bTimed);
}

void CCloseTimeControls::OnViewClicked(HWND hDlg) const
{
    // The close box is cleared before UpdateEnabled reads it; otherwise the unit and number would
    // stay enabled under a disabled box.
    if (!close_time_controls::Checked(hDlg, m_iViewID))
        CheckDlgButton(hDlg, m_iCloseID, BST_UNCHECKED);
    UpdateEnabled(hDlg);
}

bool CCloseTimeControls::OnCommand(HWND hDlg, int iID, UINT uCode) const
{
    if (iID == m_iUnitID && uCode == CBN_SELCHANGE) {
        UpdateEnabled(hDlg);
        return true;
    }
    if (uCode != BN_CLICKED)
        return false;
    if (iID == m_iViewID)
        OnViewClicked(hDlg);
    else if (iID == m_iCloseID)
        UpdateEnabled(hDlg);
    else
        return false;
    return true;
}

void BrowseForSoundFile(HWND hDlg, int iPathEditID)
{
    wchar_t path[MAX_PATH + 1] = {};  // 260 characters and the terminator
    GetDlgItemText(hDlg, iPathEditID, path, MAX_PATH + 1);
    OPENFILENAME open;
    open.hwndOwner = GetActiveWindow();
    open.lpstrFilter = L"Wave Files (*.wav)\0*.wav\0mp3 files (*.mp3)\0*.mp3\0"
                       L"Windows Media Audio Files (*.wma)\0*.wma\0All Files (*.*)\0*.*\0\0";
    open.lpstrFile = path;
    open.nMaxFile = MAX_PATH + 1;
    open.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST;
    // On Cancel the edit keeps its text.
    if (GetOpenFileName(&open))
        SetDlgItemText(hDlg, iPathEditID, path);
}
