/*
 * Checks CJSONObject, a handle to a reference-counted JSON value, mostly by changing values
 * through handles and comparing the text they produce. Copies of a handle share one value, while
 * setting a member or element stores a new one in its place. Setting a member turns a value into
 * an object and setting an element turns it into an array, dropping what it held as the other
 * kind. Several tests pass in handles that live inside the value being changed, where the order of
 * keeping and releasing matters.
 */
#include "core/json/JSONObject.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>

#include "core/json/JSONArray.h"
#include "core/json/JSONValue.h"
#include "core/json/JSONValuesMap.h"
#include "core/tests/CoreTestSupport.h"

TEST(JSONObject, CopiesShareTheValueAndTheLastReleaseFreesIt)
{
    CJSONObject first;
    first.SetMemberInt(L"a", 1);
    CJSONObject second(first);
    // Goes through the second handle but shows up in the first, since both point to one value.
    second.SetMemberInt(L"b", 2);
    EXPECT_EQ(Text(first), L"{ \"a\":1, \"b\":2 }");
    EXPECT_EQ(first.GetValue()->iRefCount, 2);

    CJSONObject third;
    third.SetInteger(7);
    third = first;  // releases the integer
    EXPECT_EQ(first.GetValue()->iRefCount, 3);
    // Assigning a handle to itself must leave the count as it was.
    third = third;
    EXPECT_EQ(first.GetValue()->iRefCount, 3);
    second.Reset();
    EXPECT_EQ(second.GetValue(), nullptr);
    EXPECT_EQ(Text(second), L"null");
    EXPECT_EQ(first.GetValue()->iRefCount, 2);

    // A member that is the only holder of its container's old value.
    CJSONObject outer;
    outer.SetMember(L"inner", CJSONObject(5));
    // The assignment lets go of the object that holds the new value, so the new value has to be
    // kept before the old one is released.
    outer = outer.GetMember(L"inner");
    EXPECT_EQ(Text(outer), L"5");
}

TEST(JSONObject, NullRuleAndTypedSettersStoreNewValues)
{
    CJSONObject object;
    object.SetMemberInt(L"a", 1);
    const CJSONObject kept = object.GetMember(L"a");
    object.SetMemberInt(L"a", 2);  // a new value: the old handle still sees 1
    int value = 0;
    ASSERT_TRUE(kept.GetValue()->GetInteger(value));
    EXPECT_EQ(value, 1);

    object.SetMember(L"b", kept);
    // An empty handle removes the member rather than storing a null.
    object.SetMember(L"a", CJSONObject());
    EXPECT_EQ(Text(object), L"{ \"b\":1 }");
    CJSONObject null;
    // Creates a value without giving it a kind, which is JSON null. As a member it acts like the
    // empty handle: it removes an existing name and adds nothing for a missing one.
    null.GetOrCreateValue();
    object.SetMember(L"b", null);
    object.SetMember(L"missing", null);
    EXPECT_EQ(Text(object), L"{  }");
}

TEST(JSONObject, GettersNeedTheExactKindAndLeaveTheOutArgumentAlone)
{
    CJSONObject object;
    object.SetMemberDouble(L"d", 1.0);
    object.SetMemberString(L"s", "caf\xC3\xA9");
    object.SetMemberBool(L"b", false);

    int i = 42;
    // No conversion between number kinds: 1.0 is written as "1" and yet is not an integer here.
    EXPECT_FALSE(object.GetMemberInt(L"d", i));
    EXPECT_FALSE(object.GetMemberInt(L"s", i));
    EXPECT_FALSE(object.GetMemberInt(L"none", i));
    EXPECT_EQ(i, 42);
    double d = 0;
    EXPECT_TRUE(object.GetMemberDouble(L"d", d));
    EXPECT_EQ(d, 1.0);
    bool b = true;
    EXPECT_TRUE(object.GetMemberBool(L"b", b));
    EXPECT_FALSE(b);
    std::wstring ws;
    EXPECT_TRUE(object.GetMemberString(L"s", ws));
    EXPECT_EQ(ws, L"caf\u00e9");
    std::string utf8;
    EXPECT_TRUE(object.GetMemberUTF8(L"s", utf8));
    EXPECT_EQ(utf8, "caf\xC3\xA9");
    EXPECT_FALSE(object.GetMemberUTF8(L"b", utf8));
    EXPECT_TRUE(object.GetMember(L"none").GetValue() == nullptr);

    // Getters on a handle without a value fail quietly, and being const it cannot have one created
    // for it.
    const CJSONObject empty;
    EXPECT_FALSE(empty.GetMemberDouble(L"d", d));
    EXPECT_FALSE(empty.GetElementInt(0, i));
    EXPECT_TRUE(empty.GetElement(0).GetValue() == nullptr);
    // An object has no elements, an array no members.
    EXPECT_FALSE(object.GetElementBool(0, b));
}

