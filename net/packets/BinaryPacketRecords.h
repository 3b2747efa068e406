#pragma once
// The in-memory records that binary packets are built from and read into.
#include <cstdint>
#include <vector>

#include "core/io/MediaPacket.h"

// A playback agent's packet: the media part carries the device identifier,
// the kind as channel type (3 video, 4 audio, 8 end of recording), the
// playback index as channel index, the packet number as packet index, the
// fragment flags, the frame time (microseconds from the recording's start)
// and the payload; media.dwTrailing[0] is the machine role, which stays on
// this side.
struct SPlaybackPacket {
    std::vector<uint32_t> route;  // the monitors chain, next hop first
    uint32_t dwPlaybackValue1 = 0;  // frame index
    uint32_t dwPlaybackValue2 = 0;  // command index
    uint64_t qwPlaybackValue3 = 0;  // data size of the recording; only the lower half travels
    uint32_t dwPlaybackValue4 = 0;  // number of frames of the recording
    SMediaPacket media;
};

// Location flags.
enum : uint32_t {
    LOCATION_FLAG_TIME = 0x02,
    LOCATION_FLAG_TIME_ALT = 0x04,
    LOCATION_FLAG_RECEIVED = 0x08,  // set on reading a plain location
    LOCATION_FLAG_VALUE_B = 0x10,
};

struct SLocationRecord {
    uint32_t dwFlags = 0;
    uint32_t dwDeviceID = 0;
    double dLatitude = 0;
    double dLongitude = 0;
    double dHeight = 0;
    uint64_t qwLocationTime = 0;
    uint32_t dwValueA = 0;
    uint32_t dwValueB = 0;
    int iTrailingIndex = 0;
    uint32_t dwTrailingWord = 0;
};

// A playback agent's location: the recorded location with the session's
// device identifier.
struct SPlaybackStatus {
    std::vector<uint32_t> route;  // the monitors chain, next hop first
    SLocationRecord location;  // its time is the status timestamp
    uint32_t dwStatusValue1 = 0;  // playback index
    uint32_t dwStatusValue2 = 0;  // command index
    int iDeliveryMode = 0;  // machine role
};

struct SMeasurements {
    uint32_t dwDeviceID = 0;
    uint32_t dwFlags = 0;
    double dMeasurement1 = 0;  // travels in hundredths
    double dMeasurement2 = 0;  // travels in ten-thousandths
    uint32_t dwDeviceValue2 = 0;
};

struct SDeviceRecord {
    uint32_t dwDeviceID = 0;
    uint32_t dwFlags = 0;
    uint32_t dwValue1 = 0;
    uint8_t bySmall[4] = {0, 0, 0, 0};
    const uint8_t* pPayload = nullptr;  // at most 255 bytes
    int iPayloadLength = 0;
};

struct SMissingPacketsRequest {
    uint32_t dwDeviceID = 0;
    int iChannelType = 0;
    int iChannelIndex = 0;
    uint32_t dwFirstMissing = 0;
    uint32_t dwMissingCount = 0;
};

struct SDeviceTwoValues {
    int iKind = 0;  // 1 for the two-value packet
    uint32_t dwDeviceID = 0;
    uint16_t wValue1 = 0;
    uint16_t wValue2 = 0;
};

struct SRecord8 {
    uint32_t dwFlags = 0;
    uint32_t dwValue1 = 0;
    uint32_t dwValue2 = 0;
    uint32_t dwValue3 = 0;
    uint64_t qwValue4 = 0;
    uint64_t qwValue5 = 0;
    uint64_t qwValue6 = 0;
};
