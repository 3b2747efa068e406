/*
 * Describes the motion reaction dialog as data: a template, a table tying check boxes to
 * SMotionReaction flags, and the IDs of the close time and file controls. DoModal hands that
 * description and the settings member to the shared close time dialog code, which runs the window.
 */
#include "console/history/VMDSettingsDlg.h"

#include <iterator>
#include <utility>

#include "console/history/CloseTimeControls.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/Window.h"

namespace vmd_settings_dlg {

using C = CVMDSettingsDlg;

// Built on the first call and reused afterwards. The height of 80 given to the unit combo box
// includes its drop-down list, not just the visible field.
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

// Ties each check box to its flag by ID, so the row order need not follow the template. A new flag
// needs a member, a control in the template and a row here.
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

// Placed after kCloseTime and kChecks because objects in one file are initialized in the order
// they are written. The array size is part of the type and is taken from the table, so adding a
// row needs no change here.
const SCloseTimeDialog<SMotionReaction, std::size(kChecks)> kDialog{
    &SettingsTemplate, kCloseTime, kChecks, C::kFileID, C::kBrowseID, &SMotionReaction::fileToPlay,
    &SMotionReaction::iCloseTime};

}  // namespace vmd_settings_dlg

INT_PTR CVMDSettingsDlg::DoModal()
{
    return CCloseTimeDialogRun(vmd_settings_dlg::kDialog, settings).DoModal();
}
