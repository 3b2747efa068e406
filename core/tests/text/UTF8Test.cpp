/*
 * Checks conversion between wide text and UTF-8 with 32-bit wchar_t units. EncodeUTF8 writes a
 * code point above U+FFFF as two surrogates of three bytes each, while EncodeUTF8FromUTF32 writes
 * one four-byte sequence; the decoder accepts both forms and gives one unit. The bounded forms are
 * run at each capacity from 1 up to a full fit, in heap blocks of exactly that size, and must stop
 * at a whole sequence with room for the terminator.
 */
#include "core/text/UTF8.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace {

// Taking int values lets bytes above 0x7F be listed without a narrowing error in the braces.
std::string RawBytes(std::initializer_list<int> values)
{
    std::string bytes;
    for (int v : values)
        bytes += static_cast<char>(v);
    return bytes;
}

std::string Encoded(const std::wstring& text)
{
    std::string out;
    WideToUTF8(text.data(), text.size(), out);
    return out;
}

} // namespace

TEST(UTF8, EncodesEachUTF16UnitOnItsOwn)
{
    // For U+1F600, 0x1F600 - 0x10000 = 0xF600. Its upper ten bits 0x3D give 0xD83D and its lower
    // ten bits 0x200 give 0xDE00, which encode as ED A0 BD and ED B8 80.
    struct Case {
        std::wstring text;
        std::string bytes;
    } cases[] = {
        {L"abc", "abc"},
        {L"\u00e9", RawBytes({0xC3, 0xA9})},
        {L"\u07ff", RawBytes({0xDF, 0xBF})},
        {L"\u0800", RawBytes({0xE0, 0xA0, 0x80})},
        {L"\u20ac", RawBytes({0xE2, 0x82, 0xAC})},
        {L"\uffff", RawBytes({0xEF, 0xBF, 0xBF})},
        // Above U+FFFF: the two surrogates, three bytes each.
        {L"\U0001F600", RawBytes({0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80})},
        {L"\U0010FFFF", RawBytes({0xED, 0xAF, 0xBF, 0xED, 0xBF, 0xBF})},
        {std::wstring(1, static_cast<wchar_t>(0xD83D)), RawBytes({0xED, 0xA0, 0xBD})},
        {std::wstring(1, L'\0'), std::string(1, '\0')},
        // Values that are no code point are skipped.
        {std::wstring{L'a', static_cast<wchar_t>(0x110000), static_cast<wchar_t>(-1), L'b'}, "ab"},
    };
    for (const Case& c : cases) {
        // The length leaves out the terminator, which the buffer form adds behind the bytes.
        EXPECT_EQ(GetUTF8Length(c.text.data(), c.text.size()), c.bytes.size());
        char buffer[32];
        EXPECT_EQ(EncodeUTF8(c.text.data(), c.text.size(), buffer, sizeof(buffer)), c.bytes.size());
        EXPECT_EQ(std::string(buffer, c.bytes.size()), c.bytes);
        EXPECT_EQ(buffer[c.bytes.size()], 0);
        EXPECT_EQ(Encoded(c.text), c.bytes);
    }
    EXPECT_EQ(MakeUTF8String(L"\u00e9t\u00e9"), RawBytes({0xC3, 0xA9, 't', 0xC3, 0xA9}));
}

