/*
 * A recorders collection on a fake relay gets status reports, device events, locations and direct
 * calls, and the tests compare its recordings, the commands it sends to devices and the times it
 * publishes. Reasons such as manual, motion or alarm are held per recorder, which lasts as long as
 * one is left. When motion or an alarm ends, its reason goes after the event time has passed, and
 * Advance moves the clock to that point. The harness methods Deliver and Event also let the queued
 * tasks run. TakeCommands empties the list, so tests call it to drop the commands of their setup.
 */
#include <gtest/gtest.h>

#include "recording/tests/CollectionTestSupport.h"
#include "records/device/CaptureDeviceStatusExtension.h"
#include "records/device/GeoFencesList.h"
#include "records/history/DeviceLocation.h"

namespace {

using Strings = std::vector<std::string>;
constexpr int32_t kCollectionDev = 5;

// Video 0 (audio 0 attached), video 1 disabled (audio 1 attached), audio 0
// enabled, audio 1 enabled, audio 2 disabled.
const SDeviceShape kShape{{{true, 0}, {false, 1}}, {true, true, false}};

TEST(MediaRecordersCollection, SetRecordingChannelRules)
{
    struct SCase {
        int32_t video;
        int32_t audio;
        // A new collection numbers its recorders from 1, and every case builds its own, so success
        // gives 1.
        int32_t result;  // 1 or -1
        // Written as id:device/video/audio with -1 for no channel; the check adds the "m" that
        // marks a manual recording.
        std::string recording;
        // Media 1 is video and 2 is audio. Commands of type 1 go out when a stream is needed and
        // those of type 2 when its last recorder ends.
        Strings commands;
    };
    const SCase cases[] = {
        // A disabled video channel with an enabled audio channel: the audio alone.
        {1, 0, 1, "1:5/-1/0", {"type=1 device=5 media=2 index=0 chain=1"}},
        // With no audio given the attached channel is not looked up: refused.
        {1, -1, -1, "", {}},
        // An enabled video channel brings its attached audio channel.
        {0, -1, 1, "1:5/0/0", {"type=1 device=5 media=1 index=0 chain=1", "type=1 device=5 media=2 index=0 chain=1"}},
        // A disabled audio channel is dropped beside an enabled video channel...
        {0, 2, 1, "1:5/0/-1", {"type=1 device=5 media=1 index=0 chain=1"}},
        // ...and refused on its own.
        {-1, 2, -1, "", {}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.video) + "/" + std::to_string(c.audio));
        CCollectionHarness h;
        h.AddDevice(kCollectionDev, kShape);
        const int32_t id = h.Set(kCollectionDev, c.video, c.audio, RecordingReasonManual);
        EXPECT_EQ(id, c.result);
        EXPECT_EQ(h.Recordings(), c.recording.empty() ? Strings{} : Strings{c.recording + "m"});
        EXPECT_EQ(h.TakeCommands(), c.commands);
        // A refused call must not publish, as the list of recordings has not changed.
        EXPECT_EQ(h.Published(), c.result > 0 ? 1 : 0);
    }
}

TEST(MediaRecordersCollection, TheSameManualCallTwiceSharesTheRecorderAndPublishesOnce)
{
    CCollectionHarness h;
    h.AddDevice(kCollectionDev, kShape);
    const int32_t id = h.Set(kCollectionDev, 0, -1, RecordingReasonManual);
    // The second call leads to the same channels once the attached audio is added, so it gets the
    // existing id. The two commands counted below are the video and the audio of the first call.
    EXPECT_EQ(h.Set(kCollectionDev, 0, -1, RecordingReasonManual), id);
    EXPECT_EQ(h.Recordings(), Strings{"1:5/0/0m"});
    EXPECT_EQ(h.Published(), 1);
    EXPECT_EQ(h.LocalChanges(1), 1);
    EXPECT_EQ(h.TakeCommands().size(), 2u);
}

CCaptureDeviceStatus WithMotion(CCaptureDeviceStatus status, bool bMotion)
{
    // Detection is on in both variants, so the reports differ in the motion state alone. The
    // status is a copy, and it needs at least one video channel.
    status.VideoChannels[0].DetectMotion = true;
    status.VideoChannels[0].MotionDetected = bMotion;
    return status;
}

