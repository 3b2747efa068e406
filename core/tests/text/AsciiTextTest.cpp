/*
 * Pins down text helpers that treat only ASCII as having case, digits or letters and leave other
 * characters as they are. The tables put the characters just inside and just outside a range next
 * to each other, and add values whose low bits look like ASCII, to catch a cut to a narrower type.
 * The compare functions return a signed position instead of a bare sign, so the expected numbers
 * also tell where two texts part. Narrow and wide versions are tested apart because they order
 * characters beyond ASCII differently.
 */
#include "core/text/AsciiText.h"

#include <gtest/gtest.h>

#include <vector>

TEST(AsciiText, FoldsOnlyAsciiLetters)
{
    char buffer[] = "abc\xE4z1[`{@";
    // The result is the length of the text, not the number of changed letters: ten characters are
    // counted although only a, b, c and z change.
    EXPECT_EQ(MakeUpperBuffer(buffer), 10u);
    EXPECT_STREQ(buffer, "ABC\xE4Z1[`{@");
    EXPECT_EQ(MakeUpperBuffer(nullptr), 0u);

    // C3 84 is a UTF-8 letter with an upper and a lower case. Both bytes must survive, or the text
    // would no longer be valid UTF-8.
    std::string narrow = "MiXeD \xC3\x84 Zz";
    EXPECT_EQ(MakeLower(narrow), narrow.size());
    EXPECT_EQ(narrow, "mixed \xC3\x84 zz");
    MakeUpper(narrow);
    EXPECT_EQ(narrow, "MIXED \xC3\x84 ZZ");

    std::wstring wide = L"\u00C4bC\u00E4 z";
    EXPECT_EQ(MakeLowerW(wide), 6u);
    EXPECT_EQ(wide, L"\u00C4bc\u00E4 z");
    MakeUpperW(wide);
    EXPECT_EQ(wide, L"\u00C4BC\u00E4 Z");

    // Units outside ASCII keep their value, also where their low bits look
    // like a letter.
    struct Case {
        wchar_t in, lower, upper;
    } cases[] = {
        {L'A', L'a', L'A'}, {L'Z', L'z', L'Z'}, {L'a', L'a', L'A'}, {L'z', L'z', L'Z'},
        {L'@', L'@', L'@'}, {L'[', L'[', L'['}, {L'`', L'`', L'`'}, {L'{', L'{', L'{'},
        {0xC4, 0xC4, 0xC4}, {0x10041, 0x10041, 0x10041}, {0x161, 0x161, 0x161}, {-1, -1, -1},
    };
    // 0x10041 ends in the 16 bits of 'A' and 0x161 in the byte of 'a', so folding after a
    // narrowing cast would change them.
    for (const Case& c : cases) {
        EXPECT_EQ(ToLowerCharW(c.in), c.lower) << static_cast<unsigned>(c.in);
        EXPECT_EQ(ToUpperCharW(c.in), c.upper) << static_cast<unsigned>(c.in);
    }
    EXPECT_TRUE(EqualNoCaseCharW(L'q', L'Q'));
    // These pairs differ by 0x20 just as 'A' and 'a' do, so comparing with that bit masked out
    // would wrongly call them equal.
    EXPECT_FALSE(EqualNoCaseCharW(L'[', L'{'));
    EXPECT_FALSE(EqualNoCaseCharW(0xE4, 0xC4));
}

