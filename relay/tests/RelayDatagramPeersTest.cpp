// Devices on the two datagram sessions log in and their records reach a
// monitor on TCP.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "messaging/ConnectionsSet.h"
#include "messaging/MessagingConnectionContext.h"
#include "net/packets/BinaryPacketFields.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/messages/MaintenanceMessage.h"
#include "records/messages/MonitorIdentification.h"
#include "relay/tests/RelayTestSupport.h"
#include "testing/DatagramRelay.h"
#include "testing/LegacySessionDevice.h"
#include "testing/MediaFixtures.h"
#include "testing/MonitorEmulator.h"
#include "testing/PacketStreamDevice.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

namespace relay_datagram_peers_test {

using relay_test::WaitFor;

namespace {

using relay_test::kWaitMs;

using relay_test::Status;
using relay_test::User;

// Polls with a fresh copy of the status each time. A device without a stored status counts as not
// there yet, so this can be called right after sending.
bool WaitStatusName(CRunningRelay<>& relay, int32_t iDeviceID, const std::wstring& name)
{
    return WaitFor(
        [&] {
            CCaptureDeviceStatus status;
            return relay->GetDeviceStatus(iDeviceID, status) && status.Name == name;
        },
        kWaitMs);
}

// The configuration can be read once the relay has handled the log-in, so the tests wait here
// before they send a status that depends on the device being known.
bool WaitConfiguration(CRunningRelay<>& relay, int32_t iDeviceID)
{
    return WaitFor(
        [&] {
            CCaptureDeviceConfiguration configuration;
            return relay->GetDeviceConfiguration(iDeviceID, configuration);
        },
        kWaitMs);
}

// 5 % loss, 20 ms delay and some duplicates.
SRelayConditions LossyPath()
{
    SRelayConditions conditions;
    conditions.dLossPercent = 5;
    conditions.delayMicroseconds = 20000;
    conditions.dDuplicatePercent = 2;
    return conditions;
}

// Two of the tests send this record before the log-in and wait for the Send Features answer, which
// proves that both directions of the session work.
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
    // Records of other kinds fail the read and are skipped. Repeated statuses are kept, so
    // comparing with the full list of sent names shows a lost, doubled or reordered record.
    std::vector<std::wstring> names;
    for (const SPeerMessage& message : monitor.Link().Messages()) {
        CCaptureDeviceStatus status;
        if (message.Read(L"cvn:CaptureDeviceStatus", status))
            names.push_back(status.Name);
    }
    return names;
}

}  // namespace

// The monitor finishes its handshake before the device opens its session, so the configuration and
// the status reach it as they happen.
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
    // Compares the whole list, so a second copy of the status or one with another name would fail
    // as well.
    EXPECT_EQ(StatusNames(monitor), std::vector<std::wstring>{L"Legacy 61"});
    // The attributes, the log-in and the status must all belong to one session; a session begun
    // anew for a later datagram would raise the count above 1.
    EXPECT_EQ(relay.Logger().CountStartingWith("Traditional Packet Session Beginning"), 1);
}

TEST(RelayDatagramPeers, APacketStreamDeviceOverALossyPathDeliversEveryStatusInOrder)
{
    CRunningRelay<> relay({.iPoolPackets = 512});
    ASSERT_TRUE(relay.IsServing());
    CMonitorEmulator monitor;
    ASSERT_TRUE(monitor.Connect(relay.TcpPort()));
    ASSERT_TRUE(monitor.CompleteHandshake(User(L"alice"), kWaitMs));

    // The device connects to the front port of this path, which forwards to the relay's UDP port.
    // The monitor's TCP link does not pass through it, so a gap seen there comes from the datagram
    // side.
    CDatagramRelay path(0x5EED, LossyPath());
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
        // The number in the name, from Stream 0 to Stream 39, makes each status distinct and its
        // place in the order checkable.
        sent.push_back(L"Stream " + std::to_wstring(i));
        CCaptureDeviceStatus status = Status(62, sent.back().c_str());
        ASSERT_TRUE(device.SendRecord(status));
    }
    // Waits for at least 40 names rather than exactly 40, so an extra copy ends the wait too and
    // then fails the comparison below. The limit is far above kWaitMs's use elsewhere because lost
    // datagrams have to be sent again.
    ASSERT_TRUE(WaitFor([&] { return StatusNames(monitor).size() >= sent.size(); }, 20000))
        << StatusNames(monitor).size();
    EXPECT_EQ(StatusNames(monitor), sent);
    // The relay keeps the latest status, so after the whole run it must hold Stream 39.
    EXPECT_TRUE(WaitStatusName(relay, 62, sent.back()));
    // The path really lost and doubled datagrams.
    const CDatagramRelay::SCounts counts = path.GetCounts(RELAY_TO_TARGET);
    // Without a single drop, the complete list above would say nothing about recovery from loss.
    EXPECT_GT(counts.dropped, 0u);
    EXPECT_EQ(relay.Logger().CountStartingWith("Binary Packet Stream Session Beginning"), 1);
    // The device closes while the path still forwards, so its closing datagrams can reach the
    // relay.
    device.Close();
    path.Stop();
}

