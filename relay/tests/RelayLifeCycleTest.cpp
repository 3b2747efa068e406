/*
 * Takes a relay core through its life: start with threads and listeners, use without them,
 * release, and a server start that fails or is repeated. CRunningRelay builds the core for each
 * test; with bThreads and bServer off, the test thread itself polls the main scheduler and calls
 * the core directly. What a start or a release left behind is judged from outside the core, by
 * thread names, open ports, socket inodes and logged lines. The storage job and the cookie clock
 * are steered through atomics that the test sets while the relay reads them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <set>
#include <string>

#include "core/IScheduler.h"
#include "core/ScheduledTaskMethod.h"
#include "messaging/ConnectionsSet.h"
#include "messaging/web/UserSessionCookiesMap.h"
#include "net/InternetConnection.h"
#include "relay/tests/RelayTestSupport.h"
#include "testing/LoopbackTcpPorts.h"
#include "testing/SteppingRawClock.h"

namespace relay_life_cycle_test {

using relay_test::CountThreads;
using relay_test::IsPortOpen;
using relay_test::SocketInodes;
using relay_test::WaitFor;

namespace {

// A storage job that holds its thread until the test lets it go.
struct SBlockingJob final : IScheduledTask {
    // Signals that it runs, then waits until bGo is set or five seconds have passed, so a failed
    // test does not hold the storage thread for good. bDone is set in both cases.
    void Execute(IScheduler*, uintptr_t, uintptr_t, bool*) override
    {
        bRunning.store(true);
        WaitFor([this] { return bGo.load(); }, 5000);
        bDone.store(true);
    }
    // Leaves bDone false, so the check after the release tells a job that ran to its end from one
    // that was aborted.
    void OnAbort(IScheduler*, uintptr_t, uintptr_t) override {}
    std::atomic<bool> bRunning{false};
    std::atomic<bool> bGo{false};
    std::atomic<bool> bDone{false};
};

// The time the cookies map sees in the cookie test. It is a global because SetNowSource is given a
// plain function, which can carry no state of its own.
std::atomic<uint64_t> g_qwCookieNow{13000000000000000ull};
uint64_t CookieNow()
{
    return g_qwCookieNow.load();
}

}  // namespace

TEST(RelayLifeCycle, AStartedRelayListensOnFreePortsAndRunsItsThreeNamedThreads)
{
    CRunningRelay<> relay;
    ASSERT_TRUE(relay.IsServing());
    ASSERT_GT(relay.TcpPort(), 0);
    ASSERT_GT(relay.UdpPort(), 0);
    // The first argument picks the protocol: true looks for a TCP port, false for a UDP port.
    EXPECT_TRUE(IsPortOpen(true, relay.TcpPort()));
    EXPECT_TRUE(IsPortOpen(false, relay.UdpPort()));
    // Each thread names itself as it starts.
    EXPECT_TRUE(WaitFor([] { return CountThreads("CVN Polling") == 1; }));
    EXPECT_TRUE(WaitFor([] { return CountThreads("storage") == 1; }));
    EXPECT_TRUE(WaitFor([] { return CountThreads("Sending Thread") == 1; }));
    EXPECT_EQ(relay.Logger().Count("Start TCP Server"), 1);
    EXPECT_EQ(relay.Logger().Count("Start UDP Listener"), 1);
}

TEST(RelayLifeCycle, ReleaseWaitsForARunningStorageJobAndLeavesNoSocketNoThread)
{
    CRunningRelay<> relay;
    ASSERT_TRUE(relay.IsServing());
    // The ports are kept in locals because they are looked up again after the release, when the
    // relay no longer has its listeners.
    const int iTcp = relay.TcpPort();
    const int iUdp = relay.UdpPort();
    ASSERT_TRUE(IsPortOpen(true, iTcp));
    ASSERT_TRUE(IsPortOpen(false, iUdp));
    SBlockingJob job;
    relay->GetStorageScheduler()->Schedule(0, "blocking job", &job, nullptr, nullptr, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return job.bRunning.load(); }));

    // The release blocks for as long as the job holds the storage thread, so it runs on a thread
    // of its own and this one stays free to set bGo.
    auto release = std::async(std::launch::async, [&] { relay->ReleaseAllResources(); });
    // Once the release has begun, it waits for the job.
    ASSERT_TRUE(WaitFor([&] { return relay->IsReleasing(); }));
    // A timeout is the wanted result here: the release is still waiting while bGo is false.
    EXPECT_EQ(release.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    job.bGo.store(true);
    ASSERT_EQ(release.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(job.bDone.load());

    // Once more: nothing left to stop.
    relay->ReleaseAllResources();
    EXPECT_EQ(CountThreads("CVN Polling"), 0);
    EXPECT_EQ(CountThreads("storage"), 0);
    EXPECT_EQ(CountThreads("Sending Thread"), 0);
    EXPECT_FALSE(IsPortOpen(true, iTcp));
    EXPECT_FALSE(IsPortOpen(false, iUdp));
    relay.Stop();
}

TEST(RelayLifeCycle, AnEventAfterReleaseBeganIsIgnored)
{
    CRunningRelay<> relay({.bThreads = false, .bServer = false});
    relay->ReleaseAllResources();
    CStickyHolder<IInternetConnection> connection(relay.Provider().CreateReliableConnection());
    connection->AddRef();
    // Every event code from 0 to 5 is tried. A missing "Failed to find connection context" line
    // shows that the events are dropped before a context is looked up, not after a lookup that
    // failed.
    for (int iEvent = 0; iEvent <= 5; ++iEvent)
        relay->ManageConnectionProtocol(true, "127.0.0.1", "127.0.0.1", 4000, "127.0.0.1", 5000, connection.Get(),
                                        iEvent, &relay.Provider());
    EXPECT_EQ(relay.Logger().Count("Failed to find connection context"), 0);
    EXPECT_EQ(relay->GetConnectionsSet()->GetCount(), 0);
}

TEST(RelayLifeCycle, ProductInitialsTakeTheFirstCharacterAndOneAfterEachOfTenBlanks)
{
    struct SCase {
        const wchar_t* wszProduct;
        const wchar_t* wszInitials;
    };
    // A name without a blank comes back whole, so "Corvane" is not cut to "C". With twelve letters
    // and eleven blanks, the first letter and the ones after ten blanks give eleven, "a" to "k". A
    // blank at the end has nothing after it and adds nothing.
    const SCase cases[] = {
        {L"Corvane", L"Corvane"},
        {L"A B C", L"ABC"},
        {L"Corvane Relay Server", L"CRS"},
        {L"a b c d e f g h i j k l", L"abcdefghijk"},  // eleven blanks: the last is not looked at
        {L"Trailing ", L"T"},
        {L"", L""},
    };
    CRunningRelay<> relay({.bThreads = false, .bServer = false});
    for (const SCase& c : cases) {
        relay->SetApplicationIdentity(3, L"App", c.wszProduct, 5, 1);
        // The length of the product name marks the failing case in the output.
        EXPECT_EQ(relay->GetProductInitials(), c.wszInitials) << std::wstring(c.wszProduct).size();
    }
}

TEST(RelayLifeCycle, SchedulersFallBackOnTheMainOneUntilTheirThreadsExist)
{
    CRunningRelay<> relay({.bThreads = false, .bServer = false});
    IScheduler* pMain = relay->GetMainScheduler();
    ASSERT_NE(pMain, nullptr);
    EXPECT_EQ(relay->GetScheduler(), pMain);
    EXPECT_EQ(relay->GetStorageScheduler(), pMain);
    // Starts at 3 so that the -1 below is known to be written by the call: without a sending
    // thread it returns null and resets the index.
    int32_t iIndex = 3;
    EXPECT_EQ(relay->GetSendingContextProvider(iIndex), nullptr);
    EXPECT_EQ(iIndex, -1);

    relay->EnableStorageScheduler(true);
    EXPECT_NE(relay->GetStorageScheduler(), pMain);
    ASSERT_TRUE(relay->CreateSendingContextThread());
    EXPECT_NE(relay->GetScheduler(), pMain);
    // Releasing takes the sending thread's scheduler away, and GetScheduler falls back on the main
    // one again.
    relay->ReleaseAllResources();
    EXPECT_EQ(relay->GetScheduler(), pMain);
}

TEST(RelayLifeCycle, TheMainSchedulerForgetsSessionCookiesUnusedForTenMinutes)
{
    CSteppingRawClock clock;  // before the relay, whose schedulers read it
    CRunningRelay<> relay({.bThreads = false, .bServer = false});
    CUserSessionCookiesMap* pCookies = relay->GetUserSessionCookies();
    pCookies->SetNowSource(&CookieNow);
    std::string idle;
    std::string used;
    ASSERT_TRUE(pCookies->CreateCookie(idle, L"a"));
    ASSERT_TRUE(pCookies->CreateCookie(used, L"b"));
    std::wstring user;
    for (int iMinute = 1; iMinute <= 10; ++iMinute) {
        // Both clocks move by one cleanup period. The scheduler's clock makes the cleanup due at
        // the next Poll, and the cookie clock gives the cookies their age; with one of them
        // standing still, nothing would expire.
        g_qwCookieNow += CUserSessionCookiesMap::kCleanupPeriod;
        clock.Advance(CUserSessionCookiesMap::kCleanupPeriod);
        // Resolving a cookie counts as use. In round 10 the idle cookie has been unused for ten
        // periods and goes, while this one has been unused for five and stays.
        if (iMinute == 5) {
            ASSERT_TRUE(pCookies->ResolveCookie(used, user));
        }
        relay->GetMainScheduler()->Poll();
        EXPECT_EQ(pCookies->GetCount(), iMinute < 10 ? 2 : 1) << iMinute;
    }
    EXPECT_TRUE(pCookies->ResolveCookie(used, user));
    EXPECT_EQ(user, L"b");
    // Takes the test's time source out of the map again. The counter keeps its advanced value,
    // which does no harm as the test relies on differences alone.
    pCookies->SetNowSource(nullptr);
}

TEST(RelayLifeCycle, AnUnknownDeviceIsForbiddenAndNoDeviceIsKnown)
{
    CRunningRelay<> relay({.bThreads = false, .bServer = false});
    for (int32_t iDevice : {0, 1, 77, -5}) {
        EXPECT_EQ(relay->GetDeviceAccessLevel(iDevice), AccessLevelForbidden);
        EXPECT_FALSE(relay->IsKnownDevice(iDevice));
    }
}

TEST(RelayLifeCycle, TheRecordersAreTheFirstMonitorHandler)
{
    CRunningRelay<> relay({.bThreads = false, .bServer = false});
    EXPECT_EQ(relay->GetRecordersHandlerIndex(), 1);
    EXPECT_EQ(relay->GetMonitorHandlers()->GetCount(), 1);
    // A release empties the handler list too, the recorders included.
    relay->ReleaseAllResources();
    EXPECT_EQ(relay->GetMonitorHandlers()->GetCount(), 0);
}

TEST(RelayLifeCycle, ATcpPortInUseFailsTheServerAndClosesTheCallsDatagramListener)
{
    const int iBusy = FreeLoopbackTcpPort();
    // A plain listening socket of the test's own occupies the port for the whole StartServer call;
    // it is closed only after the call has returned.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(iBusy));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(fd, 4), 0);

    // The fixture must not start a server itself, or its log lines and ports would mix with those
    // of the call under test.
    CRunningRelay<> relay({.bServer = false});
    EXPECT_FALSE(relay->StartServer(&relay.Provider(), "127.0.0.1", iBusy, 0));
    close(fd);
    EXPECT_EQ(relay.Logger().Count("3 Start TCP Server"), 1);
    ASSERT_EQ(relay.Logger().Count("Start UDP Listener"), 1);
    std::string udpLine;
    for (const std::string& line : relay.Logger().Lines())
        if (line.find("Start UDP Listener") != std::string::npos)
            udpLine = line;
    // The UDP listener did open, although the call as a whole fails. Its port therefore has to be
    // found closed below.
    EXPECT_NE(udpLine.find("True"), std::string::npos) << udpLine;
    for (const std::string& line : relay.Logger().Lines()) {
        if (line.find("Start TCP Server") != std::string::npos) {
            EXPECT_NE(line.find("False"), std::string::npos) << line;
        }
    }
    // The port the call opened is named in its record; it is closed again.
    const size_t at = udpLine.find("Port number");
    ASSERT_NE(at, std::string::npos);
    // Port 0 was asked for, so the system chose the number and the log line is where the test
    // learns it. The search begins at "Port number" to pass over digits earlier in the line, and
    // atoi stops at the first character that is no digit.
    const int iUdp = std::atoi(udpLine.c_str() + udpLine.find_first_of("0123456789", at));
    ASSERT_GT(iUdp, 0);
    EXPECT_FALSE(IsPortOpen(false, iUdp));
    EXPECT_EQ(relay.TcpPort(), 0);
}

TEST(RelayLifeCycle, StartingTheServerAgainReplacesTheTcpServer)
{
    CRunningRelay<> relay;
    ASSERT_TRUE(relay.IsServing());
    const int iFirst = relay.TcpPort();
    // A port number cannot tell the old socket from a new one on the same port, but the inode can.
    const std::set<uint64_t> first = SocketInodes(true, iFirst);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(relay->StartServer(&relay.Provider(), "127.0.0.1", 0, 0));
    const int iSecond = relay.TcpPort();
    // The old socket is closed; the new one may get the same port again.
    EXPECT_EQ(SocketInodes(true, iFirst).count(*first.begin()), 0u);
    const std::set<uint64_t> second = SocketInodes(true, iSecond);
    EXPECT_FALSE(second.empty());
    EXPECT_EQ(second.count(*first.begin()), 0u);
    EXPECT_TRUE(IsPortOpen(false, relay.UdpPort()));
    // One line comes from the fixture's start and one from the second call.
    EXPECT_EQ(relay.Logger().Count("Start TCP Server"), 2);
}

}  // namespace relay_life_cycle_test
