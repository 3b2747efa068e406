/*
 * Serves counter, frequency and tick count from CLOCK_MONOTONIC, or from a replacement source held
 * in one atomic pointer that each call loads afresh; frequency and counter belong together, so a
 * source should be set before either is used.
 */
#include "platform/RawClock.h"

#include <atomic>
#include <ctime>

namespace {

std::atomic<IRawClockSource*> g_pClockSource{nullptr};

int64_t MonotonicNanoseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

} // namespace

bool PlatformQueryPerformanceFrequency(int64_t* pTicksPerSecond)
{
    if (IRawClockSource* pSource = g_pClockSource.load(std::memory_order_acquire))
        return pSource->QueryFrequency(pTicksPerSecond);
    *pTicksPerSecond = 1000000000LL;
    return true;
}

int64_t PlatformQueryPerformanceCounter()
{
    if (IRawClockSource* pSource = g_pClockSource.load(std::memory_order_acquire))
        return pSource->QueryCounter();
    return MonotonicNanoseconds();
}

uint32_t PlatformGetTickCount()
{
    if (IRawClockSource* pSource = g_pClockSource.load(std::memory_order_acquire))
        return pSource->QueryTickCount();
    // The cast keeps the low 32 bits, so the count wraps after about 49.7 days; unsigned
    // differences stay right across one wrap.
    return static_cast<uint32_t>(MonotonicNanoseconds() / 1000000LL);
}

void PlatformSetRawClockSource(IRawClockSource* pSource)
{
    g_pClockSource.store(pSource, std::memory_order_release);
}
