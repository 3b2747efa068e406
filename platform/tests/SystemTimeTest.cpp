/*
 * Checks conversions between calendar fields, FILETIME counts (100 ns ticks since 1601, UTC) and
 * local time, as well as reading and setting the clock. Expected values are built from Unix
 * seconds, which FileTimeOf shifts to the 1601 epoch. Local time tests switch the process-wide TZ
 * through ScopedTimeZone, so they can't share the process with other threads that use the zone.
 * They depend on installed zone data, which HaveZone looks for first.
 */
#include "platform/SystemTime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace {

// Fields are narrowed without a range check, so tests can build invalid dates such as month 13.
// The day of the week stays 0.
SYSTEMTIME Make(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int ms = 0)
{
    SYSTEMTIME st{};
    st.wYear = static_cast<uint16_t>(year);
    st.wMonth = static_cast<uint16_t>(month);
    st.wDay = static_cast<uint16_t>(day);
    st.wHour = static_cast<uint16_t>(hour);
    st.wMinute = static_cast<uint16_t>(minute);
    st.wSecond = static_cast<uint16_t>(second);
    st.wMilliseconds = static_cast<uint16_t>(ms);
    return st;
}

// Ticks count forward from the second, also before 1970: -1 with 9990000 ticks is 23:59:59.999 on
// 1969-12-31.
uint64_t FileTimeOf(int64_t unixSeconds, uint64_t ticks = 0)
{
    return static_cast<uint64_t>(unixSeconds + kFileTimeToUnixEpochSeconds) * kFileTimeTicksPerSecond + ticks;
}

TEST(SystemTime, FileTimeAndSystemTimeRoundTrip)
{
    // Day of week counts from Sunday as 0, so 1601-01-01, a Monday, gives 1. The calendar repeats
    // every 400 years, and 30827 is 72 such cycles after 2027, so both years share their weekdays.
    struct Case {
        SYSTEMTIME st;
        uint64_t fileTime;
        int dayOfWeek;
    } cases[] = {
        {Make(1601, 1, 1), 0, 1},
        {Make(1970, 1, 1), FileTimeOf(0), 4},
        {Make(1969, 12, 31, 23, 59, 59, 999), FileTimeOf(-1, 9990000), 3},
        {Make(2024, 2, 29, 12, 34, 56, 789), FileTimeOf(1709210096, 7890000), 4},
        {Make(2100, 3, 1), FileTimeOf(4107542400), 1},
        {Make(30827, 12, 31, 23, 59, 59, 999), 0x7FFF35F4F06C58F0ULL, 5},  // as 2027-12-31
    };
    for (const Case& c : cases) {
        uint64_t fileTime = 0;
        ASSERT_TRUE(PlatformSystemTimeToFileTime(&c.st, &fileTime)) << c.st.wYear;
        EXPECT_EQ(fileTime, c.fileTime) << c.st.wYear;
        SYSTEMTIME back{};
        // A millisecond is 10000 ticks; 9999 extra must be cut off, not rounded up.
        ASSERT_TRUE(PlatformFileTimeToSystemTime(c.fileTime + 9999, &back));  // below a millisecond
        EXPECT_EQ(back.wYear, c.st.wYear);
        EXPECT_EQ(back.wMonth, c.st.wMonth);
        EXPECT_EQ(back.wDay, c.st.wDay);
        EXPECT_EQ(back.wHour, c.st.wHour);
        EXPECT_EQ(back.wMinute, c.st.wMinute);
        EXPECT_EQ(back.wSecond, c.st.wSecond);
        EXPECT_EQ(back.wMilliseconds, c.st.wMilliseconds);
        EXPECT_EQ(back.wDayOfWeek, c.dayOfWeek) << c.st.wYear;
    }
    SYSTEMTIME st{};
    // The largest count with the top bit clear still converts, into year 30828, though the
    // opposite direction refuses that year. One tick more sets the top bit and fails.
    EXPECT_TRUE(PlatformFileTimeToSystemTime(0x7FFFFFFFFFFFFFFFULL, &st));
    EXPECT_EQ(st.wYear, 30828);
    EXPECT_FALSE(PlatformFileTimeToSystemTime(0x8000000000000000ULL, &st));
}