TEST(MediaRecordersCollection, MotionRecordingLastsTheEventTimeAndNewMotionCancelsTheStop)
{
    CCollectionHarness h;
    h.AddDevice(kCollectionDev, kShape);
    const CCaptureDeviceStatus status = h.Status(kCollectionDev);
    h.Deliver(WithMotion(status, true));
    EXPECT_EQ(h.Recordings(), Strings{"1:5/0/0"});
    h.TakeCommands();
    h.Deliver(WithMotion(status, false));
    // The event time is 60 seconds here, so at 59 the stop is still pending.
    h.Advance(59);
    EXPECT_EQ(h.Recordings().size(), 1u);
    // Motion again within the event time: no stop left.
    h.Deliver(WithMotion(status, true));
    // This takes the clock to 69 seconds after the first end of motion, past the time of the old
    // stop, so a stop left behind would have ended the recording.
    h.Advance(10);
    EXPECT_EQ(h.Recordings(), Strings{"1:5/0/0"});
    // The event time starts afresh at this report: the recording is still there after 59 seconds
    // and gone one second later.
    h.Deliver(WithMotion(status, false));
    h.Advance(59);
    EXPECT_EQ(h.Recordings().size(), 1u);
    h.Advance(1);
    EXPECT_TRUE(h.Recordings().empty());
    EXPECT_EQ(h.TakeCommands(),
              (Strings{"type=2 device=5 media=1 index=0 chain=1", "type=2 device=5 media=2 index=0 chain=1"}));
    // Where the tasks went (the fake fails a misplaced one by itself).
    EXPECT_GE(h.m_relay.CountCalls("Schedule general accept device status in recorders collection"), 4);
    EXPECT_GE(h.m_relay.CountCalls("Schedule storage stop recording"), 2);
}

TEST(MediaRecordersCollection, WithoutEventTimeAMotionRecordingBecomesManual)
{
    CCollectionHarness h;
    // With no event time there is no moment at which to stop, so the recording turns manual and
    // stays until someone ends it. An hour passes below without a stop being scheduled.
    h.m_settings.RecordingEventTime = 0;
    h.Apply();
    h.AddDevice(kCollectionDev, kShape);
    const CCaptureDeviceStatus status = h.Status(kCollectionDev);
    h.Deliver(WithMotion(status, true));
    h.Deliver(WithMotion(status, false));
    h.Advance(3600);
    EXPECT_EQ(h.Recordings(), Strings{"1:5/0/0m"});
    EXPECT_EQ(h.LocalChanges(1), 1);
    EXPECT_EQ(h.m_relay.CountCalls("Schedule storage stop recording"), 0);
}

TEST(MediaRecordersCollection, ManualAndMotionReasonsSurviveTheEndOfMotion)
{
    CCollectionHarness h;
    h.AddDevice(kCollectionDev, kShape);
    const int32_t id = h.Set(kCollectionDev, 0, -1, RecordingReasonManual);
    // Adds motion as a second reason to the manual recorder instead of starting another.
    h.Event(kCollectionDev, CaptureDeviceEventVisualMotionDetected, 0, 1);
    h.Event(kCollectionDev, CaptureDeviceEventVisualMotionDetected, 0, 0);
    // Twice the event time, so the stop for motion has certainly run. It removes its own reason
    // and leaves the manual one.
    h.Advance(120);
    EXPECT_EQ(h.Recordings(), Strings{"1:5/0/0m"});
    EXPECT_EQ(h.m_relay.CountCalls("Schedule general handle device event in recorders collection"), 2);
    EXPECT_TRUE(h.C().StopRecording(id, true, RecordingReasonManual));
    EXPECT_TRUE(h.Recordings().empty());
}

