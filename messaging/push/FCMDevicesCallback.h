#pragma once
// What the push devices map reports up to the relay core.
#include <cstdint>
#include <string>

class IFCMDevicesCallback {
public:
    virtual void OnFcmDeviceRemoved(int32_t iDeviceID, const std::string& reason) = 0;

protected:
    ~IFCMDevicesCallback() = default;
};
