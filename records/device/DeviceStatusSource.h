#pragma once
// What the records ask of the relay core, which lives higher up: the status
// record it keeps for a device.
#include <cstdint>

class CCaptureDeviceStatus;

class IDeviceStatusSource {
public:
    // Copies the kept status of the device (the local device first, then
    // the connected ones); false when the device is unknown.
    virtual bool GetDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& status) = 0;

protected:
    ~IDeviceStatusSource() = default;
};
