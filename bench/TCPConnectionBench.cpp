// Loopback TCP: throughput of a sender through CReliableConnection beside a
// socat sender, both into the same socat sink, in the same run on the same
// byte count (the ratio is our speed over socat's); the same connection fed
// from a thread other than the polling one; and the cost of one wait pass of
// the socket traffic listener over 2000 idle connections beside a bare
// poll() over the same sockets.
// Arguments: [megabytes to send, default 256] [idle connections, default 2000].
// Exit code 1 when a step fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "net/ConnectionProtocolManagement.h"
#include "net/ConnectionsServer.h"
#include "net/ReliableConnection.h"
#include "net/SocketTrafficListener.h"
#include "platform/Sockets.h"
#include "testing/TestConnectionsProvider.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class CPolling {
public:
    explicit CPolling(CSocketTrafficListener& listener) : m_listener(listener)
    {
        m_thread = std::thread([this] {
            while (!m_bStop.load()) {
                const int iResult = m_listener.Wait(20);
                if (iResult == SOCKET_WAIT_IDLE || iResult == SOCKET_WAIT_FAILED)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~CPolling()
    {
        m_bStop = true;
        m_thread.join();
    }

private:
    CSocketTrafficListener& m_listener;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

// Events and completions of the sending connection. With bFromEvents it
// also fills the send queue itself on the polling thread, at the connected
// event and each time the queue has drained, as the protocol code does.
// Counts are atomic: a Send may report a completion on the calling thread.
class CSenderOwner : public IConnectionProtocolManagement, public IDataTransportHandler {
public:
    CSenderOwner(size_t total, bool bFromEvents)
        : m_total(total), m_bFromEvents(bFromEvents), m_chunk(kChunk, 'x')
    {
    }

    int ManageConnectionProtocol(bool, const char*, const char*, int, const char*, int,
                                 IInternetConnection* pConnection, int iEvent, INetworkConnectionsProvider*) override
    {
        if (iEvent == CONNECTION_EVENT_CONNECTED)
            m_bConnected = true;
        if (iEvent == CONNECTION_EVENT_CLOSED)
            m_bClosed = true;
        if (m_bFromEvents && (iEvent == CONNECTION_EVENT_CONNECTED || iEvent == CONNECTION_EVENT_WRITABLE))
            while (SendChunk(pConnection) == 1) {
            }
        Notify();
        return 0;
    }
    bool OnTransported(const void*, int, int iResult) override
    {
        if (iResult != 0)
            ++m_llFailed;
        ++m_llDone;
        Notify();
        return true;
    }
    // 1 sent, 0 no room now, -1 all sent already.
    int SendChunk(IInternetConnection* pConnection)
    {
        const size_t sent = m_sent.load();
        if (sent >= m_total)
            return -1;
        const int iLength = static_cast<int>(std::min<size_t>(kChunk, m_total - sent));
        if (pConnection->Send(m_chunk.data(), iLength, this) != iLength)
            return 0;
        m_sent += static_cast<size_t>(iLength);
        ++m_llBlocks;
        return 1;
    }
    // True once connected; false once closed or after the time limit.
    bool WaitConnected()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_bConnected.load() || m_bClosed.load(); });
        return m_bConnected.load();
    }
    // Until the completions reach the count, or the time limit.
    void WaitDone(int64_t llAtLeast, int iMilliseconds)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::milliseconds(iMilliseconds),
                           [&] { return m_llDone.load() >= llAtLeast; });
    }
    // Until everything was sent and completed, the connection closed, or the time limit.
    void WaitAllDone(int iMilliseconds)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::milliseconds(iMilliseconds), [&] {
            return m_bClosed.load() || (m_sent.load() >= m_total && m_llDone.load() >= m_llBlocks.load());
        });
    }
    bool AllDone() const
    {
        return m_sent.load() >= m_total && m_llDone.load() == m_llBlocks.load() && m_llFailed.load() == 0;
    }
    int64_t Done() const { return m_llDone.load(); }
    bool Closed() const { return m_bClosed.load(); }

    static constexpr int kChunk = 65536;

