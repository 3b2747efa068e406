/*
 * Checks a fence list's XML form, its index accessors and its reaction to zone events. Small
 * helpers build a list, let SyncXML write it into a cvn:Fences root and parse the resulting text
 * into another list, so that a mismatch between writer and reader shows as a difference. The
 * second argument of SyncXML picks the direction: true writes, false reads. Hand-written XML
 * covers input that the round trip does not produce.
 */
#include "records/device/GeoFencesList.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "core/xml/XMLDocument.h"
#include "core/xml/XMLSystemNamespace.h"
#include "records/messages/CaptureDeviceEvent.h"
#include "records/tests/RecordTestSupport.h"

namespace {

SGeoFence MakeFence(const wchar_t* wszName, std::initializer_list<SGeoFenceVertex> vertices)
{
    // Only the name and the boundary are set here; callers fill in the colour, state and actions
    // they need, and the rest keeps the defaults of SGeoFence.
    SGeoFence fence;
    fence.Name = wszName;
    fence.Boundary = vertices;
    return fence;
}

CGeoFencesList SampleFences()
{
    CGeoFencesList list;
    // The name holds <, & and quotes, which need escaping in an attribute, and several coordinates
    // need more than six digits.
    SGeoFence first = MakeFence(L"Depot <north> & \"yard\"",
                                {{12.345678, -0.1}, {12.3456789012345, 179.99999999}, {-89.999999, 1e-7}});
    first.Color = 0x00336699;
    first.Inside = true;
    // The order is output port index, port value, SMS flag, then one more flag. Entry and Exit
    // differ in all four places, so swapping the two actions would break equality.
    first.Entry = {2, 1, true, false};
    first.Exit = {-1, 0, false, true};
    list.Add(first);
    SGeoFence second = MakeFence(L"Quay", {{48.8583701, 2.2944813}, {48.85, 2.29}});
    second.Color = 0;
    second.Entry = {-1, 7, false, true};
    list.Add(second);
    return list;
}

// The list written into a fresh cvn:Fences root, as document text.
std::string WriteFences(CGeoFencesList& list)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:Fences", GetSystemXMLNamespaceURI());
    // EXPECT, not ASSERT: a failing ASSERT returns without a value, which does not compile in a
    // function that returns a string.
    EXPECT_TRUE(list.SyncXML(root, true));
    std::string text;
    document.ToUTF8Text(text);
    return text;
}

void ReadFences(const std::string& text, CGeoFencesList& list)
{
    CXMLDocument document;
    CXMLElement root = document.LoadFromText(text.data(), static_cast<int32_t>(text.size()));
    // A failed ASSERT leaves only this helper; the calling test goes on with its list as it was.
    ASSERT_TRUE(root.IsValid()) << text;
    list.SyncXML(root, false);
}

std::string FencesFixture(const std::string& inner)
{
    return "<cvn:Fences xmlns:cvn=\"" + SystemNamespaceText() + "\">" + inner + "</cvn:Fences>";
}

TEST(GeoFencesListTest, RoundTripReplacesWhatTheListHeld)
{
    CGeoFencesList source = SampleFences();
    const std::string text = WriteFences(source);

    CGeoFencesList target;
    // Five old fences against the two in the source: a read that appended would leave seven.
    for (int i = 0; i < 5; ++i)
        target.Add(MakeFence(L"old", {{1, 1}, {2, 2}, {3, 3}}));
    ReadFences(text, target);
    // Coordinates come back bit for bit, not to six digits.
    EXPECT_EQ(target, source) << text;
}

TEST(GeoFencesListTest, WritingReplacesEarlierFencesAndKeepsOtherChildren)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:Fences", GetSystemXMLNamespaceURI());
    root.AppendChild(L"cvn:Other", GetSystemXMLNamespaceURI());
    CGeoFencesList list = SampleFences();
    list.SyncXML(root, true);
    // The second write has to take out the two fences of the first one, or four would be counted,
    // while the cvn:Other child added beforehand stays.
    list.SyncXML(root, true);
    int fences = 0;
    int others = 0;
    std::wstring name;
    for (CXMLElement child = root.GetFirstChild(); child.IsValid(); child = child.GetNextSibling()) {
        child.GetName(name);
        (name == L"cvn:Fence" ? fences : others) += 1;
    }
    EXPECT_EQ(fences, 2);
    EXPECT_EQ(others, 1);
}

