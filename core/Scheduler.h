#pragma once
// The scheduler of timed tasks: pending entries in a min-heap on their due
// time, measured on the scheduler's own stopwatch (which never runs
// backwards). Due tasks run on the thread that polls or waits, without the
// lock. Create it as AutoDeleteThreadObjectImpl<CScheduler>.
#include <atomic>
#include <cstdint>

#include "core/IScheduler.h"
#include "core/JobEntriesHeap.h"
#include "core/MutualExclusion.h"
#include "core/MutualExclusionLock.h"
#include "core/Stopwatch.h"

class CEventObject;

class CScheduler : public IScheduler {
public:
    CScheduler();
    CScheduler(const CScheduler&) = delete;
    CScheduler& operator=(const CScheduler&) = delete;

    bool Schedule(int64_t delayMicroseconds, const char* szName, IScheduledTask* pTask,
                  ScheduledTaskExecuteFunction pExecute, ScheduledTaskAbortFunction pAbort, uintptr_t key1,
                  uintptr_t key2) override;
    bool RemoveTask2(IScheduledTask* pTask, ScheduledTaskExecuteFunction pExecute, uintptr_t key1,
                     uintptr_t key2) override;
    int RemoveTask1(IScheduledTask* pTask, ScheduledTaskExecuteFunction pExecute) override;
    int AbortAll() override;
    bool FindTask2(IScheduledTask* pTask, ScheduledTaskExecuteFunction pExecute) override;
    bool FindTask1(IScheduledTask* pTask, ScheduledTaskExecuteFunction pExecute, uintptr_t key1,
                   uintptr_t key2) override;
    int Poll() override;
    bool GetTimeToNextTask(int64_t* pMicroseconds) override;
    int CountDueTasks() override;
    int WriteStatus(char* buffer, int size) override;
    bool Wait(CEventObject* pEvent, uint32_t dwMilliseconds) override;
    int GetQueueLength() override;

    // Removes every valid entry (with its abort callbacks); returns how many.
    int RemoveAllEntries();
    // Long runs log "Executing tasks" at every power-of-two count from 32.
    void SetLongRunLogging(bool bEnabled) { m_bLongRunLogging.store(bEnabled, std::memory_order_relaxed); }
    // Removed entries still in the heap.
    int GetNumInvalidItems();

protected:
    // Aborts every pending entry.
    ~CScheduler() override;

private:
    // Which entries an operation looks for. An entry matches when pTask
    // (not null) is its task or pExecute (not null) its execute function.
    struct SEntryFilter {
        IScheduledTask* pTask;
        ScheduledTaskExecuteFunction pExecute;
        bool bEveryEntry;  // every valid entry, whatever its task
        bool bWithKeys;
        uintptr_t key1;
        uintptr_t key2;
    };

    // Index of the first valid entry in array order that passes the filter
    // and was not scheduled after lastSerial, or -1.
    int FindEntry(const SEntryFilter& filter, uint32_t lastSerial) const;
    // Removes the first entry that passes, or all of them; the lock is held
    // on entry and on return.
    int RemoveMatching(CMutualExclusionLock& lock, const SEntryFilter& filter, bool bAll);
    void CompactIfDue();
    void NotifyAborted(const SJobEntry& entry);
    // Called with the lock held through `lock`; returns with it released.
    // *pbHasNext tells whether *pNextMicroseconds was set.
    int RunDueTasks(CMutualExclusionLock& lock, bool bPoll, int64_t* pNextMicroseconds, bool* pbHasNext);

    CMutualExclusion m_lock;
    CStopwatch m_stopwatch;
    CJobEntriesHeap m_heap;
    CEventObject* m_pWaitingEvent = nullptr;
    uint32_t m_dwSerial = 0;
    int m_iNumInvalidItems = 0;
    // Set by the owner at any time, read by the runs outside the lock.
    std::atomic<bool> m_bLongRunLogging{false};
};
