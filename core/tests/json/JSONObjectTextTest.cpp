/*
 * Checks how CJSONObject turns JSON text into values and back, and what a failed parse leaves in
 * the log. Tables of small cases pin the accepted forms of numbers, strings and brackets; larger
 * tests cut, corrupt or deeply nest whole texts; the last group passes documents through the jq
 * tool in both directions. Tests on the JSONText fixture run with a capturing logger installed as
 * the global one, so they can compare messages as well as values. Many results are compared
 * through Text(), the written form, so such a check depends on the reader and the writer together.
 */
#include "core/json/JSONObject.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/SimpleThread.h"
#include "core/json/JSONValue.h"
#include "core/tests/CoreTestSupport.h"
#include "testing/CapturingLogger.h"
#include "testing/GuardPage.h"
#include "testing/RunTool.h"
#include "core/text/UTF8.h"

namespace {

// Every parse logs into a fresh capturing logger.
class JSONText : public ::testing::Test {
protected:
    // The text goes in as a bare pointer without a length, so a case with a NUL inside would end
    // there. Tests that need embedded NULs use FromUTF8Text, which takes a size.
    bool Parse(const std::wstring& text, CJSONObject& object) { return object.FromText(text.c_str()); }
    std::vector<std::string> Messages() { return m_logger.Messages(); }

    // Declared before the scope that points at it, so the logger is built first and destroyed
    // last; the scope is gone before its target is.
    CCapturingLogger m_logger{LOG_LEVEL_STATUS};
    CGlobalLoggerScope m_scope{&m_logger};
};

// Repeats the opening text, puts the inner text once, then repeats the closing text the same
// number of times: Nested(2, "[", "1", "]") gives "[[1]]". One repetition may hold several
// brackets, so the nesting depth is levels times the brackets in the opening text.
std::wstring Nested(int levels, const std::wstring& open, const std::wstring& inner, const std::wstring& close)
{
    std::wstring text;
    for (int i = 0; i < levels; ++i)
        text += open;
    text += inner;
    for (int i = 0; i < levels; ++i)
        text += close;
    return text;
}

} // namespace

// Pins the written form of each accepted input. A later duplicate replaces the earlier one, and a
// later null removes the member, so {"a":1,"a":null} is written as an empty object. Null array
// elements stay, because dropping them would shift the indexes. 010 is read as octal 8, while 08
// is no octal number and comes out as decimal 8. Integers outside 32 bits are written in the
// exponent form of a double, and nan and infinity, which JSON cannot express, are written as null.
TEST_F(JSONText, ReadsAndWritesBack)
{
    struct Case {
        const wchar_t* input;
        const wchar_t* written;
    } cases[] = {
        {L"{\"b\":1,\"a\":[true,null,\"x\"],\"c\":null}", L"{ \"a\":[ true, null, \"x\" ], \"b\":1 }"},
        {L"{\"a\":1,\"a\":2}", L"{ \"a\":2 }"},
        {L"{\"a\":1,\"a\":null}", L"{  }"},
        {L"{}", L"{  }"},
        {L"[]", L"[  ]"},
        {L"{\"a\":1,}", L"{ \"a\":1 }"},
        {L"[1,]", L"[ 1 ]"},
        {L" \t\r\n[ { } , [ ] ,\"\" ] \n", L"[ {  }, [  ], \"\" ]"},
        {L"  5  ", L"5"},
        {L"NULL", L"null"},
        {L"True", L"true"},
        {L"fALSE", L"false"},
        {L"0x10", L"16"},
        {L"010", L"8"},
        {L"-7", L"-7"},
        {L"08", L"8"},
        {L"1e3", L"1000"},
        {L"-2.5E-3", L"-0.0025"},
        {L"2147483648", L"2.147483648e+09"},
        {L"-2147483649", L"-2.147483649e+09"},
        {L"99999999999999999999999", L"1e+23"},
        {L"nan", L"null"},
        {L"-inf", L"null"},
        {L"[1 , 2]", L"[ 1, 2 ]"},
    };
    for (const Case& c : cases) {
        CJSONObject object;
        EXPECT_TRUE(Parse(c.input, object)) << c.input;
        EXPECT_EQ(Text(object), c.written) << c.input;
    }
    // Checked once after the whole table: an accepted text, even one with a trailing comma or odd
    // capitals, must not log anything.
    EXPECT_TRUE(Messages().empty());
}

