// Tracker texts over TCP and UDP: logged when no provider knows trackers;
// with one, the tracker becomes a device whose readings reach the local
// handlers and the monitors.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/tracker/TrackerMessage.h"
#include "net/packets/BinaryPacketFields.h"
#include "net/packets/BinaryPacketRecords.h"
#include "records/console/AccessPermissionTables.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/messages/MaintenanceMessage.h"
#include "records/history/DeviceLocation.h"
#include "relay/devices/TrackerDeviceProvider.h"
#include "relay/tests/LoginTestSupport.h"
#include "relay/tests/RelayTestSupport.h"
#include "streams/CaptureDeviceChannel.h"
#include "streams/MonitorBehaviorBase.h"
#include "testing/peers/EmulatorLink.h"
#include "testing/peers/MonitorEmulator.h"
#include "testing/RunTool.h"

namespace tracker_packets_test {

namespace {

using relay_test::kWaitMs;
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
    void HandleGPSStatus(int32_t, int32_t iState) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        gpsStates.push_back(iState);
    }
    template <class Reader>
    auto Read(Reader read)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return read();
    }
    std::vector<SDeviceLocation> locations;
    std::vector<SMeasurements> batteries;
    std::vector<uint8_t> signals;
    std::vector<int32_t> gpsStates;

private:
    std::mutex m_mutex;
};

// Knows one IMEI, as device 21.
class CFakeTrackerProvider : public ITrackerDeviceInformationProvider {
public:
    CFakeTrackerProvider()
    {
        m_pDevice = new AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>();
        m_pDevice->AddRef();
        CCaptureDeviceConfiguration configuration;
        configuration.DeviceID = 21;
        m_pDevice->SetConfiguration(configuration);
        CCaptureDeviceStatus status;
        status.DeviceID = 21;
        status.Name = L"Tracker 21";
        m_pDevice->SetStatus(status);
    }
    ~CFakeTrackerProvider() override { m_pDevice->Release(); }
    IHasCaptureDeviceInformation* FindTrackerDevice(const std::string& imei) override
    {
        if (imei != kImei)
            return nullptr;
        m_pDevice->AddRef();
        return m_pDevice;
    }

private:
    CCaptureDeviceChannel* m_pDevice;
};

// A relay core whose provider knows the tracker, with a local readings
// handler and a monitor of alice that may see every device.
struct STrackedRelay {
    STrackedRelay()
    {
        handler->AddRef();
        provider->AddRef();
    }
    // False when the monitor did not get as far as device packets.
    bool Start()
    {
        if (!login_test::LoadTables(
                relay, login_test::OpenDevicesAndUserTables("alice", "alice-secret") +
                           "<cvn:DefaultUserAccessPermissionsTable><cvn:AccessPermissionEntry cvn:UserName=\"alice\" "
                           "cvn:DeviceAccessLevel=\"Administrative\"/></cvn:DefaultUserAccessPermissionsTable>"))
            return false;
        relay->AddMonitorHandler(handler.Get());
        relay->SetTrackerDeviceProvider(provider.Get());
        // The recording status follows the monitor's Ready: from then on
        // device packets may go to it.
        return monitor.Connect(relay.TcpPort()) &&
               monitor.CompleteHandshake(CMonitorEmulator::Identification(L"alice", L"alice-secret"), kWaitMs) &&
               monitor.Link().WaitMaintenance(MaintenanceMessageMediaRecordingStatus, kWaitMs);
    }
    // A live packet that finds the monitor's link busy with the new device's
    // messages is dropped, so the tracker reports again until one of the
    // type came; each report joins the device it made.
    bool ReportUntilTheMonitorGets(int iType, const std::function<void()>& report)
    {
        auto arrived = [&] {
            return monitor.Link().WaitPacket(
                [iType](const SPeerPacket& packet) {
                    SBinaryPacketFields fields;
                    return packet.Type() == iType && packet.Parse(fields) && fields.m_dwDeviceID == 21;
                },
                500);
        };
        bool bArrived = arrived();
        for (int iReport = 0; iReport < 10 && !bArrived; ++iReport) {
            report();
            bArrived = arrived();
        }
        return bArrived;
    }

    login_test::CRelay relay;
    CStickyHolder<CReadingsHandler> handler{new AutoDeleteThreadObjectImpl<CReadingsHandler>()};
    CStickyHolder<CFakeTrackerProvider> provider{new AutoDeleteThreadObjectImpl<CFakeTrackerProvider>()};
    CMonitorEmulator monitor{EPeerFraming::Binary};
};

