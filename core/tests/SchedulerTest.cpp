/*
 * Drives CScheduler through its public calls and checks what runs, what is aborted, in which order
 * and when. Time comes from a clock that moves only when a test advances it, so due times are
 * exact to the microsecond and nearly everything happens on the test's own thread. Tasks and plain
 * callbacks write to a shared log, which a test takes and compares as one string. Removed entries
 * are only marked and stay on the heap until they reach the top or a compaction drops them, which
 * is why many tests check queue length and invalid count together. Extra threads appear only where
 * the lock or a wait is the subject.
 */
#include "core/Scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/EventObject.h"
#include "core/RawTime.h"
#include "core/ScheduledTaskMethod.h"
#include "core/StickyHolder.h"
#include "testing/CapturingLogger.h"
#include "platform/RawClock.h"
#include "platform/Thread.h"

namespace {

// A 1 MHz counter that moves only when told, so raw ticks are microseconds.
// It can hold the next reading until released: the scheduler reads its
// stopwatch under its lock, so a thread held there keeps the lock busy.
class CSteppingClock : public IRawClockSource {
public:
    bool QueryFrequency(int64_t* pTicksPerSecond) override
    {
        *pTicksPerSecond = 1000000;
        return true;
    }
    // The exchange clears the flag as it reads it, so a single reading is held however many
    // threads call. That thread reports through heldReading and then blocks until releaseReading
    // is set.
    int64_t QueryCounter() override
    {
        if (bHoldNextReading.exchange(false)) {
            heldReading.Set();
            releaseReading.Wait(kInfiniteWait);
        }
        // Read after the hold, so a held caller gets the time at its release.
        return now.load();
    }
    // Milliseconds, from the same counter, so both readings agree.
    uint32_t QueryTickCount() override { return static_cast<uint32_t>(now.load() / 1000); }

    void Advance(int64_t microseconds) { now += microseconds; }

    // Starts away from zero, so code that takes the raw counter for elapsed time gives wrong
    // results.
    std::atomic<int64_t> now{5000000};
    std::atomic<bool> bHoldNextReading{false};
    CEventObject heldReading;
    CEventObject releaseReading;
};

using KeyPair = std::pair<uintptr_t, uintptr_t>;

// A task that counts its runs and aborts, keeps the keys of each and writes to the shared log. The
// count and the log entry come before the hook is called, so a hook sees runs == 1 in the first
// run, and whatever it causes is logged after its own line.
class CTestTask : public IScheduledTask {
public:
    // Both pointers are kept, not copied, so the name and the log must outlive the task.
    CTestTask(const char* szName, std::vector<std::string>* pLog) : m_szName(szName), m_pLog(pLog) {}

    void Execute(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule) override
    {
        ++runs;
        runKeys.emplace_back(key1, key2);
        m_pLog->push_back(std::string("run ") + m_szName);
        if (onExecute)
            onExecute(pScheduler, key1, key2, pbReschedule);
    }
    void OnAbort(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2) override
    {
        ++aborts;
        abortKeys.emplace_back(key1, key2);
        m_pLog->push_back(std::string("abort ") + m_szName);
        if (onAbort)
            onAbort(pScheduler);
    }

    int runs = 0;
    int aborts = 0;
    std::vector<KeyPair> runKeys;
    std::vector<KeyPair> abortKeys;
    // Optional hooks, called on the thread that runs or aborts the entry. If onExecute is empty,
    // the reschedule flag is left as it came.
    std::function<void(IScheduler*, uintptr_t, uintptr_t, bool*)> onExecute;
    std::function<void(IScheduler*)> onAbort;

private:
    const char* m_szName;
    std::vector<std::string>* m_pLog;
};

// Plain callbacks: key1 is the log they write to, key2 a number.
void RecordRun(IScheduler*, uintptr_t key1, uintptr_t key2, bool*)
{
    reinterpret_cast<std::vector<std::string>*>(key1)->push_back("run fn " + std::to_string(key2));
}

// The counterpart for entries that are removed or aborted.
void RecordAbort(IScheduler*, uintptr_t key1, uintptr_t key2)
{
    reinterpret_cast<std::vector<std::string>*>(key1)->push_back("abort fn " + std::to_string(key2));
}

// Puts ", " between the parts, so "run a" and "run b" become "run a, run b". An empty log gives an
// empty string.
std::string Joined(const std::vector<std::string>& parts)
{
    std::string text;
    for (const std::string& part : parts)
        text += (text.empty() ? "" : ", ") + part;
    return text;
}

// The object starts without a reference, so the caller must hand it to a holder that adds one.
CScheduler* NewScheduler()
{
    return new AutoDeleteThreadObjectImpl<CScheduler>();
}

// Every test runs on the stepping clock. Callbacks must never run under the
// scheduler's lock: a re-lock from a callback would be logged, and the
// fixture fails on any such message.
class SchedulerTest : public ::testing::Test {
protected:
    // The clock goes in first and the time base is rebuilt on it, so the scheduler made last never
    // sees real time.
    void SetUp() override
    {
        PlatformSetRawClockSource(&m_clock);
        CRawTime::ReinitialiseForTesting();
        m_scheduler.Assign(NewScheduler());
    }
    // The scheduler goes first, while the stepping clock is still installed, because its
    // destruction aborts pending entries and calls back into the tasks. Then real time is restored
    // for other tests. The messages are checked last, so that those from the destruction count
    // too.
    void TearDown() override
    {
        m_scheduler.ReleaseHeld();
        PlatformSetRawClockSource(nullptr);
        CRawTime::ReinitialiseForTesting();
        for (const std::string& message : m_logger.Messages())
            EXPECT_EQ(message.find("Relocking"), std::string::npos) << message;
    }

