/*
 * Checks how a device status takes in live changes that come as indexed events, as monitor
 * messages or as binary rates packets. Tests start from a sample status with known list lengths
 * and values, apply an update, and compare the outcome with a hand-changed or untouched copy
 * through one shared equality helper. Events report nothing back, so their effect shows just in
 * the fields; messages and packets also return whether anything changed, and that result must
 * agree with the fields. The last test reads messages from XML first, so that the names used on
 * the wire are covered too.
 */
#include "records/device/CaptureDeviceStatus.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "net/packets/BinaryPacketFields.h"
#include "records/messages/CaptureDeviceEvent.h"
#include "records/messages/MonitorMessage.h"
#include "records/tests/RecordTestSupport.h"

namespace {

// The list lengths matter to the tests below: two video channels, three phone entries, and one
// entry in each other list. Index 3 is therefore out of range everywhere, while video index 2 is
// the first one past the end. Adding entries here shifts those limits and the expected results
// with them.
CCaptureDeviceStatus SampleUpdateStatus()
{
    CCaptureDeviceStatus s;
    s.RestartPeriod = 3600;
    s.DefaultChannel = 0;
    s.AudioDefaultChannel = 0;
    for (int i = 0; i < 2; ++i) {
        SVideoChannelStatus video;
        video.Name = L"cam" + std::to_wstring(i);
        video.UseSingleEncoder = false;
        video.Controls = {L"bright=1", L"contrast=2"};
        video.BroadcastEncoder.FrameRate = 10;
        video.BroadcastEncoder.Bitrate = 1000;
        // The requested rates (11 and 1100) differ from the actual ones (10 and 1000), so an
        // update that writes the wrong pair is noticed.
        video.BroadcastEncoder.RequestedFramerate = 11;
        video.BroadcastEncoder.RequestedBitrate = 1100;
        video.BroadcastEncoder.EncoderControls = {L"gop=10"};
        video.RecordingEncoder.FrameRate = 25;
        video.RecordingEncoder.Bitrate = 5000;
        // The recording encoder gets other rates and another control text than the broadcast
        // encoder, which makes a mix-up of the two visible.
        video.RecordingEncoder.EncoderControls = {L"gop=50"};
        s.VideoChannels.push_back(video);
    }
    SAudioChannelStatus audio;
    audio.Controls = {L"gain=3"};
    s.AudioChannels.push_back(audio);
    SAudioChannelStatus out;
    out.Controls = {L"volume=4"};
    s.AudioOutChannels.push_back(out);
    s.SerialPorts.push_back(SSerialPortStatus());
    s.InputPorts.push_back({0, L"in0"});
    s.OutputPorts.push_back({0, L"out0"});
    s.PhoneEntries = {{L"a", L"1", false}, {L"b", L"2", false}, {L"c", L"3", false}};
    s.Controls = {L"led=on"};
    return s;
}

// Every field that an update may touch.
bool SameStatus(const CCaptureDeviceStatus& a, const CCaptureDeviceStatus& b)
{
    // A field left out of this chain could change without a test noticing, so a new field that
    // updates can touch belongs here as well. The list comparisons also cover the number of
    // entries, which is how the removal of a phone entry shows.
    return a.DeviceID == b.DeviceID && a.Name == b.Name && a.InputPorts == b.InputPorts &&
           a.OutputPorts == b.OutputPorts && a.RestartPeriod == b.RestartPeriod && a.VideoChannels == b.VideoChannels &&
           a.DefaultChannel == b.DefaultChannel && a.AudioChannels == b.AudioChannels &&
           a.AudioDefaultChannel == b.AudioDefaultChannel && a.AudioOutChannels == b.AudioOutChannels &&
           a.SerialPorts == b.SerialPorts && a.HasRecordableStorage == b.HasRecordableStorage &&
           a.PtzEngines == b.PtzEngines && a.MaxPacketSize == b.MaxPacketSize && a.GPSActive == b.GPSActive &&
           a.PhoneTextActive == b.PhoneTextActive && a.PhoneTextEnable == b.PhoneTextEnable &&
           a.PhoneText == b.PhoneText && a.PhoneEntries == b.PhoneEntries && a.Technology == b.Technology &&
           a.ProviderName == b.ProviderName && a.Controls == b.Controls;
}

// A value whose low 32 bits are 5 and whose high bits are not zero.
constexpr int64_t kHighAndFive = (int64_t{1} << 32) | 5;

// One row pairs an event type number with the change it must cause. The change is written out by
// hand on a plain copy, so the expectation does not depend on the code under test.
struct SEventCase {
    int32_t iType;
    std::function<void(CCaptureDeviceStatus&)> expect;  // applies the expected change by hand
};

// Each applied with Index 0, Value kHighAndFive and Name "Missing".
const SEventCase kEventCases[] = {
    {1, [](CCaptureDeviceStatus& s) { s.GPSActive = true; }},
    {2, [](CCaptureDeviceStatus& s) { s.AudioChannels[0].Bitrate = 5; }},
    {3, [](CCaptureDeviceStatus& s) { s.AudioChannels[0].Enable = true; }},
    {4, [](CCaptureDeviceStatus& s) { s.AudioChannels[0].Name = L"Missing"; }},
    {5, [](CCaptureDeviceStatus& s) { s.AudioChannels[0].Streaming = true; }},
    {7, [](CCaptureDeviceStatus& s) { s.AudioChannels[0].SampleRate = 5; }},
    {8, [](CCaptureDeviceStatus& s) { s.AudioChannels[0].EncodedSampleRate = 5; }},
    {9, [](CCaptureDeviceStatus& s) { s.AudioChannels[0].NumberOfChannels = 5; }},
    {10, [](CCaptureDeviceStatus& s) { s.VideoChannels[0].AudioChannel = 5; }},
    {11, [](CCaptureDeviceStatus& s) { s.AudioDefaultChannel = 0; }},
    {12, [](CCaptureDeviceStatus& s) { s.AudioOutChannels[0].Bitrate = 5; }},
    {13, [](CCaptureDeviceStatus& s) { s.AudioOutChannels[0].Enable = true; }},
    {14, [](CCaptureDeviceStatus& s) { s.AudioOutChannels[0].Name = L"Missing"; }},
    {15, [](CCaptureDeviceStatus& s) { s.AudioOutChannels[0].Streaming = true; }},
    {17, [](CCaptureDeviceStatus& s) { s.AudioOutChannels[0].SampleRate = 5; }},
    {18, [](CCaptureDeviceStatus& s) { s.AudioOutChannels[0].NumberOfChannels = 5; }},
    {23, [](CCaptureDeviceStatus& s) { s.Technology = L"Missing"; }},
    {24, [](CCaptureDeviceStatus& s) { s.ProviderName = L"Missing"; }},
    {29, [](CCaptureDeviceStatus& s) { s.Name = L"Missing"; }},
    {35, [](CCaptureDeviceStatus& s) { s.InputPorts[0].Name = L"Missing"; }},
    {36, [](CCaptureDeviceStatus& s) { s.InputPorts[0].Value = 5; }},
    {41, [](CCaptureDeviceStatus& s) { s.MaxPacketSize = 5; }},
    {48, [](CCaptureDeviceStatus& s) { s.PhoneText = L"Missing"; }},
    {49, [](CCaptureDeviceStatus& s) { s.PhoneTextEnable = true; }},
    {50, [](CCaptureDeviceStatus& s) { s.PhoneTextActive = true; }},
    {52, [](CCaptureDeviceStatus& s) { s.SerialPorts[0].Enable = true; }},
    {53, [](CCaptureDeviceStatus& s) { s.SerialPorts[0].Streaming = true; }},
    {54, [](CCaptureDeviceStatus& s) { s.SerialPorts[0].Name = L"Missing"; }},
    {55, [](CCaptureDeviceStatus& s) { s.SerialPorts[0].BaudRate = 5; }},
    {63, [](CCaptureDeviceStatus& s) { s.HasRecordableStorage = true; }},
    {64, [](CCaptureDeviceStatus& s) { s.RestartPeriod = 5; }},
    {65, [](CCaptureDeviceStatus& s) { s.PhoneEntries.erase(s.PhoneEntries.begin()); }},
    {66, [](CCaptureDeviceStatus& s) { s.VideoChannels[0].Enable = true; }},
    {67, [](CCaptureDeviceStatus& s) { s.VideoChannels[0].Name = L"Missing"; }},
    {68, [](CCaptureDeviceStatus& s) { s.VideoChannels[0].Streaming = true; }},
    {70,
     [](CCaptureDeviceStatus& s) {
         // The event moves the requested bitrate along with the actual one. This differs from the
         // monitor message for rates, which leaves the requested values as they were.
         s.VideoChannels[0].BroadcastEncoder.Bitrate = 5;
         s.VideoChannels[0].BroadcastEncoder.RequestedBitrate = 5;
     }},
    {71,
     [](CCaptureDeviceStatus& s) {
         // As with the bitrate, actual and requested frame rate change together, here from 10 and
         // 11 to 5.
         s.VideoChannels[0].BroadcastEncoder.FrameRate = 5;
         s.VideoChannels[0].BroadcastEncoder.RequestedFramerate = 5;
     }},
    {73, [](CCaptureDeviceStatus& s) { s.VideoChannels[0].SignalState = SignalStateMissing; }},
    {75, [](CCaptureDeviceStatus& s) { s.VideoChannels[0].MotionDetected = true; }},
    {76, [](CCaptureDeviceStatus& s) { s.VideoChannels[0].DetectMotion = true; }},
    {77, [](CCaptureDeviceStatus& s) { s.DefaultChannel = 0; }},
    {80, [](CCaptureDeviceStatus& s) { s.OutputPorts[0].Name = L"Missing"; }},
    {81, [](CCaptureDeviceStatus& s) { s.OutputPorts[0].Value = 5; }},
};

// The booleans start false so that setting them shows.
CCaptureDeviceStatus FlagsClearedStatus()
{
    // Prepares a start state in which every row of the event table makes a visible difference. A
    // row that set a field to the value it already had would prove nothing.
    CCaptureDeviceStatus s = SampleUpdateStatus();
    s.AudioChannels[0].Enable = false;
    s.AudioOutChannels[0].Enable = false;
    s.SerialPorts[0].Enable = false;
    s.VideoChannels[0].Enable = false;
    // Events 77 and 11 are sent with index 0 and must store 0. The sample already holds 0 in both
    // default channels, so they are moved to other valid values first: 1 is the second video
    // channel and -1 is allowed as well.
    s.DefaultChannel = 1;
    s.AudioDefaultChannel = -1;
    return s;
}

// Takes the type as a plain integer and casts it, so that a loop can also run through type numbers
// without naming the enumerators.
SMonitorMessage MediaMessage(int32_t iType, int32_t iMediaType, int32_t iIndex)
{
    SMonitorMessage m;
    m.m_eType = static_cast<EMonitorMessageType>(iType);
    m.m_iMediaType = iMediaType;
    m.m_iIndex = iIndex;
    return m;
}

}  // namespace