// Waits for two log records of the text, each of which must name the part.
void ExpectTwoRecords(CRunningRelay<>& relay, const std::string& text, const std::string& part)
{
    EXPECT_TRUE(relay_test::WaitFor([&] { return relay.Logger().Count(text) == 2; }, kWaitMs))
        << relay.Logger().Count(text);
    for (const std::string& line : relay.Logger().Lines()) {
        if (line.find(text) != std::string::npos) {
            EXPECT_NE(line.find(part), std::string::npos) << line;
        }
    }
}

}  // namespace

using Interop_socat_tracker = ::testing::Test;

TEST_F(Interop_socat_tracker, ATrackerTextOverTcpOrUdpIsOnlyLoggedWithoutAProvider)
{
    REQUIRE_TOOL("socat");
    CRunningRelay<> relay;
    ASSERT_TRUE(relay.IsServing());
    const std::string text = "*HQ,865205030330012,V1,121314,A,3150.7223,N,11711.9293,E,0.00,0,150715,FFFFFBFF#";
    RunTool("timeout 5 socat -t 1 - TCP:127.0.0.1:" + std::to_string(relay.TcpPort()) + " 2>&1", text);
    RunTool("timeout 5 socat -u - UDP-SENDTO:127.0.0.1:" + std::to_string(relay.UdpPort()) + " 2>&1", text);
    ExpectTwoRecords(relay, "Tracker packet but missing information retriever", "865205030330012");
    EXPECT_EQ(relay.Logger().Count("Tracker Packet Session Beginning"), 0);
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
    ASSERT_TRUE(message.Parse("*HQ,77,V1,121314,A,3150.7223,N,11711.9293,E,0.00,0,150715,0#", 60));
    relay->HandleTrackerPacket(nullptr, "127.0.0.1", 5000, message);
    EXPECT_EQ(relay.Logger().Count("Tracker packet for unknown device"), 1);
    EXPECT_EQ(relay->GetLastUnmatchedImei(), "77");
    EXPECT_EQ(relay->GetStreamingApplicationsCount(), 0);
}

TEST(TrackerPackets, AKnownTrackerBecomesADeviceWhoseReadingsReachHandlersAndMonitors)
{
    STrackedRelay tracked;
    ASSERT_TRUE(tracked.Start());
    auto& relay = tracked.relay;
    auto& handler = tracked.handler;

    STrackerMessage message;
    ASSERT_TRUE(message.Parse(kV4.data(), kV4.size()));
    // The streaming-applications limit counts trackers too.
    relay->SetStreamingApplicationsLimit(0);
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
    ASSERT_EQ(locations.size(), 1u);
    EXPECT_EQ(locations[0].DeviceID, 21);
    EXPECT_NEAR(locations[0].Latitude, 31 + 50.7223 / 60, 1e-6);
    EXPECT_NE(locations[0].Flags & SDeviceLocation::PositionValid, 0u);
    EXPECT_NE(locations[0].Flags & SDeviceLocation::GlobalTimeValid, 0u);
    const auto batteries = handler->Read([&] { return handler->batteries; });
    ASSERT_EQ(batteries.size(), 1u);
    EXPECT_EQ(batteries[0].dwFlags, 4u);
    EXPECT_NEAR(batteries[0].dMeasurement1, 0.55, 0.01);
    EXPECT_EQ(handler->Read([&] { return handler->signals; }), std::vector<uint8_t>{255});

    // The monitor gets the location, battery and signal as packets of the
    // device.
    for (int iType : {35, 28, 20}) {
        SCOPED_TRACE(iType);
        EXPECT_TRUE(tracked.ReportUntilTheMonitorGets(
            iType, [&] { relay->HandleTrackerPacket(nullptr, "127.0.0.1", 5000, message); }));
    }
    EXPECT_EQ(relay->GetStreamingApplicationsCount(), 1);
}

