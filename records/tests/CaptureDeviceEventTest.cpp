/*
 * Exercises SCaptureDeviceEvent through its two written forms, an XML element and a single line of
 * attributes, and through the lookup functions for event types. The event's type decides which
 * fields are written and read, so events are filled with more than their type carries and the
 * tests look at what comes out. Type 0 means no type: the XML writer refuses it, while the text
 * form still writes what does not depend on the type. The last two tests hand the output to
 * xmllint and xmlstarlet, so that a mistake shared by the writer and the reader would still show.
 */
#include "records/messages/CaptureDeviceEvent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "core/text/UTF8.h"
#include "core/xml/XMLDocument.h"
#include "core/xml/XMLSystemNamespace.h"
#include "records/tests/RecordTestSupport.h"

namespace {

// Types run from 1 to this number without a gap: the loops below ask each one for a name, and 86
// already has none.
constexpr int32_t kLastEventType = 85;

// Sets every field whatever the type, so that a field the type does not carry would show up if it
// were written.
SCaptureDeviceEvent FilledEvent(int32_t iType)
{
    SCaptureDeviceEvent e;
    e.m_eType = static_cast<ECaptureDeviceEventType>(iType);
    e.m_iDeviceID = 31;
    e.m_iIndex = 2;
    // Lies below the 32-bit minimum of -2147483648, so a value narrowed to int32_t on its way out
    // or back would change.
    e.m_llValue = -9000000000LL;
    e.m_dRealValue = 12.3456789;
    // Holds the five characters that have predefined XML entities and one letter outside ASCII,
    // which takes two bytes in UTF-8.
    e.m_name = L"Gate <\"B\"> & 'C' \u00E9";
    e.m_comment = L"seen by the night shift";
    return e;
}

SCaptureDeviceEvent ReadEventFixture(const std::string& inner)
{
    return ReadRecordFixture<SCaptureDeviceEvent>(inner, L"cvn:CaptureDeviceEvent");
}

// Works on a copy, so ToText cannot alter the caller's event. The check is an EXPECT because
// gtest's ASSERT macros return without a value and do not compile in a function that returns one.
std::wstring TextOf(SCaptureDeviceEvent event)
{
    std::wstring text;
    EXPECT_TRUE(event.ToText(text));
    return text;
}

} // namespace

// Compares written texts instead of whole events, because a target holds only the fields its type
// carries: a Device Disconnected event comes back without the index, value and name that
// FilledEvent set.
TEST(CaptureDeviceEventTest, EveryTypeRoundTripsInBothForms)
{
    for (int32_t iType = 1; iType <= kLastEventType; ++iType) {
        SCaptureDeviceEvent source = FilledEvent(iType);
        SCaptureDeviceEvent target;
        const std::string text = WriteAndReadBack(source, L"cvn:CaptureDeviceEvent", target);
        EXPECT_EQ(target.m_eType, iType) << text;
        EXPECT_EQ(target.m_comment, source.m_comment);
        EXPECT_EQ(RecordMessageText(target), text) << "type " << iType;

        SCaptureDeviceEvent fromText;
        const std::wstring line = TextOf(source);
        EXPECT_TRUE(fromText.FromText(line)) << iType;
        // The line carries the real value as 12.3457 while source holds 12.3456789, so this
        // matches only if the XML form rounds it in the same way.
        EXPECT_EQ(RecordMessageText(fromText), text);
        EXPECT_EQ(TextOf(fromText), line);
    }
}

