/*
 * Checks the SDateTime record against known dates, the C library's UTC calendar and the
 * Europe/Berlin time zone. Tests build records with Make, send them through a conversion (seconds,
 * file time, system time, tm or text) and compare the result or the way back, while DateText puts
 * the record into the failure message. Where a failed call must clear or keep its output, that
 * output is filled beforehand so that the difference shows. The zone tests share a fixture that
 * switches TZ for the whole process and has to put it back; one of them also catches clock-setting
 * calls through a hook that reports in globals.
 */
#include "core/text/DateTime.h"

#include "platform/SystemTime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace {

// The fields are stored as given, with no range check, so tests can build impossible dates such as
// month 13 as well as real ones.
SDateTime Make(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    return SDateTime{year, month, day, hour, minute, second};
}

// Returns by value, so the text outlives the local string that DateTimeToString fills.
std::string DateText(const SDateTime& r)
{
    std::string text;
    return DateTimeToString(r, text);
}

// Moves the count from the 1970 epoch to the 1601 one before scaling it to ticks. The sum must be
// zero or more, because the cast to unsigned would wrap a negative one; 1601-01-01, at
// -kFileTimeToUnixEpochSeconds, gives 0.
uint64_t FileTimeOfUnix(int64_t unixSeconds)
{
    return static_cast<uint64_t>(unixSeconds + kFileTimeToUnixEpochSeconds) * kFileTimeTicksPerSecond;
}

TEST(DateTime, SecondsOfKnownDates)
{
    // The rows are checked in both directions. Those around the end of February 2100 are one
    // second apart, 4107542399 and 4107542400, which leaves no room for a February 29.
    struct Case {
        SDateTime r;
        int64_t seconds;
    } cases[] = {
        {Make(1970, 1, 1), 0},
        {Make(2013, 1, 1), 1356998400},
        {Make(2000, 2, 29, 23, 59, 59), 951868799},
        {Make(2100, 2, 28, 23, 59, 59), 4107542399},
        {Make(2100, 3, 1), 4107542400},
        {Make(2101, 1, 1), 4133980800},
        {Make(2112, 12, 31, 23, 59, 59), 4512671999},
        {Make(1969, 12, 31, 23, 59, 59), -1},
        {Make(1601, 1, 1), -kFileTimeToUnixEpochSeconds},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.r.ToSeconds(), c.seconds) << DateText(c.r);
        SDateTime back{};
        back.FromSeconds(c.seconds);
        EXPECT_TRUE(back.IsEqual(c.r)) << c.seconds << " gave " << DateText(back);
    }
    // A month outside 1 to 12 gives 0, the same count as 1970-01-01, so the result alone does not
    // tell a bad record from that date.
    EXPECT_EQ(Make(2020, 0, 10, 5).ToSeconds(), 0);
    EXPECT_EQ(Make(2020, 13, 10, 5).ToSeconds(), 0);
    EXPECT_EQ(Make(2020, -1, 10, 5).ToSeconds(), 0);
}

TEST(DateTime, ExtremeCountsAndFieldsStayDefined)
{
    // Starting from a real date shows that FromSeconds clears the record when the count is out of
    // range, instead of leaving the old fields in place.
    SDateTime r = Make(2015, 7, 4);
    r.FromSeconds(std::numeric_limits<int64_t>::max());
    EXPECT_TRUE(r.IsEqual(SDateTime{})) << DateText(r);
    r = Make(2015, 7, 4);
    r.FromSeconds(std::numeric_limits<int64_t>::min());
    EXPECT_TRUE(r.IsEqual(SDateTime{})) << DateText(r);

    const int kMax = std::numeric_limits<int32_t>::max();
    const int kMin = std::numeric_limits<int32_t>::min();
    // The first two records have a real month, so a month check alone does not stop them and the
    // arithmetic meets the extreme fields. The last two have an extreme month as well.
    const SDateTime extremes[] = {{kMax, 12, kMax, kMax, kMax, kMax}, {kMin, 1, kMin, kMin, kMin, kMin},
                                  {kMax, kMax, kMax, 0, 0, 0}, {kMin, kMin, kMin, 0, 0, 0}};
    for (const SDateTime& e : extremes) {
        // Even for fields that form no date the weekday has to stay within 1 to 7, as a plain
        // remainder of a negative day count would not. The results cast to void below have no
        // expected value; those calls just have to complete.
        const int dayOfWeek = GetDayOfWeek(e);
        EXPECT_GE(dayOfWeek, 1);
        EXPECT_LE(dayOfWeek, 7);
        (void)e.ToSeconds();
        (void)e.GetSecondsOfDay();
        (void)e.GetMinutesOfDay();
        SDateTime copy = e;
        SDateTime back{};
        back.FromSeconds(copy.ToSeconds());
        // Starts at 1 so that the 0 checked below must have been written by the failing call.
        uint64_t fileTime = 1;
        EXPECT_FALSE(DateTimeToFileTime(fileTime, e));
        EXPECT_EQ(fileTime, 0u);
    }
}

