/*
 * Checks the recursive mutex and its guard: ownership, lock counting, timeouts, hand-over between
 * threads, and the report written when the owner locks again. That report goes to the global
 * logger, which the tests replace for their own scope. One helper keeps the mutex held on a second
 * thread, the other locks it again while the report is being logged. The death tests cover misuse
 * that ends the process, so each runs in a child process.
 */
#include "core/MutualExclusion.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/EventObject.h"
#include "core/MutualExclusionLock.h"
#include "testing/CapturingLogger.h"
#include "platform/Thread.h"

namespace {

// Holds the mutex on another thread until released.
class CForeignHolder {
public:
    explicit CForeignHolder(CMutualExclusion& mutex)
        : m_thread([this, &mutex] {
              mutex.Lock(kInfiniteWait);
              m_locked.Set();
              m_release.Wait(kInfiniteWait);
              mutex.Unlock();
          })
    {
        // Returns only once the thread owns the mutex, so a test can rely on it being held right
        // after construction.
        m_locked.Wait(kInfiniteWait);
    }
    ~CForeignHolder()
    {
        // Release must come before the join, or the thread would wait forever and the join with
        // it.
        m_release.Set();
        m_thread.join();
    }

private:
    // Both events are declared before the thread: members are initialised in declaration order,
    // and the thread uses the events as soon as it starts.
    CEventObject m_locked;
    CEventObject m_release;
    std::thread m_thread;
};

// Takes the same mutex again from inside the logger.
class CRelockingLogger : public CCapturingLogger {
public:
    explicit CRelockingLogger(CMutualExclusion& mutex) : CCapturingLogger(LOG_LEVEL_ERROR), m_mutex(mutex) {}
    void LogFormatV(int iLevel, const char* szFormat, va_list args) override
    {
        // Runs while the owner's second lock is being reported, so this is a further lock by the
        // same thread and could itself cause a report.
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        CCapturingLogger::LogFormatV(iLevel, szFormat, args);
    }

private:
    CMutualExclusion& m_mutex;
};

} // namespace

TEST(MutualExclusion, RelockByOwnerIsAllowedAndLoggedOnce)
{
    CCapturingLogger logger(LOG_LEVEL_ERROR);
    CGlobalLoggerScope scope(&logger);
    CMutualExclusion mutex;
    EXPECT_FALSE(mutex.IsLocked());
    EXPECT_TRUE(mutex.Lock(kInfiniteWait));
    EXPECT_TRUE(mutex.IsLockedByCurrentThread());
    EXPECT_TRUE(mutex.Lock(kInfiniteWait));
    // Both locks count although only the second is reported, so two unlocks are needed before the
    // mutex is free.
    EXPECT_EQ(mutex.GetLockCount(), 2);
    const auto messages = logger.Messages();
    ASSERT_EQ(messages.size(), 1u);
    const std::string expectedStart =
        "Thread Relocking Error [count=1]\r\nME::Lock m_dwLockingThreadID=";
    EXPECT_EQ(messages[0].substr(0, expectedStart.size()), expectedStart);
    EXPECT_NE(messages[0].find("\r\n\r\n"), std::string::npos);  // chain's CR LF, then the message's
    EXPECT_TRUE(mutex.Unlock());
    EXPECT_TRUE(mutex.IsLocked());
    EXPECT_TRUE(mutex.Unlock());
    EXPECT_FALSE(mutex.IsLocked());
    EXPECT_EQ(mutex.GetLockingThreadID(), 0xFFFFFFFFu);
}

TEST(MutualExclusion, RelockWithoutLoggerOrAboveLevelIsSilent)
{
    // One level above the report's own, so the logger is present but the report is filtered out.
    CCapturingLogger logger(LOG_LEVEL_ERROR + 1);
    CGlobalLoggerScope scope(&logger);
    CMutualExclusion mutex;
    CMutualExclusionLock first(mutex, kInfiniteWait);
    CMutualExclusionLock second(mutex, kInfiniteWait);
    EXPECT_TRUE(second.IsLocked());
    EXPECT_TRUE(logger.Messages().empty());
}

TEST(MutualExclusion, RelockReportInsideTheLoggerDoesNotRecurse)
{
    CMutualExclusion mutex;
    CRelockingLogger logger(mutex);
    CGlobalLoggerScope scope(&logger);
    CMutualExclusionLock first(mutex, kInfiniteWait);
    CMutualExclusionLock second(mutex, kInfiniteWait);
    // One message shows that the lock inside the logger was not reported again. The count is 2
    // because the logger's guard has already given its lock back.
    EXPECT_EQ(logger.Messages().size(), 1u);
    EXPECT_EQ(mutex.GetLockCount(), 2);
}

TEST(MutualExclusion, BusyMutexTimesOut)
{
    CMutualExclusion mutex;
    CForeignHolder holder(mutex);
    EXPECT_TRUE(mutex.IsLocked());
    EXPECT_FALSE(mutex.IsLockedByCurrentThread());
    EXPECT_FALSE(mutex.Lock(0));
    EXPECT_FALSE(mutex.Lock(20));
    {
        // A guard whose lock timed out does not unlock.
        CMutualExclusionLock lock(mutex, 0);
        EXPECT_FALSE(lock.IsLocked());
        lock.Unlock();
    }
    EXPECT_TRUE(mutex.IsLocked());
    EXPECT_NE(mutex.GetLockingThreadID(), PlatformGetCurrentThreadId());
}

TEST(MutualExclusion, WaiterGetsTheMutexWhenReleased)
{
    CMutualExclusion mutex;
    CMutualExclusionLock lock(mutex, kInfiniteWait);
    bool bTaken = false;
    CEventObject waiting;
    std::thread waiter([&] {
        // Signals before locking, so the main thread may unlock before this one begins to wait;
        // the lock succeeds in either order.
        waiting.Set();
        CMutualExclusionLock inner(mutex, kInfiniteWait);
        bTaken = inner.IsLocked();
    });
    waiting.Wait(kInfiniteWait);
    lock.Unlock();
    waiter.join();
    EXPECT_TRUE(bTaken);
    EXPECT_FALSE(mutex.IsLocked());
    // An unlocked guard can take its mutex again, here without waiting because the other thread
    // has finished.
    EXPECT_TRUE(lock.Relock(0));
    EXPECT_TRUE(lock.Relock(0));  // already held: no second lock
    EXPECT_EQ(mutex.GetLockCount(), 1);
}

TEST(MutualExclusionDeathTest, UnlockByAnotherThreadIsFatal)
{
    // The threadsafe style starts the test program afresh for the child instead of only forking,
    // which matters because other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            CMutualExclusion mutex;
            CForeignHolder holder(mutex);
            mutex.Unlock();
        },
        testing::ExitedWithCode(1), "m_dwLockingThreadID == ::GetCurrentThreadId\\(\\)");
}

TEST(MutualExclusionDeathTest, DestroyingAHeldMutexIsAFatalStateReport)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit code 1 and the text on standard error must both match; the 1 in parentheses is the lock
    // count.
    EXPECT_EXIT(
        {
            auto* pMutex = new CMutualExclusion();
            pMutex->Lock(kInfiniteWait);
            delete pMutex;
        },
        testing::ExitedWithCode(1), "6\\.6\\.0\\.0\r\nMutex is locked \\(1\\) by thread [1-9][0-9]*\r\n");
}
