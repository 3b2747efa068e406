// Tracker texts over TCP and UDP: logged when no provider knows trackers;
// with one, the tracker becomes a device whose readings reach the local
// handlers and the monitors.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "messaging/MessagingConnectionContext.h"
#include "messaging/tracker/TrackerMessage.h"
#include "net/packets/BinaryPacketFields.h"
#include "net/packets/BinaryPacketRecords.h"
#include "records/console/AccessPermissionTables.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/messages/MaintenanceMessage.h"
#include "records/history/DeviceLocation.h"
#include "relay/TrackerDeviceProvider.h"
#include "relay/tests/LoginTestSupport.h"
#include "relay/tests/RelayTestSupport.h"
#include "streams/CaptureDeviceChannel.h"
#include "streams/MonitorBehaviorBase.h"
#include "testing/MonitorEmulator.h"
#include "testing/RunTool.h"

namespace tracker_packets_test {

namespace {

using relay_test::kWaitMs;
// The same number is the second field of kV4, which is what leads that text to the fake provider's
// device.
const std::string kImei = "4209";
// Position, time, battery 55 %, signal 7 of 7, GPS state 31.
const std::string kV4 = "*HQ,4209,V4,CK,31,7,55,121314,A,3150.7223,N,11711.9293,E,0,0,150715,x#";

class CReadingsHandler : public CMonitorBehaviorBase {
public:
    void HandleDeviceLocation(const SDeviceLocation& location) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        locations.push_back(location);
    }
    void HandleBatteryStatus(const SMeasurements& battery) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        batteries.push_back(battery);
    }
    void HandleSignalStrength(int32_t, uint8_t bySignal) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        signals.push_back(bySignal);
    }
    // Runs the callable under the lock and returns its result by value, so a test can check the
    // copy after the lock is released. The callable must not call Read again, since std::mutex is
    // not recursive.
    template <class Reader>
    auto Read(Reader read)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return read();
    }
    std::vector<SDeviceLocation> locations;
    std::vector<SMeasurements> batteries;
    std::vector<uint8_t> signals;

private:
    std::mutex m_mutex;
};

// Knows one IMEI, as device 21.
class CFakeTrackerProvider : public ITrackerDeviceInformationProvider {
public:
    CFakeTrackerProvider()
    {
        m_pDevice = new AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>();
        // The provider's own reference, given back in its destructor; it keeps the device alive
        // however many callers come and go.
        m_pDevice->AddRef();
        CCaptureDeviceConfiguration configuration;
        configuration.DeviceID = 21;
        m_pDevice->SetConfiguration(configuration);
        CCaptureDeviceStatus status;
        status.DeviceID = 21;
        // The name lets the test tell that the status it reads from the relay came from this
        // provider.
        status.Name = L"Tracker 21";
        m_pDevice->SetStatus(status);
    }
    ~CFakeTrackerProvider() override { m_pDevice->Release(); }
    IHasCaptureDeviceInformation* FindTrackerDevice(const std::string& imei) override
    {
        if (imei != kImei)
            return nullptr;
        // Each successful find adds a reference for the caller, who has to release it. An unknown
        // IMEI gives null and adds none.
        m_pDevice->AddRef();
        return m_pDevice;
    }

private:
    CCaptureDeviceChannel* m_pDevice;
};

}  // namespace

using Interop_socat_tracker = ::testing::Test;

