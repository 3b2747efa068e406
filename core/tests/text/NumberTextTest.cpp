/*
 * Turns numbers into text and back, and formats byte sizes, bit rates, durations and hexadecimal
 * dumps. Most cases sit right at a limit: the ends of the integer ranges, the step from one unit
 * to the next, and buffers one byte too small. Narrow and wide forms are run from the same case
 * tables, so that they cannot drift apart. The duration tests share one helper and the dump tests
 * another.
 */
#include "core/text/NumberText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

TEST(NumberText, NumbersToTexts)
{
    // The lowest values have no positive counterpart in their type, so digits cannot be had by
    // simply negating first.
    EXPECT_EQ(IntToString(INT_MIN), "-2147483648");
    EXPECT_EQ(IntToString(0), "0");
    EXPECT_EQ(Int64ToString(INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(Int64ToString(INT64_MAX), "9223372036854775807");
    EXPECT_EQ(DoubleToString(1.5), "1.5");
    EXPECT_EQ(DoubleToString(0.1), "0.1");
    EXPECT_EQ(DoubleToString(1e20), "1e+20");
    // Doubles keep six significant digits, so 123456789 is rounded and does not read back as the
    // same number.
    EXPECT_EQ(DoubleToString(123456789.0), "1.23457e+08");
    EXPECT_EQ(IntToWString(-42), L"-42");
    EXPECT_EQ(Int64ToWString(-9000000000LL), L"-9000000000");
    EXPECT_EQ(DoubleToWString(-2.25), L"-2.25");
    // Padded to sixteen digits whatever the value.
    EXPECT_EQ(Int64ToHexWString(0xABu), L"0x00000000000000AB");
    EXPECT_EQ(Int64ToHexWString(static_cast<uint64_t>(-1)), L"0xFFFFFFFFFFFFFFFF");
    EXPECT_EQ(BoolToWString(true), L"True");
    EXPECT_EQ(BoolToWString(false), L"False");
}

TEST(NumberText, GroupedThousands)
{
    struct Case {
        int value;
        const wchar_t* text;
    } cases[] = {
        {0, L"0"},          {7, L"7"},         {999, L"999"},           {1000, L"1,000"},
        {-1000, L"-1,000"}, {-999, L"-999"},   {1234567, L"1,234,567"}, {100000, L"100,000"},
        {INT_MAX, L"2,147,483,647"},           {INT_MIN, L"-2,147,483,648"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IntToGroupedWString(c.value), c.text) << c.value;
}

TEST(NumberText, TextsToIntegersFollowTheRuntimeRules)
{
    struct Case {
        const char* text;
        int value;
        // Leading blanks and one sign are accepted, and reading stops at the first character that
        // does not fit, so "0x1F" gives 0 and "3.9" gives 3. Values out of range stop at the
        // nearest limit of the type, which is why the two columns differ from 2147483648 on.
        int64_t value64;
    } cases[] = {
        {"42", 42, 42},
        {"  \t\n-17xyz", -17, -17},
        {"+5", 5, 5},
        {"abc", 0, 0},
        {"", 0, 0},
        {"- 5", 0, 0},
        {"0x1F", 0, 0},
        {"3.9", 3, 3},
        {"2147483648", INT_MAX, 2147483648LL},
        {"-2147483649", INT_MIN, -2147483649LL},
        {"99999999999999999999", INT_MAX, INT64_MAX},
        {"-99999999999999999999", INT_MIN, INT64_MIN},
        {"9223372036854775807", INT_MAX, INT64_MAX},
    };
    for (const Case& c : cases) {
        const std::string narrow = c.text;
        // Copying character by character is a correct widening here because the cases are plain
        // ASCII.
        const std::wstring wide(narrow.begin(), narrow.end());
        EXPECT_EQ(StringToInt(narrow), c.value) << c.text;
        EXPECT_EQ(WStringToInt(wide), c.value) << c.text;
        EXPECT_EQ(StringToInt64(narrow), c.value64) << c.text;
        EXPECT_EQ(WStringToInt64(wide), c.value64) << c.text;
    }
}

TEST(NumberText, TextsToDoublesAndBools)
{
    EXPECT_EQ(StringToDouble("1.5e3"), 1500.0);
    EXPECT_EQ(StringToDouble("  -2.25abc"), -2.25);
    EXPECT_EQ(StringToDouble("1,5"), 1.0);  // the C locale's decimal point only
    EXPECT_EQ(StringToDouble("x"), 0.0);
    EXPECT_EQ(WStringToDouble(L"0.125"), 0.125);

    struct Case {
        const char* text;
        // Letter case does not matter and one letter is enough. Unlike the number readers, leading
        // blanks are not skipped, so " true" is false.
        bool value;
    } cases[] = {
        {"yes", true}, {"True", true}, {"t", true}, {"Y", true}, {"1x", false},
        {"", false},   {"no", false},  {" true", false},
    };
    for (const Case& c : cases) {
        const std::string narrow = c.text;
        EXPECT_EQ(StringToBool(narrow), c.value) << c.text;
        EXPECT_EQ(WStringToBool(std::wstring(narrow.begin(), narrow.end())), c.value) << c.text;
    }
}

TEST(NumberText, IntoFormsStoreAndReturn)
{
    int i = 0;
    int64_t i64 = 0;
    double d = 0;
    bool b = false;
    EXPECT_EQ(WStringToIntInto(L"12", &i), 12);
    EXPECT_EQ(i, 12);
    EXPECT_EQ(WStringToInt64Into(L"-5000000000", &i64), -5000000000LL);
    EXPECT_EQ(i64, -5000000000LL);
    EXPECT_EQ(WStringToDoubleInto(L"2.5", &d), 2.5);
    EXPECT_EQ(d, 2.5);
    EXPECT_TRUE(WStringToBoolInto(L"yes", &b));
    EXPECT_TRUE(b);
    // The target is optional: with null the value is only returned.
    EXPECT_EQ(WStringToIntInto(L"3", nullptr), 3);
}

TEST(NumberText, ByteSizes)
{
    struct Case {
        uint64_t bytes;
        // The unit is chosen before rounding, so 1048575 is still below a megabyte and prints as
        // "1024.0 KB". Decimals grow with the unit: one for KB, two for MB, three for GB.
        const char* text;
    } cases[] = {
        {0, "0 bytes"},
        {1023, "1023 bytes"},
        {1024, "1.0 KB"},
        {1535, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.00 MB"},
        {1073741823, "1024.00 MB"},
        {1073741824, "1.000 GB"},
        {1ULL << 32, "4.000 GB"},
        {UINT64_MAX, "17179869184.000 GB"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatByteSize(c.bytes), c.text) << c.bytes;
        const std::string text = c.text;
        EXPECT_EQ(FormatByteSizeW(c.bytes), std::wstring(text.begin(), text.end()));
    }
}

TEST(NumberText, BitRates)
{
    struct Case {
        uint64_t bytesPerSecond;
        // Bytes are turned into bits before the unit is chosen: 127 bytes are 1016 bits and stay
        // in bps, 128 are 1024 and become "1.0 Kbps".
        const char* text;
    } cases[] = {
        {0, "0 bps"},
        {127, "1016 bps"},
        {128, "1.0 Kbps"},
        {131071, "1024.0 Kbps"},
        {131072, "1.00 Mb/s"},
        {134217728, "1.000 Gb/s"},
        // Rates whose bit count passes 64 bits keep their true value.
        {UINT64_MAX / 8 + 1, "17179869184.000 Gb/s"},
        {UINT64_MAX, "137438953472.000 Gb/s"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatBitRate(c.bytesPerSecond), c.text) << c.bytesPerSecond;
        const std::string text = c.text;
        EXPECT_EQ(FormatBitRateW(c.bytesPerSecond), std::wstring(text.begin(), text.end()));
    }
}

namespace {

struct SDurationCase {
    int64_t value;
    const char* text;
};

// Runs one table through any formatter with this signature. It checks both the text and the
// returned length, which leaves out the terminator. The count is a parameter because the array
// arrives as a bare pointer.
template <typename F>
void ExpectDurations(F format, const SDurationCase* cases, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        char buffer[64];
        const int n = format(cases[i].value, buffer, sizeof(buffer));
        EXPECT_STREQ(buffer, cases[i].text) << cases[i].value;
        EXPECT_EQ(n, static_cast<int>(strlen(cases[i].text))) << cases[i].value;
    }
}

} // namespace

TEST(NumberText, DurationsInWords)
{
    // At most two units are shown, and they must be neighbours: 3659 seconds are one hour, no
    // minutes and 59 seconds, and the rest is dropped instead of skipping to seconds. Units are
    // not put in the singular, and a negative value keeps its sign in front.
    const SDurationCase seconds[] = {
        {0, "0 seconds"},
        {59, "59 seconds"},
        {60, "1 minutes"},
        {61, "1 minutes and 1 seconds"},
        {3599, "59 minutes and 59 seconds"},
        {3600, "1 hours"},
        {3661, "1 hours and 1 minutes"},
        {3659, "1 hours"},
        {90000, "1 days and 1 hours"},
        {604800, "1 weeks"},
        {691200, "1 weeks and 1 days"},
        {-5, "-5 seconds"},
        {-59, "-59 seconds"},
        {-120, "-2 minutes"},
        {10000000000LL, "16534 weeks and 2 days"},
    };
    ExpectDurations(FormatDurationText, seconds, std::size(seconds));

    // The same wording with minutes as the smallest unit. 10141 minutes are one week and 61
    // minutes; as there are no whole days, only the week is shown. Negative values stay in
    // minutes.
    const SDurationCase minutes[] = {
        {0, "0 minutes"},      {59, "59 minutes"},         {60, "1 hours"},
        {61, "1 hours and 1 minutes"},                     {1440, "1 days"},
        {1500, "1 days and 1 hours"},                      {7200, "5 days"},
        {10080, "1 weeks"},    {10141, "1 weeks"},         {11520, "1 weeks and 1 days"},
        {-90, "-90 minutes"},
    };
    ExpectDurations(FormatDurationMinutes, minutes, std::size(minutes));
}

TEST(NumberText, DurationsInClockForm)
{
    // Below a minute only seconds are shown, and days and weeks appear once they are reached. A
    // week count brings the day count with it even at zero, as in "1w 0d". Negative values stay in
    // plain seconds.
    const SDurationCase cases[] = {
        {0, "0s"},           {59, "59s"},         {60, "00:01:00"},     {75, "00:01:15"},
        {86399, "23:59:59"}, {86400, "1d 00:00:00"}, {90061, "1d 01:01:01"},
        {604800, "1w 0d 00:00:00"}, {694861, "1w 1d 01:01:01"}, {-3600, "-3600s"},
    };
    ExpectDurations(FormatDurationShort, cases, std::size(cases));
}

TEST(NumberText, DurationsAreCutToTheBuffer)
{
    char buffer[8];
    // The whole text has 25 characters. Seven and a terminator are kept, and -1 reports the cut.
    EXPECT_EQ(FormatDurationText(3599, buffer, sizeof(buffer)), -1);
    EXPECT_STREQ(buffer, "59 minu");
    EXPECT_EQ(FormatDurationShort(INT64_MAX, buffer, sizeof(buffer)), -1);
    // These are just the first seven digits of the week count.
    EXPECT_STREQ(buffer, "1525028");
    // A size of 0 must be reported as a cut, here with the lowest possible value.
    EXPECT_EQ(FormatDurationMinutes(INT64_MIN, buffer, 0), -1);
}

namespace {

std::string HexDumpOf(const std::string& bytes)
{
    // A full line takes 80 characters for 16 bytes, or 5 for each byte, so 8 leaves room to spare,
    // and the 128 cover a short last line and the terminator.
    std::string buffer(bytes.size() * 8 + 128, '\0');
    const size_t n = FormatHexDump(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), buffer.data(),
                                   buffer.size());
    EXPECT_EQ(n, strlen(buffer.c_str()));
    buffer.resize(n);
    return buffer;
}

// Fills the digit column with blanks so the text column lines up. The text must not be longer than
// the width, since the subtraction is unsigned.
std::string Padded(const std::string& text, size_t width)
{
    return text + std::string(width - text.size(), ' ');
}

} // namespace

TEST(NumberText, HexDumpLines)
{
    // Sixteen bytes take 50 columns: three for each byte and two more between the halves. The text
    // column has a gap after its eighth character too.
    const std::string expected =
        "[0000]   " + Padded("41 42 43 44 45 46 47 48   49 4A 4B 4C 4D 4E 4F 50 ", 50) + "  ABCDEFGH IJKLMNOP\r\n" +
        "[0010]   " + Padded("51 ", 50) + "  Q\r\n";
    EXPECT_EQ(HexDumpOf("ABCDEFGHIJKLMNOPQ"), expected);

    // Only ASCII letters and digits are shown as themselves.
    const std::string mixed("a z\x00\xff-9\x7f", 8);
    // The gap after the eighth byte is written even when no ninth follows, hence the trailing
    // blank in both columns.
    EXPECT_EQ(HexDumpOf(mixed), "[0000]   " + Padded("61 20 7A 00 FF 2D 39 7F   ", 50) + "  a.z...9. \r\n");
    EXPECT_EQ(HexDumpOf(""), "");
}

TEST(NumberText, HexDumpShowsWholeOffsetsPast64K)
{
    // Seventeen bytes past 64K, so the offset needs a fifth digit and the last line holds a single
    // byte.
    const std::string bytes(0x10011, 'x');
    const std::string dump = HexDumpOf(bytes);
    EXPECT_NE(dump.find("\r\n[fff0]   "), std::string::npos);
    EXPECT_NE(dump.find("\r\n[10000]   "), std::string::npos);
    EXPECT_NE(dump.find("\r\n[10010]   78 "), std::string::npos);
}

TEST(NumberText, HexDumpWritesOnlyWholeLinesInEveryCapacity)
{
    const std::string bytes = "0123456789abcdefghijklmnopqrstuvwxyz!";  // three lines
    const std::string full = HexDumpOf(bytes);
    // The first line is a full one of 80 characters including its line break.
    const size_t lineLength = full.find('\n') + 1;
    for (size_t size = 0; size <= full.size() + 1; ++size) {
        // Exactly sized, so the sanitizer sees any write past it.
        std::unique_ptr<char[]> buffer(new char[size == 0 ? 1 : size]);
        char* data = size == 0 ? nullptr : buffer.get();
        const size_t n = FormatHexDump(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), data, size);
        if (size == 0) {
            EXPECT_EQ(n, 0u);
            continue;
        }
        // One byte is set aside for the terminator, so 80 bytes hold no line and 81 hold one. The
        // limit of 2 is there because the third line is shorter and only fits together with the
        // rest.
        const size_t wholeLines = std::min((size - 1) / lineLength, size_t{2});
        const size_t expected = size > full.size() ? full.size() : wholeLines * lineLength;
        ASSERT_EQ(n, expected) << size;
        // Building the string reads up to the terminator, so the dump must be terminated even when
        // no line fitted.
        EXPECT_EQ(std::string(data), full.substr(0, n)) << size;
    }
}
