#pragma once
// Told each matching pair of times the global time client learns.
#include <cstdint>

class ITimestampSyncProbe {
public:
    // The server's midpoint as an NTP timestamp (less 2^63 for present-day
    // times) and the local clock's time at the same instant, microseconds
    // since 1601-01-01 UTC.
    virtual void OnTimestampSync(uint64_t ullServerMidpoint, int64_t llLocalMidpoint) = 0;

protected:
    ~ITimestampSyncProbe() = default;
};