TEST_F(JSONText, BareValuesKeepTheirKind)
{
    CJSONObject object;
    ASSERT_TRUE(Parse(L"[0x10, 010, 08, 1e3, 1.0, true]", object));
    int i = 0;
    double d = 0;
    bool b = false;
    EXPECT_TRUE(object.GetElementInt(0, i));
    EXPECT_EQ(i, 16);
    EXPECT_TRUE(object.GetElementInt(1, i));
    EXPECT_EQ(i, 8);
    // 08 looks like octal but holds a digit octal lacks, so it is kept as a double. The integer
    // getter refuses it although its value is whole; compare 010 just before, which is an integer
    // 8.
    EXPECT_FALSE(object.GetElementInt(2, i));
    EXPECT_TRUE(object.GetElementDouble(2, d));
    EXPECT_EQ(d, 8.0);
    EXPECT_TRUE(object.GetElementDouble(3, d));
    EXPECT_EQ(d, 1000.0);
    // Only the kind is checked here: 1.0 has a fraction part in the text and has to answer to the
    // double getter.
    EXPECT_TRUE(object.GetElementDouble(4, d));
    EXPECT_TRUE(object.GetElementBool(5, b));
    EXPECT_TRUE(b);
}

// What each getter gives for a member read from text: the integer getter
// only for exact 32-bit integers, the double getter for any number.
TEST_F(JSONText, NumbersReadBackAsTheValuesWritten)
{
    // iValue counts only where bInteger is true; the other rows carry a 0 that is not compared.
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the expected value is the even
    // neighbour 2^53. 0x100000000 is 2^32, one past what 32 bits hold, and therefore a double
    // although it is written in hex.
    struct Case {
        const wchar_t* number;
        bool bInteger;
        int iValue;
        double dValue;
    } cases[] = {
        {L"45", true, 45, 45.0},
        {L"2", true, 2, 2.0},
        {L"-0", true, 0, 0.0},
        {L"0", true, 0, 0.0},
        {L"-7", true, -7, -7.0},
        {L"2147483647", true, INT_MAX, 2147483647.0},
        {L"-2147483648", true, INT_MIN, -2147483648.0},
        {L"2147483648", false, 0, 2147483648.0},
        {L"-2147483649", false, 0, -2147483649.0},
        {L"1734393600000", false, 0, 1734393600000.0},
        {L"9007199254740993", false, 0, 9007199254740992.0},
        {L"0x100000000", false, 0, 4294967296.0},
        {L"0x10", true, 16, 16.0},
        {L"010", true, 8, 8.0},
        {L"08", false, 0, 8.0},
        {L"45.0", false, 0, 45.0},
        {L"-2.5E-3", false, 0, -0.0025},
    };
    for (const Case& c : cases) {
        CJSONObject object;
        ASSERT_TRUE(Parse(std::wstring(L"{\"n\":") + c.number + L"}", object)) << c.number;
        // A start value that no row expects. When the integer getter refuses, the variable must
        // still hold 12345, so callers can preset a default and ignore the result.
        int i = 12345;
        EXPECT_EQ(object.GetMemberInt(L"n", i), c.bInteger) << c.number;
        EXPECT_EQ(i, c.bInteger ? c.iValue : 12345) << c.number;
        // No row expects -1.5, so a getter that returned true without storing a value would be
        // noticed. The same preset is renewed before the array and the bare reading below.
        double d = -1.5;
        EXPECT_TRUE(object.GetMemberDouble(L"n", d)) << c.number;
        EXPECT_EQ(d, c.dValue) << c.number;
        CJSONObject array;
        ASSERT_TRUE(Parse(std::wstring(L"[") + c.number + L"]", array)) << c.number;
        d = -1.5;
        EXPECT_TRUE(array.GetElementDouble(0, d)) << c.number;
        EXPECT_EQ(d, c.dValue) << c.number;
        // The third way to hold the number: as the whole document, with no object or array around
        // it. Here the value itself is asked, not a member or element getter.
        CJSONObject bare;
        ASSERT_TRUE(Parse(c.number, bare)) << c.number;
        d = -1.5;
        EXPECT_TRUE(bare.GetValue()->GetDouble(d)) << c.number;
        EXPECT_EQ(d, c.dValue) << c.number;
    }
    EXPECT_TRUE(Messages().empty());
}

