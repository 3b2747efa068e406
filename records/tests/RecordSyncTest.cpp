/*
 * Checks the Serialize helpers that move one field between a variable and an XML element, with one
 * flag choosing writing or reading. The fixture tests write into the root of one document and read
 * from elements parsed out of literal text, so each direction is tested apart from the other. They
 * pin the text forms, the returned flags and what happens to a field that is absent or does not
 * match. A sample record then calls the helpers from a single Sync method and goes through whole
 * message text and back. The last tests hand that text to outside XML tools.
 */
#include "records/xml/RecordSync.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "core/xml/XMLDocument.h"
#include "core/xml/XMLSystemNamespace.h"
#include "records/tests/RecordTestSupport.h"

namespace {

// The rows cover the odd cases on purpose. Value 2 has two names, so "Stop" is written but "Halt"
// is read too. Value 3 has no name at all. Value 4 has a null name first and a real one later, so
// it is never written, yet "Late Name" still reads as 4.
const SEnumNameRow kRows[] = {
    {0, L"Undefined"}, {1, L"Start Streaming"}, {2, L"Stop"}, {2, L"Halt"}, {3, nullptr}, {4, nullptr}, {4, L"Late Name"},
};
const int32_t kRowCount = static_cast<int32_t>(sizeof(kRows) / sizeof(kRows[0]));

// Writing tests use m_element, the root of m_document. Reading tests use m_parsed, which Parse
// fills, so parsing never disturbs what was written.
class RecordSyncTest : public ::testing::Test {
protected:
    RecordSyncTest() { m_element = m_document.CreateRootElement(L"cvn:Message", GetSystemXMLNamespaceURI()); }

    // An element parsed from text, so reading sees what a peer sent.
    CXMLElement Parse(const std::string& inner)
    {
        const std::string text = MessageFixture(inner);
        CXMLElement root = m_parsed.LoadFromText(text.data(), static_cast<int32_t>(text.size()));
        // The fixture text wraps the inner XML in a cvn:Message root, so the first child is the
        // element under test. Each call loads into the same m_parsed, and the tests finish with
        // one element before they parse the next.
        return root.GetFirstChild();
    }