TEST(CaptureDeviceEventTest, AttributesByType)
{
    // Lines are compared whole, so the alphabetical order of the attributes and the space before
    // each are part of the format. The battery type writes m_dRealValue with six significant
    // digits, 12.3456789 as 12.3457; the availability and temperature types write m_llValue.
    const struct {
        int32_t type;
        const wchar_t* text;
    } cases[] = {
        {CaptureDeviceEventDeviceDisconnected, L" cvn:DeviceID=\"31\" cvn:Type=\"Device Disconnected\""},
        {CaptureDeviceEventMinimalPartialBatteryPowerChange,
         L" cvn:DeviceID=\"31\" cvn:Type=\"Minimal Partial Battery Power Change\" cvn:Value=\"12.3457\""},
        {CaptureDeviceEventLimitedDeviceAvailability,
         L" cvn:DeviceID=\"31\" cvn:Type=\"Limited Device Availability\" cvn:Value=\"-9000000000\""},
        {CaptureDeviceEventAudioOutChannelRestart, L" cvn:DeviceID=\"31\" cvn:Type=\"Audio Out Channel Restart\""},
        {CaptureDeviceEventAudioChannelRestart,
         L" cvn:DeviceID=\"31\" cvn:Index=\"2\" cvn:Type=\"Audio Channel Restart\""},
        {CaptureDeviceEventVideoChannelRestart,
         L" cvn:DeviceID=\"31\" cvn:Index=\"2\" cvn:Type=\"Video Channel Restart\""},
        {CaptureDeviceEventTemperatureTooHigh,
         L" cvn:DeviceID=\"31\" cvn:Name=\"Gate &lt;&quot;B&quot;&gt; &amp; &apos;C&apos; \u00E9\" "
         L"cvn:Type=\"Temperature Too High\" cvn:Value=\"-9000000000\""},
        {CaptureDeviceEventUserEvent,
         L" cvn:DeviceID=\"31\" cvn:Name=\"Gate &lt;&quot;B&quot;&gt; &amp; &apos;C&apos; \u00E9\" "
         L"cvn:Type=\"User Event\""},
    };
    for (const auto& c : cases) {
        SCaptureDeviceEvent event = FilledEvent(c.type);
        // An empty comment writes no attribute, so the expected lines can begin with the device
        // id.
        event.m_comment.clear();
        EXPECT_EQ(TextOf(event), c.text);
    }
    SCaptureDeviceEvent commented = FilledEvent(CaptureDeviceEventDeviceConnected);
    EXPECT_EQ(TextOf(commented),
              L" cvn:Comment=\"seen by the night shift\" cvn:DeviceID=\"31\" cvn:Type=\"Device Connected\"");
}

TEST(CaptureDeviceEventTest, NothingIsWrittenWithoutAType)
{
    SCaptureDeviceEvent event = FilledEvent(CaptureDeviceEventUndefined);
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:Message", GetSystemXMLNamespaceURI());
    EXPECT_FALSE(event.WriteXML(root));
    // A refused write must leave the parent as it was, without an empty element behind.
    EXPECT_FALSE(root.GetFirstChild().IsValid());
    // The text form still carries the device id and the comment.
    EXPECT_EQ(TextOf(event), L" cvn:Comment=\"seen by the night shift\" cvn:DeviceID=\"31\"");
    EXPECT_EQ(event.GetTypeName(), nullptr);
    // One past the last type. The name lookup has to check its range at both ends, as -1 shows for
    // the lower one.
    event.m_eType = static_cast<ECaptureDeviceEventType>(86);
    EXPECT_EQ(event.GetTypeName(), nullptr);
    EXPECT_EQ(GetCaptureDeviceEventTypeName(-1), nullptr);
    EXPECT_STREQ(GetCaptureDeviceEventTypeName(85), L"User Event");
}

TEST(CaptureDeviceEventTest, HandWrittenFixturesParse)
{
    // The reader skips attributes it does not know and those the type does not carry. The line
    // break is given as a character reference because XML turns a raw one inside an attribute into
    // a space.
    SCaptureDeviceEvent e = ReadEventFixture(
        "<cvn:CaptureDeviceEvent cvn:Type=\"Video Framerate Change\" cvn:DeviceID=\"9\" cvn:Index=\"1\" "
        "cvn:Value=\"15\" cvn:Name=\"ignored\" cvn:Comment=\"from &#10;the field\" cvn:Other=\"x\"/>");
    EXPECT_EQ(e.m_eType, CaptureDeviceEventVideoFramerateChange);
    EXPECT_EQ(e.m_iDeviceID, 9);
    EXPECT_EQ(e.m_iIndex, 1);
    EXPECT_EQ(e.m_llValue, 15);
    EXPECT_TRUE(e.m_name.empty());  // this type carries no name
    EXPECT_EQ(e.m_comment, L"from \nthe field");

    e = ReadEventFixture(
        "<cvn:CaptureDeviceEvent cvn:Type=\"Battery power too low\" cvn:DeviceID=\"9\" cvn:Value=\"3.75\"/>");
    // For this type the Value attribute goes to m_dRealValue, so m_llValue keeps its default of 0.
    // The missing index reads as -1.
    EXPECT_DOUBLE_EQ(e.m_dRealValue, 3.75);
    EXPECT_EQ(e.m_llValue, 0);
    EXPECT_EQ(e.m_iIndex, -1);

    // An unknown type keeps 0 but the device id and comment are read.
    e = ReadEventFixture("<cvn:CaptureDeviceEvent cvn:Type=\"Device Connected \" cvn:DeviceID=\"5\" cvn:Index=\"4\" "
                         "cvn:Comment=\"late\"/>");
    // The space at the end of "Device Connected " is enough to make the name unknown: names must
    // match exactly. Without a type the given index of 4 is not read either.
    EXPECT_EQ(e.m_eType, CaptureDeviceEventUndefined);
    EXPECT_EQ(e.m_iDeviceID, 5);
    EXPECT_EQ(e.m_iIndex, -1);
    EXPECT_EQ(e.m_comment, L"late");

    e = ReadEventFixture(
        "<cvn:CaptureDeviceEvent cvn:Type=\"Machine Restart\" cvn:DeviceID=\"5\" cvn:Comment=\"power cut\"/>");
    EXPECT_EQ(e.m_eType, CaptureDeviceEventMachineRestart);
    EXPECT_EQ(e.m_comment, L"power cut");
}

