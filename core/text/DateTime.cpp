/*
 * Converts the date-time record to and from second counts, text, the C library's tm, SYSTEMTIME
 * and FILETIME counts. The calendar arithmetic is done here in 64 bits, while FILETIME and time
 * zone conversions are left to the platform functions. Local conversions are built from the UTC
 * ones plus one platform step that shifts the count. The text functions check the form and not the
 * ranges, so a parsed record may still hold an impossible date.
 */
#include "core/text/DateTime.h"

#include "core/text/FormatText.h"

#include <limits>

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// 400 years of 365 days plus 97 leap days.
constexpr int64_t kDaysPer400Years = 146097;

const wchar_t* const kMonthNames[] = {L"January", L"February", L"March",     L"April",   L"May",      L"June",
                                      L"July",    L"August",   L"September", L"October", L"November", L"December"};
const char* const kDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const int kDaysPerMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Row 1 is for leap years. The 13th entry is the length of the year and stops the month search in
// FromSeconds.
const int kDaysBeforeMonth[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

// C++ division truncates toward zero; this rounds down, so -1 / 4 gives -1 instead of 0. Counts
// before 1970 and years before 1 depend on it.
int64_t FloorDivide(int64_t a, int64_t b)
{
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

bool IsLeap(int64_t year)
{
    // 2000 is a leap year, 1900 and 2100 are not.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Gregorian leap years from year 1 to year y.
int64_t LeapYearsThrough(int64_t y)
{
    return FloorDivide(y, 4) - FloorDivide(y, 100) + FloorDivide(y, 400);
}

// The last `digits` decimal digits of the value's magnitude.
template <typename Ch>
Ch* WriteDigits(Ch* p, int32_t value, int digits)
{
    // Negating in unsigned arithmetic keeps the smallest int32_t from overflowing. The sign is
    // lost and higher digits are cut: year 12345 prints as 2345.
    uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    for (int i = digits - 1; i >= 0; --i) {
        p[i] = static_cast<Ch>('0' + magnitude % 10);
        magnitude /= 10;
    }
    return p + digits;
}

template <typename Ch>
int FormatDateTimeT(const SDateTime& r, Ch* buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return 0;
    // The text is written whole or not at all: 14 digits, 5 separators and the terminating zero
    // take 20 elements.
    if (size < 20) {
        buffer[0] = 0;
        return 0;
    }
    Ch* p = WriteDigits(buffer, r.year, 4);
    *p++ = '/';
    p = WriteDigits(p, r.month, 2);
    *p++ = '/';
    p = WriteDigits(p, r.day, 2);
    *p++ = ' ';
    p = WriteDigits(p, r.hour, 2);
    *p++ = ':';
    p = WriteDigits(p, r.minute, 2);
    *p++ = ':';
    p = WriteDigits(p, r.second, 2);
    *p = 0;
    return 19;
}

template <typename Ch>
bool IsDigit(Ch c)
{
    return c >= '0' && c <= '9';
}

// Does no checking of its own; the parsers call it after the whole form has matched.
template <typename Ch>
int32_t ReadNumber(const Ch* p, int digits)
{
    int32_t value = 0;
    for (int i = 0; i < digits; ++i)
        value = value * 10 + static_cast<int32_t>(p[i] - '0');
    return value;
}

} // namespace

void SDateTime::Clear()
{
    year = month = day = hour = minute = second = 0;
}

void SDateTime::Init()
{
    Clear();
}

bool SDateTime::IsEqual(const SDateTime& other) const
{
    return year == other.year && month == other.month && day == other.day && hour == other.hour &&
           minute == other.minute && second == other.second;
}

bool SDateTime::IsEarlier(const SDateTime& other) const
{
    const int32_t mine[] = {year, month, day, hour, minute, second};
    const int32_t theirs[] = {other.year, other.month, other.day, other.hour, other.minute, other.second};
    // The first field that differs decides, so the order of both arrays must run from year to
    // second. Equal records fall through to false.
    for (int i = 0; i < 6; ++i) {
        if (mine[i] != theirs[i])
            return mine[i] < theirs[i];
    }
    return false;
}

bool SDateTime::IsValid() const
{
    return year >= 2013 && year <= 2112 && month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour >= 0 &&
           hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

int SDateTime::GetSecondsOfDay() const
{
    // In 64 bits: a record kept for other uses may hold any values.
    return static_cast<int>(static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60 + second);
}

int SDateTime::GetMinutesOfDay() const
{
    return static_cast<int>(static_cast<int64_t>(hour) * 60 + minute);
}

bool SDateTime::SetTimeOfDay(int seconds)
{
    // The cast turns negative values into large ones, so one comparison rejects both ends of the
    // range.
    if (static_cast<unsigned>(seconds) > 86399u)
        return false;
    hour = seconds / 3600;
    minute = seconds / 60 % 60;
    second = seconds % 60;
    return true;
}

int64_t SDateTime::ToSeconds() const
{
    // Guards the table index below; the other fields are not checked. A day past the month's end
    // simply carries on, so April 31 counts as May 1.
    if (month < 1 || month > 12)
        return 0;
    const int64_t y = year;
    const int64_t leapDays = LeapYearsThrough(y - 1) - LeapYearsThrough(1969);
    const int64_t before = kDaysBeforeMonth[IsLeap(y) ? 1 : 0][month - 1];
    // For 2000-03-01: 365 * 30 is 10950, the leap days from 1970 to 1999 are 484 - 477 = 7, and 60
    // days precede March in a leap year, giving day 11017.
    const int64_t days = 365 * (y - 1970) + leapDays + before + day - 1;
    return days * kSecondsPerDay + static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60 + second;
}

void SDateTime::FromSeconds(int64_t seconds)
{
    int64_t days = seconds / kSecondsPerDay;
    int64_t secondsOfDay = seconds % kSecondsPerDay;
    // The remainder takes the sign of the count, so it is moved into 0 to 86399 and a day is
    // borrowed: -1 becomes day -1 with 86399 seconds, which is 1969-12-31 23:59:59.
    if (secondsOfDay < 0) {
        secondsOfDay += kSecondsPerDay;
        --days;
    }
    // Whole 400-year cycles first (each has the same number of days), then
    // year by year from 1970.
    const int64_t cycles = FloorDivide(days, kDaysPer400Years);
    days -= cycles * kDaysPer400Years;
    int64_t y = 1970 + cycles * 400;
    // Days now lie within 0 to 146096, less than one cycle, so the loop ends within 400 years of
    // its start even for huge counts.
    for (;;) {
        const int64_t length = IsLeap(y) ? 366 : 365;
        if (days < length)
            break;
        days -= length;
        ++y;
    }
    // Tested in 64 bits before any field is stored, since the narrowing cast would otherwise yield
    // a wrong year.
    if (y < std::numeric_limits<int32_t>::min() || y > std::numeric_limits<int32_t>::max()) {
        Clear();
        return;
    }
    const int* totals = kDaysBeforeMonth[IsLeap(y) ? 1 : 0];
    int m = 1;
    // Finds the first month whose following total exceeds the day index. In a common year index 59
    // passes 31 and 59 but not 90, so the month is 3 and the day 59 - 59 + 1 = 1.
    while (totals[m] <= days)
        ++m;
    year = static_cast<int32_t>(y);
    month = m;
    day = static_cast<int32_t>(days - totals[m - 1] + 1);
    hour = static_cast<int32_t>(secondsOfDay / 3600);
    minute = static_cast<int32_t>(secondsOfDay / 60 % 60);
    second = static_cast<int32_t>(secondsOfDay % 60);
}

bool IsLeapYear(int year)
{
    return IsLeap(year);
}

int GetDaysInMonth(int month, int year)
{
    if (month < 1 || month > 12)
        return 0;
    return month == 2 && IsLeapYear(year) ? 29 : kDaysPerMonth[month - 1];
}

int GetDayOfWeek(const SDateTime& r)
{
    // In 64 bits so that no field value overflows; the result stays 1 to 7
    // for any record.
    const int64_t a = (14 - static_cast<int64_t>(r.month)) / 12;
    const int64_t y = r.year - a;
    const int64_t m = r.month + 12 * a - 2;
    // For 2000-03-01, y is 2000 and m is 1: 1 + 2000 + 500 - 20 + 5 + 2 = 2488, remainder 3, so
    // the result is 4, Wednesday.
    int64_t w = (r.day + y + FloorDivide(y, 4) - y / 100 + y / 400 + (31 * m) / 12) % 7;
    if (w < 0)
        w += 7;
    return static_cast<int>(w) + 1;
}

const wchar_t* GetMonthName(int month)
{
    return month >= 1 && month <= 12 ? kMonthNames[month - 1] : L"Undefined";
}

const char* GetDayName(int dayOfWeek)
{
    return dayOfWeek >= 1 && dayOfWeek <= 7 ? kDayNames[dayOfWeek - 1] : "Undefined";
}

void TmToDateTime(const struct tm& t, SDateTime& r)
{
    // The tm structure counts years from 1900 and months from 0.
    r.year = t.tm_year + 1900;
    r.month = t.tm_mon + 1;
    r.day = t.tm_mday;
    r.hour = t.tm_hour;
    r.minute = t.tm_min;
    r.second = t.tm_sec;
}

// The weekday, day of the year and daylight saving members keep what they held, so a caller that
// passes t on to mktime must set tm_isdst first.
void DateTimeToTm(const SDateTime& r, struct tm& t)
{
    t.tm_year = r.year - 1900;
    t.tm_mon = r.month - 1;
    t.tm_mday = r.day;
    t.tm_hour = r.hour;
    t.tm_min = r.minute;
    t.tm_sec = r.second;
}

int FormatDateTime(const SDateTime& r, char* buffer, size_t size)
{
    return FormatDateTimeT(r, buffer, size);
}

int FormatDateTimeW(const SDateTime& r, wchar_t* buffer, size_t size)
{
    return FormatDateTimeT(r, buffer, size);
}

std::string& DateTimeToString(const SDateTime& r, std::string& out)
{
    // Exactly the 20 elements FormatDateTime asks for; a smaller buffer would give an empty
    // string.
    char buffer[20];
    const int length = FormatDateTime(r, buffer, sizeof(buffer));
    out.assign(buffer, static_cast<size_t>(length));
    return out;
}

std::wstring& DateTimeToWString(const SDateTime& r, std::wstring& out)
{
    out = FormatWString(L"%04d/%02d/%02d %02d:%02d:%02d", r.year, r.month, r.day, r.hour, r.minute, r.second);
    return out;
}

bool ParseDateTimeText(const std::wstring& text, SDateTime& r)
{
    if (text.size() < 19)
        return false;
    const wchar_t* p = text.c_str();
    // "d" stands for a digit and every other character for itself. The whole form is matched
    // before the first field is written, which is what leaves r unchanged on failure. The offsets
    // of the reads below follow this pattern.
    static const char kForm[] = "dddd/dd/dd dd:dd:dd";
    for (int i = 0; i < 19; ++i) {
        if (kForm[i] == 'd' ? !IsDigit(p[i]) : p[i] != static_cast<wchar_t>(kForm[i]))
            return false;
    }
    r.year = ReadNumber(p, 4);
    r.month = ReadNumber(p + 5, 2);
    r.day = ReadNumber(p + 8, 2);
    r.hour = ReadNumber(p + 11, 2);
    r.minute = ReadNumber(p + 14, 2);
    r.second = ReadNumber(p + 17, 2);
    return true;
}

// Only the form is tested: "2024-13-45" is accepted with month 13 and day 45, so callers that need
// a real date must check the fields afterwards.
bool ParseDateText(const std::string& text, SDateTime& r)
{
    if (text.size() != 10)
        return false;
    const char* p = text.c_str();
    static const char kForm[] = "dddd-dd-dd";
    for (int i = 0; i < 10; ++i) {
        if (kForm[i] == 'd' ? !IsDigit(p[i]) : p[i] != kForm[i])
            return false;
    }
    r.year = ReadNumber(p, 4);
    r.month = ReadNumber(p + 5, 2);
    r.day = ReadNumber(p + 8, 2);
    r.hour = r.minute = r.second = 0;
    return true;
}

uint64_t GetSystemFileTime()
{
    return PlatformGetSystemFileTime();
}

uint64_t GetSystemTimeMicroseconds()
{
    return FileTimeToMicroseconds(GetSystemFileTime());
}

uint64_t FileTimeToMicroseconds(uint64_t fileTime)
{
    // Ten ticks make a microsecond and the remainder is dropped, so a round trip through
    // MicrosecondsToFileTime turns 12345679 into 12345670.
    return fileTime / 10;
}

uint64_t MicrosecondsToFileTime(uint64_t microseconds)
{
    return microseconds * 10;
}

double GetUnixTimeSeconds()
{
    // The count since 1601 is near 1.3e10 seconds for present dates, where a double resolves about
    // 2 microseconds; the fraction is no finer than that.
    return static_cast<double>(GetSystemTimeMicroseconds()) / 1000000.0 -
           static_cast<double>(kFileTimeToUnixEpochSeconds);
}

int64_t GetUnixTimeSecondsInt64()
{
    // The cast drops the fraction, giving the last full second for times after 1970.
    return static_cast<int64_t>(GetUnixTimeSeconds());
}

bool FileTimeToDateTime(uint64_t fileTime, SDateTime& r)
{
    SYSTEMTIME st{};
    if (!PlatformFileTimeToSystemTime(fileTime, &st)) {
        r.Clear();
        return false;
    }
    SystemTimeToDateTime(st, r);
    return true;
}

bool DateTimeToFileTime(uint64_t& fileTime, const SDateTime& r)
{
    // Fields beyond 16 bits would wrap into range in a SYSTEMTIME.
    const int32_t fields[] = {r.year, r.month, r.day, r.hour, r.minute, r.second};
    for (int32_t field : fields) {
        if (field < 0 || field > 0xFFFF) {
            fileTime = 0;
            return false;
        }
    }
    // Zero initialization leaves the milliseconds at 0, so the count falls on a whole second.
    SYSTEMTIME st{};
    st.wYear = static_cast<uint16_t>(r.year);
    st.wMonth = static_cast<uint16_t>(r.month);
    st.wDay = static_cast<uint16_t>(r.day);
    st.wHour = static_cast<uint16_t>(r.hour);
    st.wMinute = static_cast<uint16_t>(r.minute);
    st.wSecond = static_cast<uint16_t>(r.second);
    if (!PlatformSystemTimeToFileTime(&st, &fileTime)) {
        fileTime = 0;
        return false;
    }
    return true;
}

bool FileTimeToLocalDateTime(uint64_t fileTime, SDateTime& r)
{
    uint64_t localFileTime = 0;
    if (!PlatformFileTimeToLocalFileTime(fileTime, &localFileTime)) {
        r.Clear();
        return false;
    }
    // The shifted count is split as if it were UTC, which yields the local fields. Such a local
    // count serves only as an intermediate value and must not be kept as a UTC time.
    return FileTimeToDateTime(localFileTime, r);
}

bool LocalDateTimeToFileTime(uint64_t& fileTime, const SDateTime& r)
{
    uint64_t localFileTime = 0;
    // The reverse of FileTimeToLocalDateTime: the local fields are first read as if they were UTC,
    // then the platform removes the offset. The second step runs only when the first has
    // succeeded.
    if (!DateTimeToFileTime(localFileTime, r) || !PlatformLocalFileTimeToFileTime(localFileTime, &fileTime)) {
        fileTime = 0;
        return false;
    }
    return true;
}

void GetLocalDateTime(SDateTime& r)
{
    // The result is not passed on; a failed conversion shows as a record of zeros.
    FileTimeToLocalDateTime(GetSystemFileTime(), r);
}

bool SetSystemTimeFromLocal(const SDateTime& r)
{
    uint64_t fileTime = 0;
    SYSTEMTIME st{};
    // The record goes to a UTC count and back into fields, because the platform call takes the
    // clock time in UTC.
    if (!LocalDateTimeToFileTime(fileTime, r) || !PlatformFileTimeToSystemTime(fileTime, &st))
        return false;
    return PlatformSetSystemTime(&st);
}

void SystemTimeToDateTime(const SYSTEMTIME& systemTime, SDateTime& r)
{
    r.year = systemTime.wYear;
    r.month = systemTime.wMonth;
    r.day = systemTime.wDay;
    r.hour = systemTime.wHour;
    r.minute = systemTime.wMinute;
    r.second = systemTime.wSecond;
}

// The casts keep the low 16 bits and nothing reports a loss, so fields must lie within 0 to 65535
// beforehand; DateTimeToFileTime makes that check itself.
void DateTimeToSystemTime(SYSTEMTIME& systemTime, const SDateTime& r)
{
    systemTime.wYear = static_cast<uint16_t>(r.year);
    systemTime.wMonth = static_cast<uint16_t>(r.month);
    systemTime.wDayOfWeek = static_cast<uint16_t>(GetDayOfWeek(r) - 1);
    systemTime.wDay = static_cast<uint16_t>(r.day);
    systemTime.wHour = static_cast<uint16_t>(r.hour);
    systemTime.wMinute = static_cast<uint16_t>(r.minute);
    systemTime.wSecond = static_cast<uint16_t>(r.second);
    systemTime.wMilliseconds = 0;
}