TEST(GeoFencesListTest, WrittenShape)
{
    CGeoFencesList list = SampleFences();
    const std::string text = WriteFences(list);
    CXMLDocument document;
    CXMLElement root = document.LoadFromText(text.data(), static_cast<int32_t>(text.size()));
    // FindChild gives the first match, so its next sibling is the second fence, whose Exit action
    // and Inside state were left at their defaults.
    CXMLElement fence = root.FindChild(L"cvn:Fence").GetNextSibling();
    std::wstring value;
    // An output port index of -1 is written all the same.
    CXMLElement port = fence.FindChild(L"cvn:Entry").FindChild(L"cvn:OutputPort");
    ASSERT_TRUE(port.GetAttribute(L"cvn:Index", value));
    EXPECT_EQ(value, L"-1");
    ASSERT_TRUE(port.GetAttribute(L"cvn:Value", value));
    EXPECT_EQ(value, L"7");
    ASSERT_TRUE(fence.FindChild(L"cvn:Exit").GetAttribute(L"cvn:Alarm", value));
    EXPECT_EQ(value, L"False");
    ASSERT_TRUE(fence.GetAttribute(L"cvn:Inside", value));
    EXPECT_EQ(value, L"False");

    // Shortest round-trip form of the coordinates, not "%g".
    CXMLElement vertex = root.FindChild(L"cvn:Fence").FindChild(L"cvn:Boundary").FindChild(L"cvn:Vertex");
    const struct {
        const wchar_t* wszName;
        const wchar_t* wszText;
    } expected[] = {{L"cvn:Latitude", L"12.345678"}, {L"cvn:Longitude", L"-0.1"}};
    for (const auto& e : expected) {
        ASSERT_TRUE(vertex.GetAttribute(e.wszName, value));
        EXPECT_EQ(value, e.wszText);
    }
    vertex = vertex.GetNextSibling();
    // Six significant digits would turn this longitude into 180.
    ASSERT_TRUE(vertex.GetAttribute(L"cvn:Longitude", value));
    EXPECT_EQ(value, L"179.99999999");
}

TEST(GeoFencesListTest, ReadingTakesBothNumberFormsAndDefaults)
{
    // The reader meets a missing latitude (read as 0), a foreign element between vertices
    // (skipped), a leading blank, letters after a number ("7junk" gives 7) and "yes" for true.
    // cvn:Unknown and the lower-case cvn:fence are passed over, which leaves two fences.
    const std::string text = FencesFixture(
        "<cvn:Fence cvn:Name=\"A\"><cvn:Boundary>"
        "<cvn:Vertex cvn:Latitude=\"12.3457\" cvn:Longitude=\"1.5e+01\"/>"
        "<cvn:Vertex cvn:Longitude=\"-0.000001\"/>"
        "<cvn:Other cvn:Latitude=\"9\"/>"
        "<cvn:Vertex cvn:Latitude=\" 45.000000000000014\" cvn:Longitude=\"7junk\"/>"
        "</cvn:Boundary><cvn:Entry cvn:SMS=\"yes\"/><cvn:Exit><cvn:OutputPort cvn:Value=\"3\"/></cvn:Exit></cvn:Fence>"
        "<cvn:Unknown/><cvn:fence cvn:Name=\"wrong case\"/>"
        "<cvn:Fence/>");
    CGeoFencesList list;
    list.Add(MakeFence(L"old", {}));
    ReadFences(text, list);
    ASSERT_EQ(list.GetCount(), 2);
    const SGeoFence& first = *list.GetAt(0);
    EXPECT_EQ(first.Name, L"A");
    ASSERT_EQ(first.Boundary.size(), 3u);
    EXPECT_EQ(first.Boundary[0], (SGeoFenceVertex{12.3457, 15.0}));
    EXPECT_EQ(first.Boundary[1], (SGeoFenceVertex{0.0, -0.000001}));
    EXPECT_EQ(first.Boundary[2], (SGeoFenceVertex{45.000000000000014, 7.0}));
    EXPECT_EQ(first.Entry, (SFenceAlarmAction{-1, 0, true, false}));
    EXPECT_EQ(first.Exit, (SFenceAlarmAction{-1, 3, false, false}));
    // A bare fence: empty name, no vertices, default actions.
    EXPECT_EQ(*list.GetAt(1), SGeoFence());
}

