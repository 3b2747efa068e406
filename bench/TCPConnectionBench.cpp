// Loopback TCP: throughput of a sender through CReliableConnection beside a
// socat sender, both into the same socat sink, in the same run on the same
// byte count (the ratio is our speed over socat's); the same connection fed
// from a thread other than the polling one, beside the polling thread; and
// the cost of one wait pass of the socket traffic listener over 100 to
// 10000 registered connections, idle and with 10 of them ready, beside a
// bare epoll_wait loop serving the same sockets. The far ends of the idle
// connections live in a child process, so that each side stays within the
// open-file limit. Every figure is the median of three runs.
// Arguments: [megabytes to send, default 256] [most connections, default 10000].
// Exit code 1 when a step fails.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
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

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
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
    // Until it listens (a probe connection would be its only one), so that
    // neither sender's time holds the sink's start.
    char wanted[16];
    std::snprintf(wanted, sizeof(wanted), ":%04X", iPort);
    for (int attempt = 0; attempt < 500 && pSink != nullptr; ++attempt) {
        std::ifstream table("/proc/net/tcp");
        std::string local, remote, state, rest;
        bool bListening = false;
        std::getline(table, rest);
        while (!bListening && table >> rest >> local >> remote >> state) {
            bListening = state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0;
            std::getline(table, rest);
        }
        if (bListening)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pSink;
}

// Ends a sink that got no connection: a connection it takes and loses.
void ReleaseSink(int iPort)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(iPort));
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool bConnected = connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        close(s);
        if (bConnected)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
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
    // The sink may not listen yet: a refused attempt is made again. Each
    // attempt has its own owner, kept until the connection is gone.
    std::vector<std::unique_ptr<CSenderOwner>> attempts;
    CSenderOwner* pOwner = nullptr;
    Clock::time_point start;
    for (int attempt = 0; attempt < 100 && pOwner == nullptr; ++attempt) {
        attempts.push_back(std::make_unique<CSenderOwner>(total, bFromEvents));
        start = Clock::now();
        if (p->Connect("127.0.0.1", false, iPort, attempts.back().get()) && attempts.back()->WaitConnected()) {
            pOwner = attempts.back().get();
        } else {
            p->Disconnect();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (pOwner == nullptr) {
        p->Release();
        ReleaseSink(iPort);
        pclose(pSink);
        return -1;
    }
    CSenderOwner& owner = *pOwner;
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
    const double dSeconds = Seconds(start);
    p->Disconnect();
    p->Release();
    pclose(pSink);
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

// Keeps every accepted connection and drains what comes in, as a protocol
// reading its input does.
class CKeepingOwner : public IConnectionProtocolManagement {
public:
    int ManageConnectionProtocol(bool, const char*, const char*, int, const char*, int,
                                 IInternetConnection* pConnection, int iEvent, INetworkConnectionsProvider*) override
    {
        if (iEvent == CONNECTION_EVENT_READABLE) {
            char buffer[256];
            for (int n; (n = pConnection->Receive(buffer, sizeof(buffer))) > 0;)
                m_llReceived += n;
            return 0;
        }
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
    int64_t Received() const { return m_llReceived.load(); }

private:
    std::mutex m_mutex;
    std::vector<IInternetConnection*> m_kept;
    std::atomic<int64_t> m_llReceived{0};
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

constexpr int kReady = 10;

// The far ends, in a child: connects, reports how many, then for each
// command byte writes one byte on each of the first kReady connections and
// answers; exits at end of input.
// The vector has room for all, reserved before the fork: the child
// allocates nothing.
void RunFarEnds(int iPort, int iConnections, int commands, int answers, std::vector<int>& clients)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(iPort));
    for (int i = 0; i < iConnections; ++i) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0 || connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
            break;
        clients.push_back(s);
        // Below the listen backlog: wait for the parent to accept the batch.
        if (clients.size() % 50 == 0 || static_cast<int>(clients.size()) == iConnections) {
            const int iCount = static_cast<int>(clients.size());
            if (write(answers, &iCount, sizeof(iCount)) != sizeof(iCount))
                _exit(1);
            char go;
            if (read(commands, &go, 1) != 1)
                _exit(1);
        }
    }
    const int iCount = -static_cast<int>(clients.size());  // done connecting
    if (write(answers, &iCount, sizeof(iCount)) != sizeof(iCount))
        _exit(1);
    char command;
    while (read(commands, &command, 1) == 1) {
        for (int i = 0; i < kReady && i < static_cast<int>(clients.size()); ++i)
            (void)!send(clients[static_cast<size_t>(i)], "r", 1, MSG_NOSIGNAL);
        if (write(answers, &command, 1) != 1)
            break;
    }
    _exit(0);
}

struct SPassCosts {
    double dIdleOurs = 0;   // microseconds per pass, nothing ready
    double dIdleBare = 0;
    double dReadyOurs = 0;  // the same with kReady connections served
    double dReadyBare = 0;
};

// Times passes: nothing ready, then kReady ready in each pass, through our
// listener and through a bare epoll_wait loop over the same sockets.
bool TimePasses(CSocketTrafficListener& listener, CKeepingOwner& owner, int serverSocket, int commands, int answers,
                SPassCosts* pCosts)
{
    constexpr int kPasses = 300;
    for (int i = 0; i < 10; ++i)
        listener.Wait(0);
    Clock::time_point start = Clock::now();
    for (int i = 0; i < kPasses; ++i)
        listener.Wait(0);
    pCosts->dIdleOurs = Seconds(start) * 1e6 / kPasses;

    const int waitSet = epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> sockets = owner.Sockets();
    sockets.push_back(serverSocket);
    for (int s : sockets) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = s;
        epoll_ctl(waitSet, EPOLL_CTL_ADD, s, &event);
    }
    std::vector<epoll_event> reports(128);
    start = Clock::now();
    for (int i = 0; i < kPasses; ++i)
        epoll_wait(waitSet, reports.data(), static_cast<int>(reports.size()), 0);
    pCosts->dIdleBare = Seconds(start) * 1e6 / kPasses;

    // Each pass: the far ends write, then passes until all kReady are read.
    auto poke = [&] {
        char command = 'w';
        return write(commands, &command, 1) == 1 && read(answers, &command, 1) == 1;
    };
    double dOurs = 0;
    bool bOk = true;
    for (int i = 0; i < kPasses && bOk; ++i) {
        const int64_t llWanted = owner.Received() + kReady;
        bOk = poke();
        const Clock::time_point passStart = Clock::now();
        for (int j = 0; j < 1000 && owner.Received() < llWanted; ++j)
            listener.Wait(100);
        dOurs += Seconds(passStart);
        bOk = bOk && owner.Received() == llWanted;
    }
    pCosts->dReadyOurs = dOurs * 1e6 / kPasses;

    double dBare = 0;
    for (int i = 0; i < kPasses && bOk; ++i) {
        bOk = poke();
        const Clock::time_point passStart = Clock::now();
        int iRead = 0;
        for (int j = 0; j < 1000 && iRead < kReady; ++j) {
            const int n = epoll_wait(waitSet, reports.data(), static_cast<int>(reports.size()), 100);
            for (int k = 0; k < n; ++k) {
                char buffer[256];
                for (long got; (got = recv(reports[static_cast<size_t>(k)].data.fd, buffer, sizeof(buffer),
                                           MSG_DONTWAIT)) > 0;)
                    iRead += static_cast<int>(got);
            }
        }
        dBare += Seconds(passStart);
        bOk = bOk && iRead == kReady;
    }
    pCosts->dReadyBare = dBare * 1e6 / kPasses;
    close(waitSet);
    return bOk;
}

