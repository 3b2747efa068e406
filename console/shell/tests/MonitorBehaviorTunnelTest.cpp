// Port-tunnel traffic is the one kind of event the behaviour still hands on
// while the main frame closes: the tunnels close on their own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "console/shell/PCApplicationMonitorBehavior.h"
#include "core/AutoDeleteObject.h"
#include "net/packets/BinaryPacketFields.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/MonitorMessage.h"
#include "streams/tunnels/PortForwardingListener.h"
#include "testing/fake_relay/streams/FakeTunnelUserMonitor.h"
#include "testing/fake_relay/streams/TunnelTestSupport.h"

namespace {

// Sends tunnel traffic through a behaviour that is already closing and checks that it comes out at
// a real loopback socket. Each test opens a forwarding rule on the listener and lets a local
// client speak first, so that the tunnel has a client and a token for it. The token is read back
// from what the fake monitor recorded and put into the device's answer, which goes to the
// behaviour as a monitor message for TCP and as a binary packet for UDP. The fixture's listener is
// shared by both directions, and the teardown has to follow a fixed order.
constexpr int32_t kDevice = 42;
constexpr int32_t kRule = 3;
constexpr int kProtocolTcp = 1;
constexpr int kProtocolUdp = 2;

// A loopback socket of the test's own, TCP connected to a port or UDP bound.
class CLoopbackSocket {
public:
    // A failed socket() leaves -1 here; connect and sendto then fail on it, which stops the test
    // at its ASSERT.
    explicit CLoopbackSocket(int iType) : m_socket(socket(AF_INET, iType | SOCK_CLOEXEC, 0)) {}
    ~CLoopbackSocket() { close(m_socket); }
    CLoopbackSocket(const CLoopbackSocket&) = delete;
    CLoopbackSocket& operator=(const CLoopbackSocket&) = delete;

    bool Connect(int iPort)
    {
        const sockaddr_in to = Address(iPort);
        return connect(m_socket, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0;
    }
    bool SendTo(int iPort, const std::string& bytes)
    {
        const sockaddr_in to = Address(iPort);
        // True only when the whole datagram was taken. The first send also makes the kernel give
        // the unbound socket a port, and the reply is expected there.
        return sendto(m_socket, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                      sizeof(to)) == static_cast<ssize_t>(bytes.size());
    }
    // What arrives within the time; empty when nothing does.
    std::string Receive(int iLimitMs)
    {
        pollfd entry{m_socket, POLLIN, 0};
        // 0 is the timeout and -1 a failure; both give the empty string.
        if (poll(&entry, 1, iLimitMs) != 1)
            return std::string();
        char buffer[256];
        // A single recv is enough for the short answers here, 15 and 5 bytes. A longer stream
        // could come in pieces, and a datagram over 256 bytes would be cut.
        const ssize_t got = recv(m_socket, buffer, sizeof(buffer), 0);
        return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
    }

private:
    static sockaddr_in Address(int iPort)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(iPort));
        return address;
    }

    int m_socket;
};

std::vector<CFakeTunnelUserMonitor::SSentCommand> CommandsOfType(CFakeTunnelUserMonitor& monitor, int32_t iType)
{
    // The order of Commands() is kept, so element 0 is the earliest command of that type.
    std::vector<CFakeTunnelUserMonitor::SSentCommand> found;
    for (const auto& command : monitor.Commands())
        if (command.iType == iType)
            found.push_back(command);
    return found;
}

class ClosingBehaviorTunnels : public testing::Test {
protected:
    void SetUp() override
    {
        m_pBehavior = new AutoDeleteThreadObjectImpl<CPCApplicationMonitorBehavior>();
        // The pointer is a plain one, so the fixture takes its reference by hand and gives it back
        // with Release in TearDown.
        m_pBehavior->AddRef();
        m_pBehavior->SetPortForwardingListener(&m_listener);
        // Set before there is any tunnel, so both tests run wholly in the closing state.
        m_pBehavior->SetClosing(true);
    }
    void TearDown() override
    {
        m_listener.RemoveAll();
        // A socket of a removed tunnel may still be in an event on the
        // network's thread: the listener goes only once that has stopped.
        m_network.StopPolling();
        m_pBehavior->Release();
    }

