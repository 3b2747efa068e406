/*
 * Checks CCaptureDeviceRules in three roles: as a record written to XML and read back, as a set of
 * accessors that guard indexes and ranges, and as state that device events change. SampleRules
 * supplies rules far from the defaults, and many expected numbers below come from it. Reading
 * works on top of what the target already holds: lists are replaced, while other settings that the
 * text leaves out mostly stay. There are two written forms, the full one and a shorter one from
 * WriteDeviceRulesXML, and the closing tests look at both with external XML tools.
 */
#include "records/device/CaptureDeviceRules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "records/messages/CaptureDeviceEvent.h"
#include "records/tests/RecordTestSupport.h"

namespace {

const wchar_t* const kRulesElement = L"cvn:CaptureDeviceRules";
// A std::string, so that paths can be appended with "+" in the XPath checks.
const std::string kRoot = "/cvn:Message/cvn:CaptureDeviceRules";

// Gives the channels, streams and sensors different settings on purpose, so that a value stored at
// the wrong index is noticed. Changing a number here means changing the checks that repeat it.
CCaptureDeviceRules SampleRules()
{
    CCaptureDeviceRules rules;
    rules.DeviceID = -17;
    rules.PhoneTextMessages = {false, true, true, false, true, true, 125};
    // Both coordinates need more digits than "%g" gives: it would write them as 12.3457 and -180.
    rules.CentralLocation = {12.3456789012345, -179.99999999, 2500, true, false};
    // Has to come before the channel setters, which refuse an index beyond the current size. Their
    // results are not checked here, so a setter called too early would go unnoticed.
    rules.ResizeChannelRules(3);
    rules.SetMotionRectZone(0, true, 10, 9000, 20, 8000);
    rules.SetMotionSpacialThreshold(0, true, 123);
    rules.SetMotionLightThreshold(1, true, -4);
    rules.SetMotionOutputPort(1, 2, 0);
    rules.SetVideoChannelCameraPower(0, 3, 1);
    rules.SetVideoChannelRotation(2, 180);
    rules.AudioChannelsGrouping = AudioChannelsGroupingMultipleChannels;
    // Carries "<", ">", "&" and a quote in different fields, so each of these strings depends on
    // escaping.
    rules.SetMediaOutputStream(0, true, L"out <1>", L"rtsp://10.0.0.1/a&b", L"user", L"pa\"ss", 1, 0,
                               TransportProtocolUDP);
    // Index 1 is accepted only because stream 0 exists by now: a stream can be appended at the end
    // of the list but not beyond it.
    rules.SetMediaOutputStream(1, false, L"", L"", L"", L"", -1, -1, TransportProtocolAny);
    rules.SetMediaInputStream(0, true, L"in", L"rtmp://x", L"u", L"secret");
    // SetMediaInputStream takes no actions, so they are stored directly once the stream exists.
    rules.MediaStreams.InputStreams[0].VideoAction = ProcessingActionTranscode;
    rules.MediaStreams.InputStreams[0].AudioAction = ProcessingActionDisable;
    rules.SetMinPartialPower(0.15);
    // The last argument allows a new sensor entry. CPU is added first and gets both limits; Board
    // comes second with a maximum only, an order the XPath checks on entry 2 rely on.
    rules.SetMinimumTemperature(L"CPU", -20, true);
    rules.SetMaximumTemperature(L"CPU", 85, true);
    rules.SetMaximumTemperature(L"Board", 60, true);
    rules.SetPortWakeupMinutes(30);
    rules.SetCellularModemWakeup(false);
    rules.ForwardingRules = {{L"192.168.1.5", 8080, TransportProtocolTCP}, {L"host", 53, TransportProtocolUDP}};
    rules.Time = {false, false, true, true, L"Europe/Paris", L"ntp.example", 60};
    rules.LocalControl = {true, InitialOperationModeLowPower};
    return rules;
}

// Builds the message around WriteDeviceRulesXML by hand, because RecordMessageText writes the full
// form.
std::string MonitorsFormText(CCaptureDeviceRules& rules)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:Message", GetSystemXMLNamespaceURI());
    EXPECT_TRUE(rules.WriteDeviceRulesXML(root));
    std::string text;
    document.ToUTF8Text(text);
    return text;
}

} // namespace

TEST(CaptureDeviceRulesTest, DefaultRoundTripGivesTheDefaults)
{
    CCaptureDeviceRules source;
    CCaptureDeviceRules target;
    const std::string text = WriteAndReadBack(source, kRulesElement, target);
    EXPECT_EQ(target, source) << text;
    // Read over filled rules, only what the text leaves out survives.
    CCaptureDeviceRules filled = SampleRules();
    ASSERT_TRUE(ReadRecordFromText(text, kRulesElement, filled));
    // The default text holds neither this number nor the initial operation mode, so the sample's
    // 0.15 and Low Power survive the read. Once both are put back by hand, equality shows that all
    // else it compares was overwritten.
    filled.MinPartialPower = 0.3;
    filled.LocalControl.InitialOperationMode = InitialOperationModeOnline;
    EXPECT_EQ(filled, source);
    double value = 0;
    // With the limit not set the getter returns false, but it still hands out the stored number.
    EXPECT_FALSE(target.GetMinPartialPower(value));
    EXPECT_EQ(value, 0.3);
    EXPECT_EQ(source.GetKind(), 5);
    uint8_t** ppData = nullptr;
    EXPECT_EQ(source.GetAttachedData(&ppData), 0);
}

