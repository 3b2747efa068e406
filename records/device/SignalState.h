#pragma once
// The state of a video channel's input signal.
#include <cstdint>

#include "records/xml/RecordSync.h"

enum ESignalState : int32_t {
    SignalStateUnknown = 0,
    SignalStateMissing = 1,
    SignalStateDetected = 2,
};

constexpr int32_t g_nSignalStateNames = 3;
extern const SEnumNameRow g_aSignalStateNames[g_nSignalStateNames];
