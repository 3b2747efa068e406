// A console-side relay connected out to a server relay: what a device of
// the server sends reaches the console's monitor handler, and the
// console's command reaches the device along the chain; in connect-peers
// mode the server introduces them and they talk directly.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "core/io/MediaPacket.h"
#include "core/text/DateTime.h"
#include "records/console/AccessPermissionTables.h"
#include "records/device/CaptureDeviceStatus.h"
#include "net/packets/BinaryPacketFields.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/MaintenanceMessage.h"
#include "records/messages/MonitorIdentification.h"
#include "relay/tests/AutomaticConnectionTestSupport.h"
#include "relay/tests/RecordingMonitorHandler.h"
#include "streams/CaptureDeviceChannel.h"
#include "testing/peers/DeviceEmulator.h"
#include "testing/peers/LegacySessionDevice.h"
#include "testing/NetworkNamespace.h"

namespace two_relays_test {

using namespace relay_test;

namespace {

constexpr int kDevice = 31;

int BoundPort(const CUdpSocket& socket)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(socket.Fd(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// The type of the first datagram that comes within the limit; -1 for none.
int FirstPacketType(CUdpSocket& socket, int iMilliseconds, uint32_t* pdwFlags)
{
    pollfd entry{socket.Fd(), POLLIN, 0};
    if (poll(&entry, 1, iMilliseconds) != 1)
        return -1;
    uint8_t buffer[2048];
    const ssize_t n = recv(socket.Fd(), buffer, sizeof buffer, 0);
    SBinaryPacketFields packet;
    if (n <= 0 || packet.ParsePacket(buffer, static_cast<int>(n)) != BPR_OK)
        return -1;
    *pdwFlags = packet.m_dwFlags;
    return packet.m_bptPacketType;
}

}  // namespace

// A console's TCP link completes its side of the handshake (and so logs in
// as a monitor) only once its connection token comes back from the server,
// which answers on the link itself.
TEST(TwoRelaysTest, AServersDeviceReachesTheConsolesHandlerAndItsCommandReachesTheDevice)
{
    CConsoleAndServer net;
    CStickyPtr<CRecordingMonitorHandler> handler = NewRecordingHandler();
    net.Console()->AddMonitorHandler(handler.Get());
    net.SetAddresses({kWired}, false);
    CAccessPermissionTables* pTables = net.Server()->GetAccessPermissionTables();
    pTables->GrowUserDeviceAccessTable();
    pTables->SetUserDeviceAccessEntry(0, L"operator", kDevice, AccessLevelAdministrative);
    CMonitorIdentification operatorLogin;
    operatorLogin.m_userName = L"operator";
    ASSERT_NE(net.Connect(nullptr, 1, &operatorLogin), nullptr);
    ASSERT_TRUE(WaitFor([&] { return net.OwnAddresses().size() == 1; }, kWaitMs));

    CDeviceEmulator device(kDevice, L"pw");
    ASSERT_TRUE(device.Connect(net.Server().TcpPort()));
    ASSERT_TRUE(device.CompleteHandshake(CMonitorIdentification(), kWaitMs));
    ASSERT_TRUE(device.LogIn());
    CCaptureDeviceStatus status;
    status.DeviceID = kDevice;
    ASSERT_TRUE(device.SendRecord(status));
    EXPECT_TRUE(WaitFor(
        [&] {
            for (const CCaptureDeviceStatus& each : handler->Statuses()) {
                if (each.DeviceID == kDevice)
                    return true;
            }
            return false;
        },
        kWaitMs));

    SCaptureDeviceCommand command;
    command.m_eType = CaptureDeviceCommandSetPortValue;
    command.m_iDeviceID = kDevice;
    command.m_iIndex = 2;
    EXPECT_TRUE(net.Console()->SendDeviceCommand(command));
    EXPECT_TRUE(device.Link().WaitMessage(
        [](const SPeerMessage& message) { return message.text.find("\"Set Port Value\"") != std::string::npos; },
        kWaitMs));
}

namespace {

// A server that introduces its monitor and its device to each other, on
// the addresses of the two interfaces the test names: the console links to
// the server from both and announces both, and so does the device on TCP
// (two datagram sockets of its own).
class CIntroduction {
public:
    CIntroduction(const SFakeInterface& first, const SFakeInterface& second)
        : m_interfaces{first, second}, m_first(first.address), m_second(second.address)
    {
        net.Console()->AddMonitorHandler(handler.Get());
    }

    // Everything up to the introductions and the console following its own.
    void IntroduceAndFollow()
    {
        net.Server()->SetDirectPeerDefault(true);
        net.SetAddresses(m_interfaces, false);
        net.Provider().SetLocalAddresses({m_first, m_second});
        CAccessPermissionTables* pTables = net.Server()->GetAccessPermissionTables();
        pTables->GrowUserDeviceAccessTable();
        pTables->SetUserDeviceAccessEntry(0, L"operator", kDevice, AccessLevelAdministrative);

        ASSERT_TRUE(wired.Bind(m_first.c_str(), 0));
        ASSERT_TRUE(wireless.Bind(m_second.c_str(), 0));
        // A device sends no identification: it is no monitor.
        ASSERT_TRUE(device.Connect(net.Server().TcpPort()));
        SMaintenanceMessage own;
        own.m_eType = MaintenanceMessageNodeLocalAddresses;
        own.m_networkAppAddresses = {{Wide(m_first), BoundPort(wired)}, {Wide(m_second), BoundPort(wireless)}};
        ASSERT_TRUE(device.SendRecord(own));
        ASSERT_TRUE(device.LogIn());
        CStickyPtr<CCaptureDeviceChannel> channel;
        ASSERT_TRUE(WaitFor([&] { return net.Server()->FindDevice(kDevice, channel) != nullptr; }, kWaitMs));

        CMonitorIdentification operatorLogin;
        operatorLogin.m_userName = L"operator";
        ASSERT_NE(net.Connect(nullptr, 1, &operatorLogin), nullptr);

        // The device hears of the console's addresses, as the console named
        // them in its own announcement.
        ASSERT_TRUE(device.Link().WaitMaintenance(MaintenanceMessageStartNewConnections, kWaitMs, &toDevice));
        EXPECT_EQ(toDevice.m_iIndex, 2);
        std::set<std::wstring> consoleAddresses;
        for (const SNetworkAppAddress& address : toDevice.m_networkAppAddresses) {
            consoleAddresses.insert(address.m_address);
            EXPECT_NE(address.m_iPortNumber, 0);
        }
        EXPECT_EQ(consoleAddresses, (std::set<std::wstring>{Wide(m_first), Wide(m_second)}));


        // The console follows its introduction to both of the device's
        // addresses: a session start arrives at each.
        for (CUdpSocket* pSocket : {&wired, &wireless}) {
            uint32_t dwFlags = 0;
            EXPECT_EQ(FirstPacketType(*pSocket, kWaitMs, &dwFlags), 18);
            EXPECT_NE(dwFlags & 0x01, 0u);
        }
        EXPECT_EQ(net.Server().Logger().Count("Starting new connection"), 0);
        // The device's TCP link comes from 127.0.0.1: unless announced, the
        // server adds that address to the console's introduction as well.
        // That third start may come after the two the sockets saw.
        const bool bSeenAnnounced = m_first == "127.0.0.1" || m_second == "127.0.0.1";
        const int iStarts = bSeenAnnounced ? 2 : 3;
        WaitFor([&] { return net.Console().Logger().Count("Starting new connection") >= iStarts; }, kWaitMs);
        EXPECT_EQ(net.Console().Logger().Count("Starting new connection"), iStarts);
    }

    // The device follows its own introduction the way a device application
    // does: from its second address, a datagram session to the console's
    // announced port on the first; its status reaches the console's
    // handler directly.
    void FollowFromDevice(CLegacySessionDevice& direct, CCaptureDeviceStatus status)
    {
        int iConsolePort = 0;
        for (const SNetworkAppAddress& address : toDevice.m_networkAppAddresses)
            if (address.m_address == Wide(m_first))
                iConsolePort = address.m_iPortNumber;
        ASSERT_TRUE(direct.Open(iConsolePort, m_second.c_str(), m_first.c_str()));
        ASSERT_TRUE(direct.LogIn());
        status.DeviceID = kDevice;
        ASSERT_TRUE(direct.SendRecord(status));
        EXPECT_TRUE(WaitFor(
            [&] {
                for (const CCaptureDeviceStatus& each : handler->Statuses())
                    if (each.DeviceID == kDevice && each.Name == status.Name)
                        return true;
                return false;
            },
            kWaitMs));
    }

    CConsoleAndServer net;
    CStickyPtr<CRecordingMonitorHandler> handler = NewRecordingHandler();
    CUdpSocket wired;
    CUdpSocket wireless;
    CDeviceEmulator device{kDevice, L"pw"};
    SMaintenanceMessage toDevice;  // the device's introduction

private:
    static std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

    std::vector<SFakeInterface> m_interfaces;
    std::string m_first;
    std::string m_second;
};

}  // namespace

// A server that introduces peers: the console's monitor link (TCP) is a
// direct peer, so it gets no relayed device data; the console and the
// device are each sent the other's announced addresses, every one of them,
// and the console opens a datagram session to each of the device's.
TEST(TwoRelaysTest, AServerIntroducesItsMonitorAndDeviceAndTheConsoleFollowsTheIntroduction)
{
    CIntroduction introduction(kWired, kWireless);
    ASSERT_NO_FATAL_FAILURE(introduction.IntroduceAndFollow());
    CLegacySessionDevice direct(kDevice, L"pw");
    CCaptureDeviceStatus status;
    status.Name = L"Direct 31";
    introduction.FollowFromDevice(direct, status);
}

namespace {

constexpr int kMediaPackets = 40;

// The two ends of a veth pair, one address each, in the namespace the test
// runs in (only one of its own).
bool AddTwoAddresses()
{
    return InFreshNetworkNamespace() &&
           std::system("ip link set lo up && ip link add cvpeer0 type veth peer name cvpeer1 &&"
                       " ip addr add 10.77.0.1/32 dev cvpeer0 && ip addr add 10.77.0.2/32 dev cvpeer1 &&"
                       " ip link set cvpeer0 up && ip link set cvpeer1 up > /dev/null 2>&1") == 0;
}

}  // namespace

// Connect-peers mode end to end on two real addresses: the introductions
// carry both, the console follows its own, and once the device follows its
// one the console's Start Streaming and the device's video travel the
// direct session only; the server never sees the stream.
TEST(Labeled_NetnsPeers, TheIntroducedDeviceStreamsVideoToTheConsoleOverTheDirectLink)
{
    if (!AddTwoAddresses())
        GTEST_SKIP() << "runs only in a network namespace of its own (CTest starts it under unshare -n as root)";
    CIntroduction introduction({L"cvpeer0", "10.77.0.1", 1, EInterfaceTypeWired},
                               {L"cvpeer1", "10.77.0.2", 2, EInterfaceTypeWireless});
    ASSERT_NO_FATAL_FAILURE(introduction.IntroduceAndFollow());
    CLegacySessionDevice direct(kDevice, L"pw");
    CCaptureDeviceStatus status;
    status.Name = L"Camera 31";
    status.VideoChannels.resize(1);
    status.VideoChannels[0].BroadcastEncoder.FrameRate = 25;
    status.VideoChannels[0].BroadcastEncoder.CompressionAlgorithm = 7;
    ASSERT_NO_FATAL_FAILURE(introduction.FollowFromDevice(direct, status));

    // The console's way to the device is the session from its second address.
    CRunningRelay<>& console = introduction.net.Console();
    CStickyPtr<CCaptureDeviceChannel> channel;
    ASSERT_NE(console->FindDevice(kDevice, channel), nullptr);
    CStickyPtr<CMessagingConnectionContext> link;
    ASSERT_NE(channel->GetDefaultConnection(link), nullptr);
    EXPECT_EQ(link->GetUdpRemoteAddress(), "10.77.0.2");
    EXPECT_EQ(link->GetUdpRemotePort(), direct.GetLocalPort());

    SCaptureDeviceCommand start;
    start.m_eType = CaptureDeviceCommandStartStreaming;
    start.m_iDeviceID = kDevice;
    start.m_iMediaType = 1;
    start.m_iIndex = 0;
    ASSERT_TRUE(console->SendDeviceCommand(start));
    auto isStart = [](const SPeerMessage& message) {
        return message.text.find("\"Start Streaming\"") != std::string::npos;
    };
    ASSERT_TRUE(direct.Inbox().WaitMessage(isStart, kWaitMs));

    const std::vector<uint8_t> payload(300, 0x5A);
    const uint64_t qwStart = GetSystemTimeMicroseconds();
    for (int i = 0; i < kMediaPackets; ++i) {
        SMediaPacket record;
        record.dwDeviceID = kDevice;
        record.iMediaType = 1;
        record.dwPacketIndex = static_cast<uint32_t>(i);
        record.qwTimestamp = qwStart + static_cast<uint64_t>(i) * 40000;
        record.pPayload = payload.data();
        record.iPayloadLength = static_cast<int>(payload.size());
        SBinaryPacketFields packet;
        ASSERT_TRUE(packet.SetMediaPacket(record));
        ASSERT_TRUE(direct.SendPacket(packet));
    }
    CRecordingMonitorHandler& handler = *introduction.handler.Get();
    ASSERT_TRUE(WaitFor([&] { return handler.Media().size() >= static_cast<size_t>(kMediaPackets); }, kWaitMs))
        << handler.Media().size();
    std::vector<uint32_t> indexes;
    for (const SMediaPacket& each : handler.Media()) {
        EXPECT_EQ(each.dwDeviceID, static_cast<uint32_t>(kDevice));
        EXPECT_EQ(each.iMediaType, 1);
        EXPECT_EQ(each.iPayloadLength, static_cast<int>(payload.size()));
        indexes.push_back(each.dwPacketIndex);
    }
    std::vector<uint32_t> expected(kMediaPackets);
    for (int i = 0; i < kMediaPackets; ++i)
        expected[i] = static_cast<uint32_t>(i);
    EXPECT_EQ(indexes, expected);
    // The server was never asked for the stream.
    EXPECT_FALSE(introduction.device.Link().WaitMessage(isStart, 0));
}

}  // namespace two_relays_test
