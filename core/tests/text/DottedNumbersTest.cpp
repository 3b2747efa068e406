/*
 * Checks the parsers for dotted numbers, quads and masks, each in a narrow and a wide form that
 * must agree. Tables of texts give the expected numbers, and the remaining tests look at the
 * limits: output capacity, character count, a terminating zero and characters wider than a byte.
 * ParseNumbers wraps the narrow parser and watches for writes past the capacity.
 */
#include "core/text/DottedNumbers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/tests/CoreTestSupport.h"

namespace {

// Allocates one byte more than the capacity and fills it with 0xEE; that last byte must survive. A
// capacity of -1 still leaves room for this guard.
std::vector<int> ParseNumbers(const std::string& text, int capacity, char separator = '.')
{
    std::vector<uint8_t> out(static_cast<size_t>(std::max(capacity, 0)) + 1, 0xEE);
    const int n = ParseDottedNumbers(text.c_str(), static_cast<int>(text.size()), separator, out.data(), capacity);
    EXPECT_EQ(out.back(), 0xEE) << "wrote past the capacity for " << text;
    return std::vector<int>(out.begin(), out.begin() + std::max(n, 0));
}

}  // namespace

TEST(DottedNumbers, ParsesUpToCapacityNumbers)
{
    // A number is stored once a separator or the end follows it, and 300 or a stray letter stops
    // the parse with the earlier numbers kept. A separator after the last number that fits gives
    // one less than the capacity, so "7." with capacity 1 yields nothing.
    struct Case {
        const char* text;
        int capacity;
        std::vector<int> numbers;
    } cases[] = {
        {"1.2.3.4", 4, {1, 2, 3, 4}},
        {"1.2.3.4.5", 4, {1, 2, 3}},  // more numbers than room: one less than the capacity
        {"1.2.3.", 4, {1, 2, 3}},
        {"1.2.300.4", 4, {1, 2}},
        {"1..2", 4, {1}},
        {"", 4, {}},
        {".1", 4, {}},
        {"255", 4, {255}},
        {"256", 4, {}},
        {"001.0002.00255", 4, {1, 2, 255}},
        {"1.2a", 4, {1}},  // the number in progress is dropped
        {"1.2 ", 4, {1}},
        {"-1", 4, {}},
        {"7", 1, {7}},
        {"7.8", 1, {}},
        {"7.", 1, {}},
        {"1.2.3.4", 0, {}},
        {"1.2.3.4", -1, {}},
        {"1.2.3.4.5.6", 8, {1, 2, 3, 4, 5, 6}},
        {"99999999999999999999", 4, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseNumbers(c.text, c.capacity), c.numbers) << c.text << " capacity " << c.capacity;

        const std::wstring wide = Widen(c.text);
        std::vector<uint8_t> out(static_cast<size_t>(std::max(c.capacity, 0)) + 1);
        const int n = ParseDottedNumbersW(wide.c_str(), static_cast<int>(wide.size()), L'.', out.data(), c.capacity);
        // Adding n without a lower bound needs a count of zero or more, even for capacity -1.
        EXPECT_EQ(std::vector<int>(out.begin(), out.begin() + n), c.numbers) << c.text;
    }
    EXPECT_EQ(ParseNumbers("10,0,0,1", 4, ','), (std::vector<int>{10, 0, 0, 1}));
    // The dot is just a stray character here, so the 10 in progress is dropped.
    EXPECT_EQ(ParseNumbers("10.0.0.1", 4, ','), (std::vector<int>{}));
}

