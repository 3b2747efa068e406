#pragma once
// One listed event of an events history.
#include <cstdint>

#include "records/messages/CaptureDeviceEvent.h"

struct SEventHistoryEntry {
    int32_t Sequence = 0;  // running number given by the history, from 1
    uint64_t Time = 0;     // UTC FILETIME ticks
    SCaptureDeviceEvent Event;
};
