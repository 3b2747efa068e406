// Port tunnels: the listener's tunnel map and AddListener's protocols, the
// local clients' commands and buffering, the device's client messages, and
// datagrams both ways, with socat as the local program on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "net/ConnectionProtocolManagement.h"
#include "net/packets/BinaryPacketFields.h"
#include "records/device/CaptureDeviceRules.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/MonitorMessage.h"
#include "streams/tests/TunnelClientMessage.h"
#include "streams/tunnels/PortForwardingListener.h"
#include "streams/tunnels/PortTunnelControlEntry.h"
#include "testing/MemoryConnection.h"
#include "testing/RunTool.h"
#include "testing/fake_relay/streams/FakeTunnelUserMonitor.h"
#include "testing/fake_relay/streams/TunnelTestSupport.h"

namespace {

// Tests work a tunnel from both ends: a local client's connection or datagram on one side, the
// device's client messages and packets on the other. A fake monitor records what the tunnel sends,
// and the tests compare those commands and packets. The map tests call the event handlers directly
// with connections in memory, so they check results at once; the socat tests run over a loopback
// network with its own thread, so they wait for a condition first. The token in a client's Connect
// command links the two ends, and later messages for that client must carry it.
constexpr int32_t kPortDevice = 42;
constexpr int32_t kPortRule = 3;

using SSentCommand = CFakeTunnelUserMonitor::SSentCommand;

// Built from the iterator range, so zero bytes inside the data are kept and empty data gives an
// empty string.
std::string Text(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Keeps the order of Commands(), so index 0 is the earliest command of that type and an index
// found once still fits after more commands arrive.
std::vector<SSentCommand> CommandsOfType(CFakeTunnelUserMonitor& monitor, int32_t iType)
{
    std::vector<SSentCommand> found;
    for (const SSentCommand& command : monitor.Commands())
        if (command.iType == iType)
            found.push_back(command);
    return found;
}

// The count is a total since the monitor was made, not the number of new commands: after two
// sends, waiting for the next one takes a count of 3. More than the count also passes, so a test
// that needs an exact number checks the size itself.
bool WaitForCommandOfType(CFakeTunnelUserMonitor& monitor, int32_t iType, size_t count = 1)
{
    return WaitFor([&] { return CommandsOfType(monitor, iType).size() >= count; });
}

// A bound loopback UDP socket of the test's own.
class CUdpSocket {
public:
    CUdpSocket()
    {
        // SOCK_CLOEXEC keeps a program started during the test from inheriting this socket and
        // holding its port open.
        m_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // The zeroed address asks for port 0, so the system picks a free one and getsockname reads
        // back which. Port() stays 0 when either call fails.
        if (bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_iPort = ntohs(address.sin_port);
    }
    ~CUdpSocket() { close(m_socket); }
    int Port() const { return m_iPort; }
    // Only looks: the datagram stays queued, so a second call sees it too. A limit of 0 answers at
    // once without waiting.
    bool HasDatagram(int iLimitMs)
    {
        pollfd entry{m_socket, POLLIN, 0};
        return poll(&entry, 1, iLimitMs) == 1;
    }
    // The socket is already bound, so the datagram leaves with Port() as its source port. That
    // source port is what makes the sender known to the tunnel.
    bool SendTo(int iPort, const std::string& bytes)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(iPort));
        return sendto(m_socket, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
               static_cast<ssize_t>(bytes.size());
    }

private:
    int m_socket = -1;
    int m_iPort = 0;
};

// A packet 66 of the device as it arrives: built, then parsed from its bytes.
class CDevicePacket {
public:
    CDevicePacket(int32_t iDevice, int32_t iRule, int iPort, const std::string& payload)
    {
        SBinaryPacketFields built;
        built.m_bptPacketType = 66;
        built.m_dwDeviceID = static_cast<uint32_t>(iDevice);
        built.m_wValue = static_cast<uint16_t>(iRule);
        // The token field carries the local UDP port that the payload is meant for, the same field
        // in which a packet 65 reports the port a datagram came from.
        built.m_dwToken = static_cast<uint32_t>(iPort);
        built.m_pPayloadPtr = reinterpret_cast<const uint8_t*>(payload.data());
        built.m_iPayloadLength = static_cast<int>(payload.size());
        m_bBuilt = built.CreatePacketFromInfo();
        // The bytes are copied because the packet that built them ends with this constructor.
        if (m_bBuilt)
            m_wire.assign(built.m_pBuffer, built.m_pBuffer + built.m_iPacketLength);
        // A failed build skips the parse, so IsValid() covers both steps and a test needs to check
        // only that.
        m_bParsed = m_bBuilt && m_packet.ParsePacket(m_wire.data(), static_cast<int>(m_wire.size())) == BPR_OK;
    }
    bool IsValid() const { return m_bParsed; }
    const SBinaryPacketFields& Packet() const { return m_packet; }

private:
    bool m_bBuilt = false;
    bool m_bParsed = false;
    // Declared before the parsed packet, so the bytes it was parsed from outlive it.
    std::vector<uint8_t> m_wire;
    SBinaryPacketFields m_packet;
};

// The listener over a real loopback network and the fake console.
struct SPortTunnelRig {
    // The network's thread stops before the listener goes: a socket of a
    // removed tunnel may still be in an event there.
    ~SPortTunnelRig() { m_network.StopPolling(); }
    // The order of these members matters: the listener is built from the monitor and the network,
    // so it comes last and is destroyed first. The destructor's body runs before any member goes,
    // which is why stopping the thread there is early enough.
    CFakeTunnelUserMonitor m_monitor;
    CLoopbackNetwork m_network;
    CPortForwardingListener m_listener{&m_monitor, m_network.Provider()};
};

// The rig is a base class so that test bodies can use m_monitor and m_listener by name; the socat
// tests hold the same rig as a local variable instead.
class PortTunnelFixture : public ::testing::Test, protected SPortTunnelRig {};

}  // namespace

// ---------------------------------------------------------------------------
// The tunnel map.

using PortTunnel = PortTunnelFixture;

TEST_F(PortTunnel, ProtocolsOpenTheirSocketsAndAnUnknownOneRemovesTheTunnel)
{
    // Starting at -1 shows that the call itself writes 0 for a socket it does not open.
    int iTcp = -1;
    int iUdp = -1;
    ASSERT_TRUE(m_listener.AddListener(kPortDevice, 1, 2, iTcp, iUdp));
    EXPECT_EQ(iTcp, 0) << "protocol 2 opens only the datagram socket";
    EXPECT_GT(iUdp, 0);

    ASSERT_TRUE(m_listener.AddListener(kPortDevice, 2, 1, iTcp, iUdp));
    EXPECT_GT(iTcp, 0);
    EXPECT_EQ(iUdp, 0);

    ASSERT_TRUE(m_listener.AddListener(kPortDevice, 3, 0, iTcp, iUdp));
    EXPECT_GT(iTcp, 0);
    EXPECT_GT(iUdp, 0);
    EXPECT_EQ(m_listener.GetTunnelCount(), 3u);

    // An existing tunnel keeps the ports of its open sockets.
    int iTcpAgain = 0;
    int iUdpAgain = 0;
    ASSERT_TRUE(m_listener.AddListener(kPortDevice, 3, 0, iTcpAgain, iUdpAgain));
    EXPECT_EQ(iTcpAgain, iTcp);
    EXPECT_EQ(iUdpAgain, iUdp);

    // Protocol 3 gives false and takes away even a tunnel with open sockets.
    EXPECT_FALSE(m_listener.AddListener(kPortDevice, 3, 3, iTcpAgain, iUdpAgain));
    EXPECT_EQ(iTcpAgain, 0);
    EXPECT_EQ(iUdpAgain, 0);
    int iFoundTcp = 0;
    int iFoundUdp = 0;
    EXPECT_FALSE(m_listener.FindForwardingEntryPorts(kPortDevice, 3, iFoundTcp, iFoundUdp));
    // Rule 9 never had a tunnel, and the refused call must not leave an empty entry behind. Of the
    // three tunnels made above only rule 3 is gone, so the count is 2.
    EXPECT_FALSE(m_listener.AddListener(kPortDevice, 9, 3, iTcpAgain, iUdpAgain));
    EXPECT_EQ(m_listener.GetTunnelCount(), 2u);

    ASSERT_TRUE(m_listener.FindForwardingEntryPorts(kPortDevice, 1, iFoundTcp, iFoundUdp));
    EXPECT_EQ(iFoundTcp, 0);
    EXPECT_GT(iFoundUdp, 0);
}

TEST_F(PortTunnel, RemovalByRuleDeviceAndAll)
{
    int iTcp = 0;
    int iUdp = 0;
    // Three tunnels on two devices, with rule 0 on both. Removing rule 0 of the first device
    // leaves 2, removing that device leaves 1, and the other device's rule 0 must survive both
    // steps.
    ASSERT_TRUE(m_listener.AddListener(kPortDevice, 0, 1, iTcp, iUdp));
    ASSERT_TRUE(m_listener.AddListener(kPortDevice, 1, 1, iTcp, iUdp));
    ASSERT_TRUE(m_listener.AddListener(kPortDevice + 1, 0, 1, iTcp, iUdp));
    m_listener.RemoveListener(kPortDevice, 0);
    EXPECT_EQ(m_listener.GetTunnelCount(), 2u);
    m_listener.RemoveDevice(kPortDevice);
    EXPECT_EQ(m_listener.GetTunnelCount(), 1u);
    EXPECT_TRUE(m_listener.FindForwardingEntryPorts(kPortDevice + 1, 0, iTcp, iUdp));
    m_listener.RemoveAll();
    EXPECT_EQ(m_listener.GetTunnelCount(), 0u);
    EXPECT_TRUE(m_monitor.Commands().empty()) << "the device is not told when the console closes a tunnel";
}

TEST_F(PortTunnel, AddDeviceOpensOnlyTheRulesTheSettingsOpenAutomatically)
{
    STunnelSettings settings;
    // Each pair is a device and a rule index. The second pair names rule 0 of another device, so
    // it must not open rule 0 of this one.
    settings.ForwardingRules = {{kPortDevice, 1}, {kPortDevice + 1, 0}};
    m_monitor.SetTunnelSettings(settings);
    CCaptureDeviceRules rules;
    // A rule's index is its position in this list: the TCP rule is 0 and stays closed, the UDP
    // rule is 1 and is opened.
    rules.ForwardingRules = {{L"10.0.0.1", 80, TransportProtocolTCP}, {L"10.0.0.2", 53, TransportProtocolUDP}};
    m_listener.AddDevice(kPortDevice, rules);
    EXPECT_EQ(m_listener.GetTunnelCount(), 1u);
    int iTcp = 0;
    int iUdp = 0;
    EXPECT_FALSE(m_listener.FindForwardingEntryPorts(kPortDevice, 0, iTcp, iUdp));
    ASSERT_TRUE(m_listener.FindForwardingEntryPorts(kPortDevice, 1, iTcp, iUdp));
    EXPECT_EQ(iTcp, 0);
    EXPECT_GT(iUdp, 0) << "the rule's protocol (UDP) decides the sockets";
}

// ---------------------------------------------------------------------------
// The clients map with connections in memory.

class PortConnections : public ::testing::Test {
protected:
    CFakeTunnelUserMonitor m_monitor;
    // Declared after the monitor whose address it holds, so it is destroyed first.
    CPortConnectionsMap m_map{kPortDevice, kPortRule, &m_monitor};
};

TEST_F(PortConnections, AClientIsCountedAndClosingItSendsDisconnect)
{
    CMemoryConnection connection;
    connection.SetState(CONNECTION_STATE_CONNECTED);
    m_map.HandleConnectionEvent(&connection, CONNECTION_EVENT_CONNECTED);
    // A repeated event for a known connection must change nothing: the map still holds one
    // reference, and the command list below has a single Connect.
    m_map.HandleConnectionEvent(&connection, CONNECTION_EVENT_CONNECTED);
    EXPECT_EQ(connection.GetRefCount(), 1);
    // The token is read before the close, while the map still knows the connection.
    const int32_t iToken = m_map.FindToken(&connection);
    ASSERT_GT(iToken, 0);
    m_map.HandleConnectionEvent(&connection, CONNECTION_EVENT_CLOSED);
    EXPECT_EQ(connection.GetRefCount(), 0);
    const std::vector<SSentCommand> commands = m_monitor.Commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].iType, CaptureDeviceCommandConnect);
    EXPECT_EQ(commands[1].iType, CaptureDeviceCommandDisconnect);
    for (const SSentCommand& command : commands) {
        EXPECT_EQ(command.iDeviceID, kPortDevice);
        EXPECT_EQ(command.iIndex, kPortRule);
        EXPECT_EQ(command.iReceiveToken, iToken);
        EXPECT_EQ(command.iOption, 1);
    }
}

