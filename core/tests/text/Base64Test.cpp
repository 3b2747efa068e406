/*
 * Checks base64 encoding and decoding in narrow and wide form, first against fixed texts and then
 * against the base64 command-line program. Two helpers wrap the buffer calls, so most tests can
 * compare whole strings. The capacity tests run through all sizes from zero to one more than
 * needed: output is cut at the capacity, and a terminating zero is added only when a place is left
 * for it. Decoding works on groups of four characters and has its own rules for damaged groups,
 * which the tables spell out.
 */
#include "core/text/Base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/tests/CoreTestSupport.h"
#include "testing/RunTool.h"

namespace {

std::string Encode(const std::string& bytes)
{
    // Three bytes become four characters. The extra 8 cover a last partial group and the
    // terminator: one byte gives 0 + 8 places and needs 5.
    std::string text(bytes.size() / 3 * 4 + 8, '\0');
    // The returned count leaves out the terminator, so the resize cuts it off with the unused
    // rest.
    text.resize(Base64Encode(Data(bytes), bytes.size(), text.data(), text.size()));
    return text;
}

std::string Decode(const std::string& text)
{
    // Four characters give at most three bytes, so the length of the text is always room enough.
    std::string bytes(text.size(), '\0');
    bytes.resize(Base64Decode(text.data(), text.size(), reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
    return bytes;
}

} // namespace

TEST(Base64, CharValues)
{
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < alphabet.size(); ++i)
        EXPECT_EQ(Base64CharValue(alphabet[i]), static_cast<int>(i));
    // 0x141 is 'A' plus 0x100 and must not be cut to its low byte. The padding sign has no value
    // of its own either.
    for (int ch : {int('='), int('-'), int('_'), int(' '), 0, 0x80, 0xFF, -1, 0x141})
        EXPECT_EQ(Base64CharValue(ch), -1) << ch;
}

TEST(Base64, Encodes)
{
    struct Case {
        std::string bytes;
        const char* text;
    } cases[] = {
        {"", ""},         {"a", "YQ=="},     {"ab", "YWI="},
        {"abc", "YWJj"},  {"abcd", "YWJjZA=="}, {std::string("\x00\xff\xfe", 3), "AP/+"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Encode(c.bytes), c.text);
        // The longest text in the table has 8 characters, so there is room for the terminator
        // checked below.
        wchar_t wide[16];
        const size_t n = Base64EncodeW(Data(c.bytes), c.bytes.size(), wide, 16);
        const std::string text = c.text;
        EXPECT_EQ(std::wstring(wide, n), std::wstring(text.begin(), text.end()));
        EXPECT_EQ(wide[n], L'\0');
    }
}

TEST(Base64, EncodesWithinEveryCapacity)
{
    // The fifth character lies beyond the capacity of 4 and shows whether anything was written
    // there.
    char exact[5] = {'-', '-', '-', '-', '-'};
    EXPECT_EQ(Base64Encode(Data("a"), 1, exact, 4), 4u);
    EXPECT_EQ(std::string(exact, 5), "YQ==-");  // no room left for the terminator

    const std::string bytes = "hello!!";
    const std::string full = Encode(bytes);
    // Seven bytes encode to 12 characters, so capacities run from 0 to 13, and only 13 has room
    // for the terminator.
    for (size_t capacity = 0; capacity <= full.size() + 1; ++capacity) {
        // One element more than the capacity is allocated to hold the guard character.
        std::unique_ptr<char[]> narrow(new char[capacity + 1]);
        std::unique_ptr<wchar_t[]> wide(new wchar_t[capacity + 1]);
        narrow[capacity] = '-';
        wide[capacity] = L'-';
        const size_t n = Base64Encode(Data(bytes), bytes.size(), narrow.get(), capacity);
        const size_t w = Base64EncodeW(Data(bytes), bytes.size(), wide.get(), capacity);
        ASSERT_EQ(n, std::min(capacity, full.size()));
        ASSERT_EQ(w, n);
        EXPECT_EQ(std::string(narrow.get(), n), full.substr(0, n));
        // One past the capacity is never touched.
        EXPECT_EQ(narrow[capacity], '-');
        EXPECT_EQ(wide[capacity], L'-');
        if (capacity > full.size()) {
            EXPECT_EQ(narrow[n], '\0');
            EXPECT_EQ(wide[n], L'\0');
        }
    }
}

TEST(Base64, DecodesGroupByGroup)
{
    // A bad first character ends the decoding, so "YWJj*WJj" gives just "abc". A bad second one
    // costs its own group: "Y*JjYWJj" still gives the "abc" of the next. Padding shortens a group
    // without ending the text, so "YQ==YWJj" gives "a" and then "abc". An incomplete last group is
    // dropped.
    struct Case {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"YWJj", "abc"},      {"YWI=", "ab"},       {"YQ==", "a"},         {"YQ==YWJj", "aabc"},
        {"*WJjYWJj", ""},     {"Y*JjYWJj", "abc"},  {"YWJ", ""},           {"YWJjYQ", "abc"},
        {"YW=jYWJj", "aabc"}, {"", ""},             {"AP/+", std::string("\x00\xff\xfe", 3)},
        {"YWJj*WJj", "abc"},
    };
    for (const Case& c : cases) {
        const std::string text = c.text;
        EXPECT_EQ(Decode(text), c.bytes) << c.text;
        const std::wstring wide(text.begin(), text.end());
        uint8_t buffer[16];
        const size_t n = Base64DecodeW(wide.data(), wide.size(), buffer, sizeof(buffer));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), n), c.bytes) << c.text;
    }
    // A wide character is only the base64 character that it is, not its low byte.
    const std::wstring wide = std::wstring(L"Y") + static_cast<wchar_t>(0x157) + L"JjYWJj";
    uint8_t buffer[8];
    const size_t n = Base64DecodeW(wide.data(), wide.size(), buffer, sizeof(buffer));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), n), "abc");
}