// Doubles that are whole numbers are written without a fraction and still
// read back as the same doubles.
TEST_F(JSONText, WrittenWholeDoublesReadBackAsDoubles)
{
    // Covers a small whole number, negative ones, one beyond 32 bits, the 2^53 edge and one that
    // needs an exponent. -0.0 compares equal to 0.0, so this test does not pin the sign of zero.
    const double values[] = {2.0, 45.0, -0.0, -180.0, 1734393600000.0, 9007199254740992.0, 1e300};
    for (const double value : values) {
        CJSONObject object;
        object.SetMemberDouble(L"v", value);
        CJSONObject back;
        ASSERT_TRUE(Parse(Text(object), back)) << value;
        double d = -1.5;
        EXPECT_TRUE(back.GetMemberDouble(L"v", d)) << Text(object);
        EXPECT_EQ(d, value) << Text(object);
    }
}

TEST_F(JSONText, ReadsStringEscapes)
{
    // An empty value marks an input that must fail, so this table cannot express a successful
    // parse to an empty string. A surrogate pair is joined as 0x10000 + (high - 0xD800) * 0x400 +
    // (low - 0xDC00): for d83d and de00 that is 0x10000 + 0xF400 + 0x200 = 0x1F600. An unknown
    // escape such as \q gives the letter after the backslash.
    struct Case {
        const wchar_t* input;
        std::wstring value;
    } cases[] = {
        {L"\"\\b\\f\\n\\r\\t\\/\\\\\\\"\\q\"", L"\b\f\n\r\t/\\\"q"},
        {L"\"\\u00e9\\u00C9\"", L"\u00e9\u00c9"},
        {L"\"caf\u00e9 \u20ac\"", L"caf\u00e9 \u20ac"},
        // Wide text holds code points: an escaped pair is one.
        {L"\"\\ud83d\\ude00!\"", L"\U0001F600!"},
        {L"\"\\uDBFF\\uDFFF\"", L"\U0010FFFF"},
        // Halves without their partner stay as they came.
        {L"\"\\ud800\"", std::wstring(1, wchar_t(0xD800))},
        {L"\"\\ude00\\ud83d\"", std::wstring{wchar_t(0xDE00), wchar_t(0xD83D)}},
        {L"\"\\ud800\\u0041\"", std::wstring{wchar_t(0xD800), L'A'}},
        {L"\"\\ud800\\n\"", std::wstring{wchar_t(0xD800), L'\n'}},
        {L"\"\\ud800\\u12\"", L""},  // fails: the second escape is cut
    };
    for (const Case& c : cases) {
        CJSONObject object;
        const bool bParsed = Parse(c.input, object);
        if (c.value.empty()) {
            EXPECT_FALSE(bParsed) << c.input;
            continue;
        }
        // Has to stop the test on failure, since the next lines look inside the value without a
        // null check.
        ASSERT_TRUE(bParsed) << c.input;
        ASSERT_EQ(object.GetValue()->kind, EJSONString);
        EXPECT_EQ(object.GetValue()->wsString, c.value) << c.input;
    }
}

TEST_F(JSONText, WrittenStringsReadBackUnchanged)
{
    std::wstring all;
    // Starts at 0, so the string begins with a NUL, and runs through the control characters and
    // the one-byte and two-byte ranges of UTF-8, which end at 0x7FF. The next line adds the edges
    // of the longer forms, with U+D7FF and U+E000 on either side of the surrogates.
    for (wchar_t unit = 0; unit < 0x800; ++unit)
        all += unit;
    all += L"\uD7FF\uE000\uFFFD\uFFFF\U00010000\U0001F600\U0010FFFF";
    CJSONObject object;
    // The same string serves as name and value, so names are tested for escaping just as values
    // are.
    object.SetMemberWString(all, all);
    std::string utf8;
    object.ToUTF8Text(utf8);
    CJSONObject back;
    // The size is passed along, so the parser reads the written text by length and not up to a
    // terminator.
    ASSERT_TRUE(back.FromUTF8Text(utf8.data(), utf8.size()));
    std::wstring value;
    EXPECT_TRUE(back.GetMemberString(all, value));
    EXPECT_EQ(value, all);
    EXPECT_EQ(Text(back), Text(object));
}

