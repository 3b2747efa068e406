#pragma once
// Turns a tracker's IMEI into a device of the system: the device's records
// for that IMEI. The system installs none; without one every tracker
// message is only logged.
#include <string>

#include "core/Sticky.h"

class IHasCaptureDeviceInformation;

class ITrackerDeviceInformationProvider : public virtual ISticky {
public:
    // The device's records with a reference for the caller, or null for an
    // IMEI it does not know.
    virtual IHasCaptureDeviceInformation* FindTrackerDevice(const std::string& imei) = 0;
};
