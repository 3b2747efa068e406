/*
 * Checks the raw time base, its conversions to and from microseconds, and the stopwatch built on
 * them. A fake clock supplies the frequency and readings, so each expected value can be worked out
 * exactly. The time base has two modes: a performance counter of at least 1 MHz counts in whole
 * ticks per microsecond, anything else falls back to a millisecond tick count. Tests choose the
 * mode through UseClock, then move the clock by hand between calls. The last test runs on the
 * system clock instead.
 */
#include "core/RawTime.h"
#include "core/Stopwatch.h"
#include "platform/RawClock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

class CFakeClock : public IRawClockSource {
public:
    // Reports the frequency even when it returns false, so a test can show that a usable frequency
    // is ignored without a counter.
    bool QueryFrequency(int64_t* pTicksPerSecond) override
    {
        *pTicksPerSecond = frequency;
        return bHasCounter;
    }
    int64_t QueryCounter() override { return counter; }
    uint32_t QueryTickCount() override { return tickCount; }

    bool bHasCounter = true;
    int64_t frequency = 1000000;
    int64_t counter = 0;
    uint32_t tickCount = 0;
};

// Puts a fake clock under the time base and restores the system clock after.
class RawTimeTest : public ::testing::Test {
protected:
    void UseClock(bool bHasCounter, int64_t frequency)
    {
        m_clock.bHasCounter = bHasCounter;
        m_clock.frequency = frequency;
        PlatformSetRawClockSource(&m_clock);
        // The mode and tick ratio depend on the source, so the time base must be set up again
        // after each change of clock or frequency.
        CRawTime::ReinitialiseForTesting();
    }
    void TearDown() override
    {
        // The source goes back first; reinitialising before that would set the time base up from
        // the fake clock again.
        PlatformSetRawClockSource(nullptr);
        CRawTime::ReinitialiseForTesting();
    }

    CFakeClock m_clock;
};

constexpr int64_t kHourMicroseconds = 3600LL * 1000000;

TEST_F(RawTimeTest, LowFrequencyUsesMillisecondTickCount)
{
    // 999999 is the highest frequency that still falls back, as it gives less than one whole tick
    // per microsecond. The last case has a fast frequency but no counter.
    struct Case {
        bool bHasCounter;
        int64_t frequency;
    } cases[] = {{true, 999999}, {true, 32768}, {true, 0}, {true, -5000000}, {false, 10000000}};
    for (const Case& c : cases) {
        UseClock(c.bHasCounter, c.frequency);
        m_clock.counter = 123456789;
        m_clock.tickCount = 0xFFFFFFF0u;
        EXPECT_EQ(GetRawTime(), 0xFFFFFFF0LL) << c.frequency;  // zero-extended
        EXPECT_EQ(RawTimeToMicroseconds(5), 5000) << c.frequency;
        // Division by 1000 truncates toward zero, so 5999 gives 5 and -1999 gives -1, not -2.
        EXPECT_EQ(MicrosecondsToRawTime(5999), 5) << c.frequency;
        EXPECT_EQ(MicrosecondsToRawTime(-1999), -1) << c.frequency;
    }
}

TEST_F(RawTimeTest, CounterConversionsUseWholeTicksPerMicrosecond)
{
    struct Case {
        int64_t frequency;
        int64_t raw;
        int64_t microseconds;     // RawTimeToMicroseconds(raw)
        int64_t rawOfMicroseconds;  // MicrosecondsToRawTime(microseconds)
    } cases[] = {
        {1000000, 7, 7, 7},
        {1000000000, 2500, 2, 2000},
        // 2.5 MHz truncates to 2 ticks per microsecond: readings run fast.
        {2500000, 25, 12, 24},
        {3579545, -10, -3, -9},
    };
    // Both directions truncate, so a round trip can lose ticks: 3579545 Hz gives 3 ticks per
    // microsecond, -10 raw becomes -3 microseconds, and that converts back to -9.
    for (const Case& c : cases) {
        UseClock(true, c.frequency);
        m_clock.counter = 42;
        m_clock.tickCount = 7;
        EXPECT_EQ(GetRawTime(), 42) << c.frequency;
        EXPECT_EQ(RawTimeToMicroseconds(c.raw), c.microseconds) << c.frequency;
        EXPECT_EQ(MicrosecondsToRawTime(c.microseconds), c.rawOfMicroseconds) << c.frequency;
    }
}

