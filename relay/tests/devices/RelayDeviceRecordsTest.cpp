// A device's status, rules and extension on its own link reach the records
// the getters copy and the monitors that see the device.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "records/device/CaptureDeviceRules.h"
#include "records/device/GeoFencesList.h"
#include "streams/CaptureDeviceChannel.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/device/CaptureDeviceStatusExtension.h"
#include "records/messages/CaptureDeviceEvent.h"
#include "records/messages/MaintenanceMessage.h"
#include "records/messages/MessageText.h"
#include "records/messages/MonitorIdentification.h"
#include "relay/tests/RelayTestSupport.h"
#include "testing/peers/DeviceEmulator.h"
#include "testing/peers/MonitorEmulator.h"
#include "testing/RunTool.h"

namespace relay_device_records_test {

using relay_test::WaitFor;

namespace {

using relay_test::kWaitMs;

using relay_test::Status;
using relay_test::User;

// A relay with logged-in devices and monitors on links they opened.
struct SRecordsFixture {
    // Members are destroyed in reverse order, so the emulators below go before the relay they are
    // connected to. Keep the relay first.
    CRunningRelay<> relay;
    // Held by pointer because AddDevice hands out references: a later push_back may move the
    // vector's elements, but not the emulators they point to. The monitors are kept the same way.
    std::vector<std::unique_ptr<CDeviceEmulator>> devices;
    std::vector<std::unique_ptr<CMonitorEmulator>> monitors;