    void Schedule(int64_t delay, CTestTask& task, uintptr_t key1 = 0, uintptr_t key2 = 0, const char* szName = "task")
    {
        m_scheduler->Schedule(delay, szName, &task, nullptr, nullptr, key1, key2);
    }
    // Schedules an entry with no task object, only the two functions. The log's address travels as
    // key1, and the number tells entries apart in the log.
    void ScheduleFunctions(int64_t delay, uintptr_t number, const char* szName = "fn")
    {
        m_scheduler->Schedule(delay, szName, nullptr, RecordRun, RecordAbort, reinterpret_cast<uintptr_t>(&m_log),
                              number);
    }
    // Empties the log as it reads it, so each check sees only what happened since the last one.
    std::string TakeLog() { return Joined(std::exchange(m_log, {})); }

    CSteppingClock m_clock;
    CCapturingLogger m_logger{LOG_LEVEL_STATUS};
    CGlobalLoggerScope m_loggerScope{&m_logger};
    std::vector<std::string> m_log;
    CTestTask m_a{"a", &m_log};
    CTestTask m_b{"b", &m_log};
    CTestTask m_c{"c", &m_log};
    CTestTask m_d{"d", &m_log};
    CStickyPtr<CScheduler> m_scheduler;
};

// The due times are 0, -5, 1000000 and 2500000. Each later task is polled one microsecond early,
// which must do nothing, and then exactly on time: 999999 + 1 for a, and 1499999 + 1 more for d.
TEST_F(SchedulerTest, TasksRunWhenTheStopwatchReachesTheirDueTime)
{
    Schedule(1000000, m_a);
    Schedule(0, m_b);
    Schedule(-5, m_c);
    Schedule(2500000, m_d);
    struct Step {
        int64_t advance;
        int iResult;
        const char* szRan;
    } steps[] = {
        {0, SCHEDULER_POLL_RAN, "run c, run b"},  // negative delays are due at once, and first
        {0, SCHEDULER_POLL_IDLE, ""},
        {999999, SCHEDULER_POLL_IDLE, ""},
        {1, SCHEDULER_POLL_RAN, "run a"},
        {1499999, SCHEDULER_POLL_IDLE, ""},
        {1, SCHEDULER_POLL_RAN, "run d"},
        {0, SCHEDULER_POLL_IDLE, ""},
    };
    for (const Step& step : steps) {
        m_clock.Advance(step.advance);
        EXPECT_EQ(m_scheduler->Poll(), step.iResult) << step.szRan;
        EXPECT_EQ(TakeLog(), step.szRan);
    }
    EXPECT_EQ(m_scheduler->GetQueueLength(), 0);
}

// With a delay of 1 s and runs of 0.3 s, the first run goes from 1.0 to 1.3 s and the next is due
// at 2.3 s. Counted from the start of the run it would be due at 2.0 s, and the time to the next
// task would read 700000.
TEST_F(SchedulerTest, ReArmingCountsTheDelayFromTheEndOfTheRun)
{
    m_a.onExecute = [&](IScheduler* pScheduler, uintptr_t, uintptr_t, bool* pbReschedule) {
        EXPECT_EQ(pScheduler, static_cast<IScheduler*>(m_scheduler.Get()));
        m_clock.Advance(300000);  // the run takes 0.3 s
        *pbReschedule = m_a.runs < 3;
    };
    Schedule(1000000, m_a, 7, 8);
    m_clock.Advance(1000000);
    EXPECT_EQ(m_scheduler->Poll(), SCHEDULER_POLL_RAN);
    int64_t microseconds = 0;
    ASSERT_TRUE(m_scheduler->GetTimeToNextTask(&microseconds));
    EXPECT_EQ(microseconds, 1000000);
    m_clock.Advance(999999);
    EXPECT_EQ(m_scheduler->Poll(), SCHEDULER_POLL_IDLE);
    m_clock.Advance(1);
    EXPECT_EQ(m_scheduler->Poll(), SCHEDULER_POLL_RAN);
    m_clock.Advance(1000000);
    EXPECT_EQ(m_scheduler->Poll(), SCHEDULER_POLL_RAN);
    EXPECT_EQ(m_a.runs, 3);
    // The entry keeps its keys each time it is re-armed.
    EXPECT_EQ(m_a.runKeys, std::vector<KeyPair>(3, KeyPair(7, 8)));
    EXPECT_EQ(m_scheduler->GetQueueLength(), 0);
    EXPECT_FALSE(m_scheduler->GetTimeToNextTask(&microseconds));
}

TEST_F(SchedulerTest, TasksDueNowRunInTheSameRunInScheduleOrder)
{
    // a schedules b and re-arms itself with delay 0: both are due at once
    // and come out in the order they were scheduled.
    m_a.onExecute = [&](IScheduler* pScheduler, uintptr_t, uintptr_t, bool* pbReschedule) {
        // Only the first run adds b. It does so before a is re-armed, so b is ahead of a's second
        // run. The limit of four ends the poll: with the clock standing still, a task that always
        // re-armed with delay 0 would be due again each time.
        if (m_a.runs == 1)
            pScheduler->Schedule(0, "b", &m_b, nullptr, nullptr, 0, 0);
        *pbReschedule = m_a.runs < 4;
    };
    Schedule(0, m_a, 0, 0, "a");
    EXPECT_EQ(m_scheduler->Poll(), SCHEDULER_POLL_RAN);
    EXPECT_EQ(TakeLog(), "run a, run b, run a, run a, run a");
    EXPECT_EQ(m_scheduler->GetQueueLength(), 0);
}

TEST_F(SchedulerTest, TimeToNextTaskAndDueCount)
{
    // A value no call would return, to show that a false result leaves the output alone.
    int64_t microseconds = -1;
    EXPECT_FALSE(m_scheduler->GetTimeToNextTask(&microseconds));
    EXPECT_EQ(microseconds, -1);
    Schedule(10000000, m_b);
    Schedule(2500000, m_a);
    ASSERT_TRUE(m_scheduler->GetTimeToNextTask(&microseconds));
    EXPECT_EQ(microseconds, 2500000);
    m_clock.Advance(1000000);
    ASSERT_TRUE(m_scheduler->GetTimeToNextTask(&microseconds));
    EXPECT_EQ(microseconds, 1500000);
    EXPECT_EQ(m_scheduler->CountDueTasks(), 0);

    // Now at 3 s: a, due at 2.5 s, is late, and b is due at 10 s.
    m_clock.Advance(2000000);
    EXPECT_EQ(m_scheduler->CountDueTasks(), 1);
    EXPECT_EQ(m_a.runs, 0);  // counting runs nothing
    // Unlike CountDueTasks, this runs what is due before it answers. With a gone, b is first and
    // 10 - 3 s remain.
    ASSERT_TRUE(m_scheduler->GetTimeToNextTask(&microseconds));
    EXPECT_EQ(m_a.runs, 1);
    EXPECT_EQ(microseconds, 7000000);
    EXPECT_EQ(m_scheduler->CountDueTasks(), 0);

    // A removed first entry is dropped, not waited for.
    EXPECT_EQ(m_scheduler->RemoveTask1(&m_b, nullptr), 1);
    m_clock.Advance(10000000);
    EXPECT_EQ(m_scheduler->CountDueTasks(), 0);
    EXPECT_FALSE(m_scheduler->GetTimeToNextTask(&microseconds));
    // Still the value from the earlier call, as there is no next task.
    EXPECT_EQ(microseconds, 7000000);
    EXPECT_EQ(m_scheduler->GetQueueLength(), 0);
    EXPECT_EQ(m_b.runs, 0);
}

TEST_F(SchedulerTest, RemoveTask1AbortsEveryEntryOfTheTask)
{
    Schedule(100, m_a, 1, 10);
    Schedule(200, m_a, 2, 20);
    Schedule(300, m_a, 3, 30);
    Schedule(150, m_b);
    EXPECT_EQ(m_scheduler->RemoveTask1(&m_a, nullptr), 3);
    // Sorted because the order in which one call aborts matching entries is not part of the check.
    std::vector<KeyPair> aborted = m_a.abortKeys;
    std::sort(aborted.begin(), aborted.end());
    EXPECT_EQ(aborted, (std::vector<KeyPair>{{1, 10}, {2, 20}, {3, 30}}));
    EXPECT_FALSE(m_scheduler->FindTask2(&m_a, nullptr));
    EXPECT_TRUE(m_scheduler->FindTask2(&m_b, nullptr));
    EXPECT_EQ(m_scheduler->GetQueueLength(), 4);  // removed entries wait to be dropped
    EXPECT_EQ(m_scheduler->GetNumInvalidItems(), 3);
    // Marked entries no longer match, so a second removal finds nothing and aborts nothing.
    EXPECT_EQ(m_scheduler->RemoveTask1(&m_a, nullptr), 0);

    // By now all four entries are due. The three removed ones are dropped without a run or a
    // second abort.
    m_clock.Advance(1000);
    m_log.clear();
    EXPECT_EQ(m_scheduler->Poll(), SCHEDULER_POLL_RAN);
    EXPECT_EQ(TakeLog(), "run b");
    EXPECT_EQ(m_scheduler->GetQueueLength(), 0);
    EXPECT_EQ(m_scheduler->GetNumInvalidItems(), 0);
    EXPECT_EQ(m_a.aborts, 3);
}

TEST_F(SchedulerTest, RemovalEndsWhenAbortCallbacksScheduleAgain)
{
    // Each abort puts the task back: one removal call must still end, and
    // leave the new entry in place.
    m_a.onAbort = [&](IScheduler* pScheduler) { pScheduler->Schedule(1000, "a", &m_a, nullptr, nullptr, 0, 0); };
    // Two entries are aborted in each of three removals. The first two calls each find two and get
    // two new ones in return. The last runs without the hook and leaves none, so the aborts add up
    // to 6.
    Schedule(1000, m_a);
    Schedule(2000, m_a);
    EXPECT_EQ(m_scheduler->RemoveTask1(&m_a, nullptr), 2);
    EXPECT_EQ(m_scheduler->RemoveAllEntries(), 2);
    EXPECT_TRUE(m_scheduler->FindTask2(&m_a, nullptr));
    m_a.onAbort = nullptr;
    EXPECT_EQ(m_scheduler->RemoveAllEntries(), 2);
    EXPECT_FALSE(m_scheduler->FindTask2(&m_a, nullptr));
    EXPECT_EQ(m_a.aborts, 6);
}

TEST_F(SchedulerTest, EntriesMatchByTaskOrFunctionAndByBothKeys)
{
    // Keys are pointer-wide: two keys that differ only above bit 31 differ.
    const uintptr_t kHighKey = sizeof(uintptr_t) > 4 ? (uintptr_t{1} << (4 * sizeof(uintptr_t))) | 1 : 0x80000001u;
    const uintptr_t logKey = reinterpret_cast<uintptr_t>(&m_log);
    Schedule(100, m_a, 1, 2);
    Schedule(100, m_a, kHighKey, 2);
    ScheduleFunctions(100, 7);
    // This entry has a task and functions, so either one finds it, and both are called when it
    // runs or is aborted.
    m_scheduler->Schedule(100, "both", &m_b, RecordRun, RecordAbort, logKey, 8);
    m_scheduler->Schedule(100, "both", &m_c, RecordRun, nullptr, logKey, 9);

    // Cases with keys go through FindTask1, the others through FindTask2, which ignores keys. The
    // task and the function are alternatives: one match is enough, but then both keys must be
    // equal.
    struct Case {
        IScheduledTask* pTask;
        ScheduledTaskExecuteFunction pExecute;
        bool bWithKeys;
        uintptr_t key1;
        uintptr_t key2;
        bool bFound;
    } cases[] = {
        {&m_a, nullptr, false, 0, 0, true},
        {nullptr, RecordRun, false, 0, 0, true},
        {nullptr, nullptr, false, 0, 0, false},  // null arguments match nothing
        {&m_d, nullptr, false, 0, 0, false},
        {&m_a, nullptr, true, 1, 2, true},
        {&m_a, nullptr, true, 1, 3, false},
        {&m_a, nullptr, true, kHighKey, 2, true},
        {&m_a, nullptr, true, kHighKey + 1, 2, false},
        {nullptr, RecordRun, true, logKey, 8, true},
        {nullptr, RecordRun, true, logKey, 10, false},
        {&m_d, RecordRun, true, logKey, 7, true},  // the function alone matches
        {&m_a, nullptr, true, logKey, 7, false},
    };
    for (const Case& c : cases) {
        const bool bFound = c.bWithKeys ? m_scheduler->FindTask1(c.pTask, c.pExecute, c.key1, c.key2)
                                        : m_scheduler->FindTask2(c.pTask, c.pExecute);
        EXPECT_EQ(bFound, c.bFound) << c.key1 << " " << c.key2;
    }

    EXPECT_FALSE(m_scheduler->RemoveTask2(nullptr, nullptr, 1, 2));
    EXPECT_EQ(m_scheduler->RemoveTask1(nullptr, nullptr), 0);
    // Only the entry with the high key goes, so the same call fails the second time and the entry
    // with key 1 is still found.
    EXPECT_TRUE(m_scheduler->RemoveTask2(&m_a, nullptr, kHighKey, 2));
    EXPECT_FALSE(m_scheduler->RemoveTask2(&m_a, nullptr, kHighKey, 2));
    EXPECT_EQ(m_a.abortKeys, (std::vector<KeyPair>{{kHighKey, 2}}));
    EXPECT_TRUE(m_scheduler->FindTask1(&m_a, nullptr, 1, 2));
    // The task's OnAbort first, then the abort function.
    EXPECT_TRUE(m_scheduler->RemoveTask2(nullptr, RecordRun, logKey, 8));
    EXPECT_EQ(TakeLog(), "abort a, abort b, abort fn 8");

    m_clock.Advance(100);
    EXPECT_EQ(m_scheduler->Poll(), SCHEDULER_POLL_RAN);
    // Entries with equal due times run in schedule order, and within one entry the task runs
    // before the function.
    EXPECT_EQ(TakeLog(), "run a, run fn 7, run c, run fn 9");
}

// Compaction needs at least 10 entries, of which more than half are removed. With 12 entries, 6
// removed ones stay on the heap and a seventh leaves just the 5 valid ones. With 9 entries, even 9
// removed ones stay.
TEST_F(SchedulerTest, CompactionWhenMoreThanHalfOfAtLeastTenAreRemoved)
{
    struct Case {
        int iTotal;
        int iOfA;           // the first entries belong to a, the rest to b
        bool bRemoveOneB;   // then RemoveTask2 of b's first entry
        int iQueueLength;
        int iInvalid;
    } cases[] = {
        {12, 6, false, 12, 6},  // exactly half: kept
        {12, 6, true, 5, 0},    // 7 of 12: compacted at once
        {12, 7, false, 5, 0},   // RemoveTask1 compacts after its removals
        {9, 9, false, 9, 9},    // fewer than 10: never
        {10, 5, true, 4, 0},
        {60, 40, false, 20, 0},
    };
    for (const Case& c : cases) {
        // Each case has its own log, tasks and scheduler, so the clock's advance in one case does
        // not affect the next.
        std::vector<std::string> log;
        CTestTask a("a", &log);
        CTestTask b("b", &log);
        CStickyPtr<CScheduler> scheduler(NewScheduler());
        // Later entries are due earlier, so the heap reorders them.
        for (int i = 0; i < c.iTotal; ++i)
            scheduler->Schedule((c.iTotal - i) * 1000, "x", i < c.iOfA ? &a : &b, nullptr, nullptr, i, 0);
        EXPECT_EQ(scheduler->RemoveTask1(&a, nullptr), c.iOfA);
        if (c.bRemoveOneB) {
            // Entry i has i as key1, so b's first entry has the key iOfA.
            EXPECT_TRUE(scheduler->RemoveTask2(&b, nullptr, c.iOfA, 0));
        }
        EXPECT_EQ(scheduler->GetQueueLength(), c.iQueueLength) << c.iTotal << "/" << c.iOfA;
        EXPECT_EQ(scheduler->GetNumInvalidItems(), c.iInvalid) << c.iTotal << "/" << c.iOfA;

        // What is left still runs in due order.
        m_clock.Advance(c.iTotal * 1000);
        scheduler->Poll();
        // The last entry scheduled is due first, so the keys count down. For 12 entries, 6 of them
        // a's and one of b's removed, that is 11, 10, 9, 8, 7.
        std::vector<KeyPair> expected;
        for (int i = c.iTotal - 1; i >= c.iOfA + (c.bRemoveOneB ? 1 : 0); --i)
            expected.emplace_back(i, 0);
        EXPECT_EQ(b.runKeys, expected);
        EXPECT_EQ(scheduler->GetQueueLength(), 0);
        EXPECT_EQ(scheduler->GetNumInvalidItems(), 0);
    }
}

TEST_F(SchedulerTest, TaskRemovedFromInsideAnotherTask)
{
    // b is due in the same run as a; a removes it before its turn.
    m_a.onExecute = [&](IScheduler* pScheduler, uintptr_t, uintptr_t, bool*) {
        EXPECT_TRUE(pScheduler->RemoveTask2(&m_b, nullptr, 5, 6));
        EXPECT_EQ(pScheduler->RemoveTask1(&m_c, nullptr), 1);
        // Both removed entries are still on the heap, but the running one is not, or this would be
        // 3.
        EXPECT_EQ(pScheduler->GetQueueLength(), 2);
    };
    Schedule(0, m_a);
    Schedule(0, m_b, 5, 6);
    Schedule(5000000, m_c);
    EXPECT_EQ(m_scheduler->Poll(), SCHEDULER_POLL_RAN);
    EXPECT_EQ(TakeLog(), "run a, abort b, abort c");
    EXPECT_EQ(m_b.abortKeys, (std::vector<KeyPair>{{5, 6}}));
    // c was not due for another 5 s, yet it is gone: a removed entry at the top is dropped without
    // waiting for its time.
    EXPECT_EQ(m_scheduler->GetQueueLength(), 0);
    EXPECT_EQ(m_scheduler->GetNumInvalidItems(), 0);
    m_clock.Advance(5000000);
    EXPECT_EQ(m_scheduler->Poll(), SCHEDULER_POLL_IDLE);
    EXPECT_EQ(m_b.runs + m_c.runs, 0);
}

TEST_F(SchedulerTest, TaskRemovesItsOtherEntriesAndReArms)
{
    // The running entry is off the heap: removal sees only the other one.
    m_b.onExecute = [&](IScheduler* pScheduler, uintptr_t, uintptr_t, bool* pbReschedule) {
        // The second run leaves the flag untouched, and the entry ends there, so the flag starts
        // out false for each run.
        if (m_b.runs != 1)
            return;
        EXPECT_EQ(pScheduler->RemoveTask1(&m_b, nullptr), 1);
        EXPECT_FALSE(pScheduler->FindTask2(&m_b, nullptr));
        // Due at once, so d runs in this same poll, while b's new entry waits its full 1000
        // microseconds.
        pScheduler->Schedule(0, "d", &m_d, nullptr, nullptr, 0, 0);
        *pbReschedule = true;
    };
    Schedule(1000, m_b, 1);
    Schedule(5000000, m_b, 2);
    m_clock.Advance(1000);
    EXPECT_EQ(m_scheduler->Poll(), SCHEDULER_POLL_RAN);
    EXPECT_EQ(TakeLog(), "run b, abort b, run d");
    // The re-armed entry is there under its old keys, and the removal inside the run did not
    // affect it.
    EXPECT_TRUE(m_scheduler->FindTask1(&m_b, nullptr, 1, 0));
    EXPECT_FALSE(m_scheduler->FindTask1(&m_b, nullptr, 2, 0));
    m_clock.Advance(1000);
    EXPECT_EQ(m_scheduler->Poll(), SCHEDULER_POLL_RAN);
    EXPECT_EQ(m_b.runs, 2);
    EXPECT_EQ(m_scheduler->GetQueueLength(), 0);  // the removed entry was dropped on reaching the top
}

TEST_F(SchedulerTest, AbortAllAndDestructionAbortEachPendingEntryOnce)
{
    Schedule(300, m_a, 1);
    Schedule(100, m_b, 2);
    ScheduleFunctions(200, 3);
    Schedule(50, m_c, 4);
    // c is aborted here, so AbortAll must drop its marked entry without calling OnAbort again.
    EXPECT_TRUE(m_scheduler->RemoveTask2(&m_c, nullptr, 4, 0));
    m_log.clear();
    EXPECT_EQ(m_scheduler->AbortAll(), 0);
    // The order is that of the due times 100, 200 and 300, not the order of scheduling.
    EXPECT_EQ(TakeLog(), "abort b, abort fn 3, abort a");
    EXPECT_EQ(m_scheduler->GetQueueLength(), 0);
    EXPECT_EQ(m_scheduler->GetNumInvalidItems(), 0);
    EXPECT_EQ(m_c.aborts, 1);

    Schedule(20, m_b);
    Schedule(10, m_a);
    ScheduleFunctions(-1, 5);
    // This drops the only reference, so the scheduler is destroyed now and aborts what is left in
    // due order: -1, 10, 20. TearDown then finds an empty holder.
    m_scheduler.ReleaseHeld();
    EXPECT_EQ(TakeLog(), "abort fn 5, abort a, abort b");
    EXPECT_EQ(m_a.runs + m_b.runs, 0);
}

TEST_F(SchedulerTest, PollNeverWaitsForTheLock)
{
    Schedule(0, m_a);
    Schedule(0, m_b);
    // Another thread holds the lock (inside Schedule, reading the clock).
    m_clock.bHoldNextReading = true;
    std::thread holder([&] { m_scheduler->Schedule(1000000, "c", &m_c, nullptr, nullptr, 0, 0); });
    m_clock.heldReading.Wait(kInfiniteWait);
    // Two tasks are due, but the lock is taken, so the poll gives up and reports that it ran
    // nothing.
    EXPECT_EQ(m_scheduler->Poll(), SCHEDULER_POLL_IDLE);
    EXPECT_EQ(m_a.runs + m_b.runs, 0);
    m_clock.releaseReading.Set();
    holder.join();
    // Both events stay set until reset. Without this the second half would not wait for its
    // thread, nor would that thread be held.
    m_clock.heldReading.Reset();
    m_clock.releaseReading.Reset();

    // The lock turns busy while a runs: the run ends after a, b waits.
    std::thread second;
    // Callbacks run outside the lock, so the new thread can take it here. If the poll still held
    // the lock, that thread would never reach the clock and this wait would not end.
    m_a.onExecute = [&](IScheduler*, uintptr_t, uintptr_t, bool*) {
        m_clock.bHoldNextReading = true;
        second = std::thread([&] { m_scheduler->Schedule(1000000, "d", &m_d, nullptr, nullptr, 0, 0); });
        m_clock.heldReading.Wait(kInfiniteWait);
    };
    // The result tells that something ran, even though the poll had to stop early. The entries c
    // and d are 1 s away and play no part.
    EXPECT_EQ(m_scheduler->Poll(), SCHEDULER_POLL_RAN);
    EXPECT_EQ(TakeLog(), "run a");
    m_clock.releaseReading.Set();
    second.join();
    EXPECT_EQ(m_scheduler->Poll(), SCHEDULER_POLL_RAN);
    EXPECT_EQ(TakeLog(), "run b");
}

TEST_F(SchedulerTest, LongRunsAreLoggedWhenEnabled)
{
    std::vector<std::string> ran;
    // The same 64 tasks run first with logging off and then with it on. The messages are compared
    // only at the end, so any line from the silent pass would show up there.
    for (const bool bEnabled : {false, true}) {
        m_scheduler->SetLongRunLogging(bEnabled);
        for (int i = 0; i < 64; ++i)
            m_scheduler->Schedule(0, "job", nullptr, RecordRun, nullptr, reinterpret_cast<uintptr_t>(&ran), i);
        EXPECT_EQ(m_scheduler->Poll(), SCHEDULER_POLL_RAN);
    }
    // A run of 31 logs nothing.
    for (int i = 0; i < 31; ++i)
        m_scheduler->Schedule(0, "job", nullptr, RecordRun, nullptr, reinterpret_cast<uintptr_t>(&ran), i);
    m_scheduler->Poll();
    // All three polls ran their tasks in full: 64 + 64 + 31.
    EXPECT_EQ(ran.size(), 159u);
    // A line comes after every 32 tasks of one run, and a closing line with the total follows.
    EXPECT_EQ(Joined(m_logger.Messages()),
              "Executing tasks (32) Last is \"job\"., Executing tasks (64) Last is \"job\"., Tasks execution end (64).");
}

TEST_F(SchedulerTest, WriteStatusListsValidEntriesAsFarAsWholeLinesFit)
{
    m_clock.Advance(1234);
    // Scheduled in due order, so the heap array keeps this order.
    Schedule(1500000, m_a, 0, 0, "flush");
    // Removed below, but the entry still has its place on the heap, so the listing goes from [1]
    // to [3].
    ScheduleFunctions(3000000, 9, "gone");
    // One microsecond short of 5 s: this is still printed with three decimals and rounds to 5.000,
    // while exactly 5 s is printed as whole seconds.
    Schedule(4999999, m_b, 0, 0, "almost");
    Schedule(5000000, m_c, 0, 0, "five");
    Schedule(7200000000LL, m_d, 0, 0, "daily");
    ASSERT_TRUE(m_scheduler->RemoveTask2(nullptr, RecordRun, reinterpret_cast<uintptr_t>(&m_log), 9));
    // Times count from the fixture's reset of the time base, not from the clock's starting value.
    // For flush, 1234 + 1500000 gives rt=1501234.
    const std::string head = "Job Entries Heap Time=1234 Removed=1\r\n";
    const std::string lines[] = {
        "[1] flush: 1.500 seconds [rt=1501234]\r\n",
        "[3] almost: 5.000 seconds [rt=5001233]\r\n",
        "[4] five: 5 seconds [rt=5001234]\r\n",
        "[5] daily: 2 hours [rt=7200001234]\r\n",
    };
    const std::string full = head + lines[0] + lines[1] + lines[2] + lines[3];
    // The size includes the terminator, so a text needs one byte more than its length. A line that
    // does not fit in full is left out: with exactly full.size() bytes the last line is missing.
    struct Case {
        size_t size;
        std::string text;
    } cases[] = {
        {0, ""},
        {head.size(), ""},  // no room for the terminator
        {head.size() + 1, head},
        {head.size() + lines[0].size() + 5, head + lines[0]},
        {full.size(), head + lines[0] + lines[1] + lines[2]},
        {full.size() + 1, full},
        {full.size() + 100, full},
    };
    for (const Case& c : cases) {
        // One byte more than the scheduler is told about, filled with x, so that a write past the
        // end shows.
        std::vector<char> buffer(c.size + 1, 'x');
        const int length = m_scheduler->WriteStatus(buffer.data(), static_cast<int>(c.size));
        EXPECT_EQ(length, static_cast<int>(c.text.size())) << c.size;
        // With size 0 not even a terminator is written, so there is no string to read.
        if (c.size > 0) {
            EXPECT_EQ(std::string(buffer.data()), c.text) << c.size;
        }
        EXPECT_EQ(buffer[c.size], 'x') << c.size;
    }
    EXPECT_EQ(m_scheduler->WriteStatus(nullptr, 100), 0);
}

TEST_F(SchedulerTest, WaitWakesForANewFirstTaskOrItsEvent)
{
    // Real time, briefly: the waits are on the event, not the stepping clock.
    CEventObject event;
    // No task is pending and nobody sets the event, so the limit runs out and the result is false.
    EXPECT_FALSE(m_scheduler->Wait(&event, 20));

    std::atomic<uint32_t> waiterID{0};
    bool bWoken = false;
    std::thread waiter([&] {
        waiterID = PlatformGetCurrentThreadId();
        bWoken = m_scheduler->Wait(&event, 600000);
    });
    // The new task must arrive while the waiter is asleep, so this spins until the event names
    // that thread as waiting. The test for 0 covers the time before the waiter has stored its ID.
    while (waiterID == 0 || event.GetWaitingThreadID() != waiterID)
        std::this_thread::yield();
    Schedule(5000000, m_a);  // the new first entry wakes the waiter at once
    waiter.join();
    // A plain bool is enough, as it is read only after the join.
    EXPECT_TRUE(bWoken);
    EXPECT_FALSE(event.Wait(0));  // Wait resets its event

    // Set by its owner: the due tasks run, then the wait ends at once.
    Schedule(0, m_b);
    event.Set();
    // The event is already set, so the long limit does not matter, but b still runs before the
    // call returns.
    EXPECT_TRUE(m_scheduler->Wait(&event, 600000));
    EXPECT_EQ(m_b.runs, 1);
    Schedule(0, m_c);
    EXPECT_FALSE(m_scheduler->Wait(nullptr, 600000));  // nothing to wait on
    EXPECT_EQ(m_c.runs, 1);
    // The stepping clock never moved, so a, due in 5 s, was not reached by any of these waits.
    EXPECT_EQ(m_a.runs, 0);
}

// Has no scheduler interface of its own. CScheduledTaskMethod makes its members callable as tasks,
// and it works on this object by pointer, so the owner must live as long as the entries.
class CMethodOwner {
public:
    void Run(IScheduler*, uintptr_t key1, uintptr_t key2, bool* pbReschedule)
    {
        // Logs the sum to show that both keys arrive.
        calls.push_back("run " + std::to_string(key1 + key2));
        *pbReschedule = calls.size() < 2;
    }
    void Drop(IScheduler*, uintptr_t key1, uintptr_t) { calls.push_back("drop " + std::to_string(key1)); }