TEST(SystemTime, RejectsFieldsOutOfRange)
{
    // Each entry breaks one field. 2100 has no February 29 because it divides by 100 but not by
    // 400; 2000, used below, does have one.
    const SYSTEMTIME bad[] = {
        Make(1600, 12, 31), Make(30828, 1, 1),       Make(2023, 2, 29),          Make(2100, 2, 29),
        Make(2024, 4, 31),  Make(2024, 0, 1),        Make(2024, 13, 1),          Make(2024, 1, 0),
        Make(2024, 1, 1, 24), Make(2024, 1, 1, 0, 60), Make(2024, 1, 1, 0, 0, 60), Make(2024, 1, 1, 0, 0, 0, 1000),
    };
    for (const SYSTEMTIME& st : bad) {
        uint64_t fileTime = 0;
        EXPECT_FALSE(PlatformSystemTimeToFileTime(&st, &fileTime))
            << st.wYear << "-" << st.wMonth << "-" << st.wDay << " " << st.wHour << ":" << st.wMinute;
    }
    SYSTEMTIME st = Make(2000, 2, 29);
    st.wDayOfWeek = 6;  // ignored
    uint64_t fileTime = 0;
    EXPECT_TRUE(PlatformSystemTimeToFileTime(&st, &fileTime));
}

TEST(SystemTime, CurrentTimeMatchesRealtimeClock)
{
    // time() drops the fraction, so the upper bound is the following second and is exclusive.
    const uint64_t before = FileTimeOf(static_cast<int64_t>(time(nullptr)));
    const uint64_t now = PlatformGetSystemFileTime();
    const uint64_t after = FileTimeOf(static_cast<int64_t>(time(nullptr)) + 1);
    EXPECT_GE(now, before);
    EXPECT_LT(now, after);
}

TEST(SystemTime, SettingTheClockRefusesInvalidTimesAndUsesTheHook)
{
    // Validation comes before any attempt on the real clock.
    const SYSTEMTIME invalid = Make(2024, 2, 30, 12);
    EXPECT_FALSE(PlatformSetSystemTime(&invalid));

    // The hook is a plain function pointer, so its lambda can't capture; static locals are
    // reachable without a capture.
    static int s_calls = 0;
    static SYSTEMTIME s_seen{};
    PlatformSetSystemTimeHookForTesting([](const SYSTEMTIME* pSystemTime) {
        ++s_calls;
        s_seen = *pSystemTime;
        return true;
    });
    const SYSTEMTIME valid = Make(2031, 5, 6, 7, 8, 9);
    EXPECT_TRUE(PlatformSetSystemTime(&valid));
    EXPECT_EQ(s_calls, 1);
    EXPECT_EQ(s_seen.wYear, 2031);
    EXPECT_EQ(s_seen.wSecond, 9);
    // Removes the hook so that later calls in this process don't end up in it.
    PlatformSetSystemTimeHookForTesting(nullptr);
}

