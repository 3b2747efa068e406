// The TCP connection over loopback: events, the send queue and its
// completions, connecting by number and by name, and a slow peer that makes
// sends come up short.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/digest/MD5.h"
#include "net/ConnectionProtocolManagement.h"
#include "net/OutputPass.h"
#include "net/ReliableConnection.h"
#include "net/SharedBlock.h"
#include "net/SocketTrafficListener.h"
#include "net/resolve/HostAddressResolution.h"
#include "net/tests/LoopbackSockets.h"
#include "testing/TestConnectionsProvider.h"

namespace {

// Records every event and lets a test wait for one.
class CEventRecorder : public IConnectionProtocolManagement {
public:
    // Runs on whichever thread raises the event, hence the lock. The strings are copied, so a test
    // may read them after the call has returned; neither host nor address may be null, since
    // std::string cannot be assigned from a null pointer.
    int ManageConnectionProtocol(bool bIncoming, const char* szRemoteHost, const char* szRemoteAddress, int iRemotePort,
                                 const char*, int iLocalPort, IInternetConnection*, int iEvent,
                                 INetworkConnectionsProvider*) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_events.push_back(iEvent);
        m_bIncoming = bIncoming;
        m_remoteHost = szRemoteHost;
        m_remoteAddress = szRemoteAddress;
        m_iRemotePort = iRemotePort;
        m_iLocalPort = iLocalPort;
        m_changed.notify_all();
        return 0;
    }
    // True when the event came within a generous limit (a hang guard only).
    bool WaitFor(int iEvent)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate searches the whole history, so an event that came before the wait is found
        // at once, and a spurious wakeup just goes back to waiting.
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] {
            for (int e : m_events)
                if (e == iEvent)
                    return true;
            return false;
        });
    }
    std::vector<int> Events()
    {
        // A copy made under the lock, so the caller can look through it while another thread adds
        // events.
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_events;
    }
    int Count(int iEvent)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        int n = 0;
        for (int e : m_events)
            n += e == iEvent;
        return n;
    }
    std::string RemoteAddress()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_remoteAddress;
    }
    std::string RemoteHost()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_remoteHost;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<int> m_events;
    bool m_bIncoming = false;
    std::string m_remoteHost;
    std::string m_remoteAddress;
    int m_iRemotePort = 0;
    int m_iLocalPort = 0;
};

struct SCompletion {
    // Serves as identity: tests compare it with the pointer they passed to the send, or with a
    // position inside the shared block, and never read through it.
    const void* pData;
    int iBytes;
    int iResult;
};