TEST(GeoFencesListTest, ShortestFormRoundTripsAwkwardValues)
{
    // 0.1 + 0.2 needs 17 digits, 5e-324 is the smallest positive double, and 1e300 shows that the
    // number is not clamped to the range of degrees.
    const double values[] = {0.1 + 0.2, -179.99999999999997, 5e-324, 1e300, -0.0, 90.0, 33.333333333333336};
    for (const double value : values) {
        CGeoFencesList list;
        list.Add(MakeFence(L"v", {{value, -value}}));
        const std::string text = WriteFences(list);
        CGeoFencesList back;
        ReadFences(text, back);
        ASSERT_EQ(back.GetCount(), 1);
        ASSERT_EQ(back.GetAt(0)->Boundary.size(), 1u);
        EXPECT_EQ(back.GetAt(0)->Boundary[0].Latitude, value) << text;
        EXPECT_EQ(back.GetAt(0)->Boundary[0].Longitude, -value) << text;
    }
}

TEST(GeoFencesListTest, Accessors)
{
    CGeoFencesList list = SampleFences();
    std::wstring name = L"untouched";
    // With two fences the valid indexes are 0 and 1; a failing lookup leaves the caller's string
    // alone.
    EXPECT_FALSE(list.GetFenceName(-1, name));
    EXPECT_FALSE(list.GetFenceName(2, name));
    EXPECT_EQ(name, L"untouched");
    EXPECT_TRUE(list.GetFenceName(1, name));
    EXPECT_EQ(name, L"Quay");
    EXPECT_EQ(list.GetAt(2), nullptr);
    list.Clear();
    EXPECT_EQ(list.GetCount(), 0);
}

SCaptureDeviceEvent ZoneEvent(ECaptureDeviceEventType eType, int32_t iIndex)
{
    SCaptureDeviceEvent event;
    event.m_eType = eType;
    event.m_iIndex = iIndex;
    return event;
}

TEST(GeoFencesListTest, ZoneEventsAndAlarm)
{
    CGeoFencesList list;
    SGeoFence fence = MakeFence(L"only", {});
    fence.Exit.Alarm = true;
    list.Add(fence);
    // The fence starts outside, so its Exit action decides; once it is inside, Entry does.
    EXPECT_TRUE(list.IsAlarmActive());

    // The rows run in order on one list, so each starts from the state the row before left.
    // bChanged is the expected return value; it is also true for an index without a fence, though
    // fence 0 stays inside.
    const struct {
        ECaptureDeviceEventType eType;
        int32_t iIndex;
        bool bChanged;
        bool bInsideAfter;
    } steps[] = {
        {CaptureDeviceEventZoneExit, 0, false, false},   // already outside
        {CaptureDeviceEventZoneEntry, 0, true, true},
        {CaptureDeviceEventZoneEntry, 0, false, true},
        {CaptureDeviceEventUserEvent, 0, false, true},   // not a zone event
        {CaptureDeviceEventZoneExit, 1, true, true},     // no such fence: nothing changes
        {CaptureDeviceEventZoneExit, -1, true, true},
        {CaptureDeviceEventZoneExit, 0, true, false},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(list.ApplyZoneEvent(ZoneEvent(step.eType, step.iIndex)), step.bChanged)
            << step.eType << " " << step.iIndex;
        EXPECT_EQ(list.GetAt(0)->Inside, step.bInsideAfter);
    }

    list.ApplyZoneEvent(ZoneEvent(CaptureDeviceEventZoneEntry, 0));
    EXPECT_FALSE(list.IsAlarmActive());
    list.GetAt(0)->Entry.Alarm = true;
    EXPECT_TRUE(list.IsAlarmActive());
    EXPECT_FALSE(CGeoFencesList().IsAlarmActive());
}

TEST(Interop_xmllint, GeoFencesDocument)
{
    REQUIRE_TOOL("xmllint");
    CGeoFencesList list = SampleFences();
    // The first fence's name is full of markup characters, so an outside parser checks the
    // escaping here.
    ExpectXmllintAccepts(WriteFences(list));
}

} // namespace
