/*
 * Provides interval time from one of two clocks, the performance counter or the millisecond tick
 * count, and converts it to and from microseconds. Each entry point first makes sure that the
 * choice has been made, and the conversions follow that same choice, so a raw value has meaning
 * only together with it. Multiplications that overflow stop at the limits of int64_t.
 */
#include "core/RawTime.h"

#include "platform/RawClock.h"

#include <atomic>
#include <limits>
#include <mutex>

namespace {

// Process-wide state. Atomics so that a clock reading on any thread sees a
// complete choice; written under g_initMutex.
std::atomic<bool> g_bInitialised{false};
std::atomic<bool> g_bUseCounter{false};
std::atomic<int64_t> g_frequency{0};
// 0 unless the counter is used.
std::atomic<int64_t> g_ticksPerMicrosecond{0};
std::mutex g_initMutex;

void Initialise(bool bAgain)
{
    std::lock_guard<std::mutex> lock(g_initMutex);
    // Threads that arrive together queue on the mutex; the later ones find the choice made and
    // leave it.
    if (!bAgain && g_bInitialised.load(std::memory_order_relaxed))
        return;
    int64_t frequency = 0;
    int64_t ticksPerMicrosecond = 0;
    if (PlatformQueryPerformanceFrequency(&frequency)) {
        // 10000000 ticks per second give 10 per microsecond; 999999 give 0, which selects the tick
        // count.
        ticksPerMicrosecond = frequency / 1000000;
        // A source that reports a negative frequency has no usable counter.
        if (ticksPerMicrosecond < 0)
            ticksPerMicrosecond = 0;
    } else {
        frequency = 0;
    }
    g_frequency.store(frequency, std::memory_order_relaxed);
    g_ticksPerMicrosecond.store(ticksPerMicrosecond, std::memory_order_relaxed);
    g_bUseCounter.store(ticksPerMicrosecond != 0, std::memory_order_relaxed);
    // Stored last with release, so a thread that reads true with acquire also sees the three
    // values above.
    g_bInitialised.store(true, std::memory_order_release);
}

inline void EnsureInitialised()
{
    if (!g_bInitialised.load(std::memory_order_acquire))
        Initialise(false);
}

int64_t SaturatingMultiply(int64_t a, int64_t b)
{
    int64_t result = 0;
    if (!__builtin_mul_overflow(a, b, &result))
        return result;
    // An overflow needs two non-zero factors, so their signs alone tell the direction.
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

} // namespace

CRawTime::CRawTime()
{
    EnsureInitialised();
}

void CRawTime::ReinitialiseForTesting()
{
    Initialise(true);
}

bool CRawTime::IsCounterUsed()
{
    EnsureInitialised();
    return g_bUseCounter.load(std::memory_order_relaxed);
}

int64_t GetRawTime()
{
    EnsureInitialised();
    if (g_bUseCounter.load(std::memory_order_relaxed))
        return PlatformQueryPerformanceCounter();
    return static_cast<int64_t>(PlatformGetTickCount());
}

int64_t RawTimeToMicroseconds(int64_t raw)
{
    EnsureInitialised();
    const int64_t ticksPerMicrosecond = g_ticksPerMicrosecond.load(std::memory_order_relaxed);
    if (ticksPerMicrosecond != 0)
        return raw / ticksPerMicrosecond;
    return SaturatingMultiply(raw, 1000);
}

int64_t MicrosecondsToRawTime(int64_t microseconds)
{
    EnsureInitialised();
    if (g_bUseCounter.load(std::memory_order_relaxed))
        return SaturatingMultiply(microseconds, g_ticksPerMicrosecond.load(std::memory_order_relaxed));
    return microseconds / 1000;
}