TEST_F(RawTimeTest, ConversionsSaturateInsteadOfOverflowing)
{
    const int64_t kMax = std::numeric_limits<int64_t>::max();
    const int64_t kMin = std::numeric_limits<int64_t>::min();
    // At 1000 ticks per microsecond the product would leave the 64-bit range, so the result stops
    // at the limit.
    UseClock(true, 1000000000);
    EXPECT_EQ(MicrosecondsToRawTime(kMax), kMax);
    EXPECT_EQ(MicrosecondsToRawTime(kMin), kMin);
    // 1000 Hz selects the millisecond mode, where the overflow lies in the other direction: raw
    // values are multiplied by 1000.
    UseClock(true, 1000);
    EXPECT_EQ(RawTimeToMicroseconds(kMax / 10), kMax);
    EXPECT_EQ(RawTimeToMicroseconds(kMin / 10), kMin);

    CStopwatch watch;
    watch.Start();
    EXPECT_EQ(watch.GetRawAfter(kMax), kMax / 1000);
    EXPECT_FALSE(watch.HasElapsed(kMax));
}

TEST_F(RawTimeTest, NewStopwatchIsStoppedAtZero)
{
    UseClock(true, 1000000);
    m_clock.counter = 1000;
    CStopwatch watch;
    // A limit of zero or less counts as elapsed even when no time was measured; a positive limit
    // must be exceeded.
    EXPECT_TRUE(watch.HasElapsed(0));
    EXPECT_TRUE(watch.HasElapsed(-5));
    EXPECT_FALSE(watch.HasElapsed(1));
    m_clock.counter = 5000;
    EXPECT_EQ(watch.GetElapsedRaw(), 0);
    EXPECT_EQ(watch.Stop(), 0u);
    EXPECT_EQ(watch.GetRawAfter(30), 30);
}

TEST_F(RawTimeTest, StopwatchCountsCounterTicksAndFreezesOnStop)
{
    UseClock(true, 4000000);  // 4 ticks per microsecond
    // Starts above 32 bits, so a reading cut to 32 bits on the way would show up in the results.
    m_clock.counter = 0x1'0000'0010LL;
    CStopwatch watch;
    watch.Start();
    EXPECT_FALSE(watch.HasElapsed(1000));
    m_clock.counter += 4000;
    EXPECT_FALSE(watch.HasElapsed(1000));  // exactly 1000 us is not more
    m_clock.counter += 1;
    EXPECT_TRUE(watch.HasElapsed(1000));
    EXPECT_EQ(watch.GetElapsedRaw(), 4001);
    EXPECT_EQ(watch.GetElapsedMicroseconds(), 1000);
    // 4001 ticks elapsed plus 10 microseconds at 4 ticks each.
    EXPECT_EQ(watch.GetRawAfter(10), 4041);

    m_clock.counter += 3;
    // Stop returns the low 32 bits of the reading: 0x10 + 4004 = 4020. A second Stop returns 0 and
    // leaves the elapsed time alone.
    EXPECT_EQ(watch.Stop(), static_cast<uint32_t>(m_clock.counter));
    m_clock.counter += 100000;
    EXPECT_EQ(watch.GetElapsedRaw(), 4004);
    EXPECT_EQ(watch.Stop(), 0u);
    EXPECT_EQ(watch.GetElapsedRaw(), 4004);

    watch.Start();
    EXPECT_EQ(watch.GetElapsedRaw(), 0);
}