TEST(Base64, DecodesEveryPrefixToItsWholeGroups)
{
    const std::string bytes = "any carnal pleas";
    const std::string text = Encode(bytes);
    for (size_t length = 0; length <= text.size(); ++length) {
        // Whole groups count: 23 characters hold 5 groups and give 15 bytes. The full 24 would
        // give 18, but padding limits them to the 16 bytes there are.
        const std::string expected = bytes.substr(0, std::min(bytes.size(), length / 4 * 3));
        EXPECT_EQ(Decode(text.substr(0, length)), expected) << length;
    }
}

TEST(Base64, DecodesWithinEveryCapacity)
{
    const std::string text = "aGVsbG8hIQ==";
    const std::string full = "hello!!";
    // The text decodes to 7 bytes, so the last capacity, 8, is the one that leaves room for a
    // closing zero.
    for (size_t capacity = 0; capacity <= full.size() + 1; ++capacity) {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[capacity + 1]);
        exact[capacity] = '-';
        const size_t n = Base64Decode(text.data(), text.size(), exact.get(), capacity);
        ASSERT_EQ(n, std::min(capacity, full.size()));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(exact.get()), n), full.substr(0, n));
        EXPECT_EQ(exact[capacity], '-');
        if (capacity > full.size()) {
            EXPECT_EQ(exact[n], 0);
        }
    }
}

namespace {

const std::vector<std::string>& Base64Samples()
{
    // The samples cover the empty input, each possible length of the last group, and bytes that
    // are not text.
    static const std::vector<std::string> samples = {
        "", "a", "ab", "abc", "Many hands make light work.", std::string("\x00\x01\xfe\xff", 4), AllByteValues(),
    };
    return samples;
}

} // namespace

TEST(Interop_base64, EncodingMatchesTheBase64Program)
{
    REQUIRE_TOOL("base64");
    for (const std::string& bytes : Base64Samples()) {
        // With -w 0 the program does not wrap lines, so its output can be compared without
        // removing line breaks.
        const SToolResult result = RunTool("base64 -w 0", bytes);
        // A failed run stops the test here, so it is not mistaken for a wrong encoding.
        ASSERT_EQ(result.exitCode, 0);
        EXPECT_EQ(Encode(bytes), result.output) << bytes.size();
    }
}

TEST(Interop_base64, EachSideDecodesTheOther)
{
    REQUIRE_TOOL("base64");
    for (const std::string& bytes : Base64Samples()) {
        const SToolResult decoded = RunTool("base64 -d", Encode(bytes));
        ASSERT_EQ(decoded.exitCode, 0);
        EXPECT_EQ(decoded.output, bytes) << bytes.size();

        const SToolResult encoded = RunTool("base64 -w 0", bytes);
        ASSERT_EQ(encoded.exitCode, 0);
        EXPECT_EQ(Decode(encoded.output), bytes) << bytes.size();
    }
}
