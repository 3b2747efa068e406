/*
 * Tests the capture device command record: how its type decides which fields are written and read,
 * and what its helper calls answer. Most tests start from a command with nearly every field
 * filled, turn it into message text, and then look at that text or read it into a second record
 * and write it again. Other tests feed hand-written XML to the reader, including wrong type names
 * and texts cut short. The rest cover access levels, permissions, monitor chains, notification
 * texts, attached binary data and the reset to defaults. Two tests hand the text to external XML
 * tools.
 */
#include "records/messages/CaptureDeviceCommand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/xml/XMLDocument.h"
#include "core/xml/XMLSystemNamespace.h"
#include "records/tests/RecordTestSupport.h"

namespace {

// The highest command type. Loops over all types end here, and the tests of names and access
// levels expect 115 to be unknown, so both have to move when a type is added.
constexpr int32_t kLastCommandType = 114;

// Every field away from its default, so that a field read into the wrong
// member or not read at all shows in the round trip.
SCaptureDeviceCommand FilledCommand(int32_t iType, int32_t iMediaType)
{
    // The numbers differ from each other where the field allows it, so that two fields swapped by
    // the reader give a different text. The two parameters are the only part that callers choose.
    SCaptureDeviceCommand c;
    c.m_eType = static_cast<ECaptureDeviceCommandType>(iType);
    c.m_iDeviceID = 4711;
    c.m_monitorsChain = L"17,4,9";
    c.m_iMediaType = iMediaType;
    c.m_iMediaStreamDestination = 1;
    c.m_iIndex = 3;
    c.m_iBitrate = 64000;
    c.m_iFrameRate = 25;
    c.m_iWidth = 640;
    c.m_iHeight = 480;
    c.m_iValue = -12;
    c.m_iVideoChannel = 2;
    c.m_iAudioChannel = 5;
    c.m_iTimeInMilliseconds = 1500;
    c.m_iLocationIndex = 7;
    c.m_iSampleRate = 8000;
    c.m_iNumberOfChannels = 2;
    c.m_iCommandIndex = 99;
    c.m_iReceiveToken = 123456;
    c.m_iDistance = 250;
    c.m_iXStart = 10;
    c.m_iXEnd = 20;
    c.m_iYStart = 30;
    c.m_iYEnd = 40;
    c.m_iControl = 6;
    c.m_iTime = 3600;
    c.m_iSourceDeviceID = 88;
    c.m_iPacketNumber = 11;
    c.m_iNumPackets = 12;
    c.m_bDeinterlace = true;
    c.m_bDetectMotion = true;
    c.m_bEnable = true;
    c.m_bDisplayFrameText = true;
    c.m_bWriteLocation = true;
    c.m_bFilterNoise = true;
    c.m_bEnableParallelInOut = true;
    c.m_bSyncFrames = true;
    // This flag and the two below that are set to false start out as true, so false is the value
    // that shows whether they are written and read.
    c.m_bUseSingleEncoder = false;
    c.m_bSendImage = true;
    c.m_bSendLocations = true;
    c.m_bPublish = true;
    c.m_bDST = true;
    c.m_bResetBuffer = false;
    c.m_bSendData = false;
    c.m_name = L"Front <door> & \"yard\"";
    c.m_newName = L"Back door";
    c.m_text = L"Gr\u00FC\u00DFe \U0001F600 'quoted'";
    c.m_phoneNumber = L"+49 170 1234567";
    c.m_directory = L"2026\\12 December\\16";
    c.m_timeText = L"2026-12-16 19:20:00";
    c.m_valueText = L"auto";
    c.m_address = L"rtsp://127.0.0.1:8554/live";
    c.m_userName = L"operator";
    c.m_password = L"s3cret";
    // A narrow string that holds UTF-8 bytes directly, unlike the wide texts above; the last two
    // bytes are one non-ASCII character.
    c.m_hash = "0123ABCD\xC3\xA9";
    c.m_dPlaybackSpeed = 2.5;
    c.m_iCameraSpeed = 4;
    c.m_iAngle = 270;
    c.m_dValue = 12.75;
    // This value and the next are above 32 bits, so a field cut to an int32 would show: 5000000000
    // would come back as 705032704.
    c.m_llPosition = 5000000000LL;
    c.m_llSize = 6000000000LL;
    c.m_llTimestamp = 133000000000000000LL;
    c.m_indices = {0, 2, 5};
    c.m_iCodec = 7;
    c.SetMachineRole(CommandMachineRoleServer);
    c.m_iZoomDirection = 2;
    c.m_iFocusDirection = 3;
    c.m_iIrisDirection = 1;
    c.m_iPlaybackType = 2;
    c.m_iTransportProtocol = 1;
    c.m_iStorageSource = 3;
    c.m_iOperationLimit = 2;
    // Nothing is attached to this command, so its declared size is left at 0. The tests of
    // attached data set their own sizes.
    c.m_iDataSize = 0;
    return c;
}

// The names of the command element's children in document order, and
// its attribute names in the order they stand.
std::vector<std::wstring> CommandChildNames(const std::string& text)
{
    CXMLDocument document;
    CXMLElement root = document.LoadFromText(text.data(), static_cast<int32_t>(text.size()));
    std::vector<std::wstring> names;
    std::wstring name;
    // Walks only the direct children, so elements nested deeper, such as each index inside
    // cvn:Indices, do not appear in the list.
    for (CXMLElement child = root.FindChild(L"cvn:CaptureDeviceCommand").GetFirstChild(); child.IsValid();
         child = child.GetNextSibling()) {
        child.GetName(name);
        names.push_back(name);
    }
    return names;
}

// Gives the marker "(absent)" when there is no such child, so that a test can tell an element that
// was left out from one that was written.
std::string CommandChildText(const std::string& text, const wchar_t* wszChild)
{
    CXMLDocument document;
    CXMLElement root = document.LoadFromText(text.data(), static_cast<int32_t>(text.size()));
    std::string value;
    if (!root.FindChild(L"cvn:CaptureDeviceCommand").FindChild(wszChild).GetTextUTF8(value))
        return "(absent)";
    return value;
}

SCaptureDeviceCommand ReadCommandFixture(const std::string& inner)
{
    return ReadRecordFixture<SCaptureDeviceCommand>(inner, L"cvn:CaptureDeviceCommand");
}

} // namespace

