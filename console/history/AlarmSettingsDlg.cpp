#include "console/history/AlarmSettingsDlg.h"

#include <utility>

#include "console/history/CloseTimeControls.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/Window.h"

namespace alarm_settings_dlg {

using C = CAlarmSettingsDlg;

const SDialogTemplate& AlarmTemplate()
{
    constexpr DWORD kCheck = BS_AUTOCHECKBOX | WS_TABSTOP;
    static const SDialogTemplate dialog{
        .iID = C::kDialogID,
        .wszCaption = L"Contact Alarm Settings",
        .cx = 272,
        .cy = 196,
        .items = {
            {WC_BUTTON, -1, L"During a contact alarm ...", 7, 4, 258, 164, BS_GROUPBOX},
            {WC_BUTTON, C::kBeepID, L"Beep", 14, 17, 120, 10, kCheck},
            {WC_BUTTON, C::kDisplayLocationID, L"Display Device Location", 14, 30, 120, 10, kCheck},
            {WC_BUTTON, C::kPopupLocationID, L"Popup Device Location", 140, 30, 120, 10, kCheck},
            {WC_BUTTON, C::kViewVideoID, L"View Default Video Channel", 14, 43, 140, 10, kCheck},
            {WC_BUTTON, C::kCloseAfterID, L"Close Channel after", 24, 56, 92, 10, kCheck},
            {WC_EDIT, C::kCloseNumberID, L"", 118, 54, 40, 13, ES_NUMBER | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
            {WC_COMBOBOX, C::kCloseUnitID, L"", 162, 54, 92, 80, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP},
            {WC_BUTTON, C::kPopupVideoID, L"Popup Video Channel", 14, 72, 140, 10, kCheck},
            {WC_BUTTON, C::kRecordVideoID, L"Record Default Video Channel", 14, 85, 150, 10, kCheck},
            {WC_BUTTON, C::kRecordAudioID, L"Record Default Audio Channel", 14, 98, 150, 10, kCheck},
            {WC_BUTTON, C::kPopupAlarmsID, L"Popup Alarms Window", 14, 111, 140, 10, kCheck},
            {WC_BUTTON, C::kPlayID, L"Play", 14, 126, 30, 10, kCheck},
            {WC_EDIT, C::kSoundFileID, L"", 46, 124, 156, 13, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
            {WC_BUTTON, C::kBrowseID, L"Browse", 206, 123, 50, 14, BS_PUSHBUTTON | WS_TABSTOP},
            {WC_BUTTON, C::kNavigateTreeID, L"Navigate Tree", 14, 145, 120, 10, kCheck},
            {WC_BUTTON, IDOK, L"OK", 84, 175, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
            {WC_BUTTON, IDCANCEL, L"Cancel", 140, 175, 50, 14, BS_PUSHBUTTON | WS_TABSTOP},
        },
    };
    return dialog;
}

const CCloseTimeControls kCloseTime{C::kViewVideoID, C::kCloseAfterID, C::kCloseNumberID, C::kCloseUnitID};

// The check boxes and the flags they edit.
std::pair<int, bool C::SValues::*> const kChecks[] = {
    {C::kBeepID, &C::SValues::bBeep},
    {C::kDisplayLocationID, &C::SValues::bDisplayDeviceLocation},
    {C::kPopupLocationID, &C::SValues::bPopupDeviceLocation},
    {C::kViewVideoID, &C::SValues::bViewDefaultVideoChannel},
    {C::kCloseAfterID, &C::SValues::bCloseChannelAfter},
    {C::kPopupVideoID, &C::SValues::bPopupVideoChannel},
    {C::kRecordVideoID, &C::SValues::bRecordVideoOnAlarm},
    {C::kRecordAudioID, &C::SValues::bRecordAudioOnAlarm},
    {C::kPopupAlarmsID, &C::SValues::bPopupAlarmsWindow},
    {C::kPlayID, &C::SValues::bPlaySoundFile},
    {C::kNavigateTreeID, &C::SValues::bNavigateTree},
};

}  // namespace alarm_settings_dlg

INT_PTR CAlarmSettingsDlg::DoModal()
{
    return DialogBoxParam(alarm_settings_dlg::AlarmTemplate(), GetActiveWindow(), &CAlarmSettingsDlg::DialogProc,
                          reinterpret_cast<LPARAM>(this));
}

INT_PTR CAlarmSettingsDlg::DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_INITDIALOG) {
        SetWindowLongPtr(hDlg, GWLP_USERDATA, lParam);
        reinterpret_cast<CAlarmSettingsDlg*>(lParam)->OnInitDialog(hDlg);
        return 1;
    }
    auto* pThis = reinterpret_cast<CAlarmSettingsDlg*>(GetWindowLongPtr(hDlg, GWLP_USERDATA));
    if (pThis == nullptr || uMsg != WM_COMMAND)
        return 0;
    const int iID = LOWORD(wParam);
    const UINT uCode = HIWORD(wParam);
    if (alarm_settings_dlg::kCloseTime.OnCommand(hDlg, iID, uCode))
        return 1;
    if (uCode != BN_CLICKED)
        return 0;
    switch (iID) {
    case kBrowseID:
        BrowseForSoundFile(hDlg, kSoundFileID);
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

void CAlarmSettingsDlg::OnInitDialog(HWND hDlg)
{
    CenterWindow(hDlg, GetParent(hDlg));
    ShowChecks(hDlg, alarm_settings_dlg::kChecks, values);
    SetDlgItemText(hDlg, kSoundFileID, values.soundFile.c_str());
    alarm_settings_dlg::kCloseTime.Show(hDlg, values.iCloseAfterSeconds);
    alarm_settings_dlg::kCloseTime.UpdateEnabled(hDlg);
}

void CAlarmSettingsDlg::OnOK(HWND hDlg)
{
    ReadChecks(hDlg, alarm_settings_dlg::kChecks, values);
    values.soundFile = GetDlgItemText(hDlg, kSoundFileID);
    values.iCloseAfterSeconds = alarm_settings_dlg::kCloseTime.Read(hDlg);
    EndDialog(hDlg, IDOK);
}
