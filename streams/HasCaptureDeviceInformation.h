#pragma once
// The records of a device channel or of a device served inside the
// program. Each getter returns the record held inside the object, not a
// copy, without taking a lock; valid while the caller holds a reference.
#include "core/Sticky.h"

class CCaptureDeviceConfiguration;
class CCaptureDeviceRules;
class CCaptureDeviceStatus;
class CCaptureDeviceStatusExtension;
class CGeoFencesList;

class IHasCaptureDeviceInformation : public virtual ISticky {
public:
    virtual CCaptureDeviceConfiguration* GetConfiguration() = 0;
    virtual CCaptureDeviceStatus* GetStatus() = 0;
    virtual CCaptureDeviceRules* GetRules() = 0;
    virtual CCaptureDeviceStatusExtension* GetStatusExtension() = 0;
    virtual CGeoFencesList* GetGeoFences() = 0;
};
