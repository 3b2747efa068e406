/*
 * Checks printf-style formatting in which narrow and wide formats take the Windows meaning of
 * their conversions. The translators are tested first on format text alone, then the bounded and
 * growing formatters on real arguments, including UTF-8 conversion under the "C" locale. Bounded
 * forms return the length without the terminator, or -1 when the text is cut.
 */
#include "core/text/FormatText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <locale.h>

TEST(FormatText, TranslatesWindowsConversionsInNarrowFormats)
{
    // In a narrow format %S and %C name wide arguments and so gain an "l", while the "h" forms
    // lose their prefix. Flags, width and precision stay in place, and "%%S" is a literal percent
    // sign followed by S.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"%S", "%ls"},           {"%hs", "%s"},          {"%ls", "%ls"},        {"%s", "%s"},
        {"%-10S|", "%-10ls|"},   {"%.*hs", "%.*s"},      {"%I64d", "%lld"},     {"%I64u", "%llu"},
        {"%C", "%lc"},           {"%hc", "%c"},          {"100%%S", "100%%S"},  {"%d %lld %g", "%d %lld %g"},
        {"Failed to %s: socket error %d = %S", "Failed to %s: socket error %d = %ls"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TranslateFormat(c.in), c.out) << c.in;
}

TEST(FormatText, TranslatesWindowsConversionsInWideFormats)
{
    // The meaning flips in wide formats: plain %s takes wide text and becomes %ls, and %S takes
    // narrow text and becomes %s.
    struct Case {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"%s", L"%ls"},  {L"%S", L"%s"},   {L"%hs", L"%s"},    {L"%ls", L"%ls"},
        {L"%c", L"%lc"},  {L"%C", L"%c"},   {L"%5.2s", L"%5.2ls"}, {L"%%s", L"%%s"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TranslateFormatW(c.in), c.out);
}

TEST(FormatText, FormatsWithSystemConversions)
{
    char buffer[128];
    EXPECT_EQ(FormatText(buffer, sizeof(buffer), "%s/%S/%hs", "a", L"b", "c"), 5);
    EXPECT_STREQ(buffer, "a/b/c");
    // One sign and ten digits make 11, a value too large for 32 bits.
    EXPECT_EQ(FormatText(buffer, sizeof(buffer), "%I64d", static_cast<int64_t>(-9000000000LL)), 11);
    EXPECT_STREQ(buffer, "-9000000000");

    wchar_t wide[64];
    EXPECT_EQ(FormatTextW(wide, 64, L"%s-%S-%d", L"x", "y", 7), 5);
    EXPECT_STREQ(wide, L"x-y-7");
    EXPECT_EQ(FormatWString(L"%04d/%02d", 2015, 7), L"2015/07");
}

TEST(FormatText, CutsAndReportsTextsThatDoNotFit)
{
    char buffer[8];
    EXPECT_EQ(FormatText(buffer, sizeof(buffer), "%s", "0123456789"), -1);
    EXPECT_STREQ(buffer, "0123456");
    // Seven characters and the terminator fill the eight bytes exactly, so this is the longest
    // text that is not cut.
    EXPECT_EQ(FormatText(buffer, sizeof(buffer), "%s", "0123456"), 7);
    // With size 0 there is no room even for a terminator, so "x" counts as cut.
    EXPECT_EQ(FormatText(buffer, 0, "x"), -1);

    wchar_t wide[4];
    EXPECT_EQ(FormatTextW(wide, 4, L"%s", L"abcdef"), -1);
    EXPECT_STREQ(wide, L"abc");
}

TEST(FormatText, UnboundedFormsGrowPastTheStackBuffer)
{
    const std::string longText(2000, 'q');
    EXPECT_EQ(FormatString("<%s>", longText.c_str()), "<" + longText + ">");
    const std::wstring longWide(3000, L'w');
    EXPECT_EQ(FormatWString(L"%s!", longWide.c_str()), longWide + L"!");
}

TEST(FormatText, ConvertsBetweenWideAndNarrowAsUTF8WhateverTheProcessLocale)
{
    // The process runs in the "C" locale here, where the C library alone
    // refuses every character outside ASCII.
    const locale_t before = uselocale(static_cast<locale_t>(0));
    EXPECT_EQ(FormatString("%S|%ls|%C", L"\u00e9\u20ac", L"\U0001F600", static_cast<wint_t>(L'\u00fc')),
              "\xc3\xa9\xe2\x82\xac|\xf0\x9f\x98\x80|\xc3\xbc");
    EXPECT_EQ(FormatWString(L"%S/%hs/%g", "\xc3\xa9", "\xe2\x82\xac", 1.5), L"\u00e9/\u20ac/1.5");

    char buffer[16];
    // The return value counts bytes: two brackets and the two UTF-8 bytes of one character make 4.
    // The wide form below counts units and gives 3.
    EXPECT_EQ(FormatText(buffer, sizeof(buffer), "<%S>", L"\u00e9"), 4);
    EXPECT_STREQ(buffer, "<\xc3\xa9>");
    wchar_t wide[8];
    EXPECT_EQ(FormatTextW(wide, 8, L"<%S>", "\xc3\xa9"), 3);
    EXPECT_STREQ(wide, L"<\u00e9>");
    // The caller's own thread locale is left as it was.
    EXPECT_EQ(uselocale(static_cast<locale_t>(0)), before);
}