TEST(MediaRecordersCollection, StoppingOneOfTwoRecordersOfAVideoChannelKeepsItsStream)
{
    CCollectionHarness h;
    h.AddDevice(kCollectionDev, kShape);
    const int32_t first = h.Set(kCollectionDev, 0, 0, RecordingReasonManual);
    // The same video with another audio channel makes a separate recorder, so video 0 now has two
    // users.
    const int32_t second = h.Set(kCollectionDev, 0, 1, RecordingReasonManual);
    ASSERT_NE(first, second);
    h.TakeCommands();
    EXPECT_TRUE(h.C().StopRecording(first, true, RecordingReasonsAll));
    // Just audio 0 is stopped, because the second recorder still needs video 0. When that one ends
    // too, the video command follows together with audio 1.
    EXPECT_EQ(h.TakeCommands(), Strings{"type=2 device=5 media=2 index=0 chain=1"});
    EXPECT_TRUE(h.C().StopRecording(second, true, RecordingReasonsAll));
    EXPECT_EQ(h.TakeCommands(),
              (Strings{"type=2 device=5 media=1 index=0 chain=1", "type=2 device=5 media=2 index=1 chain=1"}));
    // A reason left keeps the recorder.
    const int32_t third = h.Set(kCollectionDev, -1, 1, RecordingReasonManual | RecordingReasonMotion);
    // The result tells whether the recorder ended. Here the manual reason is left, so it is false
    // and the recorder stays.
    EXPECT_FALSE(h.C().StopRecording(third, false, RecordingReasonMotion));
    EXPECT_EQ(h.Recordings().size(), 1u);
}

TEST(MediaRecordersCollection, AudioChannelDisabledStopsEveryRecorderOfItAtOnce)
{
    CCollectionHarness h;
    h.AddDevice(kCollectionDev, kShape);
    h.Set(kCollectionDev, 0, 0, RecordingReasonManual);
    h.Set(kCollectionDev, -1, 0, RecordingReasonManual);
    h.Set(kCollectionDev, -1, 1, RecordingReasonManual);
    // Recorders 1 and 2 both use audio 0 and end without any waiting, even though the first also
    // records video. Recorder 3 uses audio 1 and is untouched.
    h.Event(kCollectionDev, CaptureDeviceEventAudioChannelEnabled, 0, 0);
    EXPECT_EQ(h.Recordings(), Strings{"3:5/-1/1m"});
    // The index 1 here means a video channel. The remaining recorder has audio 1 and no video, so
    // it must not be matched by number alone.
    h.Event(kCollectionDev, CaptureDeviceEventVideoChannelEnabled, 1, 0);
    EXPECT_EQ(h.Recordings().size(), 1u);
}

TEST(MediaRecordersCollection, DisconnectionKeepsManualRecordersOfflineUntilTheNextStatus)
{
    CCollectionHarness h;
    h.AddDevice(kCollectionDev, kShape);
    CCaptureDeviceStatus status = h.Status(kCollectionDev);
    // Adds an enabled video channel 2, so that three recorders with different reasons can run side
    // by side.
    status.VideoChannels.push_back(status.VideoChannels[0]);
    h.SetStatus(status);
    h.Set(kCollectionDev, 0, -1, RecordingReasonManual);
    h.Set(kCollectionDev, -1, 1, RecordingReasonInputAlarm);
    h.Set(kCollectionDev, 2, -1, RecordingReasonMotion);
    EXPECT_EQ(h.Recordings().size(), 3u);
    h.TakeCommands();
    const int iPublished = h.Published();
    h.C().HandleDeviceDisconnection(kCollectionDev);
    h.Run();
    EXPECT_EQ(h.Recordings(), Strings{"1:5/0/0m"});
    // Two recorders ended, but the change is published once.
    EXPECT_EQ(h.Published(), iPublished + 1);
    EXPECT_EQ(h.m_relay.CountCalls("Schedule storage media recorders device disconnection"), 1);
    // A device that has gone cannot be told to stop, so no commands are sent.
    EXPECT_TRUE(h.TakeCommands().empty());
    h.Deliver(status);
    // The first status after the loss asks again for the streams of the recorder that was kept,
    // with commands of type 46 instead of type 1.
    EXPECT_EQ(h.TakeCommands(), (Strings{"type=46 device=5 media=1 indices=0 chain=1",
                                         "type=46 device=5 media=2 indices=0 chain=1"}));
    // Online again: the next status asks for nothing.
    h.Deliver(status);
    EXPECT_TRUE(h.TakeCommands().empty());
}