    // Takes the device from connection to login and returns only when the relay can answer for it,
    // so a test may send records at once. The checks are EXPECT because gtest's ASSERT needs a
    // function returning void.
    CDeviceEmulator& AddDevice(int iDeviceID)
    {
        devices.push_back(std::make_unique<CDeviceEmulator>(iDeviceID, L"pw"));
        CDeviceEmulator& device = *devices.back();
        EXPECT_TRUE(device.Connect(relay.TcpPort()));
        EXPECT_TRUE(device.CompleteHandshake(User(L"owner"), kWaitMs));
        EXPECT_TRUE(device.LogIn());
        CCaptureDeviceConfiguration configuration;
        // Only the getter's result matters here; the configuration it fills is thrown away. The
        // login is sent over a socket, so the relay may register the device a little later than
        // LogIn returns.
        EXPECT_TRUE(WaitFor([&] { return relay->GetDeviceConfiguration(iDeviceID, configuration); }));
        return device;
    }
    // Returns after the handshake without waiting for any device message. A test that needs one
    // has to wait for it on the monitor's link.
    CMonitorEmulator& AddMonitor()
    {
        monitors.push_back(std::make_unique<CMonitorEmulator>());
        CMonitorEmulator& monitor = *monitors.back();
        EXPECT_TRUE(monitor.Connect(relay.TcpPort()));
        EXPECT_TRUE(monitor.CompleteHandshake(User(L"alice"), kWaitMs));
        return monitor;
    }
    // The device's channel holds one fence, "Yard".
    bool GiveFence(int32_t iDeviceID)
    {
        CStickyPtr<CCaptureDeviceChannel> channel;
        // The result is only compared with null; the work below goes through the channel pointer
        // that FindDevice fills. The fences go straight into the relay's object, with no message
        // from the device.
        if (relay->FindDevice(iDeviceID, channel) == nullptr)
            return false;
        CGeoFencesList fences;
        SGeoFence fence;
        fence.Name = L"Yard";
        fence.Boundary = {{1.0, 2.0}, {1.5, 2.0}, {1.5, 2.5}};
        fences.Add(fence);
        channel->SetGeoFences(fences);
        return true;
    }
    // The status the relay keeps for the device has this name.
    bool WaitStatusName(int32_t iDeviceID, const std::wstring& name)
    {
        // Each attempt uses a fresh status, so nothing is left over from an earlier poll, and the
        // name is compared only when the getter succeeded.
        return WaitFor([&] {
            CCaptureDeviceStatus status;
            return relay->GetDeviceStatus(iDeviceID, status) && status.Name == name;
        });
    }
};

}  // namespace

TEST(RelayDeviceRecords, StatusIsStoredAndReachesTheMonitorByteForByte)
{
    SRecordsFixture fixture;
    CDeviceEmulator& device = fixture.AddDevice(5);
    CCaptureDeviceStatus before;
    CCaptureDeviceConfiguration configuration;
    // Logging in gives the relay a configuration but no status. The failure here shows that the
    // status found later came from the record sent below.
    EXPECT_FALSE(fixture.relay->GetDeviceStatus(5, before));
    EXPECT_TRUE(fixture.relay->GetDeviceConfiguration(5, configuration));
    CMonitorEmulator& monitor = fixture.AddMonitor();
    // The status is sent only after the monitor has heard of the device, so the result does not
    // depend on which link the relay serves first.
    ASSERT_TRUE(monitor.Link().WaitElement(L"cvn:CaptureDeviceConfig", kWaitMs));

    CCaptureDeviceStatus status = Status(5, L"Truck 7");
    ASSERT_TRUE(device.SendRecord(status));
    ASSERT_TRUE(fixture.WaitStatusName(5, L"Truck 7"));
    SPeerMessage received;
    ASSERT_TRUE(monitor.Link().WaitElement(L"cvn:CaptureDeviceStatus", kWaitMs, &received));
    // The expected text is built from the record that was sent, so the comparison covers the whole
    // message and not just chosen fields. A relay that wrote the status out differently would fail
    // here.
    std::string sent;
    BuildMessageText(status, sent);
    EXPECT_EQ(received.text, sent);
    std::wstring name;
    EXPECT_TRUE(fixture.relay->GetDeviceName(5, name));
    EXPECT_EQ(name, L"Truck 7");
}

// Both refusals are shown by a later message on the same link: once its effect is seen, the
// refused record has been read too, and a single look at the stored name is enough.
TEST(RelayDeviceRecords, RecordsFromAnotherLinkOrWithMediaMessagesOffChangeNothing)
{
    SRecordsFixture fixture;
    CDeviceEmulator& own = fixture.AddDevice(5);
    CDeviceEmulator& other = fixture.AddDevice(6);
    // Dereferencing the pointer makes an lvalue out of what would be a temporary; the status lives
    // until the end of the full expression, past the send.
    ASSERT_TRUE(own.SendRecord(*std::make_unique<CCaptureDeviceStatus>(Status(5, L"first"))));
    ASSERT_TRUE(fixture.WaitStatusName(5, L"first"));

    // The record names device 5 but travels over device 6's link, so matching on the ID inside the
    // record alone would let it through.
    CCaptureDeviceStatus foreign = Status(5, L"foreign");
    ASSERT_TRUE(other.SendRecord(foreign));
    // A later status on the same link shows the foreign one was read.
    ASSERT_TRUE(other.SendRecord(*std::make_unique<CCaptureDeviceStatus>(Status(6, L"marker"))));
    ASSERT_TRUE(fixture.WaitStatusName(6, L"marker"));
    CCaptureDeviceStatus kept;
    ASSERT_TRUE(fixture.relay->GetDeviceStatus(5, kept));
    EXPECT_EQ(kept.Name, L"first");

    // The device's own link turns its media messages off, then sends; the
    // Test Message answer shows the status was read.
    SMaintenanceMessage off;
    off.m_eType = MaintenanceMessageEnableMediaMessages;
    off.m_bEnable = false;
    ASSERT_TRUE(own.SendMaintenance(off));
    ASSERT_TRUE(own.SendRecord(*std::make_unique<CCaptureDeviceStatus>(Status(5, L"muted"))));
    ASSERT_TRUE(own.SendMaintenance(MaintenanceMessageTestMessage));
    ASSERT_TRUE(own.Link().WaitMaintenance(MaintenanceMessageTestMessageReceived, kWaitMs));
    ASSERT_TRUE(fixture.relay->GetDeviceStatus(5, kept));
    EXPECT_EQ(kept.Name, L"first");

    // Switching the messages on again and seeing "last" arrive shows that the link still worked,
    // so it was the switch that kept "muted" out.
    SMaintenanceMessage on;
    on.m_eType = MaintenanceMessageEnableMediaMessages;
    on.m_bEnable = true;
    ASSERT_TRUE(own.SendMaintenance(on));
    ASSERT_TRUE(own.SendRecord(*std::make_unique<CCaptureDeviceStatus>(Status(5, L"last"))));
    EXPECT_TRUE(fixture.WaitStatusName(5, L"last"));
}

TEST(RelayDeviceRecords, TheDevicesOwnLinkGetsNoEchoAndALateMonitorGetsTheDeviceFirst)
{
    SRecordsFixture fixture;
    CMonitorEmulator& monitor = fixture.AddMonitor();
    // The device logs in after the monitor is ready, its link logged in
    // as a monitor too.
    CDeviceEmulator& device = fixture.AddDevice(5);
    CCaptureDeviceStatus status = Status(5, L"Truck 7");
    ASSERT_TRUE(device.SendRecord(status));
    CCaptureDeviceRules rules;
    rules.DeviceID = 5;
    ASSERT_TRUE(device.SendRecord(rules));
    // The rules are the last record sent, so when the monitor has them the relay has already
    // handled the status as well. Only then is it worth looking for an echo.
    ASSERT_TRUE(monitor.Link().WaitElement(L"cvn:CaptureDeviceRules", kWaitMs));
    ASSERT_TRUE(device.SendMaintenance(MaintenanceMessageTestMessage));
    ASSERT_TRUE(device.Link().WaitMaintenance(MaintenanceMessageTestMessageReceived, kWaitMs));
    // An absent message can't be waited for, so the link is given a quiet spell in which a late
    // echo would still show up.
    device.Link().WaitQuiet(100, kWaitMs);
    for (const SPeerMessage& message : device.Link().Messages()) {
        EXPECT_FALSE(message.HasChild(L"cvn:CaptureDeviceStatus"));
        EXPECT_FALSE(message.HasChild(L"cvn:CaptureDeviceRules"));
    }
    // The configuration came before the device's status and rules.
    std::vector<std::wstring> order;
    // Collects the three names in order of arrival. A name may occur more than once, so only the
    // ends are compared: Config, Config, Status, Rules would pass, while Status, Config, Rules
    // would not.
    for (const SPeerMessage& message : monitor.Link().Messages())
        for (const wchar_t* wszName :
             {L"cvn:CaptureDeviceConfig", L"cvn:CaptureDeviceStatus", L"cvn:CaptureDeviceRules"})
            if (message.HasChild(wszName))
                order.push_back(wszName);
    // Calling front or back on an empty vector is undefined, so the test has to stop here if
    // nothing came.
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), L"cvn:CaptureDeviceConfig");
    EXPECT_EQ(order.back(), L"cvn:CaptureDeviceRules");
}

