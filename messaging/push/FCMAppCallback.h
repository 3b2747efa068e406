#pragma once
// What a push client reports up to the relay core.
#include <string>

class CJSONObject;

class IFCMAppCallback {
public:
    // A device's upstream message (one with a "category"), its data object.
    virtual void OnFcmMessageFromDevice(const std::string& applicationName, const std::string& deviceToken,
                                      const CJSONObject& data) = 0;
    // The push service refused a message for the device (a "nack").
    virtual void OnFcmDeviceUnreachable(const std::string& applicationName, const std::string& deviceToken) = 0;

protected:
    ~IFCMAppCallback() = default;
};
