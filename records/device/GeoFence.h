#pragma once
// One named polygon on the map and what the device does on entering or
// leaving it.
#include <cstdint>
#include <string>
#include <vector>

struct SGeoFenceVertex {
    double Latitude = 0.0;   // degrees
    double Longitude = 0.0;  // degrees

    bool operator==(const SGeoFenceVertex&) const = default;
};

struct SFenceAlarmAction {
    int32_t OutputPortIndex = -1;  // -1: no output port
    int32_t OutputPortValue = 0;
    bool SMS = false;              // send a phone text message
    bool Alarm = false;            // raise an alarm

    bool operator==(const SFenceAlarmAction&) const = default;
};

struct SGeoFence {
    std::wstring Name;
    int32_t Color = 0;     // 0x00BBGGRR
    bool Inside = false;   // the device is inside this fence
    std::vector<SGeoFenceVertex> Boundary;  // polygon corners in order
    SFenceAlarmAction Entry;
    SFenceAlarmAction Exit;

    bool operator==(const SGeoFence&) const = default;
};