TEST(JSONObject, ElementsGrowWithEmptyHandlesAndNeverShrink)
{
    CJSONObject array;
    array.SetElementBool(3, true);
    EXPECT_EQ(Text(array), L"[ null, null, null, true ]");
    EXPECT_TRUE(array.GetElement(-1).GetValue() == nullptr);
    EXPECT_TRUE(array.GetElement(4).GetValue() == nullptr);
    // A negative index is ignored. The empty handle set at 0 keeps its place and is written as
    // null, unlike a member, which would be removed.
    array.SetElementInt(-1, 5);
    array.SetElement(0, CJSONObject());
    array.SetElementText(1, L"x");
    // A null text pointer is stored as an empty string, not as null.
    array.SetElementUTF8Text(2, nullptr);
    EXPECT_EQ(Text(array), L"[ null, \"x\", \"\", true ]");
    int i = 0;
    EXPECT_FALSE(array.GetElementInt(1, i));
    std::wstring ws;
    EXPECT_TRUE(array.GetElementString(1, ws));
    EXPECT_EQ(ws, L"x");

    // An element of the same array as the source while growing moves it.
    CJSONArray& elements = *array.GetValue()->MakeArray();
    // The argument is a reference into the storage that growing to 1001 elements replaces, so the
    // handle must be copied before the move.
    elements.SetElement(1000, elements[1]);
    EXPECT_TRUE(array.GetElementString(1000, ws));
    EXPECT_EQ(ws, L"x");
}

TEST(JSONObject, SettingMembersOrElementsSwitchesTheKind)
{
    CJSONObject value;
    value.SetElementInt(0, 1);
    const CJSONObject element = value.GetElement(0);
    // The handle passed in lives in the elements that the switch deletes.
    SJSONValue* pValue = value.GetValue();
    pValue->SetMember(L"e", (*pValue->pElements)[0]);
    EXPECT_EQ(pValue->pElements, nullptr);
    EXPECT_EQ(Text(value), L"{ \"e\":1 }");
    // The same in the other direction: the handle passed in belongs to the members that become
    // elements' predecessor and are deleted by the switch.
    pValue->SetElement(0, pValue->pMembers->begin()->second);
    EXPECT_EQ(pValue->pMembers, nullptr);
    EXPECT_EQ(Text(value), L"[ 1 ]");

    // MakeObject keeps existing members; scalar setters drop them.
    value.SetMemberInt(L"a", 1);
    value.GetValue()->MakeObject();
    EXPECT_EQ(Text(value), L"{ \"a\":1 }");
    value.SetWString(L"s");
    EXPECT_EQ(value.GetValue()->pMembers, nullptr);
    EXPECT_EQ(Text(value), L"\"s\"");
}

TEST(JSONObject, MembersAreWrittenInUTF16UnitOrder)
{
    CJSONObject object;
    object.SetMemberInt(L"b", 2);
    object.SetMemberInt(L"\uFFFD", 4);
    object.SetMemberInt(L"\U0001F600", 3);  // D83D DE00: before U+FFFD
    object.SetMemberInt(L"a", 1);
    object.SetMemberInt(L"", 0);
    // Surrogate pairs are escaped, while U+FFFD is written as it is. Sorting by whole code points
    // would put it before the emoji.
    EXPECT_EQ(Text(object), L"{ \"\":0, \"a\":1, \"b\":2, \"\\ud83d\\ude00\":3, \"\uFFFD\":4 }");
    int value = 0;
    EXPECT_TRUE(object.GetMemberInt(L"\U0001F600", value));
    EXPECT_EQ(value, 3);
}

