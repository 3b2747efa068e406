/*
 * Tests the status record's XML form: what is written, what comes back and what a read leaves
 * alone. Two rules run through the tests: scalars missing from the text keep the value the record
 * already had, while lists are replaced, and thus emptied when their container is missing. List
 * items, by contrast, start from their own defaults. A shared sample with unusual values feeds
 * round trips, partial reads and the checks by xmllint and xmlstarlet. ExpectSameStatus leaves out
 * AudioDefaultChannel, so tests that care about it check it themselves.
 */
#include "records/device/CaptureDeviceStatus.h"

#include <gtest/gtest.h>

#include <string>

#include "core/xml/XMLDocument.h"
#include "core/xml/XMLSystemNamespace.h"
#include "records/tests/RecordTestSupport.h"
#include "records/xml/SharedEnumerations.h"

namespace {

// Every carried field (AudioDefaultChannel is not carried).
void ExpectSameStatus(const CCaptureDeviceStatus& a, const CCaptureDeviceStatus& b)
{
    // The checks do not stop at the first difference, so one run names all fields that differ. A
    // field added to the XML form has to be added here too, or the round trips would not notice
    // its loss. Where EXPECT_TRUE is used, a failure shows no contents.
    EXPECT_EQ(a.DeviceID, b.DeviceID);
    EXPECT_EQ(a.Name, b.Name);
    EXPECT_TRUE(a.InputPorts == b.InputPorts);
    EXPECT_TRUE(a.OutputPorts == b.OutputPorts);
    EXPECT_EQ(a.IMEI, b.IMEI);
    EXPECT_EQ(a.RestartPeriod, b.RestartPeriod);
    EXPECT_EQ(a.CanSleep, b.CanSleep);
    EXPECT_EQ(a.PortWakeup, b.PortWakeup);
    EXPECT_TRUE(a.VideoChannels == b.VideoChannels);
    EXPECT_EQ(a.DefaultChannel, b.DefaultChannel);
    EXPECT_TRUE(a.AudioChannels == b.AudioChannels);
    EXPECT_TRUE(a.AudioOutChannels == b.AudioOutChannels);
    EXPECT_TRUE(a.SerialPorts == b.SerialPorts);
    EXPECT_EQ(a.HasRecordableStorage, b.HasRecordableStorage);
    EXPECT_TRUE(a.Recordings == b.Recordings);
    EXPECT_TRUE(a.PtzEngines == b.PtzEngines);
    EXPECT_EQ(a.MaxPacketSize, b.MaxPacketSize);
    EXPECT_EQ(a.GPSActive, b.GPSActive);
    EXPECT_EQ(a.PhoneTextActive, b.PhoneTextActive);
    EXPECT_EQ(a.PhoneTextEnable, b.PhoneTextEnable);
    EXPECT_EQ(a.PhoneText, b.PhoneText);
    EXPECT_TRUE(a.PhoneEntries == b.PhoneEntries);
    EXPECT_EQ(a.Technology, b.Technology);
    EXPECT_EQ(a.ProviderName, b.ProviderName);
    EXPECT_EQ(a.Controls, b.Controls);
}

// Enable, Variable and UseSingleEncoder default to true and are false here; the audio channel
// defaults to -1 and is 0. A value lost on the way would come back as its default and be noticed.
SVideoChannelStatus SampleVideoChannel()
{
    SVideoChannelStatus video;
    video.Enable = false;
    video.Streaming = true;
    video.Variable = false;
    video.Name = L"Front <cam> & \"door\"";
    video.Controls = {L"brightness=5"};
    // The two encoders share one type but sit in different places in the text: this one directly
    // in the channel, the other below cvn:RecordingParameters. Their numbers differ throughout so
    // that a mix-up shows. The recording encoder has no controls, which covers the empty list.
    video.BroadcastEncoder = {640, 480, 25, 30, 512000, 600000, 30, CodecH264, {L"gop=50"}};
    video.RecordingEncoder = {1280, 720, 15, 20, 2000000, 2500000, 60, CodecHEVC, {}};
    video.AudioChannel = 0;
    video.Deinterlace = true;
    video.DisplayFrameText = true;
    video.WriteLocation = true;
    video.DetectMotion = true;
    video.MotionDetected = true;
    video.SyncFrames = true;
    video.UseSingleEncoder = false;
    video.SignalState = SignalStateDetected;
    return video;
}

// Input and output channels use the same type and the same cvn:AudioChannel tag. The sample rate
// passed in, 44100 or 22050, is what tells the two lists apart.
SAudioChannelStatus SampleAudioChannel(int32_t nSampleRate)
{
    SAudioChannelStatus audio;
    audio.Name = L"Mic";
    audio.SampleRate = nSampleRate;
    audio.RequestedSampleRate = 16000;
    audio.EncodedSampleRate = 8000;
    audio.NumberOfChannels = 2;
    audio.Bitrate = 64000;
    audio.RequestedBitrate = 32000;
    audio.ChannelSampleSize = 16;
    audio.FilterNoise = true;
    audio.EnableParallelInOut = true;
    audio.CompressionAlgorithm = CodecAAC;
    return audio;
}

// A status with every field away from its default and one entry per list.
CCaptureDeviceStatus SampleStatus()
{
    // AudioDefaultChannel stays at its default here; tests that need another value set it
    // afterwards.
    CCaptureDeviceStatus status;
    status.DeviceID = 1234;
    status.Name = L"Unit \u00E9\u4E2D";
    status.InputPorts = {{1, L"Door"}};
    status.OutputPorts = {{0, L"Siren"}};
    status.IMEI = L"356938035643809";
    status.RestartPeriod = 3600;
    status.CanSleep = true;
    status.PortWakeup = true;
    status.VideoChannels = {SampleVideoChannel()};
    status.DefaultChannel = -1;
    status.AudioChannels = {SampleAudioChannel(44100)};
    status.AudioOutChannels = {SampleAudioChannel(22050)};
    SSerialPortStatus serial;
    serial.Name = L"COM1";
    serial.BaudRate = 115200;
    status.SerialPorts = {serial};
    status.HasRecordableStorage = true;
    status.Recordings.Add({7, 1234, 0, -1, true});
    // The presets hold number and name; the last two values belong to the default location, whose
    // index 0 differs from the -1 of an engine without one.
    status.PtzEngines = {{L"Dome", {L"Gate"}, {{3, L"Park"}}, 0, 45}};
    status.MaxPacketSize = 1400;
    status.GPSActive = true;
    status.PhoneTextActive = true;
    status.PhoneTextEnable = true;
    status.PhoneText = L"Alarm";
    status.PhoneEntries = {{L"Ops", L"+15550100", true}};
    status.Technology = L"LTE";
    status.ProviderName = L"Carrier";
    status.Controls = {L"mode=night"};
    return status;
}

// The string starts out empty, so a read that fills in nothing gives an empty result, and the
// caller's comparison reports the problem.
std::wstring ChildElementText(const CXMLElement& element, const wchar_t* wszName)
{
    std::wstring text;
    element.FindChild(wszName).GetText(text);
    return text;
}

TEST(CaptureDeviceStatusTest, NewRecordHoldsDefaults)
{
    CCaptureDeviceStatus status;
    EXPECT_EQ(status.GetKind(), 4);
    EXPECT_EQ(status.MaxPacketSize, 1000);
    EXPECT_EQ(status.DefaultChannel, 0);
    EXPECT_EQ(status.AudioDefaultChannel, 0);
    uint8_t** ppData = nullptr;
    EXPECT_EQ(status.GetAttachedData(&ppData), 0);
    EXPECT_EQ(ppData, nullptr);

    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:Message", GetSystemXMLNamespaceURI());
    // WriteXML adds the record's own element below the one passed in, so it has to be looked up
    // under the root afterwards.
    ASSERT_TRUE(status.WriteXML(root));
    CXMLElement e = root.FindChild(L"cvn:CaptureDeviceStatus");
    std::wstring text;
    EXPECT_TRUE(e.GetAttribute(L"cvn:DeviceID", text));
    EXPECT_EQ(text, L"0");
    // The result is not checked, but a missing attribute still fails the comparison: whether text
    // keeps the 0 from before or is cleared, it does not equal False.
    e.GetAttribute(L"cvn:CanSleep", text);
    EXPECT_EQ(text, L"False");
    EXPECT_EQ(ChildElementText(e.FindChild(L"cvn:Streaming"), L"cvn:MaxPacketSize"), L"1000");
    EXPECT_EQ(ChildElementText(e.FindChild(L"cvn:GPS"), L"cvn:Active"), L"False");
    e.FindChild(L"cvn:VideoChannels").GetAttribute(L"cvn:DefaultChannel", text);
    EXPECT_EQ(text, L"0");
    // Empty lists are still written as a container without children. Control lists inside a
    // channel follow another rule, tested further down.
    for (const wchar_t* wszContainer : {L"cvn:InputPorts", L"cvn:OutputPorts", L"cvn:VideoChannels", L"cvn:AudioChannels",
                                        L"cvn:AudioOutChannels", L"cvn:SerialPorts", L"cvn:PtzEngines", L"cvn:Controls"}) {
        CXMLElement container = e.FindChild(wszContainer);
        EXPECT_TRUE(container.IsValid()) << container.IsValid();
        EXPECT_FALSE(container.GetFirstChild().IsValid());
    }
    EXPECT_TRUE(e.FindChild(L"cvn:MediaRecorderStatus").FindChild(L"cvn:Recordings").IsValid());

    // Reset brings a used record back to exactly this.
    CCaptureDeviceStatus used = SampleStatus();
    // Set by hand because the sample leaves it alone, and checked on its own below because the
    // comparison skips it.
    used.AudioDefaultChannel = 3;
    used.Reset();
    ExpectSameStatus(used, status);
    EXPECT_EQ(used.AudioDefaultChannel, 0);
}

TEST(CaptureDeviceStatusTest, RoundTripThroughText)
{
    const struct {
        const char* label;
        CCaptureDeviceStatus status;
    } cases[] = {
        {"defaults", CCaptureDeviceStatus()},
        {"sample", SampleStatus()},
        {"two of each", [] {
             // The added channels hold defaults and follow filled ones, so values left over from
             // the first item would show up in the second. An empty name, an empty control and a
             // negative port value must survive as entries, not be dropped.
             CCaptureDeviceStatus s = SampleStatus();
             s.VideoChannels.push_back(SVideoChannelStatus());
             s.AudioChannels.push_back(SAudioChannelStatus());
             s.InputPorts.push_back({-5, L""});
             s.Controls.push_back(L"");
             s.Recordings.Add({8, 1234, -1, 0, false});
             return s;
         }()},
    };
    for (const auto& c : cases) {
        CCaptureDeviceStatus source = c.status;
        // This field is not written, so the 2 stays behind and the record read back still has its
        // 0.
        source.AudioDefaultChannel = 2;
        CCaptureDeviceStatus back;
        const std::string text = WriteAndReadBack(source, L"cvn:CaptureDeviceStatus", back);
        SCOPED_TRACE(c.label);
        ExpectSameStatus(back, c.status);
        EXPECT_EQ(back.AudioDefaultChannel, 0);
    }
}

TEST(CaptureDeviceStatusTest, ValuesWithoutRowsComeBackAsDefaults)
{
    CCaptureDeviceStatus source = SampleStatus();
    // None of the three numbers assigned here has a name in the text form, so they cannot be
    // carried, and the fresh record ends up with defaults instead.
    source.VideoChannels[0].BroadcastEncoder.CompressionAlgorithm = 3;
    source.VideoChannels[0].SignalState = static_cast<ESignalState>(5);
    source.AudioChannels[0].CompressionAlgorithm = 11;
    const std::string text = RecordMessageText(source);
    // A state without a name drops the attribute altogether. Searching the whole text is enough
    // because the sample has a single video channel.
    EXPECT_EQ(text.find("cvn:SignalState"), std::string::npos);
    CCaptureDeviceStatus back;
    ASSERT_TRUE(ReadRecordFromText(text, L"cvn:CaptureDeviceStatus", back));
    EXPECT_EQ(back.VideoChannels[0].BroadcastEncoder.CompressionAlgorithm, 0);
    // The other encoder in the same channel keeps its codec: a value without a name does not
    // disturb its neighbours.
    EXPECT_EQ(back.VideoChannels[0].RecordingEncoder.CompressionAlgorithm, CodecHEVC);
    EXPECT_EQ(back.VideoChannels[0].SignalState, SignalStateUnknown);
    EXPECT_EQ(back.AudioChannels[0].CompressionAlgorithm, 0);
}

TEST(CaptureDeviceStatusTest, ControlContainersOfChannelsOnlyWhenUsed)
{
    CCaptureDeviceStatus status;
    status.VideoChannels = {SVideoChannelStatus()};
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:Message", GetSystemXMLNamespaceURI());
    status.WriteXML(root);
    CXMLElement video = root.FindChild(L"cvn:CaptureDeviceStatus").FindChild(L"cvn:VideoChannels").FindChild(L"cvn:VideoChannel");
    ASSERT_TRUE(video.IsValid());
    // A channel without controls writes no container for them, unlike the record itself, whose
    // cvn:Controls is written even when empty.
    EXPECT_FALSE(video.FindChild(L"cvn:Controls").IsValid());
    EXPECT_FALSE(video.FindChild(L"cvn:EncoderControls").IsValid());
    EXPECT_FALSE(video.FindChild(L"cvn:RecordingParameters").FindChild(L"cvn:EncoderControls").IsValid());

    status.VideoChannels[0].Controls = {L"contrast=3"};
    // Writing again into the same root adds a second record element and leaves the first.
    // FindChild still finds the old one, so the new one is reached as its next sibling.
    status.WriteXML(root);
    video = root.FindChild(L"cvn:CaptureDeviceStatus").GetNextSibling().FindChild(L"cvn:VideoChannels").FindChild(L"cvn:VideoChannel");
    CXMLElement control = video.FindChild(L"cvn:Controls").FindChild(L"cvn:Control");
    std::wstring value;
    EXPECT_TRUE(control.GetAttribute(L"cvn:Value", value));
    EXPECT_EQ(value, L"contrast=3");
    EXPECT_FALSE(control.GetNextSibling().IsValid());
}

TEST(CaptureDeviceStatusTest, FixtureReadsWithItemDefaults)
{
    // Written by hand to hold what a round trip does not cover: missing attributes, a lowercase
    // state, another codec name, an item of the wrong kind and an unknown element. None of them
    // may make the read fail.
    const std::string text = MessageFixture(
        "<cvn:CaptureDeviceStatus cvn:DeviceID=\"42\" cvn:CanSleep=\"yes\">"
        "<cvn:Name>Van 7</cvn:Name>"
        "<cvn:InputPorts><cvn:InputPort cvn:Name=\"A\"/><cvn:InputPort cvn:Value=\"1\"/></cvn:InputPorts>"
        "<cvn:VideoChannels cvn:DefaultChannel=\"1\">"
        "<cvn:VideoChannel cvn:SignalState=\"detected\"><cvn:Name>V0</cvn:Name></cvn:VideoChannel>"
        "<cvn:AudioChannel><cvn:Name>stray</cvn:Name></cvn:AudioChannel>"
        "<cvn:VideoChannel cvn:SignalState=\"Detected\"><cvn:CompressionAlgorithm>G711</cvn:CompressionAlgorithm>"
        "<cvn:RecordingParameters><cvn:ImageSize cvn:Width=\"320\"/></cvn:RecordingParameters>"
        "<cvn:AudioChannel>0</cvn:AudioChannel><cvn:UseSingleEncoder>False</cvn:UseSingleEncoder></cvn:VideoChannel>"
        "</cvn:VideoChannels>"
        "<cvn:AudioChannels><cvn:AudioChannel><cvn:Name>In</cvn:Name></cvn:AudioChannel></cvn:AudioChannels>"
        "<cvn:AudioOutChannels><cvn:AudioChannel><cvn:Name>Out</cvn:Name><cvn:NumberOfChannels>2</cvn:NumberOfChannels>"
        "</cvn:AudioChannel></cvn:AudioOutChannels>"
        "<cvn:PtzEngines><cvn:PtzEngine cvn:Name=\"P\"><cvn:PtzPresets><cvn:PtzPreset cvn:Name=\"x\"/></cvn:PtzPresets>"
        "</cvn:PtzEngine></cvn:PtzEngines>"
        "<cvn:PhoneTextMessages cvn:Active=\"True\"><cvn:PhoneEntry cvn:PhoneNumber=\"911\"/></cvn:PhoneTextMessages>"
        "<cvn:Connection cvn:Technology=\"3G\"><cvn:Provider cvn:Name=\"Tel\"/></cvn:Connection>"
        "<cvn:Unknown>ignored</cvn:Unknown>"
        "</cvn:CaptureDeviceStatus>");
    CCaptureDeviceStatus status;
    ASSERT_TRUE(ReadRecordFromText(text, L"cvn:CaptureDeviceStatus", status));
    EXPECT_EQ(status.DeviceID, 42);
    // The word yes is accepted as true, although the writer uses True.
    EXPECT_TRUE(status.CanSleep);
    EXPECT_EQ(status.Name, L"Van 7");
    ASSERT_EQ(status.InputPorts.size(), 2u);
    // Items take defaults for what they lack: value 0 for the first port, an empty name for the
    // second.
    EXPECT_TRUE(status.InputPorts[0] == (SPortStatus{0, L"A"}));
    EXPECT_TRUE(status.InputPorts[1] == (SPortStatus{1, L""}));
    EXPECT_EQ(status.DefaultChannel, 1);

    // Three children stand in the container, but the stray cvn:AudioChannel is not an item of this
    // list and is skipped.
    ASSERT_EQ(status.VideoChannels.size(), 2u);
    const SVideoChannelStatus& v0 = status.VideoChannels[0];
    EXPECT_EQ(v0.Name, L"V0");
    // State names are matched with case: detected finds no match and leaves the default, while
    // Detected in the next channel is read.
    EXPECT_EQ(v0.SignalState, SignalStateUnknown);
    EXPECT_TRUE(v0.UseSingleEncoder);
    EXPECT_EQ(v0.AudioChannel, -1);
    EXPECT_TRUE(v0.Enable);
    EXPECT_TRUE(v0.Variable);
    const SVideoChannelStatus& v1 = status.VideoChannels[1];
    EXPECT_EQ(v1.SignalState, SignalStateDetected);
    // G711 is read as CodecPCMU and goes to the broadcast encoder because the element stands
    // directly in the channel.
    EXPECT_EQ(v1.BroadcastEncoder.CompressionAlgorithm, CodecPCMU);
    EXPECT_EQ(v1.RecordingEncoder.Width, 320);
    EXPECT_EQ(v1.RecordingEncoder.Height, 0);
    // Inside a video channel cvn:AudioChannel carries a plain number, with -1 when absent; in the
    // audio lists the same tag is an item with children. The parent element decides how it is
    // read.
    EXPECT_EQ(v1.AudioChannel, 0);
    EXPECT_FALSE(v1.UseSingleEncoder);

    ASSERT_EQ(status.AudioChannels.size(), 1u);
    EXPECT_EQ(status.AudioChannels[0].Name, L"In");
    // One channel is the item default; the output entry states 2, so a mix-up of the two lists
    // would show.
    EXPECT_EQ(status.AudioChannels[0].NumberOfChannels, 1);
    ASSERT_EQ(status.AudioOutChannels.size(), 1u);
    EXPECT_EQ(status.AudioOutChannels[0].Name, L"Out");
    EXPECT_EQ(status.AudioOutChannels[0].NumberOfChannels, 2);

    ASSERT_EQ(status.PtzEngines.size(), 1u);
    // Without a default location in the text the index is -1, not 0, which the sample uses as a
    // real index.
    EXPECT_EQ(status.PtzEngines[0].DefaultLocationIndex, -1);
    ASSERT_EQ(status.PtzEngines[0].PtzPresets.size(), 1u);
    EXPECT_TRUE(status.PtzEngines[0].PtzPresets[0] == (SPtzPreset{0, L"x"}));
    EXPECT_TRUE(status.PhoneTextActive);
    ASSERT_EQ(status.PhoneEntries.size(), 1u);
    EXPECT_TRUE(status.PhoneEntries[0] == (SPhoneEntry{L"", L"911", false}));
    EXPECT_EQ(status.Technology, L"3G");
    EXPECT_EQ(status.ProviderName, L"Tel");
    EXPECT_EQ(status.MaxPacketSize, 1000);
}

// What the relay does with every received status: read into the kept one.
TEST(CaptureDeviceStatusTest, PartialStatusKeepsScalarsAndReplacesLists)
{
    CCaptureDeviceStatus kept = SampleStatus();
    const CCaptureDeviceStatus before = kept;
    const std::string text =
        MessageFixture("<cvn:CaptureDeviceStatusUpdate cvn:DeviceID=\"1234\"><cvn:Name>Renamed</cvn:Name>"
                       "</cvn:CaptureDeviceStatusUpdate>");
    // The element name comes from the caller, so the same reading code serves both the full status
    // and the update.
    ASSERT_TRUE(ReadRecordFromText(text, L"cvn:CaptureDeviceStatusUpdate", kept));

    EXPECT_EQ(kept.Name, L"Renamed");
    EXPECT_EQ(kept.DeviceID, 1234);
    // Absent scalars stay, whether they are attributes of the record, like CanSleep, or sit in a
    // child element, like MaxPacketSize below cvn:Streaming.
    EXPECT_EQ(kept.MaxPacketSize, before.MaxPacketSize);
    EXPECT_EQ(kept.GPSActive, before.GPSActive);
    EXPECT_EQ(kept.IMEI, before.IMEI);
    EXPECT_EQ(kept.RestartPeriod, before.RestartPeriod);
    EXPECT_EQ(kept.CanSleep, before.CanSleep);
    EXPECT_EQ(kept.PortWakeup, before.PortWakeup);
    EXPECT_EQ(kept.DefaultChannel, before.DefaultChannel);
    EXPECT_EQ(kept.HasRecordableStorage, before.HasRecordableStorage);
    EXPECT_EQ(kept.PhoneTextActive, before.PhoneTextActive);
    EXPECT_EQ(kept.PhoneTextEnable, before.PhoneTextEnable);
    EXPECT_EQ(kept.PhoneText, before.PhoneText);
    EXPECT_EQ(kept.Technology, before.Technology);
    EXPECT_EQ(kept.ProviderName, before.ProviderName);

    // Leaving a list out therefore clears it: the port Door is gone although the text never
    // mentions ports. A sender has to repeat the lists it wants kept.
    EXPECT_TRUE(kept.InputPorts.empty());
    EXPECT_TRUE(kept.OutputPorts.empty());
    EXPECT_TRUE(kept.VideoChannels.empty());
    EXPECT_TRUE(kept.AudioChannels.empty());
    EXPECT_TRUE(kept.AudioOutChannels.empty());
    EXPECT_TRUE(kept.SerialPorts.empty());
    EXPECT_EQ(kept.Recordings.GetCount(), 0);
    EXPECT_TRUE(kept.PtzEngines.empty());
    EXPECT_TRUE(kept.PhoneEntries.empty());
    EXPECT_TRUE(kept.Controls.empty());
}

TEST(CaptureDeviceStatusTest, ChannelItemReplacesTheWholeEntry)
{
    CCaptureDeviceStatus kept = SampleStatus();
    const std::string text = MessageFixture(
        "<cvn:CaptureDeviceStatus><cvn:VideoChannels><cvn:VideoChannel><cvn:Bitrate>1</cvn:Bitrate>"
        "</cvn:VideoChannel></cvn:VideoChannels></cvn:CaptureDeviceStatus>");
    ASSERT_TRUE(ReadRecordFromText(text, L"cvn:CaptureDeviceStatus", kept));
    ASSERT_EQ(kept.VideoChannels.size(), 1u);
    // The expected item is built from defaults plus the one value in the text. The old entry had
    // Enable false and a name; had it been updated in place, both would still be there.
    SVideoChannelStatus expected;
    expected.BroadcastEncoder.Bitrate = 1;
    EXPECT_TRUE(kept.VideoChannels[0] == expected);
    // The container's attribute is absent: the default channel stays.
    EXPECT_EQ(kept.DefaultChannel, -1);
}

TEST(Interop_xmllint, CaptureDeviceStatusIsWellFormed)
{
    REQUIRE_TOOL("xmllint");
    CCaptureDeviceStatus status = SampleStatus();
    ExpectXmllintAccepts(RecordMessageText(status));
    CCaptureDeviceStatus empty;
    ExpectXmllintAccepts(RecordMessageText(empty));
}

TEST(Interop_xmlstarlet, CaptureDeviceStatusOrder)
{
    REQUIRE_TOOL("xmlstarlet");
    CCaptureDeviceStatus status = SampleStatus();
    const std::string text = RecordMessageText(status);
    // Shared start of video, audio and serial items, so a change in its order touches all three.
    const std::string channelPart = "cvn:Name\ncvn:Streaming\ncvn:Enable\ncvn:Variable\n";
    // Used twice: for the broadcast encoder within the channel and for the recording encoder below
    // cvn:RecordingParameters.
    const std::string encoderPart =
        "cvn:ImageSize @cvn:Height @cvn:Width\ncvn:Bitrate\ncvn:RequestedBitrate\ncvn:FrameRate\n"
        "cvn:RequestedFramerate\ncvn:MaxVideoFrameRate\ncvn:CompressionAlgorithm\n";
    const std::string audioItem = "cvn:AudioChannel\n" + channelPart +
                                  "cvn:Bitrate\ncvn:RequestedBitrate\ncvn:SampleRate\ncvn:RequestedSampleRate\n"
                                  "cvn:EncodedSampleRate\ncvn:NumberOfChannels\ncvn:ChannelSampleSize\n"
                                  "cvn:FilterNoise\ncvn:EnableParallelInOut\ncvn:CompressionAlgorithm\n";
    // Lists elements in document order, parents ahead of their children, with attributes in name
    // order. Depth is not shown: the last cvn:Controls belongs to the record itself, though the
    // line does not say so. cvn:EncoderControls stands once because the recording encoder has no
    // controls. A change to the order or set of written fields needs the same change here.
    const std::string expected =
        "cvn:Message\n"
        "cvn:CaptureDeviceStatus @cvn:CanSleep @cvn:DeviceID @cvn:PortWakeup\n"
        "cvn:Name\n"
        "cvn:InputPorts\ncvn:InputPort @cvn:Name @cvn:Value\n"
        "cvn:OutputPorts\ncvn:OutputPort @cvn:Name @cvn:Value\n"
        "cvn:Modem @cvn:IMEI\n"
        "cvn:RestartPeriod\n"
        "cvn:VideoChannels @cvn:DefaultChannel\n"
        "cvn:VideoChannel @cvn:SignalState\n" +
        channelPart + "cvn:Controls\ncvn:Control @cvn:Value\n" + encoderPart +
        "cvn:EncoderControls\ncvn:Control @cvn:Value\n"
        "cvn:RecordingParameters\n" +
        encoderPart +
        "cvn:Deinterlace\ncvn:DisplayFrameText\ncvn:DetectMotion\ncvn:MotionDetected\ncvn:AudioChannel\n"
        "cvn:SyncFrames\ncvn:UseSingleEncoder\ncvn:WriteLocation\n"
        "cvn:AudioChannels\n" +
        audioItem + "cvn:AudioOutChannels\n" + audioItem + "cvn:SerialPorts\ncvn:SerialPort\n" + channelPart +
        "cvn:BaudRate\n"
        "cvn:MediaRecorderStatus @cvn:HasRecordableStorage\n"
        "cvn:Recordings\ncvn:Recording @cvn:Identifier @cvn:Manual\ncvn:DeviceID\ncvn:VideoChannel @cvn:Index\n"
        "cvn:AudioChannel @cvn:Index\n"
        "cvn:PtzEngines\ncvn:PtzEngine @cvn:Name\ncvn:PtzLocations\ncvn:PtzLocation @cvn:Name\n"
        "cvn:PtzPresets\ncvn:PtzPreset @cvn:Name @cvn:Number\ncvn:DefaultLocation @cvn:Index @cvn:Time\n"
        "cvn:Streaming\ncvn:MaxPacketSize\n"
        "cvn:GPS\ncvn:Active\n"
        "cvn:PhoneTextMessages @cvn:Active @cvn:Enable @cvn:Text\n"
        "cvn:PhoneEntry @cvn:Name @cvn:PhoneNumber @cvn:SendImage\n"
        "cvn:Connection @cvn:Technology\ncvn:Provider @cvn:Name\n"
        "cvn:Controls\ncvn:Control @cvn:Value\n";
    EXPECT_EQ(XmlstarletOutline(text), expected);

    // Tags repeat at several levels, so the paths must pick one place.
    // //cvn:VideoChannel/cvn:CompressionAlgorithm takes direct children, hence H264 and not the
    // HEVC one level deeper, and the cvn:VideoChannel inside a recording has no such child. The
    // record's own controls are addressed from the root because channels have cvn:Controls as
    // well.
    const struct {
        const char* xpath;
        const char* value;
    } values[] = {
        {"/cvn:Message/cvn:CaptureDeviceStatus/@cvn:CanSleep", "True"},
        {"//cvn:VideoChannel/@cvn:SignalState", "Detected"},
        {"//cvn:VideoChannel/cvn:CompressionAlgorithm", "H264"},
        {"//cvn:RecordingParameters/cvn:CompressionAlgorithm", "HEVC"},
        {"//cvn:VideoChannel/cvn:Name", "Front <cam> & \"door\""},
        {"//cvn:VideoChannel/cvn:UseSingleEncoder", "False"},
        {"//cvn:AudioChannels/cvn:AudioChannel/cvn:CompressionAlgorithm", "AAC"},
        {"//cvn:AudioOutChannels/cvn:AudioChannel/cvn:SampleRate", "22050"},
        {"//cvn:VideoChannels/@cvn:DefaultChannel", "-1"},
        {"//cvn:Streaming/cvn:MaxPacketSize", "1400"},
        {"//cvn:PtzPreset/@cvn:Number", "3"},
        {"/cvn:Message/cvn:CaptureDeviceStatus/cvn:Controls/cvn:Control/@cvn:Value", "mode=night"},
    };
    for (const auto& v : values)
        EXPECT_EQ(XmlstarletValue(text, v.xpath), v.value) << v.xpath;
}

} // namespace