// Applies each table row to a fresh status, then runs through the numbers from -2 to 90 that have
// no row. The set of types seen in the first loop decides which numbers the second one skips, so a
// new row moves its type from one check to the other by itself.
TEST(DeviceStatusUpdatesTest, EventTableEffects)
{
    std::set<int32_t> effective;
    for (const SEventCase& c : kEventCases) {
        effective.insert(c.iType);
        CCaptureDeviceStatus actual = FlagsClearedStatus();
        CCaptureDeviceStatus expected = actual;
        c.expect(expected);
        // The value is 4294967301, which is 2 to the power 32 plus 5. Integer fields keep the low
        // 32 bits and end up as 5, while boolean fields become true because the value is not zero.
        // Text fields take the name instead.
        actual.ApplyEvent(IndexedEvent(c.iType, 0, kHighAndFive, L"Missing"));
        EXPECT_TRUE(SameStatus(actual, expected)) << "event type " << c.iType;
        // Guards the table itself: if the expected change equalled the start state, the comparison
        // above would pass even for an event that is ignored.
        EXPECT_FALSE(SameStatus(actual, FlagsClearedStatus())) << "event type " << c.iType << " changed nothing";
    }
    // Every other type, inside the table's numbering and outside it, changes nothing.
    for (int32_t iType = -2; iType <= 90; ++iType) {
        // Gaps in the numbering, such as 6, 16 or 72, reach the code below and must leave the
        // status alone, just as the negative numbers do.
        if (effective.count(iType) != 0)
            continue;
        CCaptureDeviceStatus actual = FlagsClearedStatus();
        actual.ApplyEvent(IndexedEvent(iType, 0, kHighAndFive, L"Missing"));
        EXPECT_TRUE(SameStatus(actual, FlagsClearedStatus())) << "event type " << iType;
    }
}

