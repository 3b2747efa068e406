/*
 * Checks the search helpers for zero-terminated wide texts, counted byte and wide ranges, and
 * null-ended lists. Results come back as a pointer into the searched text, as an index, or as a
 * count with positions written to an array; a miss gives a null pointer, -1 or 0. CExactBytes
 * holds counted input in a block without spare bytes, and CFixedList feeds the lookup that takes a
 * source object. Some wide inputs hold a unit whose low bits equal the searched character, so a
 * comparison narrowed to fewer bits shows up as a false match.
 */
#include "core/text/TextSearch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/text/TextListSource.h"

namespace {

// A copy of the bytes in a heap block of exactly their size, without a
// terminating zero, so that a read past the count is caught.
class CExactBytes {
public:
    // An empty string still gets a block of one byte, so data() points at real storage while
    // size() stays 0.
    explicit CExactBytes(const std::string& bytes)
        : m_data(std::make_unique<char[]>(bytes.size() + (bytes.empty() ? 1 : 0))), m_size(bytes.size())
    {
        std::copy(bytes.begin(), bytes.end(), m_data.get());
    }
    const char* data() const { return m_data.get(); }
    int size() const { return static_cast<int>(m_size); }

private:
    std::unique_ptr<char[]> m_data;
    size_t m_size;
};

// Hands out the caller's array without copying it, so the array must outlive this object. A null
// array is allowed and stands for a source that has no list.
class CFixedList : public ITextListSource {
public:
    explicit CFixedList(const wchar_t* const* pList) : m_pList(pList) {}
    const wchar_t* const* GetTextList() const override { return m_pList; }

private:
    const wchar_t* const* m_pList;
};

}  // namespace

TEST(TextSearch, FindsUnitsInZeroTerminatedTexts)
{
    const wchar_t* text = L"a/b/c";
    EXPECT_EQ(FindCharW(text, L'/'), text + 1);
    EXPECT_EQ(FindLastCharW(text, L'/'), text + 3);
    EXPECT_EQ(FindCharW(text, L'a'), text);
    EXPECT_EQ(FindLastCharW(text, L'c'), text + 4);
    EXPECT_EQ(FindCharW(text, L'x'), nullptr);
    EXPECT_EQ(FindLastCharW(text, L'x'), nullptr);
    // The terminator is not a match: asking for unit 0 gives null, where wcschr would return the
    // end of the text.
    EXPECT_EQ(FindCharW(text, 0), nullptr);
    EXPECT_EQ(FindCharW(nullptr, L'a'), nullptr);
    // The low 16 bits of 0x10041 are 0x41, 'A'. The units must be compared at full width, or this
    // would match.
    EXPECT_EQ(FindCharW(L"\x10041", L'A'), nullptr);

    const wchar_t* padded = L" \t ab\t";
    // With true the search is for the first unit outside the set: indexes 0 to 2 are blanks, so
    // 'a' at 3 is found. With false it is for the first unit inside the set.
    EXPECT_EQ(FindCharOfSetW(padded, L" \t", true), padded + 3);
    EXPECT_EQ(FindCharOfSetW(padded, L" \t", false), padded);
    EXPECT_EQ(FindCharOfSetW(padded, L"b", false), padded + 4);
    EXPECT_EQ(FindCharOfSetW(L" \t ", L" \t", true), nullptr);
    EXPECT_EQ(FindCharOfSetW(padded, L"xyz", false), nullptr);
    EXPECT_EQ(FindCharOfSetW(padded, L"", true), padded);
    EXPECT_EQ(FindCharOfSetW(padded, nullptr, false), nullptr);
}

TEST(TextSearch, FindsBytePatterns)
{
    // An empty pattern matches at 0, even in empty data. Zero bytes are ordinary content here,
    // because both lengths are counted.
    struct Case {
        std::string data, pattern;
        int result;
    } cases[] = {
        {"abcabc", "cab", 2},
        {"abcabc", "abc", 0},
        {"abcabc", "bc", 1},
        {"abc", "", 0},
        {"", "", 0},
        {"ab", "abc", -1},
        {"abc", "abd", -1},
        {"", "a", -1},
        {"xyz", "z", 2},
        {std::string("xa\0b", 4), std::string("a\0b", 3), 1},
        {std::string("a\0", 2), std::string("\0", 1), 1},
        {"\x80\xFF\x80", "\xFF\x80", 1},
    };
    for (const Case& c : cases) {
        const CExactBytes data(c.data);
        const CExactBytes pattern(c.pattern);
        EXPECT_EQ(FindBytes(data.data(), data.size(), pattern.data(), pattern.size()), c.result)
            << testing::PrintToString(c.data) << " / " << testing::PrintToString(c.pattern);
    }
    // The count bounds the search even where the bytes go on.
    EXPECT_EQ(FindBytes("abcdef", 4, "de", 2), -1);
    EXPECT_EQ(FindBytes("abc", -1, "a", 1), -1);
    EXPECT_EQ(FindBytes("abc", 3, "a", -1), -1);
    // A negative data count is refused before the rule that an empty pattern matches at 0.
    EXPECT_EQ(FindBytes("abc", -1, "", 0), -1);
    EXPECT_EQ(FindBytes(nullptr, 3, "a", 1), -1);
}

