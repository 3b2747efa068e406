#pragma once
// One buffered or parsed line of a locations log.
#include <cstdint>

#include "records/history/DeviceLocation.h"

struct SLocationHistoryEntry {
    int32_t Sequence = 0;
    // UTC FILETIME ticks; 0 stands for no entry.
    uint64_t Time = 0;
    SDeviceLocation Location;
};
