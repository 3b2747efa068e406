/*
 * Checks the path from a full device status to a compact summary and on to XML and back.
 * FillDeviceSummary appends one entry per call, taking channels and ports from the status, default
 * port values from a configuration, and battery data from an extension; small fakes stand in for
 * the last two. Later tests write such summaries as text, check the order of elements and what is
 * left out, and read them back to see which defaults fill the gaps. The final test hands the text
 * to an external XML parser.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "records/device/CaptureDeviceStatus.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/messages/DevicesSummaryMessage.h"
#include "records/messages/DevicesSummaryMessage.h"
#include "records/tests/RecordTestSupport.h"

namespace {

// The configuration's one query the summary asks: default values of the
// configured input ports.
struct SFakeConfiguration {
    // The position in this list is the index of the input port, so its length is the number of
    // configured ports.
    std::vector<int32_t> defaults;
    bool GetInputPortDefaultValue(int32_t i, int32_t& value) const
    {
        // Returning false past the end is the signal that ends the list of input ports in the
        // summary. The output argument stays untouched in that case.
        if (i < 0 || i >= static_cast<int32_t>(defaults.size()))
            return false;
        value = defaults[static_cast<size_t>(i)];
        return true;
    }
};

// Neither fake has a base class or virtual methods, so FillDeviceSummary has to accept any type
// that offers methods with these names. Renaming one here breaks the build, not just a test.
struct SFakeStatusExtension {
    // The value -1.0 stands for an unknown level; 0.0 is a real one and is written out.
    double partialPower = -1.0;
    int32_t chargingState = 0;
    double GetPartialPower() const { return partialPower; }
    int32_t GetChargingState() const { return chargingState; }
};

SVideoChannelStatus VideoChannel(const wchar_t* wszName, bool bEnable, bool bStreaming, ESignalState signal)
{
    SVideoChannelStatus channel;
    channel.Name = wszName;
    channel.Enable = bEnable;
    channel.Streaming = bStreaming;
    channel.SignalState = signal;
    return channel;
}

SAudioChannelStatus AudioChannel(const wchar_t* wszName, bool bEnable)
{
    SAudioChannelStatus channel;
    channel.Name = wszName;
    channel.Enable = bEnable;
    return channel;
}

SPortStatus Port(const wchar_t* wszName, int32_t iValue)
{
    SPortStatus port;
    port.Name = wszName;
    port.Value = iValue;
    return port;
}

// The disabled channels sit in the middle of the video list and at the start of the audio list, so
// the position in the summary and the index on the device differ. "Rear" is disabled but streaming
// and "Cab" is enabled but idle, which shows that the enable flag decides and not the streaming
// flag.
CCaptureDeviceStatus SampleSummaryStatus()
{
    CCaptureDeviceStatus status;
    status.DeviceID = 12;
    status.Name = L"Truck 12";
    status.VideoChannels = {VideoChannel(L"Front", true, true, SignalStateDetected),
                            VideoChannel(L"Rear", false, true, SignalStateMissing),
                            VideoChannel(L"Cab", true, false, SignalStateMissing)};
    status.AudioChannels = {AudioChannel(L"Mic", false), AudioChannel(L"Cabin", true)};
    status.AudioChannels[1].Streaming = true;
    status.AudioOutChannels = {AudioChannel(L"Speaker", true)};
    status.InputPorts = {Port(L"Door", 1), Port(L"Ignition", 0), Port(L"Panic", 0)};
    status.OutputPorts = {Port(L"Siren", 1), Port(L"Lights", 0)};
    return status;
}

}  // namespace

// An entry keeps the index the channel has on the device, because a reader needs it to address
// that channel. With "Rear" left out, "Cab" is second in the list but still carries index 2.
TEST(DeviceSummaryEntry, IndicesSkipDisabledChannelsButCountThem)
{
    SDevicesSummaryMessage summary;
    // An entry that is already there shows that filling appends to the list and does not replace
    // it.
    summary.m_devices.resize(1);
    summary.m_devices[0].DeviceID = 1;
    const SFakeConfiguration configuration{{5, 6}};
    const SFakeStatusExtension extension{0.75, 2};
    SampleSummaryStatus().FillDeviceSummary(configuration, extension, summary);

    ASSERT_EQ(summary.m_devices.size(), 2u);
    EXPECT_EQ(summary.m_devices[0].DeviceID, 1);  // earlier entries stay
    const SCaptureDeviceSummary& entry = summary.m_devices[1];
    EXPECT_EQ(entry.DeviceID, 12);
    EXPECT_EQ(entry.Name, L"Truck 12");
    ASSERT_EQ(entry.VideoChannels.size(), 2u);
    EXPECT_EQ(entry.VideoChannels[0].Index, 0);
    EXPECT_EQ(entry.VideoChannels[0].Name, L"Front");
    EXPECT_TRUE(entry.VideoChannels[0].Streaming);
    EXPECT_EQ(entry.VideoChannels[0].SignalState, SignalStateDetected);
    EXPECT_EQ(entry.VideoChannels[1].Index, 2);
    EXPECT_EQ(entry.VideoChannels[1].Name, L"Cab");
    EXPECT_EQ(entry.VideoChannels[1].SignalState, SignalStateMissing);
    // Audio: the disabled first channel is skipped, no signal state, and
    // audio-out channels never appear.
    ASSERT_EQ(entry.AudioChannels.size(), 1u);
    EXPECT_EQ(entry.AudioChannels[0].Index, 1);
    EXPECT_EQ(entry.AudioChannels[0].Name, L"Cabin");
    EXPECT_TRUE(entry.AudioChannels[0].Streaming);
    EXPECT_EQ(entry.AudioChannels[0].SignalState, SignalStateUnknown);
    ASSERT_EQ(entry.OutputPorts.size(), 2u);
    EXPECT_EQ(entry.OutputPorts[0].Index, 0);
    EXPECT_EQ(entry.OutputPorts[0].Value, 1);
    EXPECT_EQ(entry.OutputPorts[0].Name, L"Siren");
    EXPECT_EQ(entry.OutputPorts[1].Index, 1);
    EXPECT_DOUBLE_EQ(entry.PartialPower, 0.75);
    EXPECT_EQ(entry.ChargingState, 2);
}

// The list ends at whichever runs out first, the ports of the status or the configured defaults.
// The status has three ports, so no defaults give 0 entries, two give 2, and five give 3.
TEST(DeviceSummaryEntry, InputPortsStopWhereTheConfigurationEnds)
{
    struct SCase {
        std::vector<int32_t> defaults;
        size_t expected;
    };
    const SCase cases[] = {{{}, 0}, {{5, 6}, 2}, {{5, 6, 7, 8, 9}, 3}};
    for (const SCase& c : cases) {
        SDevicesSummaryMessage summary;
        SampleSummaryStatus().FillDeviceSummary(SFakeConfiguration{c.defaults}, SFakeStatusExtension{}, summary);
        // The reference points into the summary of this pass, and at() throws if no entry was
        // appended.
        const std::vector<SSummaryInputPort>& ports = summary.m_devices.at(0).InputPorts;
        ASSERT_EQ(ports.size(), c.expected);
        for (size_t i = 0; i < ports.size(); ++i) {
            EXPECT_EQ(ports[i].Index, static_cast<int32_t>(i));
            EXPECT_EQ(ports[i].DefaultValue, c.defaults[i]);
        }
        if (c.expected >= 1) {
            EXPECT_EQ(ports[0].Name, L"Door");
            EXPECT_EQ(ports[0].Value, 1);
        }
        EXPECT_DOUBLE_EQ(summary.m_devices[0].PartialPower, -1.0);
    }
}

// An empty device list still produces its element, and so does a battery without data. The
// attribute for the power level appears once the level is known, and 0 counts as known.
TEST(DevicesSummaryMessage, EmptySummaryAndEmptyBattery)
{
    SDevicesSummaryMessage summary;
    std::string text = RecordMessageText(summary);
    EXPECT_NE(text.find("<cvn:DevicesSummary><cvn:CaptureDevices/></cvn:DevicesSummary>"), std::string::npos) << text;
    EXPECT_EQ(summary.GetKind(), 12);

    summary.m_devices.resize(1);
    text = RecordMessageText(summary);
    EXPECT_NE(text.find("<cvn:Battery/>"), std::string::npos) << text;
    summary.m_devices[0].PartialPower = 0.0;
    text = RecordMessageText(summary);
    EXPECT_NE(text.find("<cvn:Battery cvn:PartialPower=\"0\"/>"), std::string::npos) << text;
}

// Writes a filled entry and a nearly empty one, checks the text, then compares the copy that was
// read back field by field.
TEST(DevicesSummaryMessage, ElementOrderAndRoundTrip)
{
    SDevicesSummaryMessage source;
    SampleSummaryStatus().FillDeviceSummary(SFakeConfiguration{{5, 6}}, SFakeStatusExtension{0.5, 3}, source);
    source.m_devices.emplace_back();
    source.m_devices.back().DeviceID = -3;
    // These characters are markup in XML, so the name survives just if writing escapes them and
    // reading undoes it.
    source.m_devices.back().Name = L"<&>";

    SDevicesSummaryMessage target;
    // Four stale entries must give way to the two that are read; appending would leave six.
    target.m_devices.resize(4);
    const std::string text = WriteAndReadBack(source, L"cvn:DevicesSummary", target);
    const char* order[] = {"cvn:CaptureDevice cvn:DeviceID=\"12\"", "<cvn:Name>Truck 12", "<cvn:VideoChannels>",
                           "<cvn:AudioChannels>", "<cvn:InputPorts>", "<cvn:OutputPorts>",
                           "<cvn:Battery "};
    size_t at = 0;
    // Each search starts where the previous part was found, so an element that comes too early in
    // the text is not found again and the test fails.
    for (const char* part : order) {
        const size_t found = text.find(part, at);
        ASSERT_NE(found, std::string::npos) << part << "\n" << text;
        at = found;
    }
    EXPECT_NE(text.find("<cvn:VideoChannel cvn:SignalState=\"Detected\"><cvn:Index>0</cvn:Index><cvn:Name>Front"),
              std::string::npos)
        << text;
    // The tag closes right after its name: an unknown signal state is left out instead of being
    // written as an attribute.
    EXPECT_NE(text.find("<cvn:AudioChannel><cvn:Index>1</cvn:Index>"), std::string::npos) << text;
    EXPECT_NE(text.find("cvn:PartialPower=\"0.5\""), std::string::npos) << text;
    // The charging state travels as a name, so the number 3 has to turn into "Full" here and back
    // into 3 below.
    EXPECT_NE(text.find("cvn:ChargingState=\"Full\""), std::string::npos) << text;

    ASSERT_EQ(target.m_devices.size(), 2u);
    const SCaptureDeviceSummary& a = source.m_devices[0];
    const SCaptureDeviceSummary& b = target.m_devices[0];
    EXPECT_EQ(b.DeviceID, a.DeviceID);
    EXPECT_EQ(b.Name, a.Name);
    ASSERT_EQ(b.VideoChannels.size(), a.VideoChannels.size());
    for (size_t i = 0; i < a.VideoChannels.size(); ++i) {
        EXPECT_EQ(b.VideoChannels[i].Index, a.VideoChannels[i].Index);
        EXPECT_EQ(b.VideoChannels[i].Name, a.VideoChannels[i].Name);
        EXPECT_EQ(b.VideoChannels[i].Streaming, a.VideoChannels[i].Streaming);
        EXPECT_EQ(b.VideoChannels[i].SignalState, a.VideoChannels[i].SignalState);
    }
    ASSERT_EQ(b.InputPorts.size(), 2u);
    EXPECT_EQ(b.InputPorts[1].Name, L"Ignition");
    EXPECT_EQ(b.InputPorts[1].DefaultValue, 6);
    ASSERT_EQ(b.OutputPorts.size(), 2u);
    EXPECT_EQ(b.OutputPorts[0].Name, L"Siren");
    EXPECT_DOUBLE_EQ(b.PartialPower, 0.5);
    EXPECT_EQ(b.ChargingState, 3);
    EXPECT_EQ(target.m_devices[1].DeviceID, -3);
    EXPECT_EQ(target.m_devices[1].Name, L"<&>");
    // The second entry was written without a power level, and reading gives it the value for
    // unknown.
    EXPECT_DOUBLE_EQ(target.m_devices[1].PartialPower, -1.0);
}

// Reading is lenient: an unknown child element is skipped without adding a channel, a missing port
// value becomes -1, and a charging state with an unknown name becomes 0.
TEST(DevicesSummaryMessage, ReadingFillsMissingPartsWithDefaults)
{
    SDevicesSummaryMessage summary;
    ASSERT_TRUE(ReadRecordFromText(
        MessageFixture("<cvn:DevicesSummary><cvn:CaptureDevices><cvn:CaptureDevice cvn:DeviceID=\"5\"><cvn:VideoChannels>"
                       "<cvn:VideoChannel cvn:SignalState=\"Detected\"><cvn:Index>3</cvn:Index></cvn:VideoChannel>"
                       "<cvn:VideoChannel><cvn:Index>4</cvn:Index></cvn:VideoChannel><cvn:Other/></cvn:VideoChannels>"
                       "<cvn:OutputPorts><cvn:OutputPort><cvn:Index>0</cvn:Index></cvn:OutputPort></cvn:OutputPorts>"
                       "<cvn:Battery cvn:ChargingState=\"Bogus\"/></cvn:CaptureDevice></cvn:CaptureDevices></cvn:DevicesSummary>"),
        L"cvn:DevicesSummary", summary));
    ASSERT_EQ(summary.m_devices.size(), 1u);
    const SCaptureDeviceSummary& device = summary.m_devices[0];
    EXPECT_EQ(device.DeviceID, 5);
    ASSERT_EQ(device.VideoChannels.size(), 2u);
    EXPECT_EQ(device.VideoChannels[0].SignalState, SignalStateDetected);
    EXPECT_EQ(device.VideoChannels[1].SignalState, SignalStateUnknown);
    EXPECT_EQ(device.VideoChannels[1].Index, 4);
    ASSERT_EQ(device.OutputPorts.size(), 1u);
    EXPECT_EQ(device.OutputPorts[0].Value, -1);
    EXPECT_EQ(device.ChargingState, 0);
    EXPECT_DOUBLE_EQ(device.PartialPower, -1.0);

    // Old entries must go even when the text holds no list of devices at all, or a reused object
    // would mix old and new data.
    summary.m_devices.resize(3);
    ASSERT_TRUE(ReadRecordFromText(MessageFixture("<cvn:DevicesSummary/>"), L"cvn:DevicesSummary", summary));
    EXPECT_TRUE(summary.m_devices.empty());
}

// Uses a parser that is independent of the project's own reader, which might accept its own
// mistakes. The name mixes quotes, an ampersand and angle brackets to put the escaping to work.
TEST(Interop_xmllint, DevicesSummaryIsWellFormed)
{
    REQUIRE_TOOL("xmllint");
    SDevicesSummaryMessage summary;
    SampleSummaryStatus().FillDeviceSummary(SFakeConfiguration{{1, 2, 3}}, SFakeStatusExtension{12.5, 1}, summary);
    summary.m_devices[0].Name = L"\"quoted\" & <tagged>";
    ExpectXmllintAccepts(RecordMessageText(summary));
}
