/*
 * Tests a readers-writer lock through scripted runs, one forced timing, a death test and a stress
 * run. A script gives each step to one of three actor threads, then compares the lock's counts and
 * the step's result with the expected row. Because an actor runs its operation on its own thread,
 * the script can carry on while that operation is still blocked in the lock. The forced timing
 * instead reads a writer's trace frames to see where it stands and holds the lock's counts mutex
 * to stop it there.
 */
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/SimpleThread.h"
#include "plugins/mediadeck/ReadWriteLock.h"

// Holds the lock's counts mutex from the test, as a thread between two of
// the lock's steps does.
class CReadWriteLockTestAccess {
public:
    // The timeout test calls Unlock on the lock from the same thread while it holds this mutex, so
    // holding it must not make that thread block itself.
    static bool LockCounts(CReadWriteLock& lock) { return lock.m_countsLock.Lock(kInfiniteWait); }
    static void UnlockCounts(CReadWriteLock& lock) { lock.m_countsLock.Unlock(); }
};

namespace {

// A thread that runs one lock operation at a time on command, so a script
// can tell an operation that returned from one that waits.
class CLockActor {
public:
    explicit CLockActor(CReadWriteLock& lock) : m_lock(lock), m_thread([this] { Run(); }) {}
    // The empty operation wakes Run once more, and Run looks at m_bQuit only when no operation is
    // left. The join waits for an operation still blocked in the lock, so a script must let every
    // actor go before it ends.
    ~CLockActor()
    {
        Post([] { return 0; });
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_bQuit = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    // Call this only once the previous operation has returned; otherwise that one's late result
    // would be taken for the new one's. Clearing the result under the same mutex keeps Await from
    // seeing an old value.
    void Post(std::function<int()> operation)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_operation = std::move(operation);
        m_result.reset();
        m_changed.notify_all();
    }
    // The result of the last operation, waiting for it.
    std::optional<int> Await()
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        // An operation stuck for 60 seconds gives an empty optional, which the script reports as a
        // failure.
        m_changed.wait_for(guard, std::chrono::seconds(60), [&] { return m_result.has_value(); });
        return m_result;
    }
    bool HasReturned()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_result.has_value();
    }
    CReadWriteLock& Lock() { return m_lock; }

private:
    void Run()
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        for (;;) {
            m_changed.wait(guard, [&] { return m_operation != nullptr || m_bQuit; });
            if (m_operation == nullptr)
                return;
            std::function<int()> operation = std::move(m_operation);
            // A moved-from std::function has an unspecified state, so it is emptied explicitly;
            // the wait above tests it for null.
            m_operation = nullptr;
            // The operation may block in the lock for long, and Await and HasReturned need m_mutex
            // meanwhile.
            guard.unlock();
            const int iResult = operation();
            guard.lock();
            m_result = iResult;
            m_changed.notify_all();
        }
    }

    CReadWriteLock& m_lock;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::function<int()> m_operation;
    std::optional<int> m_result;
    bool m_bQuit = false;
    // Declared last, so the mutex, the condition variable and the fields above exist before Run
    // starts to use them.
    std::thread m_thread;
};

// kAwait starts nothing: it collects the result of an operation that an earlier step left waiting.
enum ELockOperation { kShared, kSharedNoWait, kExclusive, kUnlock, kOwns, kAwait };
constexpr int kWaits = -1;

struct SLockStep {
    int iActor;
    ELockOperation operation;
    int iExpected;  // 1 true, 0 false, kWaits: the operation is left waiting
    // The counts expected once the step has settled. {1, kExclusive, kWaits, 0, 1, 1} means actor
    // 1 asks for exclusive access and stays waiting, with no pending reader, one active reader and
    // one pending writer. An exclusive holder appears in none of the three.
    int iPendingReaders, iActiveReaders, iPendingWriters;
};

struct SLockScript {
    const char* szName;
    std::vector<SLockStep> steps;
};