namespace {

// Builds an event for device 5, whatever the test, so its users must log in that device. What the
// index, value, name and real number mean depends on the type: the temperature events below use
// the name, and the battery event uses the real number.
SCaptureDeviceEvent Event(ECaptureDeviceEventType eType, int32_t iIndex, int64_t llValue, const wchar_t* wszName = L"",
                          double dRealValue = 0.0)
{
    SCaptureDeviceEvent event;
    event.m_eType = eType;
    event.m_iDeviceID = 5;
    event.m_iIndex = iIndex;
    event.m_llValue = llValue;
    event.m_dRealValue = dRealValue;
    event.m_name = wszName;
    return event;
}

}  // namespace

// Each event the rules follow, from the device's link, leaves the relay's
// copy as the rules themselves would; a monitor that comes later gets that
// copy.
TEST(RelayDeviceRecords, TheDevicesEventsChangeTheRulesTheRelayKeeps)
{
    SRecordsFixture fixture;
    CDeviceEmulator& device = fixture.AddDevice(5);
    // The rules start with values that the events can change or remove: the light threshold of
    // channel 1 goes from 40 to -1, and the Board maximum from 60 to 70 and then away.
    CCaptureDeviceRules sent;
    sent.DeviceID = 5;
    sent.CentralLocation.Enable = true;
    // The thresholds below address channels 0 and 1, so the two channel entries are made first.
    sent.ResizeChannelRules(2);
    sent.SetMotionSpacialThreshold(0, true, 123);
    sent.SetMotionLightThreshold(1, true, 40);
    // Three streams let both removal events do something: the first takes out index 1 and leaves
    // two, and the last event clears those.
    sent.SetMediaOutputStream(0, true, L"first", L"rtmp://127.0.0.1/first", L"", L"", 0, -1, TransportProtocolTCP);
    sent.SetMediaOutputStream(1, true, L"second", L"rtmp://127.0.0.1/second", L"", L"", 1, -1, TransportProtocolTCP);
    sent.SetMediaOutputStream(2, true, L"third", L"rtmp://127.0.0.1/third", L"", L"", 1, 0, TransportProtocolTCP);
    sent.SetMaximumTemperature(L"Board", 60, true);
    ASSERT_TRUE(device.SendRecord(sent));
    // The baseline is the relay's own copy, not the record sent, so later comparisons start from
    // equal rules. The DeviceID check keeps a copy that isn't yet the device's from being taken.
    CCaptureDeviceRules expected;
    ASSERT_TRUE(WaitFor([&] { return fixture.relay->GetDeviceRules(5, expected) && expected.DeviceID == 5; }));

    // The order matters, because each event must change the rules as the earlier ones left them.
    // The Board minimum is set to -30 before it is removed, and the battery limit is set to 0.4
    // before it is disabled.
    const SCaptureDeviceEvent events[] = {
        Event(CaptureDeviceEventMinimalPartialBatteryPowerChange, 0, 0, L"", 0.4),
        Event(CaptureDeviceEventDistanceTriggerActive, 0, 1),
        Event(CaptureDeviceEventDistanceTriggerDisabled, 0, 0),
        Event(CaptureDeviceEventMediaOutputStreamRemoved, 1, 0),
        Event(CaptureDeviceEventMinimalTemperatureChange, 0, -30, L"Board"),
        Event(CaptureDeviceEventMaximalTemperatureChange, 0, 70, L"Board"),
        Event(CaptureDeviceEventMaximalTemperatureRemoved, 0, 0, L"Board"),
        Event(CaptureDeviceEventMinimalTemperatureRemoved, 0, 0, L"Board"),
        Event(CaptureDeviceEventTextPhoneMinimalTime, 0, 90),
        Event(CaptureDeviceEventTextPhoneOnContactAlarm, 0, 0),
        Event(CaptureDeviceEventTextPhoneOnMotionDetection, 0, 0),
        Event(CaptureDeviceEventTextPhoneOnLocationEvent, 0, 1),
        Event(CaptureDeviceEventTextPhoneOnLowBattery, 0, 1),
        Event(CaptureDeviceEventTextPhoneOnBadTemperature, 0, 1),
        Event(CaptureDeviceEventTextPhoneOnStorageEvent, 0, 1),
        Event(CaptureDeviceEventVideoFrameRotationChange, 1, 90),
        Event(CaptureDeviceEventVMDSpacialThresholdChange, 0, 321),
        Event(CaptureDeviceEventVMDLightThresholdChange, 1, -1),
        Event(CaptureDeviceEventMinimalPartialBatteryPowerDisabled, 0, 0),
        Event(CaptureDeviceEventMediaOutputStreamsRemoved, 0, 0),
    };
    for (SCaptureDeviceEvent event : events) {
        SCOPED_TRACE(event.GetTypeName());
        const CCaptureDeviceRules before = expected;
        ASSERT_TRUE(expected.ApplyDeviceEvent(event));
        // Without a real change, the wait below could succeed at once on the relay's old copy and
        // prove nothing about the event.
        ASSERT_FALSE(expected == before);
        ASSERT_TRUE(device.SendRecord(event));
        // Waiting after each event ties a failure to the type named in the trace and keeps a later
        // event from covering up one that was lost.
        ASSERT_TRUE(WaitFor([&] {
            CCaptureDeviceRules kept;
            return fixture.relay->GetDeviceRules(5, kept) && kept == expected;
        }));
    }
    EXPECT_TRUE(expected.MediaStreams.OutputStreams.empty());

    CMonitorEmulator& monitor = fixture.AddMonitor();
    SPeerMessage rules;
    ASSERT_TRUE(monitor.Link().WaitElement(L"cvn:CaptureDeviceRules", kWaitMs, &rules));
    // The rules sent at the start held three rtmp addresses. Finding none shows that the monitor
    // got the changed copy and not the original text.
    EXPECT_EQ(rules.text.find("rtmp://"), std::string::npos) << rules.text;
}

