#pragma once
// What the recorders collection and the recorders ask of the relay core.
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
};
