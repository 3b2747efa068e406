// Concurrency tests with a fixed amount of work; CI also runs them under
// ThreadSanitizer (test names matching "Stress").
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/EventObject.h"
#include "core/MutualExclusion.h"
#include "core/MutualExclusionLock.h"
#include "core/SimpleThread.h"
#include "core/StickyHolder.h"
#include "core/TraceScope.h"
#include "faultscribe/FaultScribe.h"

namespace {

// Counts payload destructions for the whole process, so the test sets it back to 0 before it
// compares totals.
std::atomic<int> g_iDestroyed{0};

// Its destructor is the probe: a payload freed twice, or never freed, shifts g_iDestroyed away
// from the count of created ones.
class CPayload : public virtual ISticky {
public:
    ~CPayload() override { g_iDestroyed.fetch_add(1); }
    int m_iValue = 0;
};

using CCountedPayload = AutoDeleteThreadObjectImpl<CPayload>;

// State that all stress threads share. It lives on the test's stack, so every thread must be
// joined before the test returns.
struct SShared {
    CEventObject go;
    CMutualExclusion mutex;
    long counter = 0;              // under mutex
    long tries = 0;                // under mutex
    CStickyPtr<CPayload> current;  // under mutex
    // The raw pointer stays valid because the test holds a reference of its own until after the
    // joins.
    CPayload* pFixed = nullptr;    // referenced by every thread without a lock
    // Counts only payloads put into current, not the one behind pFixed. That is why the test
    // expects one fewer destroyed at first and one more at the end.
    std::atomic<int> created{0};
};

class CStressThread : public CSimpleThread {
public:
    static constexpr int kRounds = 2000;

    explicit CStressThread(SShared& shared) : m_shared(shared) {}

    // Each round copies references without a lock, swaps or snapshots current under the mutex, and
    // then tries for the mutex once more without waiting.
    int ThreadMain(uintptr_t index) override
    {
        CTraceScope scope("ST::Stress");
        // The test sets go once, after the last Start, so the threads run against each other
        // rather than one after another.
        m_shared.go.Wait(0xFFFFFFFFu);
        for (int round = 0; round < kRounds; ++round) {
            {
                CStickyPtr<CPayload> local(m_shared.pFixed);
                CStickyPtr<CPayload> second(local);
            }
            // Declared outside the locked block, so it lets go at the end of the round, after both
            // locks are released. If current has been replaced by then, the payload may be
            // destroyed right here, outside the mutex.
            CStickyPtr<CPayload> snapshot;
            {
                CMutualExclusionLock lock(m_shared.mutex, 0xFFFFFFFFu);
                ++m_shared.counter;
                // The index staggers the swaps: thread 0 replaces current in rounds 0, 16, 32,
                // thread 3 in rounds 13, 29, 45. Each thread swaps 125 times in 2000 rounds, so
                // eight threads create 1000 payloads.
                if ((round + static_cast<int>(index)) % 16 == 0) {
                    // Leaving this inner scope must not give up the outer hold, because current is
                    // still read below.
                    CMutualExclusionLock again(m_shared.mutex, 0xFFFFFFFFu);  // recursive
                    m_shared.current.Assign(new CCountedPayload());
                    m_shared.created.fetch_add(1);
                }
                // The reference has to be taken under the mutex. Otherwise another thread could
                // replace current and free the payload between Get and Assign.
                snapshot.Assign(m_shared.current.Get());
            }
            // Empty when this thread gets the mutex before any thread has stored a first payload.
            if (snapshot) {
                snapshot->AddRef();
                snapshot->Release();
            }
            // With a timeout of 0 this may come back without the mutex, so tries is touched only
            // after IsLocked. How often it succeeds depends on scheduling, and the test asserts
            // nothing about it.
            CMutualExclusionLock attempt(m_shared.mutex, 0);
            if (attempt.IsLocked())
                ++m_shared.tries;
        }
        return 0;
    }

private:
    SShared& m_shared;
};

} // namespace

