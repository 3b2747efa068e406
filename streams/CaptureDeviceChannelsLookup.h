#pragma once
// Finds the channel of a connected device (the relay core's registry).
#include <cstdint>

#include "core/StickyHolder.h"

class CCaptureDeviceChannel;

class ICaptureDeviceChannelsLookup {
public:
    // The channel with a reference in the holder (what it held is
    // released); null when the device is not connected.
    virtual CCaptureDeviceChannel* FindDevice(int32_t iDeviceID, CStickyPtr<CCaptureDeviceChannel>& holder) = 0;

protected:
    ~ICaptureDeviceChannelsLookup() = default;
};
