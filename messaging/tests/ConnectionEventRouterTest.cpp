// Real TCP clients on loopback served through the test router: an accepted
// connection becomes an accepted link, input reaches the readable handler
// under the link's main lock, and a close ends the link.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/AutoDeleteObject.h"
#include "messaging/tests/MessagingLinkTestSupport.h"
#include "net/ConnectionsServer.h"
#include "net/InternetConnection.h"
#include "net/SocketTrafficHandler.h"
#include "net/tests/LoopbackSockets.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/MemoryConnection.h"
#include "testing/TestConnectionsProvider.h"
#include "testing/fake_relay/messaging/ConnectionEventRouter.h"
#include "testing/fake_relay/messaging/FakeRelayMessaging.h"

namespace {

// Waits at most ten seconds, so a missing event fails the test instead of hanging it. A peer's
// close also counts as readable, which the wait after the close relies on.
bool WaitReadable(SOCKET s)
{
    pollfd entry{s, POLLIN, 0};
    return poll(&entry, 1, 10000) == 1;
}

// The kernel completes a loopback connect through the listen backlog, so this returns before the
// server has accepted and the test needs no second thread.
SOCKET ConnectClient(int iPort)
{
    const SOCKET s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = LoopbackAddress(iPort);
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        close(s);
        return INVALID_SOCKET;
    }
    return s;
}

// The pointer must be a connection that also implements the socket interface, since the result of
// the cast is used unchecked.
SOCKET SocketOf(IInternetConnection* pConnection)
{
    return dynamic_cast<ISocketTrafficHandler*>(pConnection)->GetSocket();
}

}  // namespace

// The test plays the event loop itself: it waits for a socket to become readable and then calls
// HandleInput on its owner. Each step thus runs on this thread, and the results can be checked
// right after the call.
TEST(ConnectionEventRouter, AnAcceptedClientIsServedByAnAcceptedLinkUntilItCloses)
{
    CFakeRelayMessaging relay;
    CCapturingXMLLogger logger(0);
    CTestConnectionsProvider provider(nullptr);
    CConnectionEventRouter router(&relay, &logger);
    std::string received;
    router.SetReadableHandler([&](CMessagingConnectionContext* pLink) {
        EXPECT_TRUE(pLink->MainLock().IsLockedByCurrentThread());
        CStickyPtr<IInternetConnection> connection;
        char buffer[64];
        if (pLink->GetConnection(connection) != nullptr) {
            const int n = connection->Receive(buffer, sizeof(buffer));
            // Receive may give 0 or a negative result; clamping to 0 keeps a negative one from
            // turning into a huge length.
            received.append(buffer, static_cast<size_t>(n > 0 ? n : 0));
        }
    });
    CConnectionsServer* pServer = new AutoDeleteThreadObjectImpl<CConnectionsServer>();
    pServer->AddRef();
    pServer->SetProvider(&provider);
    pServer->SetOwner(&router);
    // Port 0 lets the system pick a free one, which Listen writes back for the client to use.
    int iPort = 0;
    ASSERT_TRUE(pServer->Listen("127.0.0.1", &iPort));
    const SOCKET client = ConnectClient(iPort);
    ASSERT_NE(client, INVALID_SOCKET);
    ASSERT_TRUE(WaitReadable(pServer->GetSocket()));
    pServer->HandleInput();

    // This copy holds its own reference to the link, which keeps pLink valid after the router has
    // dropped it on the close.
    auto links = router.Links();
    ASSERT_EQ(links.size(), 1u);
    CMessagingConnectionContext* pLink = links[0].Get();
    EXPECT_TRUE(pLink->IsAccepted());
    EXPECT_EQ(pLink->GetConnectionFormat(), ConnectionFormatUnknown);
    EXPECT_EQ(pLink->GetRole(), ConnectionRoleServer);
    EXPECT_EQ(pLink->GetTcpRemoteAddress(), "127.0.0.1");
    EXPECT_EQ(pLink->GetTcpRemotePort(), LocalPortOf(client));
    EXPECT_EQ(pLink->GetLocalAddressText(), "127.0.0.1");
    EXPECT_EQ(pLink->GetTimeouts().iFirstKeepAlive, 21);
    // Holds the connection across the close, so its socket can still be waited on and handled
    // below.
    CStickyPtr<IInternetConnection> accepted;
    ASSERT_NE(pLink->GetConnection(accepted), nullptr);

    ASSERT_EQ(send(client, "hello", 5, 0), 5);
    ASSERT_TRUE(WaitReadable(SocketOf(accepted.Get())));
    dynamic_cast<ISocketTrafficHandler*>(accepted.Get())->HandleInput();
    EXPECT_EQ(received, "hello");

    close(client);
    // The close shows up as readable input with nothing to receive, and handling it ends the link.
    ASSERT_TRUE(WaitReadable(SocketOf(accepted.Get())));
    dynamic_cast<ISocketTrafficHandler*>(accepted.Get())->HandleInput();
    EXPECT_TRUE(router.Links().empty());
    EXPECT_EQ(logger.Count("Reliable Connection Ending"), 1);
    // Never reported connected: nothing to terminate.
    EXPECT_EQ(relay.CountCalls("HandleConnectionTermination"), 0);
    // The one reference left is that of the links vector, so the router has let go of its own.
    EXPECT_EQ(RefCount(pLink), 1);
    // Must come before the vector is cleared, because that drops the last reference to the link.
    pLink->ReleaseResources();
    links.clear();
    pServer->Disconnect();
    pServer->Release();
}

// Runs the same close twice through one router, first without and then with a preceding connected
// event, to show that this event alone decides about the reconnect.
TEST(ConnectionEventRouter, AnOutgoingLinkReconnectsOnlyAfterItOpened)
{
    CFakeRelayMessaging relay;
    CCapturingXMLLogger logger(3);
    // Outlive the router, which holds them until it goes.
    CMemoryConnection connections[2];
    CConnectionEventRouter router(&relay, &logger);
    for (const bool bOpened : {false, true}) {
        SCOPED_TRACE(bOpened);
        // Each pass needs its own connection: the link of the first pass stays registered, and
        // lookups go by connection.
        CMemoryConnection& connection = connections[bOpened ? 1 : 0];
        connection.SetState(CONNECTION_STATE_CONNECTING);
        auto link = NewLink();
        link->StartTcpClientProtocol(&relay, &connection, false, "peer", "", 4000, false, &logger, nullptr,
                                     ConnectionFormatXml, false);
        router.AddOutgoing(link.get(), &connection);
        // The counter runs on across both passes, so only the difference belongs to this one.
        const int iBefore = router.GetReconnects();
        if (bOpened)
            router.ManageConnectionProtocol(false, "peer", "127.0.0.9", 4000, "127.0.0.1", 5555, &connection,
                                            CONNECTION_EVENT_CONNECTED, nullptr);
        // A refused connect closes at once; only an opened link retries here.
        router.ManageConnectionProtocol(false, "peer", "127.0.0.9", 4000, "127.0.0.1", 5555, &connection,
                                        CONNECTION_EVENT_CLOSED, nullptr);
        EXPECT_EQ(router.GetReconnects() - iBefore, bOpened ? 1 : 0);
        // An outgoing link stays with the router after a close.
        CStickyPtr<CMessagingConnectionContext> found;
        EXPECT_EQ(router.FindLink(&connection, found), link.get());
        link->ReleaseResources();
    }
}
