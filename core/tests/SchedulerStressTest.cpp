// Several threads schedule, remove and find tasks while a polling thread
// (and now and then the workers themselves) run them; a fixed amount of
// work. CI also runs this under ThreadSanitizer (names matching "Stress").
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/Scheduler.h"
#include "core/SchedulerPollingThread.h"
#include "core/StickyHolder.h"

namespace {

constexpr int kWorkers = 4;
constexpr int kRounds = 1500;

bool ReArmsOnce(uintptr_t id)
{
    return id % 11 == 0;
}

// Every entry carries its worker as key1 and a unique id as key2, and ends
// exactly once: it runs or it is aborted (entries that re-arm once may do
// both, or run twice).
class CStressTask : public IScheduledTask {
public:
    CStressTask() : m_runs(kWorkers * kRounds), m_aborts(kWorkers * kRounds) {}

    void Execute(IScheduler* pScheduler, uintptr_t worker, uintptr_t id, bool* pbReschedule) override
    {
        const int iRuns = ++m_runs[id];
        // The running entry is off the heap, and no other entry has its id.
        if (pScheduler->FindTask1(this, nullptr, worker, id))
            ++m_foundWhileRunning;
        // Removal from inside a running task, racing with the workers.
        if (id % 17 == 0 && id + 1 < m_runs.size())
            pScheduler->RemoveTask2(this, nullptr, worker, id + 1);
        *pbReschedule = ReArmsOnce(id) && iRuns == 1;
    }
    void OnAbort(IScheduler*, uintptr_t, uintptr_t id) override { ++m_aborts[id]; }

    std::vector<std::atomic<int>> m_runs;
    std::vector<std::atomic<int>> m_aborts;
    std::atomic<int> m_foundWhileRunning{0};
};

TEST(SchedulerStress, WorkersAddAndRemoveWhileAPollingThreadRunsTasks)
{
    CStressTask task;
    CStressTask sweep;  // removed in bulk with RemoveTask1
    {
        CStickyPtr<CScheduler> scheduler(new AutoDeleteThreadObjectImpl<CScheduler>());
        CStickyPtr<CSchedulerPollingThread> poller(new AutoDeleteThreadObjectImpl<CSchedulerPollingThread>());
        ASSERT_TRUE(poller->Start("storage", scheduler.Get()));

        std::vector<std::thread> workers;
        for (int w = 0; w < kWorkers; ++w) {
            workers.emplace_back([&, w] {
                char status[256];
                for (int round = 0; round < kRounds; ++round) {
                    const uintptr_t id = static_cast<uintptr_t>(w * kRounds + round);
                    scheduler->Schedule((round % 5) * 100, "stress", &task, nullptr, nullptr, w, id);
                    if (round % 2 == 0)
                        scheduler->Schedule(1000, "sweep", &sweep, nullptr, nullptr, w, id);
                    if (round % 3 == 0)
                        scheduler->RemoveTask2(&task, nullptr, w, id);
                    if (round % 7 == 0)
                        scheduler->Poll();
                    if (w == 0 && round % 100 == 0)
                        scheduler->RemoveTask1(&sweep, nullptr);
                    if (round % 50 == 0) {
                        scheduler->CountDueTasks();
                        scheduler->GetQueueLength();
                        scheduler->WriteStatus(status, sizeof(status));
                        int64_t microseconds = 0;
                        scheduler->GetTimeToNextTask(&microseconds);
                    }
                }
            });
        }
        for (std::thread& worker : workers)
            worker.join();
        poller->Stop();
        EXPECT_TRUE(poller->Join());
        // Destroying the scheduler aborts whatever is still pending.
    }

    EXPECT_EQ(task.m_foundWhileRunning.load(), 0);
    EXPECT_EQ(sweep.m_foundWhileRunning.load(), 0);
    for (const CStressTask* pTask : {&task, &sweep}) {
        for (size_t id = 0; id < pTask->m_runs.size(); ++id) {
            const int iRuns = pTask->m_runs[id].load();
            const int iAborts = pTask->m_aborts[id].load();
            const bool bScheduled = pTask == &task || (id % kRounds) % 2 == 0;
            if (!bScheduled) {
                EXPECT_EQ(iRuns + iAborts, 0) << id;
            } else if (ReArmsOnce(id)) {
                EXPECT_TRUE((iRuns == 2 && iAborts == 0) || (iRuns <= 1 && iAborts == 1)) << id;
            } else {
                EXPECT_EQ(iRuns + iAborts, 1) << id;
            }
        }
    }
}

} // namespace