// One row of the pass table; false on failure.
bool MeasurePasses(int iConnections, SPassCosts* pCosts)
{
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
        std::printf("passes: cannot listen\n");
        return false;
    }
    listener.AddHandler(pServer);
    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
        pServer->Release();
        return false;
    }
    std::vector<int> farEnds;
    farEnds.reserve(static_cast<size_t>(iConnections));
    const pid_t child = fork();
    if (child == 0) {
        close(toChild[1]);
        close(fromChild[0]);
        RunFarEnds(iPort, iConnections, toChild[0], fromChild[1], farEnds);
    }
    close(toChild[0]);
    close(fromChild[1]);
    bool bOk = child > 0;
    // Accept each batch through the listener's passes, then let the child go on.
    for (;;) {
        int iCount = 0;
        if (!bOk || read(fromChild[0], &iCount, sizeof(iCount)) != sizeof(iCount)) {
            bOk = false;
            break;
        }
        const size_t wanted = static_cast<size_t>(iCount < 0 ? -iCount : iCount);
        for (int i = 0; i < 500 && owner.Count() < wanted; ++i)
            listener.Wait(10);
        if (owner.Count() < wanted) {
            bOk = false;
            break;
        }
        if (iCount < 0) {
            bOk = static_cast<int>(wanted) == iConnections;
            break;
        }
        const char go = 'g';
        if (write(toChild[1], &go, 1) != 1) {
            bOk = false;
            break;
        }
    }
    if (bOk)
        bOk = TimePasses(listener, owner, pServer->GetSocket(), toChild[1], fromChild[0], pCosts);
    else
        std::printf("passes: only %zu of %d connections\n", owner.Count(), iConnections);
    close(toChild[1]);
    close(fromChild[0]);
    if (child > 0)
        waitpid(child, nullptr, 0);
    pServer->Disconnect();
    pServer->Release();
    owner.CloseAll();
    return bOk;
}

} // namespace