TEST(AsciiText, CopiesExactlyCountBytesWithFoldedCase)
{
    // No terminator in the source, and a zero inside it.
    const std::vector<char> source = {'A', 'b', '\0', 'Z', '\xC4'};
    // Old content must be replaced, not appended to.
    std::string out = "left over";
    EXPECT_EQ(ToLowerASCII(source.data(), 5, out), 5);
    // The length is given because the literal holds a zero that would otherwise end the string
    // after "ab".
    EXPECT_EQ(out, std::string("ab\0z\xC4", 5));
    EXPECT_EQ(ToUpperASCII(source.data(), 2, out), 2);
    EXPECT_EQ(out, "AB");
    // A negative count or a null source copies nothing, returns 0 and still clears the output.
    EXPECT_EQ(ToUpperASCII(source.data(), -1, out), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(ToLowerASCII(nullptr, 3, out), 0);
    EXPECT_TRUE(out.empty());
}

TEST(AsciiText, CharacterClasses)
{
    // One row gives the expected answer of all five tests for a character. Separators include
    // zero, 0xA0 to 0xBF at both ends, 0x2019 and 0x201E, and 0xF004 and 0xF030, each range with
    // its outer neighbours as counterexamples.
    struct Case {
        wchar_t ch;
        bool blank, digit, digit0to5, alnum, separator;
    } cases[] = {
        {L' ', true, false, false, false, true},      {L'\t', true, false, false, false, true},
        {0, false, false, false, false, true},        {L'/', false, false, false, false, true},
        {L'0', false, true, true, true, false},       {L'5', false, true, true, true, false},
        {L'6', false, true, false, true, false},      {L'9', false, true, false, true, false},
        {L':', false, false, false, false, true},     {L'@', false, false, false, false, true},
        {L'A', false, false, false, true, false},     {L'Z', false, false, false, true, false},
        {L'[', false, false, false, false, true},     {L'`', false, false, false, false, true},
        {L'a', false, false, false, true, false},     {L'z', false, false, false, true, false},
        {L'{', false, false, false, false, true},     {0xA0, false, false, false, false, true},
        {0xBF, false, false, false, false, true},     {0xC0, false, false, false, false, false},
        {0x2018, false, false, false, false, false},  {0x2019, false, false, false, false, true},
        {0x201E, false, false, false, false, true},   {0x201F, false, false, false, false, false},
        {0xF003, false, false, false, false, false},  {0xF004, false, false, false, false, true},
        {0xF030, false, false, false, false, true},   {0xF031, false, false, false, false, false},
        {0x10030, false, false, false, false, false}, {0x10041, false, false, false, false, false},
        {-1, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        // The number is printed because many of these characters are invisible; -1 shows as
        // 4294967295.
        const unsigned u = static_cast<unsigned>(c.ch);
        EXPECT_EQ(IsBlankW(c.ch), c.blank) << u;
        EXPECT_EQ(IsDigitW(c.ch), c.digit) << u;
        EXPECT_EQ(IsDigit0To5W(c.ch), c.digit0to5) << u;
        EXPECT_EQ(IsAlnumW(c.ch), c.alnum) << u;
        EXPECT_EQ(IsWordSeparatorW(c.ch), c.separator) << u;
    }
}

TEST(AsciiText, AllDigitsAndPlainAscii)
{
    EXPECT_TRUE(IsAllDigits("0123456789", 10));
    EXPECT_FALSE(IsAllDigits("12a", 3));
    // Only the counted characters are looked at, so the 'a' behind them does not matter.
    EXPECT_TRUE(IsAllDigits("12a", 2));
    // A count of zero is true even for a null pointer, which is then not read, while a negative
    // count is false.
    EXPECT_TRUE(IsAllDigits("", 0));
    EXPECT_TRUE(IsAllDigits(nullptr, 0));
    EXPECT_FALSE(IsAllDigits("12", -1));
    // '/' and ':' are the direct neighbours of '0' and '9' in ASCII.
    EXPECT_FALSE(IsAllDigits("1/", 2));
    EXPECT_FALSE(IsAllDigits("1:", 2));
    // 0xB1 is '1' with the high bit set, and negative where char is signed.
    EXPECT_FALSE(IsAllDigits("\xB1", 1));

    EXPECT_TRUE(IsAllDigitsW(L"2015", 4));
    EXPECT_FALSE(IsAllDigitsW(L"20\x0661", 3));  // an Arabic-Indic digit is no ASCII digit
    // The low 16 bits are those of '1', so a narrowed compare would accept it.
    EXPECT_FALSE(IsAllDigitsW(L"\x10031", 1));
    EXPECT_TRUE(IsAllDigitsW(nullptr, 0));
    EXPECT_FALSE(IsAllDigitsW(L"1", -2));

    EXPECT_TRUE(IsPlainASCIIW(L""));
    // 0x19 and 0x1B surround 0x1A and pass, as does 0x7F; the next line shows that 0x1A itself is
    // refused.
    EXPECT_TRUE(IsPlainASCIIW(L"plain ~\x7F\x19\x1B"));
    EXPECT_FALSE(IsPlainASCIIW(L"ctrl-z \x1A"));
    EXPECT_FALSE(IsPlainASCIIW(L"\x80"));
    EXPECT_FALSE(IsPlainASCIIW(L"\x1F600"));
    EXPECT_FALSE(IsPlainASCIIW(std::wstring(1, static_cast<wchar_t>(-1))));
}

TEST(AsciiText, ValidNames)
{
    // A blank is refused at the start but allowed inside and at the end. Among the ASCII marks in
    // the table, dot, hyphen and underscore pass. 0x7F and 0x80 are refused, and 0x81 is the first
    // value above them that is accepted.
    struct Case {
        const wchar_t* text;
        bool allowEmpty;
        bool valid;
    } cases[] = {
        {L"", false, false},          {L"", true, true},             {L" a", false, false},
        {L"\ta", false, false},       {L"a b", false, true},         {L"a ", false, true},
        {L"Unit-1 (A)", false, false}, {L"Unit-1_A", false, true},   {L"..", false, true},
        {L".", false, true},          {L"a/b", false, false},        {L"a\\b", false, false},
        {L"a!", false, false},        {L"a,", false, false},         {L"a-", false, true},
        {L"a:", false, false},        {L"a@", false, false},         {L"a[", false, false},
        {L"a^", false, false},        {L"a_", false, true},          {L"a`", false, false},
        {L"a{", false, false},        {L"a~", false, false},         {L"a\x7F", false, false},
        {L"a\x80", false, false},     {L"a\x81", false, true},       {L"Caf\u00E9", false, true},
        {L"\u00E9", false, true},     {L"a\x1F", false, false},      {L"\x1F600 cam", false, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsValidNameW(c.text, c.allowEmpty), c.valid) << testing::PrintToString(c.text);
}

TEST(AsciiText, ComparesNarrowTextsWithSignedBytes)
{
    // The size of the result is the one-based position of the first difference and its sign tells
    // which text is greater: "abc" and "ABD" part at the third character, giving -3. Letters are
    // folded to lower case, so '_' (0x5F) sorts before 'A', taken as 0x61. Bytes from 0x80 up
    // count as negative and sort before letters, yet a text that ends first is still the smaller
    // one. Null compares like an empty text.
    struct Case {
        const char* a;
        const char* b;
        int result;
    } cases[] = {
        {"abc", "ABD", -3},  {"abc", "ab", 3},     {"", "", 0},         {"ab", "abc", -3},
        {"ABC", "abc", 0},   {"abd", "ABC", 3},    {"b", "A", 1},       {"_", "A", -1},
        {"_", "a", -1},      {"a\x80", "a", 2},    {"a", "a\x80", -2},  {"a\x80", "aA", -2},
        {"a\xFF", "a\x80", 2}, {nullptr, "", 0},   {nullptr, "x", -1},  {"x", nullptr, 1},
        {"a\\b", "a/b", 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CompareNoCase(c.a, c.b), c.result) << (c.a ? c.a : "null") << " / " << (c.b ? c.b : "null");

    EXPECT_EQ(ComparePathNoCase("C:\\Data\\x", "c:/data/X"), 0);
    // Both separators count as equal, so the first difference is b against c at position 3.
    EXPECT_EQ(ComparePathNoCase("a\\b", "a/c"), -3);
    // A trailing separator is not ignored; it makes the path longer and therefore greater.
    EXPECT_EQ(ComparePathNoCase("a\\", "a"), 2);
}

TEST(AsciiText, ComparesWideTextsWithUnsignedUnits)
{
    // Characters beyond ASCII sort after the letters here, unlike in the narrow version. U+00C4
    // and U+00E4 stay different because they are not folded.
    struct Case {
        const wchar_t* a;
        const wchar_t* b;
        int result;
    } cases[] = {
        {L"abc", L"ABD", -3},      {L"abc", L"ab", 3},       {L"", L"", 0},
        {L"\u00E9", L"a", 1},      {L"a", L"\u00E9", -1},    {L"\x10000", L"\xFFFF", 1},
        {L"Abc\u00C4", L"aBC\u00C4", 0}, {L"\u00C4", L"\u00E4", -1}, {nullptr, L"a", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CompareNoCaseW(c.a, c.b), c.result) << testing::PrintToString(c.a);

    // As an unsigned unit -1 is the largest value, so it sorts after 'a'; a signed compare would
    // give -1.
    const wchar_t negative[] = {static_cast<wchar_t>(-1), 0};
    EXPECT_EQ(CompareNoCaseW(negative, L"a"), 1);

    EXPECT_EQ(ComparePathNoCaseW(L"C:\\a", L"c:/A"), 0);
    EXPECT_EQ(ComparePathNoCaseW(L"x\\y\\z", L"X/Y/z"), 0);
    EXPECT_EQ(ComparePathNoCaseW(L"x\\y", L"x\\z"), -3);
    // The same two texts are equal as paths, but the plain compare stops at the backslash against
    // the slash in position 3.
    EXPECT_EQ(CompareNoCaseW(L"C:\\a", L"c:/A"), 3);
}