// The extension and the geofences follow their events too.
TEST(RelayDeviceRecords, TheDevicesEventsChangeItsExtensionAndGeofences)
{
    SRecordsFixture fixture;
    CDeviceEmulator& device = fixture.AddDevice(5);
    // The zone event below refers to fence 0, so a fence must be in place before it is sent.
    ASSERT_TRUE(fixture.GiveFence(5));
    // The device never sends an extension record in this test, so the flag can come only from this
    // event.
    SCaptureDeviceEvent support = Event(CaptureDeviceEventGlobalTimeSupport, 0, 1);
    ASSERT_TRUE(device.SendRecord(support));
    EXPECT_TRUE(WaitFor([&] {
        CCaptureDeviceStatusExtension extension;
        return fixture.relay->GetDeviceStatusExtension(5, extension) && extension.GetHasGlobalTime();
    }));
    SCaptureDeviceEvent entry = Event(CaptureDeviceEventZoneEntry, 0, 0);
    ASSERT_TRUE(device.SendRecord(entry));
    EXPECT_TRUE(WaitFor([&] {
        CGeoFencesList fences;
        return fixture.relay->GetDeviceGeoFences(5, fences) && fences.GetAt(0) != nullptr && fences.GetAt(0)->Inside;
    }));
}

TEST(Interop_xmllint, AReadyMonitorGetsEveryVisibleDeviceInOrderAsWellFormedTexts)
{
    REQUIRE_TOOL("xmllint");
    SRecordsFixture fixture;
    CDeviceEmulator& device = fixture.AddDevice(5);
    CCaptureDeviceStatus status = Status(5, L"Truck 7");
    status.PortWakeup = true;
    ASSERT_TRUE(device.SendRecord(status));
    CCaptureDeviceRules rules;
    rules.DeviceID = 5;
    rules.SetMinPartialPower(0.5);
    ASSERT_TRUE(device.SendRecord(rules));
    CCaptureDeviceStatusExtension extension;
    extension.DeviceID = 5;
    extension.SetPartialPower(0.25);
    ASSERT_TRUE(device.SendRecord(extension));
    // The extension is the last of three records on one link. Once it is stored, the status and
    // rules have been handled too, and the monitor added below should find them all.
    ASSERT_TRUE(WaitFor([&] {
        CCaptureDeviceStatusExtension stored;
        return fixture.relay->GetDeviceStatusExtension(5, stored) && stored.DeviceID == 5;
    }));
    ASSERT_TRUE(fixture.GiveFence(5));

    CMonitorEmulator& monitor = fixture.AddMonitor();
    monitor.Link().WaitQuiet(300, kWaitMs);
    std::vector<std::wstring> labels;
    std::vector<SPeerMessage> deviceTexts;
    // Everything up to and including Ready belongs to the handshake and is left out of the
    // comparison.
    bool bAfterReady = false;
    for (const SPeerMessage& message : monitor.Link().Messages()) {
        if (message.MaintenanceType() == MaintenanceMessageReady) {
            bAfterReady = true;
            continue;
        }
        if (!bAfterReady)
            continue;
        deviceTexts.push_back(message);
        // Each message is reduced to one label: maintenance type 21 becomes "M21", monitor message
        // type 29 becomes "C29", and other messages take the name of their first child, or "?"
        // without one.
        if (message.MaintenanceType() != 0)
            labels.push_back(L"M" + std::to_wstring(message.MaintenanceType()));
        else if (message.MonitorMessageType() != 0)
            labels.push_back(L"C" + std::to_wstring(message.MonitorMessageType()));
        else
            labels.push_back(message.ChildNames().empty() ? L"?" : message.ChildNames().front());
    }
    // Set Monitor ID answers the identification of the Ready set.
    const std::vector<std::wstring> expected = {
        L"C1", L"M21", L"cvn:CaptureDeviceConfig", L"M26", L"M13", L"cvn:CaptureDeviceStatus", L"cvn:CaptureDeviceRules",
        L"cvn:CaptureDeviceStatusExtension", L"cvn:CaptureDeviceEvent", L"cvn:CaptureDeviceEvent", L"C29"};
    // Comparing whole vectors fails on an extra or missing message as well as on a swapped one.
    EXPECT_EQ(labels, expected);
    for (const SPeerMessage& message : deviceTexts) {
        // The device logged in with the password "pw". Searching for the end of the tag together
        // with the value finds it under any prefix, yet ignores the same letters elsewhere.
        EXPECT_EQ(message.text.find("Password>pw"), std::string::npos);
        EXPECT_EQ(RunTool("xmllint --noout - 2>&1", message.text).exitCode, 0) << message.text;
    }
    ASSERT_FALSE(deviceTexts.empty());
    // The geofences come last, in the data part of the C29 message, so they are checked apart from
    // the message text.
    const SPeerMessage& fencesMessage = deviceTexts.back();
    const std::string fences(fencesMessage.data.begin(), fencesMessage.data.end());
    // A backward search starting at position 0 can match only there, which makes this a test for a
    // prefix.
    EXPECT_EQ(fences.rfind("<cvn:Fences", 0), 0u) << fences;
    EXPECT_EQ(RunTool("xmllint --noout - 2>&1", fences).exitCode, 0) << fences;
}

}  // namespace relay_device_records_test
