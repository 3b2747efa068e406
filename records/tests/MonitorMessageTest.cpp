/*
 * Checks how a monitor message is turned into a cvn:MonitorCommand element and back, where the
 * type number decides which attributes and children are written. One helper fills a message with
 * recognisable values, another reduces the written element to a short outline, and a table with
 * one row per type gives the expected name and outline. The tests run through that table for
 * writing, round trips and well-formedness, then look at lists, defaults, the monitors chain,
 * attached bytes and name lookups separately. The expected numbers in many tests come straight
 * from the filling helper, so changing a value there means changing them too.
 */
#include "records/messages/MonitorMessage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/xml/XMLDocument.h"
#include "core/xml/XMLSystemNamespace.h"
#include "records/tests/RecordTestSupport.h"

namespace {

// Every field away from its default, each enumeration on a named row, so
// that each type writes all it carries.
SMonitorMessage FilledMessage(int32_t iType)
{
    SMonitorMessage m;
    // The number is not checked against the known types, which lets a test ask for 40, a type
    // without a name.
    m.m_eType = static_cast<EMonitorMessageType>(iType);
    m.m_monitorsChain = L"12,7";
    m.m_iMonitorID = 41;
    m.m_iDeviceID = 1234;
    m.m_iMediaType = 2;
    m.m_iMediaStreamDestination = 1;
    m.m_iIndex = 3;
    m.m_iStorageHostType = 2;
    m.m_iStorageSource = 2;
    m.m_iFunctionalState = 3;
    m.m_iFreeSpaceMBytes = 2048;
    m.m_iControl = 4;
    m.m_iBitrate = 640000;
    m.m_iFrameRate = 25;
    m.m_iReceiveToken = 77;
    m.m_iValue = -5;
    m.m_iDefaultValue = 9;
    m.m_iNumberOfSeconds = 60;
    m.m_iSourceDeviceID = 88;
    // Larger than 32 bits can hold, so a size cut short on the way out or back would show up in
    // the round trip.
    m.m_llSize = 5000000000LL;
    m.m_llNTPTime = 3900000000123LL;
    m.m_llTimestamp = -42;
    m.m_bEnable = true;
    // The name and the text below contain markup characters and quotes, so the round trips also
    // cover escaping.
    m.m_name = L"Front <door>";
    m.m_text = L"Hello & \"goodbye\"";
    m.m_directory = L"2026/12/16";
    m.m_mediaFileExtension = L".mpl";
    m.m_valueText = L"on";
    m.m_startingTime = L"2026-12-16 10:00:00";
    m.m_endingTime = L"2026-12-16 11:00:00";
    m.m_eDeviceAccessLevel = AccessLevelActive;
    m.m_audioChannelParameters.Name = L"mic";
    m.m_audioChannelParameters.Index = 0;
    m.m_audioChannelParameters.SampleRate = 8000;
    m.m_videoChannelParameters.Name = L"cam";
    m.m_videoChannelParameters.Index = 1;
    m.m_videoChannelParameters.Width = 640;
    // One entry per list is enough for the container to show up in the outline; the tests on lists
    // set up further entries themselves.
    SMediaFileEntry file;
    file.m_iMediaType = MediaFileMixed;
    file.m_name = L"a";
    m.m_mediaFiles.push_back(file);
    SRouteStatisticsEntry route;
    route.m_address = "10.0.0.1";
    route.m_iSize = 3;
    m.m_routeStatistics.push_back(route);
    // This is just the announced size: no bytes are attached here. The XML carries the number all
    // the same, and the round trips expect 17 back.
    m.m_iDataSize = 17;
    return m;
}

// The attribute names of an element's start tag, in the document's order.
std::vector<std::wstring> AttributeNames(const CXMLElement& element)
{
    std::wstring text;
    element.GetAttributesTextWithoutNamespaces(text);
    std::vector<std::wstring> names;
    size_t i = 0;
    // Each pass takes one name and then jumps behind the closing quote of its value, so blanks and
    // equals signs inside a value are not mistaken for names. From cvn:Type="Call Response" it
    // takes cvn:Type and goes on after Response". This needs values in double quotes, with quotes
    // inside them escaped.
    while (i < text.size()) {
        while (i < text.size() && text[i] == L' ')
            ++i;
        const size_t equals = text.find(L'=', i);
        // No equals sign left means no further attribute, for example when just blanks remain.
        if (equals == std::wstring::npos)
            break;
        names.push_back(text.substr(i, equals - i));
        const size_t open = text.find(L'"', equals);
        const size_t close = open == std::wstring::npos ? open : text.find(L'"', open + 1);
        // Without a closing quote there is no place to go on from. The name found last stays in
        // the result.
        if (close == std::wstring::npos)
            break;
        i = close + 1;
    }
    return names;
}

// The element's content as " @attr" for its attributes (without cvn:Type,
// sorted as the document keeps them) and the local names of its children,
// in order, separated by blanks.
std::wstring Outline(const CXMLElement& element)
{
    std::wstring outline;
    for (const std::wstring& name : AttributeNames(element)) {
        // The prefix "cvn:" is 4 characters long, so cvn:NTPTime gives "@NTPTime". The cut assumes
        // that every name has the prefix; substr throws for a name shorter than 4 characters.
        if (name != L"cvn:Type")
            outline += L"@" + name.substr(4) + L" ";
    }
    std::wstring name;
    // Visits direct children and does not descend, so a media files list or an audio channel
    // appears as a single name whatever it contains.
    for (CXMLElement child = element.GetFirstChild(); child.IsValid(); child = child.GetNextSibling()) {
        child.GetName(name);
        outline += name.substr(4) + L" ";
    }
    // Every entry adds a blank after itself, and the last one has to go to match the table. An
    // element without content, such as type 0, leaves the string empty, and pop_back must not be
    // called on that.
    if (!outline.empty())
        outline.pop_back();
    return outline;
}

// One row of expectations: the type number, the text of the cvn:Type attribute and the outline in
// the form that Outline produces.
struct STypeLayout {
    int32_t iType;
    const wchar_t* wszName;
    const wchar_t* wszOutline;
};

// Attributes first (sorted by name, as the document keeps them), then the
// children in the order they are written.
const STypeLayout kLayouts[] = {
    {0, L"Undefined", L""},
    {1, L"Set Monitor ID", L"MonitorID"},
    {2, L"Device Disconnection", L"DeviceID"},
    {3, L"Device Text Message", L"@Text DeviceID"},
    {4, L"Monitor Text Message", L"@Text DeviceID MonitorsChain"},
    {5, L"Set Stream Header", L"DeviceID MediaType Index DataSize"},
    {6, L"Set MP4 Stream Header", L"DeviceID MediaType Index DataSize"},
    {7, L"Packet", L"@Size"},
    {8, L"Media Files List",
     L"DeviceID MonitorsChain Directory FreeSpaceMBytes ReceiveToken StorageHostType StorageSource MediaFilesList"},
    {9, L"Playback Initialization",
     L"DeviceID MonitorsChain PlaybackIndex Directory Name Size MediaFileExtension DataSize StartingTime EndingTime "
     L"NumberOfSeconds StorageHostType StorageSource AudioChannel VideoChannel"},
    {10, L"Node Connection", L""},
    {11, L"Node Disconnection", L""},
    {12, L"Device Access Level", L"DeviceID DeviceAccessLevel"},
    {13, L"Diagnostic Information", L"DeviceID MonitorsChain Index DataSize"},
    {14, L"Channel Control Value Change", L"DeviceID MediaType Index Control Value"},
    {15, L"Channel Rates Change", L"DeviceID MediaType Index MediaStreamDestination Bitrate FrameRate"},
    {16, L"Web Content", L"@Text DeviceID MonitorsChain ReceiveToken DataSize"},
    {17, L"Dynamic Input Port Definition", L"DeviceID Name Index Value DefaultValue"},
    {18, L"Dynamic Output Port Definition", L"DeviceID Name Index Value"},
    {19, L"Dynamic Input Port Removed", L"DeviceID Name Index"},
    {20, L"Dynamic Output Port Removed", L"DeviceID Name Index"},
    {21, L"Dynamic Temperature Reading", L"DeviceID Name Index Value"},
    {22, L"Dynamic Temperature Reading Removed", L"DeviceID Name Index"},
    {23, L"Call Response", L"DeviceID MonitorsChain Enable"},
    {24, L"Device Timestamp Sync", L"@NTPTime @Timestamp DeviceID"},
    {25, L"Encoder Control Value Change", L"DeviceID MediaType MediaStreamDestination Index Control Value"},
    {26, L"New Media Section",
     L"MonitorsChain StorageHostType StorageSource DeviceID Index Time Directory Name MediaFileExtension"},
    {27, L"Media Section Not Found", L"MonitorsChain StorageHostType StorageSource DeviceID Index"},
    {28, L"Abstract Playback Not Found",
     L"MonitorsChain StorageHostType StorageSource DeviceID Index StartingTime NumberOfSeconds SourceDeviceID"},
    {29, L"Device Geo-fences", L"DeviceID DataSize"},
    {30, L"Device Command Rejected", L"MonitorsChain Value"},
    {31, L"Device Storage Conditions", L"DeviceID Size FunctionalState"},
    {32, L"Device Routing Statistics", L"DeviceID RouteStatistics"},
    {33, L"Client Connected", L"DeviceID Index MonitorsChain ReceiveToken"},
    {34, L"Client Disconnected", L"DeviceID Index MonitorsChain ReceiveToken"},
    {35, L"Client Data", L"DeviceID Index MonitorsChain ReceiveToken DataSize"},
    {36, L"Control Connected", L"DeviceID MonitorsChain ReceiveToken"},
    {37, L"Control Disconnected", L"DeviceID MonitorsChain ReceiveToken"},
    {38, L"Control Data", L"DeviceID MonitorsChain ReceiveToken DataSize"},
    {39, L"Self Image Update", L"DeviceID DataSize MediaFileExtension MonitorsChain"},
};

// Keeps the document together with the element found in it, so the caller can go on inspecting the
// element after Write returns. Members are destroyed in reverse order, so the element goes before
// its document.
struct SWritten {
    CXMLDocument document;
    CXMLElement element;
};

// The ASSERT macros need a function that returns void. When one fails it ends this helper, while
// the calling test carries on.
void Write(SMonitorMessage& m, SWritten& written)
{
    CXMLElement root = written.document.CreateRootElement(L"cvn:Message", GetSystemXMLNamespaceURI());
    ASSERT_TRUE(m.WriteXML(root));
    written.element = root.FindChild(L"cvn:MonitorCommand");
    ASSERT_TRUE(written.element.IsValid());
}

// Reads the given XML into a newly made message, so whatever the text leaves out shows the default
// of its field.
SMonitorMessage ReadMonitorFixture(const std::string& inner)
{
    return ReadRecordFixture<SMonitorMessage>(inner, L"cvn:MonitorCommand");
}

}  // namespace