TEST(CaptureDeviceRulesTest, FullRoundTripKeepsEveryFieldAndCoordinatesExactly)
{
    CCaptureDeviceRules source = SampleRules();
    CCaptureDeviceRules target;
    const std::string text = WriteAndReadBack(source, kRulesElement, target);
    // TriggerActive never travels.
    EXPECT_EQ(target, source) << text;
    // Compared without a tolerance: the written digits must be enough to give back the very same
    // double.
    EXPECT_EQ(target.CentralLocation.Latitude, 12.3456789012345);
    EXPECT_EQ(target.CentralLocation.Longitude, -179.99999999);
    CCaptureDeviceRules copy;
    // Assigns to an object that already exists, so operator= is tested and not the copy
    // constructor. Unlike the XML form, it has to carry TriggerActive along.
    copy = source;
    copy.CentralLocation.TriggerActive = true;
    CCaptureDeviceRules again;
    again = copy;
    EXPECT_TRUE(again.CentralLocation.TriggerActive);
    EXPECT_EQ(again, copy);
}

TEST(CaptureDeviceRulesTest, ReadingEmptiesListsAndKeepsOtherAbsentParts)
{
    // Starts from filled rules, so that what the read clears can be told from what it leaves
    // alone.
    CCaptureDeviceRules target = SampleRules();
    const std::string text = MessageFixture(
        "<cvn:CaptureDeviceRules cvn:DeviceID=\"9\">"
        "<cvn:LocalControl cvn:Enable=\"False\" cvn:InitialOperationMode=\"Offline\"/>"
        "<cvn:AudioChannelRules cvn:AudioChannelsGrouping=\"Nonsense\"/>"
        "<cvn:Battery/>"
        "<cvn:Location><cvn:CentralLocation cvn:Latitude=\"12.3457\"/></cvn:Location>"
        "</cvn:CaptureDeviceRules>");
    ASSERT_TRUE(ReadRecordFromText(text, kRulesElement, target));
    EXPECT_EQ(target.DeviceID, 9);
    // The text has no MediaStreams element at all, yet both lists end up empty. Lists describe the
    // complete state, so old entries must not outlive a read.
    EXPECT_TRUE(target.MediaStreams.OutputStreams.empty());
    EXPECT_TRUE(target.MediaStreams.InputStreams.empty());
    EXPECT_TRUE(target.ForwardingRules.empty());
    EXPECT_TRUE(target.MotionChannelRules.empty());
    EXPECT_TRUE(target.VideoChannelRules.empty());
    EXPECT_TRUE(target.TemperatureLimits.empty());
    EXPECT_FALSE(target.LocalControl.Enable);
    // Neither "Offline" nor the grouping "Nonsense" is taken as a value, so the earlier settings
    // stay.
    EXPECT_EQ(target.GetInitialOperationMode(), InitialOperationModeLowPower);
    EXPECT_EQ(target.AudioChannelsGrouping, AudioChannelsGroupingMultipleChannels);
    // A Battery element without the attribute means that no limit is set, so the flag is cleared
    // and not kept like other absent settings.
    EXPECT_FALSE(target.MinPartialPowerSet);
    // The "%g" form is read as well; the other attributes stay.
    EXPECT_EQ(target.CentralLocation.Latitude, 12.3457);
    EXPECT_EQ(target.CentralLocation.Distance, 2500);
    EXPECT_EQ(target.Time.ZoneName, L"Europe/Paris");
    EXPECT_EQ(target.GetPortWakeupMinutes(), 30);
}

TEST(CaptureDeviceRulesTest, ReadingSetsFlagsFromPresence)
{
    CCaptureDeviceRules target;
    const std::string text = MessageFixture(
        "<cvn:CaptureDeviceRules>"
        "<cvn:MotionDetection><cvn:VMDChParamsVec>"
        "<cvn:VMDChParams cvn:MotionLightThreshold=\"7\"><cvn:RectZone cvn:XStart=\"-5\" cvn:XEnd=\"20000\"/>"
        "</cvn:VMDChParams><cvn:Other/><cvn:VMDChParams><cvn:OutputPort cvn:Index=\"4\"/></cvn:VMDChParams>"
        "</cvn:VMDChParamsVec></cvn:MotionDetection>"
        "<cvn:VideoChannelRules><cvn:VideoChannels>"
        "<cvn:VideoChannel cvn:PowerOnPortValue=\"5\" cvn:Rotation=\"90\"/>"
        "<cvn:VideoChannel cvn:CameraPowerPortIndex=\"2\" cvn:PowerOnPortValue=\"5\"/>"
        "</cvn:VideoChannels></cvn:VideoChannelRules>"
        "<cvn:TemperatureLimits><cvn:TemperatureLimitsEntry cvn:Name=\"A\" cvn:MaximumTemperature=\"9\"/>"
        "</cvn:TemperatureLimits>"
        "<cvn:MediaStreams><cvn:MediaInputStreams><cvn:MediaInputStream cvn:Enable=\"True\">"
        "<cvn:AudioChannel cvn:ProcessingAction=\"Native\"/></cvn:MediaInputStream></cvn:MediaInputStreams>"
        "<cvn:MediaOutputStreams><cvn:MediaOutputStream cvn:TransportProtocol=\"SCTP\"/></cvn:MediaOutputStreams>"
        "</cvn:MediaStreams>"
        "<cvn:Battery cvn:MinPartialPower=\"0.5\"/>"
        "</cvn:CaptureDeviceRules>");
    ASSERT_TRUE(ReadRecordFromText(text, kRulesElement, target));
    // The unknown element between the two channels is passed over and takes up no index.
    ASSERT_EQ(target.MotionChannelRules.size(), 2u);
    EXPECT_EQ(target.MotionChannelRules[0].Flags, MOTION_RULE_LIGHT_THRESHOLD | MOTION_RULE_RECT_ZONE);
    // YStart and YEnd are missing and come out as 0 and -1. SetMotionRectZone would refuse this
    // zone, since its bounds are not applied when reading.
    EXPECT_EQ(target.MotionChannelRules[0].RectZone, (SRectZone{-5, 20000, 0, -1}));  // stored as read
    // The output port has no flag of its own, so a channel with just a port still has Flags 0. Its
    // absent detection value reads as 1.
    EXPECT_EQ(target.MotionChannelRules[1].Flags, 0u);
    EXPECT_EQ(target.MotionChannelRules[1].OutputPort, (SMotionOutputPort{4, 1}));
    ASSERT_EQ(target.VideoChannelRules.size(), 2u);
    // The power value of 5 is dropped because no port index comes with it: the pair counts only
    // when the index is there. The rotation is read independently of it.
    EXPECT_EQ(target.VideoChannelRules[0], (SVideoChannelRule{0, -1, 0, 90}));
    EXPECT_EQ(target.VideoChannelRules[1], (SVideoChannelRule{VIDEO_RULE_CAMERA_POWER, 2, 5, 0}));
    int32_t value = 0;
    // Each limit has its own flag, so an entry with a maximum alone reports no minimum.
    EXPECT_FALSE(target.GetMinimumTemperature(L"A", value));
    EXPECT_TRUE(target.GetMaximumTemperature(L"A", value));
    EXPECT_EQ(value, 9);
    // The stream has no VideoChannel element, so its video action falls back to forwarding as is.
    EXPECT_EQ(target.GetMediaInputVideoAction(0), ProcessingActionForwardAsIs);
    EXPECT_EQ(target.GetMediaInputAudioAction(0), ProcessingActionNative);
    ASSERT_EQ(target.MediaStreams.OutputStreams.size(), 1u);
    // An unknown protocol name does not fail the read. It leaves the stream with any protocol
    // allowed.
    EXPECT_EQ(target.MediaStreams.OutputStreams[0].TransportProtocol, TransportProtocolAny);
    double power = 0;
    EXPECT_TRUE(target.GetMinPartialPower(power));
    EXPECT_EQ(power, 0.5);
}