TEST_F(PortConnections, RefusedClientDataClosesThatClientAndSendsDisconnect)
{
    CMemoryConnection refusing;
    CMemoryConnection other;
    for (CMemoryConnection* p : {&refusing, &other}) {
        p->SetState(CONNECTION_STATE_CONNECTED);
        m_map.HandleConnectionEvent(p, CONNECTION_EVENT_CONNECTED);
    }
    const int32_t iRefusing = m_map.FindToken(&refusing);
    const int32_t iOther = m_map.FindToken(&other);
    ASSERT_NE(iRefusing, iOther);
    m_map.HandleClientMessage(ClientMessage(kPortDevice, kPortRule, MonitorMessageClientConnected, iRefusing));
    m_map.HandleClientMessage(ClientMessage(kPortDevice, kPortRule, MonitorMessageClientConnected, iOther));
    // The data is 15 bytes and there is room for 3. The client must get none of it rather than the
    // first 3, and is then closed, while the other client receives the same data whole.
    refusing.SetWriteRoom(3);
    std::string data = "more than three";
    m_map.HandleClientMessage(ClientMessage(kPortDevice, kPortRule, MonitorMessageClientData, iRefusing, &data));
    m_map.HandleClientMessage(ClientMessage(kPortDevice, kPortRule, MonitorMessageClientData, iOther, &data));

    EXPECT_EQ(refusing.TakeOutput(), "") << "no stream with a hole in it";
    EXPECT_GE(refusing.GetDisconnectCount(), 1);
    EXPECT_EQ(refusing.GetRefCount(), 0);
    EXPECT_EQ(other.TakeOutput(), data);
    const std::vector<SSentCommand> disconnects = CommandsOfType(m_monitor, CaptureDeviceCommandDisconnect);
    ASSERT_EQ(disconnects.size(), 1u);
    EXPECT_EQ(disconnects[0].iReceiveToken, iRefusing);
    EXPECT_EQ(m_map.GetCount(), 1u);
    // Data for the closed token afterwards is dropped.
    m_map.HandleClientMessage(ClientMessage(kPortDevice, kPortRule, MonitorMessageClientData, iRefusing, &data));
    EXPECT_EQ(CommandsOfType(m_monitor, CaptureDeviceCommandDisconnect).size(), 1u);
    // The connections are locals and end before the fixture's map does, so the map has to let go
    // of the remaining one here.
    m_map.CloseAll();
}

