// Device events and locations through the relay core: who may send them,
// what the histories keep, and that buffered entries reach their files.
#include <algorithm>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "recording/MediaRecorderConfiguration.h"
#include "records/device/CaptureDeviceStatusExtension.h"
#include "relay/tests/RelayTestSupport.h"
#include "relay/tests/RoutingTestSupport.h"
#include "testing/ScratchFolder.h"

namespace relay_device_events_test {

using relay_test::Count;

namespace {

constexpr int32_t kDevice = 7;
constexpr int32_t kOtherDevice = 8;

// Every file under the folder whose name begins with the prefix, joined.
std::string ReadFiles(const std::string& folder, const std::string& prefix)
{
    std::string all;
    // With an error code, a folder that does not exist gives an empty result instead of an
    // exception, which suits the tests that expect nothing to have been written.
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
        // Searching backwards from position 0 can match only at the very start, so this is a test
        // for the prefix.
        if (!entry.is_regular_file() || entry.path().filename().string().rfind(prefix, 0) != 0)
            continue;
        std::ifstream file(entry.path());
        std::stringstream text;
        text << file.rdbuf();
        all += text.str();
    }
    return all;
}

// The shared daily files and the files of devices with their own folders.
std::string ReadLocations(const std::string& folder)
{
    return ReadFiles(folder, "LocationsLog_") + ReadFiles(folder, "DeviceLocations_");
}

std::string ReadEvents(const std::string& folder)
{
    return ReadFiles(folder, "EventsLog_") + ReadFiles(folder, "DeviceEvents_");
}

// The logs hold one entry per line, so the number of line ends is the number of entries.
size_t CountLines(const std::string& text)
{
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Writes the XML by hand and not through an event record, so that a test can send a type name the
// relay does not know.
std::string EventText(const wchar_t* wszType, int32_t iDeviceID, const wchar_t* wszName)
{
    std::string name(wszName, wszName + std::wcslen(wszName));
    std::string type(wszType, wszType + std::wcslen(wszType));
    return "<cvn:Message xmlns:cvn=\"urn:corvane:cvn\"><cvn:CaptureDeviceEvent cvn:Type=\"" + type +
           "\" cvn:DeviceID=\"" + std::to_string(iDeviceID) + "\" cvn:Name=\"" + name + "\"/></cvn:Message>";
}

SDeviceLocation Location(int32_t iDeviceID, uint32_t dwGlobalTime)
{
    SDeviceLocation location;
    location.DeviceID = iDeviceID;
    location.Flags = SDeviceLocation::PositionValid;
    // A time of 0 means that the location has no time: the flag is left out. Any other value sets
    // the flag, even one as small as 3600.
    if (dwGlobalTime != 0)
        location.Flags |= SDeviceLocation::GlobalTimeValid;
    location.GlobalTime = dwGlobalTime;
    location.Latitude = 51.5;
    location.Longitude = -0.1;
    return location;
}

class RelayDeviceEventsBase : public CRoutingFixture {
protected:
    explicit RelayDeviceEventsBase(bool bThreads) : CRoutingFixture(bThreads)
    {
        deviceLink = AddLink();
        device = AddDevice(kDevice, deviceLink);
        otherLink = AddLink();
        other = AddDevice(kOtherDevice, otherLink);
        Configure([&](SMediaRecorderSettings& settings) { settings.RootDirectory = Root(); });
    }
    template <class F>
    void Configure(F change)
    {
        CMediaRecorderConfiguration* pConfiguration = relay->GetRecordingConfiguration();
        // Changes a copy of the current settings and puts the whole back, so later calls keep what
        // earlier ones set. The scratch folder chosen in the constructor thus survives when a
        // derived fixture or a test changes another setting.
        SMediaRecorderSettings settings = pConfiguration->GetSettings();
        change(settings);
        pConfiguration->SetSettings(settings);
    }
    std::wstring Root() const
    {
        const std::string& native = scratch.Native();
        return std::wstring(native.begin(), native.end());
    }

    CScratchFolder scratch;
    SLink deviceLink;
    SLink otherLink;
    CStickyPtr<CCaptureDeviceChannel> device;
    CStickyPtr<CCaptureDeviceChannel> other;
};

class RelayDeviceEvents : public RelayDeviceEventsBase {
protected:
    RelayDeviceEvents() : RelayDeviceEventsBase(false) {}
};

TEST_F(RelayDeviceEvents, EventsAreTakenOnlyFromALoggedInDeviceOnItsOwnLink)
{
    // An event is taken when its type is known, its device is named and logged in, and it arrives
    // on that device's own link. Oversleep is the exception: it is accepted for device 99, which
    // is offline, and reaches the handlers and the log but no monitor.
    struct SCase {
        const char* szName;
        std::string text;
        bool bFromOther;
        bool bReachesHandlers;
        const char* szLogged;
    } cases[] = {
        {"unknown type", EventText(L"No Such Event", 0, L"a"), false, false, "event type is unknown"},
        {"no device", EventText(L"Device Connected", 0, L"b"), false, false, "device is unspecified"},
        {"offline device", EventText(L"Device Connected", 99, L"c"), false, false, "device is offline"},
        {"oversleep of an offline device", EventText(L"Device Oversleep", 99, L"d"), false, true, nullptr},
        {"another device's link", EventText(L"Device Connected", kDevice, L"e"), true, false,
         "invalid device context"},
        {"own link", EventText(L"Device Connected", kDevice, L"f"), false, true, nullptr},
    };
    SLink monitorLink;
    AddMonitor(&monitorLink);
    Introduce(1, kDevice);
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        Feed(c.bFromOther ? otherLink : deviceLink, c.text);
        // Taking the events also empties the handler's list, so each case sees only its own.
        EXPECT_EQ(Handler(2).TakeEvents().size(), c.bReachesHandlers ? 1u : 0u);
        if (c.szLogged != nullptr) {
            EXPECT_TRUE(Logged(c.szLogged));
        }
        // Only an event of a logged-in device goes on to its monitors.
        const bool bToMonitors = std::string(c.szName) == "own link";
        EXPECT_EQ(!monitorLink.pConnection->TakeOutput().empty(), bToMonitors);
    }
    const std::string events = ReadEvents(scratch.Native());
    EXPECT_EQ(Count(events, "cvn:DeviceID=\"99\" cvn:Type=\"Device Oversleep\""), 1u) << events;
    EXPECT_EQ(Count(events, "cvn:DeviceID=\"7\" cvn:Type=\"Device Connected\""), 1u) << events;
    // Of the six cases only the oversleep and the event on the device's own link are written; the
    // four refused ones leave no line.
    EXPECT_EQ(CountLines(events), 2u) << events;
}

// A device that logs in with its configuration is connected, and once its
// only link closes disconnected, each event once.
TEST_F(RelayDeviceEvents, ALoginAndTheClosingOfItsOnlyLinkAreRecordedOnce)
{
    // The fixture does not set up this device, so it is the configuration message that logs it in.
    constexpr int32_t kLoggingIn = 9;
    SLink link = AddLink();
    CCaptureDeviceConfiguration configuration;
    configuration.DeviceID = kLoggingIn;
    Feed(link, Text(configuration));
    // The same configuration again must not count as a second login, so one connected event is
    // expected in all.
    Feed(link, Text(configuration));
    {
        // The inner scope lets go of the device before its link is ended.
        CStickyPtr<CCaptureDeviceChannel> held;
        ASSERT_NE(relay->FindDevice(kLoggingIn, held), nullptr);
    }
    relay->HandleConnectionTermination(link.pLink);

    std::vector<ECaptureDeviceEventType> types;
    for (const SCaptureDeviceEvent& event : Handler(2).TakeEvents())
        if (event.m_iDeviceID == kLoggingIn)
            types.push_back(event.m_eType);
    EXPECT_EQ(types, (std::vector<ECaptureDeviceEventType>{CaptureDeviceEventDeviceConnected,
                                                           CaptureDeviceEventDeviceDisconnected}));
}

TEST_F(RelayDeviceEvents, WithRecordEventsOffNothingIsWritten)
{
    Configure([](SMediaRecorderSettings& settings) { settings.RecordEvents = false; });
    Feed(deviceLink, EventText(L"Device Connected", kDevice, L"off"));
    // The setting affects only the file: the handlers still get the event.
    EXPECT_EQ(Handler(2).TakeEvents().size(), 1u);
    EXPECT_EQ(ReadEvents(scratch.Native()), "");
}

TEST_F(RelayDeviceEvents, TheFirstLocationIsMarkedAndTimelessOnesOfAGlobalTimeDeviceAreNotRecorded)
{
    relay->GetCaptureDeviceChannelsMap()->ChangeRecords(
        device.Get(), [&] { device->GetStatusExtension()->SetHasGlobalTime(true); });
    // All four locations are accepted and reach the handlers, and the first of each device is
    // marked. Only two are recorded. Once device 7 is known to have global time, its location
    // without a time is skipped, and so is the one at 3600, although that one carries the time
    // flag.
    EXPECT_TRUE(relay->DistributeDeviceLocation(Location(kDevice, 1800000000), nullptr, false));
    EXPECT_TRUE(relay->DistributeDeviceLocation(Location(kDevice, 0), nullptr, false));
    EXPECT_TRUE(relay->DistributeDeviceLocation(Location(kDevice, 3600), nullptr, false));
    EXPECT_TRUE(relay->DistributeDeviceLocation(Location(kOtherDevice, 0), nullptr, false));
    const std::vector<SDeviceLocation> seen = Handler(2).TakeLocations();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_NE(seen[0].Flags & SDeviceLocation::FirstLocation, 0u);
    EXPECT_EQ(seen[1].Flags & SDeviceLocation::FirstLocation, 0u);
    EXPECT_NE(seen[3].Flags & SDeviceLocation::FirstLocation, 0u);
    // The full time of the first, and the other device, which has no
    // global time at all.
    EXPECT_EQ(CountLines(ReadLocations(scratch.Native())), 2u);
}

class RelayDeviceEventsStorage : public RelayDeviceEventsBase {
protected:
    // Puts file writing on the storage scheduler and gives each device its own folder. With
    // bThreads false the scheduler exists but nothing runs it, which the derived fixture uses to
    // keep entries in the buffer.
    explicit RelayDeviceEventsStorage(bool bThreads = true) : RelayDeviceEventsBase(bThreads)
    {
        relay->EnableStorageScheduler(true);
        Configure([](SMediaRecorderSettings& settings) { settings.SeparateDeviceFolders = true; });
    }
};

// A storage scheduler that no thread runs: every flush stays queued.
class RelayDeviceEventsUnflushed : public RelayDeviceEventsStorage {
protected:
    RelayDeviceEventsUnflushed() : RelayDeviceEventsStorage(false) {}
};

TEST_F(RelayDeviceEventsStorage, BufferedLocationsOfEveryDeviceReachTheirFiles)
{
    for (int i = 0; i < 20; ++i) {
        relay->DistributeDeviceLocation(Location(kDevice, 1800000000 + i), nullptr, false);
        relay->DistributeDeviceLocation(Location(kOtherDevice, 1800000000 + i), nullptr, false);
    }
    const auto lines = [&](int32_t iDeviceID) {
        // The space after the number ends the match, so 7 would not also be found in an id such as
        // 70.
        return Count(ReadLocations(scratch.Native()), "cvn:DeviceID=" + std::to_string(iDeviceID) + " ");
    };
    // The writing happens on another thread, so the files are read again until both devices have
    // all 20 lines. Seeing the count for both shows that one device's flush does not stand in for
    // the other's.
    EXPECT_TRUE(relay_test::WaitFor([&] { return lines(kDevice) == 20u && lines(kOtherDevice) == 20u; }))
        << lines(kDevice) << " " << lines(kOtherDevice);
}

TEST_F(RelayDeviceEventsUnflushed, WhatIsStillBufferedIsWrittenWhenTheRelayIsReleased)
{
    for (int i = 0; i < 5; ++i)
        relay->DistributeDeviceLocation(Location(kDevice, 1800000000 + i), nullptr, false);
    Feed(deviceLink, EventText(L"Device Connected", kDevice, L"late"));
    // Nothing has reached the files yet, which proves that the entries found after the stop were
    // really still in the buffer.
    EXPECT_EQ(CountLines(ReadLocations(scratch.Native())), 0u);
    // Stopping the relay has to write out the buffers itself, as the queued flushes had no thread
    // to run them: all five locations and the one event must appear.
    relay.Stop();
    EXPECT_EQ(CountLines(ReadLocations(scratch.Native())), 5u);
    EXPECT_EQ(CountLines(ReadEvents(scratch.Native())), 1u);
}

}  // namespace

}  // namespace relay_device_events_test
