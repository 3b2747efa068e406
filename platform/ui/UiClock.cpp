/*
 * Gives timers their milliseconds, from the clock that UiSetClock installed or else from the
 * platform's performance counter.
 */
#include "platform/ui/UiClock.h"

#include <atomic>

#include "platform/RawClock.h"

namespace {

std::atomic<IUiClock*> g_pClock{nullptr};

uint64_t RawClockMilliseconds(bool bRoundUp)
{
    int64_t frequency = 0;
    // Without a usable frequency the tick count serves, a whole millisecond up when rounding.
    if (!PlatformQueryPerformanceFrequency(&frequency) || frequency <= 0)
        return PlatformGetTickCount() + (bRoundUp ? 1 : 0);
    // 128 bits keep the product from overflowing. At 3,000,000 ticks a second, 10,000 ticks are
    // 3.33 ms: 3 cut down, 4 rounded up.
    const __int128 scaled = static_cast<__int128>(PlatformQueryPerformanceCounter()) * 1000;
    return static_cast<uint64_t>(bRoundUp ? (scaled + frequency - 1) / frequency : scaled / frequency);
}

} // namespace

void UiSetClock(IUiClock* pClock)
{
    g_pClock.store(pClock, std::memory_order_release);
}

uint64_t UiNowMilliseconds()
{
    if (IUiClock* pClock = g_pClock.load(std::memory_order_acquire))
        return pClock->NowMilliseconds();
    return RawClockMilliseconds(false);
}

uint64_t UiNowMillisecondsRoundedUp()
{
    if (IUiClock* pClock = g_pClock.load(std::memory_order_acquire))
        return pClock->NowMilliseconds();
    return RawClockMilliseconds(true);
}