// Repeats the table with bad indices. Index 3 is one past the longest list, the three phone
// entries, and the two extreme values would expose arithmetic on the index that overflows before
// the range check.
TEST(DeviceStatusUpdatesTest, EventIndexOutOfRangeChangesNothing)
{
    for (const SEventCase& c : kEventCases) {
        for (int32_t iIndex : {-1, 3, INT32_MIN, INT32_MAX}) {
            // Index -1 is a valid default channel; those two are tested apart.
            if ((c.iType == 11 || c.iType == 77) && iIndex == -1)
                continue;
            CCaptureDeviceStatus actual = FlagsClearedStatus();
            CCaptureDeviceStatus expected = actual;
            actual.ApplyEvent(IndexedEvent(c.iType, iIndex, kHighAndFive, L"Missing"));
            // These types set a value that exists once per device, so the index plays no part and
            // the change is still expected. Types 11 and 77 are missing here on purpose of their
            // meaning: for them the index is the new value, and it must name an existing channel.
            const bool bDeviceWide = c.iType == 1 || c.iType == 23 || c.iType == 24 || c.iType == 29 ||
                                     c.iType == 41 || (c.iType >= 48 && c.iType <= 50) || c.iType == 63 ||
                                     c.iType == 64;
            if (bDeviceWide)
                c.expect(expected);
            EXPECT_TRUE(SameStatus(actual, expected)) << "event type " << c.iType << " index " << iIndex;
        }
    }
}