TEST(DottedNumbers, StopsAtTheCountOrAtAZero)
{
    const std::string text = "192.168.100.254";
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        // The first cut bytes alone, with no terminator behind them.
        auto exact = std::make_unique<char[]>(std::max<size_t>(cut, 1));
        // The block has no byte behind the text, so a memory checker can report a read beyond the
        // count.
        std::memcpy(exact.get(), text.data(), cut);
        uint8_t counted[4] = {};
        const int n = ParseDottedNumbers(exact.get(), static_cast<int>(cut), '.', counted, 4);
        // Once the whole text is there, the zero-terminated copy tells what the
        // counted one must give.
        const std::string prefix = text.substr(0, cut);
        uint8_t terminated[4] = {};
        // The count of 1000 is far beyond the text, so the terminator has to end the parse.
        const int m = ParseDottedNumbers(prefix.c_str(), 1000, '.', terminated, 4);
        ASSERT_EQ(n, m) << cut;
        EXPECT_EQ(std::memcmp(counted, terminated, static_cast<size_t>(n)), 0) << cut;
    }
    // Five characters are just "1.2.3", one number short of a quad.
    EXPECT_EQ(ParseDottedQuad("1.2.3.4", 5, '.'), -1);
    // The zero at index 7 ends the text before ".5", although the count covers it.
    EXPECT_EQ(ParseDottedQuad(std::string("1.2.3.4\0.5", 10).c_str(), 10, '.'), 0x01020304);
    EXPECT_EQ(ParseDottedQuad("1.2.3.4", -1, '.'), -1);
    EXPECT_EQ(ParseDottedQuad(nullptr, 7, '.'), -1);
}

TEST(DottedNumbers, WideFormComparesWholeUnits)
{
    // The literals are split because a hex escape takes in every hex digit that follows, including
    // the next number.
    uint8_t out[4];
    // '.' + 0x100 is no separator, '1' + 0x100 no digit.
    EXPECT_EQ(ParseDottedNumbersW(L"1\x12E" L"2", 3, L'.', out, 4), 0);
    EXPECT_EQ(ParseDottedNumbersW(L"1.\x131", 3, L'.', out, 4), 1);
    // Needs a 32-bit wchar_t; the low 16 bits alone would be the digit 1.
    EXPECT_EQ(ParseDottedNumbersW(L"\x10031", 1, L'.', out, 4), 0);
    EXPECT_EQ(ParseDottedQuadW(L"1\x2024" L"2\x2024" L"3\x2024" L"4", 7, 0x2024), 0x01020304);
    EXPECT_EQ(ParseDottedQuadW(L"1\x12E" L"2\x12E" L"3\x12E" L"4", 7, 0x2024), -1);
    EXPECT_EQ(CountMaskBitsW(L"255.255.255.0", 13, L'.'), 24);
}

TEST(DottedNumbers, PacksQuadsAndCountsMaskBits)
{
    struct QuadCase {
        const char* text;
        int64_t value;
    } quads[] = {
        {"192.168.1.2", 0xC0A80102},
        {"255.255.255.255", 0xFFFFFFFF},
        {"0.0.0.0", 0},
        {"10.0.0.256", -1},
        {"1.2.3", -1},
        {"1.2.3.4.5", -1},
        {"1.2.3.4.", -1},
        {"1.2.3.4x", -1},
        {"", -1},
    };
    for (const QuadCase& c : quads) {
        const int length = static_cast<int>(std::strlen(c.text));
        EXPECT_EQ(ParseDottedQuad(c.text, length, '.'), c.value) << c.text;
        EXPECT_EQ(ParseDottedQuadW(Widen(c.text).c_str(), length, L'.'), c.value) << c.text;
    }

    struct MaskCase {
        const char* text;
        int bits;
    } masks[] = {
        {"255.255.255.0", 24}, {"255.255.128.255", 17}, {"255.255.255.255", 32}, {"0.0.0.0", 0},
        {"128.0.0.0", 1},      {"255.254", 15},         {"255.255.255.254", 31}, {"", 0},
        {"mask", 0},           {"255.255.255.255.0", 24},
    };
    for (const MaskCase& c : masks) {
        const int length = static_cast<int>(std::strlen(c.text));
        EXPECT_EQ(CountMaskBits(c.text, length, '.'), c.bits) << c.text;
        EXPECT_EQ(CountMaskBitsW(Widen(c.text).c_str(), length, L'.'), c.bits) << c.text;
    }
}