TEST(MonitorMessageTest, EveryTypeWritesItsContentInOrder)
{
    // Stops the build when a type name is added without a row here, or the other way round. It
    // compares the counts alone; the names themselves are compared in the loop.
    static_assert(sizeof(kLayouts) / sizeof(kLayouts[0]) == g_nMonitorMessageTypeNames);
    for (const STypeLayout& layout : kLayouts) {
        SMonitorMessage m = FilledMessage(layout.iType);
        SWritten written;
        Write(m, written);
        std::wstring type;
        EXPECT_TRUE(written.element.GetAttribute(L"cvn:Type", type));
        EXPECT_EQ(type, layout.wszName);
        EXPECT_EQ(Outline(written.element), layout.wszOutline) << "type " << layout.iType;
        // A type without a name gives a null pointer, so that is ruled out before the texts are
        // compared.
        ASSERT_NE(m.GetTypeName(), nullptr);
        EXPECT_STREQ(m.GetTypeName(), layout.wszName);
    }
}

TEST(MonitorMessageTest, EveryTypeRoundTrips)
{
    for (const STypeLayout& layout : kLayouts) {
        SMonitorMessage source = FilledMessage(layout.iType);
        SMonitorMessage target;
        const std::string text = WriteAndReadBack(source, L"cvn:MonitorCommand", target);
        EXPECT_EQ(target.m_eType, layout.iType);
        // Writing the target again and comparing the texts covers every field the type writes
        // without listing them. A field that the type does not write has no effect here.
        EXPECT_EQ(RecordMessageText(target), text) << "type " << layout.iType;
    }
    // Fields under other names come back into the same members.
    SMonitorMessage source = FilledMessage(MonitorMessagePlaybackInitialization);
    SMonitorMessage target;
    WriteAndReadBack(source, L"cvn:MonitorCommand", target);
    // This type writes the index as cvn:PlaybackIndex, but it has to land in the same member that
    // other types fill from cvn:Index.
    EXPECT_EQ(target.m_iIndex, 3);
    EXPECT_EQ(target.m_llSize, 5000000000LL);
    EXPECT_EQ(target.m_iDataSize, 17);
    EXPECT_EQ(target.m_audioChannelParameters.SampleRate, 8000);
    EXPECT_EQ(target.m_videoChannelParameters.Width, 640);
    EXPECT_EQ(target.m_videoChannelParameters.Name, L"cam");

    source = FilledMessage(MonitorMessageNewMediaSection);
    // A new target for each step, since values left from the previous message could make the next
    // checks pass.
    target = SMonitorMessage();
    WriteAndReadBack(source, L"cvn:MonitorCommand", target);
    // The starting time travels as cvn:Time in this type.
    EXPECT_EQ(target.m_startingTime, source.m_startingTime);

    source = FilledMessage(MonitorMessagePacket);
    target = SMonitorMessage();
    WriteAndReadBack(source, L"cvn:MonitorCommand", target);
    // A packet carries its data size in the attribute cvn:Size, where other types use a
    // cvn:DataSize child.
    EXPECT_EQ(target.m_iDataSize, 17);

    source = FilledMessage(MonitorMessageDeviceTimestampSync);
    target = SMonitorMessage();
    WriteAndReadBack(source, L"cvn:MonitorCommand", target);
    EXPECT_EQ(target.m_llNTPTime, 3900000000123LL);
    EXPECT_EQ(target.m_llTimestamp, -42);

    source = FilledMessage(MonitorMessageDeviceStorageConditions);
    target = SMonitorMessage();
    WriteAndReadBack(source, L"cvn:MonitorCommand", target);
    // The filled value 3 is written as a name and has to be found again as the same state. In this
    // type cvn:Size belongs to the 64-bit size, not to the data size as in a packet.
    EXPECT_EQ(target.m_iFunctionalState, StorageFunctionalFull);
    EXPECT_EQ(target.m_llSize, 5000000000LL);
}