// Writes each type, reads it into a fresh record and writes that record again. New types are
// covered as soon as the last type number is raised.
TEST(CaptureDeviceCommandTest, EveryTypeRoundTrips)
{
    for (int32_t iType = 1; iType <= kLastCommandType; ++iType) {
        // Type 11's content depends on the media type: try them all there.
        const int32_t iLastMedia = iType == CaptureDeviceCommandSetChannelAttributes ? 14 : 1;
        // For the channel attributes this runs over media types 0 to 14, which is 15 passes; for
        // the other types it runs once with media type 1.
        for (int32_t iMedia = iType == CaptureDeviceCommandSetChannelAttributes ? 0 : 1; iMedia <= iLastMedia; ++iMedia) {
            SCaptureDeviceCommand source = FilledCommand(iType, iMedia);
            SCaptureDeviceCommand target;
            const std::string text = WriteAndReadBack(source, L"cvn:CaptureDeviceCommand", target);
            EXPECT_EQ(target.m_eType, iType) << text;
            EXPECT_EQ(target.m_iDeviceID, 4711);
            EXPECT_EQ(target.m_monitorsChain, L"17,4,9");
            // Whatever was written must come back into the same members.
            EXPECT_EQ(RecordMessageText(target), text) << "type " << iType << " media " << iMedia;
        }
    }
}

// Fixes which children a type writes and in which order. The vectors are compared as a whole, so
// an extra, a lacking or a moved child fails.
TEST(CaptureDeviceCommandTest, ContentFollowsTheTypeInOrder)
{
    // For the channel attributes, the media type and index come first and Bitrate, Name, Enable
    // and Codec last, with a group in between that depends on the medium: ten elements for video,
    // four for audio out, none for mixed. An empty list means that the command element has only
    // attributes. The rectangle command shows just Index and Enable because its corners are
    // attributes.
    const struct {
        int32_t type;
        int32_t media;
        std::vector<std::wstring> children;
    } cases[] = {
        {CaptureDeviceCommandStopAllStreams, 1, {}},
        {CaptureDeviceCommandRestartMachine, 1, {}},
        {CaptureDeviceCommandRestartController, 1, {}},
        {CaptureDeviceCommandGetAccessLevel, 1, {}},
        {CaptureDeviceCommandDeleteAllMediaOutputStreams, 1, {}},
        {CaptureDeviceCommandSetChannelAttributes, MediaTypeMixed,
         {L"cvn:MediaType", L"cvn:Index", L"cvn:Bitrate", L"cvn:Name", L"cvn:Enable", L"cvn:Codec"}},
        {CaptureDeviceCommandSetChannelAttributes, MediaTypeVideo,
         {L"cvn:MediaType", L"cvn:Index", L"cvn:MediaStreamDestination", L"cvn:UseSingleEncoder", L"cvn:FrameRate",
          L"cvn:Width", L"cvn:Height", L"cvn:Deinterlace", L"cvn:DisplayFrameText", L"cvn:WriteLocation",
          L"cvn:DetectMotion", L"cvn:SyncFrames", L"cvn:Bitrate", L"cvn:Name", L"cvn:Enable", L"cvn:Codec"}},
        {CaptureDeviceCommandSetChannelAttributes, MediaTypeAudioOut,
         {L"cvn:MediaType", L"cvn:Index", L"cvn:SampleRate", L"cvn:NumberOfChannels", L"cvn:FilterNoise",
          L"cvn:EnableParallelInOut", L"cvn:Bitrate", L"cvn:Name", L"cvn:Enable", L"cvn:Codec"}},
        {CaptureDeviceCommandSetBitRate, 1, {L"cvn:MediaType", L"cvn:Index", L"cvn:MediaStreamDestination", L"cvn:Bitrate"}},
        {CaptureDeviceCommandStartPlayback, 1,
         {L"cvn:ResetBuffer", L"cvn:MachineRole", L"cvn:PlaybackType", L"cvn:Index", L"cvn:CommandIndex"}},
        {CaptureDeviceCommandStartStreamingMultipleChannels, 1, {L"cvn:MediaType", L"cvn:Indices"}},
        {CaptureDeviceCommandSetDistanceTrigger, 1, {L"cvn:Enable", L"cvn:Distance"}},
        {CaptureDeviceCommandSetVMDRectangle, 1, {L"cvn:Index", L"cvn:Enable"}},
        {CaptureDeviceCommandSetBaudRate, 1, {L"cvn:MediaType", L"cvn:Index", L"cvn:BaudRate"}},
        {CaptureDeviceCommandSetRestartPeriod, 1, {L"cvn:RestartPeriod"}},
        {CaptureDeviceCommandSetTimezone, 1, {L"cvn:Name", L"cvn:Minutes", L"cvn:DST"}},
        {CaptureDeviceCommandCloneMediaSection, 1,
         {L"cvn:MachineRole", L"cvn:SourceDeviceID", L"cvn:Time", L"cvn:StorageSource", L"cvn:VideoChannel",
          L"cvn:AudioChannel", L"cvn:Name", L"cvn:Directory", L"cvn:NumberOfSeconds", L"cvn:Index", L"cvn:Timestamp"}},
        {CaptureDeviceCommandSetMediaOutputStream, 1,
         {L"cvn:Index", L"cvn:Enable", L"cvn:Name", L"cvn:Address", L"cvn:UserName", L"cvn:Password",
          L"cvn:VideoChannel", L"cvn:AudioChannel", L"cvn:TransportProtocol"}},
        {CaptureDeviceCommandSend, 1, {L"cvn:Index", L"cvn:ReceiveToken", L"cvn:DataSize"}},
        {CaptureDeviceCommandGetSelfImageUpdate, 1, {L"cvn:Hash"}},
    };
    // The filled command has its enable flag on. With the flag off, the distance trigger would
    // stop after Enable and not match its row.
    for (const auto& c : cases) {
        SCaptureDeviceCommand command = FilledCommand(c.type, c.media);
        const std::string text = RecordMessageText(command);
        EXPECT_EQ(CommandChildNames(text), c.children) << text;
    }
}