TEST_F(PortConnections, TooManyBytesBeforeTheDeviceConnectsCloseTheClient)
{
    CMemoryConnection connection;
    connection.SetState(CONNECTION_STATE_CONNECTED);
    m_map.HandleConnectionEvent(&connection, CONNECTION_EVENT_CONNECTED);
    // Four chunks of 262,144 bytes make 1,048,576, which is still kept. No "Client Connected" is
    // ever given, so everything read stays waiting, and the single byte after that goes over the
    // limit.
    const std::string chunk(256 * 1024, 'x');
    for (int i = 0; i < 4; ++i) {
        connection.AddInput(chunk);
        m_map.HandleConnectionEvent(&connection, CONNECTION_EVENT_READABLE);
    }
    EXPECT_EQ(m_map.GetCount(), 1u) << "exactly the limit is still kept";
    connection.AddInput("y");
    m_map.HandleConnectionEvent(&connection, CONNECTION_EVENT_READABLE);
    EXPECT_EQ(m_map.GetCount(), 0u);
    EXPECT_EQ(CommandsOfType(m_monitor, CaptureDeviceCommandDisconnect).size(), 1u);
    EXPECT_EQ(connection.GetRefCount(), 0);
}

TEST_F(PortConnections, ACommandSentFromInsideTheMonitorKeepsTheOrder)
{
    // The device answers "Connect" at once, on the sending thread, with
    // "Client Connected": the answer must not overtake the command.
    CMemoryConnection connection;
    connection.SetState(CONNECTION_STATE_CONNECTED);
    // The hook enters the map again on the same thread, before the map's own call to send Connect
    // has returned.
    m_monitor.SetCommandHook([this](const SSentCommand& command) {
        if (command.iType == CaptureDeviceCommandConnect)
            m_map.HandleClientMessage(ClientMessage(kPortDevice, kPortRule, MonitorMessageClientConnected, command.iReceiveToken));
    });
    connection.AddInput("early");
    m_map.HandleConnectionEvent(&connection, CONNECTION_EVENT_CONNECTED);
    m_map.HandleConnectionEvent(&connection, CONNECTION_EVENT_READABLE);
    const std::vector<SSentCommand> commands = m_monitor.Commands();
    // Exactly two commands: the early bytes go out once, and only after Connect.
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].iType, CaptureDeviceCommandConnect);
    EXPECT_EQ(commands[1].iType, CaptureDeviceCommandSend);
    EXPECT_EQ(Text(commands[1].data), "early");
    // The hook calls into the fixture's map, so it is taken off before the map is closed.
    m_monitor.SetCommandHook(nullptr);
    m_map.CloseAll();
}

