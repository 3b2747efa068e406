#pragma once
// "Battery Alarm Settings": the console's reaction to low battery power.
#include "console/history/NotificationReaction.h"
#include "platform/ui/WindowTypes.h"

class CBatteryAlarmSettingsDlg {
public:
    static constexpr int kDialogID = 313;
    enum : int {
        kBeepID = 1074,
        kDisplayLocationID = 1076,
        kPopupAlarmsID = 1114,
        kPlayID = 1120,
        kSoundFileID = 1121,
        kBrowseID = 1020,
    };

    SNotificationReaction reaction;

    // 1 OK, 2 Cancel; the active window is the parent.
    INT_PTR DoModal();

private:
    static INT_PTR DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
};