TEST_F(JSONText, FailuresLogOneMessageAndThePosition)
{
    // Positions count from 0 and point at the offending unit, or at the start of a value that
    // cannot be recognized: in {"a":1:2} the value 1:2 starts at 5. The emoji takes two UTF-16
    // units, which puts the x in its case at 7 and not 6. For the %c case, 0x0141 cut to 8 bits is
    // 0x41, the letter A. Text left after a complete top-level value gives its own message without
    // a position.
    struct Case {
        std::wstring input;
        std::vector<std::string> messages;
    } cases[] = {
        {L"abc", {"Unrecognizable JSON object value: abc", "JSON parse failed at char #0"}},
        {L"5 6", {"Invalid char after JSON object: 6"}},
        {L"[1 2]", {"Invalid char after JSON array element: 2", "JSON parse failed at char #3"}},
        {L"[1}", {"Invalid char after JSON array element: }", "JSON parse failed at char #2"}},
        {L"[,]", {"Empty JSON value, ending with --> , <--", "JSON parse failed at char #1"}},
        {L"[1", {"JSON parse failed at char #2"}},
        {L"{", {"JSON struct not terminated.", "JSON parse failed at char #1"}},
        {L"{a:1}", {"JSON parse failed at char #1"}},
        {L"{\"a\"", {"Missing colon after JSON variable name.", "JSON parse failed at char #4"}},
        {L"{\"a\" 1}", {"Expecting colon after JSON variable name, found 1.", "JSON parse failed at char #5"}},
        {L"{\"a\":1", {"JSON struct not terminated after value.", "JSON parse failed at char #6"}},
        {L"{\"a\":1]", {"Unexpected character after JSON struct variable: ]", "JSON parse failed at char #6"}},
        {L"{\"a\":1:2}", {"Unrecognizable JSON object value: 1:2", "JSON parse failed at char #5"}},
        {L"\"abc", {"JSON parse failed at char #4"}},
        {L"\"\\u12G4\"", {"Invalid JSON string hex char sequence: 12G4", "JSON parse failed at char #3"}},
        {L"\"\\u1G", {"Invalid JSON string hex char sequence: 1G", "JSON parse failed at char #3"}},
        {L"\"\\u12", {"JSON parse failed at char #3"}},
        {L"\"\\", {"JSON parse failed at char #2"}},
        // A %c message shows the unit's low 8 bits.
        {L"[1\u0141]", {"Unrecognizable JSON object value: 1\xC5\x81", "JSON parse failed at char #1"}},
        {L"5 \u0141", {"Invalid char after JSON object: A"}},
        // Positions count UTF-16 units.
        {L"[\"\U0001F600\", x]", {"Unrecognizable JSON object value: x", "JSON parse failed at char #7"}},
        // Where the text runs out for a value or an element, the position
        // is not reported.
        {L"", {}},
        {L"  \n", {}},
        {L"{\"a\":", {}},
        {L"[", {"JSON array not terminated."}},
        {L"[1,", {"JSON array not terminated."}},
        {L"[{\"a\":[", {"JSON array not terminated."}},
    };
    for (const Case& c : cases) {
        // A fresh logger for each row, installed over the fixture's, lets the whole message list
        // be compared exactly without leftovers from the row before.
        CCapturingLogger logger;
        CGlobalLoggerScope scope(&logger);
        CJSONObject object;
        EXPECT_FALSE(Parse(c.input, object)) << MakeUTF8String(c.input);
        EXPECT_EQ(logger.Messages(), c.messages) << MakeUTF8String(c.input);
    }
}

// ParseValueAt moves the caller's pointer. After success it stands just past the value, with
// following blanks unread; after a failure it stands where parsing gave up. That lets a caller
// read several values from one text and handle the separators itself.
TEST_F(JSONText, ParseValueAtStopsAfterOneValue)
{
    const wchar_t* const text = L" [1, {\"a\":\"b\"}] , 7";
    const wchar_t* position = text;
    CJSONObject first;
    ASSERT_TRUE(first.ParseValueAt(position));
    // The text starts with a blank, the array opens at 1 and its closing bracket is at 14, so the
    // pointer ends at 15, on the blank before the comma.
    EXPECT_EQ(position - text, 15);
    EXPECT_EQ(Text(first), L"[ 1, { \"a\":\"b\" } ]");
    // Leaves the pointer on the blank before the 7; the parser skips leading blanks itself.
    position += 2;  // past " ,"
    CJSONObject second;
    ASSERT_TRUE(second.ParseValueAt(position));
    EXPECT_EQ(*position, L'\0');
    EXPECT_EQ(Text(second), L"7");

    const wchar_t* bad = L"[1, x]";
    position = bad;
    EXPECT_FALSE(first.ParseValueAt(position));
    // Index 4 is the x itself: the bracket, the 1, the comma and the blank come before it.
    EXPECT_EQ(position - bad, 4);
    const wchar_t* cut = L"[1, ";
    position = cut;
    EXPECT_FALSE(first.ParseValueAt(position));
    // When the text runs out, the pointer rests on the terminator and not beyond it, so the caller
    // may still read through it.
    EXPECT_EQ(*position, L'\0');
    const wchar_t* none = nullptr;
    EXPECT_FALSE(first.ParseValueAt(none));
    EXPECT_FALSE(first.FromText(nullptr));
}