// A cut text is no document: the read is refused and every field keeps its
// default. Only a cut after the root's end tag still reads the whole record.
TEST(CaptureDeviceRulesTest, TruncatedTextNeverReadsPastTheEnd)
{
    CCaptureDeviceRules source = SampleRules();
    const std::string text = RecordMessageText(source);
    CCaptureDeviceRules defaults;
    const std::string defaultText = RecordMessageText(defaults);
    const size_t rootEnd = text.rfind("</cvn:Message>");
    ASSERT_NE(rootEnd, std::string::npos);
    for (size_t cut = 0; cut < text.size(); ++cut) {
        CCaptureDeviceRules target;
        const bool bRead = ReadRecordFromText(text.substr(0, cut), kRulesElement, target);
        // The end tag is 14 characters long. A cut at rootEnd + 13 lacks only its ">" and must be
        // refused, while one at rootEnd + 14 leaves a whole document.
        if (cut < rootEnd + std::strlen("</cvn:Message>")) {
            EXPECT_FALSE(bRead) << cut;
            // Comparing with the text of default rules shows that a refused read has not filled
            // some of the written fields on its way.
            EXPECT_EQ(RecordMessageText(target), defaultText) << cut;
        } else {
            EXPECT_TRUE(bRead) << cut;
            EXPECT_EQ(RecordMessageText(target), text) << cut;
        }
    }
}

TEST(CaptureDeviceRulesTest, MotionRectZoneChecksItsBounds)
{
    struct SCase {
        int32_t xStart, xEnd, yStart, yEnd;
        bool expected;
    };
    // On each axis the rule is 0 <= start < end <= 10000. A zone from 5 to 5 has no width and
    // fails, while 9999 to 10000 is the narrowest kind that passes.
    const SCase cases[] = {
        {0, 10000, 0, 10000, true}, {5, 5, 0, 10, false},   {0, 10001, 0, 10, false}, {-1, 10, 0, 10, false},
        {0, 10, -1, 10, false},     {0, 10, 0, 10001, false}, {0, 10, 10, 10, false}, {9999, 10000, 0, 1, true},
    };
    for (const SCase& c : cases) {
        CCaptureDeviceRules rules;
        rules.ResizeChannelRules(1);
        // Stores a valid zone first, so that after a refused call the getter can prove that the
        // old zone is still in place.
        ASSERT_TRUE(rules.SetMotionRectZone(0, true, 1, 2, 3, 4));
        EXPECT_EQ(rules.SetMotionRectZone(0, true, c.xStart, c.xEnd, c.yStart, c.yEnd), c.expected) << c.xStart;
        int32_t a = 0, b = 0, d = 0, e = 0;
        ASSERT_TRUE(rules.GetMotionRectZone(0, a, b, d, e));
        if (c.expected)
            EXPECT_EQ((SRectZone{a, b, d, e}), (SRectZone{c.xStart, c.xEnd, c.yStart, c.yEnd}));
        else
            EXPECT_EQ((SRectZone{a, b, d, e}), (SRectZone{1, 2, 3, 4}));
    }
    CCaptureDeviceRules rules;
    rules.ResizeChannelRules(1);
    // With one channel, index 1 is the first one out of range.
    EXPECT_FALSE(rules.SetMotionRectZone(1, true, 0, 10, 0, 10));
    // Switching a zone off ignores the bounds: four zeros would be refused if the zone were being
    // enabled.
    EXPECT_TRUE(rules.SetMotionRectZone(0, false, 0, 0, 0, 0));
    int32_t a = 0, b = 0, d = 0, e = 0;
    EXPECT_FALSE(rules.GetMotionRectZone(0, a, b, d, e));
}

