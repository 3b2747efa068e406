/*
 * Runs a sending thread through start, scheduling, stop and release, and checks which thread runs
 * its tasks and that the object is destroyed in the end. The tests get their object from
 * NewThread, whose derived type sets an event in its destructor. Each task finds its target
 * through an integer key that the callback casts back to a record or counter on the test's stack,
 * so that target has to outlive the task. After Stop, a test either joins the thread or gives up
 * its reference and waits for the destruction event.
 */
#include "streams/SendingContextThread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/EventObject.h"
#include "core/IScheduler.h"
#include "core/StickyHolder.h"

namespace {

constexpr uint32_t kGenerousLimit = 20000;

struct SRun {
    CEventObject ran;
    std::atomic<int> runs{0};
    std::string threadName;
};

void RecordRun(IScheduler*, uintptr_t key1, uintptr_t, bool*)
{
    SRun* pRun = reinterpret_cast<SRun*>(key1);
    // Linux thread names hold at most 15 characters plus the terminating zero, so 16 bytes are
    // enough; "Sending Thread" takes 14.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    pRun->threadName = name;
    ++pRun->runs;
    // The event is set last: threadName has no lock, and the test reads it only after Wait has
    // returned.
    pRun->ran.Set();
}

void CountRun(IScheduler*, uintptr_t key1, uintptr_t, bool*)
{
    ++*reinterpret_cast<std::atomic<int>*>(key1);
}

// Tells the test when the object is gone.
class CObservedSendingThread : public CSendingContextThread {
public:
    explicit CObservedSendingThread(CEventObject* pDestroyed) : m_pDestroyed(pDestroyed) {}

protected:
    ~CObservedSendingThread() override { m_pDestroyed->Set(); }

private:
    CEventObject* m_pDestroyed;
};

CSendingContextThread* NewThread(CEventObject* pDestroyed)
{
    return new AutoDeleteThreadObjectImpl<CObservedSendingThread>(pDestroyed);
}

IScheduler* SchedulerOf(CSendingContextThread* pThread)
{
    int32_t iValue = -1;
    return pThread->GetScheduler(iValue);
}

}  // namespace

TEST(SendingContextThreadTest, AskingTwiceGivesTheSameSchedulerAndTheOutValueZero)
{
    CEventObject destroyed;
    CStickyPtr<CSendingContextThread> thread(NewThread(&destroyed));
    int32_t iFirst = -1;
    // The two out values start at -1 and 5, so a 0 in both shows that each call wrote its own.
    int32_t iSecond = 5;
    IScheduler* pFirst = thread->GetScheduler(iFirst);
    IScheduler* pSecond = thread->GetScheduler(iSecond);
    ASSERT_NE(pFirst, nullptr);
    EXPECT_EQ(pFirst, pSecond);
    EXPECT_EQ(iFirst, 0);
    EXPECT_EQ(iSecond, 0);
}

TEST(SendingContextThreadTest, ATaskScheduledFromAnotherThreadRunsOnTheSendingThread)
{
    CEventObject destroyed;
    CStickyPtr<CSendingContextThread> thread(NewThread(&destroyed));
    ASSERT_TRUE(thread->Start());
    SRun run;
    std::thread poller([&] {
        SchedulerOf(thread.Get())->Schedule(0, "record", nullptr, RecordRun, nullptr,
                                            reinterpret_cast<uintptr_t>(&run), 0);
    });
    poller.join();
    ASSERT_TRUE(run.ran.Wait(kGenerousLimit));
    EXPECT_EQ(run.threadName, "Sending Thread");
    EXPECT_EQ(run.runs.load(), 1);
    thread->Stop();
    EXPECT_TRUE(thread->Join());
}

TEST(SendingContextThreadTest, StopOnAnEmptySchedulerEndsTheThread)
{
    CEventObject destroyed;
    CStickyPtr<CSendingContextThread> thread(NewThread(&destroyed));
    ASSERT_TRUE(thread->Start());
    ASSERT_TRUE(thread->IsRunning());
    thread->Stop();
    EXPECT_FALSE(thread->IsRunning());
    int iExitCode = -1;
    ASSERT_TRUE(thread->Join(&iExitCode));
    EXPECT_EQ(iExitCode, 0);
}

TEST(SendingContextThreadTest, ReleasingRightAfterStopLeavesTheBodyItsObject)
{
    CEventObject destroyed;
    CSendingContextThread* pThread = NewThread(&destroyed);
    pThread->AddRef();
    ASSERT_TRUE(pThread->Start());
    pThread->Stop();
    // The body still holds its own reference and may still be waiting.
    pThread->Release();
    // This wait also keeps the event on the stack until the destructor has set it.
    EXPECT_TRUE(destroyed.Wait(kGenerousLimit));
}

// Rounds of start, schedule from several threads, stop and release at once.
TEST(SendingContextThreadStress, ScheduleStopAndReleaseRounds)
{
    constexpr int kRounds = 40;
    constexpr int kSchedulers = 3;
    constexpr int kTasksEach = 50;
    for (int iRound = 0; iRound < kRounds; ++iRound) {
        CEventObject destroyed;
        std::atomic<int> runs{0};
        CSendingContextThread* pThread = NewThread(&destroyed);
        pThread->AddRef();
        ASSERT_TRUE(pThread->Start());
        IScheduler* pScheduler = SchedulerOf(pThread);
        std::vector<std::thread> schedulers;
        for (int i = 0; i < kSchedulers; ++i)
            schedulers.emplace_back([&] {
                // k = 0, 3 .. 48 makes 17 tasks that pass 0, and the other 33 pass 1000.
                for (int k = 0; k < kTasksEach; ++k)
                    pScheduler->Schedule(k % 3 == 0 ? 0 : 1000, "count", nullptr, CountRun, nullptr,
                                         reinterpret_cast<uintptr_t>(&runs), 0);
            });
        // All callers are joined before Stop and Release, so none of them still uses the raw
        // scheduler pointer once the reference is given up.
        for (std::thread& t : schedulers)
            t.join();
        // Let part of the work run, sometimes none of it.
        if (iRound % 2 == 0)
            while (runs.load() == 0)
                std::this_thread::yield();
        pThread->Stop();
        pThread->Release();
        ASSERT_TRUE(destroyed.Wait(kGenerousLimit));
        // 3 * 50 = 150 is only an upper bound, because tasks may still be waiting at Stop. A
        // higher count would mean that some task ran twice.
        EXPECT_LE(runs.load(), kSchedulers * kTasksEach);
    }
}