TEST(JSONObject, WritesScalars)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        CJSONObject value;
        std::wstring text;
    } cases[] = {
        {CJSONObject(0), L"0"},
        {CJSONObject(INT_MIN), L"-2147483648"},
        {CJSONObject(true), L"true"},
        {CJSONObject(false), L"false"},
        {CJSONObject(1.5), L"1.5"},
        {CJSONObject(1.0), L"1"},
        {CJSONObject(1e6), L"1e+06"},
        {CJSONObject(0.0001), L"0.0001"},
        {CJSONObject(1e-05), L"1e-05"},
        {CJSONObject(0.1), L"0.1"},
        // More digits than "%g" keeps: the text reads back as the same double.
        {CJSONObject(3.14159265358979), L"3.14159265358979"},
        {CJSONObject(1700000000.125), L"1.700000000125e+09"},
        {CJSONObject(std::nan("")), L"null"},
        {CJSONObject(inf), L"null"},
        {CJSONObject(-inf), L"null"},
        {CJSONObject(std::string("a\xC3\xA9")), L"\"a\u00e9\""},
    };
    // Exponent form starts where "%g" starts it, at 1e+06 and below 0.0001, and stays even when
    // more digits are needed, as for 1700000000.125. NaN and the infinities become null because
    // JSON has no numbers for them.
    for (const Case& c : cases)
        EXPECT_EQ(Text(c.value), c.text);
}

TEST(JSONObject, WritesStringEscapes)
{
    struct Case {
        std::wstring value;
        std::wstring text;
    } cases[] = {
        {L"a\tb\"c/d\\e", L"\"a\\tb\\\"c\\/d\\\\e\""},
        {std::wstring(1, wchar_t(1)), L"\"\\u0001\""},
        {L"\b\f\n\r\x1f\x7f", L"\"\\b\\f\\n\\r\\u001f\x7f\""},
        {std::wstring(1, wchar_t(0)), L"\"\\u0000\""},
        {L"\u00e9\u20ac\uFFFF", L"\"\u00e9\u20ac\uFFFF\""},
        {L"x\U0001F600y", L"\"x\\ud83d\\ude00y\""},
        {L"\U0010FFFF", L"\"\\udbff\\udfff\""},
        // No character at all: written as the replacement character.
        {std::wstring(1, wchar_t(0xD800)), L"\"\uFFFD\""},
        {std::wstring(1, wchar_t(0x110000)), L"\"\uFFFD\""},
        {std::wstring(1, wchar_t(-1)), L"\"\uFFFD\""},
    };
    // The first character is printed as a number, since many of these cannot be shown. The zero
    // character case proves that strings are written by length and not up to a terminator.
    for (const Case& c : cases)
        EXPECT_EQ(Text(CJSONObject(c.value)), c.text) << static_cast<int>(c.value[0]);
}

TEST(JSONObject, WritesContainers)
{
    CJSONObject object;
    object.SetMemberInt(L"b", 1);
    CJSONObject list;
    list.SetElementBool(0, true);
    list.SetElement(1, CJSONObject());
    list.SetElementWString(2, L"x");
    object.SetMember(L"a", list);
    CJSONObject emptyObject;
    emptyObject.GetOrCreateValue()->MakeObject();
    CJSONObject emptyArray;
    emptyArray.GetOrCreateValue()->MakeArray();
    object.SetMember(L"o", emptyObject);
    object.SetMember(L"e", emptyArray);
    // Members come out sorted by name, not in the order they were set, and empty containers keep
    // both inner spaces.
    EXPECT_EQ(Text(object), L"{ \"a\":[ true, null, \"x\" ], \"b\":1, \"e\":[  ], \"o\":{  } }");

    std::wstring appended = L"x=";
    // The text is added behind what the string already holds.
    object.GetMember(L"b").AppendText(appended);
    EXPECT_EQ(appended, L"x=1");
    std::string utf8;
    CJSONObject(std::wstring(L"\u00e9")).ToUTF8Text(utf8);
    EXPECT_EQ(utf8, "\"\xC3\xA9\"");
}

TEST(JSONObject, ValueThatHoldsItselfIsWrittenWithoutRunningOutOfStack)
{
    CJSONObject loop;
    loop.SetMemberInt(L"n", 1);
    loop.SetMember(L"self", loop);
    const std::wstring text = Text(loop);
    // A search with rfind limited to position 0 tests whether the text starts this way.
    EXPECT_EQ(text.rfind(L"{ \"n\":1, \"self\":", 0), 0u);
    EXPECT_NE(text.find(L"\"self\":null"), std::wstring::npos);
    // As long as the value holds a handle to itself its count cannot reach zero, so dropping the
    // outer handle alone would never free it.
    loop.SetMember(L"self", CJSONObject());  // breaks the cycle
    EXPECT_EQ(Text(loop), L"{ \"n\":1 }");
}
