// The web side of links, beside real peers doing the same work in the same
// run:
//  - small GETs per second with wrk (HTTP/1.1 keep-alive) against accepted
//    links answering a fixed body, beside nginx serving the same bytes
//    (a non-daemon nginx on a loopback port from a temporary configuration,
//    started and stopped here), one worker each;
//  - one poll of the connections set over 2000 idle accepted links, beside a
//    bare loop asking each of the same sockets for waiting bytes;
//  - FindContextForDatagram over 1000 and 5000 links, beside a plain scan of
//    the same addresses and ports.
// Arguments: [seconds per wrk run, default 5]. Exit code 1 when a step fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/HttpBenchPeers.h"
#include "core/AutoDeleteObject.h"
#include "messaging/ConnectionsSet.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "net/SocketTrafficHandler.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/MemoryConnection.h"
#include "testing/TestConnectionsProvider.h"
#include "testing/fake_relay/messaging/FakeRelayMessaging.h"
#include "testing/fake_relay/messaging/WebLinkServer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Both servers send these 128 bytes, the relay from memory and nginx from a file.
const std::string kBody(128, 'c');

double Seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Answers every GET with the fixed body, nothing written down.
class CBenchRelay : public CFakeRelayMessaging {
public:
    // The path is ignored, so any GET gets the same answer, and small.txt needs no file on this
    // side. bSendBody is passed on for requests that want headers only.
    bool HandleHttpGet(CMessagingConnectionContext* pContext, const char*, bool bSendBody) override
    {
        return pContext->SendHttpContent("text/plain", true, kBody.data(), static_cast<int64_t>(kBody.size()),
                                         bSendBody);
    }
};

using http_bench::CNginx;
using http_bench::Run;

// Both servers stay up through both measurements, but wrk loads them one after the other so that
// they do not compete. The relay and logger are declared before the server that holds pointers to
// them, so they are destroyed after it.
bool BenchGets(int iSeconds, const std::string& folder)
{
    CBenchRelay relay;
    CCapturingXMLLogger logger(1000);
    CWebLinkServer server(&relay, &logger, 1);
    CNginx nginx(folder, {{"small.txt", kBody}});
    if (!server.IsListening())
        return false;
    const double ours = http_bench::WrkRequestsPerSecond(server.GetPort(), iSeconds, "/small.txt");
    const double theirs = http_bench::WrkRequestsPerSecond(nginx.GetPort(), iSeconds, "/small.txt");
    std::printf("small GETs/s: links %.0f, nginx %.0f, ratio %.3f\n", ours, theirs, theirs > 0 ? ours / theirs : 0);
    return ours > 0 && theirs > 0;
}

// 2000 idle accepted links in the set; the far ends stay open here.
bool BenchPoll()
{
    // Both ends of each link live in this process, so 2000 links take 4000 descriptors. main
    // raises the limit for this.
    constexpr int kLinks = 2000;
    CBenchRelay relay;
    CCapturingXMLLogger logger(1000);
    CWebLinkServer server(&relay, &logger, 1);
    if (!server.IsListening())
        return false;
    std::vector<int> clients;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(server.GetPort()));
    for (int i = 0; i < kLinks; ++i) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            return false;
        clients.push_back(s);
    }
    // connect succeeds once the kernel has queued the connection, before the server has taken it.
    // This waits up to 4 seconds for the router to list them all.
    for (int i = 0; i < 200 && static_cast<int>(server.Router().Links().size()) < kLinks; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto links = server.Router().Links();
    if (static_cast<int>(links.size()) < kLinks)
        return false;
    CConnectionsSet set;
    std::vector<int> sockets;
    // Fills both sides of the comparison from the same links: the set gets the contexts, and the
    // bare loop gets the sockets beneath them.
    for (auto& link : links) {
        set.AddContext(link.Get());
        CStickyPtr<IInternetConnection> connection;
        if (auto* pHandler = dynamic_cast<ISocketTrafficHandler*>(link->GetConnection(connection)))
            sockets.push_back(pHandler->GetSocket());
    }
    constexpr int kRounds = 50;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kRounds; ++i)
        set.Poll();
    // Average time of one round over all links, not of one link.
    const double ours = Seconds(start) / kRounds;
    int iWaiting = 0;
    const Clock::time_point bare = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        for (const int s : sockets) {
            int iBytes = 0;
            ioctl(s, FIONREAD, &iBytes);
            // The sum is printed at the end of the line. Idle links should leave it at 0, so
            // another value means that data was waiting during the measurement.
            iWaiting += iBytes;
        }
    }
    const double theirs = Seconds(bare) / kRounds;
    std::printf("poll of %d idle links: set %.1f us, bare FIONREAD loop %.1f us, ratio %.2f (%d)\n", kLinks,
                ours * 1e6, theirs * 1e6, ours / theirs, iWaiting);
    set.DisconnectAll();
    for (const int s : clients)
        close(s);
    return true;
}

