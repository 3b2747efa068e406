/*
 * Runs the battery alarm dialog as a modal box that edits the public reaction record. The caller
 * sets reaction, calls DoModal and takes the result when it returns IDOK. DialogProc shows the
 * record when the dialog starts and reads it back on OK only, so Cancel leaves it unchanged.
 */
#include "console/history/BatteryAlarmSettingsDlg.h"

#include "console/history/CloseTimeControls.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/Window.h"

namespace battery_alarm_settings_dlg {

using C = CBatteryAlarmSettingsDlg;
// ShowReaction and ReadReaction must get the same IDs, so that the boxes read back are the ones
// that were shown.
constexpr SReactionControlIDs kIDs{C::kBeepID, C::kDisplayLocationID};

const SDialogTemplate& BatteryTemplate()
{
    constexpr DWORD kCheck = BS_AUTOCHECKBOX | WS_TABSTOP;
    // Built on the first call and kept, so the returned reference stays valid.
    static const SDialogTemplate dialog{
        .iID = C::kDialogID,
        .wszCaption = L"Battery Alarm Settings",
        .cx = 220,
        .cy = 112,
        .items = {
            {WC_BUTTON, -1, L"During low battery power ...", 7, 4, 206, 80, BS_GROUPBOX},
            {WC_BUTTON, C::kBeepID, L"Beep", 14, 17, 100, 10, kCheck},
            {WC_BUTTON, C::kDisplayLocationID, L"Display Device Location", 14, 30, 110, 10, kCheck},
            {WC_BUTTON, C::kPopupAlarmsID, L"Popup Alarms Window", 14, 43, 100, 10, kCheck},
            {WC_BUTTON, C::kPlayID, L"Play", 14, 62, 30, 10, kCheck},
            {WC_EDIT, C::kSoundFileID, L"", 46, 60, 110, 13, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
            {WC_BUTTON, C::kBrowseID, L"Browse", 160, 59, 46, 14, BS_PUSHBUTTON | WS_TABSTOP},
            {WC_BUTTON, IDOK, L"OK", 52, 91, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
            {WC_BUTTON, IDCANCEL, L"Cancel", 108, 91, 50, 14, BS_PUSHBUTTON | WS_TABSTOP},
        },
    };
    return dialog;
}

}  // namespace battery_alarm_settings_dlg

INT_PTR CBatteryAlarmSettingsDlg::DoModal()
{
    // Returns only after EndDialog, so the object may live on the caller's stack while the dialog
    // holds its pointer.
    return DialogBoxParam(battery_alarm_settings_dlg::BatteryTemplate(), GetActiveWindow(),
                          &CBatteryAlarmSettingsDlg::DialogProc, reinterpret_cast<LPARAM>(this));
}

INT_PTR CBatteryAlarmSettingsDlg::DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_INITDIALOG) {
        SetWindowLongPtr(hDlg, GWLP_USERDATA, lParam);
        CenterWindow(hDlg, GetParent(hDlg));
        ShowReaction(hDlg, battery_alarm_settings_dlg::kIDs, reinterpret_cast<CBatteryAlarmSettingsDlg*>(lParam)->reaction);
        return 1;
    }
    auto* pThis = reinterpret_cast<CBatteryAlarmSettingsDlg*>(GetWindowLongPtr(hDlg, GWLP_USERDATA));
    // Messages that come before WM_INITDIALOG has stored the pointer find null and get the default
    // handling.
    if (pThis == nullptr || uMsg != WM_COMMAND || HIWORD(wParam) != BN_CLICKED)
        return 0;
    switch (LOWORD(wParam)) {
    case kBrowseID:
        BrowseForSoundFile(hDlg, kSoundFileID);
        return 1;
    case IDOK:
        // Must come before EndDialog, while the controls can still be read.
        ReadReaction(hDlg, battery_alarm_settings_dlg::kIDs, pThis->reaction);
        EndDialog(hDlg, IDOK);
        return 1;
    case IDCANCEL:
        EndDialog(hDlg, IDCANCEL);
        return 1;
    default:
        return 0;
    }
}