    int CountChildren(const CXMLElement& element, const wchar_t* wszName)
    {
        int count = 0;
        std::wstring name;
        // Only direct children count, and the name must match with its prefix.
        for (CXMLElement child = element.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
            if (child.GetName(name) && name == wszName)
                ++count;
        return count;
    }

    const wchar_t* m_uri = GetSystemXMLNamespaceURI();
    CXMLDocument m_document;
    CXMLDocument m_parsed;
    CXMLElement m_element;
};

// Only the first character decides, in either case: t or y gives true and the rest false. So "Yx"
// is true while "1" and "on" are false.
TEST_F(RecordSyncTest, BooleanTextsReadByFirstCharacter)
{
    const struct {
        const char* text;
        bool expected;
    } cases[] = {{"yes", true}, {"TRUE", true}, {"t", true}, {"Yx", true}, {"1", false},
                 {"on", false}, {"False", false}, {"", false}};
    for (const auto& c : cases) {
        CXMLElement e = Parse(std::string("<cvn:R cvn:B=\"") + c.text + "\"><cvn:C>" + c.text + "</cvn:C></cvn:R>");
        // Starting from the opposite value makes a helper that leaves the variable alone fail the
        // check.
        bool attribute = !c.expected;
        bool child = !c.expected;
        // A present field answers true whatever its text, even when it is empty and reads as
        // false.
        EXPECT_TRUE(SerializeBoolAttribute(e, L"cvn:B", m_uri, false, attribute));
        EXPECT_TRUE(SerializeBoolChild(e, L"cvn:C", m_uri, false, child));
        EXPECT_EQ(attribute, c.expected) << c.text;
        EXPECT_EQ(child, c.expected) << c.text;
    }
}

// Leading spaces and a sign are accepted, and reading stops at the first character that is no
// digit, so "12abc" gives 12 and "abc" gives 0. The same text goes through both widths:
// 99999999999 is clamped to INT32_MAX in 32 bits but fits whole in 64.
TEST_F(RecordSyncTest, IntegerTextsReadLikeStrtolAndClamp)
{
    const struct {
        const char* text;
        int32_t expected;
        int64_t expected64;
    } cases[] = {
        {"12abc", 12, 12},
        {"abc", 0, 0},
        {"  -7", -7, -7},
        {"+15", 15, 15},
        {"", 0, 0},
        {"99999999999", INT32_MAX, 99999999999LL},
        {"-99999999999", INT32_MIN, -99999999999LL},
        {"99999999999999999999999", INT32_MAX, INT64_MAX},
        {"-99999999999999999999999", INT32_MIN, INT64_MIN},
    };
    for (const auto& c : cases) {
        CXMLElement e = Parse(std::string("<cvn:R cvn:I=\"") + c.text + "\"><cvn:C>" + c.text + "</cvn:C></cvn:R>");
        // No row expects 5, so an untouched variable shows up.
        int32_t attribute = 5, child = 5;
        int64_t attribute64 = 5, child64 = 5;
        EXPECT_TRUE(SerializeIntAttribute(e, L"cvn:I", m_uri, false, attribute));
        EXPECT_TRUE(SerializeIntChild(e, L"cvn:C", m_uri, false, child));
        EXPECT_TRUE(SerializeInt64Attribute(e, L"cvn:I", m_uri, false, attribute64));
        EXPECT_TRUE(SerializeInt64Child(e, L"cvn:C", m_uri, false, child64));
        EXPECT_EQ(attribute, c.expected) << c.text;
        EXPECT_EQ(child, c.expected) << c.text;
        EXPECT_EQ(attribute64, c.expected64) << c.text;
        EXPECT_EQ(child64, c.expected64) << c.text;
    }
}

TEST_F(RecordSyncTest, ValueFormsOnWriting)
{
    int32_t i = -42;
    int64_t l = -1234567890123LL;
    // Doubles are written with six significant digits, so this one becomes 12.3457 and would not
    // read back as the same number.
    double d = 12.3456789;
    bool b = true, f = false;
    // Accented letters take two bytes each here and the last character takes four, which covers
    // short and long UTF-8 sequences.
    std::string utf8 = "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80";
    SerializeIntAttribute(m_element, L"cvn:I", m_uri, true, i);
    SerializeInt64Attribute(m_element, L"cvn:L", m_uri, true, l);
    SerializeDoubleAttribute(m_element, L"cvn:D", m_uri, true, d);
    SerializeBoolAttribute(m_element, L"cvn:B", m_uri, true, b);
    SerializeBoolChild(m_element, L"cvn:F", m_uri, true, f);
    SerializeUTF8Attribute(m_element, L"cvn:U", m_uri, true, utf8);
    std::wstring text;
    m_element.GetAttribute(L"cvn:I", text);
    EXPECT_EQ(text, L"-42");
    m_element.GetAttribute(L"cvn:L", text);
    EXPECT_EQ(text, L"-1234567890123");
    m_element.GetAttribute(L"cvn:D", text);
    EXPECT_EQ(text, L"12.3457");
    m_element.GetAttribute(L"cvn:B", text);
    EXPECT_EQ(text, L"True");
    // Booleans are written as the words True and False, whose first letters are what reading looks
    // at.
    m_element.FindChild(L"cvn:F").GetText(text);
    EXPECT_EQ(text, L"False");
    // Stored as wide text, one code point per character.
    m_element.GetAttribute(L"cvn:U", text);
    // The cast needs a wchar_t of 32 bits: the four bytes F0 9F 98 80 must arrive as the one value
    // 0x1F600, not as two units.
    EXPECT_EQ(text, std::wstring(L"\u00E9t\u00E9 ") + static_cast<wchar_t>(0x1F600));
}

// A caller can set a default before reading and ignore the result, because a missing field leaves
// the variable as it was. STestRecord::Sync relies on this.
TEST_F(RecordSyncTest, AbsentFieldsKeepTheirValuesAndAnswerFalse)
{
    // The element does have an attribute and a child, only under another name, so the helpers must
    // search and fail rather than meet an empty element.
    CXMLElement e = Parse("<cvn:R cvn:Other=\"1\"><cvn:Other>2</cvn:Other></cvn:R>");
    int32_t i = 7;
    int64_t l = 8;
    double d = 9.5;
    bool b = true;
    std::wstring s = L"keep";
    std::string u = "keep";
    int32_t en = 2;
    EXPECT_FALSE(SerializeIntAttribute(e, L"cvn:X", m_uri, false, i));
    EXPECT_FALSE(SerializeInt64Attribute(e, L"cvn:X", m_uri, false, l));
    EXPECT_FALSE(SerializeDoubleAttribute(e, L"cvn:X", m_uri, false, d));
    EXPECT_FALSE(SerializeBoolAttribute(e, L"cvn:X", m_uri, false, b));
    EXPECT_FALSE(SerializeStringAttribute(e, L"cvn:X", m_uri, false, s));
    EXPECT_FALSE(SerializeUTF8Attribute(e, L"cvn:X", m_uri, false, u));
    EXPECT_FALSE(SerializeEnumAttribute(e, L"cvn:X", m_uri, false, en, kRows, kRowCount));
    // The child forms get the same variables as the attribute forms, so the checks below cover
    // both.
    EXPECT_FALSE(SerializeIntChild(e, L"cvn:X", m_uri, false, i));
    EXPECT_FALSE(SerializeInt64Child(e, L"cvn:X", m_uri, false, l));
    EXPECT_FALSE(SerializeDoubleChild(e, L"cvn:X", m_uri, false, d));
    EXPECT_FALSE(SerializeBoolChild(e, L"cvn:X", m_uri, false, b));
    EXPECT_FALSE(SerializeStringChild(e, L"cvn:X", m_uri, false, s));
    EXPECT_FALSE(SerializeUTF8Child(e, L"cvn:X", m_uri, false, u));
    EXPECT_FALSE(SerializeEnumChild(e, L"cvn:X", m_uri, false, en, kRows, kRowCount));
    EXPECT_EQ(i, 7);
    EXPECT_EQ(l, 8);
    EXPECT_EQ(d, 9.5);
    EXPECT_TRUE(b);
    EXPECT_EQ(s, L"keep");
    EXPECT_EQ(u, "keep");
    EXPECT_EQ(en, 2);

    // The empty handle reads and writes nothing.
    CXMLElement none;
    // Even with the write flag set, an empty handle gives false instead of a crash, so a failed
    // lookup can be passed straight on.
    EXPECT_FALSE(SerializeIntAttribute(none, L"cvn:X", m_uri, true, i));
    EXPECT_FALSE(SerializeStringChild(none, L"cvn:X", m_uri, true, s));
    EXPECT_FALSE(SerializeIntText(none, false, i));
    std::vector<int32_t> list = {1};
    EXPECT_FALSE(SerializeIntList(none, L"cvn:L", L"cvn:I", m_uri, true, list));
}

TEST_F(RecordSyncTest, NamesMatchByQualifiedTextOnly)
{
    // Same namespace, other prefix: not read.
    const std::string uri = SystemNamespaceText();
    // The prefix x is bound to the same URI as cvn, yet x:Count does not answer for cvn:Count.
    // Letter case counts too, so cvn:count is passed over as well.
    CXMLElement e = Parse("<cvn:R xmlns:x=\"" + uri + "\" x:Count=\"5\" cvn:count=\"6\"><x:Name>a</x:Name></cvn:R>");
    int32_t n = 1;
    std::wstring s = L"keep";
    EXPECT_FALSE(SerializeIntAttribute(e, L"cvn:Count", m_uri, false, n));
    EXPECT_FALSE(SerializeStringChild(e, L"cvn:Name", m_uri, false, s));
    EXPECT_EQ(n, 1);
    EXPECT_EQ(s, L"keep");
}

// Writing takes the first row with the value and gives up if that row has no name. Reading
// compares the whole text with each name, including case and spaces.
TEST_F(RecordSyncTest, EnumerationsWriteFirstRowAndReadExactNames)
{
    const struct {
        int32_t value;
        const wchar_t* written;  // nullptr: nothing written
    } writes[] = {{0, L"Undefined"}, {1, L"Start Streaming"}, {2, L"Stop"}, {3, nullptr}, {4, nullptr}, {9, nullptr}, {-1, nullptr}};
    for (const auto& w : writes) {
        // A fresh document for each value keeps an attribute written by an earlier row from hiding
        // that nothing was written by this one.
        CXMLDocument document;
        CXMLElement e = document.CreateRootElement(L"cvn:R", m_uri);
        int32_t value = w.value;
        EXPECT_EQ(SerializeEnumAttribute(e, L"cvn:Type", m_uri, true, value, kRows, kRowCount), w.written != nullptr);
        EXPECT_EQ(SerializeEnumChild(e, L"cvn:Kind", m_uri, true, value, kRows, kRowCount), w.written != nullptr);
        std::wstring attribute, child;
        EXPECT_EQ(e.GetAttribute(L"cvn:Type", attribute), w.written != nullptr);
        // When nothing was written there is no child, so FindChild gives an empty handle and
        // GetText on it answers false.
        EXPECT_EQ(e.FindChild(L"cvn:Kind").GetText(child), w.written != nullptr);
        if (w.written != nullptr) {
            EXPECT_EQ(attribute, w.written);
            EXPECT_EQ(child, w.written);
        }
    }

    // Unlike numbers and booleans, a present field with an unknown name answers false and leaves
    // the variable alone. The starting 9 belongs to no row, so a stray match would show. Empty
    // text must not match the rows with null names either.
    const struct {
        const char* text;
        int32_t expected;  // starting from 9
        bool found;
    } reads[] = {{"Halt", 2, true},     {"Stop", 2, true},       {"Late Name", 4, true}, {"start streaming", 9, false},
                 {"Start Streaming ", 9, false}, {"", 9, false}, {"Start", 9, false}};
    for (const auto& r : reads) {
        CXMLElement e = Parse(std::string("<cvn:R cvn:Type=\"") + r.text + "\"><cvn:Kind>" + r.text + "</cvn:Kind></cvn:R>");
        int32_t attribute = 9, child = 9;
        EXPECT_EQ(SerializeEnumAttribute(e, L"cvn:Type", m_uri, false, attribute, kRows, kRowCount), r.found) << r.text;
        EXPECT_EQ(SerializeEnumChild(e, L"cvn:Kind", m_uri, false, child, kRows, kRowCount), r.found) << r.text;
        EXPECT_EQ(attribute, r.expected) << r.text;
        EXPECT_EQ(child, r.expected) << r.text;
    }
}

TEST_F(RecordSyncTest, TypedEnumerationsGoThroughAnInt)
{
    // A scoped enum does not bind to an int32_t reference, so this call needs a form that takes
    // the enum type itself.
    enum class EKind : int32_t { Undefined = 0, Start = 1, Stop = 2 };
    EKind kind = EKind::Stop;
    EXPECT_TRUE(SerializeEnumAttribute(m_element, L"cvn:Type", m_uri, true, kind, kRows, kRowCount));
    // Starts at a value other than the one written, so that reading must really set it.
    EKind back = EKind::Undefined;
    EXPECT_TRUE(SerializeEnumAttribute(m_element, L"cvn:Type", m_uri, false, back, kRows, kRowCount));
    EXPECT_EQ(back, EKind::Stop);
}

TEST_F(RecordSyncTest, ChildTextReusesTheFirstChild)
{
    std::wstring first = L"one", second = L"two";
    SerializeStringChild(m_element, L"cvn:Name", m_uri, true, first);
    // The second write finds the child made by the first and replaces its text, so writing a field
    // twice does not leave two children.
    SerializeStringChild(m_element, L"cvn:Name", m_uri, true, second);
    EXPECT_EQ(CountChildren(m_element, L"cvn:Name"), 1);
    std::wstring text;
    m_element.FindChild(L"cvn:Name").GetText(text);
    EXPECT_EQ(text, L"two");

    // Of several children of one name, the first is read.
    CXMLElement e = Parse("<cvn:R><cvn:N>1</cvn:N><cvn:N>2</cvn:N></cvn:R>");
    int32_t n = 0;
    EXPECT_TRUE(SerializeIntChild(e, L"cvn:N", m_uri, false, n));
    EXPECT_EQ(n, 1);
}

// The Text forms work on the element's own text, as list items need. One item is used for all
// types, so each write must also replace the text left by the previous type.
TEST_F(RecordSyncTest, OwnTextBothWays)
{
    CXMLElement item = m_element.AppendChild(L"cvn:Item", m_uri);
    int32_t i = 31;
    // Needs more than 32 bits, so a value cut to an int would not come back.
    int64_t l = 1LL << 40;
    // This value is exact both in binary and in short decimal text, so plain equality is enough
    // after the round trip.
    double d = 0.5;
    bool b = true;
    std::string u = "\xE2\x82\xAC";
    EXPECT_TRUE(SerializeIntText(item, true, i));
    // Cleared before each read, so that the value can only come from the element's text.
    i = 0;
    EXPECT_TRUE(SerializeIntText(item, false, i));
    EXPECT_EQ(i, 31);
    EXPECT_TRUE(SerializeInt64Text(item, true, l));
    l = 0;
    EXPECT_TRUE(SerializeInt64Text(item, false, l));
    EXPECT_EQ(l, 1LL << 40);
    EXPECT_TRUE(SerializeDoubleText(item, true, d));
    d = 0;
    EXPECT_TRUE(SerializeDoubleText(item, false, d));
    EXPECT_EQ(d, 0.5);
    EXPECT_TRUE(SerializeBoolText(item, true, b));
    b = false;
    EXPECT_TRUE(SerializeBoolText(item, false, b));
    EXPECT_TRUE(b);
    EXPECT_TRUE(SerializeUTF8Text(item, true, u));
    u.clear();
    EXPECT_TRUE(SerializeUTF8Text(item, false, u));
    EXPECT_EQ(u, "\xE2\x82\xAC");
}

// Writing reuses an existing container, removes its old items and adds the new ones, but leaves
// children of other names in place.
TEST_F(RecordSyncTest, ListsReplaceTheirItems)
{
    std::vector<int32_t> values = {3, -1, 7};
    CXMLElement container = m_element.AppendChild(L"cvn:Ports", m_uri);
    // The old item 100 must disappear. If it stayed, the count below would be 4 instead of 3.
    container.AppendChild(L"cvn:Port", m_uri).SetTextInt(100);
    container.AppendChild(L"cvn:Note", m_uri).SetText(L"kept");
    EXPECT_TRUE(SerializeIntList(m_element, L"cvn:Ports", L"cvn:Port", m_uri, true, values));
    EXPECT_EQ(CountChildren(m_element, L"cvn:Ports"), 1);
    EXPECT_EQ(CountChildren(container, L"cvn:Port"), 3);
    EXPECT_EQ(CountChildren(container, L"cvn:Note"), 1);

    // The two leftover values must go, since reading replaces the vector rather than adding to it.
    std::vector<int32_t> back = {9, 9};
    EXPECT_TRUE(SerializeIntList(m_element, L"cvn:Ports", L"cvn:Port", m_uri, false, back));
    EXPECT_EQ(back, values);

    // Other children of the container are skipped; an absent container empties.
    CXMLElement e = Parse("<cvn:R><cvn:Ports><cvn:Port>4</cvn:Port><cvn:X>5</cvn:X><cvn:Port>6x</cvn:Port></cvn:Ports></cvn:R>");
    // Items follow the same number rules as single fields, so "6x" reads as 6.
    EXPECT_TRUE(SerializeIntList(e, L"cvn:Ports", L"cvn:Port", m_uri, false, back));
    EXPECT_EQ(back, (std::vector<int32_t>{4, 6}));
    // A missing list differs from a missing single field: the answer is also false, but the old
    // contents are dropped instead of kept.
    EXPECT_FALSE(SerializeIntList(e, L"cvn:Missing", L"cvn:Port", m_uri, false, back));
    EXPECT_TRUE(back.empty());

    std::vector<int32_t> empty;
    // An empty list still answers true and takes out the three items written above.
    EXPECT_TRUE(SerializeIntList(m_element, L"cvn:Ports", L"cvn:Port", m_uri, true, empty));
    EXPECT_EQ(CountChildren(container, L"cvn:Port"), 0);
}

// A record with one field of each kind, to take the whole path through text.
struct STestRecord : IXMLAble {
    int32_t nType = 1;
    int32_t nCount = 0;
    int64_t lSize = 0;
    double dRatio = 0;
    bool bFlag = false;
    std::wstring name;
    std::string utf8;
    int32_t nKind = 0;
    std::vector<int32_t> list;

