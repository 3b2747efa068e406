#pragma once
// What the recorders collection and the recorders ask of the relay core.
#include <cstdint>

#include "streams/RelayDeviceServices.h"

class CMediaRecorderConfiguration;

class IRelayRecordingServices : public virtual IRelayDeviceServices {
public:
    // Tells the monitors the recordings list of this side.
    virtual void BroadcastRecordingStatus() = 0;
    // The local device handlers learn of a recording change (manual flag).
    virtual int HandleLocalRecordingStateChange(int iValue) = 0;
    // The configuration inside the recorders collection; null without one.
    virtual CMediaRecorderConfiguration* GetRecordingConfiguration() = 0;
    // A recording write failed: the storage state becomes iState (3 "Full"
    // or 5 "Faulty") only while it is 1 "OK" or 4 "Limited", in one step
    // with the storage thread's own changes. The state found.
    virtual int32_t SetFailedStorageState(int32_t iState) = 0;
};
