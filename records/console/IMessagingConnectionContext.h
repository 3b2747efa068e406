#pragma once
// What the records ask of one messaging connection, which lives higher up:
// whether its user may reach a device.
#include <cstdint>

#include "records/console/AccessLevel.h"

class IMessagingConnectionContext {
public:
    // True when the connection's user may access the device at least at
    // that level.
    virtual bool HasDeviceAccess(int32_t iDeviceID, AccessLevel level) = 0;

protected:
    ~IMessagingConnectionContext() = default;
};