    // One method serves both directions, so the names used for writing and reading cannot drift
    // apart. The order of the child calls is the order of the children in the text, which the
    // xmlstarlet test pins. Results are ignored, so an absent field keeps its default, while an
    // absent list becomes empty.
    void Sync(CXMLElement& e, bool bWrite)
    {
        SerializeEnumAttribute(e, L"cvn:Type", GetSystemXMLNamespaceURI(), bWrite, nType, kRows, kRowCount);
        SerializeIntAttribute(e, L"cvn:Count", GetSystemXMLNamespaceURI(), bWrite, nCount);
        SerializeInt64Attribute(e, L"cvn:Size", GetSystemXMLNamespaceURI(), bWrite, lSize);
        SerializeStringChild(e, L"cvn:Name", GetSystemXMLNamespaceURI(), bWrite, name);
        SerializeDoubleChild(e, L"cvn:Ratio", GetSystemXMLNamespaceURI(), bWrite, dRatio);
        SerializeBoolAttribute(e, L"cvn:Flag", GetSystemXMLNamespaceURI(), bWrite, bFlag);
        SerializeUTF8Child(e, L"cvn:Text", GetSystemXMLNamespaceURI(), bWrite, utf8);
        SerializeEnumChild(e, L"cvn:Kind", GetSystemXMLNamespaceURI(), bWrite, nKind, kRows, kRowCount);
        SerializeIntList(e, L"cvn:List", L"cvn:Item", GetSystemXMLNamespaceURI(), bWrite, list);
    }
    // Writing receives the parent and appends the record's own element to it, whereas ReadXML
    // receives that element itself.
    bool WriteXML(CXMLElement& parent) override
    {
        CXMLElement e = parent.AppendChild(L"cvn:TestRecord", GetSystemXMLNamespaceURI());
        Sync(e, true);
        return true;
    }
    bool ReadXML(CXMLElement& element) override
    {
        Sync(element, false);
        return true;
    }
    // This record carries no attached data, and the round-trip helpers call only WriteXML and
    // ReadXML.
    int32_t GetAttachedData(uint8_t***) override { return 0; }
    int32_t GetKind() override { return 0; }
};

// Each field differs from its default in STestRecord, so a field lost on the way cannot pass
// unnoticed.
STestRecord SampleRecord()
{
    STestRecord r;
    r.nType = 2;
    r.nCount = -3;
    r.lSize = 1LL << 50;
    r.dRatio = 0.25;
    r.bFlag = true;
    // Holds the five characters that XML has to escape in some place, to test escaping and its
    // reversal.
    r.name = L"a<b>&\"c'";
    // The message text carries characters above U+FFFF as two UTF-16
    // units each, which XML tools refuse; keep to the BMP here.
    r.utf8 = "\xCE\xB1\xE2\x82\xAC";
    r.nKind = 1;
    r.list = {5, 0, -5};
    return r;
}

TEST(RecordSyncTextTest, RecordRoundTripsThroughText)
{
    STestRecord source = SampleRecord();
    STestRecord back;
    // The old item must be gone after reading.
    back.list = {99};
    WriteAndReadBack(source, L"cvn:TestRecord", back);
    EXPECT_EQ(back.nType, 2);
    EXPECT_EQ(back.nCount, -3);
    EXPECT_EQ(back.lSize, 1LL << 50);
    EXPECT_EQ(back.dRatio, 0.25);
    EXPECT_TRUE(back.bFlag);
    EXPECT_EQ(back.name, source.name);
    EXPECT_EQ(back.utf8, source.utf8);
    EXPECT_EQ(back.nKind, 1);
    EXPECT_EQ(back.list, source.list);
}

// Narrow fields come back as real UTF-8, four bytes above U+FFFF, also
// through the message text (which carries such a character as two units).
TEST(RecordSyncTextTest, NarrowTextAboveTheBMPComesBackWhole)
{
    STestRecord source = SampleRecord();
    // Two four-byte characters stand side by side between plain letters, so a wrongly split or
    // joined pair of units would damage its neighbour.
    source.utf8 = "a\xF0\x9F\x98\x80\xF0\x90\x8D\x88z";
    STestRecord back;
    WriteAndReadBack(source, L"cvn:TestRecord", back);
    EXPECT_EQ(back.utf8, source.utf8);

    // The second half leaves out the message text and checks the attribute and own-text forms
    // directly on the element tree.
    CXMLDocument document;
    CXMLElement e = document.CreateRootElement(L"cvn:R", GetSystemXMLNamespaceURI());
    std::string value = source.utf8;
    SerializeUTF8Attribute(e, L"cvn:A", GetSystemXMLNamespaceURI(), true, value);
    SerializeUTF8Text(e, true, value);
    std::string attribute, text;
    EXPECT_TRUE(SerializeUTF8Attribute(e, L"cvn:A", GetSystemXMLNamespaceURI(), false, attribute));
    EXPECT_TRUE(SerializeUTF8Text(e, false, text));
    EXPECT_EQ(attribute, source.utf8);
    EXPECT_EQ(text, source.utf8);
}

TEST(Interop_xmllint, WrittenRecordIsWellFormed)
{
    REQUIRE_TOOL("xmllint");
    STestRecord source = SampleRecord();
    ExpectXmllintAccepts(RecordMessageText(source));
}

TEST(Interop_xmlstarlet, ChildrenInSyncOrderAttributesByName)
{
    REQUIRE_TOOL("xmlstarlet");
    STestRecord source = SampleRecord();
    const std::string text = RecordMessageText(source);
    // The outline shows attributes in name order, although Sync writes Type first and Flag last.
    // The children keep the order of the calls in Sync, with one cvn:Item for each of the three
    // list values.
    EXPECT_EQ(XmlstarletOutline(text),
              "cvn:Message\n"
              "cvn:TestRecord @cvn:Count @cvn:Flag @cvn:Size @cvn:Type\n"
              "cvn:Name\ncvn:Ratio\ncvn:Text\ncvn:Kind\ncvn:List\ncvn:Item\ncvn:Item\ncvn:Item\n");
    EXPECT_EQ(XmlstarletValue(text, "/cvn:Message/cvn:TestRecord/@cvn:Type"), "Stop");
    // The tool prints the value as plain text, so the escapes are already resolved and the
    // original characters are expected.
    EXPECT_EQ(XmlstarletValue(text, "/cvn:Message/cvn:TestRecord/cvn:Name"), "a<b>&\"c'");
}

} // namespace
