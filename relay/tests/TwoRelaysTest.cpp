// A console-side relay connected out to a server relay: what a device of
// the server sends reaches the console's monitor handler, and the
// console's command reaches the device along the chain.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <set>
#include <string>

#include "records/console/AccessPermissionTables.h"
#include "records/device/CaptureDeviceStatus.h"
#include "net/packets/BinaryPacketFields.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/MaintenanceMessage.h"
#include "records/messages/MonitorIdentification.h"
#include "relay/tests/AutomaticConnectionTestSupport.h"
#include "relay/tests/RecordingMonitorHandler.h"
#include "streams/CaptureDeviceChannel.h"
#include "testing/DeviceEmulator.h"
#include "testing/LegacySessionDevice.h"

namespace two_relays_test {

using namespace relay_test;

namespace {

constexpr int kWaitMs = 15000;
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

// A server that introduces peers: the console's monitor link (TCP) is a
// direct peer, so it gets no relayed device data; the console and the
// device are each sent the other's announced addresses, every one of them,
// and the console opens a datagram session to each of the device's.
TEST(TwoRelaysTest, AServerIntroducesItsMonitorAndDeviceAndTheConsoleFollowsTheIntroduction)
{
    CConsoleAndServer net;
    CStickyPtr<CRecordingMonitorHandler> handler = NewRecordingHandler();
    net.Console()->AddMonitorHandler(handler.Get());
    net.Server()->SetDirectPeerDefault(true);
    net.SetAddresses({kWired, kWireless}, false);
    // The console has two addresses to announce.
    net.Provider().SetLocalAddresses({"127.0.0.1", "127.0.0.2"});
    CAccessPermissionTables* pTables = net.Server()->GetAccessPermissionTables();
    pTables->GrowUserDeviceAccessTable();
    pTables->SetUserDeviceAccessEntry(0, L"operator", kDevice, AccessLevelAdministrative);

    // The device, on TCP, names two datagram addresses of its own.
    CUdpSocket wired;
    CUdpSocket wireless;
    ASSERT_TRUE(wired.Bind("127.0.0.1", 0));
    ASSERT_TRUE(wireless.Bind("127.0.0.2", 0));
    CDeviceEmulator device(kDevice, L"pw");
    // A device sends no identification: it is no monitor.
    ASSERT_TRUE(device.Connect(net.Server().TcpPort()));
    SMaintenanceMessage own;
    own.m_eType = MaintenanceMessageNodeLocalAddresses;
    own.m_networkAppAddresses = {{L"127.0.0.1", BoundPort(wired)}, {L"127.0.0.2", BoundPort(wireless)}};
    ASSERT_TRUE(device.SendRecord(own));
    ASSERT_TRUE(device.LogIn());
    CStickyPtr<CCaptureDeviceChannel> channel;
    ASSERT_TRUE(WaitFor([&] { return net.Server()->FindDevice(kDevice, channel) != nullptr; }, kWaitMs));

    CMonitorIdentification operatorLogin;
    operatorLogin.m_userName = L"operator";
    ASSERT_NE(net.Connect(nullptr, 1, &operatorLogin), nullptr);

    // The device hears of the console's addresses, as the console named
    // them in its own announcement.
    SMaintenanceMessage toDevice;
    ASSERT_TRUE(device.Link().WaitMaintenance(MaintenanceMessageStartNewConnections, kWaitMs, &toDevice));
    EXPECT_EQ(toDevice.m_iIndex, 2);
    std::set<std::wstring> consoleAddresses;
    for (const SNetworkAppAddress& address : toDevice.m_networkAppAddresses) {
        consoleAddresses.insert(address.m_address);
        EXPECT_NE(address.m_iPortNumber, 0);
    }
    EXPECT_EQ(consoleAddresses, (std::set<std::wstring>{L"127.0.0.1", L"127.0.0.2"}));

    // The console follows its introduction to both of the device's
    // addresses: a session start arrives at each.
    for (CUdpSocket* pSocket : {&wired, &wireless}) {
        uint32_t dwFlags = 0;
        EXPECT_EQ(FirstPacketType(*pSocket, kWaitMs, &dwFlags), 18);
        EXPECT_NE(dwFlags & 0x01, 0u);
    }
    EXPECT_EQ(net.Server().Logger().Count("Starting new connection"), 0);
    EXPECT_EQ(net.Console().Logger().Count("Starting new connection"), 2);

    // The device follows its own introduction the way a device application
    // does: on a datagram session to the console's announced port, its
    // status reaches the console's handler directly.
    int iConsolePort = 0;
    for (const SNetworkAppAddress& address : toDevice.m_networkAppAddresses)
        if (address.m_address == L"127.0.0.1")
            iConsolePort = address.m_iPortNumber;
    CLegacySessionDevice direct(kDevice, L"pw");
    ASSERT_TRUE(direct.Open(iConsolePort));
    ASSERT_TRUE(direct.LogIn());
    CCaptureDeviceStatus status;
    status.DeviceID = kDevice;
    status.Name = L"Direct 31";
    ASSERT_TRUE(direct.SendRecord(status));
    EXPECT_TRUE(WaitFor(
        [&] {
            for (const CCaptureDeviceStatus& each : handler->Statuses())
                if (each.DeviceID == kDevice && each.Name == L"Direct 31")
                    return true;
            return false;
        },
        kWaitMs));
}

}  // namespace two_relays_test