// Walks through the limits of single event types. The steps share one status and build on each
// other, so a step moved elsewhere may start from a different value than its expectation assumes.
TEST(DeviceStatusUpdatesTest, EventValueRules)
{
    CCaptureDeviceStatus s;
    // Default channels accept -1 up to the count less one.
    s.AudioDefaultChannel = 4;
    // This status has no audio channels, so the count less one is -1 and the allowed range shrinks
    // to that single value. Index -1 replaces the 4, and index 0 is then refused.
    s.ApplyEvent(IndexedEvent(11, -1, 0));
    EXPECT_EQ(s.AudioDefaultChannel, -1);
    s.ApplyEvent(IndexedEvent(11, 0, 0));
    EXPECT_EQ(s.AudioDefaultChannel, -1);
    s = SampleUpdateStatus();
    // With two video channels the allowed values are -1, 0 and 1. Both neighbours of that range,
    // -2 and 2, must leave the earlier value in place.
    s.ApplyEvent(IndexedEvent(77, -2, 0));
    EXPECT_EQ(s.DefaultChannel, 0);
    s.ApplyEvent(IndexedEvent(77, 1, 0));
    EXPECT_EQ(s.DefaultChannel, 1);
    s.ApplyEvent(IndexedEvent(77, 2, 0));
    EXPECT_EQ(s.DefaultChannel, 1);

    // Restart period: negative values, and values whose kept low 32 bits
    // would be negative, are refused.
    s.RestartPeriod = 3600;
    s.ApplyEvent(IndexedEvent(64, 0, -1));
    EXPECT_EQ(s.RestartPeriod, 3600);
    // As a 64-bit number this is 2147483648 and thus positive, so a sign check on the whole value
    // would let it through. Its low 32 bits read as a signed number are INT32_MIN. High bits alone
    // are no reason to refuse: the event table sends 4294967301 and expects 5.
    s.ApplyEvent(IndexedEvent(64, 0, 0x80000000LL));
    EXPECT_EQ(s.RestartPeriod, 3600);
    s.ApplyEvent(IndexedEvent(64, 0, 0));
    EXPECT_EQ(s.RestartPeriod, 0);

    // A boolean is set from all 64 bits.
    s.GPSActive = false;
    // Bit 40 lies above the low 32 bits. Cutting the value down before testing it for zero would
    // give false here.
    s.ApplyEvent(IndexedEvent(1, 0, int64_t{1} << 40));
    EXPECT_TRUE(s.GPSActive);
    s.ApplyEvent(IndexedEvent(1, 0, 0));
    EXPECT_FALSE(s.GPSActive);

    // Kept as reported.
    s.ApplyEvent(IndexedEvent(41, 0, -7));
    // Unlike the restart period, the packet size has no lower limit, so a negative number is
    // stored unchanged.
    EXPECT_EQ(s.MaxPacketSize, -7);

    // Phone entry 1 of three goes; 0 and 2 stay in order.
    s = SampleUpdateStatus();
    s.ApplyEvent(IndexedEvent(65, 1, 0));
    ASSERT_EQ(s.PhoneEntries.size(), 2u);
    EXPECT_EQ(s.PhoneEntries[0].Name, L"a");
    EXPECT_EQ(s.PhoneEntries[1].Name, L"c");

    // Signal state names match exactly.
    s.ApplyEvent(IndexedEvent(73, 0, 0, L"missing"));
    // The event table sends "Missing" with a capital letter and gets the matching state; the
    // lower-case spelling matches no name.
    EXPECT_EQ(s.VideoChannels[0].SignalState, SignalStateUnknown);
    s.ApplyEvent(IndexedEvent(73, 0, 0, L"Detected"));
    EXPECT_EQ(s.VideoChannels[0].SignalState, SignalStateDetected);

    // The recording encoder stays out of it even with two encoders.
    const SVideoEncoderStatus recording = s.VideoChannels[0].RecordingEncoder;
    s.ApplyEvent(IndexedEvent(70, 0, 777));
    s.ApplyEvent(IndexedEvent(71, 0, 7));
    EXPECT_EQ(s.VideoChannels[0].RecordingEncoder, recording);
    EXPECT_EQ(s.VideoChannels[0].BroadcastEncoder.Bitrate, 777);
    EXPECT_EQ(s.VideoChannels[0].BroadcastEncoder.RequestedFramerate, 7);

    // An image size change leaves the size.
    s.ApplyEvent(IndexedEvent(72, 0, 640));
    EXPECT_EQ(s.VideoChannels[0].BroadcastEncoder.Width, 0);
}

