/*
 * Checks the system clock against itself and then swaps in a constant source to show that all
 * three queries go through it. The source is a process-wide setting, so the second test puts the
 * system clock back before its own source goes out of scope.
 */
#include "platform/RawClock.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

class CConstantClock : public IRawClockSource {
public:
    bool QueryFrequency(int64_t* pTicksPerSecond) override
    {
        *pTicksPerSecond = 1234;
        // False together with a written frequency lets the test see that both pass through
        // unchanged.
        return false;
    }
    int64_t QueryCounter() override { return -42; }
    uint32_t QueryTickCount() override { return 0xFFFFFFFFu; }
};

TEST(RawClock, SystemClockIsNanosecondCounterWithMillisecondTicks)
{
    int64_t frequency = 0;
    ASSERT_TRUE(PlatformQueryPerformanceFrequency(&frequency));
    EXPECT_EQ(frequency, 1000000000);
    const int64_t first = PlatformQueryPerformanceCounter();
    // Read between two counter values, so it must lie between them. The extra 1 allows for a
    // crossed millisecond: from 5999999 ns to 6000100 ns is less than 1 ms, yet the count goes
    // from 5 to 6. Unsigned subtraction keeps this true when the 32-bit count wraps.
    const uint32_t ticks = PlatformGetTickCount();
    const int64_t second = PlatformQueryPerformanceCounter();
    EXPECT_GE(second, first);
    // The tick count is the same clock in milliseconds, cut to 32 bits.
    EXPECT_LE(static_cast<uint32_t>(ticks - static_cast<uint32_t>(first / 1000000)),
              static_cast<uint32_t>((second - first) / 1000000 + 1));
}

TEST(RawClock, SourceReplacesAndNullRestores)
{
    CConstantClock clock;
    PlatformSetRawClockSource(&clock);
    int64_t frequency = 0;
    EXPECT_FALSE(PlatformQueryPerformanceFrequency(&frequency));
    EXPECT_EQ(frequency, 1234);
    EXPECT_EQ(PlatformQueryPerformanceCounter(), -42);
    EXPECT_EQ(PlatformGetTickCount(), 0xFFFFFFFFu);
    PlatformSetRawClockSource(nullptr);
    EXPECT_TRUE(PlatformQueryPerformanceFrequency(&frequency));
    EXPECT_EQ(frequency, 1000000000);
    EXPECT_GT(PlatformQueryPerformanceCounter(), 0);
}

} // namespace
