#pragma once
// The private window messages of the main frame (WM_USER+n) and the heap
// copies that travel with them. A copy belongs to the poster until the post
// succeeds, then to the frame's handler, which frees it after use; a failed
// post frees it through the deleter that goes with it.
#include <cstdint>

#include "net/packets/BinaryPacketRecords.h"
#include "platform/ui/WindowTypes.h"

enum : UINT {
    WMU_MESSAGES_LOG_CLOSED = WM_USER + 1,
    WMU_PLAYBACK_FRAME_CREATED = WM_USER + 2,
    WMU_DEVICE_STATUS = WM_USER + 5,
    WMU_DEVICE_CONFIG = WM_USER + 6,
    WMU_DEVICE_RULES = WM_USER + 7,
    WMU_STATUS_EXTENSION = WM_USER + 8,
    WMU_STREAM_TEST_SUCCESS = WM_USER + 9,
    WMU_DEVICE_DISCONNECTED = WM_USER + 10,
    WMU_NODE_CONNECTION = WM_USER + 11,
    WMU_NODE_DISCONNECTION = WM_USER + 12,
    WMU_DEVICE_LOCATION = WM_USER + 15,
    WMU_MEDIA_FILES_LIST = WM_USER + 16,
    WMU_DEVICE_EVENT = WM_USER + 17,
    WMU_SIGNAL_QUALITY = WM_USER + 18,
    WMU_LIVE_FRAME_CLOSED = WM_USER + 19,
    WMU_PLAYBACK_WINDOW = WM_USER + 20,
    WMU_DOWNLOAD_DIALOG_CLOSED = WM_USER + 21,
    WMU_VOICE_DETECTION = WM_USER + 23,
    WMU_TRANSLATE_TEXTS = WM_USER + 24,
    WMU_GPS_STATUS = WM_USER + 28,
    WMU_BATTERY_REPORT = WM_USER + 29,
    WMU_RECORDING_STATUS = WM_USER + 30,
    WMU_RECORDING_STATUS_CHANGE = WM_USER + 31,
    WMU_DURATION_REPORT = WM_USER + 32,
    WMU_UPGRADE_SETUP_READY = WM_USER + 33,
    WMU_UPGRADE_DOWNLOAD_STARTED = WM_USER + 34,
    WMU_WIRELESS_LINK_REPORT = WM_USER + 35,
    WMU_INPUT_PORT_ALARM = WM_USER + 37,
    WMU_INPUT_PORT_DEFAULT = WM_USER + 38,
    WMU_INPUT_PORT_REMOVED = WM_USER + 39,
    WMU_EMPTY_VIEWER_SLOT = WM_USER + 40,
    WMU_ALARM_TEXT = WM_USER + 41,
    WMU_LOCATION_FRAME_CLOSED = WM_USER + 42,
    WMU_LOCATION_CLEARED = WM_USER + 44,
    WMU_TALK_REOPENED = WM_USER + 45,
    WMU_VIDEO_CHANNEL_SETTINGS = WM_USER + 46,
    WMU_NEW_MEDIA_SECTION = WM_USER + 47,
    WMU_RECORDING_NOT_FOUND = WM_USER + 48,
    WMU_DEVICE_GEOFENCES = WM_USER + 49,
    WMU_STORAGE_CONDITIONS = WM_USER + 52,
    WMU_ROUTING_STATISTICS = WM_USER + 53,
    WMU_REPAINT_VIEWER_SLOT = WM_USER + 54,
    WMU_VIDEO_RECORDING_CHANGE = WM_USER + 55,
};

// The copy of a wireless link report (binary packet type 36): the record's
// words, and a text of its own (NUL-terminated) when the record had one.
struct SWirelessLinkReportCopy {
    SDeviceRecord record;  // pPayload points at pText, or is null
    char* pText = nullptr;  // from malloc, freed by the deleter
};

// The text of a report is at most this long: the packet's payload limit.
constexpr int kWirelessLinkTextLimit = 255;

// Null for a record without text; the copy's text stops at the record's
// own payload length (0 to 255 bytes).
SWirelessLinkReportCopy* CopyWirelessLinkReport(const SDeviceRecord& record);
void DeleteWirelessLinkReport(LPARAM lParam);