// Every day of the valid years against the C library's UTC calendar.
TEST(DateTime, CalendarMatchesGmtimeFrom2013To2112)
{
    // tm counts years from 1900 and months from 0, and timegm reads the fields as UTC whatever TZ
    // says.
    tm start{};
    start.tm_year = 2013 - 1900;
    start.tm_mon = 0;
    start.tm_mday = 1;
    const time_t first = timegm(&start);
    // Only the year changes, which makes the end January 1, 2113; the loop stops before it, so
    // December 31, 2112 is the last day tested.
    start.tm_year = 2113 - 1900;
    const time_t end = timegm(&start);
    int dayIndex = 0;
    // Steps of 86400 seconds land on each midnight because UTC has no clock changes and time_t
    // counts no leap seconds.
    for (time_t day = first; day < end; day += 86400, ++dayIndex) {
        tm t{};
        ASSERT_NE(gmtime_r(&day, &t), nullptr);
        // Gives each day another time without testing every second. Day 1 gets 3607, or 01:00:07,
        // and day 24 gets 86568 % 86400 = 168, or 00:02:48. 3607 shares no factor with 86400, so
        // no time repeats within the 36524 days.
        const int timeOfDay = (dayIndex * 3607) % 86400;
        const int64_t seconds = static_cast<int64_t>(day) + timeOfDay;
        SDateTime r = Make(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, timeOfDay / 3600, timeOfDay / 60 % 60,
                           timeOfDay % 60);
        ASSERT_TRUE(r.IsValid()) << DateText(r);
        ASSERT_EQ(r.ToSeconds(), seconds) << DateText(r);
        SDateTime back{};
        back.FromSeconds(seconds);
        ASSERT_TRUE(back.IsEqual(r)) << DateText(r) << " gave " << DateText(back);
        // tm_wday counts from Sunday = 0, GetDayOfWeek from Sunday = 1. SYSTEMTIME follows the
        // first numbering, hence no + 1 in the check of wDayOfWeek.
        ASSERT_EQ(GetDayOfWeek(r), t.tm_wday + 1) << DateText(r);

        uint64_t fileTime = 0;
        ASSERT_TRUE(DateTimeToFileTime(fileTime, r)) << DateText(r);
        ASSERT_EQ(fileTime, FileTimeOfUnix(seconds)) << DateText(r);
        // 9999999 ticks of 100 ns are one tick short of a second, so the conversion has to drop
        // the fraction; rounding would give the next second.
        ASSERT_TRUE(FileTimeToDateTime(fileTime + 9999999, back));
        ASSERT_TRUE(back.IsEqual(r)) << DateText(r);
        SYSTEMTIME st{};
        DateTimeToSystemTime(st, r);
        ASSERT_EQ(st.wDayOfWeek, t.tm_wday) << DateText(r);
    }
    // 2016 to 2112 holds 25 multiples of 4, and leaving out 2100 makes 24 leap days.
    EXPECT_EQ(dayIndex, 100 * 365 + 24);  // 2100 is no leap year

    for (int year = 2013; year <= 2112; ++year) {
        for (int month = 1; month <= 12; ++month) {
            tm a{}, b{};
            a.tm_year = b.tm_year = year - 1900;
            a.tm_mon = month - 1;
            b.tm_mon = month;  // timegm normalises December + 1
            a.tm_mday = b.tm_mday = 1;
            // The length is the distance from the first of the month to the first of the next. For
            // February 2100 that is 28 days, so IsLeapYear must say no.
            const int length = static_cast<int>((timegm(&b) - timegm(&a)) / 86400);
            ASSERT_EQ(GetDaysInMonth(month, year), length) << year << "-" << month;
            if (month == 2) {
                ASSERT_EQ(IsLeapYear(year), length == 29) << year;
            }
        }
    }
}

TEST(DateTime, LeapYearsAndMonthLengths)
{
    // 2000 is a leap year because it divides by 400, while 2100 divides by 100 but not by 400.
    EXPECT_TRUE(IsLeapYear(2000));
    EXPECT_TRUE(IsLeapYear(2024));
    EXPECT_FALSE(IsLeapYear(2100));
    EXPECT_FALSE(IsLeapYear(2023));
    EXPECT_EQ(GetDaysInMonth(2, 2000), 29);
    EXPECT_EQ(GetDaysInMonth(2, 2100), 28);
    EXPECT_EQ(GetDaysInMonth(12, 2100), 31);
    EXPECT_EQ(GetDaysInMonth(4, 2024), 30);
    // A month outside 1 to 12 has length 0, so callers that divide by or loop over the length must
    // expect that.
    EXPECT_EQ(GetDaysInMonth(13, 2020), 0);
    EXPECT_EQ(GetDaysInMonth(0, 2020), 0);

    // The second after the last of a month is the first of the next.
    const SDateTime lasts[] = {Make(2024, 2, 29, 23, 59, 59), Make(2100, 2, 28, 23, 59, 59),
                               Make(2023, 12, 31, 23, 59, 59), Make(2016, 4, 30, 23, 59, 59)};
    const SDateTime nexts[] = {Make(2024, 3, 1), Make(2100, 3, 1), Make(2024, 1, 1), Make(2016, 5, 1)};
    // lasts and nexts are matched by index, so a new pair needs an entry in both arrays and a
    // higher bound here.
    for (int i = 0; i < 4; ++i) {
        SDateTime next{};
        next.FromSeconds(lasts[i].ToSeconds() + 1);
        EXPECT_TRUE(next.IsEqual(nexts[i])) << DateText(lasts[i]) << " + 1 s gave " << DateText(next);
    }
}

