/*
 * Checks the in-place text helpers: trimming, replacing zeros, normalizing line ends, and the
 * filters and prefixing for wide texts. Trimming, zero replacement and line ends are tested in
 * both narrow and wide form, with wide values chosen to show that whole units are compared and not
 * their low bytes. The bounded line end function is measured against the result of the string
 * version, cut to each capacity in turn.
 */
#include "core/text/TextEditing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "core/tests/CoreTestSupport.h"

TEST(TextEditing, TrimsCodesUpTo32FromBothEnds)
{
    // Blanks inside the text stay, and so does 7F, which is a control code but above 32. The row
    // with a leading zero gives its length, since the literal would otherwise end there.
    struct Case {
        std::string in, out;
    } cases[] = {
        {" \t x \r\n", "x"},
        {"   ", ""},
        {"", ""},
        {"a", "a"},
        {std::string("\0\x01 a b\x7F\x1F", 8), "a b\x7F"},
        {"\xC3\xA9 ", "\xC3\xA9"},  // bytes from 0x80 are text, not controls
        {" \xA0", "\xA0"},
    };
    for (const Case& c : cases) {
        std::string narrow = c.in;
        TrimString(narrow);
        EXPECT_EQ(narrow, c.out) << testing::PrintToString(c.in);
    }

    std::wstring wide = L" \t x \r\n";
    TrimWString(wide);
    EXPECT_EQ(wide, L"x");
    // The ideographic space U+3000 is not trimmed: the limit is the code value, not whether a
    // character counts as white space.
    wide = L"\x3000x\x80 \x01";
    TrimWString(wide);
    EXPECT_EQ(wide, L"\x3000x\x80");
    wide = std::wstring(3, L' ');
    TrimWString(wide);
    EXPECT_TRUE(wide.empty());
    // A signed comparison would see -1 as below 32 and trim it; the unit has to stay, with just
    // the blank removed.
    wide = std::wstring(1, static_cast<wchar_t>(-1)) + L" ";
    TrimWString(wide);
    EXPECT_EQ(wide.size(), 1u);
}

TEST(TextEditing, ReplacesZerosWithBlanksWithinCount)
{
    // The result is the number of zeros replaced, not the number of characters visited. With a
    // count of 2 the zeros further on stay, and the second call finds those two.
    char narrow[] = {'a', 0, 'b', 0, 0, 'c'};
    EXPECT_EQ(ReplaceZerosWithBlanks(narrow, 2), 1);
    EXPECT_EQ(std::string(narrow, 6), std::string("a b\0\0c", 6));
    EXPECT_EQ(ReplaceZerosWithBlanks(narrow, 6), 2);
    EXPECT_EQ(std::string(narrow, 6), "a b  c");
    EXPECT_EQ(ReplaceZerosWithBlanks(narrow, -3), 0);
    EXPECT_EQ(ReplaceZerosWithBlanks(nullptr, 4), 0);

    // 0x100 has a zero low byte but is not a zero unit, so the count is 2.
    wchar_t wide[] = {0, L'x', 0, 0x100};
    EXPECT_EQ(ReplaceZerosWithBlanksW(wide, 4), 2);
    EXPECT_EQ(std::wstring(wide, 4), L" x \x100");
}

TEST(TextEditing, NormalizesLineEnds)
{
    // CR LF is one line end, while LF CR is two. In "\r\r\n\n" the first CR stands alone, then
    // come CR LF and LF, which makes three. A null line end works like an empty one and removes
    // the breaks. The returned value is the new length.
    struct Case {
        std::string in;
        const char* lineEnd;
        std::string out;
    } cases[] = {
        {"a\r\nb\rc\nd", "\r\n", "a\r\nb\r\nc\r\nd"},
        {"a\r\nb\rc\nd", "", "abcd"},
        {"a\r\nb\rc\nd", nullptr, "abcd"},
        {"\r\r\n\n", "\n", "\n\n\n"},
        {"\n\r", "|", "||"},
        {"a\nb", "\r\n", "a\r\nb"},  // the inserted CR LF is not read again
        {"x\r", "\n", "x\n"},
        {"", "\r\n", ""},
        {"no ends", "\n", "no ends"},
        {std::string("a\0\nb", 4), "<>", std::string("a\0<>b", 5)},
    };
    for (const Case& c : cases) {
        std::string narrow = c.in;
        EXPECT_EQ(NormalizeLineEndsString(narrow, c.lineEnd), c.out.size());
        EXPECT_EQ(narrow, c.out) << testing::PrintToString(c.in);

        std::wstring wide = Widen(c.in);
        const std::wstring lineEnd = c.lineEnd ? Widen(c.lineEnd) : L"";
        EXPECT_EQ(NormalizeLineEndsWString(wide, c.lineEnd ? lineEnd.c_str() : nullptr), c.out.size());
        EXPECT_EQ(wide, Widen(c.out)) << testing::PrintToString(c.in);
    }

    // Whole units: a unit whose low byte is CR or LF is no line end.
    const std::wstring units = L"a\x10D\x10A" L"\x2000D" L"b";
    std::wstring wide = units;
    NormalizeLineEndsWString(wide, L"\n");
    EXPECT_EQ(wide, units);
}