TEST(CaptureDeviceRulesTest, MediaStreamsAppendReplaceAndRefuse)
{
    CCaptureDeviceRules rules;
    // Valid indexes run from 0 to the size of the list, where the size itself appends. The list is
    // empty here, so 1 would leave a gap and is refused.
    EXPECT_FALSE(rules.SetMediaOutputStream(1, true, L"a", L"", L"", L"", 0, 0, TransportProtocolTCP));
    EXPECT_FALSE(rules.SetMediaOutputStream(-1, true, L"a", L"", L"", L"", 0, 0, TransportProtocolTCP));
    EXPECT_TRUE(rules.SetMediaOutputStream(0, true, L"a", L"", L"", L"", 0, 0, TransportProtocolTCP));
    // Index 0 is taken by now, so this replaces the stream in place and the list keeps one entry.
    EXPECT_TRUE(rules.SetMediaOutputStream(0, false, L"b", L"addr", L"u", L"p", 2, 3, TransportProtocolUDP));
    ASSERT_EQ(rules.MediaStreams.OutputStreams.size(), 1u);
    bool enable = true;
    std::wstring name, address, user, password;
    int32_t video = 0, audio = 0;
    ETransportProtocol protocol = TransportProtocolAny;
    EXPECT_TRUE(rules.GetMediaOutputStream(0, enable, name, address, user, password, video, audio, protocol));
    EXPECT_EQ(name, L"b");
    EXPECT_EQ(password, L"p");
    EXPECT_EQ(audio, 3);
    EXPECT_EQ(protocol, TransportProtocolUDP);
    EXPECT_FALSE(rules.GetMediaOutputStream(1, enable, name, address, user, password, video, audio, protocol));
    EXPECT_FALSE(rules.RemoveMediaOutputStream(1));
    EXPECT_TRUE(rules.RemoveMediaOutputStream(0));

    EXPECT_TRUE(rules.SetMediaInputStream(0, true, L"in", L"", L"", L""));
    EXPECT_EQ(rules.GetMediaInputVideoAction(0), ProcessingActionForwardAsIs);
    rules.MediaStreams.InputStreams[0].VideoAction = ProcessingActionNative;
    // Setting an existing input stream again changes its name and the rest but keeps its
    // processing actions, which the setter does not receive.
    EXPECT_TRUE(rules.SetMediaInputStream(0, true, L"in2", L"", L"", L""));
    EXPECT_EQ(rules.GetMediaInputVideoAction(0), ProcessingActionNative);
    EXPECT_TRUE(rules.SetMediaInputStream(1, false, L"off", L"", L"", L""));
    // A disabled stream answers Disable, the same answer that index 7 gets with no stream behind
    // it. Callers cannot tell the two apart from this result.
    EXPECT_EQ(rules.GetMediaInputAudioAction(1), ProcessingActionDisable);
    EXPECT_EQ(rules.GetMediaInputAudioAction(7), ProcessingActionDisable);
    EXPECT_FALSE(rules.IsMediaInputStreamEnabled(-1));
    EXPECT_EQ(rules.CountEnabledMediaInputStreams(), 1);
}

TEST(CaptureDeviceRulesTest, TemperatureLimitsBySensorName)
{
    CCaptureDeviceRules rules;
    // With false as the last argument an unknown sensor is refused, and no entry is left behind.
    EXPECT_FALSE(rules.SetMinimumTemperature(L"CPU", 5, false));
    EXPECT_TRUE(rules.TemperatureLimits.empty());
    EXPECT_TRUE(rules.SetMinimumTemperature(L"CPU", 5, true));
    ASSERT_EQ(rules.TemperatureLimits.size(), 1u);
    EXPECT_EQ(rules.TemperatureLimits[0], (STemperatureLimitsEntry{TEMPERATURE_LIMIT_MINIMUM, L"CPU", 5, 0}));
    // The result tells whether something changed: setting 5 over 5 gives false, and 6 on the next
    // line gives true.
    EXPECT_FALSE(rules.SetMinimumTemperature(L"CPU", 5, false));
    EXPECT_TRUE(rules.SetMinimumTemperature(L"CPU", 6, false));
    // The stored maximum already is 0, so comparing numbers alone would report no change. Turning
    // the limit on counts as one.
    EXPECT_TRUE(rules.SetMaximumTemperature(L"CPU", 0, false));  // bit was clear
    int32_t value = 0;
    // Sensor names are compared with case, so "cpu" does not find "CPU".
    EXPECT_FALSE(rules.GetMinimumTemperature(L"cpu", value));
    // Clearing takes away the minimum only. The entry has to stay, because it still holds the
    // maximum.
    EXPECT_TRUE(rules.ClearMinimumTemperature(L"CPU"));
    EXPECT_FALSE(rules.GetMinimumTemperature(L"CPU", value));
    EXPECT_TRUE(rules.GetMaximumTemperature(L"CPU", value));
    EXPECT_EQ(rules.TemperatureLimits.size(), 1u);
}

TEST(CaptureDeviceRulesTest, ChannelRuleAccessors)
{
    CCaptureDeviceRules rules;
    // A negative count is treated as zero instead of being converted to a huge unsigned size.
    rules.ResizeChannelRules(-3);
    EXPECT_TRUE(rules.MotionChannelRules.empty());
    // One call sizes the motion and the video rules together, so both lists share the same channel
    // indexes.
    rules.ResizeChannelRules(2);
    EXPECT_EQ(rules.VideoChannelRules.size(), 2u);
    // Starts both outputs at 7 to show that the getter writes -1 and 0 even when it returns false.
    int32_t port = 7, value = 7;
    EXPECT_FALSE(rules.GetVideoChannelCameraPower(0, port, value));
    EXPECT_EQ(port, -1);
    EXPECT_EQ(value, 0);
    EXPECT_TRUE(rules.SetVideoChannelCameraPower(1, 4, 1));
    EXPECT_TRUE(rules.GetVideoChannelCameraPower(1, port, value));
    EXPECT_EQ(port, 4);
    // Port -1 is accepted and means no port: the call succeeds and switches camera power off for
    // the channel.
    EXPECT_TRUE(rules.SetVideoChannelCameraPower(1, -1, 1));
    EXPECT_FALSE(rules.GetVideoChannelCameraPower(1, port, value));
    EXPECT_FALSE(rules.GetVideoChannelCameraPower(2, port, value));
    // A channel out of range gives -1, which stays distinct from the 0 of a channel without
    // rotation.
    EXPECT_EQ(rules.GetVideoChannelRotation(2), -1);
    EXPECT_FALSE(rules.HasVideoRotation());
    EXPECT_TRUE(rules.SetVideoChannelRotation(1, 270));
    EXPECT_TRUE(rules.HasVideoRotation());
    rules.ClearVideoRotations();
    EXPECT_FALSE(rules.HasVideoRotation());
    int32_t index = 0, detection = 0;
    // Unlike camera power, an output port that was never set still gives true, with index -1 and
    // detection value 1. False is left for a bad channel, as the last check shows.
    EXPECT_TRUE(rules.GetMotionOutputPort(0, index, detection));
    EXPECT_EQ(index, -1);
    EXPECT_EQ(detection, 1);
    EXPECT_FALSE(rules.GetMotionOutputPort(2, index, detection));
}

