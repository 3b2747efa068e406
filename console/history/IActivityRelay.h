#pragma once
// What the historic activity window asks of the relay core, so that its
// tests can stand in for it; CActivityRelay answers from the real one.
#include <cstdint>
#include <string>

class IRelayTransferServices;
struct SCaptureDeviceCommand;

class IActivityRelay {
public:
    // Where the download dialog fetches files; null while there is none.
    virtual IRelayTransferServices* GetTransferServices() = 0;
    virtual bool IsDeviceCommandAllowed(const SCaptureDeviceCommand& command) = 0;
    // The address text (UTF-8) the connection reports of its peer; false
    // when the connection is unknown or reports none.
    virtual bool GetRemoteAddressText(int32_t iConnectionID, std::string& text) = 0;

protected:
    ~IActivityRelay() = default;
};
