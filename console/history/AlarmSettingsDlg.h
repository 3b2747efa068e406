#pragma once
// "Contact Alarm Settings": how the console reacts to a contact alarm, and
// whether the recorders record the device's default channels on one. The
// caller fills the values before the run and takes them back on OK.
#include <cstdint>
#include <string>

#include "platform/ui/WindowTypes.h"

class CAlarmSettingsDlg {
public:
    static constexpr int kDialogID = 271;
    enum : int {
        kBeepID = 1074,
        kDisplayLocationID = 1076,
        kPopupLocationID = 1171,
        kViewVideoID = 1075,
        kCloseAfterID = 1133,
        kCloseNumberID = 1137,
        kCloseUnitID = 1014,
        kPopupVideoID = 1172,
        kRecordVideoID = 1033,
        kRecordAudioID = 1039,
        kPopupAlarmsID = 1114,
        kPlayID = 1120,
        kSoundFileID = 1121,
        kBrowseID = 1020,
        kNavigateTreeID = 1183,
    };

    struct SValues {
        bool bBeep = false;
        bool bViewDefaultVideoChannel = false;
        bool bCloseChannelAfter = false;
        bool bDisplayDeviceLocation = false;
        bool bPopupAlarmsWindow = false;
        bool bPlaySoundFile = false;
        bool bPopupVideoChannel = false;
        bool bPopupDeviceLocation = false;
        bool bNavigateTree = false;
        int32_t iCloseAfterSeconds = 0;
        std::wstring soundFile;
        // The recorders' configuration.
        bool bRecordVideoOnAlarm = false;
        bool bRecordAudioOnAlarm = false;

        bool operator==(const SValues&) const = default;
    };

    SValues values;

    // 1 OK, 2 Cancel; the active window is the parent.
    INT_PTR DoModal();
};