TEST(ThreadStress, ReferencesAndLocks)
{
    constexpr int kThreads = 8;
    g_iDestroyed = 0;
    SShared shared;
    shared.pFixed = new CCountedPayload();
    // The test's own reference, count 1. Without it the first thread to drop its holders would
    // destroy the payload.
    shared.pFixed->AddRef();
    std::vector<std::unique_ptr<CStressThread>> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.push_back(std::make_unique<CStressThread>(shared));
        ASSERT_TRUE(threads.back()->Start("stress", static_cast<uintptr_t>(i)));
    }
    shared.go.Set();
    for (auto& thread : threads) {
        int iExitCode = -1;
        ASSERT_TRUE(thread->Join(&iExitCode));
        EXPECT_EQ(iExitCode, 0);
    }
    // 8 threads times 2000 rounds make 16000. A lower number would mean two threads were inside
    // the mutex at once.
    EXPECT_EQ(shared.counter, static_cast<long>(kThreads) * CStressThread::kRounds);
    EXPECT_FALSE(shared.mutex.IsLocked());
    // Every payload but the current one and the fixed one is gone.
    EXPECT_EQ(g_iDestroyed.load(), shared.created.load() - 1);
    // AddRef gives the new count: the test's reference plus this one. A higher value would show a
    // reference leaked by a thread. The two releases below undo both, and the second destroys the
    // payload.
    EXPECT_EQ(shared.pFixed->AddRef(), 2);
    shared.pFixed->Release();
    shared.pFixed->Release();
    shared.current.ReleaseHeld();
    EXPECT_EQ(g_iDestroyed.load(), shared.created.load() + 1);
}

namespace {

// Opens and closes frames with changing variables as fast as it can.
class CChurningThread : public CSimpleThread {
public:
    CEventObject ready;
    CEventObject churn;
    // Relaxed loads are enough in the loop, since the flag publishes no other data.
    std::atomic<bool> bStop{false};

    // First holds one frame still, so that its report can be compared word for word, then keeps
    // the chain changing until bStop is set.
    int ThreadMain(uintptr_t) override
    {
        {
            CTraceScope scope("CT::Wait");
            const char* szStage = "waiting";
            STraceVariable stage;
            InitTraceVariable(&stage, "szStage", &szStage, TraceString);
            AddTraceVariable(&scope, &stage);
            // Signalled only after the variable is attached, so the reader finds the frame
            // complete.
            ready.Set();
            churn.Wait(0xFFFFFFFFu);
        }
        long rounds = 0;
        // Depth runs 1, 2, up to 7 and starts again at 1, so the chain keeps changing its length.
        while (!bStop.load(std::memory_order_relaxed))
            Recurse(static_cast<int>(rounds++ % 7) + 1);
        return 0;
    }

private:
    // Every level opens a frame with three variables on its own stack, and unwinding closes them
    // innermost first.
    void Recurse(int depth)
    {
        CTraceScope scope("CT::Rec");
        int iDepth = depth;
        const char* szStage = depth % 2 ? "odd" : "even";
        const wchar_t* wszStage = depth % 2 ? L"odd" : L"even";
        STraceVariable a, b, c;
        InitTraceVariable(&a, "iDepth", &iDepth, TraceInt32);
        InitTraceVariable(&b, "szStage", &szStage, TraceString);
        InitTraceVariable(&c, "wszStage", &wszStage, TraceWideString);
        AddTraceVariable(&scope, &a);
        AddTraceVariable(&scope, &b);
        AddTraceVariable(&scope, &c);
        if (depth > 1)
            Recurse(depth - 1);
        // The frame is still open here, so a reader can see the value change under it.
        iDepth = -depth;
    }
};

} // namespace

TEST(ThreadStress, ReaderPrintsALiveTraceChain)
{
    CChurningThread worker;
    uint32_t dwThreadID = 0;
    ASSERT_TRUE(worker.Start("churn", 0, &dwThreadID));
    worker.ready.Wait(0xFFFFFFFFu);

    char buffer[2048];
    const std::string head = "Thread " + std::to_string(dwThreadID) + "\r\n";
    int length = worker.WriteStateReport(buffer, sizeof(buffer));
    const std::string settled(buffer, static_cast<size_t>(length));
    // Position 0 means the report starts with this text: innermost frame first, then the thread's
    // outermost one with the name given to Start.
    EXPECT_EQ(settled.find(head + "CT::Wait szStage=\"waiting\"\r\nWin32 Thread Main szThreadName=\"churn\""), 0u)
        << settled;

    worker.churn.Set();
    constexpr int kReads = 5000;
    // The chain is moving now, so only the fixed head line and the length bounds can be checked.
    // Every 100th pass also reports on all threads.
    for (int i = 0; i < kReads; ++i) {
        length = worker.WriteStateReport(buffer, sizeof(buffer));
        ASSERT_GE(length, static_cast<int>(head.size()));
        ASSERT_LE(length, static_cast<int>(sizeof(buffer)));
        ASSERT_EQ(std::string(buffer, head.size()), head);
        if (i % 100 == 0) {
            length = WriteThreadsStateReport(buffer, sizeof(buffer));
            ASSERT_GT(length, 0);
            ASSERT_LE(length, static_cast<int>(sizeof(buffer)));
        }
    }
    // Must come before Join, as the worker loops until it sees the flag.
    worker.bStop = true;
    EXPECT_TRUE(worker.Join());
}