TEST(MonitorMessageTest, TypeWithoutRowWritesNoTypeAndNoContent)
{
    // The element is there (the record always appends it), but the write
    // reports that the type could not be named.
    SMonitorMessage m = FilledMessage(40);
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:Message", GetSystemXMLNamespaceURI());
    EXPECT_FALSE(m.WriteXML(root));
    CXMLElement element = root.FindChild(L"cvn:MonitorCommand");
    ASSERT_TRUE(element.IsValid());
    std::wstring type;
    EXPECT_FALSE(element.GetAttribute(L"cvn:Type", type));
    EXPECT_EQ(Outline(element), L"");
    EXPECT_EQ(m.GetTypeName(), nullptr);
}

TEST(MonitorMessageTest, MediaFileItemsByType)
{
    struct SCase {
        int32_t iType;
        const wchar_t* wszAttributes;  // sorted, as the document keeps them
    };
    // The type decides what an item carries. Types 1 to 3 describe a recording and add the audio
    // channel, the video channel or both; 5, 7 and 8 add the ending time and the size; the other
    // named types write just the type and the name.
    const SCase cases[] = {
        {0, L"MediaType Name"},
        {1, L"AudioChannel DeviceID Duration EndingTime MediaFileExtension MediaType Name StartingTime"},
        {2, L"DeviceID Duration EndingTime MediaFileExtension MediaType Name StartingTime VideoChannel"},
        {3, L"AudioChannel DeviceID Duration EndingTime MediaFileExtension MediaType Name StartingTime VideoChannel"},
        {4, L"MediaType Name"},
        {5, L"EndingTime MediaType Name Size"},
        {6, L"MediaType Name"},
        {7, L"EndingTime MediaType Name Size"},
        {8, L"EndingTime MediaType Name Size"},
        {9, L"MediaType Name"},
        {10, L"MediaType Name"},
        {11, L"Name"},  // no row: no type written
    };
    for (const SCase& c : cases) {
        SMonitorMessage m = FilledMessage(MonitorMessageMediaFilesList);
        SMediaFileEntry& entry = m.m_mediaFiles[0];
        // All fields get values whatever the type is, so an attribute missing from the result was
        // left out because of the type and not because the field was empty.
        entry.m_iMediaType = c.iType;
        entry.m_name = L"file";
        entry.m_extension = L".mpl";
        entry.m_iDeviceID = 5;
        entry.m_iVideoChannel = 1;
        entry.m_iAudioChannel = 2;
        entry.m_iDuration = 30;
        entry.m_llSize = 1LL << 40;
        entry.m_startingTime = L"s";
        entry.m_endingTime = L"e";
        SWritten written;
        Write(m, written);
        CXMLElement item = written.element.FindChild(L"cvn:MediaFilesList").FindChild(L"cvn:MediaFile");
        ASSERT_TRUE(item.IsValid());
        std::wstring attributes;
        for (const std::wstring& name : AttributeNames(item))
            attributes += name.substr(4) + L" ";
        // Each row expects at least the name, so there is a trailing blank to remove.
        attributes.pop_back();
        EXPECT_EQ(attributes, c.wszAttributes) << "media file type " << c.iType;

        // Read back, what was not written keeps the entry's default.
        SMonitorMessage target;
        WriteAndReadBack(m, L"cvn:MonitorCommand", target);
        ASSERT_EQ(target.m_mediaFiles.size(), 1u);
        const SMediaFileEntry& back = target.m_mediaFiles[0];
        EXPECT_EQ(back.m_name, L"file");
        // The entry was given channel 1, but types that don't write it must come back with -1, the
        // default that stands for no value read.
        EXPECT_EQ(back.m_iVideoChannel, c.iType == 2 || c.iType == 3 ? 1 : -1) << c.iType;
        EXPECT_EQ(back.m_iAudioChannel, c.iType == 1 || c.iType == 3 ? 2 : -1) << c.iType;
        // These are the types whose row above lists Size. 1LL << 40 does not fit in 32 bits, so a
        // shortened size would be noticed as well.
        const bool bLog = c.iType == 5 || c.iType == 7 || c.iType == 8;
        EXPECT_EQ(back.m_llSize, bLog ? 1LL << 40 : 0) << c.iType;
    }
}

