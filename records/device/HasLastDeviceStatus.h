#pragma once
// What the records ask of the owner of the devices' last known records
// (the relay core, or the console's device cache), which lives higher up.
#include <cstdint>
#include <string>

class CCaptureDeviceStatus;

class IHasLastDeviceStatus {
public:
    // A copy of the device's last known status record; false when none.
    virtual bool GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& status) = 0;
    // The name of the device's geofence of that index; false when the
    // device or the fence is missing.
    virtual bool GetDeviceFenceName(int32_t iDeviceID, int32_t iFenceIndex, std::wstring& name) = 0;

protected:
    ~IHasLastDeviceStatus() = default;
};