TEST_F(Interop_socat_tracker, ATrackerTextOverTcpOrUdpIsOnlyLoggedWithoutAProvider)
{
    REQUIRE_TOOL("socat");
    CRunningRelay<> relay;
    ASSERT_TRUE(relay.IsServing());
    const std::string text = "*HQ,865205030330012,V1,121314,A,3150.7223,N,11711.9293,E,0.00,0,150715,FFFFFBFF#";
    // socat sends the text from its standard input and then waits up to a second for the other
    // side; timeout ends it after 5 seconds at the latest. The UDP run below is one-way, so it has
    // no answer to wait for.
    RunTool("timeout 5 socat -t 1 - TCP:127.0.0.1:" + std::to_string(relay.TcpPort()) + " 2>&1", text);
    RunTool("timeout 5 socat -u - UDP-SENDTO:127.0.0.1:" + std::to_string(relay.UdpPort()) + " 2>&1", text);
    const std::string logged = "Tracker packet but missing information retriever";
    // One line for each transport. The packets are handled on the relay's side while the test goes
    // on, hence the wait.
    EXPECT_TRUE(relay_test::WaitFor([&] { return relay.Logger().Count(logged) == 2; }, kWaitMs))
        << relay.Logger().Count(logged);
    for (const std::string& line : relay.Logger().Lines()) {
        if (line.find(logged) != std::string::npos) {
            EXPECT_NE(line.find("865205030330012"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(relay.Logger().Count("Tracker Packet Session Beginning"), 0);
    // An IMEI is unmatched only after a provider was asked for it, so without a provider it stays
    // empty although two trackers reported.
    EXPECT_TRUE(relay->GetLastUnmatchedImei().empty());
    EXPECT_EQ(relay->GetStreamingApplicationsCount(), 0);
}

TEST(TrackerPackets, AnUnknownImeiIsRememberedAndMakesNoDevice)
{
    CRunningRelay<> relay;
    CStickyHolder<CFakeTrackerProvider> provider(new AutoDeleteThreadObjectImpl<CFakeTrackerProvider>());
    provider->AddRef();
    relay->SetTrackerDeviceProvider(provider.Get());
    STrackerMessage message;
    // 60 is the exact length of the text with its closing '#', so it has to change with the text.
    ASSERT_TRUE(message.Parse("*HQ,77,V1,121314,A,3150.7223,N,11711.9293,E,0.00,0,150715,0#", 60));
    // Calls the relay directly and not through a socket, so the log and the counts can be checked
    // straight away.
    relay->HandleTrackerPacket(nullptr, "127.0.0.1", 5000, message);
    EXPECT_EQ(relay.Logger().Count("Tracker packet for unknown device"), 1);
    EXPECT_EQ(relay->GetLastUnmatchedImei(), "77");
    EXPECT_EQ(relay->GetStreamingApplicationsCount(), 0);
}

TEST(TrackerPackets, AKnownTrackerBecomesADeviceWhoseReadingsReachHandlersAndMonitors)
{
    login_test::CRelay relay;
    // The tables have to be loaded before the monitor logs in as alice, since both her password
    // and her access to devices come from them.
    ASSERT_TRUE(login_test::LoadTables(
        relay, login_test::OpenDevicesAndUserTables("alice", "alice-secret") +
                   "<cvn:DefaultUserAccessPermissionsTable><cvn:AccessPermissionEntry cvn:UserName=\"alice\" "
                   "cvn:DeviceAccessLevel=\"Administrative\"/></cvn:DefaultUserAccessPermissionsTable>"));
    CStickyHolder<CReadingsHandler> handler(new AutoDeleteThreadObjectImpl<CReadingsHandler>());
    handler->AddRef();
    relay->AddMonitorHandler(handler.Get());
    CStickyHolder<CFakeTrackerProvider> provider(new AutoDeleteThreadObjectImpl<CFakeTrackerProvider>());
    provider->AddRef();
    relay->SetTrackerDeviceProvider(provider.Get());

    CMonitorEmulator monitor(EPeerFraming::Binary);
    ASSERT_TRUE(monitor.Connect(relay.TcpPort()));
    ASSERT_TRUE(monitor.CompleteHandshake(CMonitorEmulator::Identification(L"alice", L"alice-secret"), kWaitMs));
    // The recording status follows the monitor's Ready: from then on device
    // packets may go to it.
    ASSERT_TRUE(monitor.Link().WaitMaintenance(MaintenanceMessageMediaRecordingStatus, kWaitMs));

    STrackerMessage message;
    ASSERT_TRUE(message.Parse(kV4.data(), kV4.size()));
    // The streaming-applications limit counts trackers too.
    relay->SetStreamingApplicationsLimit(0);
    // With a limit of 0 even the first tracker is one too many: it is logged and device 21 does
    // not come into being. The same message is accepted once the limit is 5, so a refusal does not
    // shut the tracker out.
    relay->HandleTrackerPacket(nullptr, "127.0.0.1", 5000, message);
    EXPECT_EQ(relay.Logger().Count("Tracker Rejection (mobile streamers limit reached)"), 1);
    CCaptureDeviceStatus status;
    EXPECT_FALSE(relay->GetDeviceStatus(21, status));
    relay->SetStreamingApplicationsLimit(5);
    relay->HandleTrackerPacket(nullptr, "127.0.0.1", 5000, message);
    ASSERT_TRUE(relay->GetDeviceStatus(21, status));
    EXPECT_EQ(status.Name, L"Tracker 21");
    EXPECT_EQ(relay->GetStreamingApplicationsCount(), 1);

    const auto locations = handler->Read([&] { return handler->locations; });
    // Just one, from the accepted report; the refused one must not reach the handlers.
    ASSERT_EQ(locations.size(), 1u);
    EXPECT_EQ(locations[0].DeviceID, 21);
    // The text gives degrees and minutes run together: 3150.7223 is 31 degrees and 50.7223
    // minutes, about 31.84537 degrees.
    EXPECT_NEAR(locations[0].Latitude, 31 + 50.7223 / 60, 1e-6);
    EXPECT_NE(locations[0].Flags & SDeviceLocation::PositionValid, 0u);
    EXPECT_NE(locations[0].Flags & SDeviceLocation::GlobalTimeValid, 0u);
    const auto batteries = handler->Read([&] { return handler->batteries; });
    ASSERT_EQ(batteries.size(), 1u);
    EXPECT_EQ(batteries[0].dwFlags, 4u);
    // The 55 percent in the text arrives as a fraction.
    EXPECT_NEAR(batteries[0].dMeasurement1, 0.55, 0.01);
    // The signal is scaled to the full range of a byte, so 7 of 7 becomes 255.
    EXPECT_EQ(handler->Read([&] { return handler->signals; }), std::vector<uint8_t>{255});

    // The monitor gets the location, battery and signal as packets of the
    // device. A live packet that finds the monitor's link busy with the new
    // device's messages is dropped, so the tracker reports again until all
    // three came; each report joins the device it made.
    for (int iType : {35, 28, 20}) {
        SCOPED_TRACE(iType);
        auto arrived = [&] {
            return monitor.Link().WaitPacket(
                [iType](const SPeerPacket& packet) {
                    SBinaryPacketFields fields;
                    // Parse has to succeed before the device ID is looked at, so a packet of the
                    // right type that cannot be parsed is passed over.
                    return packet.Type() == iType && packet.Parse(fields) && fields.m_dwDeviceID == 21;
                },
                500);
        };
        bool bArrived = arrived();
        // The first wait is for what earlier reports sent. After that come at most 10 new reports,
        // each with its own 500 ms wait, so a type that never arrives fails after about 5.5
        // seconds.
        for (int iReport = 0; iReport < 10 && !bArrived; ++iReport) {
            relay->HandleTrackerPacket(nullptr, "127.0.0.1", 5000, message);
            bArrived = arrived();
        }
        EXPECT_TRUE(bArrived);
    }
    // However many times the tracker reported, it still counts as one application.
    EXPECT_EQ(relay->GetStreamingApplicationsCount(), 1);
}

}  // namespace tracker_packets_test