TEST(CaptureDeviceRulesTest, DeviceEventTable)
{
    // One row describes an event and a check of the rules after it. The checks are plain function
    // pointers, which lambdas convert to only as long as they capture nothing.
    struct SCase {
        ECaptureDeviceEventType type;
        int32_t index;
        int64_t value;
        const wchar_t* name;
        void (*check)(const CCaptureDeviceRules&);
    };
    // Event values are 64 bits wide and used in two ways. Switches look at the whole value: 1LL <<
    // 40 turns a message on although its low 32 bits are zero. Numbers take the low 32 bits: (7LL
    // << 32) + 90 gives 90. A minimum for the unknown sensor GPU adds no entry, so the two from
    // SampleRules remain.
    const SCase cases[] = {
        {CaptureDeviceEventMinimalPartialBatteryPowerChange, 0, 0, L"",
         [](const CCaptureDeviceRules& r) { EXPECT_TRUE(r.MinPartialPowerSet); EXPECT_EQ(r.MinPartialPower, 0.25); }},
        {CaptureDeviceEventMinimalPartialBatteryPowerDisabled, 0, 0, L"",
         [](const CCaptureDeviceRules& r) { EXPECT_FALSE(r.MinPartialPowerSet); EXPECT_EQ(r.MinPartialPower, 0.15); }},
        {CaptureDeviceEventDistanceTriggerDisabled, 0, 0, L"",
         [](const CCaptureDeviceRules& r) {
             EXPECT_FALSE(r.CentralLocation.Enable);
             // Disabling the rule must also drop an active trigger, which the loop below raises
             // before it applies the event.
             EXPECT_FALSE(r.CentralLocation.TriggerActive);
         }},
        {CaptureDeviceEventDistanceTriggerActive, 0, 1LL << 32, L"",
         [](const CCaptureDeviceRules& r) { EXPECT_TRUE(r.CentralLocation.TriggerActive); }},
        {CaptureDeviceEventMediaOutputStreamRemoved, 0, 0, L"",
         [](const CCaptureDeviceRules& r) {
             // The former stream 1 has moved down to index 0, and its empty name tells it from
             // "out <1>". A failed ASSERT leaves just this lambda, so the loop goes on with the
             // next row.
             ASSERT_EQ(r.MediaStreams.OutputStreams.size(), 1u);
             EXPECT_EQ(r.MediaStreams.OutputStreams[0].Name, L"");
         }},
        {CaptureDeviceEventMediaOutputStreamRemoved, 5, 0, L"",
         [](const CCaptureDeviceRules& r) { EXPECT_EQ(r.MediaStreams.OutputStreams.size(), 2u); }},
        {CaptureDeviceEventMediaOutputStreamsRemoved, 0, 0, L"",
         [](const CCaptureDeviceRules& r) { EXPECT_TRUE(r.MediaStreams.OutputStreams.empty()); }},
        {CaptureDeviceEventMinimalTemperatureChange, 0, 0x100000000LL - 30, L"CPU",
         [](const CCaptureDeviceRules& r) {
             int32_t v = 0;
             EXPECT_TRUE(r.GetMinimumTemperature(L"CPU", v));
             // The event carries 4294967266, whose low 32 bits read as a signed number are -30.
             EXPECT_EQ(v, -30);
         }},
        {CaptureDeviceEventMinimalTemperatureChange, 0, 3, L"GPU",
         [](const CCaptureDeviceRules& r) { EXPECT_EQ(r.TemperatureLimits.size(), 2u); }},
        {CaptureDeviceEventMinimalTemperatureRemoved, 0, 0, L"CPU",
         [](const CCaptureDeviceRules& r) {
             int32_t v = 0;
             EXPECT_FALSE(r.GetMinimumTemperature(L"CPU", v));
         }},
        {CaptureDeviceEventMaximalTemperatureChange, 0, 70, L"Board",
         [](const CCaptureDeviceRules& r) {
             int32_t v = 0;
             EXPECT_TRUE(r.GetMaximumTemperature(L"Board", v));
             EXPECT_EQ(v, 70);
         }},
        {CaptureDeviceEventMaximalTemperatureRemoved, 0, 0, L"Board",
         [](const CCaptureDeviceRules& r) {
             int32_t v = 0;
             EXPECT_FALSE(r.GetMaximumTemperature(L"Board", v));
             // Board had no other limit, yet its entry stays in the list. Removing a limit clears
             // a flag and does not shrink the list.
             EXPECT_EQ(r.TemperatureLimits.size(), 2u);
         }},
        {CaptureDeviceEventTextPhoneMinimalTime, 0, (7LL << 32) + 90, L"",
         [](const CCaptureDeviceRules& r) { EXPECT_EQ(r.PhoneTextMessages.MinimalTime, 90); }},
        {CaptureDeviceEventTextPhoneOnContactAlarm, 0, 1LL << 40, L"",
         [](const CCaptureDeviceRules& r) { EXPECT_TRUE(r.PhoneTextMessages.SendOnContactAlarm); }},
        {CaptureDeviceEventTextPhoneOnMotionDetection, 0, 0, L"",
         [](const CCaptureDeviceRules& r) { EXPECT_FALSE(r.PhoneTextMessages.SendOnMotionDetection); }},
        {CaptureDeviceEventTextPhoneOnLocationEvent, 0, 0, L"",
         [](const CCaptureDeviceRules& r) { EXPECT_FALSE(r.PhoneTextMessages.SendOnLocationEvent); }},
        {CaptureDeviceEventTextPhoneOnLowBattery, 0, 1, L"",
         [](const CCaptureDeviceRules& r) { EXPECT_TRUE(r.PhoneTextMessages.SendOnBatteryEvent); }},
        {CaptureDeviceEventTextPhoneOnBadTemperature, 0, 0, L"",
         [](const CCaptureDeviceRules& r) { EXPECT_FALSE(r.PhoneTextMessages.SendOnTemperatureEvent); }},
        {CaptureDeviceEventTextPhoneOnStorageEvent, 0, 0, L"",
         [](const CCaptureDeviceRules& r) { EXPECT_FALSE(r.PhoneTextMessages.SendOnStorageEvent); }},
        {CaptureDeviceEventVideoFrameRotationChange, 1, 90, L"",
         [](const CCaptureDeviceRules& r) { EXPECT_EQ(r.GetVideoChannelRotation(1), 90); }},
        {CaptureDeviceEventVideoFrameRotationChange, 9, 90, L"",
         [](const CCaptureDeviceRules& r) { EXPECT_FALSE(r.HasVideoRotation() && r.GetVideoChannelRotation(1) == 90); }},
        {CaptureDeviceEventVMDSpacialThresholdChange, 0, -1, L"",
         [](const CCaptureDeviceRules& r) {
             int32_t v = 0;
             // A negative threshold in an event switches the threshold off.
             EXPECT_FALSE(r.GetMotionSpacialThreshold(0, v));
         }},
        {CaptureDeviceEventVMDSpacialThresholdChange, 0, 0, L"",
         [](const CCaptureDeviceRules& r) {
             // Starts at 9 to show that 0 is really handed out: zero is a valid threshold and does
             // not mean off.
             int32_t v = 9;
             EXPECT_TRUE(r.GetMotionSpacialThreshold(0, v));
             EXPECT_EQ(v, 0);
         }},
        {CaptureDeviceEventVMDLightThresholdChange, 1, -5, L"",
         [](const CCaptureDeviceRules& r) {
             int32_t v = 0;
             // SampleRules stored -4 here as an enabled threshold through the setter. The rule
             // that a negative value means off belongs to the events.
             EXPECT_FALSE(r.GetMotionLightThreshold(1, v));
         }},
        {CaptureDeviceEventVMDLightThresholdChange, 2, 44, L"",
         [](const CCaptureDeviceRules& r) {
             int32_t v = 0;
             // Channel 2 had no light threshold, so the event has to enable it as well as store
             // the number.
             EXPECT_TRUE(r.GetMotionLightThreshold(2, v));
             EXPECT_EQ(v, 44);
         }},
    };
    for (const SCase& c : cases) {
        // Adds the event type to each failure message, since the checks do not know which row they
        // belong to.
        SCOPED_TRACE(static_cast<int>(c.type));
        // Fresh rules for each row, so no event builds on the result of an earlier one.
        CCaptureDeviceRules rules = SampleRules();
        rules.CentralLocation.TriggerActive = true;
        SCaptureDeviceEvent event = IndexedEvent(c.type, c.index, c.value, c.name);
        // Given to every row, but the partial power change is the one that takes it. The row that
        // disables the limit expects the old 0.15, so there the number must be ignored.
        event.m_dRealValue = 0.25;
        // True means that the type is one the rules handle, not that something changed: removing
        // stream 5 or rotating channel 9 finds nothing to act on and still returns true.
        EXPECT_TRUE(rules.ApplyDeviceEvent(event));
        c.check(rules);
    }
    CCaptureDeviceRules rules = SampleRules();
    const CCaptureDeviceRules before = rules;
    // A type the rules do not handle returns false and must leave them untouched.
    EXPECT_FALSE(rules.ApplyDeviceEvent(IndexedEvent(CaptureDeviceEventGlobalTimeSupport, 0, 1)));
    EXPECT_EQ(rules, before);
}