TEST(MonitorMessageTest, ListsReplaceTheirItems)
{
    // Reading empties the list and takes every item in document order.
    SMonitorMessage m =
        ReadMonitorFixture("<cvn:MonitorCommand cvn:Type=\"Media Files List\"><cvn:MediaFilesList>"
                           "<cvn:MediaFile cvn:Name=\"one\" cvn:MediaType=\"Audio File\" cvn:AudioChannel=\"4\"/>"
                           "<cvn:Other/>"
                           "<cvn:MediaFile cvn:Name=\"two\" cvn:MediaType=\"Files Folder\"/>"
                           "</cvn:MediaFilesList></cvn:MonitorCommand>");
    // The cvn:Other element between the two files is passed over and neither adds an entry nor
    // ends the reading.
    ASSERT_EQ(m.m_mediaFiles.size(), 2u);
    EXPECT_EQ(m.m_mediaFiles[0].m_name, L"one");
    EXPECT_EQ(m.m_mediaFiles[0].m_iAudioChannel, 4);
    EXPECT_EQ(m.m_mediaFiles[0].m_iVideoChannel, -1);
    EXPECT_EQ(m.m_mediaFiles[1].m_iMediaType, MediaFileFolder);

    // Writing twice into the same element leaves one item per entry.
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:Message", GetSystemXMLNamespaceURI());
    ASSERT_TRUE(m.WriteXML(root));
    CXMLElement element = root.FindChild(L"cvn:MonitorCommand");
    // The element already holds two items and the message now has one entry. If the sync appended
    // to the old list there would be 3 items, so a count of 1 shows that the list is rebuilt.
    m.m_mediaFiles.pop_back();
    m.SyncXML(element, true);
    int32_t nItems = 0;
    // Counts every child and not just cvn:MediaFile, so a leftover of another name would be found
    // too.
    for (CXMLElement c = element.FindChild(L"cvn:MediaFilesList").GetFirstChild(); c.IsValid(); c = c.GetNextSibling())
        ++nItems;
    EXPECT_EQ(nItems, 1);

    SMonitorMessage routes = ReadMonitorFixture(
        "<cvn:MonitorCommand cvn:Type=\"Device Routing Statistics\"><cvn:DeviceID>9</cvn:DeviceID><cvn:RouteStatistics>"
        "<cvn:Entry cvn:Address=\"caf\xC3\xA9.example\" cvn:Size=\"12\"/><cvn:Entry cvn:Size=\"3\"/>"
        "</cvn:RouteStatistics></cvn:MonitorCommand>");
    ASSERT_EQ(routes.m_routeStatistics.size(), 2u);
    // The address is kept as UTF-8 bytes, so the two bytes of the accented letter must come back
    // unchanged. The second entry has no address and reads as an empty one.
    EXPECT_EQ(routes.m_routeStatistics[0].m_address, "caf\xC3\xA9.example");
    EXPECT_EQ(routes.m_routeStatistics[0].m_iSize, 12);
    EXPECT_EQ(routes.m_routeStatistics[1].m_address, "");

    // A message without the container reads an empty list.
    SMonitorMessage empty = FilledMessage(MonitorMessageDeviceRoutingStatistics);
    ASSERT_TRUE(ReadRecordFromText(MessageFixture("<cvn:MonitorCommand cvn:Type=\"Device Routing Statistics\"/>"),
                                   L"cvn:MonitorCommand", empty));
    EXPECT_TRUE(empty.m_routeStatistics.empty());
}

