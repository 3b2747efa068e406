#pragma once
// The one raw clock of all interval timing: the high-resolution counter when
// it ticks at least once per microsecond, else the millisecond tick count.
// The choice is made once per process, on the first construction of a
// CRawTime (every stopwatch is one) or the first clock reading.
#include <cstdint>

class CRawTime {
public:
    CRawTime();
    ~CRawTime() = default;

    // Makes the choice again from the current clock source. Only for tests
    // that replace the source (PlatformSetRawClockSource); readings taken
    // before the call are not comparable with later ones.
    static void ReinitialiseForTesting();

protected:
    // True when raw times are counter ticks, false for milliseconds.
    static bool IsCounterUsed();
};

// Counter ticks, or milliseconds when the counter is not used.
int64_t GetRawTime();
int64_t RawTimeToMicroseconds(int64_t raw);
int64_t MicrosecondsToRawTime(int64_t microseconds);
