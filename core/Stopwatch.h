#pragma once
// Running time on the raw clock that never moves backwards: a step of the
// clock that is not forward (a jump back, a wrap of the tick count) adds
// nothing, so such a jump costs at most the time between two readings.
// Not locked: the owner reads it under its own lock.
#include "core/RawTime.h"

#include <cstdint>

class CStopwatch : public CRawTime {
public:
    // Resets to zero and starts.
    void Start();
    // Freezes the time; returns the low 32 bits of the raw time now, or 0
    // (and changes nothing) when not running.
    uint32_t Stop();
    int64_t GetElapsedRaw();
    int64_t GetElapsedMicroseconds();
    // The raw reading at which that many microseconds from now have passed.
    int64_t GetRawAfter(int64_t microseconds);
    // True when more than that many microseconds have run (at once for 0 or less).
    bool HasElapsed(int64_t microseconds);
    // Drops the time since the last reading.
    void SkipToNow();

private:
    // Adds the forward step of the clock since the last update; returns now.
    int64_t Update();

    bool m_bRunning = false;
    int64_t m_lastRaw = 0;
    int64_t m_accumulated = 0;
};