TEST(MonitorMessageTest, ReadingKeepsDefaultsOfAbsentFields)
{
    // The element has a type but no children, so the values below are the defaults of a new
    // message.
    SMonitorMessage m = ReadMonitorFixture("<cvn:MonitorCommand cvn:Type=\"Device Storage Conditions\"/>");
    EXPECT_EQ(m.m_eType, MonitorMessageDeviceStorageConditions);
    EXPECT_EQ(m.m_iFunctionalState, StorageFunctionalUnknown);
    EXPECT_EQ(m.m_iStorageHostType, StorageHostDevice);
    EXPECT_EQ(m.m_iStorageSource, 1);

    // An unknown enumeration name leaves the field; an unknown type reads
    // nothing beyond it.
    m = ReadMonitorFixture(
        "<cvn:MonitorCommand cvn:Type=\"New Media Section\"><cvn:StorageHostType>Cloud</cvn:StorageHostType>"
        "<cvn:Time>t0</cvn:Time><cvn:StartingTime>ignored</cvn:StartingTime></cvn:MonitorCommand>");
    // "Cloud" is not a known host name, so the default stays. The starting time comes from
    // cvn:Time; the cvn:StartingTime child is not part of this type and is ignored.
    EXPECT_EQ(m.m_iStorageHostType, StorageHostDevice);
    EXPECT_EQ(m.m_startingTime, L"t0");
    m = ReadMonitorFixture(
        "<cvn:MonitorCommand cvn:Type=\"Bogus\"><cvn:DeviceID>5</cvn:DeviceID></cvn:MonitorCommand>");
    // With an unknown type there is no layout to read by, so the device ID of 5 in the text is not
    // taken over.
    EXPECT_EQ(m.m_eType, MonitorMessageUndefined);
    EXPECT_EQ(m.m_iDeviceID, 0);
}