    CFakeTunnelUserMonitor m_monitor;
    CLoopbackNetwork m_network;
    // Built from the monitor and the network, so it must be declared after them. Members are
    // destroyed in reverse order, which takes the listener away before the two it uses.
    CPortForwardingListener m_listener{&m_monitor, m_network.Provider()};
    CPCApplicationMonitorBehavior* m_pBehavior = nullptr;
};

} // namespace

TEST_F(ClosingBehaviorTunnels, AClientMessageStillReachesItsTunnel)
{
    int iTcp = 0;
    int iUdp = 0;
    // The ports come back through the last two arguments; the client connects to the one for TCP.
    ASSERT_TRUE(m_listener.AddListener(kDevice, kRule, kProtocolTcp, iTcp, iUdp));
    CLoopbackSocket client(SOCK_STREAM);
    ASSERT_TRUE(client.Connect(iTcp));
    // connect() can succeed before the tunnel has accepted the client. Without this wait the list
    // could still be empty when its element 0 is read below.
    ASSERT_TRUE(WaitFor([&] { return !CommandsOfType(m_monitor, CaptureDeviceCommandConnect).empty(); }));
    const int32_t iToken = CommandsOfType(m_monitor, CaptureDeviceCommandConnect)[0].iReceiveToken;

    // The device's data for the client goes out although the frame closes.
    std::string answer = "from the device";
    SMonitorMessage message;
    message.m_eType = MonitorMessageClientData;
    message.m_iDeviceID = kDevice;
    message.m_iIndex = kRule;
    message.m_iReceiveToken = iToken;
    // The string is not const because the cast to a writable uint8_t pointer could not drop a
    // const.
    message.SetAttachedData(reinterpret_cast<uint8_t*>(answer.data()), static_cast<int32_t>(answer.size()));
    m_pBehavior->HandleMonitorCommand(message);
    EXPECT_EQ(client.Receive(kTunnelTestWaitMs), answer);
}

TEST_F(ClosingBehaviorTunnels, ADevicesDatagramStillReachesTheLocalPort)
{
    int iTcp = 0;
    int iUdp = 0;
    ASSERT_TRUE(m_listener.AddListener(kDevice, kRule, kProtocolUdp, iTcp, iUdp));
    CLoopbackSocket local(SOCK_DGRAM);
    ASSERT_TRUE(local.SendTo(iUdp, "query"));
    // The datagram crosses the tunnel on its own time, so packets[0] exists only after this wait.
    ASSERT_TRUE(m_monitor.Relay().WaitForPackets(1));
    SBinaryPacketFields sent;
    const auto packets = m_monitor.Relay().SentPackets();
    ASSERT_EQ(sent.ParsePacket(packets[0].wire.data(), static_cast<int>(packets[0].wire.size())), BPR_OK);

    // The device answers the port that asked, through the behaviour.
    const std::string reply = "reply";
    SBinaryPacketFields built;
    built.m_bptPacketType = 66;
    built.m_dwDeviceID = kDevice;
    built.m_wValue = kRule;
    // The query's own token goes back in the answer and ties it to the socket that asked.
    built.m_dwToken = sent.m_dwToken;
    built.m_pPayloadPtr = reinterpret_cast<const uint8_t*>(reply.data());
    built.m_iPayloadLength = static_cast<int>(reply.size());
    ASSERT_TRUE(built.CreatePacketFromInfo());
    SBinaryPacketFields arrived;
    // The reply is put into wire form and parsed again, so the behaviour gets fields read from a
    // packet and not ones set by hand.
    ASSERT_EQ(arrived.ParsePacket(built.m_pBuffer, built.m_iPacketLength), BPR_OK);
    m_pBehavior->HandleBinaryPacket(arrived);
    EXPECT_EQ(local.Receive(kTunnelTestWaitMs), reply);
}
