// The TCP server over loopback: the chosen port, a port in use, accepted
// connections and their events, and running out of descriptors.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "net/ConnectionProtocolManagement.h"
#include "net/ConnectionsServer.h"
#include "net/InternetConnection.h"
#include "net/tests/LoopbackSockets.h"
#include "testing/TestConnectionsProvider.h"

namespace {

// Keeps every connection it is given, as an owner does.
class CKeepingOwner : public IConnectionProtocolManagement {
public:
    // Gives up the references taken on the connected events. The tests declare the provider before
    // the owner, so the connections are released while the provider still exists.
    ~CKeepingOwner()
    {
        for (IInternetConnection* p : m_kept)
            p->Release();
    }
    int ManageConnectionProtocol(bool bIncoming, const char* szRemoteHost, const char* szRemoteAddress, int iRemotePort,
                                 const char* szLocalAddress, int iLocalPort, IInternetConnection* pConnection,
                                 int iEvent, INetworkConnectionsProvider*) override
    {
        m_events.push_back(iEvent);
        if (iEvent == CONNECTION_EVENT_CONNECTED) {
            // The owner needs its own reference to use the connection after this call and after
            // the server has closed.
            pConnection->AddRef();
            m_kept.push_back(pConnection);
            m_bIncoming = bIncoming;
            // The addresses are copied into strings, so the checks do not depend on how long the
            // caller's text lives.
            m_remoteHost = szRemoteHost;
            m_remoteAddress = szRemoteAddress;
            m_iRemotePort = iRemotePort;
            m_localAddress = szLocalAddress;
            m_iLocalPort = iLocalPort;
        }
        return 0;
    }

    std::vector<int> m_events;
    std::vector<IInternetConnection*> m_kept;
    bool m_bIncoming = false;
    std::string m_remoteHost, m_remoteAddress, m_localAddress;
    int m_iRemotePort = 0;
    int m_iLocalPort = 0;
};

// Returns the server with one reference, which the test must release. Provider and owner are set
// before Listen, and both must outlive the server's use of them.
CConnectionsServer* NewServer(CSocketTrafficProvider* pProvider, IConnectionProtocolManagement* pOwner)
{
    CConnectionsServer* p = new AutoDeleteThreadObjectImpl<CConnectionsServer>();
    p->AddRef();
    p->SetProvider(pProvider);
    p->SetOwner(pOwner);
    return p;
}

SOCKET ConnectTo(int iPort)
{
    const SOCKET s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = LoopbackAddress(iPort);
    // On loopback the connection is completed by the kernel and queued on the listening socket.
    // The client therefore connects before the server has accepted anything, and one thread can
    // play both sides.
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        close(s);
        return INVALID_SOCKET;
    }
    return s;
}

// Blocks until the listening socket has a connection waiting.
void WaitReadable(SOCKET s)
{
    // A failed assertion leaves only this helper, not the test that called it.
    ASSERT_NE(s, INVALID_SOCKET);
    pollfd entry{s, POLLIN, 0};
    // The wait has no time limit, so something must already be on its way to the socket.
    poll(&entry, 1, -1);
}

} // namespace

TEST(ConnectionsServer, ChosenPortAndPortInUse)
{
    CTestConnectionsProvider provider(nullptr);
    CKeepingOwner owner;
    CConnectionsServer* pFirst = NewServer(&provider, &owner);
    // Port 0 lets the system choose a free port, and Listen writes the chosen one back. Fixed
    // numbers could collide with other programs.
    int iPort = 0;
    ASSERT_TRUE(pFirst->Listen("127.0.0.1", &iPort));
    EXPECT_GT(iPort, 0);
    EXPECT_EQ(pFirst->GetPort(), iPort);
    EXPECT_EQ(pFirst->GetWaitEvents(), SOCKET_WAIT_INPUT);

    CConnectionsServer* pSecond = NewServer(&provider, &owner);
    // A copy is passed because Listen takes the port by pointer; the first server still holds this
    // port, so the bind must fail.
    int iSame = iPort;
    EXPECT_FALSE(pSecond->Listen("127.0.0.1", &iSame));
    EXPECT_EQ(pSecond->GetLastError(), EADDRINUSE);
    // Disconnect is also allowed after a failed Listen and leaves the port at -1.
    pSecond->Disconnect();
    EXPECT_EQ(pSecond->GetPort(), -1);
    pSecond->Release();

    int iBad = 0;
    CConnectionsServer* pThird = NewServer(&provider, &owner);
    EXPECT_FALSE(pThird->Listen("not an address", &iBad));
    pThird->Release();
    pFirst->Release();
}