TEST(MonitorMessageTest, PopMonitorFromChain)
{
    SMonitorMessage m;
    m.m_monitorsChain = L"12,7";
    // Set to the opposite of what the first call must report, so the check fails if the call
    // leaves it alone. The same is done before the call on the empty chain.
    bool bLast = true;
    EXPECT_EQ(m.PopMonitorFromChain(bLast), 12);
    EXPECT_FALSE(bLast);
    EXPECT_EQ(m.m_monitorsChain, L"7");
    EXPECT_EQ(m.PopMonitorFromChain(bLast), 7);
    EXPECT_TRUE(bLast);
    EXPECT_EQ(m.m_monitorsChain, L"");
    bLast = false;
    // An empty chain gives 0 and reports the last monitor, so a caller can't tell it by the number
    // from an entry that is not a number.
    EXPECT_EQ(m.PopMonitorFromChain(bLast), 0);
    EXPECT_TRUE(bLast);

    struct SCase {
        const wchar_t* wszChain;
        int32_t iResult;
        bool bLast;
        const wchar_t* wszRest;
    };
    // Whether an entry is the last depends on the comma after it, not on what follows: "8," gives
    // 8 and is not the last, though nothing remains. Text that is no number gives 0, a leading
    // blank is skipped, and a number too large for 32 bits becomes INT32_MAX.
    const SCase cases[] = {
        {L"x,5", 0, false, L"5"},
        {L" 99999999999,1", INT32_MAX, false, L"1"},
        {L"-3", -3, true, L""},
        {L"8,", 8, false, L""},
    };
    for (const SCase& c : cases) {
        m.m_monitorsChain = c.wszChain;
        EXPECT_EQ(m.PopMonitorFromChain(bLast), c.iResult) << c.wszChain;
        EXPECT_EQ(bLast, c.bLast) << c.wszChain;
        EXPECT_EQ(m.m_monitorsChain, c.wszRest) << c.wszChain;
    }
}

