/*
 * Converts between tick counts, broken-down dates and local time, and reads and sets the real-time
 * clock. Dates go through day numbers counted from 1970. The local-time conversions split a count
 * into signed Unix seconds and leftover ticks, shift the seconds by a zone offset, and join both
 * again with a range check. The only mutable shared state is two atomic function pointers which,
 * when set, replace reading or setting the clock.
 */
#include "platform/SystemTime.h"

#include <atomic>
#include <ctime>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int64_t kSystemSecondsPerDay = 86400;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kDaysFrom1601To1970 = kFileTimeToUnixEpochSeconds / kSystemSecondsPerDay;

std::atomic<PlatformSetSystemTimeHook> g_setSystemTimeHook{nullptr};
std::atomic<PlatformSystemFileTimeSource> g_systemFileTimeSource{nullptr};

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, so the leap day comes last and one formula gives the month
    // starts. January and February belong to the year before: 1970-01-01 becomes year 1969, day
    // 306.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // For 1970-01-01, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* pY, unsigned* pM, unsigned* pD)
{
    z += 719468;
    // Subtracting 146096 first makes the division round down for negative day numbers, so doe
    // stays within 0 to 146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days contained in doe before dividing by 365. Day 135080 gives (135080 -
    // 92 + 3 - 0) / 365 = 369.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *pD = doy - (153 * mp + 2) / 5 + 1;
    *pM = mp < 10 ? mp + 3 : mp - 9;
    *pY = y + (*pM <= 2);
}

bool IsLeapSystemYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(int64_t y, unsigned m)
{
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeapSystemYear(y) ? 29 : kDays[m - 1];
}

// Seconds east of UTC in force at a UTC instant.
bool OffsetAtUtc(int64_t unixSeconds, int64_t* pOffset)
{
    const time_t t = static_cast<time_t>(unixSeconds);
    tm local{};
    // Fails when the year does not fit the tm structure.
    if (!localtime_r(&t, &local))
        return false;
    *pOffset = local.tm_gmtoff;
    return true;
}

// Works for every 64-bit count, since the division leaves a value far inside the signed range.
// Counts before 1970 give negative seconds, while the remainder is never negative.
int64_t FileTimeToUnixSeconds(uint64_t fileTime, uint64_t* pRemainder)
{
    *pRemainder = fileTime % kFileTimeTicksPerSecond;
    return static_cast<int64_t>(fileTime / kFileTimeTicksPerSecond) - kFileTimeToUnixEpochSeconds;
}

// Refuses instants before 1601 and results of 2^63 and above. In the second case the output has
// already been written, so callers must go by the return value.
bool UnixToFileTime(int64_t unixSeconds, uint64_t remainder, uint64_t* pFileTime)
{
    const int64_t since1601 = unixSeconds + kFileTimeToUnixEpochSeconds;
    if (since1601 < 0)
        return false;
    *pFileTime = static_cast<uint64_t>(since1601) * kFileTimeTicksPerSecond + remainder;
    return *pFileTime < 0x8000000000000000ULL;
}

bool HasClockCapability()
{
    __user_cap_header_struct header{};
    __user_cap_data_struct data[2]{};
    // Version 3 of the interface returns the 64 capability bits as two 32-bit blocks, hence the
    // array of two. A pid of 0 asks about the calling thread.
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    return (data[CAP_SYS_TIME / 32].effective & (1u << (CAP_SYS_TIME % 32))) != 0;
}

} // namespace

void PlatformSetSystemFileTimeSourceForTesting(PlatformSystemFileTimeSource source)
{
    g_systemFileTimeSource.store(source);
}

uint64_t PlatformGetSystemFileTime()
{
    // The pointer is loaded once, so a source reset to null by another thread cannot slip in
    // between the test and the call.
    if (PlatformSystemFileTimeSource source = g_systemFileTimeSource.load())
        return source();
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec + kFileTimeToUnixEpochSeconds) * kFileTimeTicksPerSecond +
           static_cast<uint64_t>(ts.tv_nsec / 100);
}

