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
#include "records/messages/MaintenanceMessage.h"
#include "records/messages/MessageText.h"
#include "records/messages/MonitorIdentification.h"
#include "relay/tests/RelayTestSupport.h"
#include "testing/DeviceEmulator.h"
#include "testing/MonitorEmulator.h"
#include "testing/RunTool.h"

namespace {

constexpr int kWaitMs = 3000;

// Tests the condition before the deadline, so one that already holds returns at once and a limit
// of 0 still gives it one try. With pauses of 5 ms, a condition that turns true after 12 ms is
// seen at about 15 ms. The steady clock keeps changes of the system time out of the limit.
bool WaitFor(const std::function<bool()>& condition, int iMilliseconds = kWaitMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMilliseconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

using relay_test::Status;
using relay_test::User;

// A relay with logged-in devices and monitors on links they opened.
struct SRecordsFixture {
    // Declared first and so destroyed last: the monitors and then the devices go away while the
    // relay still exists.
    CRunningRelay<> relay;
    // Held by pointer so that the references AddDevice returns stay valid when the vector grows;
    // the monitors are held the same way.
    std::vector<std::unique_ptr<CDeviceEmulator>> devices;
    std::vector<std::unique_ptr<CMonitorEmulator>> monitors;

    // Returns after the relay has stored the device's configuration, so a test can send records at
    // once. The checks are EXPECT because ASSERT needs a function returning void; after a failure
    // the test therefore goes on with the device as it is.
    CDeviceEmulator& AddDevice(int iDeviceID)
    {
        devices.push_back(std::make_unique<CDeviceEmulator>(iDeviceID, L"pw"));
        CDeviceEmulator& device = *devices.back();
        EXPECT_TRUE(device.Connect(relay.TcpPort()));
        // The link first completes a handshake as a user and then logs in as a device, so it
        // counts as a monitor's link as well.
        EXPECT_TRUE(device.CompleteHandshake(User(L"owner"), kWaitMs));
        EXPECT_TRUE(device.LogIn());
        CCaptureDeviceConfiguration configuration;
        EXPECT_TRUE(WaitFor([&] { return relay->GetDeviceConfiguration(iDeviceID, configuration); }));
        return device;
    }
    // Returns at the end of the handshake. Records about devices may still be on their way, so
    // callers wait for the element they need.
    CMonitorEmulator& AddMonitor()
    {
        monitors.push_back(std::make_unique<CMonitorEmulator>());
        CMonitorEmulator& monitor = *monitors.back();
        EXPECT_TRUE(monitor.Connect(relay.TcpPort()));
        EXPECT_TRUE(monitor.CompleteHandshake(User(L"alice"), kWaitMs));
        return monitor;
    }
    // The status the relay keeps for the device has this name.
    bool WaitStatusName(int32_t iDeviceID, const std::wstring& name)
    {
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
    // A log-in alone gives the device a configuration but no status; the status getter fails until
    // the first status arrives.
    EXPECT_FALSE(fixture.relay->GetDeviceStatus(5, before));
    EXPECT_TRUE(fixture.relay->GetDeviceConfiguration(5, configuration));
    CMonitorEmulator& monitor = fixture.AddMonitor();
    ASSERT_TRUE(monitor.Link().WaitElement(L"cvn:CaptureDeviceConfig", kWaitMs));

    CCaptureDeviceStatus status = Status(5, L"Truck 7");
    ASSERT_TRUE(device.SendRecord(status));
    ASSERT_TRUE(fixture.WaitStatusName(5, L"Truck 7"));
    SPeerMessage received;
    ASSERT_TRUE(monitor.Link().WaitElement(L"cvn:CaptureDeviceStatus", kWaitMs, &received));
    std::string sent;
    BuildMessageText(status, sent);
    // The expected text is built from the same record the device sent, so a field dropped, added
    // or written differently on the way through the relay would show.
    EXPECT_EQ(received.text, sent);
    std::wstring name;
    // The name comes from the stored status, since nothing else in this test sets it.
    EXPECT_TRUE(fixture.relay->GetDeviceName(5, name));
    EXPECT_EQ(name, L"Truck 7");
}

TEST(RelayDeviceRecords, RecordsFromAnotherLinkOrWithMediaMessagesOffChangeNothing)
{
    SRecordsFixture fixture;
    CDeviceEmulator& own = fixture.AddDevice(5);
    CDeviceEmulator& other = fixture.AddDevice(6);
    // Dereferencing the new pointer gives SendRecord a modifiable object that lives until the end
    // of the statement, which a plain temporary would not be.
    ASSERT_TRUE(own.SendRecord(*std::make_unique<CCaptureDeviceStatus>(Status(5, L"first"))));
    ASSERT_TRUE(fixture.WaitStatusName(5, L"first"));

    CCaptureDeviceStatus foreign = Status(5, L"foreign");
    // Device 6's link sends a status that claims to be device 5's. The relay has to go by the link
    // a record arrives on, not only by the device number in it.
    ASSERT_TRUE(other.SendRecord(foreign));
    // A later status on the same link shows the foreign one was read.
    ASSERT_TRUE(other.SendRecord(*std::make_unique<CCaptureDeviceStatus>(Status(6, L"marker"))));
    ASSERT_TRUE(fixture.WaitStatusName(6, L"marker"));
    CCaptureDeviceStatus kept;
    // Read once without polling: the marker has been stored, so the foreign status before it has
    // already been handled and a wrong change would be visible now.
    ASSERT_TRUE(fixture.relay->GetDeviceStatus(5, kept));
    EXPECT_EQ(kept.Name, L"first");

    // The device's own link turns its media messages off, then sends; the
    // Test Message answer shows the status was read.
    SMaintenanceMessage off;
    off.m_eType = MaintenanceMessageEnableMediaMessages;
    off.m_bEnable = false;
    // This switch acts on the device's own link, so the number in the status below is right and
    // only the setting can stop it.
    ASSERT_TRUE(own.SendMaintenance(off));
    ASSERT_TRUE(own.SendRecord(*std::make_unique<CCaptureDeviceStatus>(Status(5, L"muted"))));
    ASSERT_TRUE(own.SendMaintenance(MaintenanceMessageTestMessage));
    ASSERT_TRUE(own.Link().WaitMaintenance(MaintenanceMessageTestMessageReceived, kWaitMs));
    ASSERT_TRUE(fixture.relay->GetDeviceStatus(5, kept));
    EXPECT_EQ(kept.Name, L"first");

    SMaintenanceMessage on;
    on.m_eType = MaintenanceMessageEnableMediaMessages;
    on.m_bEnable = true;
    ASSERT_TRUE(own.SendMaintenance(on));
    ASSERT_TRUE(own.SendRecord(*std::make_unique<CCaptureDeviceStatus>(Status(5, L"last"))));
    // Shows that the setting can be reversed and that the link still works after a status was
    // ignored.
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
    // The rules are sent after the status on the same link, so their arrival means the monitor's
    // list is ready to be examined.
    ASSERT_TRUE(monitor.Link().WaitElement(L"cvn:CaptureDeviceRules", kWaitMs));
    // An absence can only be checked after the relay has had its chance to send. The answer to
    // this message shows that the records before it were read, and the quiet period after it
    // leaves time for a late echo.
    ASSERT_TRUE(device.SendMaintenance(MaintenanceMessageTestMessage));
    ASSERT_TRUE(device.Link().WaitMaintenance(MaintenanceMessageTestMessageReceived, kWaitMs));
    device.Link().WaitQuiet(100, kWaitMs);
    for (const SPeerMessage& message : device.Link().Messages()) {
        EXPECT_FALSE(message.HasChild(L"cvn:CaptureDeviceStatus"));
        EXPECT_FALSE(message.HasChild(L"cvn:CaptureDeviceRules"));
    }
    // The configuration came before the device's status and rules.
    std::vector<std::wstring> order;
    // Collects the three element names in arrival order. Only the first and last entries are
    // checked, so a repeated configuration between them passes, while a status or rules ahead of
    // the first configuration fails.
    for (const SPeerMessage& message : monitor.Link().Messages())
        for (const wchar_t* wszName :
             {L"cvn:CaptureDeviceConfig", L"cvn:CaptureDeviceStatus", L"cvn:CaptureDeviceRules"})
            if (message.HasChild(wszName))
                order.push_back(wszName);
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), L"cvn:CaptureDeviceConfig");
    EXPECT_EQ(order.back(), L"cvn:CaptureDeviceRules");
}

// All device data is in place before the monitor connects, so what is checked here is the set of
// records a new monitor is given, not live forwarding.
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
    // The extension is the last record sent on the link, so once it is stored the status and rules
    // before it have been read too.
    ASSERT_TRUE(WaitFor([&] {
        CCaptureDeviceStatusExtension stored;
        return fixture.relay->GetDeviceStatusExtension(5, stored) && stored.DeviceID == 5;
    }));
    {
        // The fences are set directly on the relay's channel rather than sent by the device. The
        // block drops the channel pointer before the monitor connects.
        CStickyPtr<CCaptureDeviceChannel> channel;
        ASSERT_NE(fixture.relay->FindDevice(5, channel), nullptr);
        CGeoFencesList fences;
        SGeoFence fence;
        fence.Name = L"Yard";
        fence.Boundary = {{1.0, 2.0}, {1.5, 2.0}, {1.5, 2.5}};
        fences.Add(fence);
        channel->SetGeoFences(fences);
    }