TEST(MonitorMessageTest, AttachedDataIsBoundedByTheBytesThere)
{
    SMonitorMessage m;
    EXPECT_EQ(m.GetKind(), XMLRecordMonitorMessage);
    uint8_t** ppData = nullptr;
    EXPECT_EQ(m.GetAttachedData(&ppData), 0);
    // Even without data the caller gets the address of the message's own pointer member, so that
    // address is good for as long as the message exists.
    EXPECT_EQ(ppData, &m.m_pAttachedData);

    uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The message stores the pointer and does not copy the bytes, so the array has to outlive the
    // message and its copies.
    m.SetAttachedData(bytes, 8);
    EXPECT_EQ(m.GetAttachedData(&ppData), 8);
    // A copy shares the bytes.
    SMonitorMessage copy = m;
    EXPECT_EQ(copy.m_pAttachedData, bytes);

    // A received text that claims more than arrived hands on nothing.
    SMonitorMessage received = ReadMonitorFixture(
        "<cvn:MonitorCommand cvn:Type=\"Client Data\"><cvn:DataSize>100</cvn:DataSize></cvn:MonitorCommand>");
    received.AttachReceivedData(bytes, 8);
    // The text claims 100 bytes and 8 arrived. The answer is 0 and not 8, so a partial block is
    // never handed on as if it were complete.
    EXPECT_EQ(received.GetAttachedData(&ppData), 0);
    // The check is made anew at each call: once the claimed size fits the 8 bytes there, they are
    // handed out, and a negative size gives 0 again.
    received.m_iDataSize = 8;
    EXPECT_EQ(received.GetAttachedData(&ppData), 8);
    received.m_iDataSize = -1;
    EXPECT_EQ(received.GetAttachedData(&ppData), 0);

    // Forgets the pointer and the size. The bytes are a local array of this test, so a reset must
    // not try to free them.
    m.Reset();
    EXPECT_EQ(m.m_pAttachedData, nullptr);
    EXPECT_EQ(m.m_iDataSize, 0);
}

