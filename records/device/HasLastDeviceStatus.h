#pragma once
// What the records and the console ask of the owner of the devices' last
// known records (the relay core, or the console's device cache), which lives
// higher up. Each answer is a copy; false when there is none.
#include <cstdint>
#include <string>

class CCaptureDeviceConfiguration;
class CCaptureDeviceStatus;
class CGeoFencesList;
class CMemBlockPtr;

class IHasLastDeviceStatus {
public:
    virtual bool GetLastDeviceConfiguration(int32_t iDeviceID, CCaptureDeviceConfiguration& configuration) = 0;
    virtual bool GetLastDeviceGeoFences(int32_t iDeviceID, CGeoFencesList& fences) = 0;
    // The Name of the device's last status.
    virtual bool GetLastDeviceName(int32_t iDeviceID, std::wstring& name) = 0;
    // The image bytes, its extension (dot included) and the lower-case MD5
    // hex of the bytes (empty for an empty image).
    virtual bool GetLastDeviceSelfImage(int32_t iDeviceID, CMemBlockPtr& image, std::wstring& extension,
                                        std::string& hash) = 0;
    virtual bool GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& status) = 0;
    // The name of the device's geofence of that index; false when the
    // device or the fence is missing.
    virtual bool GetLastDeviceFenceName(int32_t iDeviceID, int32_t iFenceIndex, std::wstring& name) = 0;

protected:
    ~IHasLastDeviceStatus() = default;
};
