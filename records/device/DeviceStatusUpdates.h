#pragma once
// The single changes a device reports between two full statuses, applied
// to the status kept for it so that monitors asking later see them. No
// update reports an error: anything out of range or unknown leaves the
// status as it was. The caller owns the status for the call (no lock).
#include "records/device/CaptureDeviceStatus.h"
#include "records/messages/CaptureDeviceEvent.h"
#include "records/messages/MonitorMessage.h"

struct SBinaryPacketFields;

// Binary packet type that carries a video channel's current rates.
constexpr int kChannelRatesPacketType = 34;

void ApplyEvent(CCaptureDeviceStatus& status, const SCaptureDeviceEvent& event);
// Control value, channel rates and encoder control value changes; true
// when a field changed.
bool ApplyMonitorMessage(CCaptureDeviceStatus& status, const SMonitorMessage& message);
// A rates packet: value 1 the video channel index (signed), value 2 the
// media stream destination, value 3 the frame rate, value 4 the bitrate
// (unsigned, 0 meaning no report). True when a field changed.
bool ApplyChannelRatesPacket(CCaptureDeviceStatus& status, const SBinaryPacketFields& packet);