class CCompletionRecorder : public IDataTransportHandler {
public:
    // May run on the polling thread or inside the sender's own call, so the list is guarded and a
    // waiting test is woken.
    bool OnTransported(const void* pData, int iByteCount, int iResult) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_done.push_back({pData, iByteCount, iResult});
        m_changed.notify_all();
        return true;
    }
    std::vector<SCompletion> Done()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_done;
    }
    void WaitForCount(size_t count, int iMilliseconds = 30000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // A time-out is not reported. Callers look at the number of completions afterwards to tell
        // progress from a stall.
        m_changed.wait_for(lock, std::chrono::milliseconds(iMilliseconds), [&] { return m_done.size() >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<SCompletion> m_done;
};

// A blocking TCP listener on 127.0.0.1.
SOCKET OpenLoopbackServer(int iReceiveBuffer = 0)
{
    // Binding to port 0 lets the system pick a free port, which callers read back with
    // LocalPortOf. Zero for iReceiveBuffer keeps the system's default size.
    const SOCKET s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (iReceiveBuffer > 0)
        PlatformSetSocketOption(s, SOL_SOCKET, SO_RCVBUF, iReceiveBuffer);
    const sockaddr_in address = LoopbackAddress(0);
    // The receive buffer is set before listen because accepted sockets inherit it from the
    // listening one.
    if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || listen(s, 8) != 0) {
        close(s);
        return INVALID_SOCKET;
    }
    return s;
}

// A connected pair over loopback: the first end is non-blocking.
bool OpenLoopbackPair(SOCKET* pOurs, SOCKET* pPeer)
{
    // A small window on the peer, so that the sender meets pushback soon.
    const SOCKET server = OpenLoopbackServer(4096);
    if (server == INVALID_SOCKET)
        return false;
    const SOCKET ours = PlatformCreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const sockaddr_in address = LoopbackAddress(LocalPortOf(server));
    // The result is not checked here: a non-blocking connect normally returns before the handshake
    // is done. The blocking accept below waits for it instead.
    connect(ours, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    *pPeer = accept(server, nullptr, nullptr);
    // Only the listening socket goes; the accepted connection does not depend on it.
    close(server);
    *pOurs = ours;
    return *pPeer != INVALID_SOCKET;
}

// One polling thread over the listener.
class CPollingThread {
public:
    explicit CPollingThread(CSocketTrafficListener& listener)
        : m_thread([this, &listener] {
              while (!m_bStop.load()) {
                  const int iResult = listener.Wait(5);
                  // These two results can come back without any waiting, for example when no
                  // handler is registered, so a short sleep keeps the loop from spinning.
                  if (iResult == SOCKET_WAIT_IDLE || iResult == SOCKET_WAIT_FAILED)
                      std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          })
    {
    }
    // Joins before the listener goes away. Tests therefore declare this object after the listener,
    // and the thread notices the flag after its current short wait at the latest.
    ~CPollingThread()
    {
        m_bStop = true;
        m_thread.join();
    }

private:
    // Must stay declared before m_thread: members are initialized in this order, and the thread
    // reads the flag as soon as it starts.
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

// The caller receives one reference and gives it back with Release. The provider is set before any
// Connect or Attach.
CReliableConnection* NewConnection(CSocketTrafficProvider* pProvider)
{
    CReliableConnection* p = new AutoDeleteThreadObjectImpl<CReliableConnection>();
    p->AddRef();
    p->SetProvider(pProvider);
    return p;
}

// Names resolve from our own hosts file only; nothing is broadcast.
class CInjectedResolution {
public:
    CInjectedResolution()
    {
        // The settings are shared by the whole process, so the previous ones are kept and put back
        // by the destructor; otherwise later tests would resolve through a deleted file.
        m_saved = CHostAddressResolution::GetDefaultSettings();
        char pattern[] = "/tmp/corvane-hosts-XXXXXX";
        // mkstemp replaces the X characters in place, so the path is copied from the pattern after
        // the call, not before.
        const int fd = mkstemp(pattern);
        m_path = pattern;
        const std::string text = "127.0.0.1 peer.corvane.test\n";
        if (fd >= 0) {
            (void)!write(fd, text.data(), text.size());
            close(fd);
        }
        SHostResolutionSettings settings = m_saved;
        // Widens character by character, which is right for the plain ASCII path made above.
        settings.hostsFilePath = std::wstring(m_path.begin(), m_path.end());
        // An address within the loopback range, so a broadcast query for an unresolved name would
        // stay on this machine.
        settings.generalBroadcastAddress = "127.255.255.255";
        settings.iDNSPort = 9;
        settings.iNetBIOSPort = 9;
        CHostAddressResolution::SetDefaultSettings(settings);
    }
    ~CInjectedResolution()
    {
        CHostAddressResolution::SetDefaultSettings(m_saved);
        unlink(m_path.c_str());
    }

private:
    SHostResolutionSettings m_saved;
    std::string m_path;
};

// For tests that use a real polling thread. The listener comes before the provider that points to
// it, and each test's CPollingThread is a local, so it has joined before these members are
// destroyed.
class ReliableConnection : public ::testing::Test {
protected:
    CInjectedResolution m_resolution;
    CSocketTrafficListener m_listener;
    CTestConnectionsProvider m_provider{&m_listener};
};

// Without a listener nothing is served: the test drives the handler slots.
class ReliableConnectionDriven : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(OpenLoopbackPair(&m_ours, &m_peer));
        m_pConnection = NewConnection(&m_provider);
        // Attach raises the connected event before it returns, so m_owner already holds one event
        // when a test body starts. From here on the connection looks after m_ours, and TearDown
        // closes just the peer's end.
        m_pConnection->Attach(m_ours, "127.0.0.1", 4321, true, &m_owner);
    }
    void TearDown() override
    {
        // TearDown also runs after a fatal failure in SetUp, when there may be no connection or
        // peer yet. Releasing here, before the members go, keeps the recorders alive for late
        // completions.
        if (m_pConnection != nullptr)
            m_pConnection->Release();
        if (m_peer != INVALID_SOCKET)
            close(m_peer);
    }

    // With no listener behind the provider, no thread reports readiness; HandleOutput and
    // HandleInput are called by hand, which makes each step deterministic.
    CTestConnectionsProvider m_provider{nullptr};
    CEventRecorder m_owner;
    CCompletionRecorder m_completions;
    CReliableConnection* m_pConnection = nullptr;
    SOCKET m_ours = INVALID_SOCKET;
    SOCKET m_peer = INVALID_SOCKET;
};

} // namespace

TEST(ReliableConnectionIdle, NotConnectedRefusesSendsAndReconnect)
{
    CTestConnectionsProvider provider(nullptr);
    CReliableConnection* p = NewConnection(&provider);
    CCompletionRecorder completions;
    const char data[4] = {1, 2, 3, 4};
    EXPECT_EQ(p->GetConnectionState(), CONNECTION_STATE_DISCONNECTED);
    // A refused send returns 0 and is not a completion: the handler is never called for it, as the
    // last check of this test shows.
    EXPECT_EQ(p->Send(data, 4, &completions), 0);
    EXPECT_EQ(p->GetAvailableWriteQueueLength(), 0);
    // The limit is a fixed size, independent of the connection, while the available length above
    // is 0 as long as there is no connection.
    EXPECT_EQ(p->GetMaxWriteQueueLength(), 262104);
    EXPECT_EQ(p->Reconnect(), RECONNECT_IMPOSSIBLE);
    EXPECT_EQ(p->GetReadQueueState(), READ_QUEUE_STATE_CLOSED);
    // A name without resolution allowed fails at once.
    EXPECT_FALSE(p->Connect("peer.corvane.test", false, 80, nullptr));
    EXPECT_EQ(p->GetConnectionState(), CONNECTION_STATE_DISCONNECTED);
    p->Release();
    EXPECT_TRUE(completions.Done().empty());
}

TEST_F(ReliableConnectionDriven, AcceptedConnectionRaisesConnectedAndCannotReconnect)
{
    // Exactly one event: accepting does not raise a writable event as well. That comes with the
    // first HandleOutput.
    EXPECT_EQ(m_owner.Events(), std::vector<int>{CONNECTION_EVENT_CONNECTED});
    EXPECT_EQ(m_pConnection->GetConnectionState(), CONNECTION_STATE_CONNECTED);
    EXPECT_STREQ(m_pConnection->GetAddress(), "127.0.0.1");
    EXPECT_NE(m_pConnection->GetPort(), 0);
    EXPECT_EQ(m_pConnection->Reconnect(), RECONNECT_IMPOSSIBLE);
}

TEST_F(ReliableConnectionDriven, QueueTakesOneFullBlockAndNoMore)
{
    std::vector<uint8_t> data(262105, 7);
    // One byte above the limit is refused as a whole; a send is never cut down to what fits.
    EXPECT_EQ(m_pConnection->Send(data.data(), 262105, &m_completions), 0);
    EXPECT_EQ(m_pConnection->Send(data.data(), 262104, &m_completions), 262104);
    // Each block is charged for its header too: 262104 bytes of data plus 40 bytes of header fill
    // the queue's 262144. Nothing drains meanwhile because no writable report has come.
    EXPECT_EQ(m_pConnection->GetCurrentWriteQueueLength(), 262144);
    EXPECT_EQ(m_pConnection->GetAvailableWriteQueueLength(), 0);
    EXPECT_EQ(m_pConnection->Send(data.data(), 1, &m_completions), 0);
    // Zero and negative lengths are refused with 0 and queue nothing.
    EXPECT_EQ(m_pConnection->Send(data.data(), 0, &m_completions), 0);
    EXPECT_EQ(m_pConnection->Send(data.data(), -5, &m_completions), 0);
}

TEST_F(ReliableConnectionDriven, CloseDropsEveryQueuedBlockInOrder)
{
    // Blocks queued before the first writable report wait in the queue.
    const char a[] = "first", b[] = "second", c[] = "third";
    ASSERT_EQ(m_pConnection->Send(a, 5, &m_completions), 5);
    ASSERT_EQ(m_pConnection->Send(b, 6, &m_completions), 6);
    ASSERT_EQ(m_pConnection->Send(c, 5, &m_completions), 5);
    // The completions run inside Disconnect on this thread, so the list can be read right after it
    // without waiting.
    m_pConnection->Disconnect();
    const std::vector<SCompletion> done = m_completions.Done();
    ASSERT_EQ(done.size(), 3u);
    // Blocks are identified by the pointers passed in, in the order they were queued. Dropped
    // blocks must be completed too, or a caller would wait forever for their end.
    EXPECT_EQ(done[0].pData, a);
    EXPECT_EQ(done[1].pData, b);
    EXPECT_EQ(done[2].pData, c);
    for (const SCompletion& one : done)
        EXPECT_EQ(one.iResult, TRANSPORT_RESULT_DROPPED);
    EXPECT_EQ(m_pConnection->GetCurrentWriteQueueLength(), 0);
    EXPECT_EQ(m_pConnection->GetConnectionState(), CONNECTION_STATE_DISCONNECTED);
    // Disconnect forgets the owner: no event for it.
    EXPECT_EQ(m_owner.Count(CONNECTION_EVENT_CLOSED), 0);
}

TEST_F(ReliableConnectionDriven, WritableReportSendsQueuedBlocksAndDrains)
{
    // The lengths passed below, 6 and 5, leave out the terminating zero, so the peer gets eleven
    // bytes.
    const char a[] = "hello ", b[] = "world";
    ASSERT_EQ(m_pConnection->Send(a, 6, &m_completions), 6);
    ASSERT_EQ(m_pConnection->Send(b, 5, &m_completions), 5);
    // One report raises one writable event and empties the queue: both blocks are completed before
    // the call returns.
    m_pConnection->HandleOutput();
    const std::vector<SCompletion> done = m_completions.Done();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].iResult, 0);
    EXPECT_EQ(done[0].iBytes, 6);
    EXPECT_EQ(done[1].iBytes, 5);
    EXPECT_EQ(m_owner.Count(CONNECTION_EVENT_WRITABLE), 1);
    char received[16] = {};
    size_t got = 0;
    // TCP keeps no block boundaries, so the eleven bytes may arrive in any number of pieces.
    while (got < 11) {
        const long n = recv(m_peer, received + got, sizeof(received) - got, 0);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    EXPECT_EQ(std::string(received, got), "hello world");
    // Still writable after sends that went out in full: the next one goes
    // out at once, without waiting for a poll pass.
    ASSERT_EQ(m_pConnection->Send(a, 6, &m_completions), 6);
    EXPECT_EQ(m_completions.Done().size(), 3u);
    // With an empty queue the report still raises the event, hence a count of two, but completes
    // nothing more.
    m_pConnection->HandleOutput();
    EXPECT_EQ(m_completions.Done().size(), 3u);
    EXPECT_EQ(m_owner.Count(CONNECTION_EVENT_WRITABLE), 2);
}