private:
    void Notify()
    {
        { std::lock_guard<std::mutex> guard(m_mutex); }
        m_changed.notify_all();
    }

    const size_t m_total;
    const bool m_bFromEvents;
    std::vector<char> m_chunk;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::atomic<bool> m_bConnected{false};
    std::atomic<bool> m_bClosed{false};
    std::atomic<size_t> m_sent{0};
    std::atomic<int64_t> m_llBlocks{0};
    std::atomic<int64_t> m_llDone{0};
    std::atomic<int64_t> m_llFailed{0};
};

int FreeLoopbackPort()
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int iPort = -1;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        iPort = ntohs(address.sin_port);
    close(s);
    return iPort;
}

// A socat sink on the port that takes one connection and throws its bytes
// away; pclose returns once the sender has finished.
FILE* StartSink(int iPort)
{
    const std::string command = "socat -u -b 262144 TCP-LISTEN:" + std::to_string(iPort) +
                                ",bind=127.0.0.1,reuseaddr OPEN:/dev/null";
    FILE* pSink = popen(command.c_str(), "r");
    // Give it time to listen: a probe connection would be its only one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return pSink;
}

// Seconds for the bytes through CReliableConnection into the sink; < 0 on
// failure. Filled from the polling thread's events, or from this thread.
double SendThroughReliableConnection(size_t total, bool bFromEvents)
{
    CSocketTrafficListener listener;
    CTestConnectionsProvider provider(&listener);
    CPolling polling(listener);
    const int iPort = FreeLoopbackPort();
    FILE* pSink = StartSink(iPort);
    if (pSink == nullptr)
        return -1;
    CReliableConnection* p = new AutoDeleteThreadObjectImpl<CReliableConnection>();
    p->AddRef();
    p->SetProvider(&provider);
    CSenderOwner owner(total, bFromEvents);
    const Clock::time_point start = Clock::now();
    if (!p->Connect("127.0.0.1", false, iPort, &owner) || !owner.WaitConnected()) {
        p->Disconnect();
        p->Release();
        pclose(pSink);
        return -1;
    }
    if (!bFromEvents) {
        for (;;) {
            const int64_t llBefore = owner.Done();
            const int iSent = owner.SendChunk(p);
            if (iSent < 0 || owner.Closed())
                break;
            if (iSent == 0)
                owner.WaitDone(llBefore + 1, 100);
        }
    }
    owner.WaitAllDone(120000);
    const bool bDone = owner.AllDone();
    p->Disconnect();
    p->Release();
    pclose(pSink);
    const double dSeconds = Seconds(start);
    return bDone ? dSeconds : -1;
}

double SendThroughSocat(size_t total)
{
    const int iPort = FreeLoopbackPort();
    FILE* pSink = StartSink(iPort);
    if (pSink == nullptr)
        return -1;
    const std::string command = "socat -u -b 65536 OPEN:/dev/zero,readbytes=" + std::to_string(total) +
                                " TCP:127.0.0.1:" + std::to_string(iPort) + ",retry=50,interval=0.05";
    const Clock::time_point start = Clock::now();
    const int iStatus = std::system(command.c_str());
    pclose(pSink);
    const double dSeconds = Seconds(start);
    return iStatus == 0 ? dSeconds : -1;
}

// Keeps every accepted connection.
class CKeepingOwner : public IConnectionProtocolManagement {
public:
    int ManageConnectionProtocol(bool, const char*, const char*, int, const char*, int,
                                 IInternetConnection* pConnection, int iEvent, INetworkConnectionsProvider*) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (iEvent == CONNECTION_EVENT_CONNECTED) {
            pConnection->AddRef();
            m_kept.push_back(pConnection);
        }
        return 0;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_kept.size();
    }
    void CloseAll()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (IInternetConnection* p : m_kept) {
            p->Disconnect();
            p->Release();
        }
        m_kept.clear();
    }
    std::vector<int> Sockets()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<int> sockets;
        for (IInternetConnection* p : m_kept)
            sockets.push_back(dynamic_cast<ISocketTrafficHandler*>(p)->GetSocket());
        return sockets;
    }

private:
    std::mutex m_mutex;
    std::vector<IInternetConnection*> m_kept;
};

bool RaiseDescriptorLimit(rlim_t wanted)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur >= wanted)
        return true;
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}

