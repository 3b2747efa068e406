#pragma once
// Calendar time of the machine: UTC as 100-ns ticks since 1601-01-01 (the
// FILETIME count), broken-down times, local time with the offset in force at
// the converted instant, and setting the system clock.
#include <cstdint>

struct SYSTEMTIME {
    uint16_t wYear = 0;
    uint16_t wMonth = 0;
    uint16_t wDayOfWeek = 0;  // 0 = Sunday
    uint16_t wDay = 0;
    uint16_t wHour = 0;
    uint16_t wMinute = 0;
    uint16_t wSecond = 0;
    uint16_t wMilliseconds = 0;
};

constexpr uint64_t kFileTimeTicksPerSecond = 10000000ULL;
constexpr int64_t kFileTimeToUnixEpochSeconds = 11644473600LL;

// Current UTC time as a FILETIME count.
uint64_t PlatformGetSystemFileTime();

// Tests that pin the calendar time answer PlatformGetSystemFileTime here;
// null restores the system clock.
using PlatformSystemFileTimeSource = uint64_t (*)();
void PlatformSetSystemFileTimeSourceForTesting(PlatformSystemFileTimeSource source);

// False for counts of 2^63 and above.
bool PlatformFileTimeToSystemTime(uint64_t fileTime, SYSTEMTIME* pSystemTime);
// False unless every field is in range (years 1601 to 30827, the day within
// its month); the day of the week is ignored.
bool PlatformSystemTimeToFileTime(const SYSTEMTIME* pSystemTime, uint64_t* pFileTime);

// UTC to local with the time zone's offset in force at that instant.
bool PlatformFileTimeToLocalFileTime(uint64_t fileTime, uint64_t* pLocalFileTime);
// Local to UTC with the offset in force at that local time. A local time that
// occurs twice (when clocks go back) resolves to its first occurrence, the
// earlier instant; a local time that does not exist (when clocks go forward)
// is read with the offset in force before the change, so it lands as far
// after the change as it names past the last valid local time.
bool PlatformLocalFileTimeToFileTime(uint64_t localFileTime, uint64_t* pFileTime);

// Sets the system clock from a UTC time. False when the process lacks the
// capability to set the clock or the time is invalid.
bool PlatformSetSystemTime(const SYSTEMTIME* pSystemTime);

// Tests divert clock setting here instead of touching the real clock;
// null restores the real call.
using PlatformSetSystemTimeHook = bool (*)(const SYSTEMTIME* pSystemTime);
void PlatformSetSystemTimeHookForTesting(PlatformSetSystemTimeHook hook);