int main(int argc, char** argv)
{
    const long lMegabytes = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 256;
    const long lConnections = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 10000;
    if (lMegabytes < 1 || lMegabytes > 65536 || lConnections < 100 || lConnections > 100000) {
        std::fprintf(stderr, "usage: %s [megabytes 1-65536] [most connections 100-100000]\n", argv[0]);
        return 2;
    }
    constexpr int kRuns = 3;
    int iResult = 0;
    std::vector<std::string> ratios;
    char line[160];
    const size_t total = static_cast<size_t>(lMegabytes) << 20;
    if (std::system("command -v socat >/dev/null 2>&1") != 0) {
        std::printf("throughput: socat is not installed; skipped\n");
    } else {
        std::vector<double> ours, socat, cross;
        for (int run = 0; run < kRuns && iResult == 0; ++run) {
            const double dOurs = SendThroughReliableConnection(total, true);
            const double dSocat = SendThroughSocat(total);
            const double dCross = SendThroughReliableConnection(total, false);
            if (dOurs <= 0 || dSocat <= 0 || dCross <= 0) {
                std::printf("throughput: a transfer failed (ours %.3f s, socat %.3f s, other thread %.3f s)\n",
                            dOurs, dSocat, dCross);
                iResult = 1;
                break;
            }
            const double dMB = static_cast<double>(lMegabytes);
            ours.push_back(dMB / dOurs);
            socat.push_back(dMB / dSocat);
            cross.push_back(dMB / dCross);
        }
        if (iResult == 0) {
            const double dOurs = Median(ours), dSocat = Median(socat), dCross = Median(cross);
            std::printf("throughput, %ld MB into a socat sink (medians of %d): from the polling thread %.0f MB/s, "
                        "socat %.0f MB/s, from another thread %.0f MB/s\n",
                        lMegabytes, kRuns, dOurs, dSocat, dCross);
            std::snprintf(line, sizeof(line), "ratio tcp_vs_socat %.2f", dOurs / dSocat);
            ratios.push_back(line);
            std::snprintf(line, sizeof(line), "ratio tcp_cross_thread_vs_polling %.2f", dCross / dOurs);
            ratios.push_back(line);
        }
    }

    if (!RaiseDescriptorLimit(static_cast<rlim_t>(lConnections + 200))) {
        std::printf("passes: cannot raise the open-file limit to %ld\n", lConnections + 200);
        iResult = 1;
    } else {
        std::printf("wait pass in us (medians of %d): connections | idle: ours, epoll_wait | %d ready: ours, "
                    "epoll_wait loop, epoll/ours\n",
                    kRuns, kReady);
        std::vector<long> counts;
        for (long lCount : {100L, 1000L, lConnections}) {
            if (lCount <= lConnections && std::find(counts.begin(), counts.end(), lCount) == counts.end())
                counts.push_back(lCount);
        }
        std::sort(counts.begin(), counts.end());
        double dLastRatio = 0;
        for (long lCount : counts) {
            std::vector<double> idleOurs, idleBare, readyOurs, readyBare;
            for (int run = 0; run < kRuns; ++run) {
                SPassCosts costs;
                if (!MeasurePasses(static_cast<int>(lCount), &costs)) {
                    iResult = 1;
                    break;
                }
                idleOurs.push_back(costs.dIdleOurs);
                idleBare.push_back(costs.dIdleBare);
                readyOurs.push_back(costs.dReadyOurs);
                readyBare.push_back(costs.dReadyBare);
            }
            if (iResult != 0)
                break;
            const double dOurs = Median(readyOurs), dBare = Median(readyBare);
            std::printf("%6ld | %7.2f %7.2f | %7.2f %7.2f %5.2f\n", lCount, Median(idleOurs), Median(idleBare), dOurs,
                        dBare, dOurs > 0 ? dBare / dOurs : 0.0);
            dLastRatio = dOurs > 0 ? dBare / dOurs : 0.0;
        }
        if (iResult == 0) {
            std::snprintf(line, sizeof(line), "ratio idle_pass_%ld_vs_epoll %.2f", lConnections, dLastRatio);
            ratios.push_back(line);
        }
    }
    for (const std::string& ratio : ratios)
        std::printf("%s\n", ratio.c_str());
    return iResult;
}