// A monitor asks for the packet-stream device's video; the device streams
// the fixture over a lossy path and the monitor gets every frame in order.
TEST(RelayDatagramPeers, TheFixtureStreamedOverALossyPathReachesTheMonitorWhole)
{
    REQUIRE_TOOL("ffmpeg");
    CScratchFolder scratch;
    CMediaFixture fixture;
    ASSERT_TRUE(fixture.MakeH264(scratch.Native(), 50)) << fixture.Error();
    SMediaCutOptions cut;
    // Must be the number of the device that logs in below, as the records are sent on that
    // device's session.
    cut.dwDeviceID = 63;
    cut.iMaxFragment = 900;
    const std::vector<SMediaPacket> records = fixture.CutIntoPackets(cut);
    ASSERT_FALSE(records.empty());

    CRunningRelay<> relay({.iPoolPackets = 1024});
    ASSERT_TRUE(relay.IsServing());
    // Monitor and device both use binary framing here, because the media travels as binary packets
    // and is read back from the link's packets, not its messages.
    CMonitorEmulator monitor(EPeerFraming::Binary);
    ASSERT_TRUE(monitor.Connect(relay.TcpPort()));
    ASSERT_TRUE(monitor.CompleteHandshake(User(L"alice"), kWaitMs));
    int iMonitorID = 0;
    ASSERT_TRUE(monitor.WaitMonitorID(kWaitMs, iMonitorID));
    // The monitor's link takes media (nothing in the handshake allows it).
    {
        CMessagingContextsVector links(*relay->GetConnectionsSet());
        // The device has not connected yet, so the single context is the monitor's link and index
        // 0 below cannot pick another one.
        ASSERT_EQ(links.Contexts().size(), 1u);
        links.Contexts()[0]->SetFileDataAllowed(true);
    }

    CDatagramRelay path(0xF1C5, LossyPath());
    ASSERT_TRUE(path.Start(relay.UdpPort()));
    CPacketStreamDevice device(63, L"pw", EPeerFraming::Binary);
    ASSERT_TRUE(device.Connect(path.GetFrontPort(), kWaitMs));
    ASSERT_TRUE(device.LogIn());
    ASSERT_TRUE(WaitConfiguration(relay, 63));
    CCaptureDeviceStatus status = Status(63, L"Camera 63");
    // Creates channel 0, the one the start command names by index. The status must be stored
    // before the command is sent, hence the wait on the name.
    status.VideoChannels.resize(1);
    status.VideoChannels[0].BroadcastEncoder.FrameRate = 25;
    status.VideoChannels[0].BroadcastEncoder.CompressionAlgorithm = 7;
    ASSERT_TRUE(device.SendRecord(status));
    ASSERT_TRUE(WaitStatusName(relay, 63, L"Camera 63"));

    SCaptureDeviceCommand start;
    start.m_eType = CaptureDeviceCommandStartStreaming;
    start.m_iDeviceID = 63;
    start.m_iMediaType = 1;
    start.m_iIndex = 0;
    // The chain carries the ID the relay gave this monitor, which is why the test waited for it
    // after the handshake.
    start.m_monitorsChain = std::to_wstring(iMonitorID);
    ASSERT_TRUE(monitor.SendRecord(start));
    // The command reaches the device through the relay, so once it is here the relay has handled
    // the monitor's request and the first media packet is not sent too early.
    ASSERT_TRUE(device.Inbox().WaitMessage(
        [](const SPeerMessage& m) { return m.HasChild(L"cvn:CaptureDeviceCommand"); }, kWaitMs));

    for (const SMediaPacket& record : records) {
        SBinaryPacketFields packet;
        ASSERT_TRUE(packet.SetMediaPacket(record));
        ASSERT_TRUE(device.SendPacket(packet));
    }
    // Builds the list of packet indexes anew on each call, in arrival order, so polling it
    // repeatedly adds no duplicates. Packets that do not parse or are of another type are left
    // out.
    auto received = [&] {
        std::vector<uint32_t> indexes;
        for (const SPeerPacket& packet : monitor.Link().Packets()) {
            SBinaryPacketFields fields;
            if (packet.Parse(fields) && packet.Type() == 1)
                indexes.push_back(fields.m_dwPacketIndex);
        }
        return indexes;
    };
    ASSERT_TRUE(WaitFor([&] { return received().size() >= records.size(); }, 30000)) << received().size();
    std::vector<uint32_t> expected;
    // Takes the indexes from the records themselves, so the check holds wherever the numbering
    // starts.
    for (const SMediaPacket& record : records)
        expected.push_back(record.dwPacketIndex);
    EXPECT_EQ(received(), expected);
    EXPECT_GT(path.GetCounts(RELAY_TO_TARGET).dropped, 0u);
    // The end of the stream is sent once: it crosses a clear path (which
    // datagram the loss hits depends on how many resends went before).
    path.SetConditions(SRelayConditions{});
    device.Close();
    monitor.Close();
    // Both links must be gone before the pool is counted, since a live connection may still hold
    // packets.
    EXPECT_TRUE(WaitFor([&] { return relay->GetConnectionsSet()->GetCount() == 0; }, 10000));
    path.Stop();
    // Every packet the relay was created with must be available again. If one were still held, the
    // count would stay at 1023, the wait would run out and the message below would print that
    // number.
    const bool bFull = WaitFor([&] { return relay_test::CountPoolStates(relay.Get())[BPS_AVAIL] == 1024; }, 10000);
    EXPECT_TRUE(bFull) << relay_test::CountPoolStates(relay.Get())[BPS_AVAIL];
}

}  // namespace relay_datagram_peers_test