// ---------------------------------------------------------------------------
// With socat as the local program.

// The serial tunnels share the suite name, so these are plain tests over a rig.
#define PORT_TUNNEL_RIG()                                  \
    REQUIRE_TOOL("socat");                                 \
    SPortTunnelRig rig;                                    \
    [[maybe_unused]] CFakeTunnelUserMonitor& m_monitor = rig.m_monitor; \
    CPortForwardingListener& m_listener = rig.m_listener

TEST(Interop_socat, PortTunnelClientConnectsBuffersAndIsServed)
{
    // Declares the rig and the names m_monitor and m_listener as references into it, so the body
    // reads like the fixture tests.
    PORT_TUNNEL_RIG();
    int iTcp = 0;
    int iUdp = 0;
    ASSERT_TRUE(m_listener.AddListener(kPortDevice, kPortRule, 1, iTcp, iUdp));
    // The "-" joins socat's standard input and output to the TCP connection, so Write and Read act
    // as the local program. Declared after the rig, it ends while the network still exists.
    CSocatProcess socat({"-", "TCP:127.0.0.1:" + std::to_string(iTcp)});
    ASSERT_TRUE(socat.IsStarted());
    ASSERT_TRUE(WaitForCommandOfType(m_monitor, CaptureDeviceCommandConnect));
    const SSentCommand connect = CommandsOfType(m_monitor, CaptureDeviceCommandConnect)[0];
    EXPECT_EQ(connect.iDeviceID, kPortDevice);
    EXPECT_EQ(connect.iIndex, kPortRule);
    const int32_t iToken = connect.iReceiveToken;
    ASSERT_GT(iToken, 0);

    // 100 and then 50 bytes before "Client Connected": one 109 of 150.
    const std::string first(100, 'a');
    const std::string second(50, 'b');
    ASSERT_TRUE(socat.Write(first));
    // The first 100 bytes are read before the 50 are sent: two reads.
    ASSERT_TRUE(WaitFor([&] { return m_listener.GetWaitingLength(kPortDevice, kPortRule, iToken) == 100; }));
    ASSERT_TRUE(socat.Write(second));
    ASSERT_TRUE(WaitFor([&] { return m_listener.GetWaitingLength(kPortDevice, kPortRule, iToken) == 150; }));
    EXPECT_TRUE(CommandsOfType(m_monitor, CaptureDeviceCommandSend).empty());
    m_listener.HandlePortForwardingClientMessage(ClientMessage(kPortDevice, kPortRule, MonitorMessageClientConnected, iToken));
    // No wait is needed: the held bytes are sent before the message handler returns.
    std::vector<SSentCommand> sends = CommandsOfType(m_monitor, CaptureDeviceCommandSend);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(Text(sends[0].data), first + second);

    // After it, one 109 per read.
    ASSERT_TRUE(socat.Write("ping"));
    // The total of 2 includes the send of the held bytes. Waiting here before writing again keeps
    // TCP from joining "ping" and "pong!" into one read.
    ASSERT_TRUE(WaitForCommandOfType(m_monitor, CaptureDeviceCommandSend, 2));
    ASSERT_TRUE(socat.Write("pong!"));
    ASSERT_TRUE(WaitForCommandOfType(m_monitor, CaptureDeviceCommandSend, 3));
    sends = CommandsOfType(m_monitor, CaptureDeviceCommandSend);
    EXPECT_EQ(Text(sends[1].data), "ping");
    EXPECT_EQ(Text(sends[2].data), "pong!");

    // "Client Data" reaches socat; a message for another token is dropped.
    std::string answer = "answer from the device\n";
    m_listener.HandlePortForwardingClientMessage(ClientMessage(kPortDevice, kPortRule, MonitorMessageClientData, iToken + 100, &answer));
    m_listener.HandlePortForwardingClientMessage(ClientMessage(kPortDevice, kPortRule, MonitorMessageClientData, iToken, &answer));
    EXPECT_EQ(socat.Read(answer.size()), answer);

    // 34 closes the local connection, and the device is not told.
    const size_t commandsBefore = m_monitor.Commands().size();
    m_listener.HandlePortForwardingClientMessage(ClientMessage(kPortDevice, kPortRule, MonitorMessageClientDisconnected, iToken));
    EXPECT_TRUE(socat.WaitForEnd());
    // Compared only after socat has seen the close, so a Disconnect sent while closing would
    // already be counted.
    EXPECT_EQ(m_monitor.Commands().size(), commandsBefore);
    // The same call gave 100 and 150 for this token earlier; -1 shows that the client is gone.
    EXPECT_EQ(m_listener.GetWaitingLength(kPortDevice, kPortRule, iToken), -1);
}

