#pragma once
// Sleeping that leaves a trace: a state report taken meanwhile shows the
// thread in the frame "SlMS" with the time it sleeps.
#include <cstdint>

void SleepMilliseconds(uint32_t dwMilliseconds);
// Whole milliseconds of the time (999 us sleep 0 ms, a yield); a negative
// time sleeps 0 ms.
void SleepMicroseconds(int64_t microseconds);
// Gives the processor to another thread; the label only names the call site.
bool YieldThread(const char* szLabel);