// One element name can stand for different members, and the command type decides which. The test
// also fixes the text form of numbers, flags and named values.
TEST(CaptureDeviceCommandTest, ValueFormsByType)
{
    // The filled values tell the sources apart. Speed is 4 from the camera speed or 2.5 from the
    // playback speed. Value comes from a double, a text or an integer, as 12.75, "auto" or -12.
    // Time is either a date text or the number 3600. Named values are written as words: zoom
    // direction 2 as "Out", storage source 3 as "Downloads".
    const struct {
        int32_t type;
        const wchar_t* child;
        const char* expected;
    } cases[] = {
        {CaptureDeviceCommandMoveCamera, L"cvn:Speed", "4"},
        {CaptureDeviceCommandSetPlaybackSpeed, L"cvn:Speed", "2.5"},
        {CaptureDeviceCommandSetMinimalPartialBatteryPower, L"cvn:Value", "12.75"},
        {CaptureDeviceCommandSetChannelControlValue, L"cvn:Value", "auto"},
        {CaptureDeviceCommandSetPortValue, L"cvn:Value", "-12"},
        {CaptureDeviceCommandSetTime, L"cvn:Time", "2026-12-16 19:20:00"},
        {CaptureDeviceCommandSetDefaultCameraLocation, L"cvn:Time", "3600"},
        {CaptureDeviceCommandSleepMinutes, L"cvn:OperationLimit", "Complete Shutdown"},
        {CaptureDeviceCommandZoomCamera, L"cvn:Direction", "Out"},
        {CaptureDeviceCommandFocus, L"cvn:Direction", "Automatic"},
        {CaptureDeviceCommandSetIris, L"cvn:Direction", "Open"},
        {CaptureDeviceCommandGetRecordingsList, L"cvn:StorageSource", "Downloads"},
        {CaptureDeviceCommandGetRecordingsList, L"cvn:MachineRole", "Server"},
        {CaptureDeviceCommandInitializePlayback, L"cvn:PlaybackType", "Location"},
        {CaptureDeviceCommandInitializePlayback, L"cvn:Position", "5000000000"},
        {CaptureDeviceCommandInitializePlayback, L"cvn:SendLocations", "True"},
        {CaptureDeviceCommandStartPlayback, L"cvn:ResetBuffer", "False"},
        {CaptureDeviceCommandSetMediaOutputStream, L"cvn:TransportProtocol", "TCP"},
        {CaptureDeviceCommandSetBitRate, L"cvn:MediaStreamDestination", "Recording"},
        {CaptureDeviceCommandStartStreaming, L"cvn:MediaType", "Video"},
    };
    for (const auto& c : cases) {
        SCaptureDeviceCommand command = FilledCommand(c.type, MediaTypeVideo);
        EXPECT_EQ(CommandChildText(RecordMessageText(command), c.child), c.expected) << "type " << c.type;
    }
}

// A value that has no name is left out of the text, not written as a number or as an empty
// element. For the command type itself this means that the whole command is not written.
TEST(CaptureDeviceCommandTest, NothingWithoutARowIsWritten)
{
    SCaptureDeviceCommand undefined = FilledCommand(CaptureDeviceCommandUndefined, MediaTypeVideo);
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:Message", GetSystemXMLNamespaceURI());
    // The return value tells the caller that nothing was written, and the next check shows that no
    // empty command element stays behind under the root.
    EXPECT_FALSE(undefined.WriteXML(root));
    EXPECT_FALSE(root.GetFirstChild().IsValid());

    SCaptureDeviceCommand channel = FilledCommand(CaptureDeviceCommandSetChannelAttributes, MediaTypeMixed);
    // Codec 2 has a name and 3 has none, so the same command first shows the element and then
    // lacks it.
    channel.m_iCodec = 2;
    EXPECT_EQ(CommandChildText(RecordMessageText(channel), L"cvn:Codec"), "PCMU");
    channel.m_iCodec = 3;
    EXPECT_EQ(CommandChildText(RecordMessageText(channel), L"cvn:Codec"), "(absent)");

    SCaptureDeviceCommand zoom = FilledCommand(CaptureDeviceCommandZoomCamera, MediaTypeVideo);
    zoom.m_iZoomDirection = 0;
    EXPECT_EQ(CommandChildText(RecordMessageText(zoom), L"cvn:Direction"), "(absent)");

    SCaptureDeviceCommand recording = FilledCommand(CaptureDeviceCommandStartRecording, MediaTypeVideo);
    // Assigns the member directly; 0 is the value for no role, and the element is then left out.
    recording.m_iMachineRole = 0;
    EXPECT_EQ(CommandChildText(RecordMessageText(recording), L"cvn:MachineRole"), "(absent)");
}