TEST(MediaRecordersCollection, ResumeOutcomesAndTheirLogTexts)
{
    CCollectionHarness h;
    h.AddDevice(kCollectionDev, kShape);
    h.AddDevice(6, kShape, false);  // known but remote
    CRecordingsList list;
    // The fields are id, device, video, audio and whether the recording was manual. The entry's id
    // is not kept: 14 and 16 come back as recorders 1 and 2.
    list.Add({11, 5, 0, -1, false});   // not manual
    list.Add({12, 6, 0, -1, true});    // remote, remote devices not recorded
    list.Add({13, 5, -1, -1, true});   // no channel
    list.Add({14, 5, 0, 0, true});     // started
    list.Add({15, 5, 0, -1, true});    // video 0 recorded already: nothing new
    h.m_relay.AddLocalDevice(9);       // local, so reachable
    list.Add({16, 9, -1, 0, true});
    // Entries 14 and 16 count as started. Entry 15 adds nothing to the number, as its video is
    // already being recorded.
    EXPECT_EQ(h.C().StartRecordingFromStatus(list), 2);
    const auto count = [&](const char* sz) { return h.m_logger.Count(sz); };
    EXPECT_EQ(count("Recording is not manual"), 1);
    EXPECT_EQ(count("Recording is not from a local device and not recording from remote devices"), 1);
    EXPECT_EQ(count("Recording has no video and no audio channel"), 1);
    EXPECT_EQ(count("Recordings Resumed Started=\"2\""), 1);
    EXPECT_EQ(h.Recordings(), (Strings{"1:5/0/0m", "2:9/-1/0m"}));
    EXPECT_EQ(h.TakeCommands(),
              (Strings{"type=1 device=5 media=1 index=0 chain=1", "type=1 device=5 media=2 index=0 chain=1",
                       "type=1 device=9 media=2 index=0 chain=1"}));
    // Remote devices recorded: the remote entry starts; a device unknown to
    // the relay core waits for its status.
    h.C().SetRecordRemoteDevices(true);
    CRecordingsList later;
    later.Add({12, 6, 0, -1, true});
    later.Add({17, 8, 0, -1, true});
    // Both entries count, including the one for device 8, which cannot be reached yet. Its
    // recorder exists and waits, so it sends no command.
    EXPECT_EQ(h.C().StartRecordingFromStatus(later), 2);
    EXPECT_EQ(count("Recording will not start as the device is not reachable"), 1);
    // A resumed entry without audio stays without it: device 6 gets a video command alone,
    // although its video 0 has audio 0 attached.
    EXPECT_EQ(h.TakeCommands(), Strings{"type=1 device=6 media=1 index=0 chain=1"});
    h.AddDevice(8, kShape, false);
    h.Deliver(h.Status(8));
    EXPECT_EQ(h.TakeCommands(), Strings{"type=46 device=8 media=1 indices=0 chain=1"});
}

// Port 0 (default 0) belongs to video 0, port 1 (default 1) to audio 1,
// port 2 (no valid default) to video 1.
CCaptureDeviceConfiguration AlarmConfiguration()
{
    CCaptureDeviceConfiguration configuration;
    configuration.DeviceID = kCollectionDev;
    // Each entry holds the default value, the video channels and the audio channels of a port.
    configuration.InputPorts = {{0, {0}, {}}, {1, {}, {1}}, {-1, {1}, {}}};
    return configuration;
}