TEST(ConnectionsServer, AcceptedConnectionIsIncomingAndOutlivesTheServer)
{
    CTestConnectionsProvider provider(nullptr);
    CKeepingOwner owner;
    CConnectionsServer* pServer = NewServer(&provider, &owner);
    int iPort = 0;
    ASSERT_TRUE(pServer->Listen("127.0.0.1", &iPort));
    const SOCKET client = ConnectTo(iPort);
    ASSERT_NE(client, INVALID_SOCKET);
    WaitReadable(pServer->GetSocket());
    // Accepting happens inside this call, and the owner hears of it before the call returns. The
    // null result means that there is nothing to process afterwards.
    EXPECT_EQ(pServer->HandleInput(), nullptr);
    ASSERT_EQ(owner.m_kept.size(), 1u);
    EXPECT_EQ(owner.m_events, std::vector<int>{CONNECTION_EVENT_CONNECTED});
    EXPECT_TRUE(owner.m_bIncoming);
    EXPECT_EQ(owner.m_remoteHost, "127.0.0.1");
    EXPECT_EQ(owner.m_remoteAddress, "127.0.0.1");
    // The remote port seen by the server is the client's own local port, which ties the event to
    // this very connection.
    EXPECT_EQ(owner.m_iRemotePort, LocalPortOf(client));
    EXPECT_EQ(owner.m_localAddress, "127.0.0.1");
    EXPECT_EQ(owner.m_iLocalPort, iPort);
    IInternetConnection* pAccepted = owner.m_kept[0];

    // Closes only the listening socket. The accepted connection has a socket of its own and lives
    // on by the owner's reference.
    pServer->Disconnect();
    EXPECT_EQ(pServer->GetPort(), -1);
    // Still connected: bytes flow both ways.
    ASSERT_EQ(send(client, "abc", 3, 0), 3);
    // The socket is reached through the connection's other interface. Waiting on it first makes
    // sure that the bytes have arrived, so that Receive finds all 3.
    WaitReadable(dynamic_cast<ISocketTrafficHandler*>(pAccepted)->GetSocket());
    char buffer[8];
    EXPECT_EQ(pAccepted->Receive(buffer, sizeof(buffer)), 3);
    EXPECT_EQ(pAccepted->GetConnectionState(), CONNECTION_STATE_CONNECTED);
    // Reconnect closes and cannot reopen an accepted connection.
    EXPECT_EQ(pAccepted->Reconnect(), RECONNECT_IMPOSSIBLE);
    EXPECT_EQ(pAccepted->GetConnectionState(), CONNECTION_STATE_DISCONNECTED);
    close(client);
    pServer->Release();
}

TEST(ConnectionsServer, OutOfDescriptorsRestsInsteadOfFailingEveryPass)
{
    CTestConnectionsProvider provider(nullptr);
    CKeepingOwner owner;
    CConnectionsServer* pServer = NewServer(&provider, &owner);
    int iPort = 0;
    ASSERT_TRUE(pServer->Listen("127.0.0.1", &iPort));
    const SOCKET client = ConnectTo(iPort);
    ASSERT_NE(client, INVALID_SOCKET);
    WaitReadable(pServer->GetSocket());
    // A small descriptor table, filled up, for the one accept only.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit limit = saved;
    // The limit is one above the highest descriptor allowed. If the client were descriptor 7, the
    // limit would be 15 and the last usable number 14, so a few duplicates fill the table.
    limit.rlim_cur = static_cast<rlim_t>(client + 8);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> filler;
    for (int fd = dup(0); fd >= 0; fd = dup(0))
        filler.push_back(fd);
    // A connection is waiting, but accepting it needs a new descriptor and none is left.
    pServer->HandleInput();
    // Error and wait events are kept in locals, so that the fillers can be closed and the limit
    // restored before anything is checked or reported.
    const int iError = pServer->GetLastError();
    const int iEvents = pServer->GetWaitEvents();
    for (int fd : filler)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(iError, EMFILE);
    // The refused connection stays in the queue and keeps the socket readable. A server still
    // waiting for input would be woken on every pass and fail again.
    EXPECT_EQ(iEvents, SOCKET_WAIT_NONE);
    EXPECT_TRUE(owner.m_kept.empty());
    close(client);
    pServer->Release();
}