// For some commands the enable flag decides whether the fields after it take part at all. The flag
// has the same effect on writing and on reading, which keeps the round trip consistent.
TEST(CaptureDeviceCommandTest, EnableGatesTheLaterFields)
{
    SCaptureDeviceCommand trigger = FilledCommand(CaptureDeviceCommandSetDistanceTrigger, 1);
    // The distance of 250 is still in the record but no longer in the text, so a peer cannot learn
    // it from a disabled trigger.
    trigger.m_bEnable = false;
    EXPECT_EQ(CommandChildNames(RecordMessageText(trigger)), std::vector<std::wstring>{L"cvn:Enable"});

    // Reading stops at an Enable of False, whatever follows it.
    SCaptureDeviceCommand read = ReadCommandFixture(
        "<cvn:CaptureDeviceCommand cvn:Type=\"Set Distance Trigger\" cvn:DeviceID=\"3\" cvn:MonitorsChain=\"\">"
        "<cvn:Enable>False</cvn:Enable><cvn:Distance>500</cvn:Distance></cvn:CaptureDeviceCommand>");
    EXPECT_EQ(read.m_eType, CaptureDeviceCommandSetDistanceTrigger);
    EXPECT_FALSE(read.m_bEnable);
    // The text holds 500, but the reader has stopped at Enable, and the member keeps its starting
    // value of 0.
    EXPECT_EQ(read.m_iDistance, 0);

    // The rectangle goes into attributes of the command itself.
    SCaptureDeviceCommand rectangle = FilledCommand(CaptureDeviceCommandSetVMDRectangle, 1);
    std::string text = RecordMessageText(rectangle);
    // The first and the last corner with their filled values, 10 and 40, are enough to show that
    // the corners stand as attributes with the right names.
    EXPECT_NE(text.find("cvn:XStart=\"10\""), std::string::npos) << text;
    EXPECT_NE(text.find("cvn:YEnd=\"40\""), std::string::npos) << text;
    // The same record written again with the flag off must not carry the corners, so they depend
    // on the flag and not on their values.
    rectangle.m_bEnable = false;
    text = RecordMessageText(rectangle);
    EXPECT_EQ(text.find("cvn:XStart"), std::string::npos) << text;

    read = ReadCommandFixture(
        "<cvn:CaptureDeviceCommand cvn:Type=\"Set VMD Rectangle\" cvn:DeviceID=\"3\" cvn:XStart=\"1\" "
        "cvn:XEnd=\"2\" cvn:YStart=\"3\" cvn:YEnd=\"4\"><cvn:Index>1</cvn:Index>"
        "<cvn:Enable>False</cvn:Enable></cvn:CaptureDeviceCommand>");
    EXPECT_EQ(read.m_iIndex, 1);
    // The attributes are there with a value of 1, yet -1 is the default: the reader takes the
    // corners only after it has seen the enable flag.
    EXPECT_EQ(read.m_iXStart, -1);
    // Same text except for the flag. The word "yes" does not stop the reader as "False" does, so
    // all four corners are read, each with its own number so that a mix-up shows.
    read = ReadCommandFixture(
        "<cvn:CaptureDeviceCommand cvn:Type=\"Set VMD Rectangle\" cvn:DeviceID=\"3\" cvn:XStart=\"1\" "
        "cvn:XEnd=\"2\" cvn:YStart=\"3\" cvn:YEnd=\"4\"><cvn:Index>1</cvn:Index>"
        "<cvn:Enable>yes</cvn:Enable></cvn:CaptureDeviceCommand>");
    EXPECT_EQ(read.m_iXStart, 1);
    EXPECT_EQ(read.m_iXEnd, 2);
    EXPECT_EQ(read.m_iYStart, 3);
    EXPECT_EQ(read.m_iYEnd, 4);
}

// Feeds texts that the writer would not produce: elements of another group, unknown elements,
// left-out fields and type names that do not match.
TEST(CaptureDeviceCommandTest, HandWrittenFixturesParse)
{
    SCaptureDeviceCommand c = ReadCommandFixture(
        "<cvn:CaptureDeviceCommand cvn:DeviceID=\"12\" cvn:MonitorsChain=\"5,2\" cvn:Type=\"Set Channel Attributes\">"
        "<cvn:MediaType>Audio</cvn:MediaType><cvn:Index>1</cvn:Index><cvn:SampleRate>16000</cvn:SampleRate>"
        "<cvn:NumberOfChannels>1</cvn:NumberOfChannels><cvn:FilterNoise>True</cvn:FilterNoise>"
        "<cvn:FrameRate>30</cvn:FrameRate><cvn:Bitrate>32000</cvn:Bitrate><cvn:Name>Mic</cvn:Name>"
        "<cvn:Enable>True</cvn:Enable><cvn:Codec>G711</cvn:Codec><cvn:Unknown>1</cvn:Unknown>"
        "</cvn:CaptureDeviceCommand>");
    EXPECT_EQ(c.m_eType, CaptureDeviceCommandSetChannelAttributes);
    EXPECT_EQ(c.m_iDeviceID, 12);
    EXPECT_EQ(c.m_monitorsChain, L"5,2");
    EXPECT_EQ(c.m_iMediaType, MediaTypeAudio);
    EXPECT_EQ(c.m_iIndex, 1);
    EXPECT_EQ(c.m_iSampleRate, 16000);
    EXPECT_EQ(c.m_iNumberOfChannels, 1);
    EXPECT_TRUE(c.m_bFilterNoise);
    // This element does not occur in the text, so the member keeps its default, although it
    // belongs to the audio group.
    EXPECT_FALSE(c.m_bEnableParallelInOut);
    EXPECT_EQ(c.m_iFrameRate, 0);  // not part of the audio group
    EXPECT_EQ(c.m_iBitrate, 32000);
    EXPECT_EQ(c.m_name, L"Mic");
    EXPECT_TRUE(c.m_bEnable);
    // "G711" is read as codec 2. For mixed media the writer calls the same codec "PCMU", so a text
    // that was read and written again need not keep the spelling it came with.
    EXPECT_EQ(c.m_iCodec, 2);
    EXPECT_EQ(c.GetFirstMonitorInChain(), 5);

    c = ReadCommandFixture(
        "<cvn:CaptureDeviceCommand cvn:Type=\"Start Streaming Multiple Channels\" cvn:DeviceID=\"1\">"
        "<cvn:MediaType>Video</cvn:MediaType><cvn:Indices><cvn:Index>4</cvn:Index><cvn:Other>9</cvn:Other>"
        "<cvn:Index>1</cvn:Index></cvn:Indices></cvn:CaptureDeviceCommand>");
    // The order of the text is kept, not sorted, and the foreign element between the two indexes
    // is passed over.
    EXPECT_EQ(c.m_indices, (std::vector<int32_t>{4, 1}));
    // The index elements inside the list belong to the list alone and must not end up in the
    // single index member.
    EXPECT_EQ(c.m_iIndex, 0);

    c = ReadCommandFixture(
        "<cvn:CaptureDeviceCommand cvn:Type=\"Set Playback Speed\" cvn:DeviceID=\"1\">"
        "<cvn:MachineRole>Local</cvn:MachineRole><cvn:Index>2</cvn:Index></cvn:CaptureDeviceCommand>");
    // The command is about speed but has no Speed element, so the normal speed of 1.0 remains.
    EXPECT_DOUBLE_EQ(c.m_dPlaybackSpeed, 1.0);
    EXPECT_EQ(c.GetMachineRole(), CommandMachineRoleLocal);
    EXPECT_EQ(c.m_iPlaybackType, 1);

    c = ReadCommandFixture("<cvn:CaptureDeviceCommand cvn:Type=\"Get Self Image Update\" cvn:DeviceID=\"1\">"
                           "<cvn:Hash>AB\xC3\xA9</cvn:Hash></cvn:CaptureDeviceCommand>");
    // The hash comes back byte for byte, with its two-byte character unchanged.
    EXPECT_EQ(c.m_hash, "AB\xC3\xA9");

    // A type name that is not exactly a row's leaves the type Undefined.
    for (const char* type : {"Start Streaming ", "start streaming", "", "Unknown"}) {
        // The names tried are a real one with a trailing blank, one in lower case, an empty one,
        // and the word that the name lookup returns for an unknown number.
        c = ReadCommandFixture(std::string("<cvn:CaptureDeviceCommand cvn:Type=\"") + type +
                               "\" cvn:DeviceID=\"8\"><cvn:MediaType>Video</cvn:MediaType></cvn:CaptureDeviceCommand>");
        EXPECT_EQ(c.m_eType, CaptureDeviceCommandUndefined) << type;
        EXPECT_EQ(c.m_iDeviceID, 8);
        // The device id is an attribute and is read whatever the type. The children depend on the
        // type, so without one the media type stays 0 although the text says Video.
        EXPECT_EQ(c.m_iMediaType, 0);
    }
}