TEST_F(JSONText, ParsingReplacesTheOldValue)
{
    CJSONObject object;
    object.SetMemberInt(L"old", 1);
    // A copy shares the value instead of duplicating it. The later parses through object must
    // therefore show up in shared too, which means the value is refilled in place and not swapped
    // for a new one.
    CJSONObject shared(object);
    ASSERT_TRUE(Parse(L"[2]", object));
    EXPECT_EQ(Text(shared), L"[ 2 ]");
    // Changing the kind must also drop the storage of the old kind, otherwise members of the old
    // object would live on behind an array.
    EXPECT_EQ(object.GetValue()->pMembers, nullptr);
    ASSERT_TRUE(Parse(L"{\"n\":3}", object));
    EXPECT_EQ(object.GetValue()->pElements, nullptr);
    ASSERT_TRUE(Parse(L"\"s\"", object));
    EXPECT_EQ(object.GetValue()->pMembers, nullptr);
    EXPECT_EQ(Text(shared), L"\"s\"");
}

// Cut anywhere, a whole object or array is missing at least its closing
// bracket: every cut must fail, and the bytes just past the cut are not
// readable.
TEST_F(JSONText, TextsCutAtEveryByteFail)
{
    // The samples hold two-, three- and four-byte characters, escapes and nested brackets, so that
    // cuts land inside every one of these. Both start with a bracket because a bare number would
    // still be valid after a cut: 12 cut to 1 parses.
    const std::string samples[] = {
        "{\"name\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\",\"esc\":\"\\ud83d\\ude00\\u00e9\\n\\\"\","
        "\"list\":[1,-2.5e3,true,false,null,{},[]],\"n\":{\"deep\":[[0x1F]]}}",
        "[ \"a\" , { \"b\" : [ 1 , 2 ] } , 010 , \"\\\\\" ]",
    };
    CGuardPage guard;
    for (const std::string& sample : samples) {
        ASSERT_LT(sample.size(), 4096u);
        {
            // Places the text so that its last byte is the last readable one; a read past the
            // given size would crash instead of passing unseen. The whole sample has to parse
            // first, or the failures of its cuts would prove nothing.
            char* whole = guard.ReadableEnd(sample.size());
            memcpy(whole, sample.data(), sample.size());
            CJSONObject object;
            ASSERT_TRUE(object.FromUTF8Text(whole, sample.size())) << sample;
        }
        // Starts with the empty text and stops one byte short of the whole, which is the only
        // length that may parse.
        for (size_t length = 0; length < sample.size(); ++length) {
            char* cut = guard.ReadableEnd(length);
            memcpy(cut, sample.data(), length);
            CJSONObject object;
            EXPECT_FALSE(object.FromUTF8Text(cut, length)) << length;
            // The same cut as wide text.
            std::wstring wide;
            // The cut can fall inside a multi-byte character, so the conversion result is not
            // checked; whatever wide text comes out still lacks its closing bracket.
            UTF8ToWide(sample.data(), length, wide);
            EXPECT_FALSE(object.FromText(wide.c_str())) << length;
        }
    }
}