// The media type picks the list: 11 the controls of the device itself, 1 video, 2 audio and 7
// audio-out channels. Then the index picks the channel and the control number the position in its
// list of texts. Types 3 and 13 have no such list here and are refused, as are positions outside a
// list.
TEST(DeviceStatusUpdatesTest, ControlValueChange)
{
    struct SCase {
        int32_t iMediaType;
        int32_t iIndex;
        int32_t iControl;
        const wchar_t* wszValue;
        bool bChanged;
    };
    const SCase cases[] = {
        {11, 99, 0, L"led=on", false},  // equal: no change; the index is not used
        {11, 99, 0, L"led=off", true},
        {11, 0, 1, L"x", false},
        {1, 1, 1, L"contrast=9", true},
        {1, 1, 2, L"x", false},
        {1, 2, 0, L"x", false},
        {1, -1, 0, L"x", false},
        {2, 0, 0, L"gain=4", true},
        {2, 0, -1, L"gain=4", false},
        {7, 0, 0, L"volume=5", true},
        {7, 0, 0, L"volume=4", false},
        {3, 0, 0, L"x", false},
        {13, 0, 0, L"x", false},
    };
    for (const SCase& c : cases) {
        CCaptureDeviceStatus s = SampleUpdateStatus();
        SMonitorMessage m = MediaMessage(MonitorMessageChannelControlValueChange, c.iMediaType, c.iIndex);
        m.m_iControl = c.iControl;
        m.m_valueText = c.wszValue;
        EXPECT_EQ(s.ApplyMonitorMessage(m), c.bChanged) << c.iMediaType << "/" << c.iIndex << "/" << c.iControl;
        // Ties the returned flag to the real effect in both directions: true with an untouched
        // status fails, and so does false with a changed one.
        EXPECT_EQ(SameStatus(s, SampleUpdateStatus()), !c.bChanged);
        if (c.bChanged) {
            // The lookup uses fixed positions, which fits because the video row that changes
            // something uses channel 1 and control 1 and the other changing rows use position 0. A
            // new changing row at another position needs this expression extended.
            const std::wstring& entry = c.iMediaType == 11  ? s.Controls[0]
                                        : c.iMediaType == 1 ? s.VideoChannels[1].Controls[1]
                                        : c.iMediaType == 2 ? s.AudioChannels[0].Controls[0]
                                                            : s.AudioOutChannels[0].Controls[0];
            EXPECT_EQ(entry, c.wszValue);
        }
    }
}