TEST(TextEditing, NormalizesIntoABoundedBuffer)
{
    const std::string source = "line 1\r\nline 2\rline 3\n\r\n";
    const char* lineEnd = "\r\n";
    std::string whole = source;
    NormalizeLineEndsString(whole, lineEnd);

    // Exact-size heap buffers, so any read or write past them is caught.
    auto input = std::make_unique<char[]>(source.size());
    std::copy(source.begin(), source.end(), input.get());
    // The full result has 26 characters, so the capacities run from none to two more than needed.
    // At 7 the cut falls between the CR and LF of the first line end, and the CR alone is written.
    for (int capacity = 0; capacity <= static_cast<int>(whole.size()) + 2; ++capacity) {
        // At least one element is allocated, so the marker has a place even at capacity 0, where
        // it must survive.
        auto output = std::make_unique<char[]>(static_cast<size_t>(std::max(capacity, 1)));
        output[0] = '#';
        const int written =
            NormalizeLineEnds(input.get(), output.get(), lineEnd, static_cast<int>(source.size()), capacity);
        const int expected = std::min(capacity, static_cast<int>(whole.size()));
        ASSERT_EQ(written, expected) << capacity;
        EXPECT_EQ(std::string(output.get(), static_cast<size_t>(written)), whole.substr(0, static_cast<size_t>(written)));
        // The terminator is written where there is room and is not part of the result. At capacity
        // 26 the text fills the buffer and has none; at 27 it stands at index 26.
        if (written < capacity) {
            EXPECT_EQ(output[static_cast<size_t>(written)], '\0') << capacity;
        }
        if (capacity == 0) {
            EXPECT_EQ(output[0], '#');
        }
    }

    char small[4];
    // A negative source length counts as empty input, which still terminates the output.
    EXPECT_EQ(NormalizeLineEnds(input.get(), small, lineEnd, -5, 4), 0);
    EXPECT_EQ(small[0], '\0');
    EXPECT_EQ(NormalizeLineEnds(nullptr, small, lineEnd, 10, 4), 0);
}

TEST(TextEditing, EditsWideTexts)
{
    std::wstring text;
    for (wchar_t ch = 0; ch <= 130; ++ch)
        text += ch;
    text += L"\u00E9\x1F600";
    ReplaceNonAlnumW(text);
    for (wchar_t ch = 0; ch <= 130; ++ch) {
        // The limit is above 128, not from 128: code 128 itself becomes an underscore and 129 is
        // kept.
        const bool keep = (ch >= L'0' && ch <= L'9') || (ch >= L'A' && ch <= L'Z') || (ch >= L'a' && ch <= L'z') ||
                          ch > 128;
        EXPECT_EQ(text[static_cast<size_t>(ch)], keep ? ch : L'_') << static_cast<int>(ch);
    }
    EXPECT_EQ(text.substr(131), L"\u00E9\x1F600");

    // U+0663 is a digit in Unicode, but just the ASCII digits are kept.
    std::wstring phone = L"+49 (0)30-12\x0663 4";
    KeepDigitsW(phone);
    EXPECT_EQ(phone, L"49030124");

    std::vector<std::wstring> list = {L"a", L"", L"bc"};
    PrefixAllW(list, L"p/");
    EXPECT_EQ(list, (std::vector<std::wstring>{L"p/a", L"p/", L"p/bc"}));
    // The prefix may be one of the list's own texts.
    PrefixAllW(list, list[0]);
    // The first text changes while the list is being worked on. Reading the prefix from it again
    // would put "p/ap/a" before the later texts instead of "p/a".
    EXPECT_EQ(list, (std::vector<std::wstring>{L"p/ap/a", L"p/ap/", L"p/ap/bc"}));
}
