// The application connectivity: its results by connection mode, the
// reference-server link kept only while nothing else is connected, and its
// stop during a burst of count changes. The cases on the fixed ports 12654
// and 12655 run in a network namespace of their own (CTest starts them
// under unshare -n as root) and skip anywhere else.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "records/console/MonitorConnectionParameters.h"
#include "relay/links/ApplicationConnectivity.h"
#include "relay/tests/AutomaticConnectionTestSupport.h"
#include "net/resolve/HostAddressResolution.h"
#include "net/time/EarthTime.h"
#include "testing/Chronyd.h"
#include "testing/NetworkNamespace.h"
#include "testing/peers/NodeEmulator.h"

namespace application_connectivity_test {

using namespace relay_test;

namespace {

// The provider of a relay with threads but no server of its own.
class CConnectingRelay {
public:
    CConnectingRelay() : m_relay(CConsoleAndServer::ConsoleOptions())
    {
        // The wiring is finished before a case runs, so a case only has to fill in the settings
        // and call Start.
        m_connectivity.SetProtocolManagement(m_relay.Get());
        m_connectivity.SetLogger(&m_relay.Logger());
        // The address is handed over, not a finished choice: the cases change the settings after
        // this constructor, and Start is expected to go by those later values.
        m_connectivity.SetConnectionSettings(&settings);
        m_connectivity.SetNetworkConnectionsProvider(&m_provider);
        // No network time: these cases reach no time server.
        m_connectivity.SetNetworkTimeSwitch(false);
        m_provider.SetSocketTrafficListener(&m_relay.Traffic());
    }
    ~CConnectingRelay()
    {
        // The order matters: the connectivity stops while the relay it works on still runs, then
        // the relay stops, and only then does the provider lose its traffic listener.
        m_connectivity.Stop();
        m_relay.Stop();
        // The listener belongs to the relay, and the provider is destroyed after the relay.
        // Clearing it here keeps the provider from holding the address of a destroyed object.
        m_provider.SetSocketTrafficListener(nullptr);
    }
    CApplicationConnectivity& Connectivity() { return m_connectivity; }
    CRunningRelay<>& Relay() { return m_relay; }
    CTestConnectionsProvider& Provider() { return m_provider; }
    int Count(const std::string& text) { return m_relay.Logger().Count(text); }