TEST(CaptureDeviceRulesTest, CentralLocationDistance)
{
    SCentralLocationRule rule;
    rule.Latitude = 0;
    rule.Longitude = 10;
    // One degree counts as 111120, so 0.5 degrees give 55560.
    rule.Distance = 55560;  // exactly half a degree of latitude
    bool inside = false;
    EXPECT_EQ(rule.DistanceFrom(0, 10, inside), 0.0);
    EXPECT_TRUE(inside);
    EXPECT_EQ(rule.DistanceFrom(0.5, 10, inside), 55560.0);
    // The limit itself is no longer inside: at a distance of 55560 with Distance 55560, inside is
    // false and IsOutside is true once the rule is enabled.
    EXPECT_FALSE(inside);
    EXPECT_FALSE(rule.IsOutside(0.5, 10));  // disabled
    rule.Enable = true;
    EXPECT_TRUE(rule.IsOutside(0.5, 10));
    // A quarter of a degree is 27780, well below the limit.
    EXPECT_FALSE(rule.IsOutside(0.25, 10));
    // A position that is not a number counts as outside. Comparisons such as < and >= are false
    // for NaN, so turning the test in IsOutside around could silently change this result.
    EXPECT_TRUE(rule.IsOutside(std::nan(""), 10));

    // Across the 180th meridian the short way round counts.
    rule.Latitude = 60;
    rule.Longitude = 179.9;
    rule.Distance = 12000;
    // The longitudes differ by 359.8 degrees when simply subtracted, but by 0.2 the short way. At
    // latitude 60 the cosine halves the length of a degree, so the distance is 0.2 * 111120 * 0.5
    // = 11112, which is inside 12000.
    const double distance = rule.DistanceFrom(60, -179.9, inside);
    EXPECT_NEAR(distance, 0.2 * 111120 * std::cos(60 * M_PI / 180), 1e-6);
    EXPECT_TRUE(inside);
    EXPECT_FALSE(rule.IsOutside(60, -179.9));
}

TEST(Interop_xmllint, CaptureDeviceRulesAreWellFormed)
{
    REQUIRE_TOOL("xmllint");
    CCaptureDeviceRules rules = SampleRules();
    ExpectXmllintAccepts(RecordMessageText(rules));
    ExpectXmllintAccepts(MonitorsFormText(rules));
}

