#pragma once
// The raw interval clock: a high-resolution counter and a millisecond tick
// count. Both are monotonic; tests replace the source to give the time base a
// low frequency or to make the clock jump.
#include <cstdint>

class IRawClockSource {
public:
    virtual ~IRawClockSource() = default;
    // Ticks per second of the counter; false when there is no counter.
    virtual bool QueryFrequency(int64_t* pTicksPerSecond) = 0;
    virtual int64_t QueryCounter() = 0;
    // Milliseconds since an arbitrary start, wrapping at 2^32.
    virtual uint32_t QueryTickCount() = 0;
};

bool PlatformQueryPerformanceFrequency(int64_t* pTicksPerSecond);
int64_t PlatformQueryPerformanceCounter();
uint32_t PlatformGetTickCount();

// Replaces the source of the three calls above; null restores the system clock.
// The caller keeps ownership and keeps the source alive while it is set.
void PlatformSetRawClockSource(IRawClockSource* pSource);
