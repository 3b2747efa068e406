#pragma once
// "Visual Motion Detection Settings": what the console does when a device
// reports motion. It edits a copy; the caller takes it back on OK, and
// Cancel leaves the copy as it was.
#include <cstdint>
#include <string>

#include "platform/ui/WindowTypes.h"

struct SMotionReaction {
    bool bBeep = false;
    bool bViewChannel = false;
    bool bCloseChannel = false;
    bool bRecordChannel = false;
    bool bPopupWindow = false;
    bool bPlayFile = false;
    bool bPopupVideo = false;
    bool bNavigateTree = false;
    int32_t iCloseTime = 0;  // seconds
    std::wstring fileToPlay;

    bool operator==(const SMotionReaction&) const = default;
};

class CVMDSettingsDlg {
public:
    static constexpr int kDialogID = 268;
    enum : int {
        kBeepID = 1033,
        kViewChannelID = 1039,
        kCloseChannelID = 1134,
        kCloseNumberID = 1135,
        kCloseUnitID = 1136,
        kRecordChannelID = 1072,
        kPopupWindowID = 1114,
        kPlayID = 1120,
        kFileID = 1121,
        kBrowseID = 1020,
        kPopupVideoID = 1173,
        kNavigateTreeID = 1183,
    };

    explicit CVMDSettingsDlg(const SMotionReaction& settings) : settings(settings) {}

    SMotionReaction settings;

    // 1 OK, 2 Cancel; the active window is the parent.
    INT_PTR DoModal();
};
