/*
 * Describes the contact alarm dialog as data and leaves running it to the shared close-time dialog
 * code. The template lays out the controls, kChecks ties check boxes to flags in SValues, and
 * kDialog joins both with the sound file and closing time fields. DoModal hands that description
 * and the object's own values to the runner. A new check box therefore needs an ID, a template
 * item, a flag and a row in kChecks.
 */
#include "console/history/AlarmSettingsDlg.h"

#include <iterator>
#include <utility>

#include "console/history/CloseTimeControls.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/Window.h"

namespace alarm_settings_dlg {

using C = CAlarmSettingsDlg;

// Built at the first call and kept for the life of the program, so the returned reference stays
// valid. The group box has the ID -1 because nothing addresses it.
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

// The controls that make up the closing time. The two check boxes among them are also rows of
// kChecks, which binds their flags.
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

// The number of rows is part of the type, so it follows kChecks by itself. This must stay below
// kCloseTime and kChecks, which it uses. The sound file and the seconds are passed separately
// because they are not flags.
const SCloseTimeDialog<C::SValues, std::size(kChecks)> kDialog{
    &AlarmTemplate, kCloseTime, kChecks, C::kSoundFileID, C::kBrowseID, &C::SValues::soundFile,
    &C::SValues::iCloseAfterSeconds};

}  // namespace alarm_settings_dlg

// The runner is a temporary that lasts until the dialog has closed, and it works with this
// object's values member.
INT_PTR CAlarmSettingsDlg::DoModal()
{
    return CCloseTimeDialogRun(alarm_settings_dlg::kDialog, values).DoModal();
}