TEST(CaptureDeviceEventTest, LineBreaksStayInsideTheTextForm)
{
    SCaptureDeviceEvent event = FilledEvent(CaptureDeviceEventUserEvent);
    // The "/>" inside the name would end the line early for FromText if the writer did not turn
    // ">" into "&gt;".
    event.m_name = L"first\r\nsecond\tthird /> end";
    event.m_comment = L"a\nb";
    const std::wstring text = TextOf(event);
    EXPECT_EQ(text.find_first_of(L"\r\n\t"), std::wstring::npos) << text.c_str();
    EXPECT_NE(text.find(L"first&#13;&#10;second&#9;third /&gt; end"), std::wstring::npos);
    EXPECT_NE(text.find(L"a&#10;b"), std::wstring::npos);

    SCaptureDeviceEvent back;
    EXPECT_TRUE(back.FromText(text));
    EXPECT_EQ(back.m_name, event.m_name);
    EXPECT_EQ(back.m_comment, event.m_comment);

    // The XML reader decodes the same references.
    const std::string xml = RecordMessageText(event);
    SCaptureDeviceEvent fromXML;
    ASSERT_TRUE(ReadRecordFromText(xml, L"cvn:CaptureDeviceEvent", fromXML));
    EXPECT_EQ(fromXML.m_name, event.m_name);
}

TEST(CaptureDeviceEventTest, FromTextSyntax)
{
    // Either kind of quote and spaces around "=" are accepted, and a ">" outside quotes ends the
    // reading with success, so the type after it stays 0. A failed read keeps what it had stored
    // before the fault: the line cut inside the type still gives device 4.
    const struct {
        const wchar_t* text;
        bool parsed;
        int32_t type;
        int32_t device;
    } cases[] = {
        {L" cvn:DeviceID=\"4\" cvn:Type=\"Device Oversleep\"", true, CaptureDeviceEventDeviceOversleep, 4},
        {L"\tcvn:DeviceID = '4'\r\n cvn:Type='Device Oversleep' />", true, CaptureDeviceEventDeviceOversleep, 4},
        {L" cvn:DeviceID=\"4\"> cvn:Type=\"Device Oversleep\"", true, 0, 4},
        {L"", true, 0, 0},
        {L" cvn:DeviceID=\"4\" cvn:Type=\"Device Overs", false, 0, 4},
        {L" cvn:DeviceID=\"4\" cvn:Type", false, 0, 4},
        {L" cvn:DeviceID=4", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCaptureDeviceEvent event;
        EXPECT_EQ(event.FromText(c.text), c.parsed) << c.text;
        EXPECT_EQ(event.m_eType, c.type) << c.text;
        EXPECT_EQ(event.m_iDeviceID, c.device) << c.text;
    }

    // Cut anywhere, the line reads what it can and never more.
    SCaptureDeviceEvent source = FilledEvent(CaptureDeviceEventInputPortRename);
    const std::wstring text = TextOf(source);
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        SCaptureDeviceEvent event;
        const bool bParsed = event.FromText(text.substr(0, cut));
        if (cut == text.size()) {
            EXPECT_TRUE(bParsed);
            EXPECT_EQ(TextOf(event), text);
        } else if (bParsed) {
            // Only a prefix that ends after a whole attribute counts.
            const size_t last = text.find_last_not_of(L' ', cut == 0 ? 0 : cut - 1);
            // Trailing spaces are passed over first. A cut of 39 ends in the space after the
            // comment attribute, so last is 37, the closing quote. A cut of 1 leaves a lone space
            // and last is npos.
            EXPECT_TRUE(cut == 0 || last == std::wstring::npos || text[last] == L'"') << cut;
        }
    }
}