TEST_F(RawTimeTest, StopwatchInTickCountModeComparesMilliseconds)
{
    UseClock(true, 32768);
    m_clock.tickCount = 500;
    CStopwatch watch;
    watch.Start();
    EXPECT_FALSE(watch.HasElapsed(1000));
    // One tick is 1000 microseconds. A limit of 1000 is one tick and not yet exceeded, while 999
    // truncates to zero ticks and is.
    m_clock.tickCount = 501;
    EXPECT_FALSE(watch.HasElapsed(1000));
    EXPECT_TRUE(watch.HasElapsed(999));
    m_clock.tickCount = 502;
    EXPECT_TRUE(watch.HasElapsed(1000));
    EXPECT_EQ(watch.GetElapsedMicroseconds(), 2000);
    // Two ticks elapsed plus 1999 / 1000 = 1.
    EXPECT_EQ(watch.GetRawAfter(1999), 3);
}

TEST_F(RawTimeTest, BackwardJumpOfAnHourAddsNothingAndLaterStepsCount)
{
    UseClock(true, 10000000);  // 10 ticks per microsecond
    // Fifty hours in ticks, so that the hour taken off below leaves the counter positive.
    m_clock.counter = 50 * 10 * kHourMicroseconds;
    CStopwatch watch;
    watch.Start();
    m_clock.counter += 10 * 1000;
    EXPECT_EQ(watch.GetElapsedMicroseconds(), 1000);
    // The stopwatch adds up steps between readings. A backward step adds nothing but becomes the
    // new starting point, so the next 500 microseconds count in full.
    m_clock.counter -= 10 * kHourMicroseconds;
    EXPECT_EQ(watch.GetElapsedMicroseconds(), 1000);
    EXPECT_FALSE(watch.HasElapsed(1001));
    m_clock.counter += 10 * 500;
    EXPECT_EQ(watch.GetElapsedMicroseconds(), 1500);
    // Jumping forward again to where the clock was counts as a forward step;
    // only the step that went back was lost.
    m_clock.counter += 10 * kHourMicroseconds;
    EXPECT_EQ(watch.GetElapsedMicroseconds(), 1500 + kHourMicroseconds);
}

TEST_F(RawTimeTest, TickCountWrapAddsNothing)
{
    UseClock(false, 0);
    m_clock.tickCount = 0xFFFFFF00u;
    CStopwatch watch;
    watch.Start();
    m_clock.tickCount = 0xFFFFFFFFu;
    EXPECT_EQ(watch.GetElapsedRaw(), 0xFF);
    // The wrapped count looks like a step back, so the 17 milliseconds across the wrap are lost;
    // the next reading adds 0x20 - 0x10.
    m_clock.tickCount = 0x10u;
    EXPECT_EQ(watch.GetElapsedRaw(), 0xFF);
    m_clock.tickCount = 0x20u;
    EXPECT_EQ(watch.GetElapsedRaw(), 0xFF + 0x10);
}

TEST_F(RawTimeTest, SkipToNowDropsTimeSinceLastReading)
{
    UseClock(true, 1000000);
    m_clock.counter = 100;
    CStopwatch watch;
    watch.SkipToNow();  // stopped: nothing to skip
    m_clock.counter = 200;
    EXPECT_EQ(watch.GetElapsedRaw(), 0);
    watch.Start();
    m_clock.counter = 250;
    EXPECT_EQ(watch.GetElapsedRaw(), 50);
    m_clock.counter = 900;
    // Drops the 650 ticks since the reading at 250. The 50 already counted stay, and the 10 after
    // the skip bring the total to 60.
    watch.SkipToNow();
    m_clock.counter = 910;
    EXPECT_EQ(watch.GetElapsedRaw(), 60);
}

TEST_F(RawTimeTest, SystemClockUsesTheCounter)
{
    CRawTime::ReinitialiseForTesting();
    int64_t frequency = 0;
    ASSERT_TRUE(PlatformQueryPerformanceFrequency(&frequency));
    // One second converts exactly in both directions only if the system's frequency is a whole
    // multiple of 1 MHz, which this test relies on.
    EXPECT_EQ(RawTimeToMicroseconds(frequency), 1000000);
    EXPECT_EQ(MicrosecondsToRawTime(1000000), frequency);
    CStopwatch watch;
    watch.Start();
    const int64_t first = GetRawTime();
    EXPECT_GE(GetRawTime(), first);
    EXPECT_GE(watch.GetElapsedRaw(), 0);
}

} // namespace
