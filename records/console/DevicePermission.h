#pragma once
// One thing a user may do with a device; maintenance messages list a
// device's features by these names and each device command needs one.
#include <cstdint>

#include "records/xml/RecordSync.h"

enum EDevicePermission : int32_t {
    DevicePermissionUndefined = 0,
    DevicePermissionWatchVideo = 1,
    DevicePermissionHearAudio = 2,
    DevicePermissionSetVideoParameters = 3,
    DevicePermissionSetAudioParameters = 4,
    DevicePermissionNaming = 5,
    DevicePermissionEnabling = 6,
    DevicePermissionSetPortValues = 7,
    DevicePermissionRecordVideo = 8,
    DevicePermissionRecordAudio = 9,
    DevicePermissionResetDevice = 10,
    DevicePermissionResetVideo = 11,
    DevicePermissionResetAudio = 12,
    DevicePermissionMoveCamera = 13,
    DevicePermissionZoomCamera = 14,
    DevicePermissionSaveCameraLocation = 15,
    DevicePermissionResetCameraLocations = 16,
    DevicePermissionPlayback = 17,
    DevicePermissionModifyRecordings = 18,
    DevicePermissionSetSMSParameters = 19,
    DevicePermissionSetMiscParameters = 20,
    DevicePermissionBroadcastVideo = 21,
    DevicePermissionBroadcastAudio = 22,
    DevicePermissionViewLocation = 23,
    DevicePermissionViewSignal = 24,
    DevicePermissionAddEvents = 25,
    DevicePermissionViewBatteryStatus = 26,
    DevicePermissionViewTimeAlive = 27,
    DevicePermissionViewEvents = 28,
    DevicePermissionViewLog = 29,
    DevicePermissionViewMotionSensing = 30,
    DevicePermissionViewFileTransfers = 31,
};

constexpr int32_t g_nDevicePermissionNames = 32;
extern const SEnumNameRow g_aDevicePermissionNames[g_nDevicePermissionNames];

// The display name, or nullptr for a value outside the table.
const wchar_t* GetDevicePermissionName(int32_t nPermission);