    std::vector<std::string> calls;
};

TEST_F(SchedulerTest, ScheduledTaskMethodCallsTheOwnersMembers)
{
    CMethodOwner owner;
    CScheduledTaskMethod<CMethodOwner> withAbort(&owner, &CMethodOwner::Run, &CMethodOwner::Drop);
    CScheduledTaskMethod<CMethodOwner> withoutAbort(&owner, &CMethodOwner::Run);
    m_scheduler->Schedule(0, "method", &withAbort, nullptr, nullptr, 1, 2);
    // Run re-arms after its first call. With delay 0 the entry is due again at once, so this one
    // poll logs "run 3" twice.
    m_scheduler->Poll();
    // The clock stands still, so these two entries stay pending until they are removed.
    m_scheduler->Schedule(10, "method", &withAbort, nullptr, nullptr, 4, 0);
    m_scheduler->Schedule(10, "method", &withoutAbort, nullptr, nullptr, 5, 0);
    EXPECT_EQ(m_scheduler->RemoveTask1(&withAbort, nullptr), 1);
    // Counted as removed like the other, but with no abort method given the owner hears nothing,
    // so there is no "drop 5".
    EXPECT_EQ(m_scheduler->RemoveTask1(&withoutAbort, nullptr), 1);
    EXPECT_EQ(Joined(owner.calls), "run 3, run 3, drop 4");
}

} // namespace