TEST_F(JSONText, HostileBytesFailCleanly)
{
    // A NUL counts as data: after a complete value it is trailing garbage, inside quotes it
    // belongs to the string. The bytes ED A0 BD ED B8 80 are the two surrogates D83D and DE00,
    // each encoded in three bytes. The literal after \xFF is split because a hex escape would
    // otherwise swallow the digit 3.
    struct Case {
        std::string bytes;
        bool bParses;
    } cases[] = {
        {"{\"a\":1}\xC3(", false},   // bad continuation: the text before it is no answer
        {"12\xFF" "3", false},
        {"5\xC3", false},           // cut sequence at the end
        {"\"\xE2\x82\"", false},
        {std::string("5\0", 2), false},
        {std::string("[1]\0", 4), false},
        {std::string("\"a\0b\"", 5), true},
        {"\xEF\xBB\xBF{}", false},  // a byte-order mark is no JSON
        {"\"\xED\xA0\xBD\xED\xB8\x80\"", true},  // the system's own UTF-8 of U+1F600
        {std::string(4096, '{'), false},
        {std::string(4096, '"'), false},
        {std::string(4096, '\\'), false},
        {"[" + std::string(4000, ',') + "]", false},
        {"{\"" + std::string(4000, 'x') + "\"", false},
    };
    for (const Case& c : cases) {
        CJSONObject object;
        // Only the first 16 bytes go into a failure report, as some inputs are thousands of bytes
        // long.
        EXPECT_EQ(object.FromUTF8Text(c.bytes.data(), c.bytes.size()), c.bParses) << c.bytes.substr(0, 16);
    }
    CJSONObject object;
    EXPECT_FALSE(object.FromUTF8Text(nullptr, 3));
    EXPECT_FALSE(object.FromUTF8Text("", 0));
    const std::vector<std::string> messages = Messages();
    ASSERT_FALSE(messages.empty());
    // The first row reports the lead byte C3, not the parenthesis that breaks the sequence: the
    // seven bytes of {"a":1} fill positions 0 to 6.
    EXPECT_EQ(messages[0], "Invalid UTF-8 in JSON text at byte #7");

    // A value that long is a double too large to hold, not refused.
    const std::string digits(1 << 20, '7');
    ASSERT_TRUE(object.FromUTF8Text(digits.data(), digits.size()));
    int i = 0;
    double d = 0;
    EXPECT_FALSE(object.GetValue()->GetInteger(i));
    ASSERT_TRUE(object.GetValue()->GetDouble(d));
    EXPECT_TRUE(std::isinf(d));
}

TEST_F(JSONText, NestingPastTheLimitFails)
{
    const int limit = kJSONMaxNestingDepth;
    CJSONObject object;
    EXPECT_TRUE(Parse(Nested(limit, L"[", L"1", L"]"), object));
    // Each repetition opens an object and an array, two levels, so half the count comes to the
    // limit when the limit is even. This shows that both kinds of bracket count towards one depth.
    EXPECT_TRUE(Parse(Nested(limit / 2, L"{\"a\":[", L"1", L"]}"), object));
    EXPECT_EQ(Text(object), Nested(limit / 2, L"{ \"a\":[ ", L"1", L" ] }"));
    EXPECT_TRUE(Messages().empty());

    EXPECT_FALSE(Parse(Nested(limit + 1, L"[", L"1", L"]"), object));
    EXPECT_FALSE(Parse(Nested(limit + 1, L"{\"a\":", L"1", L"}"), object));
    const std::vector<std::string> messages = Messages();
    // Two messages for each of the two failures, the reason and then the position.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0], "JSON nesting deeper than " + std::to_string(limit) + " levels.");
    // The first bracket over the limit is number limit + 1 and sits at index limit. In the second
    // text each level is the five characters {"a": and so the same bracket sits at 5 * limit.
    EXPECT_EQ(messages[1], "JSON parse failed at char #" + std::to_string(limit));
    EXPECT_EQ(messages[3], "JSON parse failed at char #" + std::to_string(5 * limit));
}