TEST(TextSearch, FindsSuccessiveOccurrencesWithoutOverlap)
{
    // The search resumes behind each match: "aaaaa" gives 0 and 2, and the last 'a' is left over.
    // An empty pattern gives no positions here, although FindBytes reports 0 for it.
    struct Case {
        std::string data, pattern;
        int maxCount;
        std::vector<int> positions;
    } cases[] = {
        {"aaaa", "aa", 10, {0, 2}},
        {"aaaaa", "aa", 10, {0, 2}},
        {"abcab", "ab", 10, {0, 3}},
        {"abcab", "ab", 1, {0}},
        {"abcab", "ab", 0, {}},
        {"abcab", "x", 10, {}},
        {"abc", "", 10, {}},
        {"a\r\nb\r\n", "\r\n", 10, {1, 4}},
    };
    for (const Case& c : cases) {
        const CExactBytes data(c.data);
        const CExactBytes pattern(c.pattern);
        // One slot more than the limit, all set to -7, so that a write beyond the reported results
        // can be seen even when the limit is reached.
        std::vector<int> positions(static_cast<size_t>(c.maxCount) + 1, -7);
        const int n = FindAllBytes(data.data(), data.size(), pattern.data(), pattern.size(), positions.data(),
                                   c.maxCount);
        // This must stop the test on a wrong count, since n is used below to form an iterator
        // range and an index.
        ASSERT_EQ(n, static_cast<int>(c.positions.size())) << c.data << " / " << c.pattern;
        EXPECT_EQ(std::vector<int>(positions.begin(), positions.begin() + n), c.positions);
        EXPECT_EQ(positions[static_cast<size_t>(n)], -7);  // nothing past the results
    }
    int positions[4];
    EXPECT_EQ(FindAllBytes("aa", -1, "a", 1, positions, 4), 0);
    EXPECT_EQ(FindAllBytes("aa", 2, "a", 1, nullptr, 4), 0);
}

TEST(TextSearch, FindsElementsOfASet)
{
    const CExactBytes mail("info@example.org\r\n");
    EXPECT_EQ(FindAnyOf(mail.data(), mail.size(), "@.", 2), mail.data() + 4);
    // The search starts behind the '@', and the result is still a pointer into the whole text: the
    // '.' is at 5 + 7 = 12.
    EXPECT_EQ(FindAnyOf(mail.data() + 5, mail.size() - 5, "@.\r\n", 4), mail.data() + 12);
    EXPECT_EQ(FindAnyOf(mail.data(), 4, "@", 1), nullptr);  // the '@' lies past the count
    EXPECT_EQ(FindAnyOf(mail.data(), mail.size(), "", 0), nullptr);
    EXPECT_EQ(FindAnyOf(mail.data(), -1, "@", 1), nullptr);
    const CExactBytes withZero(std::string("a\0b", 3));
    EXPECT_EQ(FindAnyOf(withZero.data(), withZero.size(), "\0", 1), withZero.data() + 1);

    const CExactBytes blanks("  \tx ");
    EXPECT_EQ(FindFirstNotOf(blanks.data(), blanks.size(), " \t", 2), blanks.data() + 3);
    EXPECT_EQ(FindFirstNotOf(blanks.data(), 3, " \t", 2), nullptr);
    EXPECT_EQ(FindFirstNotOf(blanks.data(), blanks.size(), "", 0), blanks.data());

    // The low 16 bits of 0x10020 are 0x20, a blank. FindFirstNotOfW must skip the real blank at 5
    // and stop at this unit at 6.
    const std::wstring wide = L"key = \x10020value";
    EXPECT_EQ(FindAnyOfW(wide.data(), static_cast<int>(wide.size()), L"=", 1), wide.data() + 4);
    EXPECT_EQ(FindFirstNotOfW(wide.data() + 5, static_cast<int>(wide.size()) - 5, L" ", 1), wide.data() + 6);
    EXPECT_EQ(FindAnyOfW(wide.data(), static_cast<int>(wide.size()), L" ", 0), nullptr);
    EXPECT_EQ(FindFirstNotOfW(wide.data(), static_cast<int>(wide.size()), L" ", 1), wide.data());
}