// Builds the links on in-memory connections, so no sockets are opened. Each link has its own
// address, and the lookups then search for known peers through the set and through a plain list.
bool BenchDatagramLookup(int iLinks)
{
    CBenchRelay relay;
    CCapturingXMLLogger logger(1000);
    CTestConnectionsProvider provider(nullptr);
    // The links get raw pointers into this array, so it has to stay alive until they are released
    // at the end.
    std::unique_ptr<CMemoryConnection[]> connections(new CMemoryConnection[static_cast<size_t>(iLinks)]);
    std::vector<CMessagingConnectionContext*> links;
    std::vector<std::pair<std::string, int>> peers;
    CConnectionsSet set;
    for (int i = 0; i < iLinks; ++i) {
        auto* pLink = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
        // This reference belongs to the function and is given back by the Release at the end.
        pLink->AddRef();
        const std::string address = "127.0." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
        pLink->StartTcpClientProtocol(&relay, &connections[static_cast<size_t>(i)], false, address.c_str(),
                                      address.c_str(), 4000, false, &logger, &provider, ConnectionFormatBinary,
                                      false);
        // The remote UDP port cycles through 5000 to 5006, so many links share a port and the
        // address has to tell them apart. The same pair goes into peers for the plain scan.
        pLink->SetUdpRemoteAddress(address.c_str(), 5000 + i % 7, false);
        set.AddContext(pLink);
        links.push_back(pLink);
        peers.emplace_back(address, 5000 + i % 7);
    }
    constexpr int kLookups = 2000;
    int iFound = 0;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kLookups; ++i) {
        // 7919 is prime and shares no factor with 1000 or 5000, so the index jumps around without
        // early repeats: with 1000 links it goes 0, 919, 838. The largest product, 1999 * 7919, is
        // under 16 million and fits an int.
        const auto& peer = peers[static_cast<size_t>(i * 7919 % iLinks)];
        // Declared inside the loop, so what it holds is let go after every lookup, and that cost
        // is part of the measured time.
        CStickyPtr<CMessagingConnectionContext> holder;
        iFound += set.FindContextForDatagram(&provider, nullptr, nullptr, peer.first.c_str(), peer.second, 100,
                                             holder) != nullptr;
    }
    const double ours = Seconds(start) / kLookups;
    int iScanned = 0;
    const Clock::time_point bare = Clock::now();
    for (int i = 0; i < kLookups; ++i) {
        const auto& peer = peers[static_cast<size_t>(i * 7919 % iLinks)];
        int iLast = -1;
        // The loop does not stop at a match, so each lookup costs a full pass wherever the peer
        // stands. The port is compared first because it is cheaper than the string.
        for (size_t j = 0; j < peers.size(); ++j) {
            if (peers[j].second == peer.second && peers[j].first == peer.first)
                iLast = static_cast<int>(j);
        }
        iScanned += iLast >= 0;
    }
    const double theirs = Seconds(bare) / kLookups;
    std::printf("FindContextForDatagram over %d links: %.1f us, plain scan %.2f us, ratio %.1f (%d/%d)\n", iLinks,
                ours * 1e6, theirs * 1e6, ours / theirs, iFound, iScanned);
    set.DisconnectAll();
    // Runs after the set has disconnected everything. Each link drops its resources before the
    // last reference held here goes.
    for (CMessagingConnectionContext* pLink : links) {
        pLink->ReleaseResources();
        pLink->Release();
    }
    relay.AbortSchedulers();
    // Every peer looked up was added above, so a single miss fails the benchmark.
    return iFound == kLookups;
}

}  // namespace

int main(int argc, char** argv)
{
    const int iSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    signal(SIGPIPE, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Raises the soft limit to the hard one, which needs no privileges.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    // 4500 leaves about 500 descriptors beyond the 4000 of the idle links for listeners, pipes and
    // files.
    if (limit.rlim_cur < 4500) {
        std::fprintf(stderr, "needs ulimit -n above 4500 (both ends of 2000 links)\n");
        return 1;
    }
    char folder[] = "/tmp/corvane-web-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr)
        return 1;
    bool bOk = BenchGets(iSeconds, folder);
    // The call stands before && bOk so that it runs even after an earlier failure; the other order
    // would skip it. The next two lines do the same.
    bOk = BenchPoll() && bOk;
    bOk = BenchDatagramLookup(1000) && bOk;
    bOk = BenchDatagramLookup(5000) && bOk;
    Run(std::string("rm -rf ") + folder);
    return bOk ? 0 : 1;
}