// Texts with impossible readings, over UDP and over a tracker's TCP link:
// each is logged, its GPS state still goes on, and its position, battery
// and signal reach neither the local handler nor the monitor.
TEST(TrackerPackets, ImpossibleReadingsNeverReachHandlersOrMonitors)
{
    STrackedRelay tracked;
    ASSERT_TRUE(tracked.Start());
    auto& relay = tracked.relay;
    auto& handler = tracked.handler;
    const std::string overUdp = "*HQ,4209,V4,CK,32,7,151,121314,A,9530.0000,N,11711.9293,E,0,0,150715,x#";
    const std::string overTcp = "*HQ,4209,V4,CK,99,8,999,121314,A,12nan,N,79300.0000,E,0,0,150715,x#";
    relay->SetStreamingApplicationsLimit(5);
    relay_test::CUdpSocket udp;
    CEmulatorLink tcp(EPeerFraming::Binary);
    ASSERT_TRUE(tcp.Connect(relay.TcpPort()));
    ASSERT_TRUE(udp.SendTo(relay.UdpPort(), overUdp));
    ASSERT_TRUE(tcp.SendBytes(overTcp));
    ExpectTwoRecords(relay, "Tracker message values refused", "position, battery, signal");
    // Both texts were handled to their end once their GPS states came.
    ASSERT_TRUE(relay_test::WaitFor([&] { return handler->Read([&] { return handler->gpsStates.size(); }) == 2; },
                                    kWaitMs));
    EXPECT_TRUE(handler->Read([&] { return handler->locations.empty(); }));
    EXPECT_TRUE(handler->Read([&] { return handler->batteries.empty(); }));
    EXPECT_TRUE(handler->Read([&] { return handler->signals.empty(); }));
    SDeviceLocation stored;
    EXPECT_FALSE(relay->GetDeviceLocation(21, stored)) << stored.Latitude << " " << stored.Longitude;
    EXPECT_TRUE(tracked.ReportUntilTheMonitorGets(27, [&] { udp.SendTo(relay.UdpPort(), overUdp); }));

    // A sound report after them: what the monitor got of the device's
    // position, battery and signal is that report's alone.
    for (int iType : {35, 28, 20}) {
        SCOPED_TRACE(iType);
        EXPECT_TRUE(tracked.ReportUntilTheMonitorGets(iType, [&] { udp.SendTo(relay.UdpPort(), kV4); }));
    }
    for (const SPeerPacket& packet : tracked.monitor.Link().Packets()) {
        SBinaryPacketFields fields;
        if (!packet.Parse(fields) || fields.m_dwDeviceID != 21)
            continue;
        SCOPED_TRACE(packet.Type());
        if (packet.Type() == 35) {
            EXPECT_NEAR(fields.m_dLatitude, 31 + 50.7223 / 60, 1e-6);
            EXPECT_NEAR(fields.m_dLongitude, 117 + 11.9293 / 60, 1e-6);
        } else if (packet.Type() == 28) {
            EXPECT_NEAR(fields.m_dMeasurement1, 0.55, 0.01);
        }
    }
    ASSERT_TRUE(relay->GetDeviceLocation(21, stored));
    EXPECT_NEAR(stored.Latitude, 31 + 50.7223 / 60, 1e-6);
    const auto locations = handler->Read([&] { return handler->locations; });
    ASSERT_FALSE(locations.empty());
    for (const SDeviceLocation& location : locations) {
        EXPECT_NEAR(location.Latitude, 31 + 50.7223 / 60, 1e-6);
        EXPECT_NEAR(location.Longitude, 117 + 11.9293 / 60, 1e-6);
    }
}

// A record that did not come from the parser may still hold anything: the
// relay core passes on only the readings that lie in their ranges.
TEST(TrackerPackets, ARecordWithImpossibleValuesPassesOnlyItsSoundReadings)
{
    STrackedRelay tracked;
    ASSERT_TRUE(tracked.Start());
    auto& relay = tracked.relay;
    auto& handler = tracked.handler;
    relay->SetStreamingApplicationsLimit(5);
    STrackerMessage message;
    ASSERT_TRUE(message.Parse(kV4.data(), kV4.size()));
    message.latitude = std::nan("");
    message.battery = 1.51;
    message.signal = std::nan("");
    relay->HandleTrackerPacket(nullptr, "127.0.0.1", 5000, message);
    ASSERT_TRUE(relay_test::WaitFor([&] { return handler->Read([&] { return !handler->gpsStates.empty(); }); },
                                    kWaitMs));
    EXPECT_TRUE(handler->Read([&] { return handler->locations.empty(); }));
    EXPECT_TRUE(handler->Read([&] { return handler->batteries.empty(); }));
    EXPECT_TRUE(handler->Read([&] { return handler->signals.empty(); }));
    SDeviceLocation stored;
    EXPECT_FALSE(relay->GetDeviceLocation(21, stored));
}

}  // namespace tracker_packets_test