// Cuts a long command after each possible number of bytes, from none to all, and reads each piece.
// Only the whole text has a required result; for the shorter ones the point is that the reader
// returns.
TEST(CaptureDeviceCommandTest, TruncatedTextsAreReadSafely)
{
    SCaptureDeviceCommand source = FilledCommand(CaptureDeviceCommandCloneMediaSection, 1);
    const std::string text = RecordMessageText(source);
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        // A fresh record for each length, so that fields read from one piece cannot hide what the
        // next one did.
        SCaptureDeviceCommand target;
        const std::string part = text.substr(0, cut);
        const bool bRead = ReadRecordFromText(part, L"cvn:CaptureDeviceCommand", target);
        if (cut == text.size()) {
            EXPECT_TRUE(bRead);
            EXPECT_EQ(RecordMessageText(target), text);
        }
    }
}

// Covers two separate questions: the access level a command type needs by its number alone, and
// the device permission that follows from the type together with the media type or the channels.
TEST(CaptureDeviceCommandTest, AccessLevelsAndPermissions)
{
    EXPECT_EQ(GetCommandRequiredAccessLevel(CaptureDeviceCommandSendMediaHeaders), AccessLevelAdministrative);
    EXPECT_EQ(GetCommandRequiredAccessLevel(CaptureDeviceCommandAllowUserDeviceAccess), AccessLevelSearchable);
    EXPECT_EQ(GetCommandRequiredAccessLevel(CaptureDeviceCommandGetAccessLevel), AccessLevelAware);
    // Undefined, a negative number and 115, the first number past the last type, all need the
    // highest level. A type that the table does not know is thereby refused to lower levels and
    // not let through.
    EXPECT_EQ(GetCommandRequiredAccessLevel(CaptureDeviceCommandUndefined), AccessLevelAdministrative);
    EXPECT_EQ(GetCommandRequiredAccessLevel(-1), AccessLevelAdministrative);
    EXPECT_EQ(GetCommandRequiredAccessLevel(115), AccessLevelAdministrative);
    EXPECT_EQ(GetCommandRequiredAccessLevel(CaptureDeviceCommandStartStreaming), AccessLevelPassive);
    EXPECT_EQ(GetCommandRequiredAccessLevel(CaptureDeviceCommandSetBaudRate), AccessLevelAdvanced);

    // Recording goes by the channels: video channel 0 asks for the video permission even if audio
    // channel 2 is given, audio counts only when video is -1, and with both at -1 the result is
    // Undefined. Streaming goes by the media type: serial port, ECG and temperature data count as
    // hearing audio, the diagnostic stream as watching video, and the two out types as
    // broadcasting. Some commands, such as the one that sets a channel name, have a fixed
    // permission.
    const struct {
        int32_t type;
        int32_t media;
        int32_t video;
        int32_t audio;
        EDevicePermission expected;
    } cases[] = {
        {CaptureDeviceCommandStartRecording, 0, -1, 2, DevicePermissionRecordAudio},
        {CaptureDeviceCommandStartRecording, 0, -1, -1, DevicePermissionUndefined},
        {CaptureDeviceCommandStartRecording, 0, 0, 2, DevicePermissionRecordVideo},
        {CaptureDeviceCommandStartStreaming, MediaTypeVideo, -1, -1, DevicePermissionWatchVideo},
        {CaptureDeviceCommandStartStreaming, MediaTypeAudio, -1, -1, DevicePermissionHearAudio},
        {CaptureDeviceCommandStopStreaming, MediaTypeVideoOut, -1, -1, DevicePermissionBroadcastVideo},
        {CaptureDeviceCommandStopStreaming, MediaTypeAudioOut, -1, -1, DevicePermissionBroadcastAudio},
        {CaptureDeviceCommandSendMediaHeaders, MediaTypeECGStream, -1, -1, DevicePermissionHearAudio},
        {CaptureDeviceCommandSendMediaHeaders, MediaTypeTemperature, -1, -1, DevicePermissionHearAudio},
        {CaptureDeviceCommandStartStreamingMultipleChannels, MediaTypeSerialPort, -1, -1, DevicePermissionHearAudio},
        {CaptureDeviceCommandStartStreaming, MediaTypeDiagnosticStream, -1, -1, DevicePermissionWatchVideo},
        {CaptureDeviceCommandStartStreaming, MediaTypeSerialPortOut, -1, -1, DevicePermissionSetMiscParameters},
        {CaptureDeviceCommandSetBitRate, MediaTypeVideoOut, -1, -1, DevicePermissionSetVideoParameters},
        {CaptureDeviceCommandSetSampleRate, MediaTypeAudioOut, -1, -1, DevicePermissionSetAudioParameters},
        {CaptureDeviceCommandSetBaudRate, MediaTypeSerialPort, -1, -1, DevicePermissionSetMiscParameters},
        {CaptureDeviceCommandRestartChannel, MediaTypeVideo, -1, -1, DevicePermissionResetVideo},
        {CaptureDeviceCommandRefreshEncoder, MediaTypeAudio, -1, -1, DevicePermissionResetAudio},
        {CaptureDeviceCommandRestartChannel, MediaTypeVideoOut, -1, -1, DevicePermissionSetMiscParameters},
        {CaptureDeviceCommandSetChannelName, MediaTypeVideo, -1, -1, DevicePermissionNaming},
        {CaptureDeviceCommandRequestFileContent, 0, -1, -1, DevicePermissionPlayback},
        {CaptureDeviceCommandAddUserEvent, 0, -1, -1, DevicePermissionAddEvents},
        {CaptureDeviceCommandCallRequest, 0, -1, -1, DevicePermissionUndefined},
        {CaptureDeviceCommandUndefined, MediaTypeVideo, -1, -1, DevicePermissionUndefined},
        {200, MediaTypeVideo, -1, -1, DevicePermissionUndefined},
    };
    for (const auto& c : cases) {
        // A fresh record with only the four members that the answer depends on, so no other field
        // can influence the result.
        SCaptureDeviceCommand command;
        command.m_eType = static_cast<ECaptureDeviceCommandType>(c.type);
        command.m_iMediaType = c.media;
        command.m_iVideoChannel = c.video;
        command.m_iAudioChannel = c.audio;
        EXPECT_EQ(command.GetRequiredPermission(), c.expected) << "type " << c.type << " media " << c.media;
    }
}

