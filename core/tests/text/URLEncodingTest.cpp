/*
 * Checks percent encoding into a bounded buffer, percent encoding in place and decoding in place.
 * The two encoders differ in what they leave alone: URLEncode also escapes '/' and '-', which
 * URLEncodeInPlace keeps.
 */
#include "core/text/http/URLEncoding.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

TEST(URLEncoding, Encodes)
{
    const std::string text = "a b/\xc3\xbc";
    char buffer[32];
    EXPECT_EQ(URLEncode(text.data(), text.size(), buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "a%20b%2F%C3%BC");

    std::string inPlace = text;
    EXPECT_EQ(URLEncodeInPlace(inPlace), 12u);
    EXPECT_EQ(inPlace, "a%20b/%C3%BC");
    inPlace = "-._~Az09";
    // '~' is escaped too, so 8 characters become 7 + 3 = 10.
    EXPECT_EQ(URLEncodeInPlace(inPlace), 10u);
    EXPECT_EQ(inPlace, "-._%7EAz09");
    inPlace.clear();
    EXPECT_EQ(URLEncodeInPlace(inPlace), 0u);
    inPlace = std::string("\0%", 2);
    URLEncodeInPlace(inPlace);
    EXPECT_EQ(inPlace, "%00%25");
}

TEST(URLEncoding, EncodesWithinEveryCapacity)
{
    const std::string text = "ab c-d";
    const std::string full = "ab%20c%2Dd";
    EXPECT_EQ(URLEncode(text.data(), text.size(), nullptr, 0), 0);
    // The last 'd' is taken with 9 characters written and more than 3 bytes left, so the full text
    // needs a capacity of 13; the loop runs one beyond that.
    for (size_t capacity = 1; capacity <= full.size() + 4; ++capacity) {
        std::unique_ptr<char[]> exact(new char[capacity]);
        URLEncode(text.data(), text.size(), exact.get(), capacity);
        const std::string out = exact.get();
        ASSERT_LT(out.size(), capacity);
        // Whole encoded bytes only, each taken while more than 3 bytes were left.
        EXPECT_EQ(out, full.substr(0, out.size())) << capacity;
        EXPECT_NE(out.size() > 0 ? out.back() : 'x', '%');
        if (out.size() < full.size()) {
            EXPECT_LE(capacity - out.size(), 3u) << capacity;
        }
    }
    char small[5];
    // With 4 bytes 'a' is taken, and the 3 then left stop the output. With 5, 4 are left after
    // 'a', so "%20" fits and the last byte holds the terminator.
    URLEncode("a b", 3, small, 4);
    EXPECT_STREQ(small, "a");
    URLEncode("a b", 3, small, 5);
    EXPECT_STREQ(small, "a%20");
}

TEST(URLEncoding, DecodesInPlace)
{
    // An escape without two hex digits stays as written, and scanning goes on at the next
    // character: "%%41" gives "%A". Decoded output is not scanned again, so "%2541" ends as "%41".
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"a%41+%zz%4", "aA %zz%4"},
        {"%2541", "%41"},
        {"%%41", "%A"},
        {"%", "%"},
        {"%4", "%4"},
        {"+++", "   "},
        {"%C3%BC%c3%bc", "\xc3\xbc\xc3\xbc"},
        {"%00x", std::string("\0x", 2)},
        {"%4g1", "%4g1"},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string text = c.in;
        URLDecodeInPlace(text);
        EXPECT_EQ(text, c.out) << c.in;
    }
}
