/*
 * Runs a CSchedulerPollingThread against a real scheduler in real time and checks starting,
 * stopping, joining and restarting it, and who keeps it alive meanwhile. Tasks run on the polling
 * thread and report through events, on which the test thread waits before it looks at results.
 * Lifetime is checked in two ways: by reading reference counts, and by an event that the thread
 * object sets from its destructor. Both the thread object and its scheduler are counted, and a
 * running body holds a reference to each.
 */
#include "core/SchedulerPollingThread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "core/AutoDeleteObject.h"
#include "core/EventObject.h"
#include "core/Scheduler.h"
#include "core/StickyHolder.h"
#include "platform/Thread.h"

namespace {

// Bounds the waits for the other thread; never reached when things work.
constexpr uint32_t kGenerousLimit = 20000;

// Reads the count by adding a reference and dropping it again. The caller must hold a reference:
// with a count of 0 the Release here would delete the object.
int References(ISticky* pObject)
{
    const int iCount = pObject->AddRef() - 1;
    pObject->Release();
    return iCount;
}

// Records where it ran and signals; key1 is the record.
struct SRunRecord {
    CEventObject ran;
    std::atomic<int> runs{0};
    std::atomic<uint32_t> dwThreadID{0};
    std::string threadName;
};

// Runs on the polling thread. The event is set last because the test reads threadName, which is
// not atomic, as soon as its wait ends.
void RecordThreadRun(IScheduler*, uintptr_t key1, uintptr_t, bool*)
{
    SRunRecord* pRecord = reinterpret_cast<SRunRecord*>(key1);
    // On Linux a thread name has at most 16 bytes, terminator included.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    pRecord->threadName = name;
    pRecord->dwThreadID = PlatformGetCurrentThreadId();
    ++pRecord->runs;
    pRecord->ran.Set();
}

// The delay is in microseconds. No abort function is passed, so an entry that is dropped without
// running never touches its record, even if the record is already gone.
void ScheduleRecord(IScheduler* pScheduler, int64_t delay, SRunRecord& record)
{
    pScheduler->Schedule(delay, "record", nullptr, RecordThreadRun, nullptr, reinterpret_cast<uintptr_t>(&record), 0);
}

// Tells the test when the object is gone.
class CObservedPollingThread : public CSchedulerPollingThread {
public:
    // The event must outlive this object, which may be deleted on the polling thread.
    explicit CObservedPollingThread(CEventObject* pDestroyed) : m_pDestroyed(pDestroyed) {}

protected:
    ~CObservedPollingThread() override { m_pDestroyed->Set(); }

private:
    CEventObject* m_pDestroyed;
};

using CCountedPollingThread = AutoDeleteThreadObjectImpl<CObservedPollingThread>;

// Members are destroyed in reverse order: the reference to the thread object goes first, then the
// event its destructor sets, then the scheduler.
class SchedulerPollingThreadTest : public ::testing::Test {
protected:
    CStickyPtr<CScheduler> m_scheduler{new AutoDeleteThreadObjectImpl<CScheduler>()};
    CEventObject m_destroyed;
    CStickyPtr<CSchedulerPollingThread> m_thread{new CCountedPollingThread(&m_destroyed)};
};

TEST_F(SchedulerPollingThreadTest, NullSchedulerStartsNothing)
{
    EXPECT_FALSE(m_thread->Start("storage", nullptr));
    EXPECT_FALSE(m_thread->IsRunning());
    EXPECT_FALSE(m_thread->Join());
    // Only the fixture's reference is left, so the refused start kept none.
    EXPECT_EQ(References(m_thread.Get()), 1);
}

TEST_F(SchedulerPollingThreadTest, RunsDueTasksOnItsNamedThread)
{
    SRunRecord record;
    ScheduleRecord(m_scheduler.Get(), 20000, record);  // 20 ms of real time
    ASSERT_TRUE(m_thread->Start("storage", m_scheduler.Get()));
    // One reference is the fixture's, the other was taken by Start.
    EXPECT_EQ(References(m_scheduler.Get()), 2);
    ASSERT_TRUE(record.ran.Wait(kGenerousLimit));
    EXPECT_EQ(record.threadName, "storage");
    EXPECT_NE(record.dwThreadID.load(), PlatformGetCurrentThreadId());

    // A task scheduled while the thread sleeps becomes first and wakes it.
    SRunRecord later;
    ScheduleRecord(m_scheduler.Get(), 0, later);
    ASSERT_TRUE(later.ran.Wait(kGenerousLimit));
    m_thread->Stop();
    EXPECT_TRUE(m_thread->Join());
    EXPECT_FALSE(m_thread->IsRunning());
}

TEST_F(SchedulerPollingThreadTest, SecondStartIsIgnoredWhileRunning)
{
    CStickyPtr<CScheduler> other(new AutoDeleteThreadObjectImpl<CScheduler>());
    SRunRecord onOther;
    ScheduleRecord(other.Get(), 0, onOther);
    SRunRecord first;
    ScheduleRecord(m_scheduler.Get(), 0, first);
    ASSERT_TRUE(m_thread->Start("storage", m_scheduler.Get()));
    ASSERT_TRUE(first.ran.Wait(kGenerousLimit));
    const uint32_t dwThreadID = m_thread->GetThreadID();
    // The call reports success because a thread is running, but it neither switches to the other
    // scheduler nor takes a reference to it.
    EXPECT_TRUE(m_thread->Start("storage", other.Get()));
    EXPECT_EQ(References(other.Get()), 1);
    EXPECT_EQ(m_thread->GetThreadID(), dwThreadID);

    SRunRecord second;
    ScheduleRecord(m_scheduler.Get(), 0, second);
    ASSERT_TRUE(second.ran.Wait(kGenerousLimit));
    EXPECT_EQ(second.dwThreadID.load(), first.dwThreadID.load());
    m_thread->Stop();
    EXPECT_TRUE(m_thread->Join());
    // The entry on the other scheduler was due all along, so any polling there would have run it.
    EXPECT_EQ(onOther.runs.load(), 0);
}

TEST_F(SchedulerPollingThreadTest, StopEndsTheWaitAtOnce)
{
    SRunRecord started;
    SRunRecord farAhead;
    ScheduleRecord(m_scheduler.Get(), 0, started);
    // With this entry first in the queue, the thread has a long wait for Stop to interrupt.
    ScheduleRecord(m_scheduler.Get(), 10000000, farAhead);  // 10 s
    ASSERT_TRUE(m_thread->Start("storage", m_scheduler.Get()));
    ASSERT_TRUE(started.ran.Wait(kGenerousLimit));
    m_thread->Stop();
    // Had Stop not woken it, the join would last until the task ran.
    EXPECT_TRUE(m_thread->Join());
    EXPECT_EQ(farAhead.runs.load(), 0);
    EXPECT_EQ(m_scheduler->GetQueueLength(), 1);  // still pending on the scheduler
    EXPECT_EQ(References(m_thread.Get()), 1);     // the body dropped its reference
}

TEST_F(SchedulerPollingThreadTest, StopBeforeTheBodyRunsEndsItAtOnce)
{
    SRunRecord record;
    ScheduleRecord(m_scheduler.Get(), 0, record);
    ASSERT_TRUE(m_thread->Start("storage", m_scheduler.Get()));
    // Nothing orders this against the new thread's first poll, so the task may or may not run and
    // the test does not check the record.
    m_thread->Stop();
    EXPECT_TRUE(m_thread->Join());
    EXPECT_FALSE(m_thread->IsRunning());
}

// Called from a task on the polling thread itself, so Stop has to return without waiting for the
// body to end.
void StopThread(IScheduler*, uintptr_t key1, uintptr_t, bool*)
{
    reinterpret_cast<CSchedulerPollingThread*>(key1)->Stop();
}

TEST_F(SchedulerPollingThreadTest, ReleaseRightAfterStartKeepsTheObjectForItsBody)
{
    // A plain pointer that adds no reference, since m_thread is emptied below. The task can use it
    // because the body holds its own reference while it runs tasks.
    CSchedulerPollingThread* pThread = m_thread.Get();
    m_scheduler->Schedule(1000, "stop", nullptr, StopThread, nullptr, reinterpret_cast<uintptr_t>(pThread), 0);
    ASSERT_TRUE(pThread->Start("storage", m_scheduler.Get()));
    m_thread.ReleaseHeld();  // the owner's only reference
    // The body runs, stops itself and frees the object last.
    EXPECT_TRUE(m_destroyed.Wait(kGenerousLimit));
}

// Keeps the polling thread inside a task until the test opens the gate.
void WaitForGate(IScheduler*, uintptr_t key1, uintptr_t, bool*)
{
    reinterpret_cast<CEventObject*>(key1)->Wait(kGenerousLimit);
}

TEST_F(SchedulerPollingThreadTest, ReleaseRightAfterStopKeepsTheObjectUntilTheBodyReturns)
{
    CEventObject gate;
    SRunRecord inTask;
    ScheduleRecord(m_scheduler.Get(), 0, inTask);
    // Due after the record's task, so once that one has reported, this is the next to run.
    m_scheduler->Schedule(0, "gate", nullptr, WaitForGate, nullptr, reinterpret_cast<uintptr_t>(&gate), 0);
    ASSERT_TRUE(m_thread->Start("storage", m_scheduler.Get()));
    ASSERT_TRUE(inTask.ran.Wait(kGenerousLimit));
    m_thread->Stop();
    m_thread.ReleaseHeld();
    EXPECT_FALSE(m_destroyed.Wait(0));  // the body is still inside the gate task
    gate.Set();
    EXPECT_TRUE(m_destroyed.Wait(kGenerousLimit));
}

TEST_F(SchedulerPollingThreadTest, FailedStartDropsItsReferences)
{
    PlatformFailThreadStartsForTesting(EAGAIN);
    const bool bStarted = m_thread->Start("storage", m_scheduler.Get());
    // The hook is cleared before anything is checked, so a failing check cannot leave it on for
    // later tests.
    PlatformFailThreadStartsForTesting(0);
    EXPECT_FALSE(bStarted);
    EXPECT_FALSE(m_thread->IsRunning());
    EXPECT_EQ(References(m_thread.Get()), 1);

    SRunRecord record;
    ScheduleRecord(m_scheduler.Get(), 0, record);
    // The same object can be started again after a failed start.
    ASSERT_TRUE(m_thread->Start("storage", m_scheduler.Get()));
    ASSERT_TRUE(record.ran.Wait(kGenerousLimit));
    m_thread->Stop();
    EXPECT_TRUE(m_thread->Join());
}

TEST_F(SchedulerPollingThreadTest, RestartRightAfterStopMovesToAnotherScheduler)
{
    CStickyPtr<CScheduler> other(new AutoDeleteThreadObjectImpl<CScheduler>());
    SRunRecord first;
    ScheduleRecord(m_scheduler.Get(), 0, first);
    ASSERT_TRUE(m_thread->Start("storage", m_scheduler.Get()));
    ASSERT_TRUE(first.ran.Wait(kGenerousLimit));
    m_thread->Stop();
    // No wait for the old body: Start sees to it that only one body runs.
    SRunRecord onOther;
    ScheduleRecord(other.Get(), 0, onOther);
    ASSERT_TRUE(m_thread->Start("storage2", other.Get()));
    ASSERT_TRUE(onOther.ran.Wait(kGenerousLimit));
    EXPECT_EQ(onOther.threadName, "storage2");
    // The old body's reference is gone, while the new scheduler is held by the test and by the
    // thread.
    EXPECT_EQ(References(m_scheduler.Get()), 1);
    EXPECT_EQ(References(other.Get()), 2);
    m_thread->Stop();
    EXPECT_TRUE(m_thread->Join());
}

} // namespace