TEST(UTF8, EncodesOnlyWholeSequencesThatFitWithTheTerminator)
{
    char buffer[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(EncodeUTF8(L"abc", 3, buffer, 3), 2u);
    EXPECT_STREQ(buffer, "ab");
    // The two bytes of U+00E9 and the terminator need 3, so nothing is written but the terminator,
    // which also clears the "ab" from the call before.
    EXPECT_EQ(EncodeUTF8(L"\u00e9", 1, buffer, 2), 0u);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(EncodeUTF8Buffer(L"a", 1, buffer, 1), 0u);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(EncodeUTF8(L"a", 1, nullptr, 0), 0u);

    const std::wstring text = L"a\u00e9\u20ac\U0001F600z";
    const std::string full = Encoded(text);
    // Sequence ends of the full text: a, é, €, both halves of U+1F600, z.
    const std::vector<size_t> ends = {0, 1, 3, 6, 9, 12, 13};
    for (size_t capacity = 1; capacity <= full.size() + 1; ++capacity) {
        std::unique_ptr<char[]> exact(new char[capacity]);
        const size_t n = EncodeUTF8(text.data(), text.size(), exact.get(), capacity);
        size_t expected = 0;
        for (size_t end : ends) {
            // Strictly less, because one byte goes to the terminator: a capacity of 9 ends at 6,
            // and a capacity of 10 ends at 9.
            if (end < capacity)
                expected = end;
        }
        ASSERT_EQ(n, expected) << capacity;
        EXPECT_EQ(std::string(exact.get()), full.substr(0, n));
    }
}

TEST(UTF8, EncodesCodePointsWithFourByteSequences)
{
    // 0x10FFFF and 0x110000 both add nothing to the expected bytes, while 0x10FFFE is encoded.
    // EncodeUTF8 differs here, since it does write U+10FFFF.
    const std::vector<uint32_t> points = {0x41, 0xE9, 0x20AC, 0x10000, 0x1F600, 0x10FFFE, 0x10FFFF, 0x110000, 0x42};
    const std::string expected = "A" + RawBytes({0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x90, 0x80, 0x80, 0xF0, 0x9F,
                                              0x98, 0x80, 0xF4, 0x8F, 0xBF, 0xBE}) + "B";
    EXPECT_EQ(GetUTF8LengthOfUTF32(points.data(), points.size()), expected.size());
    char buffer[32];
    ASSERT_EQ(EncodeUTF8FromUTF32(points.data(), points.size(), buffer, sizeof(buffer)), expected.size());
    EXPECT_EQ(std::string(buffer), expected);

    // Each code point above U+FFFF is one step of four bytes, so there is no stop in its middle.
    const std::vector<size_t> ends = {0, 1, 3, 6, 10, 14, 18, 19};
    for (size_t capacity = 1; capacity <= expected.size() + 1; ++capacity) {
        std::unique_ptr<char[]> exact(new char[capacity]);
        const size_t n = EncodeUTF8FromUTF32(points.data(), points.size(), exact.get(), capacity);
        size_t want = 0;
        for (size_t end : ends) {
            if (end < capacity)
                want = end;
        }
        ASSERT_EQ(n, want) << capacity;
        EXPECT_EQ(std::string(exact.get()), expected.substr(0, n));
    }
}

TEST(UTF8, Decodes)
{
    // The bad position is the byte after the lead byte, even when a later one fails: E2 82 28
    // reports offset 1. Decoding ends there, so the 'y' is not reached. A sequence cut off by the
    // end of the input is dropped without being reported as bad. Overlong bytes are simply
    // combined: C1 81 gives 1 * 64 + 1 = 0x41, 'A'.
    struct Case {
        std::string bytes;
        std::wstring text;
        long badOffset;  // -1: no bad position
    } cases[] = {
        {"abc", L"abc", -1},
        {RawBytes({0xC3, 0xA9, 0xE2, 0x82, 0xAC}), L"\u00e9\u20ac", -1},
        // A four-byte sequence gives its full code point.
        {RawBytes({0xF0, 0x9F, 0x98, 0x80}), L"\U0001F600", -1},
        // So does a surrogate pair written as two sequences, as EncodeUTF8 writes it.
        {RawBytes({0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}), L"\U0001F600", -1},
        {RawBytes({0xED, 0xA0, 0xBD, 'a'}), std::wstring{static_cast<wchar_t>(0xD83D), L'a'}, -1},
        {RawBytes({0xED, 0xB8, 0x80, 0xED, 0xA0, 0xBD}),
         std::wstring{static_cast<wchar_t>(0xDE00), static_cast<wchar_t>(0xD83D)}, -1},
        // Overlong forms and stray continuation bytes are taken as written.
        {RawBytes({0xC1, 0x81, 0x80, 0x80}), std::wstring{L'A', L'\0'}, -1},
        {RawBytes({0xE0, 0x81, 0x81}), L"A", -1},
        // Beyond U+10FFFF there is no code point.
        {RawBytes({0xF7, 0xBF, 0xBF, 0xBF, 'x'}), L"\ufffdx", -1},
        {RawBytes({'x', 0xC3, 0x28}), L"x", 2},
        {RawBytes({0xE2, 0x82, 0x28, 'y'}), L"", 1},
        {RawBytes({0xF0, 0x9F, 0x98}), L"", -1},
        {RawBytes({'z', 0xC3}), L"z", -1},
        {RawBytes({'z', 0xE2, 0x28}), L"z", 2},
    };
    for (const Case& c : cases) {
        std::wstring out;
        // Starts as a non-null value, so the null expected for good input must have been written
        // by the call.
        const char* bad = reinterpret_cast<const char*>(1);
        EXPECT_EQ(UTF8ToWideEx(c.bytes.data(), c.bytes.size(), out, &bad), c.text.size());
        EXPECT_EQ(out, c.text);
        const char* expectedBad = c.badOffset < 0 ? nullptr : c.bytes.data() + c.badOffset;
        EXPECT_EQ(bad, expectedBad);

        wchar_t units[16];
        EXPECT_EQ(DecodeUTF8Buffer(c.bytes.data(), c.bytes.size(), units, 16), c.text.size());
        EXPECT_EQ(std::wstring(units, c.text.size()), c.text);
        EXPECT_EQ(units[c.text.size()], L'\0');
    }
}

TEST(UTF8, DecodesEveryPrefixToItsWholeSequences)
{
    // The first half of the surrogate pair ends at 13 and the second at 16. Prefixes of 13 to 15
    // bytes therefore give a lone 0xD83D, which the full pair replaces with U+1F600.
    const std::string bytes = "a" + RawBytes({0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80, 0xED, 0xA0, 0xBD,
                                           0xED, 0xB8, 0x80}) + "z";
    struct Boundary {
        size_t end;
        std::wstring text;
    };
    const std::vector<Boundary> boundaries = {
        {0, L""},
        {1, L"a"},
        {3, L"a\u00e9"},
        {6, L"a\u00e9\u20ac"},
        {10, L"a\u00e9\u20ac\U0001F600"},
        {13, L"a\u00e9\u20ac\U0001F600" + std::wstring(1, static_cast<wchar_t>(0xD83D))},
        {16, L"a\u00e9\u20ac\U0001F600\U0001F600"},
        {17, L"a\u00e9\u20ac\U0001F600\U0001F600z"},
    };
    for (size_t length = 0; length <= bytes.size(); ++length) {
        std::wstring expected;
        for (const Boundary& b : boundaries) {
            // The boundaries are in ascending order, so the last one that fits wins.
            if (b.end <= length)
                expected = b.text;
        }
        std::wstring out;
        const char* bad = nullptr;
        UTF8ToWideEx(bytes.data(), length, out, &bad);
        EXPECT_EQ(out, expected) << length;
        EXPECT_EQ(bad, nullptr) << length;
    }
}

TEST(UTF8, DecodesWithinEveryCapacity)
{
    const std::string bytes = "a" + RawBytes({0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80}) + "bc";
    const std::wstring full = L"a\u00e9\U0001F600bc";
    EXPECT_EQ(DecodeUTF8(bytes.data(), bytes.size(), nullptr, 0, nullptr), 0u);
    // The capacity counts wide units, not bytes. U+1F600 takes a single unit, so each capacity up
    // to the full fit yields exactly capacity - 1 units.
    for (size_t capacity = 1; capacity <= full.size() + 1; ++capacity) {
        std::unique_ptr<wchar_t[]> exact(new wchar_t[capacity]);
        const char* bad = nullptr;
        const size_t n = DecodeUTF8(bytes.data(), bytes.size(), exact.get(), capacity, &bad);
        ASSERT_EQ(n, capacity - 1) << capacity;
        EXPECT_EQ(std::wstring(exact.get()), full.substr(0, n));
        // Running out of room is not reported as a bad position.
        EXPECT_EQ(bad, nullptr);
    }
}

TEST(UTF8, StringFormsRoundTripEveryCodePointKind)
{
    std::wstring text = L"plain \u00e9\u07ff\u0800\u20ac\uffff\U00010000\U0001F600\U0010FFFF";
    // A low surrogate is used because a lone high one followed directly by a low one would be
    // joined into one code point when decoded.
    text += std::wstring(1, static_cast<wchar_t>(0xDC00));  // a lone surrogate survives too
    std::wstring longText;
    for (int i = 0; i < 400; ++i)
        longText += text;  // far past the small-text work area
    for (const std::wstring& t : {text, longText, std::wstring()}) {
        std::string utf8;
        ASSERT_EQ(WideToUTF8(t.data(), t.size(), utf8), GetUTF8Length(t.data(), t.size()));
        std::wstring back;
        EXPECT_EQ(UTF8ToWide(utf8.data(), utf8.size(), back), t.size());
        EXPECT_EQ(back, t);
    }
}
