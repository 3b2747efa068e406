/*
 * Checks how a string map is filled from cookie headers and how its values are read as integers.
 * The header tests read the map back as encoded parameter text, so one comparison covers every
 * pair, its order and its exact bytes. The integer tests put each value in through a cookie header
 * and read it with GetIntValue.
 */
#include "core/digest/StringMap.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>

#include "core/digest/URLParametersMap.h"

namespace {

// A cookie map read back as encoded parameter text, which lists every pair.
std::string Cookies(const std::string& header)
{
    // The derived map is used for its ToString. Its percent-encoding makes odd bytes visible: the
    // space kept after "dark" shows up as dark%20.
    CURLParametersMap map;
    map.FromCookieHeader(header.data(), header.size());
    std::string text;
    map.ToString(text);
    return text;
}

} // namespace

TEST(StringMap, ReadsCookieHeaders)
{
    const struct {
        std::string header;
        const char* pairs;
    } cases[] = {
        {"  sid=abc;  theme=dark ;x", "sid=abc&theme=dark%20"},
        {"a=1; a=2; b=3", "a=1&b=3"},                        // the first value stays
        {"a=%41+b=c", "a=%2541%2Bb%3Dc"},                    // no decoding, later '=' in the value
        {"x =1;\ty=2", "%09y=2&x%20=1"},                     // only spaces are skipped
        {"=v; ; ;;=;novalue", ""},
        {"e=;f=", "e=&f="},
        {";;a=1;", "a=1"},
        {"   ", ""},
        {std::string("n\0m=v\0w", 7), "n%00m=v%00w"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Cookies(c.header), c.pairs) << c.header;

    CStringMap map;
    // A zero length or a null pointer adds nothing, and a failed GetValue leaves the caller's
    // string alone.
    map.FromCookieHeader("sid=abc", 0);
    map.FromCookieHeader(nullptr, 5);
    std::string value = "unchanged";
    EXPECT_FALSE(map.GetValue("sid", value));
    EXPECT_EQ(value, "unchanged");
    map.FromCookieHeader("sid=abc", 7);
    // sid is already there and keeps "abc", while the new name usid is added.
    map.FromCookieHeader("sid=def; usid=42", 16);  // adds to what is there
    EXPECT_TRUE(map.GetValue("sid", value));
    EXPECT_EQ(value, "abc");
    EXPECT_EQ(map.GetIntValue("usid", -1), 42);
}

TEST(StringMap, CookieHeadersCutAtEveryOffset)
{
    // Has leading and double spaces, a part without '=', an empty name and a '#' value, so the
    // cuts fall inside each of these.
    const std::string header = " sid=abc;  theme=dark ;x;usid=#1F; =;last=1";
    const std::string whole = Cookies(header);
    for (size_t cut = 0; cut <= header.size(); ++cut) {
        // An exact-sized copy, so a read past the length is caught.
        std::unique_ptr<char[]> exact(new char[cut + 1]);
        // string::copy writes no terminator, so the reader has to go by the length alone.
        header.copy(exact.get(), cut);
        CURLParametersMap map;
        map.FromCookieHeader(exact.get(), cut);
        std::string text;
        map.ToString(text);
        EXPECT_EQ(text, Cookies(header.substr(0, cut))) << cut;
        // Two parts split at a ';' give the pairs of the whole.
        if (cut < header.size() && header[cut] == ';') {
            CURLParametersMap split;
            split.FromCookieHeader(header.data(), cut);
            split.FromCookieHeader(header.data() + cut + 1, header.size() - cut - 1);
            std::string splitText;
            split.ToString(splitText);
            EXPECT_EQ(splitText, whole) << cut;
        }
    }
}

TEST(StringMap, ReadsIntegersAndClampsThem)
{
    // A leading '#' means hexadecimal, with or without 0x after it; other values are decimal.
    // Reading stops at the first character that is no digit, so "12ab" is 12 and "0x10" is 0.
    // Values out of range clamp: "#80000000" gives INT_MAX and does not wrap to a negative number.
    const struct {
        std::string value;
        int expected;
    } cases[] = {
        {"#ff", 255},
        {"12ab", 12},
        {"abc", 0},
        {"", 0},
        {" \t\n-42", -42},
        {"+7", 7},
        {"- 5", 0},
        {"0x10", 0},
        {"#0x1F", 31},
        {"#0X1f", 31},
        {"#0x", 0},
        {"#0xg", 0},
        {"#", 0},
        {"# -ff", -255},
        {"#zz", 0},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        {"2147483648", INT_MAX},
        {"-2147483649", INT_MIN},
        {"99999999999999999999999999999999", INT_MAX},
        {"-99999999999999999999999999999999", INT_MIN},
        {"#7FFFFFFF", INT_MAX},
        {"#80000000", INT_MAX},
        {"#FFFFFFFFFFFFFFFFFFFF", INT_MAX},
        {"#-80000000", INT_MIN},
        {"#-FFFFFFFFFFFFFFFF", INT_MIN},
        {"00000000000000000000000000012", 12},
        {std::string("1\0" "2", 3), 1},
    };
    for (const auto& c : cases) {
        CURLParametersMap map;
        const std::string text = "n=" + c.value;
        // Cookie values are not decoded, so "+7" arrives with its plus sign, which parameter text
        // would turn into a space.
        map.FromCookieHeader(text.data(), text.size());
        EXPECT_EQ(map.GetIntValue("n", -99), c.expected) << c.value;
    }
    CStringMap empty;
    // The default is for missing names only; a value that is there but has no digits gives 0.
    EXPECT_EQ(empty.GetIntValue("n", -99), -99);
    EXPECT_EQ(empty.GetIntValue("", 5), 5);
}