TEST(Interop_socat, PortTunnelClientThatClosesSendsDisconnect)
{
    PORT_TUNNEL_RIG();
    int iTcp = 0;
    int iUdp = 0;
    ASSERT_TRUE(m_listener.AddListener(kPortDevice, kPortRule, 0, iTcp, iUdp));
    {
        CSocatProcess socat({"-", "TCP:127.0.0.1:" + std::to_string(iTcp)});
        ASSERT_TRUE(WaitForCommandOfType(m_monitor, CaptureDeviceCommandConnect));
        socat.CloseInput();
        // Waited for inside the block, so the Disconnect comes from the closed input and not from
        // socat's destructor ending the process.
        ASSERT_TRUE(WaitForCommandOfType(m_monitor, CaptureDeviceCommandDisconnect));
    }
    const std::vector<SSentCommand> commands = m_monitor.Commands();
    // One Connect and one Disconnect with the same token: the end of the connection is reported
    // once.
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[1].iReceiveToken, commands[0].iReceiveToken);
}

TEST(Interop_socat, PortTunnelDatagramsTravelBothWaysOnlyToKnownPorts)
{
    PORT_TUNNEL_RIG();
    int iTcp = 0;
    int iUdp = 0;
    ASSERT_TRUE(m_listener.AddListener(kPortDevice, kPortRule, 2, iTcp, iUdp));
    CSocatProcess socat({"-", "UDP:127.0.0.1:" + std::to_string(iUdp)});
    ASSERT_TRUE(socat.IsStarted());
    // A datagram client has no connection to announce, so this first datagram is what makes its
    // port known to the tunnel.
    ASSERT_TRUE(socat.Write("query\n"));
    ASSERT_TRUE(m_monitor.Relay().WaitForPackets(1));
    const auto sent = m_monitor.Relay().SentPackets();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].operation, "SendPacketToDevice");
    SBinaryPacketFields packet;
    ASSERT_EQ(packet.ParsePacket(sent[0].wire.data(), static_cast<int>(sent[0].wire.size())), BPR_OK);
    EXPECT_EQ(packet.m_bptPacketType, 65);
    EXPECT_EQ(packet.m_route, std::vector<uint32_t>{7u}) << "the local monitor id in the chain";
    EXPECT_EQ(packet.m_dwDeviceID, static_cast<uint32_t>(kPortDevice));
    EXPECT_EQ(packet.m_wValue, kPortRule);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet.m_pPayloadPtr), packet.m_iPayloadLength), "query\n");
    // The system chose socat's source port, so the test learns it from the packet; an answer must
    // carry it back to reach socat.
    const int iSocatPort = static_cast<int>(packet.m_dwToken);
    ASSERT_GT(iSocatPort, 0);

    // A port that sent nothing gets nothing; the one that asked gets its answer.
    CUdpSocket stranger;
    CDevicePacket toStranger(kPortDevice, kPortRule, stranger.Port(), "not for you\n");
    CDevicePacket toSocat(kPortDevice, kPortRule, iSocatPort, "reply\n");
    ASSERT_TRUE(toStranger.IsValid() && toSocat.IsValid());
    // The stranger's packet is handled first. Once socat has its reply, a datagram for the
    // stranger would already have been sent, so a look with no waiting time is enough below.
    m_listener.HandleUDPPortForwardingData(toStranger.Packet());
    m_listener.HandleUDPPortForwardingData(toSocat.Packet());
    EXPECT_EQ(socat.Read(6), "reply\n");
    EXPECT_FALSE(stranger.HasDatagram(0));

    // Once the stranger has sent a datagram itself, it may be answered.
    ASSERT_TRUE(stranger.SendTo(iUdp, "hello"));
    // The total of 2 is socat's query and this "hello". Once the second packet is out, the tunnel
    // has read the stranger's datagram and knows its port.
    ASSERT_TRUE(m_monitor.Relay().WaitForPackets(2));
    // The same packet that was dropped before; only the tunnel's known ports have changed.
    m_listener.HandleUDPPortForwardingData(toStranger.Packet());
    EXPECT_TRUE(stranger.HasDatagram(kTunnelTestWaitMs));
}

#undef PORT_TUNNEL_RIG
