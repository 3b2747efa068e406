/*
 * Checks CRecordingsList, a list of recording descriptors that can be searched, filtered and
 * synced with XML. The same small sample feeds the lookup, round-trip and tool tests. SyncXML
 * works on a parent element that holds the cvn:Recordings container, while the MediaRecorderStatus
 * methods handle the wrapping element of the session form. Hand-written text covers items that are
 * foreign or incomplete.
 */
#include "records/device/RecordingsList.h"

#include <gtest/gtest.h>

#include <string>

#include "core/xml/XMLDocument.h"
#include "core/xml/XMLSystemNamespace.h"
#include "records/tests/RecordTestSupport.h"

namespace {

// The fields are identifier, device, video channel, audio channel and the manual flag. Both
// entries share device 3 and audio channel 1, but only the first has a video channel, the second
// having -1 there.
CRecordingsList SampleRecordings()
{
    CRecordingsList list;
    list.Add({7, 3, 0, 1, true});
    list.Add({8, 3, -1, 1, false});
    return list;
}

TEST(RecordingsListTest, Lookups)
{
    const CRecordingsList list = SampleRecordings();
    // Media type 1 looks by video channel and 2 by audio channel; 0 and 3 find nothing. The audio
    // lookup of channel 1 gives 8, not 7, because an entry that also has video does not count.
    // With manualOnly it gives -1, since 8 is not manual.
    const struct {
        int32_t device, mediaType, channel;
        bool manualOnly;
        int32_t expected;
    } cases[] = {
        {3, 1, 0, false, 7}, {3, 2, 1, false, 8}, {3, 2, 1, true, -1}, {3, 3, 0, false, -1},
        {3, 1, 0, true, 7},  {4, 1, 0, false, -1}, {3, 1, -1, false, 8}, {3, 0, 0, false, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(list.FindRecording(c.device, c.mediaType, c.channel, c.manualOnly), c.expected)
            << c.device << " " << c.mediaType << " " << c.channel << " " << c.manualOnly;
    // Here both channels must match exactly, so -1 finds only an entry without video.
    EXPECT_EQ(list.FindIdentifier(3, 0, 1, true), 7);
    EXPECT_EQ(list.FindIdentifier(3, -1, 1, false), 8);
    EXPECT_EQ(list.FindIdentifier(3, -1, 1, true), -1);
    EXPECT_EQ(list.FindIdentifier(3, 0, 2, false), -1);
}

// Manual and other entries alternate, so removal has to close gaps between the ones that stay.
TEST(RecordingsListTest, RemoveNonManualKeepsOrder)
{
    CRecordingsList list;
    list.Add({1, 1, 0, -1, true});
    list.Add({2, 1, 1, -1, false});
    list.Add({3, 1, 2, -1, true});
    list.Add({4, 1, 3, -1, false});
    list.RemoveNonManual();
    // Stops the test on a wrong count, before the entries are indexed.
    ASSERT_EQ(list.GetCount(), 2);
    EXPECT_EQ(list.GetEntries()[0].Identifier, 1);
    EXPECT_EQ(list.GetEntries()[1].Identifier, 3);
}

TEST(RecordingsListTest, SyncRoundTripAndEmptyContainer)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:Message", GetSystemXMLNamespaceURI());
    CXMLElement parent = root.AppendChild(L"cvn:Parent", GetSystemXMLNamespaceURI());
    CRecordingsList list = SampleRecordings();
    EXPECT_TRUE(list.SyncXML(parent, true));
    CRecordingsList back;
    // A stale entry that reading has to discard.
    back.Add({99, 0, 0, 0, false});
    back.SyncXML(parent, false);
    EXPECT_EQ(back, list);

    // Written again: the old items go.
    CRecordingsList one;
    one.Add({5, 6, 7, 8, true});
    one.SyncXML(parent, true);
    back.SyncXML(parent, false);
    EXPECT_EQ(back, one);

    CRecordingsList empty;
    CXMLElement other = root.AppendChild(L"cvn:Other", GetSystemXMLNamespaceURI());
    // An empty list still writes its container, which sets it apart from a parent that never had
    // one.
    empty.SyncXML(other, true);
    EXPECT_TRUE(other.FindChild(L"cvn:Recordings").IsValid());

    // No container: an empty list, whatever it held.
    CXMLElement bare = root.AppendChild(L"cvn:Bare", GetSystemXMLNamespaceURI());
    back.SyncXML(bare, false);
    EXPECT_EQ(back.GetCount(), 0);
    // Reading must not create the container it failed to find.
    EXPECT_FALSE(bare.FindChild(L"cvn:Recordings").IsValid());
}

TEST(RecordingsListTest, FixtureWithForeignChildAndMissingParts)
{
    // The foreign element sits between two recordings and carries an identifier of its own, so an
    // item taken without checking its name would show up as a third entry.
    const std::string text = MessageFixture(
        "<cvn:MediaRecorderStatus><cvn:Recordings>"
        "<cvn:Recording cvn:Identifier=\"11\" cvn:Manual=\"True\"><cvn:DeviceID>4</cvn:DeviceID>"
        "<cvn:VideoChannel cvn:Index=\"2\"/><cvn:AudioChannel cvn:Index=\"-1\"/></cvn:Recording>"
        "<cvn:Foreign cvn:Identifier=\"12\"/>"
        "<cvn:Recording cvn:Identifier=\"13\"><cvn:AudioChannel cvn:Index=\"0\"/></cvn:Recording>"
        "</cvn:Recordings></cvn:MediaRecorderStatus>");
    CXMLDocument document;
    CXMLElement root = document.LoadFromText(text.data(), static_cast<int32_t>(text.size()));
    CXMLElement status = root.FindChild(L"cvn:MediaRecorderStatus");
    CRecordingsList list;
    list.ReadMediaRecorderStatus(status);
    ASSERT_EQ(list.GetCount(), 2);
    EXPECT_EQ(list.GetEntries()[0], (SRecordingDescriptor{11, 4, 2, -1, true}));
    // Missing parts read as a descriptor's defaults.
    EXPECT_EQ(list.GetEntries()[1], (SRecordingDescriptor{13, 0, -1, 0, false}));
}

// The session form: cvn:MediaRecorderStatus, then cvn:Recordings and items
// with their attributes and children in order.
TEST(Interop_xmlstarlet, RecordingsListOrder)
{
    REQUIRE_TOOL("xmlstarlet");
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:Message", GetSystemXMLNamespaceURI());
    CRecordingsList list = SampleRecordings();
    list.WriteMediaRecorderStatus(root);
    // Each call appends another cvn:MediaRecorderStatus instead of reusing the first, and an empty
    // list still gives the status with an empty container.
    CRecordingsList().WriteMediaRecorderStatus(root);
    std::string text;
    document.ToUTF8Text(text);
    EXPECT_EQ(XmlstarletOutline(text),
              "cvn:Message\ncvn:MediaRecorderStatus\ncvn:Recordings\n"
              "cvn:Recording @cvn:Identifier @cvn:Manual\ncvn:DeviceID\ncvn:VideoChannel @cvn:Index\ncvn:AudioChannel @cvn:Index\n"
              "cvn:Recording @cvn:Identifier @cvn:Manual\ncvn:DeviceID\ncvn:VideoChannel @cvn:Index\ncvn:AudioChannel @cvn:Index\n"
              "cvn:MediaRecorderStatus\ncvn:Recordings\n");
    // The index counts from 1 within the container, so this is the entry with identifier 8, and
    // its missing video channel is written out as -1.
    EXPECT_EQ(XmlstarletValue(text, "//cvn:Recording[2]/cvn:VideoChannel/@cvn:Index"), "-1");
    EXPECT_EQ(XmlstarletValue(text, "//cvn:Recording[1]/@cvn:Manual"), "True");
}

TEST(Interop_xmllint, RecordingsListIsWellFormed)
{
    REQUIRE_TOOL("xmllint");
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:Message", GetSystemXMLNamespaceURI());
    SampleRecordings().WriteMediaRecorderStatus(root);
    std::string text;
    document.ToUTF8Text(text);
    ExpectXmllintAccepts(text);
}

} // namespace