TEST_F(ReliableConnectionDriven, ShortSendsKeepTheirOffsetAndLoseNothing)
{
    // The peer reads nothing until the socket buffers are full, so sends
    // come up short or take nothing; every byte still arrives in order.
    constexpr int kBlock = 60000;
    constexpr int kBlocks = 80;
    std::vector<uint8_t> all(static_cast<size_t>(kBlock) * kBlocks);
    // Each byte is derived from its position, so lost, repeated or swapped pieces show up in the
    // final comparison.
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<uint8_t>((i * 2654435761u) >> 11);
    m_pConnection->HandleOutput();
    int iQueued = 0;
    std::vector<uint8_t> received;
    std::thread reader;
    while (iQueued < kBlocks) {
        // The index moves on after a full acceptance only; a refused block is offered again in the
        // next round, which keeps the order.
        if (m_pConnection->Send(&all[static_cast<size_t>(iQueued) * kBlock], kBlock, &m_completions) == kBlock) {
            ++iQueued;
            continue;
        }
        // Queue full: start the reader once the socket pushed back.
        if (!reader.joinable() && m_pConnection->GetWouldBlockCount() + m_pConnection->GetShortSendCount() > 0) {
            // While the reader runs it alone touches received. The test thread reads that vector
            // after the join, so no lock is needed.
            reader = std::thread([&] {
                uint8_t buffer[65536];
                while (received.size() < all.size()) {
                    const long n = recv(m_peer, buffer, sizeof(buffer), 0);
                    if (n <= 0)
                        break;
                    received.insert(received.end(), buffer, buffer + n);
                }
            });
        }
        m_pConnection->HandleOutput();
        std::this_thread::yield();
    }
    // The last blocks are accepted but still queued when the loop above ends, so output is driven
    // until each has its completion.
    while (m_completions.Done().size() < static_cast<size_t>(kBlocks))
        m_pConnection->HandleOutput();
    // Checked before the join, since joining a thread that was never started throws. It also
    // proves that the socket pushed back.
    ASSERT_TRUE(reader.joinable());
    reader.join();
    EXPECT_GT(m_pConnection->GetWouldBlockCount() + m_pConnection->GetShortSendCount(), 0);
    ASSERT_EQ(received.size(), all.size());
    EXPECT_TRUE(received == all);
    for (const SCompletion& one : m_completions.Done()) {
        EXPECT_EQ(one.iResult, 0);
        // A block that went out in several pieces is completed once, with its full length and not
        // the length of its last piece.
        EXPECT_EQ(one.iBytes, kBlock);
    }
}

TEST_F(ReliableConnectionDriven, PeerCloseIsReportedAsClosed)
{
    const char data[] = "xy";
    ASSERT_EQ(send(m_peer, data, 2, 0), 2);
    // Wait until the bytes are there (no timing: poll without limit).
    pollfd entry{m_ours, POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, -1), 1);
    m_pConnection->HandleInput();
    EXPECT_EQ(m_owner.Count(CONNECTION_EVENT_READABLE), 1);
    // The event does not consume the data: the bytes stay waiting until the owner fetches them
    // with Receive.
    EXPECT_EQ(m_pConnection->GetReadQueueState(), READ_QUEUE_STATE_WAITING);
    char buffer[8];
    EXPECT_EQ(m_pConnection->Receive(buffer, sizeof(buffer)), 2);
    EXPECT_EQ(m_pConnection->GetReadQueueState(), READ_QUEUE_STATE_EMPTY);
    close(m_peer);
    // Marked as closed so that TearDown does not close the same number again, which could by then
    // belong to another descriptor.
    m_peer = INVALID_SOCKET;
    // The end of the stream counts as readable, so the same poll entry works for data and for the
    // close.
    ASSERT_EQ(poll(&entry, 1, -1), 1);
    // Finds the end of the stream instead of data, raises the closed event and leaves the
    // connection disconnected; a later Receive returns 0.
    m_pConnection->HandleInput();
    EXPECT_EQ(m_owner.Count(CONNECTION_EVENT_CLOSED), 1);
    EXPECT_EQ(m_pConnection->GetConnectionState(), CONNECTION_STATE_DISCONNECTED);
    EXPECT_EQ(m_pConnection->Receive(buffer, sizeof(buffer)), 0);
}