TEST(Interop_xmlstarlet, CaptureDeviceRulesDefaults)
{
    REQUIRE_TOOL("xmlstarlet");
    CCaptureDeviceRules rules;
    const std::string text = RecordMessageText(rules);
    // Fixes the order of the elements and shows what defaults leave out: Battery has no attribute
    // and LocalControl no initial mode. A new element or attribute in the full form has to be
    // added here.
    EXPECT_EQ(XmlstarletOutline(text),
              "cvn:Message\n"
              "cvn:CaptureDeviceRules @cvn:DeviceID\n"
              "cvn:MediaStreams\ncvn:MediaOutputStreams\ncvn:MediaInputStreams\n"
              "cvn:Ports\ncvn:PortWakeup @cvn:Minutes\ncvn:CellularModem @cvn:Enable\n"
              "cvn:ForwardingRules @__merge_options\n"
              "cvn:PhoneTextMessages @cvn:MinimalTime @cvn:SendOnBatteryEvent @cvn:SendOnContactAlarm "
              "@cvn:SendOnLocationEvent @cvn:SendOnMotionDetection @cvn:SendOnTemperatureEvent @cvn:Storage\n"
              "cvn:Location\ncvn:CentralLocation @cvn:Distance @cvn:Enable @cvn:Latitude @cvn:Longitude\n"
              "cvn:MotionDetection\ncvn:VMDChParamsVec\n"
              "cvn:VideoChannelRules\ncvn:VideoChannels\n"
              "cvn:Battery\n"
              "cvn:TemperatureLimits\n"
              "cvn:LocalControl @cvn:Enable\n"
              "cvn:AudioChannelRules @cvn:AudioChannelsGrouping\n"
              "cvn:Time\ncvn:Synchronization @cvn:NTP\ncvn:Location @cvn:Enable\n"
              "cvn:NTP @cvn:Enable @cvn:ServerAddress\ncvn:Zone @cvn:DST @cvn:Minutes @cvn:Name\n");
    const struct {
        const char* path;
        const char* value;
    } values[] = {
        {"/@cvn:DeviceID", "0"},
        {"/cvn:Ports/cvn:PortWakeup/@cvn:Minutes", "-1"},
        {"/cvn:Ports/cvn:CellularModem/@cvn:Enable", "True"},
        {"/cvn:PhoneTextMessages/@cvn:SendOnContactAlarm", "True"},
        {"/cvn:PhoneTextMessages/@cvn:SendOnMotionDetection", "True"},
        {"/cvn:PhoneTextMessages/@cvn:SendOnLocationEvent", "False"},
        {"/cvn:PhoneTextMessages/@cvn:SendOnBatteryEvent", "False"},
        {"/cvn:PhoneTextMessages/@cvn:SendOnTemperatureEvent", "False"},
        {"/cvn:PhoneTextMessages/@cvn:Storage", "False"},
        {"/cvn:PhoneTextMessages/@cvn:MinimalTime", "60"},
        {"/cvn:Location/cvn:CentralLocation/@cvn:Enable", "False"},
        {"/cvn:Location/cvn:CentralLocation/@cvn:Latitude", "0"},
        {"/cvn:Location/cvn:CentralLocation/@cvn:Longitude", "0"},
        {"/cvn:Location/cvn:CentralLocation/@cvn:Distance", "1000"},
        {"/cvn:LocalControl/@cvn:Enable", "False"},
        {"/cvn:AudioChannelRules/@cvn:AudioChannelsGrouping", "Fixed"},
        {"/cvn:Time/cvn:Synchronization/@cvn:NTP", "True"},
        {"/cvn:Time/cvn:Synchronization/cvn:Location/@cvn:Enable", "False"},
        {"/cvn:Time/cvn:NTP/@cvn:Enable", "True"},
        {"/cvn:Time/cvn:NTP/@cvn:ServerAddress", "pool.ntp.org"},
        {"/cvn:Time/cvn:Zone/@cvn:Name", ""},
        {"/cvn:Time/cvn:Zone/@cvn:Minutes", "0"},
        {"/cvn:Time/cvn:Zone/@cvn:DST", "False"},
    };
    // Each path continues kRoot, so the first row reads the device id of the rules element itself.
    for (const auto& v : values)
        EXPECT_EQ(XmlstarletValue(text, kRoot + v.path), v.value) << v.path;
}