namespace {

// Deep texts on a thread with the system's stack: a text at the limit is
// read, written and destroyed; deeper ones fail, also when they are 1 MiB.
void ReadDeepTexts(bool* pDone)
{
    const int limit = kJSONMaxNestingDepth;
    // One object plus limit - 1 arrays make exactly the limit.
    const std::string ok = "{\"a\":" + std::string(limit - 1, '[') + "1" + std::string(limit - 1, ']') + "}";
    // The first two texts never close their brackets and are about 1 MiB long; the last one is
    // balanced and has just one level too many, so only the depth check can refuse it.
    const std::string texts[] = {
        std::string(1 << 20, '['),
        [] {
            std::string t;
            while (t.size() < (1u << 20))
                t += "{\"a\":[";
            return t;
        }(),
        std::string(limit + 1, '[') + std::string(limit + 1, ']'),
    };
    bool bOK = true;
    {
        // The inner block ends the object's life here, so that taking the deep value apart also
        // runs on this thread's stack.
        CJSONObject object;
        bOK = object.FromUTF8Text(ok.data(), ok.size());
        std::string written;
        object.ToUTF8Text(written);
        // The writer puts blanks inside the brackets, so its output has to be longer than the
        // compact input. This only shows that something was written; the exact text is compared in
        // the nesting test.
        bOK = bOK && written.size() > ok.size();
    }
    for (const std::string& text : texts) {
        CJSONObject object;
        // Once bOK is false the remaining texts are skipped, and the caller sees a single failed
        // flag.
        bOK = bOK && !object.FromUTF8Text(text.data(), text.size());
    }
    *pDone = bOK;
}

class CDeepTextThread : public CSimpleThread {
public:
    int ThreadMain(uintptr_t) override
    {
        ReadDeepTexts(&m_bDone);
        return 0;
    }
    // Written by the thread and read by the test only after Join, so it needs no lock.
    bool m_bDone = false;
};

void* DeepTextsOnPthread(void* pDone)
{
    // Fits the worker to the signature pthread_create wants; the result travels through the
    // pointer, not through the return value.
    ReadDeepTexts(static_cast<bool*>(pDone));
    return nullptr;
}

} // namespace

TEST_F(JSONText, DeepTextsFailCleanlyOnTheSystemsThreadStack)
{
    CDeepTextThread thread;
    ASSERT_TRUE(thread.Start("JSON deep", 0));
    ASSERT_TRUE(thread.Join());
    EXPECT_TRUE(thread.m_bDone);

    // The sanitizer build raises the stacks of its threads; a bare thread
    // shows that 100000 bytes hold there too.
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 100000), 0);
    bool bDone = false;
    pthread_t handle;
    ASSERT_EQ(pthread_create(&handle, &attributes, DeepTextsOnPthread, &bDone), 0);
    pthread_attr_destroy(&attributes);
    // The thread writes into the local bDone, so the join must come before the check and before
    // this function returns.
    ASSERT_EQ(pthread_join(handle, nullptr), 0);
    EXPECT_TRUE(bDone);
}

// jq reads what the writer writes, and what jq writes reads here.
TEST(Interop_jq, ReadsWhatTheWriterWrites)
{
    REQUIRE_TOOL("jq");
    CJSONObject object;
    // The extremes of both number kinds: the two int limits, a value with no exact binary form, a
    // very large double and 5e-324, the smallest one above zero. They show whether enough digits
    // are written to get the same double back.
    object.SetMemberInt(L"min", INT_MIN);
    object.SetMemberInt(L"max", INT_MAX);
    object.SetMemberDouble(L"tenth", 0.1);
    object.SetMemberDouble(L"big", 1e300);
    object.SetMemberDouble(L"tiny", 5e-324);
    object.SetMemberDouble(L"pi", 3.141592653589793);
    object.SetMemberDouble(L"half", -0.5);
    object.SetMemberBool(L"yes", true);
    object.SetMemberWString(L"text", L"tab\t quote\" slash/ back\\ \b\f\n\r \x01\x1f\x7f caf\u00e9 \u20ac \U0001F600");
    object.SetMemberWString(L"\u00e9\U0001F600", L"");
    CJSONObject list;
    list.SetElementInt(0, 1);
    // Element 1 is an object that was never given a value, whereas elements 3 and 4 are turned
    // into an empty object and an empty array on purpose. The list thus holds both unset and empty
    // entries.
    list.SetElement(1, CJSONObject());
    list.SetElement(2, object.GetMember(L"text"));
    CJSONObject empty;
    empty.GetOrCreateValue()->MakeObject();
    list.SetElement(3, empty);
    CJSONObject emptyList;
    emptyList.GetOrCreateValue()->MakeArray();
    list.SetElement(4, emptyList);
    object.SetMember(L"list", list);
    std::string written;
    object.ToUTF8Text(written);

    // Compact, indented, and ASCII-only with sorted keys: three layouts of the same data. With -a,
    // jq writes the emoji as an escaped surrogate pair, so that path is read as well.
    for (const char* command : {"jq -c .", "jq .", "jq -a -S ."}) {
        const SToolResult result = RunTool(command, written);
        ASSERT_EQ(result.exitCode, 0) << command << "\n" << written;
        CJSONObject back;
        ASSERT_TRUE(back.FromUTF8Text(result.output.data(), result.output.size())) << result.output;
        // jq changes blanks and may respell numbers, so its output is read back and both sides are
        // compared in our own written form.
        EXPECT_EQ(Text(back), Text(object)) << command;
    }
}