TEST_F(ReliableConnection, ConnectsByNumberAndByName)
{
    CPollingThread polling(m_listener);
    for (const char* szHost : {"127.0.0.1", "peer.corvane.test"}) {
        SCOPED_TRACE(szHost);
        const SOCKET server = OpenLoopbackServer();
        ASSERT_NE(server, INVALID_SOCKET);
        CEventRecorder owner;
        CReliableConnection* p = NewConnection(&m_provider);
        // True means the connect is under way, not that it is done. The second argument allows
        // name resolution, which the second host needs.
        ASSERT_TRUE(p->Connect(szHost, true, LocalPortOf(server), &owner));
        const SOCKET peer = accept(server, nullptr, nullptr);
        // accept can return before the polling thread has noticed the finished connect, so the
        // event has to be awaited before the state is checked.
        ASSERT_TRUE(owner.WaitFor(CONNECTION_EVENT_CONNECTED));
        // The owner is told the host as it was given and the address it resolved to, so for the
        // second host the two differ.
        EXPECT_EQ(owner.RemoteHost(), szHost);
        EXPECT_EQ(owner.RemoteAddress(), "127.0.0.1");
        EXPECT_EQ(p->GetConnectionState(), CONNECTION_STATE_CONNECTED);
        // Sent at once or at the first writable report.
        CCompletionRecorder completions;
        ASSERT_EQ(p->Send("ping", 4, &completions), 4);
        char buffer[8] = {};
        // MSG_WAITALL makes recv wait for all four bytes even if they come in pieces.
        ASSERT_EQ(recv(peer, buffer, 4, MSG_WAITALL), 4);
        EXPECT_EQ(std::string(buffer, 4), "ping");
        ASSERT_EQ(send(peer, "pong", 4, 0), 4);
        ASSERT_TRUE(owner.WaitFor(CONNECTION_EVENT_READABLE));
        EXPECT_EQ(p->Receive(buffer, sizeof(buffer)), 4);
        close(peer);
        ASSERT_TRUE(owner.WaitFor(CONNECTION_EVENT_CLOSED));
        EXPECT_EQ(owner.Count(CONNECTION_EVENT_CLOSED), 1);
        EXPECT_EQ(p->GetConnectionState(), CONNECTION_STATE_DISCONNECTED);
        // owner and completions are locals of this round, so the connection is released before
        // they go out of scope.
        p->Release();
        close(server);
    }
}

TEST_F(ReliableConnection, RefusedConnectGivesOneClosedEvent)
{
    CPollingThread polling(m_listener);
    // A port that was just free and has no listener.
    const SOCKET server = OpenLoopbackServer();
    // The port has to be read while the socket is still open.
    const int iPort = LocalPortOf(server);
    close(server);
    CEventRecorder owner;
    CReliableConnection* p = NewConnection(&m_provider);
    // A refusal known at once gives false and no event; one found later
    // gives exactly one closed event.
    const bool bPending = p->Connect("127.0.0.1", false, iPort, &owner);
    // Both outcomes are valid, depending on when the system reports the refusal, and the expected
    // count of closed events below follows from which one it was.
    if (bPending) {
        ASSERT_TRUE(owner.WaitFor(CONNECTION_EVENT_CLOSED));
    }
    // Unregistered: no pass can report it again.
    EXPECT_EQ(m_listener.GetHandlerCount(), 0);
    EXPECT_EQ(owner.Count(CONNECTION_EVENT_CLOSED), bPending ? 1 : 0);
    EXPECT_EQ(owner.Count(CONNECTION_EVENT_CONNECTED), 0);
    EXPECT_EQ(p->GetConnectionState(), CONNECTION_STATE_DISCONNECTED);
    p->Release();
}

