#pragma once
// The clock that timers read: the raw interval clock by default, a fake
// clock in tests.
#include <cstdint>

class IUiClock {
public:
    virtual ~IUiClock() = default;
    // Milliseconds since an arbitrary start; never goes back.
    virtual uint64_t NowMilliseconds() = 0;
};

// Null restores the raw clock. The caller keeps the clock alive while set.
void UiSetClock(IUiClock* pClock);
// The raw clock's reading cut down, and rounded up: a timer due at the
// rounded-up start plus its period, checked against the cut-down reading,
// never fires before its period has passed.
uint64_t UiNowMilliseconds();
uint64_t UiNowMillisecondsRoundedUp();
