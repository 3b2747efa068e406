#include "console/history/VMDSettingsDlg.h"

#include <utility>

#include "console/history/CloseTimeControls.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/Window.h"

namespace vmd_settings_dlg {

using C = CVMDSettingsDlg;

const SDialogTemplate& SettingsTemplate()
{
    constexpr DWORD kCheck = BS_AUTOCHECKBOX | WS_TABSTOP;
    static const SDialogTemplate dialog{
        .iID = C::kDialogID,
        .wszCaption = L"Visual Motion Detection Settings",
        .cx = 272,
        .cy = 168,
        .items = {
            {WC_BUTTON, -1, L"On visual motion detection ...", 7, 4, 258, 136, BS_GROUPBOX},
            {WC_BUTTON, C::kBeepID, L"Beep", 14, 17, 120, 10, kCheck},
            {WC_BUTTON, C::kViewChannelID, L"View Channel", 14, 30, 120, 10, kCheck},
            {WC_BUTTON, C::kCloseChannelID, L"Close Channel after", 24, 43, 92, 10, kCheck},
            {WC_EDIT, C::kCloseNumberID, L"", 118, 41, 40, 13, ES_NUMBER | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
            {WC_COMBOBOX, C::kCloseUnitID, L"", 162, 41, 92, 80, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP},
            {WC_BUTTON, C::kPopupVideoID, L"Popup Video Channel", 14, 58, 140, 10, kCheck},
            {WC_BUTTON, C::kRecordChannelID, L"Record Channel", 14, 71, 140, 10, kCheck},
            {WC_BUTTON, C::kPopupWindowID, L"Popup Alarms Window", 14, 84, 140, 10, kCheck},
            {WC_BUTTON, C::kPlayID, L"Play", 14, 100, 30, 10, kCheck},
            {WC_EDIT, C::kFileID, L"", 46, 98, 156, 13, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
            {WC_BUTTON, C::kBrowseID, L"Browse", 206, 97, 50, 14, BS_PUSHBUTTON | WS_TABSTOP},
            {WC_BUTTON, C::kNavigateTreeID, L"Navigate Tree", 14, 120, 120, 10, kCheck},
            {WC_BUTTON, IDOK, L"OK", 84, 147, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
            {WC_BUTTON, IDCANCEL, L"Cancel", 140, 147, 50, 14, BS_PUSHBUTTON | WS_TABSTOP},
        },
    };
    return dialog;
}

const CCloseTimeControls kCloseTime{C::kViewChannelID, C::kCloseChannelID, C::kCloseNumberID, C::kCloseUnitID};

std::pair<int, bool SMotionReaction::*> const kChecks[] = {
    {C::kBeepID, &SMotionReaction::bBeep},
    {C::kViewChannelID, &SMotionReaction::bViewChannel},
    {C::kCloseChannelID, &SMotionReaction::bCloseChannel},
    {C::kRecordChannelID, &SMotionReaction::bRecordChannel},
    {C::kPopupWindowID, &SMotionReaction::bPopupWindow},
    {C::kPlayID, &SMotionReaction::bPlayFile},
    {C::kPopupVideoID, &SMotionReaction::bPopupVideo},
    {C::kNavigateTreeID, &SMotionReaction::bNavigateTree},
};

}  // namespace vmd_settings_dlg

INT_PTR CVMDSettingsDlg::DoModal()
{
    return DialogBoxParam(vmd_settings_dlg::SettingsTemplate(), GetActiveWindow(), &CVMDSettingsDlg::DialogProc,
                          reinterpret_cast<LPARAM>(this));
}

INT_PTR CVMDSettingsDlg::DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_INITDIALOG) {
        SetWindowLongPtr(hDlg, GWLP_USERDATA, lParam);
        reinterpret_cast<CVMDSettingsDlg*>(lParam)->OnInitDialog(hDlg);
        return 1;
    }
    auto* pThis = reinterpret_cast<CVMDSettingsDlg*>(GetWindowLongPtr(hDlg, GWLP_USERDATA));
    if (pThis == nullptr || uMsg != WM_COMMAND)
        return 0;
    const int iID = LOWORD(wParam);
    const UINT uCode = HIWORD(wParam);
    if (vmd_settings_dlg::kCloseTime.OnCommand(hDlg, iID, uCode))
        return 1;
    if (uCode != BN_CLICKED)
        return 0;
    switch (iID) {
    case kBrowseID:
        BrowseForSoundFile(hDlg, kFileID);
        return 1;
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

void CVMDSettingsDlg::OnInitDialog(HWND hDlg)
{
    CenterWindow(hDlg, GetParent(hDlg));
    ShowChecks(hDlg, vmd_settings_dlg::kChecks, settings);
    SetDlgItemText(hDlg, kFileID, settings.fileToPlay.c_str());
    vmd_settings_dlg::kCloseTime.Show(hDlg, settings.iCloseTime);
    vmd_settings_dlg::kCloseTime.UpdateEnabled(hDlg);
}

// Every field, the view and close flags too, is taken only here, so that
// Cancel leaves the copy as it was.
void CVMDSettingsDlg::OnOK(HWND hDlg)
{
    ReadChecks(hDlg, vmd_settings_dlg::kChecks, settings);
    settings.fileToPlay = GetDlgItemText(hDlg, kFileID);
    settings.iCloseTime = vmd_settings_dlg::kCloseTime.Read(hDlg);
    EndDialog(hDlg, IDOK);
}
