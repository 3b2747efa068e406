#pragma once
// The one date-time record of the system and its calendar arithmetic, text
// form and clock conversions. The record has no time zone: the function that
// fills it says whether it holds UTC or local time. Local conversions use the
// time zone's offset in force at the converted date.
#include "platform/SystemTime.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

struct SDateTime {
    int32_t year;
    int32_t month;   // 1 = January
    int32_t day;
    int32_t hour;
    int32_t minute;
    int32_t second;

    void Clear();
    void Init();  // same as Clear
    bool IsEqual(const SDateTime& other) const;
    // Strictly earlier, field by field from the year down.
    bool IsEarlier(const SDateTime& other) const;
    // Years 2013 to 2112; the day is checked against 1 to 31 only.
    bool IsValid() const;
    int GetSecondsOfDay() const;
    int GetMinutesOfDay() const;
    // False (and no change) unless 0 <= seconds <= 86399; the date stays.
    bool SetTimeOfDay(int seconds);
    // Seconds since 1970-01-01 00:00:00 of the proleptic Gregorian date;
    // 0 when the month is outside 1 to 12.
    int64_t ToSeconds() const;
    // The inverse of ToSeconds (also before 1970). A count whose year does
    // not fit the record clears it.
    void FromSeconds(int64_t seconds);
};

bool IsLeapYear(int year);
// 0 for a month outside 1 to 12.
int GetDaysInMonth(int month, int year);
// 1 = Sunday to 7 = Saturday.
int GetDayOfWeek(const SDateTime& r);
// "January" to "December"; "Undefined" for any other index.
const wchar_t* GetMonthName(int month);
// 1 = "Sunday" to 7 = "Saturday"; "Undefined" for any other index.
const char* GetDayName(int dayOfWeek);

// Only the six date and time members of the broken-down time are used.
void TmToDateTime(const struct tm& t, SDateTime& r);
void DateTimeToTm(const SDateTime& r, struct tm& t);

// "YYYY/MM/DD hh:mm:ss": 19 characters and a terminating zero; returns 19, or
// 0 with an empty text when size is below 20.
int FormatDateTime(const SDateTime& r, char* buffer, size_t size);
int FormatDateTimeW(const SDateTime& r, wchar_t* buffer, size_t size);
std::string& DateTimeToString(const SDateTime& r, std::string& out);
std::wstring& DateTimeToWString(const SDateTime& r, std::wstring& out);
// Reads the form above (characters after the 19th are ignored) without
// checking the ranges; false, and r unchanged, when the form does not match.
bool ParseDateTimeText(const std::wstring& text, SDateTime& r);
// Exactly "YYYY-MM-DD"; the time is 00:00:00.
bool ParseDateText(const std::string& text, SDateTime& r);

// FILETIME counts: 100-ns ticks since 1601-01-01 UTC.
uint64_t GetSystemFileTime();
// The current UTC time in microseconds since 1601-01-01.
uint64_t GetSystemTimeMicroseconds();
uint64_t FileTimeToMicroseconds(uint64_t fileTime);
uint64_t MicrosecondsToFileTime(uint64_t microseconds);
// The current Unix time in seconds.
double GetUnixTimeSeconds();
int64_t GetUnixTimeSecondsInt64();

// UTC; milliseconds are dropped. False, with r cleared, for counts of 2^63
// and above.
bool FileTimeToDateTime(uint64_t fileTime, SDateTime& r);
// The record as UTC; false for dates the platform rejects.
bool DateTimeToFileTime(uint64_t& fileTime, const SDateTime& r);
// UTC count to local record; false, with r cleared, when it cannot convert.
bool FileTimeToLocalDateTime(uint64_t fileTime, SDateTime& r);
// Local record to UTC count. A local time that occurs twice gives its first
// occurrence; one that does not exist is read with the offset before the
// change. False, with fileTime 0, when it cannot convert.
bool LocalDateTimeToFileTime(uint64_t& fileTime, const SDateTime& r);
// The current local date and time.
void GetLocalDateTime(SDateTime& r);
// Sets the computer clock from a local record. False when the record does
// not convert or the process may not set the clock.
bool SetSystemTimeFromLocal(const SDateTime& r);

void SystemTimeToDateTime(const SYSTEMTIME& systemTime, SDateTime& r);
// Milliseconds 0, day of week from the date (0 = Sunday).
void DateTimeToSystemTime(SYSTEMTIME& systemTime, const SDateTime& r);