// Encoder controls need one more selector than channel controls: destination 0 is the broadcast
// encoder and 1 the recording encoder. One message object is reused and altered step by step, so
// each refusal depends on what the earlier steps left in it.
TEST(DeviceStatusUpdatesTest, EncoderControlValueChange)
{
    CCaptureDeviceStatus s = SampleUpdateStatus();
    SMonitorMessage m = MediaMessage(MonitorMessageEncoderControlValueChange, 1, 0);
    m.m_iMediaStreamDestination = 1;
    m.m_iControl = 0;
    m.m_valueText = L"gop=60";
    EXPECT_TRUE(s.ApplyMonitorMessage(m));
    EXPECT_EQ(s.VideoChannels[0].RecordingEncoder.EncoderControls[0], L"gop=60");
    EXPECT_EQ(s.VideoChannels[0].BroadcastEncoder.EncoderControls[0], L"gop=10");
    // The same message again finds its text already stored, so it reports no change.
    EXPECT_FALSE(s.ApplyMonitorMessage(m));
    m.m_iMediaStreamDestination = 2;
    // A text that is stored nowhere yet makes sure the refusal comes from destination 2 and not
    // from an equal value.
    m.m_valueText = L"gop=70";
    EXPECT_FALSE(s.ApplyMonitorMessage(m));
    // Goes back to a valid destination so that the media type is the one thing wrong.
    m.m_iMediaStreamDestination = 0;
    m.m_iMediaType = 2;
    EXPECT_FALSE(s.ApplyMonitorMessage(m));
    m.m_iMediaType = 1;
    // The encoder has a single control, so position 1 is the first one past the end.
    m.m_iControl = 1;
    EXPECT_FALSE(s.ApplyMonitorMessage(m));
}