TEST(Interop_jq, ReadsWhatJqWrites)
{
    REQUIRE_TOOL("jq");
    // This is a jq program, not input: -n makes jq build the value itself. It stands in single
    // quotes on the command line, so it must not contain one.
    const std::string filter =
        "{ \"num\": [0, -1, 2.5, 1e-7, 123456789, 0.30000000000000004], \"nul\": null, \"t\": true,"
        "  \"s\": \"q\\\"b\\\\s/t\\tn\\n\\u0001\\u00e9\\u20ac\\ud83d\\ude00\","
        "  \"o\": {\"inner\": [{}, []]} }";
    for (const char* options : {"-c", "", "-a", "--tab -S"}) {
        const SToolResult result = RunTool(std::string("jq -n ") + options + " '" + filter + "'", "");
        ASSERT_EQ(result.exitCode, 0) << options;
        CJSONObject value;
        ASSERT_TRUE(value.FromUTF8Text(result.output.data(), result.output.size())) << result.output;
        EXPECT_TRUE(value.GetMember(L"nul").GetValue() == nullptr);  // null members are not kept
        bool b = false;
        EXPECT_TRUE(value.GetMemberBool(L"t", b));
        std::wstring s;
        EXPECT_TRUE(value.GetMemberString(L"s", s));
        EXPECT_EQ(s, L"q\"b\\s/t\tn\n\x01\u00e9\u20ac\U0001F600");
        const CJSONObject num = value.GetMember(L"num");
        int i = 0;
        double d = 0;
        EXPECT_TRUE(num.GetElementInt(1, i));
        EXPECT_EQ(i, -1);
        EXPECT_TRUE(num.GetElementDouble(2, d));
        EXPECT_EQ(d, 2.5);
        EXPECT_TRUE(num.GetElementDouble(3, d));
        EXPECT_EQ(d, 1e-7);
        EXPECT_TRUE(num.GetElementInt(4, i));
        EXPECT_EQ(i, 123456789);
        EXPECT_TRUE(num.GetElementDouble(5, d));
        // 0.1 + 0.2 computed in doubles is exactly the 0.30000000000000004 of the filter, so the
        // comparison needs no tolerance.
        EXPECT_EQ(d, 0.1 + 0.2);
        EXPECT_EQ(Text(value.GetMember(L"o")), L"{ \"inner\":[ {  }, [  ] ] }");
    }
}

// Whole-number doubles and time stamps beyond 32 bits as jq writes them.
TEST(Interop_jq, ReadsJqNumbersAsTheirValues)
{
    REQUIRE_TOOL("jq");
    const SToolResult result =
        RunTool("jq -c -n '{lat: 45.0, lon: -0.0, two: 2.0, ms: 1734393600000, big: 9007199254740992, n: -12}'", "");
    ASSERT_EQ(result.exitCode, 0);
    CJSONObject value;
    ASSERT_TRUE(value.FromUTF8Text(result.output.data(), result.output.size())) << result.output;
    // Read through the double getter throughout, because jq may print 45.0 as 45; the caller must
    // get the same value for either spelling.
    struct Case {
        const wchar_t* name;
        double dValue;
    } cases[] = {
        {L"lat", 45.0}, {L"lon", -0.0}, {L"two", 2.0}, {L"ms", 1734393600000.0}, {L"big", 9007199254740992.0}, {L"n", -12.0},
    };
    for (const Case& c : cases) {
        double d = -1.5;
        EXPECT_TRUE(value.GetMemberDouble(c.name, d)) << result.output;
        EXPECT_EQ(d, c.dValue) << c.name << " in " << result.output;
    }
    int i = 0;
    // 1734393600000 is far above INT_MAX, so the integer getter has to refuse it and not cut it
    // down to 32 bits.
    EXPECT_FALSE(value.GetMemberInt(L"ms", i)) << result.output;
    EXPECT_TRUE(value.GetMemberInt(L"n", i));
    EXPECT_EQ(i, -12);
}