// Runs in the given time zone and restores the process zone after.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone)
    {
        // Copied into a string, because setenv may invalidate the pointer that getenv returned.
        if (const char* old = getenv("TZ"))
            m_old = old;
        setenv("TZ", zone, 1);
        // The C library caches the zone; tzset makes it read the changed TZ.
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (m_old)
            setenv("TZ", m_old->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Empty optional means TZ was unset, which differs from set but empty, so the destructor must
    // unset it again.
    std::optional<std::string> m_old;
};

// The C library may quietly fall back to UTC for an unknown zone, so look for the zone file before
// relying on it.
bool HaveZone(const char* zone)
{
    const char* dir = getenv("TZDIR");
    const std::string path = std::string(dir != nullptr ? dir : "/usr/share/zoneinfo") + "/" + zone;
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

// A macro because GTEST_SKIP and FAIL return from the function they stand in, which must be the
// test body. Missing zone data skips the test locally but fails it where CI is set.
#define REQUIRE_ZONE(zone)                                                   \
    do {                                                                     \
        if (!HaveZone(zone)) {                                               \
            if (getenv("CI") == nullptr)                                     \
                GTEST_SKIP() << "tzdata is not installed (no " << zone << ")"; \
            FAIL() << "tzdata is not installed (no " << zone << ")";         \
        }                                                                    \
    } while (0)

// Carries 1234 odd ticks through the conversion to show that the part below a second survives,
// then returns to Unix seconds.
int64_t LocalToUtcSeconds(int64_t localSeconds)
{
    uint64_t fileTime = 0;
    EXPECT_TRUE(PlatformLocalFileTimeToFileTime(FileTimeOf(localSeconds, 1234), &fileTime));
    EXPECT_EQ(fileTime % kFileTimeTicksPerSecond, 1234u);
    return static_cast<int64_t>(fileTime / kFileTimeTicksPerSecond) - kFileTimeToUnixEpochSeconds;
}

int64_t UtcToLocalSeconds(int64_t utcSeconds)
{
    uint64_t fileTime = 0;
    EXPECT_TRUE(PlatformFileTimeToLocalFileTime(FileTimeOf(utcSeconds), &fileTime));
    return static_cast<int64_t>(fileTime / kFileTimeTicksPerSecond) - kFileTimeToUnixEpochSeconds;
}

// timegm ignores TZ, so a wall-clock reading becomes the same number whatever zone is active; the
// tables use it for local and UTC times alike.
int64_t Seconds(int year, int month, int day, int hour, int minute)
{
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return static_cast<int64_t>(timegm(&t));
}

// Zones west of UTC and with half-hour changes resolve the same way.
TEST(SystemTime, LocalTimesResolveInOtherZones)
{
    // For repeated and skipped times alike, the offset in force before the change applies. Lord
    // Howe 01:45 occurs twice and is read at +11 h, giving 14:45 the day before; the skipped 02:15
    // is read at +10:30 h, giving 15:45 the day before.
    struct Case {
        const char* zone;
        int64_t local;
        int64_t utc;
    } cases[] = {
        // New York 2024-11-03: 01:30 occurs twice; the first is EDT (-4 h).
        {"America/New_York", Seconds(2024, 11, 3, 1, 30), Seconds(2024, 11, 3, 5, 30)},
        // New York 2024-03-10: 02:30 does not exist; read with EST (-5 h).
        {"America/New_York", Seconds(2024, 3, 10, 2, 30), Seconds(2024, 3, 10, 7, 30)},
        // Lord Howe 2024-04-07: 02:00 (+11 h) goes back to 01:30 (+10:30 h).
        {"Australia/Lord_Howe", Seconds(2024, 4, 7, 1, 45), Seconds(2024, 4, 6, 14, 45)},
        {"Australia/Lord_Howe", Seconds(2024, 4, 7, 2, 0), Seconds(2024, 4, 6, 15, 30)},
        // Lord Howe 2024-10-06: 02:00 (+10:30 h) goes forward to 02:30 (+11 h).
        {"Australia/Lord_Howe", Seconds(2024, 10, 6, 2, 15), Seconds(2024, 10, 5, 15, 45)},
        {"UTC", Seconds(2024, 10, 6, 2, 15), Seconds(2024, 10, 6, 2, 15)},
    };
    for (const Case& c : cases) {
        // A missing zone ends the whole test here, so the remaining cases don't run either.
        if (!HaveZone(c.zone)) {
            REQUIRE_ZONE(c.zone);
            continue;
        }
        ScopedTimeZone zone(c.zone);
        EXPECT_EQ(LocalToUtcSeconds(c.local), c.utc) << c.zone << " " << c.local;
    }
    if (HaveZone("America/New_York")) {
        ScopedTimeZone zone("America/New_York");
        // Two UTC times an hour apart give the same local 01:30, one at -4 h and one at -5 h, so
        // this direction can't be undone exactly.
        EXPECT_EQ(UtcToLocalSeconds(Seconds(2024, 11, 3, 5, 30)), Seconds(2024, 11, 3, 1, 30));
        EXPECT_EQ(UtcToLocalSeconds(Seconds(2024, 11, 3, 6, 30)), Seconds(2024, 11, 3, 1, 30));
        // Summer time rules must still apply far ahead: -5 h in January 2090 and -4 h in July.
        EXPECT_EQ(UtcToLocalSeconds(Seconds(2090, 1, 1, 12, 0)), Seconds(2090, 1, 1, 7, 0));
        EXPECT_EQ(UtcToLocalSeconds(Seconds(2090, 7, 1, 12, 0)), Seconds(2090, 7, 1, 8, 0));
    }
}

TEST(SystemTime, LocalConversionsRejectOutOfRangeCounts)
{
    uint64_t out = 7;
    EXPECT_FALSE(PlatformFileTimeToLocalFileTime(0x8000000000000000ULL, &out));
    EXPECT_FALSE(PlatformLocalFileTimeToFileTime(0x8000000000000000ULL, &out));
    if (HaveZone("America/New_York")) {
        // West of UTC the first hours of 1601 have no earlier local time.
        ScopedTimeZone zone("America/New_York");
        EXPECT_FALSE(PlatformFileTimeToLocalFileTime(0, &out));
    }
}

} // namespace

#undef REQUIRE_ZONE