// The two rates are judged separately: one below 1 keeps its old value while the other is still
// stored. For example, frame rate 0 with bitrate 512 turns 10 / 1000 into 10 / 512 and counts as a
// change, whereas -1 with -5 changes nothing.
TEST(DeviceStatusUpdatesTest, RatesMessageIgnoresRatesBelowOne)
{
    struct SCase {
        int32_t iDestination;
        int32_t iFrameRate;
        int32_t iBitrate;
        bool bChanged;
        int32_t iExpectedFrameRate;
        int32_t iExpectedBitrate;
    };
    // Broadcast starts at 10 fps / 1000, recording at 25 fps / 5000.
    const SCase cases[] = {
        {0, 0, 512, true, 10, 512},
        {0, 10, 1000, false, 10, 1000},
        {0, -1, -5, false, 10, 1000},
        {0, INT32_MIN, 1000, false, 10, 1000},
        {0, 1, 1, true, 1, 1},
        {1, 30, 0, true, 30, 5000},
        {1, 25, 5000, false, 25, 5000},
        {2, 30, 30, false, 0, 0},
        {-1, 30, 30, false, 0, 0},
    };
    for (const SCase& c : cases) {
        CCaptureDeviceStatus s = SampleUpdateStatus();
        // Channel 1 is addressed instead of 0, so code that ignored the index and took the first
        // channel would fail.
        SMonitorMessage m = MediaMessage(MonitorMessageChannelRatesChange, 1, 1);
        m.m_iMediaStreamDestination = c.iDestination;
        m.m_iFrameRate = c.iFrameRate;
        m.m_iBitrate = c.iBitrate;
        EXPECT_EQ(s.ApplyMonitorMessage(m), c.bChanged) << c.iDestination << " " << c.iFrameRate << " " << c.iBitrate;
        // Other destinations name no encoder, so the zeros in the expected columns of those rows
        // are fillers that are not compared.
        if (c.iDestination == 0 || c.iDestination == 1) {
            const SVideoEncoderStatus& e =
                c.iDestination == 0 ? s.VideoChannels[1].BroadcastEncoder : s.VideoChannels[1].RecordingEncoder;
            EXPECT_EQ(e.FrameRate, c.iExpectedFrameRate);
            EXPECT_EQ(e.Bitrate, c.iExpectedBitrate);
        }
        // The requested rates stay.
        EXPECT_EQ(s.VideoChannels[1].BroadcastEncoder.RequestedFramerate, 11);
        EXPECT_EQ(s.VideoChannels[1].BroadcastEncoder.RequestedBitrate, 1100);
        if (!c.bChanged) {
            EXPECT_TRUE(SameStatus(s, SampleUpdateStatus()));
        }
    }
    // Only video, only a channel that exists, only the three types.
    CCaptureDeviceStatus s = SampleUpdateStatus();
    SMonitorMessage m = MediaMessage(MonitorMessageChannelRatesChange, 2, 0);
    // No encoder in the sample runs at 99, so accepting any of the messages below would be
    // reported as a change.
    m.m_iFrameRate = 99;
    EXPECT_FALSE(s.ApplyMonitorMessage(m));
    m.m_iMediaType = 1;
    m.m_iIndex = 2;
    EXPECT_FALSE(s.ApplyMonitorMessage(m));
    for (int32_t iType = 0; iType < g_nMonitorMessageTypeNames; ++iType) {
        if (iType == 14 || iType == 15 || iType == 25)
            continue;
        // Channel, frame rate and text are all usable here, which leaves the type as the reason
        // for the refusal.
        SMonitorMessage other = MediaMessage(iType, 1, 0);
        other.m_iFrameRate = 99;
        other.m_valueText = L"x";
        EXPECT_FALSE(s.ApplyMonitorMessage(other)) << iType;
    }
    // The refused messages all went to the same status, so one comparison at the end covers them
    // together.
    EXPECT_TRUE(SameStatus(s, SampleUpdateStatus()));
}