std::function<int()> OperationOf(CReadWriteLock& lock, ELockOperation operation)
{
    switch (operation) {
    case kShared:
        return [&lock] { return static_cast<int>(lock.LockShared(kInfiniteWait)); };
    case kSharedNoWait:
        return [&lock] { return static_cast<int>(lock.LockShared(0)); };
    case kExclusive:
        return [&lock] { return static_cast<int>(lock.LockExclusive(kInfiniteWait)); };
    case kUnlock:
        // Unlock has no result, so 1 stands for having returned.
        return [&lock] {
            lock.Unlock();
            return 1;
        };
    default:
        return [&lock] { return static_cast<int>(lock.IsLockedByCurrentThread()); };
    }
}

bool CountsReach(CReadWriteLock& lock, const SLockStep& step)
{
    // Polls because a blocked operation changes the counts on its own thread at its own time. The
    // three are read one after another, not as one snapshot, so a script row must describe a state
    // that lasts.
    for (int i = 0; i < 60000000; ++i) {
        if (lock.GetPendingReaders() == step.iPendingReaders && lock.GetActiveReaders() == step.iActiveReaders &&
            lock.GetPendingWriters() == step.iPendingWriters)
            return true;
        std::this_thread::yield();
    }
    return false;
}

void RunLockScript(const SLockScript& script)
{
    SCOPED_TRACE(script.szName);
    // Declared before the actors, so it is destroyed after their threads have been joined.
    CReadWriteLock lock;
    std::vector<std::unique_ptr<CLockActor>> actors;
    for (int i = 0; i < 3; ++i)
        actors.push_back(std::make_unique<CLockActor>(lock));
    std::vector<bool> waiting(actors.size(), false);
    for (size_t i = 0; i < script.steps.size(); ++i) {
        const SLockStep& step = script.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        CLockActor& actor = *actors[static_cast<size_t>(step.iActor)];
        if (step.operation != kAwait)
            actor.Post(OperationOf(lock, step.operation));
        if (step.iExpected == kWaits) {
            // Counted as waiting: it cannot return before another step.
            ASSERT_TRUE(CountsReach(lock, step));
            waiting[static_cast<size_t>(step.iActor)] = true;
        } else {
            const std::optional<int> result = actor.Await();
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(*result, step.iExpected);
            waiting[static_cast<size_t>(step.iActor)] = false;
            ASSERT_TRUE(CountsReach(lock, step));
        }
        // Only the step before an awaited one may let a waiting actor go.
        if (step.operation == kAwait || step.iExpected == kWaits) {
            // Skipped after an unlock: in step 3 of the first script actor 1 is still marked as
            // waiting, though it may already hold the lock and have returned.
            for (size_t a = 0; a < actors.size(); ++a)
                EXPECT_FALSE(waiting[a] && actors[a]->HasReturned()) << "actor " << a << " got past its wait";
        }
    }
}

// Makes a single timed attempt at exclusive access. It never unlocks, so the test relies on the
// attempt failing.
class CTimedWriter : public CSimpleThread {
public:
    CTimedWriter(CReadWriteLock& lock, uint32_t dwMilliseconds) : m_lock(lock), m_dwMilliseconds(dwMilliseconds) {}
    int ThreadMain(uintptr_t) override
    {
        m_iResult = m_lock.LockExclusive(m_dwMilliseconds) ? 1 : 0;
        return 0;
    }
    // -1 until LockExclusive has returned, then 1 or 0; the test reads it while the thread runs.
    std::atomic<int> m_iResult{-1};

private:
    CReadWriteLock& m_lock;
    uint32_t m_dwMilliseconds;
};

