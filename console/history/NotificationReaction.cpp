/*
 * Copies one reaction record into a dialog's controls and back again. The two functions mirror
 * each other control by control, so a field added to one must be added to the other, or an edit is
 * lost when the dialog stores what it shows.
 */
#include "console/history/NotificationReaction.h"

#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"

namespace notification_reaction {

// These ids must stay equal to the ones CNotificationListDlg gives its controls.
constexpr int kPopupAlarmsID = 1114;
constexpr int kPlayID = 1120;
constexpr int kSoundFileID = 1121;

void Check(HWND hDlg, int iID, bool bOn)
{
    CheckDlgButton(hDlg, iID, bOn ? BST_CHECKED : BST_UNCHECKED);
}

bool Checked(HWND hDlg, int iID)
{
    return IsDlgButtonChecked(hDlg, iID) == BST_CHECKED;
}

}  // namespace notification_reaction

void ShowReaction(HWND hDlg, const SReactionControlIDs& ids, const SNotificationReaction& reaction)
{
    using namespace notification_reaction;
    Check(hDlg, ids.iBeepID, reaction.bBeep);
    if (ids.iLocationID != 0)
        Check(hDlg, ids.iLocationID, reaction.bDisplayDeviceLocation);
    Check(hDlg, kPopupAlarmsID, reaction.bPopupAlarmsWindow);
    Check(hDlg, kPlayID, reaction.bPlaySoundFile);
    SetDlgItemText(hDlg, kSoundFileID, reaction.soundFile.c_str());
}

void ReadReaction(HWND hDlg, const SReactionControlIDs& ids, SNotificationReaction& reaction)
{
    using namespace notification_reaction;
    reaction.bBeep = Checked(hDlg, ids.iBeepID);
    // Without a location box the flag keeps the value it came in with; reading a control that does
    // not exist would clear it.
    if (ids.iLocationID != 0)
        reaction.bDisplayDeviceLocation = Checked(hDlg, ids.iLocationID);
    reaction.bPopupAlarmsWindow = Checked(hDlg, kPopupAlarmsID);
    reaction.bPlaySoundFile = Checked(hDlg, kPlayID);
    reaction.soundFile = GetDlgItemText(hDlg, kSoundFileID);
}
