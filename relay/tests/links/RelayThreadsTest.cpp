/*
 * Checks the relay's background work: how long polling threads wait, what runs every second, when
 * time queries go out, and how threads start and stop. All but the one-segment test start the
 * relay without its threads and server, then either call the jobs directly or start just the
 * threads they need. Where timing matters, a stepping clock is created before the relay and moves
 * only when the test advances it. Log counts, thread names and reference counts show the outcome.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "core/IScheduler.h"
#include "core/text/DateTime.h"
#include "net/SocketTrafficListener.h"
#include "net/time/NtpTime.h"
#include "platform/SystemTime.h"
#include "relay/links/ManagementPollingThread.h"
#include "relay/tests/GuestTestSupport.h"
#include "relay/tests/RelayTestSupport.h"
#include "testing/SteppingRawClock.h"
#include "testing/TestConnectionsProvider.h"

namespace relay_threads_test {

using relay_test::CountThreads;
using relay_test::WaitFor;

namespace {

// Records the time limit of every wait a polling thread asks for.
class CRecordingTrafficListener : public ISocketTrafficListener {
public:
    // Returns at once instead of sleeping, so the polling thread comes round quickly and several
    // waits are recorded in a short time. The lock is needed because the test reads the list while
    // that thread adds to it.
    int Wait(uint32_t dwTimeLimitMs) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_waits.push_back(dwTimeLimitMs);
        }
        return SOCKET_WAIT_IDLE;
    }
    int64_t GetWaitedTime() override { return 0; }
    // Gives back a copy made under the lock, so the caller can walk it while more waits are
    // recorded.
    std::vector<uint32_t> Waits()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_waits;
    }

private:
    std::mutex m_mutex;
    std::vector<uint32_t> m_waits;
};

struct SNoJob final : IScheduledTask {
    void Execute(IScheduler*, uintptr_t, uintptr_t, bool*) override {}
    void OnAbort(IScheduler*, uintptr_t, uintptr_t) override {}
};

// Shared with the clock hook, which is a plain function and can capture nothing. The test sets
// both values again for each case.
std::atomic<int> g_iClockSets{0};
bool g_bClockAnswer = true;
bool CountClockSet(const SYSTEMTIME*)
{
    ++g_iClockSets;
    return g_bClockAnswer;
}

}  // namespace

// Delays are in microseconds and waits in milliseconds, rounded down: 2500 gives 2 and 99999 gives
// 99. A delay of 250000 would give 250 and is cut to 100, which is also the wait when no job is
// queued.
TEST(RelayThreads, ThePollingWaitIsTheTimeToTheNextJobAtMostOneHundredMilliseconds)
{
    struct SCase {
        int64_t llDelay;  // negative: no job
        uint32_t dwWait;
    };
    for (const SCase c : {SCase{2500, 2}, SCase{250000, 100}, SCase{-1, 100}, SCase{99999, 99}}) {
        SCOPED_TRACE(c.llDelay);
        // The clock stands still, so the time left to the job is the same on each pass and every
        // recorded wait must be equal.
        CSteppingRawClock clock;
        CRunningRelay<> relay({.bThreads = false, .bServer = false});
        IScheduler* pMain = relay->GetMainScheduler();
        // Empties the scheduler first, as a job already queued and due sooner would decide the
        // wait instead of the test's own.
        pMain->AbortAll();
        SNoJob job;
        if (c.llDelay >= 0)
            pMain->Schedule(c.llDelay, "no job", &job, nullptr, nullptr, 0, 0);
        CRecordingTrafficListener listener;
        ASSERT_EQ(relay->StartPollingThreads(&listener, 1), 1);
        ASSERT_TRUE(WaitFor([&] { return listener.Waits().size() >= 3; }));
        // Ends the polling thread before the waits are checked and before the listener it uses
        // goes out of scope.
        relay->ReleaseAllResources();
        for (uint32_t dwWait : listener.Waits())
            EXPECT_EQ(dwWait, c.dwWait);
    }
}

// The runs are made by direct calls, so no real hour passes. The server is a local UDP socket on
// the NTP port, and the test is skipped where that port cannot be bound.
TEST(RelayThreads, TimeQueriesGoOutEveryThreeThousandSixHundredRunsCountedFromTheLastSynchronisation)
{
    relay_test::CUdpSocket server;
    if (!server.Bind("127.0.0.61", kNtpPort))
        GTEST_SKIP() << "cannot bind 127.0.0.61:123 (needs root)";
    CTestConnectionsProvider provider;
    CRunningRelay<> relay({.bThreads = false, .bServer = false});
    relay->SetNtpServerHostName("127.0.0.61");
    relay->StartEarthTime(&provider);
    auto runs = [&](int n) {
        for (int i = 0; i < n; ++i)
            relay->RunEverySecondJobs();
    };

    // The client asks once for each new local address it learns of.
    EXPECT_EQ(server.CountReceived(2000, 50), 1);
    // 3599 runs stay silent and the next one, number 3600, sends the query.
    runs(3599);
    EXPECT_EQ(server.CountReceived(50, 20), 0);
    runs(1);
    EXPECT_EQ(server.CountReceived(2000, 50), 1);
    // The synchronisation comes halfway and sets the counter back to 0. Counting on from the last
    // query would send the next one after 1800 more runs; instead it takes a full 3600.
    runs(1800);
    relay->OnTimestampSync(1, 1);
    EXPECT_EQ(relay->GetSecondsCounter(), 0u);
    runs(3599);
    EXPECT_EQ(server.CountReceived(50, 20), 0);
    runs(1);
    EXPECT_EQ(server.CountReceived(2000, 50), 1);
}

TEST(RelayThreads, TheSendingThreadStartsOnceAndACountOfZeroStartsNoPollingThread)
{
    CRunningRelay<> relay({.bThreads = false, .bServer = false});
    EXPECT_EQ(relay->StartPollingThreads(nullptr, 0), 0);
    // The count reads 1 although no thread was started, so it does not tell whether polling
    // threads are running; the thread names checked next do.
    EXPECT_EQ(relay->GetPollingThreadsCount(), 1);
    EXPECT_EQ(CountThreads("CVN Polling"), 0);

    EXPECT_TRUE(relay->CreateSendingContextThread());
    EXPECT_FALSE(relay->CreateSendingContextThread());
    EXPECT_TRUE(WaitFor([] { return CountThreads("Sending Thread") == 1; }));
    // Looks again after the wait, to catch a second thread from the refused call.
    EXPECT_EQ(CountThreads("Sending Thread"), 1);

    EXPECT_EQ(relay->StartPollingThreads(nullptr, 2), 2);
    EXPECT_EQ(relay->GetPollingThreadsCount(), 2);
    EXPECT_TRUE(WaitFor([] { return CountThreads("CVN Polling") == 2; }));
    relay->ReleaseAllResources();
    // Joined threads may still be listed for a moment while the kernel
    // finishes their exit.
    EXPECT_TRUE(WaitFor([] { return CountThreads("CVN Polling") == 0; }));
    EXPECT_TRUE(WaitFor([] { return CountThreads("Sending Thread") == 0; }));
}

TEST(RelayThreads, EverySecondJobsRunOnThePollingThread)
{
    CSteppingRawClock clock;
    CRunningRelay<> relay({.bThreads = false, .bServer = false});
    relay->SetNtpServerHostName("");
    ASSERT_EQ(relay->StartPollingThreads(nullptr, 1), 1);
    clock.Advance(1000000);
    EXPECT_TRUE(WaitFor([&] { return relay->GetSecondsCounter() == 1; }));
    // The job has to be back in the queue before the clock moves. If it were queued after the
    // step, its next run would be due a second later, and as the clock then stands still the
    // counter would never reach 2.
    ASSERT_TRUE(WaitFor([&] { return relay->IsEverySecondJobWaiting(); }));
    clock.Advance(1000000);
    EXPECT_TRUE(WaitFor([&] { return relay->GetSecondsCounter() == 2; }));
}

TEST(RelayThreads, RequestsThatCameInOneSegmentAreAnsweredWithoutWaitingForTheLinksPoll)
{
    CSteppingRawClock clock;  // stands still: no poll of the link comes
    CRunningRelay<> relay;
    ASSERT_TRUE(relay.IsServing());
    guest_test::CRtspClient client(relay.TcpPort());
    ASSERT_TRUE(client.IsConnected());
    // Both requests go out in one send. With no poll of the link to come, the second reply depends
    // on the relay going on to the next request in the bytes it already has.
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n"));
    for (int i = 0; i < 2; ++i) {
        guest_test::SRtspMessage reply;
        ASSERT_TRUE(client.ReadReply(reply, 10000)) << i;
        EXPECT_EQ(reply.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply.head;
    }
}

TEST(RelayThreads, SetTimeMarksTheClockSetAndLogsTheOutcome)
{
    struct SCase {
        bool bClockAccepts;
        const char* szLogged;
    };
    for (const SCase c : {SCase{true, "2 Time Set"}, SCase{false, "3 Failed to set time"}}) {
        SCOPED_TRACE(c.szLogged);
        g_bClockAnswer = c.bClockAccepts;
        g_iClockSets = 0;
        // The hook is global, so it is put in before the call and taken out right after it, and
        // does not reach later tests.
        PlatformSetSystemTimeHookForTesting(&CountClockSet);
        CRunningRelay<> relay({.bThreads = false, .bServer = false});
        SDateTime time{};
        time.year = 2030;
        time.month = 6;
        time.day = 1;
        time.hour = 12;
        relay->SetTime(time);
        PlatformSetSystemTimeHookForTesting(nullptr);
        EXPECT_EQ(g_iClockSets.load(), 1);
        // The mark is expected in both cases: it is set even when the clock refuses the new time.
        EXPECT_TRUE(relay->GetClockSetMark());
        EXPECT_EQ(relay.Logger().Count(c.szLogged), 1);
        // "Time Set" is also part of the success line, so it counts 1 there; after a refusal it
        // must not appear at all.
        EXPECT_EQ(relay.Logger().Count("Time Set"), c.bClockAccepts ? 1 : 0);
    }
}

TEST(RelayThreads, ARecordingConfigurationChangeRunsOnTheStorageSchedulerAndGivesItsReferenceBack)
{
    CRunningRelay<> relay({.bThreads = false, .bServer = false});
    relay->EnableStorageScheduler(true);
    IScheduler* pStorage = relay->GetStorageScheduler();
    // The queue may already hold jobs, so the test looks for one more than before and not for a
    // fixed length.
    const int iQueued = pStorage->GetQueueLength();
    relay->HandleLocalRecordingConfigChanged();
    EXPECT_EQ(pStorage->GetQueueLength(), iQueued + 1);
    // AddRef returns the new count, and the Release after it undoes the probe. While the job is
    // queued the count includes the job's reference; after the job has run, the same probe must
    // give one less.
    const int iRefs = relay->AddRef();
    relay->Release();
    // No thread serves the scheduler here, so the test runs the queued job itself with this call.
    EXPECT_EQ(pStorage->Poll(), SCHEDULER_POLL_RAN);
    EXPECT_EQ(relay->AddRef(), iRefs - 1);
    relay->Release();
}

}  // namespace relay_threads_test