// The stage a thread shows in the frame of the tag, and whether it waits
// inside that stage on a mutex (the frame inside it).
bool ThreadShowsStage(const CSimpleThread& thread, const char* szTag, const char* szStage, bool bWaitingOnMutex)
{
    const STraceFrame* pFrame = thread.GetRootFrame();
    // Walks from the outermost frame inwards. The watched thread changes its frames meanwhile,
    // hence the acquire loads.
    while (pFrame != nullptr && (pFrame->szTag == nullptr || std::strcmp(pFrame->szTag, szTag) != 0))
        pFrame = __atomic_load_n(&pFrame->pInner, __ATOMIC_ACQUIRE);
    if (pFrame == nullptr)
        return false;
    for (const STraceVariable* p = pFrame->pFirstVariable; p != nullptr; p = p->pNext) {
        if (std::strcmp(p->szName, "szStage") != 0)
            continue;
        // pValue points at the watched thread's own variable, so each call sees the stage it has
        // reached by now.
        const char* szShown = __atomic_load_n(static_cast<const char* const*>(p->pValue), __ATOMIC_ACQUIRE);
        if (szShown == nullptr || std::strcmp(szShown, szStage) != 0)
            return false;
        const STraceFrame* pInner = __atomic_load_n(&pFrame->pInner, __ATOMIC_ACQUIRE);
        return !bWaitingOnMutex || (pInner != nullptr && std::strcmp(pInner->szTag, "ME::Lock") == 0);
    }
    return false;
}

template <class Condition>
bool SpinUntil(Condition condition)
{
    for (int i = 0; i < 60000000; ++i) {
        if (condition())
            return true;
        std::this_thread::yield();
    }
    return false;
}

}  // namespace

// In the first script actor 2 must wait although only a reader is active, because actor 1 is
// already waiting to write. In the third, a refused no-wait reader leaves no pending count behind.
// Holding the lock shared does not count as owning it, so kOwns then gives 0.
TEST(ReadWriteLock, ScriptsOfReadersAndWritersGoAsTheLockPrefersWriters)
{
    const SLockScript scripts[] = {
        {"a waiting writer keeps a new reader out",
         {{0, kShared, 1, 0, 1, 0},
          {1, kExclusive, kWaits, 0, 1, 1},
          {2, kShared, kWaits, 1, 1, 1},
          {0, kUnlock, 1, 1, 0, 0},
          {1, kAwait, 1, 1, 0, 0},
          {1, kOwns, 1, 1, 0, 0},
          {0, kOwns, 0, 1, 0, 0},
          {1, kUnlock, 1, 0, 1, 0},
          {2, kAwait, 1, 0, 1, 0},
          {2, kOwns, 0, 0, 1, 0},
          {2, kUnlock, 1, 0, 0, 0}}},
        {"a second writer takes over without readers between",
         {{0, kExclusive, 1, 0, 0, 0},
          {1, kExclusive, kWaits, 0, 0, 1},
          {2, kShared, kWaits, 1, 0, 1},
          {0, kUnlock, 1, 1, 0, 0},
          {1, kAwait, 1, 1, 0, 0},
          {1, kOwns, 1, 1, 0, 0},
          {0, kOwns, 0, 1, 0, 0},
          {1, kUnlock, 1, 0, 1, 0},
          {2, kAwait, 1, 0, 1, 0},
          {2, kUnlock, 1, 0, 0, 0}}},
        {"a reader that may not wait finds a writer",
         {{0, kExclusive, 1, 0, 0, 0},
          {1, kSharedNoWait, 0, 0, 0, 0},
          {1, kOwns, 0, 0, 0, 0},
          {0, kUnlock, 1, 0, 0, 0},
          {1, kSharedNoWait, 1, 0, 1, 0},
          {1, kUnlock, 1, 0, 0, 0}}},
    };
    for (const SLockScript& script : scripts)
        RunLockScript(script);
}