// The packet carries the same four facts as the message but as unsigned numbers, so there is no
// "below zero" to ignore: 0 alone means that a rate stays. The stored fields are signed, which is
// why 0xFFFFFFFF comes back as -1 and 0x80000000 as INT32_MIN.
TEST(DeviceStatusUpdatesTest, RatesPacketIgnoresOnlyZero)
{
    struct SCase {
        int iPacketType;
        uint32_t dwChannel;
        uint32_t dwDestination;
        uint32_t dwFrameRate;
        uint32_t dwBitrate;
        bool bChanged;
        int32_t iExpectedFrameRate;
        int32_t iExpectedBitrate;
    };
    // Channel 1: broadcast 10 fps / 1000, recording 25 fps / 5000.
    const SCase cases[] = {
        {34, 1, 0, 0, 512, true, 10, 512},
        {34, 1, 0, 10, 1000, false, 10, 1000},
        // Unsigned: what a message would take as negative is a rate here.
        {34, 1, 0, 0xFFFFFFFFu, 0x80000000u, true, -1, INT32_MIN},
        {34, 1, 1, 30, 0, true, 30, 5000},
        {34, 1, 2, 30, 30, false, 0, 0},
        {34, 1, 0xFFFFFFFFu, 30, 30, false, 0, 0},
        {34, 2, 0, 30, 30, false, 0, 0},
        {34, 0xFFFFFFFFu, 0, 30, 30, false, 0, 0},  // index -1
        {35, 1, 0, 30, 30, false, 0, 0},
    };
    for (const SCase& c : cases) {
        CCaptureDeviceStatus s = SampleUpdateStatus();
        SBinaryPacketFields packet;
        // The row with type 35 is otherwise valid, so it shows that the packet type is checked
        // before the values are used.
        packet.m_bptPacketType = c.iPacketType;
        packet.m_dwValue1 = c.dwChannel;
        packet.m_dwValue2 = c.dwDestination;
        packet.m_dwValue3 = c.dwFrameRate;
        packet.m_dwValue4 = c.dwBitrate;
        EXPECT_EQ(s.ApplyChannelRatesPacket(packet), c.bChanged)
            << c.iPacketType << " " << c.dwChannel << " " << c.dwDestination;
        if (c.bChanged) {
            const SVideoEncoderStatus& e =
                c.dwDestination == 0 ? s.VideoChannels[1].BroadcastEncoder : s.VideoChannels[1].RecordingEncoder;
            EXPECT_EQ(e.FrameRate, c.iExpectedFrameRate);
            EXPECT_EQ(e.Bitrate, c.iExpectedBitrate);
        } else {
            EXPECT_TRUE(SameStatus(s, SampleUpdateStatus()));
        }
    }
    // After an unsigned rate is stored, the same packet is no change.
    CCaptureDeviceStatus s = SampleUpdateStatus();
    SBinaryPacketFields packet;
    packet.m_bptPacketType = CCaptureDeviceStatus::ChannelRatesPacketType;
    packet.m_dwValue1 = 0;
    packet.m_dwValue3 = 0xFFFFFFFFu;
    EXPECT_TRUE(s.ApplyChannelRatesPacket(packet));
    // The stored frame rate now reads -1 and must still count as equal to the 0xFFFFFFFF in the
    // packet. Otherwise each repeated packet would be reported as a change.
    EXPECT_FALSE(s.ApplyChannelRatesPacket(packet));
}

TEST(DeviceStatusUpdatesTest, MessagesAsTheyArriveInXML)
{
    // Read from the wire form, then applied: the text value and the
    // enumeration names reach the update.
    CCaptureDeviceStatus s = SampleUpdateStatus();
    SMonitorMessage control;
    // The media type "General" leads to the controls of the device itself, the list that number 11
    // selects in the table test above.
    ASSERT_TRUE(ReadRecordFromText(
        MessageFixture("<cvn:MonitorCommand cvn:Type=\"Channel Control Value Change\"><cvn:DeviceID>3</cvn:DeviceID>"
                       "<cvn:MediaType>General</cvn:MediaType><cvn:Index>0</cvn:Index><cvn:Control>0</cvn:Control>"
                       "<cvn:Value>led=blink</cvn:Value></cvn:MonitorCommand>"),
        L"cvn:MonitorCommand", control));
    EXPECT_TRUE(s.ApplyMonitorMessage(control));
    EXPECT_EQ(s.Controls[0], L"led=blink");

    SMonitorMessage rates;
    ASSERT_TRUE(ReadRecordFromText(
        MessageFixture("<cvn:MonitorCommand cvn:Type=\"Channel Rates Change\"><cvn:MediaType>Video</cvn:MediaType>"
                       "<cvn:Index>1</cvn:Index><cvn:MediaStreamDestination>Recording</cvn:MediaStreamDestination>"
                       "<cvn:Bitrate>6000</cvn:Bitrate><cvn:FrameRate>-3</cvn:FrameRate></cvn:MonitorCommand>"),
        L"cvn:MonitorCommand", rates));
    // The two rates part ways again after parsing: 6000 is stored, while -3 is below 1 and leaves
    // the recording frame rate at 25.
    EXPECT_TRUE(s.ApplyMonitorMessage(rates));
    EXPECT_EQ(s.VideoChannels[1].RecordingEncoder.Bitrate, 6000);
    EXPECT_EQ(s.VideoChannels[1].RecordingEncoder.FrameRate, 25);
}