// Checks that numbers and names lead to each other for commands and media types, and how the
// machine role is limited and used.
TEST(CaptureDeviceCommandTest, NamesAndRoles)
{
    EXPECT_STREQ(GetCommandTypeName(0), L"Undefined");
    EXPECT_STREQ(GetCommandTypeName(114), L"Stop all streams");
    // 115 is one past the last type and -3 lies below the first, so both ends of the range are
    // tested; neither may index the table.
    EXPECT_STREQ(GetCommandTypeName(115), L"Unknown");
    EXPECT_STREQ(GetCommandTypeName(-3), L"Unknown");
    // Every row's name leads back to its own type.
    for (int32_t iType = 0; iType <= kLastCommandType; ++iType) {
        // Starts at -1 so that a lookup that reports success without writing its result fails the
        // comparison. Two types with the same name would fail here too, since one lookup can give
        // only one number.
        int32_t iFound = -1;
        EXPECT_TRUE(FindCommandType(GetCommandTypeName(iType), iFound));
        EXPECT_EQ(iFound, iType);
    }
    // Reads the table by position: the entry at index 14 must be the media type with the value 14,
    // so rows cannot be reordered or inserted in the middle.
    EXPECT_STREQ(g_aMediaTypeNames[14].wszName, L"Serial Port Out");
    int32_t iMedia = 0;
    EXPECT_TRUE(FindMediaType(L"Diagnostic Stream", iMedia));
    EXPECT_EQ(iMedia, MediaTypeDiagnosticStream);
    // The name in the table is "Video", and the lookup respects case.
    EXPECT_FALSE(FindMediaType(L"video", iMedia));
    EXPECT_STREQ(GetMediaTypeName(MediaTypeEndOfStream), L"End Of Stream");

    SCaptureDeviceCommand c;
    for (int32_t iRole : {-1, 0, 4, 100}) {
        // Numbers that are not a known role are stored as 0, the value for no role, rather than
        // refused with an error.
        c.SetMachineRole(iRole);
        EXPECT_EQ(c.GetMachineRole(), 0);
    }
    c.m_iMachineRole = 7;  // as a peer's text cannot set it, but code might
    // The getter checks the range again, because the member is public and can be assigned without
    // going through the setter.
    EXPECT_EQ(c.GetMachineRole(), 0);
    c.SetMachineRole(CommandMachineRoleServer);
    // A server command needs both the server role and a suitable type. Playback with that role
    // qualifies, starting or stopping a recording does not, and playback with the device role does
    // not either.
    c.m_eType = CaptureDeviceCommandStartPlayback;
    EXPECT_TRUE(c.IsServerCommand());
    c.m_eType = CaptureDeviceCommandStartRecording;
    EXPECT_FALSE(c.IsServerCommand());
    c.m_eType = CaptureDeviceCommandStopRecording;
    EXPECT_FALSE(c.IsServerCommand());
    c.SetMachineRole(CommandMachineRoleDevice);
    c.m_eType = CaptureDeviceCommandStartPlayback;
    EXPECT_FALSE(c.IsServerCommand());

    EXPECT_FALSE(SCaptureDeviceCommand::IsNotFileContentRequest(CaptureDeviceCommandRequestFileContent));
    EXPECT_TRUE(SCaptureDeviceCommand::IsNotFileContentRequest(CaptureDeviceCommandWebServiceGet));
}

