/*
 * Checks how texts are cut into words and how two texts are scored by pairing those words without
 * regard to case. The scores are worked out by hand and are expected to be the same with the
 * arguments swapped.
 */
#include "core/text/TextSimilarity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(TextSimilarity, SplitsIntoRunsOfAsciiLettersAndDigits)
{
    // Anything but an ASCII letter or digit separates, including '_' and the accented letter. The
    // literal with \x10041 is split in two because 'b' would otherwise be read as another hex
    // digit.
    struct Case {
        const wchar_t* text;
        std::vector<std::wstring> words;
    } cases[] = {
        {L"Unit-12 (east)_cam", {L"Unit", L"12", L"east", L"cam"}},
        {L"", {}},
        {L" -- ", {}},
        {L"caf\u00E9s", {L"caf", L"s"}},
        {L"x", {L"x"}},
        {L"a\x10041" L"b", {L"a", L"b"}},
    };
    for (const Case& c : cases) {
        std::vector<std::wstring> words;
        SplitWordsW(c.text, words);
        EXPECT_EQ(words, c.words) << testing::PrintToString(c.text);
    }
    // New words are appended; the vector is not cleared first.
    std::vector<std::wstring> words = {L"kept"};
    SplitWordsW(L"new one", words);
    EXPECT_EQ(words, (std::vector<std::wstring>{L"kept", L"new", L"one"}));
}

TEST(TextSimilarity, ScoresMatchingWords)
{
    // The values follow c * S / n, with c pairs, S the sum of their scores and n the larger word
    // count. A pair scores its common prefix over the longer length: "12" and "13" give 1/2, so
    // "Unit 12" against "unit 13" is 2 * 1.5 / 2 = 1.5.
    struct Case {
        const wchar_t* a;
        const wchar_t* b;
        double value;
    } cases[] = {
        {L"", L"abc", 0.0},
        {L"abc", L"", 0.0},
        {L"--", L"--", 0.0},
        {L"abc", L"xyz", 0.0},
        {L"abc", L"ABC", 1.0},
        {L"a b", L"a b", 2.0},
        {L"Unit 12", L"unit 13", 1.5},
        {L"Camera North", L"north", 0.5},
        // The best pair is taken first; "ab" then finds its partner used.
        {L"ab abc", L"abc", 0.5},
        {L"abcd", L"abxy abcz", 0.375},
        // 'cam' x 'camera' = 0.5 and 'door' x 'door' = 1: c = 2, S = 1.5, n = 2.
        {L"cam door", L"Door Camera", 1.5},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(TextSimilarity(c.a, c.b), c.value) << testing::PrintToString(c.a);
        EXPECT_DOUBLE_EQ(TextSimilarity(c.b, c.a), c.value) << testing::PrintToString(c.b);
    }
}