TEST(MonitorMessageTest, NameLookups)
{
    int32_t n = -1;
    EXPECT_TRUE(FindMonitorMessageType(L"Device Geo-fences", n));
    EXPECT_EQ(n, 29);
    // The lookup is exact, so a difference in case alone is enough to find nothing.
    EXPECT_FALSE(FindMonitorMessageType(L"device geo-fences", n));
    EXPECT_STREQ(GetMediaFileTypeName(10), L"Modem Diagnostic Log");
    // Media file type names end at 10. A number past the end gives null, as does a negative one in
    // the check at the end.
    EXPECT_EQ(GetMediaFileTypeName(11), nullptr);
    EXPECT_TRUE(FindMediaFileType(L"JPEG Image File", n));
    EXPECT_EQ(n, 6);
    EXPECT_STREQ(GetStorageHostTypeName(3), L"Monitor");
    EXPECT_TRUE(FindStorageHostType(L"Node", n));
    EXPECT_EQ(n, 2);
    EXPECT_STREQ(GetStorageFunctionalStateName(2), L"Read Only");
    EXPECT_TRUE(FindStorageFunctionalState(L"Missing", n));
    EXPECT_EQ(n, 6);
    EXPECT_EQ(GetStorageFunctionalStateName(-1), nullptr);
}

TEST(Interop_xmllint, MonitorMessagesAreWellFormed)
{
    REQUIRE_TOOL("xmllint");
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:Message", GetSystemXMLNamespaceURI());
    // All messages go under the same root, where each write appends its own element, so a single
    // run of the tool covers every type.
    for (const STypeLayout& layout : kLayouts) {
        SMonitorMessage m = FilledMessage(layout.iType);
        EXPECT_TRUE(m.WriteXML(root));
    }
    std::string text;
    document.ToUTF8Text(text);
    ExpectXmllintAccepts(text);
}

TEST(Interop_xmlstarlet, MonitorMessagePlaybackOrder)
{
    REQUIRE_TOOL("xmlstarlet");
    SMonitorMessage m = FilledMessage(MonitorMessagePlaybackInitialization);
    const std::string text = RecordMessageText(m);
    // Unlike Outline, this goes down into the audio and video channels, so it also fixes the order
    // of their children. The attributes are listed sorted by name, for example Height before
    // Width.
    EXPECT_EQ(XmlstarletOutline(text),
              "cvn:Message\n"
              "cvn:MonitorCommand @cvn:Type\n"
              "cvn:DeviceID\ncvn:MonitorsChain\ncvn:PlaybackIndex\ncvn:Directory\ncvn:Name\ncvn:Size\n"
              "cvn:MediaFileExtension\ncvn:DataSize\ncvn:StartingTime\ncvn:EndingTime\ncvn:NumberOfSeconds\n"
              "cvn:StorageHostType\ncvn:StorageSource\n"
              "cvn:AudioChannel @cvn:Index\ncvn:Name\ncvn:Bitrate\ncvn:CompressionAlgorithm\ncvn:SampleRate\n"
              "cvn:NumberOfChannels\ncvn:ChannelSampleSize\n"
              "cvn:VideoChannel @cvn:Index @cvn:Rotation\ncvn:Name\ncvn:Bitrate\ncvn:CompressionAlgorithm\n"
              "cvn:ImageSize @cvn:Height @cvn:Width\ncvn:FrameRate\ncvn:Deinterlace\n");
    // Both fields were filled with the number 2 and are written by name, each from its own set of
    // names.
    EXPECT_EQ(XmlstarletValue(text, "/cvn:Message/cvn:MonitorCommand/cvn:StorageHostType"), "Node");
    EXPECT_EQ(XmlstarletValue(text, "/cvn:Message/cvn:MonitorCommand/cvn:StorageSource"), "Software Update");
}