    // Declared first, so it is destroyed last and outlives the connectivity that was given its
    // address.
    CMonitorConnectionParameters settings;

private:
    CTestConnectionsProvider m_provider;  // outlives the relay's links
    CRunningRelay<> m_relay;
    // Declared last, so it is destroyed first, while the relay, the provider and the settings it
    // was given still exist.
    CApplicationConnectivity m_connectivity;
};

// Builds one TCP entry for the server list, enabled and not secure unless told otherwise. An empty
// address makes an entry whose start fails, which the table of the server-list case relies on.
SServerConnection Entry(const wchar_t* wszAddress, bool bSecure = false, bool bEnable = true)
{
    SServerConnection entry;
    entry.Enable = bEnable;
    entry.Secure = bSecure;
    entry.ServerAddress = wszAddress;
    entry.TransportProtocol = TransportProtocolTCP;
    return entry;
}

// A TCP listener of the test on 127.0.0.1 (a free port unless given).
class CTcpListener {
public:
    // If the socket cannot be made, the descriptor is -1, bind then fails and IsListening gives
    // false, so callers check that one result instead of an exception.
    explicit CTcpListener(int iPort = 0) : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        int one = 1;
        // Lets a fixed port be bound again while closed connections of an earlier run still linger
        // on it in TIME_WAIT.
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(iPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The chain stops at the first failure, so the flag is true only when all three calls
        // succeeded. With port 0 the kernel picks a port at bind, and getsockname writes it back
        // into the address, from which the port is read next.
        m_bListening = bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       listen(m_fd, 4) == 0 &&
                       getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        m_iPort = ntohs(address.sin_port);
    }
    ~CTcpListener()
    {
        // No peer was accepted as long as this is -1, so there may be only the listening socket to
        // close.
        if (m_peer >= 0)
            close(m_peer);
        close(m_fd);
    }
    bool IsListening() const { return m_bListening; }
    int Port() const { return m_iPort; }
    // Accepts one peer and reads until the text arrived (or the limit).
    bool AcceptAndRead(const std::string& text, int iMilliseconds)
    {
        // Waiting with poll first puts a limit on the accept, which would otherwise block the test
        // for as long as nobody connects.
        pollfd ready{m_fd, POLLIN, 0};
        if (poll(&ready, 1, iMilliseconds) != 1)
            return false;
        // The peer is kept after the return: PeerClosed watches the same connection, and the
        // destructor closes it.
        m_peer = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        std::string received;
        // TCP may deliver the text in pieces, so the search runs over all that has arrived so far
        // and not over the last piece. The limit applies to each wait, so a peer that sends slowly
        // can take longer in total.
        while (received.find(text) == std::string::npos) {
            pollfd peer{m_peer, POLLIN, 0};
            char buffer[512];
            if (poll(&peer, 1, iMilliseconds) != 1)
                return false;
            const ssize_t n = recv(m_peer, buffer, sizeof buffer, 0);
            // 0 means the peer closed and a negative value means an error. Either way the text can
            // no longer arrive.
            if (n <= 0)
                return false;
            received.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }
    // The accepted peer closed its end (within the limit).
    bool PeerClosed(int iMilliseconds)
    {
        // Data still queued comes before the end of the stream, so it is read and dropped until
        // recv reports the end. A reset connection gives an error and counts as closed too.
        // Without an accepted peer the descriptor is -1, which poll ignores, so the call runs into
        // its limit and gives false.
        for (;;) {
            pollfd peer{m_peer, POLLIN, 0};
            if (poll(&peer, 1, iMilliseconds) != 1)
                return false;
            char buffer[512];
            const ssize_t n = recv(m_peer, buffer, sizeof buffer, 0);
            if (n <= 0)
                return true;
        }
    }

private:
    int m_fd;
    // -1 until AcceptAndRead has accepted a connection.
    int m_peer = -1;
    int m_iPort = 0;
    bool m_bListening = false;
};

// With the loopback interface up.
bool InOwnNetworkNamespace()
{
    return InFreshNetworkNamespace() && std::system("ip link set lo up > /dev/null 2>&1") == 0;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave only the helper, and the test body would run on. Use it directly in the
// test body, before anything is bound.
#define REQUIRE_OWN_NETWORK_NAMESPACE()                                                                      \
    if (!InOwnNetworkNamespace())                                                                            \
        GTEST_SKIP() << "runs only in a network namespace of its own (CTest starts it under unshare -n as root)"

}  // namespace

TEST(ApplicationConnectivityTest, ModeZeroConnectsNowhere)
{
    CConnectingRelay console;
    console.settings.ConnectionType = ConnectionTypeNone;
    EXPECT_EQ(console.Connectivity().Start(), CApplicationConnectivity::kNoConnection);
    EXPECT_EQ(console.Count("No connection specified"), 1);
    // Checks the relay itself and not only the result code: no link object of any kind was added.
    EXPECT_EQ(console.Relay()->GetConnectionsSet()->GetCount(), 0);
}

TEST(ApplicationConnectivityTest, ASecureServerWhileSecureLinksAreRefusedStartsNothing)
{
    CConnectingRelay console;
    console.settings.ConnectionType = ConnectionTypeToServer;
    // A loopback address on which this test runs no listener. The refusal has to come before a
    // link is made, so nothing needs to answer there.
    console.settings.ServerAddress = L"127.0.0.77";
    console.settings.Secure = true;
    console.Connectivity().SetAllowSecureConnections(false);
    EXPECT_EQ(console.Connectivity().Start(), CApplicationConnectivity::kSecureNotAllowed);
    EXPECT_EQ(console.Count("Secure connection is not allowed"), 1);
    // The refusal must not be counted as a start, and the empty set below shows that no link was
    // made and left behind.
    EXPECT_EQ(console.Connectivity().GetStartedConnectionsCount(), 0);
    EXPECT_EQ(console.Relay()->GetConnectionsSet()->GetCount(), 0);
}

TEST(ApplicationConnectivityTest, TheServerListSetsTheResultOnlyByItsFailingOrRefusedEntries)
{
    // One row per mix of entries: the list, the expected result of Start and the expected number
    // of links started.
    struct SCase {
        const char* szName;
        std::vector<SServerConnection> entries;
        int iResult;
        int iStarted;
    };
    // The result is 0 unless an entry fails (5) or is refused (6), and the last such entry
    // decides: failure then refusal gives 6, refusal then failure gives 5. A later success does
    // not clear it, so an empty address followed by a good one still gives 5 with one link
    // started. The disabled entry has an empty address on purpose: had it been tried, the result
    // would be 5 and not 0.
    const SCase cases[] = {
        {"every entry starts", {Entry(L"127.0.0.77"), Entry(L"127.0.0.78")}, 0, 2},
        {"a disabled entry is skipped", {Entry(L"", false, false), Entry(L"127.0.0.77")}, 0, 1},
        {"the first fails, the second starts", {Entry(L""), Entry(L"127.0.0.77")}, 5, 1},
        {"a failure after a refusal", {Entry(L"127.0.0.77", true), Entry(L"")}, 5, 0},
        {"a refusal after a failure", {Entry(L""), Entry(L"127.0.0.77", true)}, 6, 0},
    };
    for (const SCase& c : cases) {
        // A new console for each row, so that the count of started links and the log begin at
        // nothing.
        CConnectingRelay console;
        // Holds for the whole table but matters only to the entries made with the secure flag,
        // which become the refused ones.
        console.Connectivity().SetAllowSecureConnections(false);
        console.settings.ConnectionType = ConnectionTypeMultiple;
        console.settings.MultipleConnections.ServerConnections = c.entries;
        console.settings.MultipleConnections.ShareDevicesAmongServers = true;
        EXPECT_EQ(console.Connectivity().Start(), c.iResult) << c.szName;
        EXPECT_EQ(console.Connectivity().GetStartedConnectionsCount(), c.iStarted) << c.szName;
        // Expected in each row, also in the last two, where no link was started at all.
        EXPECT_TRUE(console.Relay()->GetConnectivityMark()) << c.szName;
    }
}

TEST(ApplicationConnectivityTest, OneServerWithoutAnAddressFailsToStart)
{
    CConnectingRelay console;
    // The address is deliberately not filled in, so the start itself fails and no waiting for a
    // connection is involved.
    console.settings.ConnectionType = ConnectionTypeToServer;
    EXPECT_EQ(console.Connectivity().Start(), CApplicationConnectivity::kConnectionFailed);
    EXPECT_EQ(console.Count("Failed to start connection to server"), 1);
}

TEST(ApplicationConnectivityTest, TheReferenceServerLinkLastsWhileFewerThanTwoLinksAreActive)
{
    // Declared before the console, so it is destroyed after it and the link has a live listener
    // for as long as the console exists.
    CTcpListener standIn;
    ASSERT_TRUE(standIn.IsListening());
    CConnectingRelay console;
    // A provider without an interface list: one direct link.
    console.settings.ConnectionType = ConnectionTypeNone;
    console.settings.EnableReferenceConnection = true;
    console.settings.ReferenceServerAddress = L"127.0.0.1";
    // The listener took a port chosen by the kernel, so the case needs no fixed port and no
    // namespace of its own.
    console.settings.ReferencePortNumber = standIn.Port();
    // The reference link does not change the result: with no connection configured, Start still
    // says so although the link is being opened.
    ASSERT_EQ(console.Connectivity().Start(), CApplicationConnectivity::kNoConnection);
    EXPECT_TRUE(console.Connectivity().HasReferenceServerConnection());
    EXPECT_EQ(console.Count("Connecting to reference server"), 1);
    // The relay's poll opens it and the web format keeps it alive.
    ASSERT_TRUE(standIn.AcceptAndRead("HEAD / HTTP/1.1\r\n", 10000));

    // The counts are fed in by hand, so no second real link is needed. The steps cover both sides
    // of the limit: 1 keeps the link, 2 ends it, and 0 brings it back.
    IActiveConnectionsCountProbe& probe = console.Connectivity();
    probe.HandleActiveConnectionsCount(1);
    EXPECT_TRUE(console.Connectivity().HasReferenceServerConnection());
    probe.HandleActiveConnectionsCount(2);
    EXPECT_FALSE(console.Connectivity().HasReferenceServerConnection());
    // Seen from the other end, the connection is really closed, not just forgotten by the console.
    EXPECT_TRUE(standIn.PeerClosed(10000));
    probe.HandleActiveConnectionsCount(0);
    EXPECT_TRUE(console.Connectivity().HasReferenceServerConnection());
    // The second message shows that a new link was started, since the first one was closed above.
    EXPECT_EQ(console.Count("Connecting to reference server"), 2);
}

namespace {

// Counts the count calls, and whether one was under way.
class CCountingConnectivity : public CApplicationConnectivity {
public:
    // The inside counter goes up before the base call and down after it, so a value other than 0
    // means that some thread is within the handler. The yield between them stretches that window
    // and makes it likelier that Stop meets a call under way.
    void HandleActiveConnectionsCount(int32_t iConnected) override
    {
        ++m_iInside;
        ++m_iCalls;
        std::this_thread::yield();
        CApplicationConnectivity::HandleActiveConnectionsCount(iConnected);
        --m_iInside;
    }
    // Atomic, like the counter below, because several polling threads raise it while the test
    // thread reads it.
    std::atomic<int> m_iCalls{0};
    std::atomic<int> m_iInside{0};
};

}  // namespace

TEST(ApplicationConnectivityStress, StopDuringABurstOfCountChangesEndsTheCalls)
{
    CTestConnectionsProvider provider;
    CRunningRelay<> relay(CConsoleAndServer::ConsoleOptions());
    CMonitorConnectionParameters settings;
    settings.ConnectionType = ConnectionTypeNone;
    // Gives the handler real work under the burst: the reference link depends on the count, so it
    // is dropped and started again as counts come in.
    settings.EnableReferenceConnection = true;
    settings.ReferenceServerAddress = L"127.0.0.77";
    settings.ReferencePortNumber = 9;
    // A link whose connected state flips, polled by several threads.
    CStickyPtr<CMessagingConnectionContext> link(new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
    relay->GetConnectionsSet()->AddContext(link.Get());
    // Made with new so that the case decides when it dies: after the pollers have ended, but while
    // the relay it was attached to still exists.
    auto* pConnectivity = new CCountingConnectivity();
    pConnectivity->SetProtocolManagement(relay.Get());
    pConnectivity->SetConnectionSettings(&settings);
    pConnectivity->SetNetworkConnectionsProvider(&provider);
    pConnectivity->SetNetworkTimeSwitch(false);
    pConnectivity->Start();
    std::atomic<bool> bRunning{true};
    std::vector<std::thread> pollers;
    for (int i = 0; i < 3; ++i) {
        pollers.emplace_back([&] {
            for (int n = 0; bRunning.load(); ++n) {
                // Even rounds report the link up and odd rounds down. The poll that follows lets
                // the set notice the change and pass on the new count. Three threads do this
                // without any order between them, so counts also arrive at the same time.
                link->ReportConnectionState(n % 2 == 0);
                relay->GetConnectionsSet()->Poll();
            }
        });
    }
    // Stop is worth testing only once the burst is in full swing, so at least 50 calls must have
    // come in first.
    ASSERT_TRUE(WaitFor([&] { return pConnectivity->m_iCalls.load() >= 50; }));
    // The pollers are still running here. Stop has to wait for a handler call under way and keep
    // later ones out, which the next checks look at one after the other.
    pConnectivity->Stop();
    // Taken after Stop returned, so this is the final number if the calls have really ended.
    const int iCallsAtStop = pConnectivity->m_iCalls.load();
    EXPECT_EQ(pConnectivity->m_iInside.load(), 0);
    // The burst goes on for a while without it.
    for (int n = 0; n < 2000; ++n)
        std::this_thread::yield();
    bRunning = false;
    for (std::thread& each : pollers)
        each.join();
    // Compared only after the threads were joined, when no late call can slip in behind the check.
    // A larger number would mean that the relay still called the object after Stop.
    EXPECT_EQ(pConnectivity->m_iCalls.load(), iCallsAtStop);
    // Allowed only now: Stop has returned and the pollers are gone, so no thread can be inside the
    // object.
    delete pConnectivity;
    relay->GetConnectionsSet()->DisconnectAll();
}

TEST(Labeled_NetnsConnectivity, TheLocalServerListensOnTheFixedPortsAndAServerLinkCompletesItsHandshake)
{
    REQUIRE_OWN_NETWORK_NAMESPACE();
    CRunningRelay<> server(CConsoleAndServer::ConsoleOptions());
    CApplicationConnectivity serverSide;
    CMonitorConnectionParameters serverSettings;
    serverSettings.ConnectionType = ConnectionTypeAsServer;
    serverSide.SetProtocolManagement(server.Get());
    serverSide.SetLogger(&server.Logger());
    serverSide.SetConnectionSettings(&serverSettings);
    serverSide.SetNetworkConnectionsProvider(&server.Provider());
    serverSide.SetNetworkTimeSwitch(false);
    ASSERT_EQ(serverSide.Start(), CApplicationConnectivity::kServerStarted);
    EXPECT_EQ(server.Logger().Count("Started server"), 1);
    // The first argument selects the protocol: true for the TCP port, false for the UDP port.
    EXPECT_TRUE(IsPortOpen(true, CApplicationConnectivity::kTcpPort));
    EXPECT_TRUE(IsPortOpen(false, CApplicationConnectivity::kUdpPort));

    CFakeInterfaces interfaces;  // outlives the console's relay
    interfaces.Set({kWired});
    CConnectingRelay console;
    // With an interface list the console connects from its listed local address. A provider
    // without one gets a single direct link, as in the address-change case below.
    console.Provider().SetNetworkInterfaces(&interfaces);
    console.settings.ConnectionType = ConnectionTypeToServer;
    console.settings.ServerAddress = L"127.0.0.1";
    console.settings.TransportProtocol = TransportProtocolTCP;
    // This result says only that the attempt has begun. Whether the link comes up is checked by
    // the wait further down.
    ASSERT_EQ(console.Connectivity().Start(), CApplicationConnectivity::kConnectionStarted);
    EXPECT_EQ(console.Count("Started connection to server"), 1);
    // Both ends report the link connected once the node attributes crossed.
    auto connected = [](CRunningRelay<>& relay, bool bAccepted) {
        CMessagingContextsVector members(*relay->GetConnectionsSet());
        for (CMessagingConnectionContext* pContext : members.Contexts()) {
            // The flag picks the side: the console opened its link, so there it must not be an
            // accepted one, while the server must hold an accepted one. Checking both ends keeps a
            // half-finished handshake from passing.
            if (pContext->IsAccepted() == bAccepted && pContext->IsConnected())
                return true;
        }
        return false;
    };
    EXPECT_TRUE(WaitFor([&] { return connected(console.Relay(), false) && connected(server, true); }, 15000));

    serverSide.Stop();
}

TEST(Labeled_NetnsConnectivity, ATcpPortAlreadyTakenGivesThreeAndLeavesNoUdpListener)
{
    REQUIRE_OWN_NETWORK_NAMESPACE();
    // A listening socket blocks another bind to the same TCP port on an overlapping address, even
    // with SO_REUSEADDR set, so the server cannot get its port.
    CTcpListener held(CApplicationConnectivity::kTcpPort);
    ASSERT_TRUE(held.IsListening());
    CRunningRelay<> server(CConsoleAndServer::ConsoleOptions());
    CApplicationConnectivity serverSide;
    CMonitorConnectionParameters settings;
    settings.ConnectionType = ConnectionTypeAsServer;
    serverSide.SetProtocolManagement(server.Get());
    serverSide.SetLogger(&server.Logger());
    serverSide.SetConnectionSettings(&settings);
    serverSide.SetNetworkConnectionsProvider(&server.Provider());
    serverSide.SetNetworkTimeSwitch(false);
    EXPECT_EQ(serverSide.Start(), CApplicationConnectivity::kServerFailed);
    EXPECT_EQ(server.Logger().Count("Server failed to start"), 1);
    EXPECT_EQ(server.Logger().Count("Start TCP Server"), 1);
    // A server that failed on TCP must not be left half started with its UDP port open.
    EXPECT_FALSE(IsPortOpen(false, CApplicationConnectivity::kUdpPort));
    serverSide.Stop();
}

TEST(Labeled_NetnsConnectivity, ChangeServerAddressMovesTheLinkToTheNamedServer)
{
    REQUIRE_OWN_NETWORK_NAMESPACE();
    // The server moved to, on every address at the fixed ports.
    CRunningRelay<> server(CConsoleAndServer::ConsoleOptions());
    // Started directly on the relay, without a connectivity object, since only a reachable server
    // is needed here.
    ASSERT_TRUE(server->StartServer(&server.Provider(), nullptr, CApplicationConnectivity::kTcpPort,
                                    CApplicationConnectivity::kUdpPort));
    // A scripted first server that sends the console on.
    CNodeEmulator first(EPeerFraming::Binary);
    const int iPort = first.Listen();
    // Listen gives the port it got, and 0 stands for failure.
    ASSERT_NE(iPort, 0);
    CConnectingRelay console;  // its provider lists no interfaces: one direct link
    CStickyHolder<IDisconnectable> handle(console.Relay()->StartConnectionToServer(
        &console.Provider(), "127.0.0.1", iPort, 0, nullptr, false, TransportProtocolTCP, nullptr));
    // With a single direct link the handle is the link itself. The cast gives null if some other
    // object came back, and the next check then ends the case.
    auto* pLink = dynamic_cast<CMessagingConnectionContext*>(handle.Get());
    ASSERT_NE(pLink, nullptr);
    ASSERT_TRUE(first.Link().WaitConnected(10000));
    // A link counts as connected only after the node attributes were exchanged, so the scripted
    // server has to finish that before it asks for the move.
    ASSERT_TRUE(first.AnswerNodeAttributes(0, 7, 10000));
    SMaintenanceMessage move;
    move.m_eType = MaintenanceMessageChangeServerAddress;
    move.m_address = L"127.0.0.3";
    ASSERT_TRUE(first.SendMaintenance(move));
    // The old connection has to end, so the console does not stay linked to both servers.
    EXPECT_TRUE(first.Link().WaitPeerClosed(10000));
    auto acceptedConnected = [&] {
        CMessagingContextsVector members(*server->GetConnectionsSet());
        for (CMessagingConnectionContext* pContext : members.Contexts()) {
            if (pContext->IsAccepted() && pContext->IsConnected())
                return true;
        }
        return false;
    };
    // The pointer from before the move is asked again: the same link object is expected to carry
    // the new connection. The accepted link on the server side shows that it is the new server
    // that it reached.
    EXPECT_TRUE(WaitFor([&] { return acceptedConnected() && pLink->IsConnected(); }, 15000));
    EXPECT_EQ(pLink->GetTcpRemoteAddress(), "127.0.0.3");
    EXPECT_EQ(pLink->GetTcpRemotePort(), CApplicationConnectivity::kTcpPort);
    EXPECT_EQ(console.Count("Switching server"), 1);
}

// The peer's Set Connection Token on a link this side opened (over a local
// address, so that it can have a datagram path): the link sends the 9-byte
// token packet ("CVN", type 10, version 2, the token little-endian) to the
// UDP port the peer named.
TEST(ServerLinkTest, SetConnectionTokenSendsTheTokenPacketToThePeersUdpPort)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left at 0, so the kernel picks one. The getsockname call below reads it back
    // for the message that names it.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    CNodeEmulator server(EPeerFraming::Binary);
    const int iPort = server.Listen();
    ASSERT_NE(iPort, 0);
    CConsoleAndServer net;
    net.SetAddresses({kWired}, false);
    CStickyHolder<IDisconnectable> handle(net.Console()->StartConnectionToServer(
        &net.Provider(), "127.0.0.1", iPort, 0, nullptr, false, TransportProtocolTCP, nullptr));
    ASSERT_NE(handle.Get(), nullptr);
    ASSERT_TRUE(server.Link().WaitConnected(10000));
    // The link's own attributes must have arrived before the scripted server sends its messages.
    ASSERT_TRUE(server.Link().WaitMaintenance(MaintenanceMessageNodeAttributes, 10000));
    // Four different bytes, so a wrong byte order shows: little-endian, 0x5A3C1207 goes out as 07
    // 12 3C 5A.
    constexpr uint32_t kToken = 0x5A3C1207;
    SMaintenanceMessage port;
    port.m_eType = MaintenanceMessageSetUDPPortNumber;
    // The socket address holds the port in network byte order, while the message field takes the
    // plain number.
    port.m_iPortNumber = ntohs(address.sin_port);
    SMaintenanceMessage token;
    token.m_eType = MaintenanceMessageSetConnectionToken;
    token.m_iConnectionToken = static_cast<int32_t>(kToken);
    // The port goes first, because the token packet is sent to the port named here. Both messages
    // use the same TCP connection, so they arrive in this order.
    ASSERT_TRUE(server.SendMaintenance(port));
    ASSERT_TRUE(server.SendMaintenance(token));
    pollfd ready{fd, POLLIN, 0};
    // Larger than the expected 9 bytes, so a longer packet gives a larger count and is not cut
    // down to a size that would pass.
    uint8_t packet[64] = {};
    // Stays -1 when nothing arrives within the limit, and the size check then fails.
    ssize_t n = -1;
    if (poll(&ready, 1, 10000) == 1)
        n = recv(fd, packet, sizeof packet, 0);
    // Closed before the checks, because a failing ASSERT returns from the test at once.
    close(fd);
    ASSERT_EQ(n, 9);
    const uint8_t expected[9] = {'C', 'V', 'N', 10, 2, 0x07, 0x12, 0x3C, 0x5A};
    EXPECT_EQ(std::memcmp(packet, expected, sizeof expected), 0);
}

namespace {

// Counts the answers of the network-time server.
class CTimedRelay : public CMessagingProtocolManagement {
public:
    using CMessagingProtocolManagement::CMessagingProtocolManagement;
    // Counts the answer and then hands it to the base class, so the time keeping goes on as usual.
    void OnTimestampSync(uint64_t ullServerMidpoint, int64_t llLocalMidpoint) override
    {
        ++m_iSyncs;
        CMessagingProtocolManagement::OnTimestampSync(ullServerMidpoint, llLocalMidpoint);
    }
    std::atomic<int> m_iSyncs{0};
};

}  // namespace

// chronyd on 127.0.0.1:123 is the network-time server; in a namespace of
// its own, so that no other test's chronyd holds the port.
TEST(Labeled_NetnsChronyd, AConnectWithNetworkTimeOnGetsTheServersTime)
{
    REQUIRE_OWN_NETWORK_NAMESPACE();
    const std::string program = FindChronyd();
    // A build machine, recognised by the CI variable, must have the program, so there its absence
    // is a failure. Elsewhere the case is skipped.
    if (program.empty()) {
        if (std::getenv("CI") != nullptr)
            FAIL() << "'chronyd' is not installed";
        GTEST_SKIP() << "'chronyd' is not installed; test skipped";
    }
    SHostResolutionSettings resolution;
    resolution.hostsFilePath.clear();
    // Set before the relay is made, so that its lookups go by these settings, without a hosts
    // file.
    CHostAddressResolution::SetDefaultSettings(resolution);
    CChronyd chronyd;
    ASSERT_TRUE(chronyd.Start(program));

    CTestConnectionsProvider provider;
    CRunningRelay<CTimedRelay>::SOptions options;
    options.bServer = false;
    CRunningRelay<CTimedRelay> relay(options);
    provider.SetSocketTrafficListener(&relay.Traffic());
    // Must be named before Start, which is where the connectivity begins its work with network
    // time on.
    relay->SetNtpServerHostName("127.0.0.1");
    CMonitorConnectionParameters settings;
    settings.ConnectionType = ConnectionTypeToServer;
    // Nothing of this test listens there. The time must come in although the server link itself
    // does not connect.
    settings.ServerAddress = L"127.0.0.77";
    CApplicationConnectivity connectivity;
    connectivity.SetProtocolManagement(relay.Get());
    connectivity.SetConnectionSettings(&settings);
    connectivity.SetNetworkConnectionsProvider(&provider);
    // The switch is not set in this case, so this also checks that network time is on by default.
    // The other cases in this file that build a connectivity turn it off, apart from the one with
    // the count burst only after construction.
    ASSERT_TRUE(connectivity.GetNetworkTimeSwitch());
    EXPECT_EQ(connectivity.Start(), CApplicationConnectivity::kConnectionStarted);
    // chronyd answers once its socket is open; ask again until it does.
    const bool bSynced = WaitFor(
        [&] {
            if (relay->m_iSyncs.load() > 0)
                return true;
            // An unanswered query is lost, so each round sends new ones and sleeps 100 ms. The
            // answer is noticed at the start of a later round, which is why this round returns
            // false.
            relay->GetEarthTime()->SendTimeQueries();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return false;
        },
        15000);
    EXPECT_TRUE(bSynced) << chronyd.Log();
    // The same order as in the destructor of the shared console: connectivity, relay, then the
    // listener, which belongs to the relay and must not stay known to the provider after it.
    connectivity.Stop();
    relay.Stop();
    provider.SetSocketTrafficListener(nullptr);
}

}  // namespace application_connectivity_test
// Not for the files compiled after this one in the same batch.
#undef REQUIRE_OWN_NETWORK_NAMESPACE
