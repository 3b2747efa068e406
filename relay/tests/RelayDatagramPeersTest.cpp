// Devices on the two datagram sessions log in and their records reach a
// monitor on TCP.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "messaging/ConnectionsSet.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/messages/MaintenanceMessage.h"
#include "records/messages/MonitorIdentification.h"
#include "relay/tests/RelayTestSupport.h"
#include "testing/DatagramRelay.h"
#include "testing/LegacySessionDevice.h"
#include "testing/MonitorEmulator.h"
#include "testing/PacketStreamDevice.h"

using relay_test::WaitFor;

namespace {

constexpr int kWaitMs = 5000;

CCaptureDeviceStatus Status(int32_t iDeviceID, const wchar_t* wszName)
{
    CCaptureDeviceStatus status;
    status.DeviceID = iDeviceID;
    status.Name = wszName;
    return status;
}

CMonitorIdentification User(const wchar_t* wszName)
{
    CMonitorIdentification identification;
    identification.m_userName = wszName;
    identification.m_password = L"secret";
    return identification;
}

bool WaitStatusName(CRunningRelay<>& relay, int32_t iDeviceID, const std::wstring& name)
{
    return WaitFor(
        [&] {
            CCaptureDeviceStatus status;
            return relay->GetDeviceStatus(iDeviceID, status) && status.Name == name;
        },
        kWaitMs);
}

bool WaitConfiguration(CRunningRelay<>& relay, int32_t iDeviceID)
{
    return WaitFor(
        [&] {
            CCaptureDeviceConfiguration configuration;
            return relay->GetDeviceConfiguration(iDeviceID, configuration);
        },
        kWaitMs);
}

SMaintenanceMessage NodeAttributes()
{
    SMaintenanceMessage attributes;
    attributes.m_eType = MaintenanceMessageNodeAttributes;
    attributes.m_applicationName = L"Datagram Device";
    attributes.m_version = L"1.0.0.0";
    attributes.m_eTransportProtocol = TransportProtocolUDP;
    attributes.m_eApplicationType = ApplicationTypeDeviceApplication;
    return attributes;
}

bool IsSendFeatures(const SPeerMessage& message)
{
    return message.MaintenanceType() == MaintenanceMessageSendFeatures;
}

// The names of the status records the monitor got, in arrival order.
std::vector<std::wstring> StatusNames(CMonitorEmulator& monitor)
{
    std::vector<std::wstring> names;
    for (const SPeerMessage& message : monitor.Link().Messages()) {
        CCaptureDeviceStatus status;
        if (message.Read(L"cvn:CaptureDeviceStatus", status))
            names.push_back(status.Name);
    }
    return names;
}

}  // namespace

TEST(RelayDatagramPeers, ALegacySessionDeviceLogsInAndItsStatusReachesTheMonitor)
{
    CRunningRelay<> relay;
    ASSERT_TRUE(relay.IsServing());
    CMonitorEmulator monitor;
    ASSERT_TRUE(monitor.Connect(relay.TcpPort()));
    ASSERT_TRUE(monitor.CompleteHandshake(User(L"alice"), kWaitMs));

    CLegacySessionDevice device(61, L"pw");
    ASSERT_TRUE(device.Open(relay.UdpPort()));
    // The relay's answers come back on the session too.
    SMaintenanceMessage attributes = NodeAttributes();
    ASSERT_TRUE(device.SendRecord(attributes));
    ASSERT_TRUE(device.Inbox().WaitMessage(IsSendFeatures, kWaitMs));
    ASSERT_TRUE(device.LogIn());
    ASSERT_TRUE(WaitConfiguration(relay, 61));
    ASSERT_TRUE(monitor.Link().WaitElement(L"cvn:CaptureDeviceConfig", kWaitMs));
    CCaptureDeviceStatus status = Status(61, L"Legacy 61");
    ASSERT_TRUE(device.SendRecord(status));
    ASSERT_TRUE(WaitStatusName(relay, 61, L"Legacy 61"));
    ASSERT_TRUE(monitor.Link().WaitElement(L"cvn:CaptureDeviceStatus", kWaitMs));
    EXPECT_EQ(StatusNames(monitor), std::vector<std::wstring>{L"Legacy 61"});
    EXPECT_EQ(relay.Logger().CountStartingWith("Traditional Packet Session Beginning"), 1);
}

TEST(RelayDatagramPeers, APacketStreamDeviceOverALossyPathDeliversEveryStatusInOrder)
{
    CRunningRelay<> relay({.iPoolPackets = 512});
    ASSERT_TRUE(relay.IsServing());
    CMonitorEmulator monitor;
    ASSERT_TRUE(monitor.Connect(relay.TcpPort()));
    ASSERT_TRUE(monitor.CompleteHandshake(User(L"alice"), kWaitMs));

    SRelayConditions conditions;
    conditions.dLossPercent = 5;
    conditions.delayMicroseconds = 20000;
    conditions.dDuplicatePercent = 2;
    CDatagramRelay path(0x5EED, conditions);
    ASSERT_TRUE(path.Start(relay.UdpPort()));
    CPacketStreamDevice device(62, L"pw");
    ASSERT_TRUE(device.Connect(path.GetFrontPort(), kWaitMs));
    SMaintenanceMessage attributes = NodeAttributes();
    ASSERT_TRUE(device.SendRecord(attributes));
    ASSERT_TRUE(device.Inbox().WaitMessage(IsSendFeatures, kWaitMs));
    ASSERT_TRUE(device.LogIn());
    ASSERT_TRUE(WaitConfiguration(relay, 62));
    ASSERT_TRUE(monitor.Link().WaitElement(L"cvn:CaptureDeviceConfig", kWaitMs));

    std::vector<std::wstring> sent;
    for (int i = 0; i < 40; ++i) {
        sent.push_back(L"Stream " + std::to_wstring(i));
        CCaptureDeviceStatus status = Status(62, sent.back().c_str());
        ASSERT_TRUE(device.SendRecord(status));
    }
    ASSERT_TRUE(WaitFor([&] { return StatusNames(monitor).size() >= sent.size(); }, 20000))
        << StatusNames(monitor).size();
    EXPECT_EQ(StatusNames(monitor), sent);
    EXPECT_TRUE(WaitStatusName(relay, 62, sent.back()));
    // The path really lost and doubled datagrams.
    const CDatagramRelay::SCounts counts = path.GetCounts(RELAY_TO_TARGET);
    EXPECT_GT(counts.dropped, 0u);
    EXPECT_EQ(relay.Logger().CountStartingWith("Binary Packet Stream Session Beginning"), 1);
    device.Close();
    path.Stop();
}