    CMonitorEmulator& monitor = fixture.AddMonitor();
    // The whole list is compared below, so the test waits for a pause in the traffic instead of
    // for one particular element.
    monitor.Link().WaitQuiet(300, kWaitMs);
    std::vector<std::wstring> labels;
    std::vector<SPeerMessage> deviceTexts;
    bool bAfterReady = false;
    for (const SPeerMessage& message : monitor.Link().Messages()) {
        // Everything before Ready belongs to the handshake and is left out, and Ready itself gets
        // no label.
        if (message.MaintenanceType() == MaintenanceMessageReady) {
            bAfterReady = true;
            continue;
        }
        if (!bAfterReady)
            continue;
        deviceTexts.push_back(message);
        // Gives each message a short label: M and the type for maintenance, C and the type for
        // monitor messages, otherwise the name of the first child. A maintenance message of type
        // 21 becomes M21, and a message without children becomes a question mark.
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
    EXPECT_EQ(labels, expected);
    for (const SPeerMessage& message : deviceTexts) {
        // The device logged in with the password pw, and its configuration is among these texts,
        // so this checks that the password is not passed on to monitors.
        EXPECT_EQ(message.text.find("Password>pw"), std::string::npos);
        // The text goes to xmllint on standard input; exit code 0 means it parsed as well-formed
        // XML.
        EXPECT_EQ(RunTool("xmllint --noout - 2>&1", message.text).exitCode, 0) << message.text;
    }
    // The label comparison does not stop the test when it fails, so an empty list has to be caught
    // before back() is called.
    ASSERT_FALSE(deviceTexts.empty());
    // Labels and texts are added in step, so the last text is the one labelled C29. Its fences
    // travel in the message's data, not in its text, and therefore need their own check.
    const SPeerMessage& fencesMessage = deviceTexts.back();
    const std::string fences(fencesMessage.data.begin(), fencesMessage.data.end());
    // With a start position of 0, rfind can match only at the beginning, so this tests the prefix.
    EXPECT_EQ(fences.rfind("<cvn:Fences", 0), 0u) << fences;
    EXPECT_EQ(RunTool("xmllint --noout - 2>&1", fences).exitCode, 0) << fences;
}
