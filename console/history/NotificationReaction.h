#pragma once
// What the console does on one kind of device event (low battery, a
// temperature problem, a connection event), as the notification dialogs
// edit it. Connection events have no location to show: their dialog leaves
// that flag as it is.
#include <string>

struct SNotificationReaction {
    bool bBeep = false;
    bool bDisplayDeviceLocation = false;
    bool bPopupAlarmsWindow = false;
    bool bPlaySoundFile = false;
    std::wstring soundFile;

    bool operator==(const SNotificationReaction&) const = default;
};

#include "platform/ui/WindowTypes.h"

// The reaction dialogs' common controls: "Popup Alarms Window" 1114,
// "Play" 1120 and the sound file 1121; the beep box's id differs by
// dialog, and a location box of 0 means the dialog has none.
struct SReactionControlIDs {
    int iBeepID;
    int iLocationID;
};
void ShowReaction(HWND hDlg, const SReactionControlIDs& ids, const SNotificationReaction& reaction);
void ReadReaction(HWND hDlg, const SReactionControlIDs& ids, SNotificationReaction& reaction);