TEST(Interop_xmlstarlet, CaptureDeviceRulesFilled)
{
    REQUIRE_TOOL("xmlstarlet");
    CCaptureDeviceRules rules = SampleRules();
    rules.CentralLocation.Latitude = 12.345678;
    // 9 stands for a number without a protocol name. The writer must then leave out the attribute,
    // which the count of 0 below confirms.
    rules.MediaStreams.OutputStreams[1].TransportProtocol = static_cast<ETransportProtocol>(9);
    const std::string text = RecordMessageText(rules);
    // The centre keeps every digit, not "%g"'s 12.3457.
    EXPECT_EQ(XmlstarletValue(text, kRoot + "/cvn:Location/cvn:CentralLocation/@cvn:Latitude"), "12.345678");
    EXPECT_EQ(XmlstarletValue(text, kRoot + "/cvn:Location/cvn:CentralLocation/@cvn:Longitude"), "-179.99999999");
    EXPECT_EQ(XmlstarletValue(text, kRoot + "/cvn:Battery/@cvn:MinPartialPower"), "0.15");
    EXPECT_EQ(XmlstarletValue(text, kRoot + "/cvn:LocalControl/@cvn:InitialOperationMode"), "Low Power");
    const std::string outputs = kRoot + "/cvn:MediaStreams/cvn:MediaOutputStreams/cvn:MediaOutputStream";
    // XPath counts from 1, so [1] is stream 0 of SampleRules. The channel and sensor checks below
    // are shifted in the same way.
    EXPECT_EQ(XmlstarletValue(text, outputs + "[1]/@cvn:TransportProtocol"), "UDP");
    EXPECT_EQ(XmlstarletValue(text, "count(" + outputs + "[2]/@cvn:TransportProtocol)"), "0");
    EXPECT_EQ(XmlstarletValue(text, outputs + "[1]/@cvn:Password"), "pa\"ss");
    const std::string input = kRoot + "/cvn:MediaStreams/cvn:MediaInputStreams/cvn:MediaInputStream";
    EXPECT_EQ(XmlstarletValue(text, input + "/cvn:VideoChannel/@cvn:ProcessingAction"), "Transcode");
    EXPECT_EQ(XmlstarletValue(text, input + "/cvn:AudioChannel/@cvn:ProcessingAction"), "Disable");
    const std::string motion = kRoot + "/cvn:MotionDetection/cvn:VMDChParamsVec/cvn:VMDChParams";
    EXPECT_EQ(XmlstarletValue(text, "count(" + motion + ")"), "3");
    EXPECT_EQ(XmlstarletValue(text, motion + "[1]/@cvn:MotionSpacialThreshold"), "123");
    // Settings that are not enabled are left out instead of being written with a default, because
    // the reader takes their presence as the flag.
    EXPECT_EQ(XmlstarletValue(text, "count(" + motion + "[1]/@cvn:MotionLightThreshold)"), "0");
    EXPECT_EQ(XmlstarletValue(text, motion + "[1]/cvn:RectZone/@cvn:XEnd"), "9000");
    // Channel 0 still has its default port, so no OutputPort element is written for it.
    EXPECT_EQ(XmlstarletValue(text, "count(" + motion + "[1]/cvn:OutputPort)"), "0");
    EXPECT_EQ(XmlstarletValue(text, motion + "[2]/cvn:OutputPort/@cvn:DetectionValue"), "0");
    // Nothing was set for the third channel, so its element has neither children nor attributes.
    // It is still written, since channels are told apart by position and the count must come back
    // as 3.
    EXPECT_EQ(XmlstarletValue(text, "count(" + motion + "[3]/*|" + motion + "[3]/@*)"), "0");
    const std::string video = kRoot + "/cvn:VideoChannelRules/cvn:VideoChannels/cvn:VideoChannel";
    EXPECT_EQ(XmlstarletValue(text, video + "[1]/@cvn:CameraPowerPortIndex"), "3");
    // Unlike an untouched motion channel, an untouched video channel still writes one attribute.
    EXPECT_EQ(XmlstarletValue(text, "count(" + video + "[2]/@*)"), "1");
    EXPECT_EQ(XmlstarletValue(text, video + "[3]/@cvn:Rotation"), "180");
    const std::string limits = kRoot + "/cvn:TemperatureLimits/cvn:TemperatureLimitsEntry";
    EXPECT_EQ(XmlstarletValue(text, limits + "[2]/@cvn:Name"), "Board");
    EXPECT_EQ(XmlstarletValue(text, "count(" + limits + "[2]/@cvn:MinimumTemperature)"), "0");
    EXPECT_EQ(XmlstarletValue(text, kRoot + "/cvn:ForwardingRules/cvn:ForwardingRule[2]/@cvn:Protocol"), "UDP");
}

TEST(Interop_xmlstarlet, CaptureDeviceRulesMonitorsForm)
{
    REQUIRE_TOOL("xmlstarlet");
    CCaptureDeviceRules rules = SampleRules();
    const std::string full = RecordMessageText(rules);
    const std::string text = MonitorsFormText(rules);
    EXPECT_EQ(XmlstarletValue(text, "count(" + kRoot + "/cvn:LocalControl)"), "0");
    EXPECT_EQ(XmlstarletValue(text, "count(" + kRoot + "/cvn:AudioChannelRules)"), "0");
    // Of the time settings the shorter form keeps the zone alone, without synchronization and NTP.
    EXPECT_EQ(XmlstarletValue(text, "count(" + kRoot + "/cvn:Time/*)"), "1");
    EXPECT_EQ(XmlstarletValue(text, kRoot + "/cvn:Time/cvn:Zone/@cvn:Name"), "Europe/Paris");
    EXPECT_EQ(XmlstarletValue(text, kRoot + "/cvn:Time/cvn:Zone/@cvn:Minutes"), "60");
    // Items up to the temperature limits are the same as in the full form.
    const std::string outline = XmlstarletOutline(text);
    const std::string fullOutline = XmlstarletOutline(full);
    // The outline line of the Board entry. The CPU entry does not match it, because its minimum
    // adds another attribute.
    const std::string head = "cvn:TemperatureLimitsEntry @cvn:MaximumTemperature @cvn:Name\n";
    // An ASSERT, because adding to npos would wrap around and make the substrings below
    // meaningless.
    ASSERT_NE(fullOutline.rfind(head), std::string::npos);
    const size_t end = fullOutline.rfind(head) + head.size();
    // Comparing up to the end of that line covers all the parts the two forms share. What follows
    // in the shorter form must be the time zone and nothing else.
    EXPECT_EQ(outline.substr(0, end), fullOutline.substr(0, end));
    EXPECT_EQ(outline.substr(end), "cvn:Time\ncvn:Zone @cvn:DST @cvn:Minutes @cvn:Name\n");
    // And the monitors' form reads back into the same rules for its parts.
    CCaptureDeviceRules target;
    ASSERT_TRUE(ReadRecordFromText(text, kRulesElement, target));
    EXPECT_EQ(target.MediaStreams, rules.MediaStreams);
    EXPECT_EQ(target.Time.ZoneName, L"Europe/Paris");
    // The target began with defaults and the text has no NTP element, so the default server stays
    // instead of the sample's "ntp.example". LocalControl keeps its default for the same reason,
    // although it is enabled in rules.
    EXPECT_EQ(target.Time.NTPServerAddress, L"pool.ntp.org");
    EXPECT_FALSE(target.LocalControl.Enable);
}