bool PlatformFileTimeToSystemTime(uint64_t fileTime, SYSTEMTIME* pSystemTime)
{
    // This bound also keeps the year small enough for the 16-bit field.
    if (fileTime >= 0x8000000000000000ULL)
        return false;
    const uint64_t totalSeconds = fileTime / kFileTimeTicksPerSecond;
    const uint64_t subSecond = fileTime % kFileTimeTicksPerSecond;
    // Negative before 1970: a count of 0 gives day -134774, which is 1601-01-01. The weekday
    // formula below adds 7 because the remainder of a negative day is negative.
    const int64_t days = static_cast<int64_t>(totalSeconds / kSystemSecondsPerDay) - kDaysFrom1601To1970;
    const uint64_t secondsOfDay = totalSeconds % kSystemSecondsPerDay;
    int64_t y = 0;
    unsigned m = 0, d = 0;
    CivilFromDays(days, &y, &m, &d);
    pSystemTime->wYear = static_cast<uint16_t>(y);
    pSystemTime->wMonth = static_cast<uint16_t>(m);
    pSystemTime->wDay = static_cast<uint16_t>(d);
    // 1970-01-01 was a Thursday.
    pSystemTime->wDayOfWeek = static_cast<uint16_t>(((days % 7) + 7 + 4) % 7);
    pSystemTime->wHour = static_cast<uint16_t>(secondsOfDay / 3600);
    pSystemTime->wMinute = static_cast<uint16_t>(secondsOfDay / 60 % 60);
    pSystemTime->wSecond = static_cast<uint16_t>(secondsOfDay % 60);
    pSystemTime->wMilliseconds = static_cast<uint16_t>(subSecond / 10000);
    return true;
}

bool PlatformSystemTimeToFileTime(const SYSTEMTIME* pSystemTime, uint64_t* pFileTime)
{
    const SYSTEMTIME& st = *pSystemTime;
    // The month is checked before DaysInMonth uses it as a table index, so the order of these
    // tests matters. A leap second (60) is refused.
    if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
        st.wDay > DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 ||
        st.wMilliseconds > 999)
        return false;
    const int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay);
    const int64_t unixSeconds = days * kSystemSecondsPerDay + st.wHour * 3600 + st.wMinute * 60 + st.wSecond;
    return UnixToFileTime(unixSeconds, static_cast<uint64_t>(st.wMilliseconds) * 10000, pFileTime);
}

bool PlatformFileTimeToLocalFileTime(uint64_t fileTime, uint64_t* pLocalFileTime)
{
    uint64_t remainder = 0;
    const int64_t unixSeconds = FileTimeToUnixSeconds(fileTime, &remainder);
    int64_t offset = 0;
    // The offset can push a count near either end out of range; UnixToFileTime then returns false.
    if (fileTime >= 0x8000000000000000ULL || !OffsetAtUtc(unixSeconds, &offset))
        return false;
    return UnixToFileTime(unixSeconds + offset, remainder, pLocalFileTime);
}

bool PlatformLocalFileTimeToFileTime(uint64_t localFileTime, uint64_t* pFileTime)
{
    if (localFileTime >= 0x8000000000000000ULL)
        return false;
    uint64_t remainder = 0;
    const int64_t local = FileTimeToUnixSeconds(localFileTime, &remainder);
    // Offsets in force a day before and a day after bracket any change of
    // offset near this local time.
    int64_t before = 0, after = 0;
    if (!OffsetAtUtc(local - kSystemSecondsPerDay, &before) || !OffsetAtUtc(local + kSystemSecondsPerDay, &after))
        return false;
    // The larger offset comes first. If clocks go back from +7200 to +3600 at 01:00 UTC, local
    // 02:30 is tried as 00:30 UTC, where +7200 is in force, and that first occurrence is taken.
    const int64_t candidates[2] = {before > after ? before : after, before > after ? after : before};
    for (int64_t offset : candidates) {
        // The larger offset gives the earlier instant: the first occurrence.
        int64_t actual = 0;
        // An offset counts only if it is in force at the instant it leads to. When clocks go
        // forward from +3600 to +7200 at 01:00 UTC, local 02:30 fails both tests and ends as 01:30
        // UTC, which is local 03:30.
        if (OffsetAtUtc(local - offset, &actual) && actual == offset)
            return UnixToFileTime(local - offset, remainder, pFileTime);
    }
    // In a gap: read with the offset before the change.
    return UnixToFileTime(local - before, remainder, pFileTime);
}

bool PlatformSetSystemTime(const SYSTEMTIME* pSystemTime)
{
    // The hook gets the time before any validation, and its result is returned unchanged.
    if (PlatformSetSystemTimeHook hook = g_setSystemTimeHook.load())
        return hook(pSystemTime);
    uint64_t fileTime = 0;
    if (!PlatformSystemTimeToFileTime(pSystemTime, &fileTime) || !HasClockCapability())
        return false;
    timespec ts{};
    uint64_t remainder = 0;
    ts.tv_sec = static_cast<time_t>(FileTimeToUnixSeconds(fileTime, &remainder));
    // One tick is 100 ns, and the remainder is below one second, so tv_nsec stays under
    // 1000000000.
    ts.tv_nsec = static_cast<long>(remainder * 100);
    return clock_settime(CLOCK_REALTIME, &ts) == 0;
}

void PlatformSetSystemTimeHookForTesting(PlatformSetSystemTimeHook hook)
{
    g_setSystemTimeHook.store(hook);
}