TEST(DateTime, ValidityAndOrdering)
{
    // IsValid takes the years 2013 to 2112 and days 1 to 31 without regard to the month: February
    // 31 passes. DateTimeToFileTime is stricter and refuses a day the month does not have, so a
    // valid record may still fail to convert.
    struct Case {
        SDateTime r;
        bool bValid;
    } cases[] = {
        {Make(2013, 1, 1), true},          {Make(2112, 12, 31, 23, 59, 59), true},
        {Make(2013, 2, 31, 10), true},     {Make(2012, 12, 31, 23, 59, 59), false},
        {Make(2113, 1, 1), false},         {Make(2020, 0, 1), false},
        {Make(2020, 13, 1), false},        {Make(2020, 1, 0), false},
        {Make(2020, 1, 32), false},        {Make(2020, 1, 1, 24), false},
        {Make(2020, 1, 1, 0, 60), false},  {Make(2020, 1, 1, 0, 0, 60), false},
        {Make(2020, 1, 1, -1), false},     {SDateTime{}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.r.IsValid(), c.bValid) << DateText(c.r);

    const SDateTime a = Make(2015, 7, 4, 9, 5, 0);
    EXPECT_TRUE(a.IsEqual(Make(2015, 7, 4, 9, 5, 0)));
    EXPECT_FALSE(a.IsEarlier(a));
    // Each record is later by one field while the fields after it are the same or smaller.
    // 2016-01-01 has a lower month, day and hour than a, so comparing those before the year would
    // give the wrong order.
    const SDateTime laters[] = {Make(2016, 1, 1), Make(2015, 8, 1), Make(2015, 7, 5), Make(2015, 7, 4, 10),
                                Make(2015, 7, 4, 9, 6), Make(2015, 7, 4, 9, 5, 1)};
    for (const SDateTime& later : laters) {
        EXPECT_TRUE(a.IsEarlier(later)) << DateText(later);
        EXPECT_FALSE(later.IsEarlier(a)) << DateText(later);
        EXPECT_FALSE(a.IsEqual(later)) << DateText(later);
    }
    // The first difference decides, whatever the later fields hold.
    EXPECT_TRUE(Make(2015, 7, 4, 23, 59, 59).IsEarlier(Make(2015, 7, 5)));

    // Clear and Init must both end in the state of a value-initialised record, which IsValid
    // refuses.
    SDateTime cleared = a;
    cleared.Clear();
    EXPECT_TRUE(cleared.IsEqual(SDateTime{}));
    cleared = a;
    cleared.Init();
    EXPECT_TRUE(cleared.IsEqual(SDateTime{}));
}

TEST(DateTime, TimeOfDay)
{
    SDateTime r = Make(2015, 7, 4, 9, 5, 7);
    EXPECT_EQ(r.GetSecondsOfDay(), 9 * 3600 + 5 * 60 + 7);
    EXPECT_EQ(r.GetMinutesOfDay(), 9 * 60 + 5);
    // 86399 is the last second of a day, 23:59:59, and the top of the accepted range. The date
    // fields keep their values.
    ASSERT_TRUE(r.SetTimeOfDay(86399));
    EXPECT_TRUE(r.IsEqual(Make(2015, 7, 4, 23, 59, 59)));
    ASSERT_TRUE(r.SetTimeOfDay(0));
    EXPECT_TRUE(r.IsEqual(Make(2015, 7, 4)));
    // A time other than midnight makes it visible that a refused value changes nothing in the
    // record.
    r = Make(2015, 7, 4, 1, 2, 3);
    EXPECT_FALSE(r.SetTimeOfDay(86400));
    EXPECT_FALSE(r.SetTimeOfDay(-1));
    EXPECT_FALSE(r.SetTimeOfDay(std::numeric_limits<int>::min()));
    EXPECT_TRUE(r.IsEqual(Make(2015, 7, 4, 1, 2, 3)));
}

TEST(DateTime, NamesAndDayOfWeek)
{
    EXPECT_EQ(GetDayOfWeek(Make(2024, 1, 1)), 2);
    EXPECT_EQ(GetDayOfWeek(Make(2023, 12, 31)), 1);
    EXPECT_EQ(GetDayOfWeek(Make(2100, 3, 1)), 2);
    EXPECT_STREQ(GetDayName(1), "Sunday");
    EXPECT_STREQ(GetDayName(2), "Monday");
    EXPECT_STREQ(GetDayName(7), "Saturday");
    // Numbers just outside 1 to 7 get a fixed text instead of reading past the names, so callers
    // need no range check of their own. GetMonthName does the same outside 1 to 12, but returns
    // wide text.
    EXPECT_STREQ(GetDayName(0), "Undefined");
    EXPECT_STREQ(GetDayName(8), "Undefined");
    EXPECT_STREQ(GetMonthName(1), L"January");
    EXPECT_STREQ(GetMonthName(12), L"December");
    EXPECT_STREQ(GetMonthName(0), L"Undefined");
    EXPECT_STREQ(GetMonthName(13), L"Undefined");
    // Written as a subtraction because 2147483648 does not fit an int, so its negation would not
    // be an int literal.
    EXPECT_STREQ(GetMonthName(-2147483647 - 1), L"Undefined");
}

TEST(DateTime, BrokenDownTime)
{
    tm t{};
    // July 4, 2015 was a Saturday, 6 in tm, so 5 is wrong on purpose: it shows that DateTimeToTm
    // leaves the weekday alone. The same goes for tm_isdst, which a caller must set itself before
    // passing the tm to mktime.
    t.tm_wday = 5;
    t.tm_isdst = 1;
    DateTimeToTm(Make(2015, 7, 4, 9, 5, 7), t);
    // 2015 - 1900 = 115, and July is month 6 when counting from 0. TmToDateTime has to undo both
    // shifts.
    EXPECT_EQ(t.tm_year, 115);
    EXPECT_EQ(t.tm_mon, 6);
    EXPECT_EQ(t.tm_mday, 4);
    EXPECT_EQ(t.tm_hour, 9);
    EXPECT_EQ(t.tm_min, 5);
    EXPECT_EQ(t.tm_sec, 7);
    EXPECT_EQ(t.tm_wday, 5);  // untouched
    EXPECT_EQ(t.tm_isdst, 1);
    SDateTime r{};
    TmToDateTime(t, r);
    EXPECT_TRUE(r.IsEqual(Make(2015, 7, 4, 9, 5, 7)));
}

TEST(DateTime, TextForm)
{
    const SDateTime r = Make(2015, 7, 4, 9, 5, 0);
    char buffer[32];
    buffer[0] = 'x';
    // The text has 19 characters and its terminator needs a 20th place. One place short, the call
    // returns 0 and leaves an empty string rather than a cut date; the 'x' written before proves
    // that the terminator comes from this call.
    EXPECT_EQ(FormatDateTime(r, buffer, 19), 0);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(FormatDateTime(r, buffer, 0), 0);  // nothing written
    EXPECT_EQ(FormatDateTime(r, buffer, 20), 19);
    EXPECT_STREQ(buffer, "2015/07/04 09:05:00");

    wchar_t wide[32];
    wide[0] = L'x';
    EXPECT_EQ(FormatDateTimeW(r, wide, 19), 0);
    EXPECT_STREQ(wide, L"");
    EXPECT_EQ(FormatDateTimeW(r, wide, 20), 19);
    EXPECT_STREQ(wide, L"2015/07/04 09:05:00");

    // The buffer form keeps the last digits of each field; the string form
    // is printf-style.
    const SDateTime odd = Make(12345, 123, -7, 99, 5, 0);
    // The length stays 19 for any of these fields, so a 20-character buffer is enough even for a
    // record that is no date.
    EXPECT_EQ(FormatDateTime(odd, buffer, sizeof(buffer)), 19);
    // Year 12345 keeps 2345, month 123 keeps 23 and day -7 becomes 07. The text therefore does not
    // always lead back to the same record.
    EXPECT_STREQ(buffer, "2345/23/07 99:05:00");
    std::wstring text;
    EXPECT_EQ(DateTimeToWString(r, text), L"2015/07/04 09:05:00");
    // Here the width is a minimum: 12345 and 123 are printed in full, and the minus sign of -7
    // counts as one of its two places.
    EXPECT_EQ(DateTimeToWString(odd, text), L"12345/123/-7 99:05:00");
    std::string narrow;
    EXPECT_EQ(DateTimeToString(Make(2112, 12, 31, 23, 59, 59), narrow), "2112/12/31 23:59:59");
}

TEST(DateTime, ParseDateTimeText)
{
    // An empty r means that the text must be refused. Digits and separators have to stand at fixed
    // places, so 7 for 07 fails, while text after the 19th character is ignored. The values are
    // not checked: month 13 and hour 99 parse.
    struct Case {
        const wchar_t* text;
        std::optional<SDateTime> r;
    } cases[] = {
        {L"2015/07/04 09:05:00", Make(2015, 7, 4, 9, 5, 0)},
        {L"2015/07/04 09:05:00 extra", Make(2015, 7, 4, 9, 5, 0)},
        {L"2015/13/40 99:99:99", Make(2015, 13, 40, 99, 99, 99)},
        {L"2015-07-04 09:05:00", std::nullopt},
        {L"2015/7/04 09:05:00", std::nullopt},
        {L"2015/07/04 09:05:0", std::nullopt},
        {L"2015/07/04T09:05:00", std::nullopt},
        {L"2015/07/04 09.05:00", std::nullopt},
        {L"2015/07/04 09:05:0x", std::nullopt},
        {L"\x0662\x0660\x0661\x0665/07/04 09:05:00", std::nullopt},  // non-ASCII digits
        {L"", std::nullopt},
    };
    for (const Case& c : cases) {
        // The record holds a date that no row contains. After a failed parse it must still be
        // there, which is what value_or expects below.
        SDateTime r = Make(2000, 1, 2, 3, 4, 5);
        EXPECT_EQ(ParseDateTimeText(c.text, r), c.r.has_value()) << c.text;
        EXPECT_TRUE(r.IsEqual(c.r.value_or(Make(2000, 1, 2, 3, 4, 5)))) << c.text;
    }
    SDateTime r{};
    ASSERT_TRUE(ParseDateTimeText(L"2015/13/40 99:99:99", r));
    // Parsing does not replace IsValid; a caller that needs a real date must call both.
    EXPECT_FALSE(r.IsValid());

    // Embedded zero: the form is checked on the characters, not a C string.
    std::wstring withZero(L"2015/07/04 09:05:00");
    // Index 12 is the second digit of the hour. The wstring keeps its 19 characters, so a length
    // check alone would let it through.
    withZero[12] = L'\0';
    EXPECT_FALSE(ParseDateTimeText(withZero, r));

    std::wstring round;
    const SDateTime sample = Make(2099, 12, 31, 0, 0, 1);
    ASSERT_TRUE(ParseDateTimeText(DateTimeToWString(sample, round), r));
    EXPECT_TRUE(r.IsEqual(sample));
}

TEST(DateTime, ParseDateText)
{
    // Unlike the date-time form, this one needs exactly ten characters: a trailing space makes it
    // fail. Month 99 and day 0 still pass, because digits are not checked for range.
    struct Case {
        const char* text;
        std::optional<SDateTime> r;
    } cases[] = {
        {"2015-07-04", Make(2015, 7, 4)}, {"0000-99-00", Make(0, 99, 0)}, {"2015/07/04", std::nullopt},
        {"2015-7-04 ", std::nullopt},     {"20150704xx", std::nullopt},   {"2015-07-04 ", std::nullopt},
        {"2015-07-0", std::nullopt},      {"", std::nullopt},             {"2015-07-4a", std::nullopt},
    };
    for (const Case& c : cases) {
        // The time 03:04:05 also shows that a successful parse resets the time of day to midnight.
        SDateTime r = Make(2000, 1, 2, 3, 4, 5);
        EXPECT_EQ(ParseDateText(c.text, r), c.r.has_value()) << c.text;
        EXPECT_TRUE(r.IsEqual(c.r.value_or(Make(2000, 1, 2, 3, 4, 5)))) << c.text;
    }
}

TEST(DateTime, ClockUnitsAgree)
{
    // One microsecond is 10 ticks, so the last digit, 9, is cut off and the way back gives
    // 123456780.
    EXPECT_EQ(FileTimeToMicroseconds(123456789), 12345678u);
    EXPECT_EQ(MicrosecondsToFileTime(12345678), 123456780u);

    // The precise clock on both sides: time() reads a coarse one that can
    // still show the last second after the precise clock has moved on.
    const auto preciseSeconds = [] {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        return static_cast<int64_t>(now.tv_sec);
    };
    // The clocks under test are read between two reads of the reference, so each result must lie
    // between them. This holds as long as nobody sets the clock back meanwhile.
    const int64_t unixBefore = preciseSeconds();
    const uint64_t microseconds = GetSystemTimeMicroseconds();
    const double unixSeconds = GetUnixTimeSeconds();
    const int64_t unixInt = GetUnixTimeSecondsInt64();
    const int64_t unixAfter = preciseSeconds();
    // The microseconds count from 1601, so they are cut to whole seconds and moved to the 1970
    // epoch before the comparison.
    const int64_t fromMicroseconds = static_cast<int64_t>(microseconds / 1000000) - kFileTimeToUnixEpochSeconds;
    EXPECT_GE(fromMicroseconds, unixBefore);
    EXPECT_LE(fromMicroseconds, unixAfter);
    EXPECT_GE(unixSeconds, static_cast<double>(unixBefore));
    // The double may carry a fraction, so a reading within the second unixAfter is allowed up to,
    // but not including, the next one.
    EXPECT_LT(unixSeconds, static_cast<double>(unixAfter + 1));
    EXPECT_GE(unixInt, unixBefore);
    EXPECT_LE(unixInt, unixAfter);
}

TEST(DateTime, FileTimeConversionsRejectWhatThePlatformRejects)
{
    SDateTime r = Make(2015, 7, 4);
    // A file time with the top bit set is refused, and the record is cleared rather than kept,
    // unlike after a failed parse.
    EXPECT_FALSE(FileTimeToDateTime(0x8000000000000000ULL, r));
    EXPECT_TRUE(r.IsEqual(SDateTime{}));
    r = Make(2015, 7, 4);
    EXPECT_FALSE(FileTimeToLocalDateTime(0xFFFFFFFFFFFFFFFFULL, r));
    EXPECT_TRUE(r.IsEqual(SDateTime{}));

    // Zero is a proper file time, the start of 1601, although IsValid would refuse that year.
    ASSERT_TRUE(FileTimeToDateTime(0, r));
    EXPECT_TRUE(r.IsEqual(Make(1601, 1, 1)));

    // SYSTEMTIME fields are 16 bits wide: month 65537 would shrink to 1 and year 2015 + 65536 to
    // 2015. The range must be checked before narrowing, or these rows would pass as real dates.
    const SDateTime rejected[] = {
        Make(2015, 2, 29),        Make(2100, 2, 29),        Make(2015, 4, 31),   Make(1600, 12, 31),
        Make(2015, 65537, 4),     Make(2015 + 65536, 7, 4), Make(2015, 7, 4, 24), Make(2015, 7, 4, 0, 0, 60),
        Make(2015, 7, 4, -1),     SDateTime{},
    };
    for (const SDateTime& bad : rejected) {
        uint64_t fileTime = 1;
        EXPECT_FALSE(DateTimeToFileTime(fileTime, bad)) << DateText(bad);
        EXPECT_EQ(fileTime, 0u) << DateText(bad);
        fileTime = 1;
        EXPECT_FALSE(LocalDateTimeToFileTime(fileTime, bad)) << DateText(bad);
        EXPECT_EQ(fileTime, 0u) << DateText(bad);
    }
}

TEST(DateTime, SystemTimeCopies)
{
    // The weekday is the third field, before the day: this is day 2 with weekday 5. January 2,
    // 2024 was a Tuesday, so the wrong weekday must be ignored, and the 678 ms are dropped.
    SYSTEMTIME st{2024, 1, 5, 2, 3, 4, 5, 678};
    SDateTime r{};
    SystemTimeToDateTime(st, r);
    EXPECT_TRUE(r.IsEqual(Make(2024, 1, 2, 3, 4, 5)));
    SYSTEMTIME out{};
    // DateTimeToSystemTime has to overwrite the milliseconds, since the record has none to give.
    out.wMilliseconds = 999;
    DateTimeToSystemTime(out, Make(2024, 1, 1, 3, 4, 5));
    EXPECT_EQ(out.wYear, 2024);
    EXPECT_EQ(out.wMonth, 1);
    EXPECT_EQ(out.wDay, 1);
    EXPECT_EQ(out.wDayOfWeek, 1);  // Monday
    EXPECT_EQ(out.wHour, 3);
    EXPECT_EQ(out.wMinute, 4);
    EXPECT_EQ(out.wSecond, 5);
    EXPECT_EQ(out.wMilliseconds, 0);
}

// Runs a test in the Europe/Berlin time zone and restores the zone after.
class DateTimeBerlin : public ::testing::Test {
protected:
    // Looks for the zone file first, because the C library falls back to UTC without an error when
    // it does not know the zone, and the tests would then fail with puzzling offsets.
    void SetUp() override
    {
        const char* dir = getenv("TZDIR");
        const std::string path = std::string(dir != nullptr ? dir : "/usr/share/zoneinfo") + "/Europe/Berlin";
        struct stat info {};
        if (stat(path.c_str(), &info) != 0) {
            // A developer's machine without tzdata skips these tests, but with CI set they fail,
            // so that the gap is not overlooked there.
            if (getenv("CI") == nullptr)
                GTEST_SKIP() << "tzdata is not installed (" << path << " missing)";
            FAIL() << "tzdata is not installed (" << path << " missing)";
        }
        // The value is copied into a string because setenv may invalidate the pointer from getenv.
        if (const char* old = getenv("TZ"))
            m_oldTz = old;
        setenv("TZ", "Europe/Berlin", 1);
        // Makes the C library read TZ again; functions such as localtime_r need not do so by
        // themselves.
        tzset();
        // Set after the change is made. TearDown also runs when SetUp skipped or failed, and must
        // then leave TZ alone.
        m_bChanged = true;
    }
    void TearDown() override
    {
        if (!m_bChanged)
            return;
        // If TZ was not set before, it is removed again instead of being given a value, which
        // brings back the system's default zone.
        if (m_oldTz)
            setenv("TZ", m_oldTz->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    static uint64_t Utc(const SDateTime& r)
    {
        return FileTimeOfUnix(r.ToSeconds());
    }

    // Local record of a UTC instant, and the UTC instant of a local record.
    static SDateTime ToLocal(const SDateTime& utc)
    {
        // EXPECT is used here because ASSERT returns without a value and so does not compile in a
        // function that returns one.
        SDateTime local{};
        EXPECT_TRUE(FileTimeToLocalDateTime(Utc(utc), local)) << DateText(utc);
        return local;
    }
    // Goes from the local record to a file time and back to a record, so that tests can compare
    // UTC dates in readable form.
    static SDateTime FromLocal(const SDateTime& local)
    {
        uint64_t fileTime = 0;
        EXPECT_TRUE(LocalDateTimeToFileTime(fileTime, local)) << DateText(local);
        SDateTime utc{};
        EXPECT_TRUE(FileTimeToDateTime(fileTime, utc));
        return utc;
    }

    struct Pair {
        SDateTime utc;
        SDateTime local;
    };

    std::optional<std::string> m_oldTz;
    bool m_bChanged = false;
};

TEST_F(DateTimeBerlin, OffsetIsThatOfTheConvertedDate)
{
    // Winter (+1 h) and summer (+2 h) dates far from today, in both
    // directions: one of them has an offset other than today's.
    const Pair pairs[] = {
        {Make(2090, 1, 15, 12), Make(2090, 1, 15, 13)},
        {Make(2095, 7, 15, 12), Make(2095, 7, 15, 14)},
        {Make(2013, 12, 31, 23, 30), Make(2014, 1, 1, 0, 30)},
        {Make(2013, 6, 30, 22, 30), Make(2013, 7, 1, 0, 30)},
        {Make(2112, 8, 1, 0, 0, 1), Make(2112, 8, 1, 2, 0, 1)},
    };
    // The records are compared as text so that a failure prints both dates. Two rows cross
    // midnight: 22:30 UTC on June 30 plus 2 h is 00:30 on July 1.
    for (const Pair& p : pairs) {
        EXPECT_EQ(DateText(ToLocal(p.utc)), DateText(p.local)) << DateText(p.utc);
        EXPECT_EQ(DateText(FromLocal(p.local)), DateText(p.utc)) << DateText(p.local);
    }
}

TEST_F(DateTimeBerlin, SpringForward)
{
    // 2024-03-31 01:00 UTC: local clocks go from 02:00 to 03:00.
    const Pair toLocal[] = {
        {Make(2024, 3, 31, 0, 59, 59), Make(2024, 3, 31, 1, 59, 59)},
        {Make(2024, 3, 31, 1, 0, 0), Make(2024, 3, 31, 3, 0, 0)},
        {Make(2024, 3, 31, 1, 30, 0), Make(2024, 3, 31, 3, 30, 0)},
    };
    // One second separates the first two rows in UTC, but the local time jumps from 01:59:59 to
    // 03:00:00 as the offset grows from 1 h to 2 h.
    for (const Pair& p : toLocal)
        EXPECT_EQ(DateText(ToLocal(p.utc)), DateText(p.local)) << DateText(p.utc);

    // Local times in the missing hour are read with the winter offset and so
    // land as far after the change as they name past 02:00.
    const Pair fromLocal[] = {
        {Make(2024, 3, 31, 0, 59, 59), Make(2024, 3, 31, 1, 59, 59)},
        {Make(2024, 3, 31, 1, 0, 0), Make(2024, 3, 31, 2, 0, 0)},
        {Make(2024, 3, 31, 1, 30, 0), Make(2024, 3, 31, 2, 30, 0)},
        {Make(2024, 3, 31, 1, 59, 59), Make(2024, 3, 31, 2, 59, 59)},
        {Make(2024, 3, 31, 1, 0, 0), Make(2024, 3, 31, 3, 0, 0)},
        {Make(2024, 3, 31, 1, 30, 0), Make(2024, 3, 31, 3, 30, 0)},
    };
    // Two local times share one instant here: 02:30 - 1 h and 03:30 - 2 h are both 01:30 UTC.
    for (const Pair& p : fromLocal)
        EXPECT_EQ(DateText(FromLocal(p.local)), DateText(p.utc)) << DateText(p.local);

    // 02:30 does not exist: the round trip gives 03:30.
    EXPECT_EQ(DateText(ToLocal(FromLocal(Make(2024, 3, 31, 2, 30)))), "2024/03/31 03:30:00");
}

TEST_F(DateTimeBerlin, FallBack)
{
    // 2024-10-27 01:00 UTC: local clocks go from 03:00 back to 02:00.
    const Pair toLocal[] = {
        {Make(2024, 10, 27, 0, 30, 0), Make(2024, 10, 27, 2, 30, 0)},
        {Make(2024, 10, 27, 0, 59, 59), Make(2024, 10, 27, 2, 59, 59)},
        {Make(2024, 10, 27, 1, 0, 0), Make(2024, 10, 27, 2, 0, 0)},
        {Make(2024, 10, 27, 1, 30, 0), Make(2024, 10, 27, 2, 30, 0)},
        {Make(2024, 10, 27, 2, 0, 0), Make(2024, 10, 27, 3, 0, 0)},
    };
    // 00:30 and 01:30 UTC both read 02:30 locally, so the local record alone cannot tell which was
    // meant.
    for (const Pair& p : toLocal)
        EXPECT_EQ(DateText(ToLocal(p.utc)), DateText(p.local)) << DateText(p.utc);

    // 02:00 to 02:59:59 occur twice: the first occurrence (summer time) wins.
    const Pair fromLocal[] = {
        {Make(2024, 10, 26, 23, 59, 59), Make(2024, 10, 27, 1, 59, 59)},
        {Make(2024, 10, 27, 0, 0, 0), Make(2024, 10, 27, 2, 0, 0)},
        {Make(2024, 10, 27, 0, 30, 0), Make(2024, 10, 27, 2, 30, 0)},
        {Make(2024, 10, 27, 0, 59, 59), Make(2024, 10, 27, 2, 59, 59)},
        {Make(2024, 10, 27, 2, 0, 0), Make(2024, 10, 27, 3, 0, 0)},
    };
    // 02:59:59 - 2 h gives 00:59:59 UTC and 03:00:00 - 1 h gives 02:00:00 UTC, so no local record
    // leads to the hour between them.
    for (const Pair& p : fromLocal)
        EXPECT_EQ(DateText(FromLocal(p.local)), DateText(p.utc)) << DateText(p.local);
}

// RecordSetTime has no context argument, so it hands its findings to the test through these
// globals.
SYSTEMTIME g_setTime;
int g_setCalls = 0;
bool g_setResult = false;

// Copies the structure because the pointer need not stay valid after the call, and returns the
// result the test has chosen.
bool RecordSetTime(const SYSTEMTIME* pSystemTime)
{
    g_setTime = *pSystemTime;
    ++g_setCalls;
    return g_setResult;
}

TEST_F(DateTimeBerlin, SetSystemTimeFromLocalSetsUtc)
{
    PlatformSetSystemTimeHookForTesting(&RecordSetTime);
    // Reset here so that the count also holds when the test is repeated in one process.
    g_setCalls = 0;
    // Both results are tried to show that the caller gets the hook's answer. In July the offset is
    // 2 h, so 12:34:56 becomes 10:34:56 UTC.
    for (bool bResult : {true, false}) {
        g_setResult = bResult;
        EXPECT_EQ(SetSystemTimeFromLocal(Make(2030, 7, 1, 12, 34, 56)), bResult);
        SDateTime utc{};
        SystemTimeToDateTime(g_setTime, utc);
        EXPECT_EQ(DateText(utc), "2030/07/01 10:34:56");
        EXPECT_EQ(g_setTime.wMilliseconds, 0);
    }
    // g_setResult is still false from the last pass. In January the offset is 1 h, so 12 becomes
    // 11, and this is the third call.
    EXPECT_EQ(SetSystemTimeFromLocal(Make(2030, 1, 1, 12)), false);
    EXPECT_EQ(g_setTime.wHour, 11);
    EXPECT_EQ(g_setCalls, 3);
    // A record that is no date never reaches the clock.
    EXPECT_FALSE(SetSystemTimeFromLocal(Make(2030, 2, 30, 12)));
    EXPECT_EQ(g_setCalls, 3);
    // The checks above are EXPECT, not ASSERT, so this line is reached even after a failure and
    // the hook does not stay set for later tests.
    PlatformSetSystemTimeHookForTesting(nullptr);
}

TEST_F(DateTimeBerlin, LocalNowIsUtcNowWithTodaysOffset)
{
    const uint64_t before = GetSystemFileTime();
    SDateTime local{};
    GetLocalDateTime(local);
    const uint64_t after = GetSystemFileTime();
    ASSERT_TRUE(local.IsValid()) << DateText(local);
    uint64_t utc = 0;
    ASSERT_TRUE(LocalDateTimeToFileTime(utc, local));
    // The record drops the sub-second part; an hour repeated today would
    // resolve to its first occurrence, up to an hour early.
    EXPECT_LE(utc, after);
    // The hour covers a repeated local hour, the extra second the dropped fraction: 10:00:05.7 is
    // stored as 10:00:05, which is 0.7 s before the first reading.
    EXPECT_GE(utc + 3600 * kFileTimeTicksPerSecond + kFileTimeTicksPerSecond, before);
}

} // namespace