TEST(CaptureDeviceEventTest, EqualityLeavesOutRealValueAndComment)
{
    SCaptureDeviceEvent a = FilledEvent(CaptureDeviceEventZoneEntry);
    SCaptureDeviceEvent b = a;
    // Neither change may count, which is why tests that care about the comment compare it
    // separately.
    b.m_dRealValue = 1.0;
    b.m_comment = L"other";
    EXPECT_TRUE(a == b);
    b.m_name += L"x";
    EXPECT_FALSE(a == b);
    // Starting again from a equal copy leaves one changed field at a time, so each check stands
    // for a single comparison in operator==.
    b = a;
    b.m_iIndex = 3;
    EXPECT_FALSE(a == b);
    b = a;
    b.m_llValue = 1;
    EXPECT_FALSE(a == b);
    b = a;
    b.m_iDeviceID = 1;
    EXPECT_FALSE(a == b);
    b = a;
    b.m_eType = CaptureDeviceEventZoneExit;
    EXPECT_FALSE(a == b);
}

TEST(CaptureDeviceEventTest, AlarmsAndOnlineRule)
{
    const int32_t alarms[] = {22, 25, 26, 27, 31, 33, 36, 37, 46, 47, 75, 83, 84};
    int32_t iCount = 0;
    // Runs past both ends of the table, so numbers without a name are covered: they are no alarms,
    // yet they do require an online device.
    for (int32_t iType = -1; iType <= 90; ++iType) {
        const bool bAlarm = IsAlarmEventType(iType);
        iCount += bAlarm ? 1 : 0;
        EXPECT_EQ(bAlarm, std::find(std::begin(alarms), std::end(alarms), iType) != std::end(alarms)) << iType;
        EXPECT_EQ(EventRequiresOnlineDevice(iType), iType != CaptureDeviceEventDeviceOversleep) << iType;
    }
    EXPECT_EQ(iCount, 13);

    for (int32_t iType = 1; iType <= kLastEventType; ++iType) {
        int32_t iFound = 0;
        // Going from number to name and back also proves the names distinct, since a name shared
        // by two types could give only one of their numbers.
        EXPECT_TRUE(FindCaptureDeviceEventType(GetCaptureDeviceEventTypeName(iType), iFound));
        EXPECT_EQ(iFound, iType);
    }
    SCaptureDeviceEvent event;
    uint8_t** ppData = nullptr;
    EXPECT_EQ(event.GetAttachedData(&ppData), 0);
    EXPECT_EQ(ppData, nullptr);
    EXPECT_EQ(event.GetKind(), XMLRecordCaptureDeviceEvent);
}

TEST(Interop_xmllint, CaptureDeviceEventDocumentsAreWellFormed)
{
    REQUIRE_TOOL("xmllint");
    // One message holding an event of every type.
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:Message", GetSystemXMLNamespaceURI());
    for (int32_t iType = 1; iType <= kLastEventType; ++iType) {
        SCaptureDeviceEvent event = FilledEvent(iType);
        // Puts line breaks, a tab and a bare "&" into each of the 85 elements, so missing escapes
        // would reach xmllint.
        event.m_comment = L"line\r\nbreak\t&";
        EXPECT_TRUE(event.WriteXML(root));
    }
    std::string text;
    document.ToUTF8Text(text);
    ExpectXmllintAccepts(text);
}

TEST(Interop_xmlstarlet, CaptureDeviceEventAttributes)
{
    REQUIRE_TOOL("xmlstarlet");
    SCaptureDeviceEvent event = FilledEvent(CaptureDeviceEventMaximalTemperatureChange);
    const std::string text = RecordMessageText(event);
    EXPECT_EQ(XmlstarletOutline(text),
              "cvn:Message\ncvn:CaptureDeviceEvent @cvn:Comment @cvn:DeviceID @cvn:Name @cvn:Type @cvn:Value\n");
    EXPECT_EQ(XmlstarletValue(text, "/cvn:Message/cvn:CaptureDeviceEvent/@cvn:Type"), "Maximal Temperature Change");
    EXPECT_EQ(XmlstarletValue(text, "/cvn:Message/cvn:CaptureDeviceEvent/@cvn:Value"), "-9000000000");

    // A document made from the text form carries the same attributes.
    std::wstring line;
    ASSERT_TRUE(event.ToText(line));
    // The text form begins with a space, so it can follow the element name directly.
    const std::string document = MessageFixture("<cvn:CaptureDeviceEvent" + MakeUTF8String(line) + "/>");
    EXPECT_EQ(XmlstarletValue(document, "/cvn:Message/cvn:CaptureDeviceEvent/@cvn:Name"),
              "Gate <\"B\"> & 'C' \xC3\xA9");
}