TEST(Interop_socat, HundredMegabytesReachASlowReaderIntact)
{
    // On a build server a missing tool fails the test, so the coverage cannot vanish unnoticed;
    // elsewhere the test is skipped.
    if (system("command -v socat >/dev/null 2>&1") != 0) {
        if (std::getenv("CI") != nullptr)
            FAIL() << "socat is not installed";
        GTEST_SKIP() << "socat is not installed; skipped";
    }
    CInjectedResolution resolution;
    CSocketTrafficListener listener;
    CTestConnectionsProvider provider(&listener);
    CPollingThread polling(listener);

    // Opened just to learn a free port number for the command line below; socat then binds to it.
    const SOCKET probe = OpenLoopbackServer();
    const int iPort = LocalPortOf(probe);
    close(probe);
    char outputPath[] = "/tmp/corvane-socat-XXXXXX";
    const int fd = mkstemp(outputPath);
    ASSERT_GE(fd, 0);
    close(fd);
    // The reader starts only when the test says so: until then socat stops
    // at the full pipe and the sender meets a full socket.
    const std::string startFlag = std::string(outputPath) + ".go";
    // The subshell starts md5sum once the flag file exists. Until then nobody reads the pipe: it
    // fills, socat stops reading, the TCP buffers fill and at last the sender is pushed back.
    const std::string command = "socat -u TCP-LISTEN:" + std::to_string(iPort) +
                                ",bind=127.0.0.1,reuseaddr STDOUT | (while [ ! -e " + startFlag +
                                " ]; do sleep 0.05; done; md5sum) > " + outputPath;
    FILE* pPeer = popen(command.c_str(), "r");
    ASSERT_NE(pPeer, nullptr);

    // Each attempt has its own owner, kept until the connection is gone.
    std::vector<std::unique_ptr<CEventRecorder>> attempts;
    CReliableConnection* p = NewConnection(&provider);
    // socat may not listen yet: try again after each refusal.
    bool bConnected = false;
    for (int i = 0; i < 200 && !bConnected; ++i) {
        attempts.push_back(std::make_unique<CEventRecorder>());
        CEventRecorder& attempt = *attempts.back();
        if (p->Connect("127.0.0.1", false, iPort, &attempt)) {
            // A pending connect ends in one of two events, and whichever comes first ends this
            // loop: connected stops the attempts, closed leads to another.
            for (;;) {
                if (attempt.Count(CONNECTION_EVENT_CONNECTED) > 0) {
                    bConnected = true;
                    break;
                }
                if (attempt.Count(CONNECTION_EVENT_CLOSED) > 0)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        if (!bConnected) {
            // Brings the connection back to a state from which Connect can be called again.
            p->Disconnect();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ASSERT_TRUE(bConnected);

    // 104857600 bytes in chunks of 65536 make 1600 sends, all of them whole chunks.
    constexpr size_t kTotal = 100u * 1024 * 1024;
    constexpr int kChunk = 65536;
    std::vector<uint8_t> chunk(kChunk);
    SMD5Context md5{};
    MD5Init(md5);
    CCompletionRecorder completions;
    size_t sent = 0;
    size_t blocks = 0;
    // A fixed start value gives the same byte stream in every run, so a failure can be repeated.
    uint32_t state = 12345;
    bool bFresh = true;
    bool bReaderStarted = false;
    // A stalled connection fails the test instead of hanging the suite.
    const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (sent < kTotal) {
        ASSERT_LT(std::chrono::steady_clock::now(), giveUpAt) << "sending stalled after " << sent << " bytes";
        // A new chunk is made only after the previous one was accepted. A refused chunk is offered
        // again unchanged, so the digest covers the bytes in the order they are sent.
        if (bFresh) {
            for (uint8_t& byte : chunk) {
                state = state * 1103515245u + 12345u;
                byte = static_cast<uint8_t>(state >> 16);
            }
            bFresh = false;
        }
        // Taken before the send: a completion that comes between the refusal and the wait then
        // counts as progress, and the wait below returns at once.
        const size_t before = completions.Done().size();
        if (p->Send(chunk.data(), kChunk, &completions) == kChunk) {
            // Only accepted chunks enter the digest. The buffer is overwritten in the next round
            // while the block may still be queued, so this relies on Send having made its own
            // copy.
            MD5Update(md5, chunk.data(), chunk.size());
            sent += kChunk;
            ++blocks;
            bFresh = true;
        } else {
            // Send also returns 0 on a closed connection, so this tells a full queue from a lost
            // peer, for which no wait would help.
            ASSERT_EQ(p->GetConnectionState(), CONNECTION_STATE_CONNECTED);
            // Once the socket has pushed back, the reader may go. Until then
            // the wait is short, so the push-back is seen soon after it came.
            if (!bReaderStarted && p->GetWouldBlockCount() + p->GetShortSendCount() > 0) {
                // The temporary stream is closed at the end of the statement, which leaves the
                // flag file behind for the shell's loop to see.
                std::ofstream(startFlag).put('1');
                bReaderStarted = true;
            }
            completions.WaitForCount(before + 1, bReaderStarted ? 30000 : 20);
        }
    }
    completions.WaitForCount(blocks);
    ASSERT_EQ(completions.Done().size(), blocks);
    for (const SCompletion& one : completions.Done())
        ASSERT_EQ(one.iResult, 0);
    EXPECT_GT(p->GetWouldBlockCount() + p->GetShortSendCount(), 0);
    // The subshell would loop forever without the flag, and pclose below would wait for it.
    if (!bReaderStarted)
        std::ofstream(startFlag).put('1');
    // Called after all blocks have completed, so nothing is dropped. Closing gives socat its end
    // of stream, and md5sum then prints.
    p->Disconnect();
    p->Release();
    // Waits until the whole pipeline has ended, so the output file is complete when it is read
    // below.
    pclose(pPeer);
    unlink(startFlag.c_str());

    uint8_t digest[16];
    MD5Final(md5, digest);
    std::string expected;
    for (uint8_t byte : digest) {
        // Two hex digits and the terminating zero.
        char hex[3];
        snprintf(hex, sizeof(hex), "%02x", byte);
        expected += hex;
    }
    std::ifstream result(outputPath);
    std::string actual;
    // md5sum prints the digest first and then a name; reading one word takes just the digest.
    result >> actual;
    unlink(outputPath);
    EXPECT_EQ(actual, expected);
}

TEST(ReliableConnectionCrossThreadStress, SendsFromAnotherThreadNeverWaitOutThePollingTimeLimit)
{
    // The polling thread waits with a limit far beyond the run: any pass
    // that ends by its limit is a writable report it missed after a send
    // from this thread came up short.
    CSocketTrafficListener listener;
    CTestConnectionsProvider provider(&listener);
    SOCKET ours = INVALID_SOCKET;
    SOCKET peer = INVALID_SOCKET;
    ASSERT_TRUE(OpenLoopbackPair(&ours, &peer));
    CEventRecorder owner;
    CReliableConnection* p = NewConnection(&provider);
    // The provider has a listener here, so the attached connection is served by the polling thread
    // below while this thread sends.
    p->Attach(ours, "127.0.0.1", 4321, true, &owner);

    std::atomic<bool> bStop{false};
    std::atomic<int> iPasses{0};
    std::atomic<int> iTimedOut{0};
    std::thread polling([&] {
        while (!bStop.load()) {
            // Ten seconds per pass. If a short send failed to wake this wait, the pass would end
            // as a time-out and be counted.
            const int iResult = listener.Wait(10000);
            ++iPasses;
            if (iResult == SOCKET_WAIT_TIMEOUT)
                ++iTimedOut;
            if (iResult == SOCKET_WAIT_IDLE || iResult == SOCKET_WAIT_FAILED)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    constexpr int kBlock = 50000;
    constexpr int kBlocks = 80;
    std::vector<uint8_t> all(static_cast<size_t>(kBlock) * kBlocks);
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<uint8_t>((i * 2246822519u) >> 13);
    std::vector<uint8_t> received;
    std::thread reader([&] {
        // Smaller reads than in the other tests, while 80 blocks of 50000 bytes, 4000000 in all,
        // press on the sender.
        uint8_t buffer[8192];
        while (received.size() < all.size()) {
            const long n = recv(peer, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            received.insert(received.end(), buffer, buffer + n);
        }
    });

    CCompletionRecorder completions;
    int iQueued = 0;
    while (iQueued < kBlocks) {
        // Read before the send, so that a completion arriving right after a refusal is not waited
        // for a second time.
        const size_t before = completions.Done().size();
        if (p->Send(&all[static_cast<size_t>(iQueued) * kBlock], kBlock, &completions) == kBlock) {
            ++iQueued;
            continue;
        }
        // Queue full: the polling thread has to drain it (hang guard only).
        completions.WaitForCount(before + 1, 20000);
        // No completion within the limit means the queue is stuck. Leaving the loop lets the
        // checks below fail instead of trying forever.
        if (completions.Done().size() == before)
            break;
    }
    completions.WaitForCount(kBlocks, 20000);
    if (completions.Done().size() < static_cast<size_t>(kBlocks))
        shutdown(peer, SHUT_RD);  // lets the reader end
    reader.join();
    // Sampled before the stop, because with the transfer done an idle pass may rightly run into
    // its limit.
    const int iTimedOutBeforeStop = iTimedOut.load();
    // Wakes the polling thread for its last pass.
    bStop = true;
    // The byte makes the connection readable and so ends the current wait. The flag is set first:
    // otherwise the thread could handle the byte, see no stop and begin another ten-second wait.
    ASSERT_EQ(send(peer, "x", 1, 0), 1);
    polling.join();

    EXPECT_EQ(iQueued, kBlocks);
    ASSERT_EQ(completions.Done().size(), static_cast<size_t>(kBlocks));
    for (const SCompletion& one : completions.Done()) {
        EXPECT_EQ(one.iResult, 0);
        EXPECT_EQ(one.iBytes, kBlock);
    }
    EXPECT_TRUE(received == all);
    EXPECT_GT(p->GetShortSendCount() + p->GetWouldBlockCount(), 0);
    EXPECT_GT(iPasses.load(), 0);
    EXPECT_EQ(iTimedOutBeforeStop, 0);
    p->Disconnect();
    p->Release();
    close(peer);
}

namespace {

// All bytes the peer has now, without waiting for more.
std::string DrainPeer(SOCKET peer)
{
    // An empty result shows that nothing has been written so far, which is how the tests prove
    // that output is being held back.
    std::string got;
    char buffer[65536];
    for (;;) {
        const long n = recv(peer, buffer, sizeof(buffer), MSG_DONTWAIT);
        // No data, the peer's close and an error all end the loop in the same way, with what was
        // gathered.
        if (n <= 0)
            return got;
        got.append(buffer, static_cast<size_t>(n));
    }
}

// Waits for the bytes, but gives up on a stall far beyond the test (a
// hang guard only).
std::string ReadPeer(SOCKET peer, size_t length)
{
    // On a stall, a close or an error the result is shorter than asked, and the caller's
    // comparison fails. The limit applies to each wait, not to the whole read.
    std::string got;
    char buffer[65536];
    while (got.size() < length) {
        pollfd entry{peer, POLLIN, 0};
        if (poll(&entry, 1, 20000) != 1)
            break;
        // Never takes more than is still missing, so bytes of a later write stay in the socket for
        // the next call.
        const long n = recv(peer, buffer, std::min(sizeof(buffer), length - got.size()), 0);
        if (n <= 0)
            break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// Sets the flush timer's hold for one test.
class CHoldTime {
public:
    // The hold is a static setting of COutputPass, so the old value is saved and restored around
    // the test. Declared before a pass, this object also outlives it.
    explicit CHoldTime(int iMilliseconds) : m_iSaved(COutputPass::GetHoldMilliseconds())
    {
        COutputPass::SetHoldMilliseconds(iMilliseconds);
    }
    ~CHoldTime()
    {
        // Flushed before the old value returns, so that nothing held back in this test is written
        // in the middle of the next one.
        COutputPass::FlushHeld();
        COutputPass::SetHoldMilliseconds(m_iSaved);
    }
    // A copy would flush and restore a second time, possibly after another test has set its own
    // value.
    CHoldTime(const CHoldTime&) = delete;
    CHoldTime& operator=(const CHoldTime&) = delete;

private:
    int m_iSaved;
};

CSharedBlockRef SharedText(const std::string& text)
{
    // The block is created with exactly the size of the text. Adopt takes over the reference that
    // Create returned without adding one, so the result is at first the only reference, which the
    // tests check with IsOnlyReference.
    CSharedBlockRef block = CSharedBlockRef::Adopt(CSharedBlock::Create(static_cast<int>(text.size())));
    block->Append(text.data(), static_cast<int>(text.size()));
    return block;
}

} // namespace

TEST_F(ReliableConnectionDriven, SharedAndCopiedBlocksGoOutInOrderInOneWrite)
{
    const CSharedBlockRef shared = SharedText("<shared>");
    const char copied[] = "<copied>";
    // No writable report has come yet, so this send and the next three stay queued and can go out
    // together.
    ASSERT_EQ(m_pConnection->SendShared(shared.Get(), 0, 8, &m_completions), 8);
    ASSERT_EQ(m_pConnection->Send(copied, 8, &m_completions), 8);
    // Offset 1 and length 6 of the eight bytes pick the word without its brackets.
    ASSERT_EQ(m_pConnection->SendShared(shared.Get(), 1, 6, &m_completions), 6);
    ASSERT_EQ(m_pConnection->SendCoalesced(copied, 3, &m_completions), 3);
    // Out of the block's bounds: refused, nothing queued.
    EXPECT_EQ(m_pConnection->SendShared(shared.Get(), 3, 6, &m_completions), 0);
    EXPECT_EQ(m_pConnection->SendShared(shared.Get(), -1, 2, &m_completions), 0);
    // The data adds up to 8 + 8 + 6 + 3 = 25 bytes, with one header for each of the four accepted
    // blocks. The two refused ones left no header behind.
    EXPECT_EQ(m_pConnection->GetCurrentWriteQueueLength(), 25 + 4 * kReliableBlockHeaderSize);
    // The queue holds a reference, not a copy.
    EXPECT_FALSE(shared->IsOnlyReference());
    m_pConnection->HandleOutput();
    EXPECT_EQ(ReadPeer(m_peer, 25), "<shared><copied>shared<co");
    // Four separate blocks, shared and copied, are gathered into a single write call.
    EXPECT_EQ(m_pConnection->GetWriteCallCount(), 1);
    const std::vector<SCompletion> done = m_completions.Done();
    ASSERT_EQ(done.size(), 4u);
    EXPECT_EQ(done[0].pData, shared->Data());
    EXPECT_EQ(done[1].pData, copied);
    // For a part of a shared block the completion reports the position of that part, not the start
    // of the block.
    EXPECT_EQ(done[2].pData, shared->Data() + 1);
    EXPECT_EQ(done[3].pData, copied);
    EXPECT_EQ(done[2].iBytes, 6);
    for (const SCompletion& one : done)
        EXPECT_EQ(one.iResult, TRANSPORT_RESULT_SENT);
    // Once the data is sent, the queue has returned both of its references.
    EXPECT_TRUE(shared->IsOnlyReference());
    EXPECT_EQ(m_pConnection->GetCurrentWriteQueueLength(), 0);
}

TEST_F(ReliableConnectionDriven, SmallBlocksWithoutHandlersQueuedInAPassJoinIntoOneBlock)
{
    // With a hold of zero the end of a pass writes at once instead of leaving the output to the
    // timer.
    const CHoldTime noHold(0);
    // Makes the connection writable, so what keeps the blocks in the queue below is the pass and
    // nothing else.
    m_pConnection->HandleOutput();
    const CSharedBlockRef shared = SharedText("0123456789");
    {
        COutputPass pass;
        // Copies, joined one behind the other: one block of the queue.
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(m_pConnection->SendShared(shared.Get(), i, 1, nullptr), 1);
        ASSERT_EQ(m_pConnection->SendCoalesced("ab", 2, nullptr), 2);
        EXPECT_TRUE(shared->IsOnlyReference());
        // Ten single bytes and the two of SendCoalesced share one header: 12 bytes of data in one
        // block.
        EXPECT_EQ(m_pConnection->GetCurrentWriteQueueLength(), 12 + kReliableBlockHeaderSize);
        // A block whose end is awaited stays a reference of its own, and
        // what follows it starts a new block.
        ASSERT_EQ(m_pConnection->SendShared(shared.Get(), 0, 2, &m_completions), 2);
        EXPECT_FALSE(shared->IsOnlyReference());
        ASSERT_EQ(m_pConnection->SendShared(shared.Get(), 2, 2, nullptr), 2);
        // The joined block of 12, the awaited block of 2 and a new block of 2 give 16 bytes under
        // three headers. Joining across the awaited block would break the order of the stream.
        EXPECT_EQ(m_pConnection->GetCurrentWriteQueueLength(), 16 + 3 * kReliableBlockHeaderSize);
    }
    EXPECT_EQ(ReadPeer(m_peer, 16), "0123456789ab0123");
    // Only the send with a handler reports its end.
    ASSERT_EQ(m_completions.Done().size(), 1u);
    EXPECT_EQ(m_completions.Done()[0].pData, shared->Data());
    EXPECT_TRUE(shared->IsOnlyReference());
    EXPECT_EQ(m_pConnection->GetCurrentWriteQueueLength(), 0);
}

TEST_F(ReliableConnectionDriven, OutputPassHoldsSharedSendsUntilItsEnd)
{
    const CHoldTime noHold(0);
    m_pConnection->HandleOutput();  // writable from here on
    const CSharedBlockRef shared = SharedText("0123456789");
    // Writes are counted from here, so the tests below depend on differences and not on what the
    // first report did.
    const int64_t writesBefore = m_pConnection->GetWriteCallCount();
    {
        COutputPass pass;
        {
            // A nested pass does not flush: only the outermost one does.
            COutputPass inner;
            for (int i = 0; i < 10; ++i)
                ASSERT_EQ(m_pConnection->SendShared(shared.Get(), i, 1, &m_completions), 1);
        }
        EXPECT_EQ(DrainPeer(m_peer), "");
        EXPECT_TRUE(m_completions.Done().empty());
        // Held back, it does not wait for a writable report.
        EXPECT_FALSE(m_pConnection->IsWaitingForWritable());
        // Output stays out of the wait events: a socket with room is writable all the time, and
        // the polling thread would be woken again and again for data that is held on purpose.
        EXPECT_EQ(m_pConnection->GetWaitEvents(), SOCKET_WAIT_INPUT);
    }
    EXPECT_EQ(ReadPeer(m_peer, 10), "0123456789");
    // Ten sends of one byte each cost one write call, yet each still gets its own completion.
    EXPECT_EQ(m_pConnection->GetWriteCallCount(), writesBefore + 1);
    EXPECT_EQ(m_completions.Done().size(), 10u);
    {
        // A plain send in a pass goes out at once, with what waited before it.
        COutputPass pass;
        ASSERT_EQ(m_pConnection->SendShared(shared.Get(), 0, 3, &m_completions), 3);
        ASSERT_EQ(m_pConnection->Send("abc", 3, &m_completions), 3);
        EXPECT_EQ(ReadPeer(m_peer, 6), "012abc");
        // The three held bytes and the three new ones leave in one write, in the order they were
        // sent.
        EXPECT_EQ(m_pConnection->GetWriteCallCount(), writesBefore + 2);
    }
    // Nothing was left for the end of the pass, so it made no further write call.
    EXPECT_EQ(m_pConnection->GetWriteCallCount(), writesBefore + 2);
    {
        // Past the limit of held-back bytes they go out at once.
        COutputPass pass;
        const std::string big(static_cast<size_t>(CReliableConnection::kDeferredBytesLimit), 'b');
        const CSharedBlockRef large = SharedText(big);
        ASSERT_EQ(m_pConnection->SendShared(large.Get(), 0, large->Size(), nullptr), large->Size());
        // Exactly the limit is still held back; the next byte goes past it and sends everything in
        // one write.
        EXPECT_EQ(m_pConnection->GetWriteCallCount(), writesBefore + 2);
        ASSERT_EQ(m_pConnection->SendShared(shared.Get(), 0, 1, nullptr), 1);
        EXPECT_EQ(m_pConnection->GetWriteCallCount(), writesBefore + 3);
        EXPECT_EQ(ReadPeer(m_peer, big.size() + 1), big + "0");
    }
}

TEST_F(ReliableConnectionDriven, FlushTimerGathersSeveralPassesIntoOneWrite)
{
    m_pConnection->HandleOutput();
    const CSharedBlockRef shared = SharedText("frame-1;frame-2;");
    const int64_t writesBefore = m_pConnection->GetWriteCallCount();
    {
        // A hold far beyond the test: only FlushHeld writes.
        const CHoldTime longHold(3600000);
        for (int i = 0; i < 2; ++i) {
            COutputPass pass;
            // The passes send bytes 0 to 7 and 8 to 15 of the block, one frame each.
            ASSERT_EQ(m_pConnection->SendShared(shared.Get(), 8 * i, 8, &m_completions), 8);
        }
        EXPECT_EQ(DrainPeer(m_peer), "");
        // Counts data without headers: two frames of 8 bytes.
        EXPECT_EQ(m_pConnection->GetDeferredBytes(), 16);
        COutputPass::FlushHeld();
        EXPECT_EQ(ReadPeer(m_peer, 16), "frame-1;frame-2;");
        EXPECT_EQ(m_pConnection->GetWriteCallCount(), writesBefore + 1);
        EXPECT_EQ(m_completions.Done().size(), 2u);
        // Much held at a pass's end goes out then, without the timer.
        const CSharedBlockRef large = SharedText(std::string(COutputPass::kPassFlushBytes, 'L'));
        {
            COutputPass pass;
            ASSERT_EQ(m_pConnection->SendShared(large.Get(), 0, large->Size(), nullptr), large->Size());
        }
        // The hold is still an hour here, so the write can only come from the end of the pass
        // reaching kPassFlushBytes.
        EXPECT_EQ(m_pConnection->GetWriteCallCount(), writesBefore + 2);
        EXPECT_EQ(ReadPeer(m_peer, static_cast<size_t>(large->Size())), std::string(COutputPass::kPassFlushBytes, 'L'));
    }
    {
        // With a short hold the timer writes by itself (the read waits).
        const CHoldTime shortHold(5);
        {
            COutputPass pass;
            ASSERT_EQ(m_pConnection->SendShared(shared.Get(), 0, 8, nullptr), 8);
        }
        // Nothing in this block asks for a flush; the bytes arrive because the hold of 5
        // milliseconds runs out.
        EXPECT_EQ(ReadPeer(m_peer, 8), "frame-1;");
    }
}

TEST_F(ReliableConnectionDriven, AnOutermostWriteAllPassWritesItsSmallOutputAtItsEndInOneWrite)
{
    m_pConnection->HandleOutput();
    const CSharedBlockRef shared = SharedText("head;body;tail;");
    const int64_t writesBefore = m_pConnection->GetWriteCallCount();
    // A hold far beyond the test: what goes to the timer is not seen.
    const CHoldTime longHold(3600000);
    {
        // This kind of pass ignores the hold and writes its output when it ends, however little it
        // is.
        COutputPass pass(COutputPass::kWriteAllAtEnd);
        ASSERT_EQ(m_pConnection->SendCoalesced("<", 1, nullptr), 1);
        ASSERT_EQ(m_pConnection->SendShared(shared.Get(), 0, 15, nullptr), 15);
        EXPECT_EQ(m_pConnection->GetWriteCallCount(), writesBefore);
    }
    // One coalesced byte and fifteen shared ones, 16 in all, leave in a single write.
    EXPECT_EQ(ReadPeer(m_peer, 16), "<head;body;tail;");
    EXPECT_EQ(m_pConnection->GetWriteCallCount(), writesBefore + 1);
    {
        // Inside an input pass it is one more nested pass: the input pass's
        // end, with its hold, decides.
        COutputPass input;
        {
            COutputPass pass(COutputPass::kWriteAllAtEnd);
            ASSERT_EQ(m_pConnection->SendShared(shared.Get(), 5, 5, nullptr), 5);
        }
    }
    // The inner pass asked for a write at its end, but it was nested, so its five bytes stay with
    // the outer pass and go to the timer.
    EXPECT_EQ(m_pConnection->GetWriteCallCount(), writesBefore + 1);
    EXPECT_EQ(m_pConnection->GetDeferredBytes(), 5);
    COutputPass::FlushHeld();
    EXPECT_EQ(ReadPeer(m_peer, 5), "body;");
}

TEST_F(ReliableConnectionDriven, HeldBackBlocksGetTheirTryBeforeAClose)
{
    m_pConnection->HandleOutput();
    const CSharedBlockRef shared = SharedText("last words");
    {
        COutputPass pass;
        ASSERT_EQ(m_pConnection->SendShared(shared.Get(), 0, 10, &m_completions), 10);
        // The connection is writable and the pass has merely held the block back, so the close
        // writes it first and it counts as sent. Blocks that wait for a writable report are
        // dropped instead.
        m_pConnection->Disconnect();
    }
    EXPECT_EQ(ReadPeer(m_peer, 10), "last words");
    ASSERT_EQ(m_completions.Done().size(), 1u);
    EXPECT_EQ(m_completions.Done()[0].iResult, TRANSPORT_RESULT_SENT);
    EXPECT_TRUE(shared->IsOnlyReference());
}

TEST_F(ReliableConnectionDriven, DroppedSharedBlocksGiveTheirReferencesBack)
{
    // Not yet writable: the blocks wait in the queue until the close.
    const CSharedBlockRef shared = SharedText("never sent");
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(m_pConnection->SendShared(shared.Get(), 0, 10, &m_completions), 10);
    // Here the blocks wait for the socket and not for the end of a pass, so the close finds
    // nothing it may try to write.
    EXPECT_TRUE(m_pConnection->IsWaitingForWritable());
    m_pConnection->Disconnect();
    ASSERT_EQ(m_completions.Done().size(), 3u);
    for (const SCompletion& one : m_completions.Done())
        EXPECT_EQ(one.iResult, TRANSPORT_RESULT_DROPPED);
    // Each queued send held a reference to the block. One that was not returned on the way to
    // being dropped would keep the block's memory forever.
    EXPECT_TRUE(shared->IsOnlyReference());
    EXPECT_EQ(m_pConnection->SendShared(shared.Get(), 0, 10, &m_completions), 0);
}

TEST(ReliableConnectionSharedStress, SeveralThreadsShareBlocksAcrossLinksAndLoseNothing)
{
    // Sender threads fan the same shared blocks out to every link, each in
    // output passes of its own, while a polling thread drains full queues.
    // Every link gets every thread's records whole and in that thread's
    // order.
    constexpr int kLinks = 4;
    constexpr int kThreads = 3;
    constexpr int kRecords = 1500;
    constexpr int kRecord = 700;
    CSocketTrafficListener listener;
    CTestConnectionsProvider provider(&listener);
    CEventRecorder owner;
    std::vector<CReliableConnection*> links;
    std::vector<SOCKET> peers;
    for (int i = 0; i < kLinks; ++i) {
        SOCKET ours = INVALID_SOCKET;
        SOCKET peer = INVALID_SOCKET;
        ASSERT_TRUE(OpenLoopbackPair(&ours, &peer));
        links.push_back(NewConnection(&provider));
        links.back()->Attach(ours, "127.0.0.1", 4321, true, &owner);
        peers.push_back(peer);
    }
    std::vector<std::string> received(kLinks);
    std::vector<std::thread> readers;
    for (int i = 0; i < kLinks; ++i)
        readers.emplace_back([&, i] {
            // Each reader fills its own element of a vector that was sized beforehand, so the
            // readers need no lock between them.
            received[static_cast<size_t>(i)] =
                ReadPeer(peers[static_cast<size_t>(i)], static_cast<size_t>(kThreads) * kRecords * kRecord);
        });
    std::atomic<bool> bStop{false};
    std::thread polling([&] {
        while (!bStop.load()) {
            const int iResult = listener.Wait(5);
            if (iResult == SOCKET_WAIT_IDLE || iResult == SOCKET_WAIT_FAILED)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::atomic<int> iRefused{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            // The inner loop advances r, up to four records per pass, so a thread goes through 375
            // passes. The end of each pass lets the output go that it held back.
            for (int r = 0; r < kRecords;) {
                COutputPass pass;
                for (int k = 0; k < 4 && r < kRecords; ++k, ++r) {
                    std::string record(kRecord, static_cast<char>('a' + t));
                    // Byte 0 holds the thread number, the next four the record number and the
                    // remaining 695 the thread's letter. The number is copied with memcpy because
                    // offset 1 is not aligned for an int.
                    record[0] = static_cast<char>(t);
                    std::memcpy(&record[1], &r, sizeof(r));
                    // The local reference ends with this round, while links may still have the
                    // record queued, so the block's lifetime depends on the references the queues
                    // hold.
                    const CSharedBlockRef block = SharedText(record);
                    for (CReliableConnection* pLink : links) {
                        // A full queue takes it once the polling thread
                        // made room (hang guard only).
                        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                        // A refused record is tried again before the thread moves on, and this
                        // keeps each thread's records in order on every link.
                        while (pLink->SendShared(block.Get(), 0, kRecord, nullptr) != kRecord) {
                            ++iRefused;
                            if (std::chrono::steady_clock::now() > limit)
                                return;
                            std::this_thread::yield();
                        }
                    }
                }
            }
        });
    // The polling thread is stopped last: after the senders have finished, the queues may still
    // hold data that it has to drain before the readers can end.
    for (std::thread& sender : senders)
        sender.join();
    for (std::thread& reader : readers)
        reader.join();
    bStop = true;
    polling.join();
    for (int i = 0; i < kLinks; ++i) {
        const std::string& all = received[static_cast<size_t>(i)];
        ASSERT_EQ(all.size(), static_cast<size_t>(kThreads) * kRecords * kRecord) << "link " << i;
        // The next record number expected from each thread. Records of different threads may
        // alternate freely, but within one thread no number may be missing, repeated or early.
        std::vector<int> next(kThreads, 0);
        // The stream is cut at fixed steps of one record, so a record torn apart by another
        // thread's bytes would fail one of the checks below.
        for (size_t at = 0; at < all.size(); at += kRecord) {
            const int t = all[at];
            ASSERT_TRUE(t >= 0 && t < kThreads);
            int r = 0;
            std::memcpy(&r, &all[at + 1], sizeof(r));
            ASSERT_EQ(r, next[static_cast<size_t>(t)]) << "link " << i << " thread " << t;
            ++next[static_cast<size_t>(t)];
            // Compares the 700 - 1 - 4 = 695 bytes of filling, which finds foreign bytes inside a
            // record whose head looks right.
            ASSERT_EQ(all.compare(at + 1 + sizeof(r), kRecord - 1 - sizeof(r),
                                  std::string(kRecord - 1 - sizeof(r), static_cast<char>('a' + t))),
                      0);
        }
    }
    for (CReliableConnection* p : links) {
        // The senders and the polling thread have ended, so no other thread uses the connections
        // any more when they are closed and released.
        p->Disconnect();
        p->Release();
    }
    for (SOCKET peer : peers)
        close(peer);
}