// A new monitor goes to the front of the chain, so the first entry is the one added last. The
// reader of that first entry is more lenient than ParseMonitorsChain.
TEST(CaptureDeviceCommandTest, MonitorsChain)
{
    SCaptureDeviceCommand c;
    EXPECT_EQ(c.GetFirstMonitorInChain(), 0);
    // On an empty chain the number stands alone, without a comma; an extra comma would make the
    // first entry read as 0.
    c.AddMonitorToChain(17);
    EXPECT_EQ(c.m_monitorsChain, L"17");
    c.m_monitorsChain = L"4,9";
    c.AddMonitorToChain(17);
    EXPECT_EQ(c.m_monitorsChain, L"17,4,9");
    EXPECT_EQ(c.GetFirstMonitorInChain(), 17);
    // Only the start of the text counts: leading blanks are skipped, digits are read up to the
    // first other character, and numbers out of range are held at the int32 limits. For "x,4" the
    // result is 0, whereas ParseMonitorsChain drops the "x" and keeps 4; it would also drop the -5
    // that is returned here.
    const struct {
        const wchar_t* chain;
        int32_t first;
    } cases[] = {{L"x,4", 0}, {L" 12abc", 12}, {L"-5,3", -5}, {L"99999999999,1", INT32_MAX},
                 {L"-99999999999", INT32_MIN}, {L",7", 0}};
    for (const auto& k : cases) {
        c.m_monitorsChain = k.chain;
        EXPECT_EQ(c.GetFirstMonitorInChain(), k.first);
    }
}

// The command type picks the kind of message, the media type its wording and icon, and for type 98
// the enable flag tells a call from a failed one.
TEST(CaptureDeviceCommandTest, PushNotificationTexts)
{
    // Only the call request with its flag on gets the ringtone. Media types other than video and
    // audio fall back to the general wording and icon. Type 13 has no notification: the call
    // returns false with an empty body.
    const struct {
        int32_t type;
        int32_t media;
        bool enable;
        bool has;
        const wchar_t* body;
        const wchar_t* icon;
        const wchar_t* sound;
    } cases[] = {
        {1, MediaTypeVideo, false, true, L"Video request", L"video_on", L"notification"},
        {1, MediaTypeAudio, false, true, L"Audio request", L"mic_on", L"notification"},
        {1, MediaTypeMixed, false, true, L"Media request", L"icon", L"notification"},
        {2, MediaTypeVideo, false, true, L"Video request failed", L"video_off", L"notification"},
        {2, MediaTypeAudio, false, true, L"Audio request failed", L"mic", L"notification"},
        {2, MediaTypeGeneral, false, true, L"Media request failed", L"icon", L"notification"},
        {79, MediaTypeVideo, false, true, L"Text message", L"text_message", L"notification"},
        {98, 0, true, true, L"Call request", L"call", L"ringtone"},
        {98, 0, false, true, L"Call request failed", L"call", L"notification"},
        {13, MediaTypeVideo, true, false, L"", L"icon", L"notification"},
    };
    for (const auto& k : cases) {
        SCaptureDeviceCommand c;
        c.m_eType = static_cast<ECaptureDeviceCommandType>(k.type);
        c.m_iMediaType = k.media;
        c.m_bEnable = k.enable;
        // New strings for each case, so a text left over from the case before cannot pass for a
        // result.
        std::wstring body, icon, sound, id;
        EXPECT_EQ(c.GetPushNotificationTexts(body, icon, sound, id), k.has) << k.type;
        EXPECT_EQ(body, k.body);
        EXPECT_EQ(icon, k.icon);
        EXPECT_EQ(sound, k.sound);
        // The id is the decimal number of the command type. It is filled in even when the call
        // returns false, as are the icon and the sound.
        EXPECT_EQ(id, std::to_wstring(k.type));
    }
}

// The size that a command declares comes from its text and the received size from the bytes at
// hand. Data is handed out only when the declared size is positive and no larger than what
// arrived.
TEST(CaptureDeviceCommandTest, AttachedDataNeverExceedsWhatArrived)
{
    uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Declaring 5 of 8 bytes gives 5, so surplus bytes are not reported. Declaring 9 of 8 gives 0
    // and not 8: a claim that is too large drops the data instead of shortening it.
    const struct {
        int32_t declared;
        int32_t received;
        int32_t expected;
    } cases[] = {{8, 8, 8}, {5, 8, 5}, {9, 8, 0}, {-1, 8, 0}, {0, 8, 0}, {4, 0, 0}, {INT32_MAX, 8, 0}};
    for (const auto& k : cases) {
        SCaptureDeviceCommand c;
        c.m_eType = CaptureDeviceCommandSend;
        c.m_iDataSize = k.declared;
        // Comes after the declared size is set, the same order as for a real message, where the
        // text is read before its data is attached.
        c.AttachReceivedData(bytes, k.received);
        uint8_t** ppData = nullptr;
        EXPECT_EQ(c.GetAttachedData(&ppData), k.expected) << k.declared << "/" << k.received;
        // The address is set even when the result is 0, so a caller has to go by the returned size
        // and not by the pointer.
        EXPECT_EQ(ppData, &c.m_pAttachedData);
    }

    // No pointer, no data, whatever the size says.
    SCaptureDeviceCommand none;
    none.m_iDataSize = 4;
    uint8_t** ppData = nullptr;
    EXPECT_EQ(none.GetAttachedData(&ppData), 0);
    // A null output is accepted, so a caller may ask for the size alone.
    EXPECT_EQ(none.GetAttachedData(nullptr), 0);

    // A message carries the text, one zero byte and the data.
    SCaptureDeviceCommand send;
    send.m_eType = CaptureDeviceCommandSendControl;
    send.m_iReceiveToken = 3;
    // Also sets the declared size: the text made from this command is later read back with a size
    // of 4.
    send.SetAttachedData(bytes, 4);
    std::string message;
    ASSERT_TRUE(MakeXMLRecordMessage(send, message));
    // Must hold before the next line, since substr throws when its start lies past the end, and a
    // size below 5 would wrap around in the subtraction.
    ASSERT_GE(message.size(), 5u);
    // The length of 5 has to be given, because the text starts with a zero byte and would
    // otherwise be taken as empty.
    EXPECT_EQ(message.substr(message.size() - 5), std::string("\0\1\2\3\4", 5));

    // A peer that claims more than it sent gets its text read, not its data.
    SCaptureDeviceCommand received;
    // Takes off the zero byte and the four data bytes, which leaves the XML text alone.
    const std::string text = message.substr(0, message.size() - 5);
    ASSERT_TRUE(ReadRecordFromText(text, L"cvn:CaptureDeviceCommand", received));
    EXPECT_EQ(received.m_iDataSize, 4);
    // The text declares 4 bytes and only 3 are attached, so the record reports none.
    received.AttachReceivedData(bytes, 3);
    EXPECT_EQ(received.GetAttachedData(&ppData), 0);
    ASSERT_TRUE(MakeXMLRecordMessage(received, message));
    // With the data refused, the message ends after the text and has no zero byte. The text still
    // declares 4 bytes, since the declared size is not lowered.
    EXPECT_EQ(message, text);
    // The refusal is not final: the declared size is still there, and attaching enough bytes later
    // makes the data available.
    received.AttachReceivedData(bytes, 4);
    EXPECT_EQ(received.GetAttachedData(&ppData), 4);

    // Reset forgets the data as well.
    received.Reset();
    EXPECT_EQ(received.m_pAttachedData, nullptr);
    EXPECT_EQ(received.GetAttachedData(&ppData), 0);
    EXPECT_EQ(received.GetKind(), XMLRecordCaptureDeviceCommand);
}