int MeasureIdlePolls(int iConnections)
{
    if (!RaiseDescriptorLimit(static_cast<rlim_t>(2 * iConnections + 64))) {
        std::printf("idle poll: cannot raise the descriptor limit to %d\n", 2 * iConnections + 64);
        return 1;
    }
    CSocketTrafficListener listener;
    CTestConnectionsProvider provider(&listener);
    CKeepingOwner owner;
    CConnectionsServer* pServer = new AutoDeleteThreadObjectImpl<CConnectionsServer>();
    pServer->AddRef();
    pServer->SetProvider(&provider);
    pServer->SetOwner(&owner);
    int iPort = 0;
    if (!pServer->Listen("127.0.0.1", &iPort)) {
        pServer->Release();
        std::printf("idle poll: cannot listen\n");
        return 1;
    }
    listener.AddHandler(pServer);
    std::vector<int> clients;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(iPort));
    // In batches below the listen backlog, accepted by the listener's passes.
    bool bFailed = false;
    while (static_cast<int>(clients.size()) < iConnections && !bFailed) {
        const int iBatch = std::min(50, iConnections - static_cast<int>(clients.size()));
        for (int i = 0; i < iBatch; ++i) {
            const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (s < 0 || connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
                if (s >= 0)
                    close(s);
                bFailed = true;
                break;
            }
            clients.push_back(s);
        }
        for (int i = 0; i < 200 && owner.Count() < clients.size(); ++i)
            listener.Wait(10);
        bFailed = bFailed || owner.Count() < clients.size();
    }
    int iResult = 0;
    if (bFailed) {
        std::printf("idle poll: only %zu of %d connections\n", owner.Count(), iConnections);
        iResult = 1;
    } else {
        constexpr int kPasses = 200;
        for (int i = 0; i < 10; ++i)
            listener.Wait(0);
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < kPasses; ++i)
            listener.Wait(0);
        const double dOurs = Seconds(start) * 1e6 / kPasses;

        std::vector<pollfd> entries;
        entries.push_back({pServer->GetSocket(), POLLIN, 0});
        for (int s : owner.Sockets())
            entries.push_back({s, POLLIN, 0});
        const Clock::time_point bareStart = Clock::now();
        for (int i = 0; i < kPasses; ++i)
            poll(entries.data(), entries.size(), 0);
        const double dBare = Seconds(bareStart) * 1e6 / kPasses;
        std::printf("idle poll, %d connections: listener pass %.1f us, bare poll() %.1f us, listener/poll %.2f\n",
                    iConnections, dOurs, dBare, dBare > 0 ? dOurs / dBare : 0.0);
    }
    pServer->Disconnect();
    pServer->Release();
    owner.CloseAll();
    for (int s : clients)
        close(s);
    return iResult;
}

} // namespace

int main(int argc, char** argv)
{
    const long lMegabytes = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 256;
    const long lConnections = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 2000;
    if (lMegabytes < 1 || lMegabytes > 65536 || lConnections < 1 || lConnections > 100000) {
        std::fprintf(stderr, "usage: %s [megabytes 1-65536] [idle connections 1-100000]\n", argv[0]);
        return 2;
    }
    int iResult = 0;
    const size_t total = static_cast<size_t>(lMegabytes) << 20;
    if (std::system("command -v socat >/dev/null 2>&1") != 0) {
        std::printf("throughput: socat is not installed; skipped\n");
    } else {
        const double dOurs = SendThroughReliableConnection(total, true);
        const double dSocat = SendThroughSocat(total);
        // Sends from another thread than the polling one, on a smaller count.
        const size_t crossTotal = std::max<size_t>(total / 16, 1u << 20);
        const double dCross = SendThroughReliableConnection(crossTotal, false);
        if (dOurs <= 0 || dSocat <= 0 || dCross <= 0) {
            std::printf("throughput: a transfer failed (ours %.3f s, socat %.3f s, other thread %.3f s)\n", dOurs,
                        dSocat, dCross);
            iResult = 1;
        } else {
            const double dMB = static_cast<double>(lMegabytes);
            std::printf("throughput, %ld MB into a socat sink: CReliableConnection %.0f MB/s, socat %.0f MB/s, "
                        "ours/socat %.2f\n",
                        lMegabytes, dMB / dOurs, dMB / dSocat, dSocat / dOurs);
            std::printf("throughput, %zu MB sent from a thread other than the polling one: %.0f MB/s\n",
                        crossTotal >> 20, static_cast<double>(crossTotal >> 20) / dCross);
        }
    }
    iResult |= MeasureIdlePolls(static_cast<int>(lConnections));
    return iResult;
}