// A writer whose wait for the writers mutex timed out while the holder
// unlocked with that writer still pending leaves the lock free for readers.
TEST(ReadWriteLock, AWriterThatTimesOutAsTheHolderLeavesDoesNotShutReadersOut)
{
    CReadWriteLock lock;
    ASSERT_TRUE(lock.LockExclusive(kInfiniteWait));
    bool bCaught = false;
    // An attempt misses if the writer returns before it is seen waiting for the counts; the lock
    // is then still held here and the next attempt starts from the same state.
    for (int iAttempt = 0; iAttempt < 20 && !bCaught; ++iAttempt) {
        CTimedWriter writer(lock, 300);
        ASSERT_TRUE(writer.Start("timed writer", 0));
        ASSERT_TRUE(SpinUntil([&] { return ThreadShowsStage(writer, "RWL::LX", "lock writers", false); }));
        // Taken while the writer still waits for the writers mutex, so that after its timeout it
        // cannot take itself off the pending count.
        ASSERT_TRUE(CReadWriteLockTestAccess::LockCounts(lock));
        // The writer's time runs out; it then waits for the counts.
        if (SpinUntil([&] {
                return writer.m_iResult.load() != -1 || ThreadShowsStage(writer, "RWL::LX", "finally lock counts", true);
            }) &&
            writer.m_iResult.load() == -1) {
            bCaught = true;
            lock.Unlock();  // the writer still counts as pending
        }
        // Must come before Join, since the writer needs the counts to finish.
        CReadWriteLockTestAccess::UnlockCounts(lock);
        writer.Join();
        // The lock may be free by now, but a writer that timed out must still report failure.
        EXPECT_EQ(writer.m_iResult.load(), 0);
    }
    ASSERT_TRUE(bCaught) << "the writer never reached the counts in time";
    EXPECT_FALSE(lock.IsLockedByCurrentThread());
    // The limit of ten seconds turns a lock left closed into a failed check instead of a hang.
    EXPECT_TRUE(lock.LockShared(10000));
    lock.Unlock();
    EXPECT_TRUE(lock.LockExclusive(10000));
    lock.Unlock();
}

TEST(Labeled_crash, DestroyingAReadWriteLockWithAnActiveReaderIsAFatalStateReport)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The reader never unlocks, so the destructor finds one active reader and nobody pending,
    // which is what the expected text shows.
    EXPECT_EXIT(
        {
            auto* pLock = new CReadWriteLock();
            pLock->LockShared(kInfiniteWait);
            delete pLock;
        },
        testing::ExitedWithCode(1), "RWL pr=0 ar=1 pw=0");
}

TEST(ReadWriteLockStress, FourReadersAndTwoWritersSeeOnlyWholeUpdates)
{
    constexpr int kRounds = 100000;
    constexpr int kReaders = 4;
    constexpr int kWriters = 2;
    CReadWriteLock lock;
    int64_t llFirst = 0;
    int64_t llSecond = 0;
    std::atomic<int> iTorn{0};
    std::atomic<int> iWriterOwnedElsewhere{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&] {
            // Each thread does 100000 / 6 = 16666 rounds.
            for (int i = 0; i < kRounds / (kReaders + kWriters); ++i) {
                CSharedLockHold hold(lock);
                if (llFirst != llSecond)
                    ++iTorn;
                if (lock.IsLockedByCurrentThread())
                    ++iWriterOwnedElsewhere;
            }
        });
    }
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds / (kReaders + kWriters); ++i) {
                CExclusiveLockHold hold(lock);
                if (!lock.IsLockedByCurrentThread())
                    ++iWriterOwnedElsewhere;
                // Two separate steps on plain integers: a reader let in between them would see
                // llFirst one ahead and count a torn update.
                ++llFirst;
                ++llSecond;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(iTorn.load(), 0);
    EXPECT_EQ(iWriterOwnedElsewhere.load(), 0);
    // Repeats the rounded division of the loops: 2 * 16666 = 33332.
    EXPECT_EQ(llFirst, static_cast<int64_t>(kWriters) * (kRounds / (kReaders + kWriters)));
    EXPECT_EQ(lock.GetActiveReaders() + lock.GetPendingReaders() + lock.GetPendingWriters(), 0);
}