// Starts from a filled record, so each default below must have been put back by the reset.
TEST(CaptureDeviceCommandTest, ResetRestoresDefaults)
{
    SCaptureDeviceCommand c = FilledCommand(CaptureDeviceCommandCloneMediaSection, 1);
    c.Reset();
    const SCaptureDeviceCommand fresh;
    EXPECT_EQ(c.m_eType, CaptureDeviceCommandUndefined);
    // The checks from here on pick the defaults that simply clearing to zero would get wrong: -1
    // for channels, location, corner and timestamp, true for three flags, 1.0 for the speed, and 1
    // for playback type and storage source.
    EXPECT_EQ(c.m_iVideoChannel, -1);
    EXPECT_EQ(c.m_iLocationIndex, -1);
    EXPECT_EQ(c.m_iXStart, -1);
    EXPECT_EQ(c.m_llTimestamp, -1);
    EXPECT_TRUE(c.m_bUseSingleEncoder);
    EXPECT_TRUE(c.m_bResetBuffer);
    EXPECT_TRUE(c.m_bSendData);
    EXPECT_DOUBLE_EQ(c.m_dPlaybackSpeed, 1.0);
    EXPECT_EQ(c.m_iPlaybackType, 1);
    EXPECT_EQ(c.m_iStorageSource, 1);
    EXPECT_TRUE(c.m_name.empty());
    EXPECT_TRUE(c.m_indices.empty());
    // Written with a type, a reset record and a fresh one look the same.
    c.m_eType = CaptureDeviceCommandCloneMediaSection;
    SCaptureDeviceCommand other = fresh;
    // Both records need a type before the comparison, because a command of type Undefined is not
    // written at all.
    other.m_eType = CaptureDeviceCommandCloneMediaSection;
    EXPECT_EQ(RecordMessageText(c), RecordMessageText(other));
}

// Puts all types under a single root, so the tool runs once and not once per type.
TEST(Interop_xmllint, CaptureDeviceCommandDocumentsAreWellFormed)
{
    REQUIRE_TOOL("xmllint");
    // One message holding a command of every type.
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:Message", GetSystemXMLNamespaceURI());
    for (int32_t iType = 1; iType <= kLastCommandType; ++iType) {
        SCaptureDeviceCommand c = FilledCommand(iType, MediaTypeVideo);
        // Messages carry a character above U+FFFF as its two surrogates,
        // each in UTF-8, which xmllint refuses; that form is tested apart.
        c.m_text = L"Gr\u00FC\u00DFe 'quoted' \u20AC";
        // Checks in passing that the writer accepts each type from 1 to the last one.
        EXPECT_TRUE(c.WriteXML(root));
    }
    std::string text;
    document.ToUTF8Text(text);
    ExpectXmllintAccepts(text);
}

// Looks at the order of elements, and at single values, with a parser that is not part of this
// program.
TEST(Interop_xmlstarlet, CaptureDeviceCommandOrder)
{
    REQUIRE_TOOL("xmlstarlet");
    SCaptureDeviceCommand c = FilledCommand(CaptureDeviceCommandSetVMDRectangle, 1);
    // Attributes stand in alphabetical order in the outline, which is why XEnd comes before
    // XStart; the order in which they were written does not show.
    EXPECT_EQ(XmlstarletOutline(RecordMessageText(c)),
              "cvn:Message\n"
              "cvn:CaptureDeviceCommand @cvn:DeviceID @cvn:MonitorsChain @cvn:Type @cvn:XEnd @cvn:XStart @cvn:YEnd "
              "@cvn:YStart\n"
              "cvn:Index\n"
              "cvn:Enable\n");
    c = FilledCommand(CaptureDeviceCommandSetChannelAttributes, MediaTypeAudio);
    const std::string text = RecordMessageText(c);
    EXPECT_EQ(XmlstarletOutline(text),
              "cvn:Message\n"
              "cvn:CaptureDeviceCommand @cvn:DeviceID @cvn:MonitorsChain @cvn:Type\n"
              "cvn:MediaType\ncvn:Index\ncvn:SampleRate\ncvn:NumberOfChannels\ncvn:FilterNoise\n"
              "cvn:EnableParallelInOut\ncvn:Bitrate\ncvn:Name\ncvn:Enable\ncvn:Codec\n");
    EXPECT_EQ(XmlstarletValue(text, "/cvn:Message/cvn:CaptureDeviceCommand/@cvn:Type"), "Set Channel Attributes");
    // The filled codec is 7, which is written as "H264" for audio too: the codec is named by its
    // number, without regard to the medium here.
    EXPECT_EQ(XmlstarletValue(text, "/cvn:Message/cvn:CaptureDeviceCommand/cvn:Codec"), "H264");
    // The name contains angle brackets, an ampersand and quotes. The tool returns them resolved,
    // so this matches what was set and not the escaped form in the text.
    EXPECT_EQ(XmlstarletValue(text, "/cvn:Message/cvn:CaptureDeviceCommand/cvn:Name"), "Front <door> & \"yard\"");
}