TEST(MediaRecordersCollection, InputPortAlarms)
{
    struct SCase {
        const char* name;
        std::vector<int32_t> ports;  // status values of ports 0..2
        bool bWakeup;
        bool bExtension;
        int iChangedDynamic;
        Strings recordings;
    };
    // Port 0 at 1 differs from its default 0 and starts video 0, which brings its attached audio
    // 0. Port 1 at 0 differs from its default 1 and starts audio 1 alone. Port 2 may take any
    // value, even 7, because its default is negative. The default video and audio channels are
    // alarmed separately, which gives two recorders that share audio 0.
    const SCase cases[] = {
        {"all at default", {0, 1, -1}, false, true, 0, {}},
        {"port 0 away from its default", {1, 1, 0}, false, true, 0, {"1:5/0/0"}},
        {"port 1 away from its default", {0, 0, 0}, false, true, 0, {"1:5/-1/1"}},
        {"a port with a negative default starts nothing", {0, 1, 7}, false, true, 0, {}},
        {"port wakeup alarms the default channels", {0, 1, 0}, true, true, 0, {"1:5/0/0", "2:5/-1/0"}},
        {"a changed dynamic port alarms the default channels", {0, 1, 0}, false, true, 1, {"1:5/0/0", "2:5/-1/0"}},
        // Port 0's own check still sees the wakeup of its default channel.
        {"without extension only the ports' candidates", {0, 1, 0}, true, false, 0, {"1:5/0/0"}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CCollectionHarness h;
        h.m_settings.RecordVideoOnAlarm = true;
        h.m_settings.RecordAudioOnAlarm = true;
        // Switched off so that the recordings can be put down to alarms.
        h.m_settings.RecordIfMotionDetected = false;
        h.Apply();
        h.AddDevice(kCollectionDev, kShape);
        h.m_relay.SetDeviceConfiguration(kCollectionDev, AlarmConfiguration());
        CCaptureDeviceStatusExtension extension;
        // Adds the changed ports first and then one unchanged port, so the extension is not empty
        // even when no port has changed.
        for (int i = 0; i < c.iChangedDynamic + 1; ++i)
            extension.DynamicInputPorts.push_back({i < c.iChangedDynamic ? 1 : 0, 0, L"d" + std::to_wstring(i)});
        if (c.bExtension)
            h.m_relay.SetDeviceStatusExtension(kCollectionDev, extension);
        CCaptureDeviceStatus status = h.Status(kCollectionDev);
        status.PortWakeup = c.bWakeup;
        status.DefaultChannel = 0;
        status.AudioDefaultChannel = 0;
        for (const int32_t v : c.ports)
            status.InputPorts.push_back({v, L"in"});
        h.Deliver(status);
        EXPECT_EQ(h.Recordings(), c.recordings);
    }
}

TEST(MediaRecordersCollection, InputPortBackToDefaultStopsAfterTheEventTime)
{
    CCollectionHarness h;
    h.m_settings.RecordVideoOnAlarm = true;
    h.m_settings.RecordingEventTime = 30;
    h.Apply();
    h.AddDevice(kCollectionDev, kShape);
    h.m_relay.SetDeviceConfiguration(kCollectionDev, AlarmConfiguration());
    CCaptureDeviceStatus status = h.Status(kCollectionDev);
    status.InputPorts = {{1, L"in"}};
    // The relay's status is brought up to date before the event, so both report the same port
    // value when the event is handled.
    h.SetStatus(status);
    h.Event(kCollectionDev, CaptureDeviceEventInputPortValueSet, 0, 1);
    EXPECT_EQ(h.Recordings(), Strings{"1:5/0/0"});
    status.InputPorts = {{0, L"in"}};
    h.SetStatus(status);
    h.Event(kCollectionDev, CaptureDeviceEventInputPortValueSet, 0, 0);
    // The event time is 30 seconds, so the recording outlives the 29 and ends with the one after.
    h.Advance(29);
    EXPECT_EQ(h.Recordings().size(), 1u);
    h.Advance(1);
    EXPECT_TRUE(h.Recordings().empty());
    // A dynamic port report runs the default-channel check.
    CCaptureDeviceStatusExtension extension;
    extension.DynamicInputPorts.push_back({1, 0, L"door"});
    h.m_relay.SetDeviceStatusExtension(kCollectionDev, extension);
    h.C().HandleDynamicInputPort(kCollectionDev, L"door", 1, 0);
    // The id is 2 because the number of the ended recorder is not used again.
    EXPECT_EQ(h.Recordings(), Strings{"2:5/0/0"});
}

CGeoFencesList Fences(bool bInside)
{
    SGeoFence fence;
    fence.Inside = bInside;
    // Just the entry side raises an alarm, so being inside starts a recording and being outside
    // lets it end.
    fence.Entry.Alarm = true;
    CGeoFencesList fences;
    fences.Add(fence);
    return fences;
}

TEST(MediaRecordersCollection, GeofenceAlarmsOnTheFirstLocationAndOnZoneEvents)
{
    CCollectionHarness h;
    h.m_settings.RecordVideoOnAlarm = true;
    h.m_settings.RecordingEventTime = 10;
    h.Apply();
    h.AddDevice(kCollectionDev, kShape);
    h.m_relay.SetDeviceGeoFences(kCollectionDev, Fences(true));
    SDeviceLocation location;
    location.DeviceID = kCollectionDev;
    // Without the FirstLocation flag the report starts nothing, although the device is already
    // inside an alarmed fence.
    h.C().HandleDeviceLocation(location);  // not the first one
    EXPECT_TRUE(h.Recordings().empty());
    location.Flags = SDeviceLocation::FirstLocation;
    h.C().HandleDeviceLocation(location);
    EXPECT_EQ(h.Recordings(), Strings{"1:5/0/0"});
    // A zone event needs a known location.
    h.m_relay.SetDeviceGeoFences(kCollectionDev, Fences(false));
    // The relay holds no location for the device yet, so the exit is ignored and the recording is
    // still there after the full event time.
    h.Event(kCollectionDev, CaptureDeviceEventZoneExit, 0, 0);
    h.Advance(10);
    EXPECT_EQ(h.Recordings().size(), 1u);
    h.m_relay.SetDeviceLocation(kCollectionDev, location);
    h.Event(kCollectionDev, CaptureDeviceEventZoneExit, 0, 0);
    h.Advance(9);
    // Nine of the ten seconds have passed when the device is inside again. The entry cancels the
    // pending stop, and at 14 seconds the recording is still running.
    h.m_relay.SetDeviceGeoFences(kCollectionDev, Fences(true));
    h.Event(kCollectionDev, CaptureDeviceEventZoneEntry, 0, 0);
    h.Advance(5);
    EXPECT_EQ(h.Recordings(), Strings{"1:5/0/0"});
    // New fences are judged at once, without a zone event: the device now counts as outside, so
    // the recording ends ten seconds later.
    h.C().HandleDeviceGeoFences(kCollectionDev, Fences(false));
    h.Advance(10);
    EXPECT_TRUE(h.Recordings().empty());
}

TEST(MediaRecordersCollection, ConfigurationChangeStopsMotionAndAlarmRecorders)
{
    CCollectionHarness h;
    h.AddDevice(kCollectionDev, kShape);
    h.Set(kCollectionDev, 0, -1, RecordingReasonMotion);
    h.Set(kCollectionDev, -1, 1, RecordingReasonInputAlarm);
    // This recorder also has an alarm reason, but its manual reason does not depend on the
    // settings and keeps it alive.
    h.Set(kCollectionDev, -1, 0, RecordingReasonGeofenceAlarm | RecordingReasonManual);
    h.TakeCommands();
    const int iPublished = h.Published();
    h.m_settings.RecordIfMotionDetected = false;
    h.m_settings.RecordAudioOnAlarm = false;
    h.Apply();
    // Called after Apply, since the recorders are weighed against the settings then in force.
    h.C().HandleConfigurationChange();
    EXPECT_EQ(h.Recordings(), Strings{"3:5/-1/0m"});
    // The two recorders end in one change, which is published once.
    EXPECT_EQ(h.Published(), iPublished + 1);
    // Recorder 1 also used the attached audio 0, but recorder 3 still needs that stream. So the
    // stop commands name video 0 and audio 1 and leave audio 0 running.
    EXPECT_EQ(h.TakeCommands(),
              (Strings{"type=2 device=5 media=1 index=0 chain=1", "type=2 device=5 media=2 index=1 chain=1"}));
}

}  // namespace