TEST(TextSearch, FindsAllIndexesOfACharacter)
{
    const CExactBytes csv("a,b,,c,");
    int positions[8] = {};
    // The limit comes before the output array here, the reverse of the order in FindAllBytes.
    EXPECT_EQ(FindAllChar(csv.data(), csv.size(), ',', 8, positions), 4);
    EXPECT_EQ(std::vector<int>(positions, positions + 4), (std::vector<int>{1, 3, 4, 6}));
    EXPECT_EQ(FindAllChar(csv.data(), csv.size(), ',', 2, positions), 2);
    EXPECT_EQ(FindAllChar(csv.data(), 4, ',', 8, positions), 2);
    EXPECT_EQ(FindAllChar(csv.data(), csv.size(), ';', 8, positions), 0);
    EXPECT_EQ(FindAllChar(csv.data(), csv.size(), ',', 0, positions), 0);

    // 0x12C has the low byte 0x2C, a comma. Narrowing the units to bytes would report index 1 as
    // well.
    const std::wstring wide = L"a\x12C,b,";
    EXPECT_EQ(FindAllCharW(wide.data(), static_cast<int>(wide.size()), L',', 8, positions), 2);
    EXPECT_EQ(positions[0], 2);
    EXPECT_EQ(positions[1], 4);
}

TEST(TextSearch, FindsEntriesOfLists)
{
    // The trailing blank is part of an entry, so "GET" alone misses while "PUTS" matches "PUT".
    // The null pointer ends the list.
    const wchar_t* const methods[] = {L"GET ", L"POST ", L"PUT", nullptr};
    EXPECT_EQ(FindPrefixInList(L"POST /x HTTP/1.1", methods), 1);
    EXPECT_EQ(FindPrefixInList(L"GET /", methods), 0);
    EXPECT_EQ(FindPrefixInList(L"PUTS", methods), 2);
    EXPECT_EQ(FindPrefixInList(L"GET", methods), -1);  // shorter than the entry
    EXPECT_EQ(FindPrefixInList(L"get /", methods), -1);
    EXPECT_EQ(FindPrefixInList(L"", methods), -1);
    EXPECT_EQ(FindPrefixInList(L"GET /", nullptr), -1);
    const wchar_t* const withEmpty[] = {L"x", L"", nullptr};
    EXPECT_EQ(FindPrefixInList(L"abc", withEmpty), 1);

    // The duplicate shows that the first matching index wins. Unlike the prefix search, the whole
    // text has to be equal, so neither "Alph" nor "Alphas" matches "Alpha".
    const wchar_t* const names[] = {L"Alpha", L"Beta", L"Beta", nullptr};
    const CFixedList source(names);
    EXPECT_EQ(FindTextInList(&source, L"Beta"), 1);
    EXPECT_EQ(FindTextInList(&source, L"Alpha"), 0);
    EXPECT_EQ(FindTextInList(&source, L"alpha"), -1);
    EXPECT_EQ(FindTextInList(&source, L"Alph"), -1);
    EXPECT_EQ(FindTextInList(&source, L"Alphas"), -1);
    const CFixedList noList(nullptr);
    EXPECT_EQ(FindTextInList(&noList, L"Alpha"), -1);
    EXPECT_EQ(FindTextInList(nullptr, L"Alpha"), -1);
}

TEST(TextSearch, FindsWholeWordsWithoutCase)
{
    // An occurrence counts when neither neighbour belongs to a word, and a rejected one must not
    // end the search. Being above 0xBF is not enough to join a word: the quotes U+2019 and U+201D
    // and the units 0xF004 and 0xF030 still separate. The word itself may contain a separator, as
    // "a.b" does.
    struct Case {
        const wchar_t* text;
        const wchar_t* word;
        bool found;
    } cases[] = {
        {L"The Unit-7 camera", L"unit", true},
        {L"Units", L"unit", false},
        {L"UNIT", L"unit", true},
        {L"unit", L"UNIT", true},
        {L"my unit", L"unit", true},
        {L"xunit units unit", L"unit", true},  // only the third occurrence qualifies
        {L"xunit units", L"unit", false},
        {L"unitunit", L"unit", false},
        {L"uni", L"unit", false},
        {L"\u2019unit\u201D", L"unit", true},
        {L"\xF004unit\xF030", L"unit", true},
        {L"unit\u00C0", L"unit", false},  // a letter above 0xBF joins the word
        {L"unit\u00BF", L"unit", true},
        {L"a.b", L"a.b", true},
        {L"aa", L"a", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ContainsWordNoCase(c.text, c.word), c.found) << testing::PrintToString(c.text);
}
