#pragma once
// A queue of timed tasks, run by whichever thread polls or waits on it.
// Callbacks always run without the scheduler's lock, so they may call the
// scheduler themselves. A task that is running is off the queue: removal and
// the find operations do not see it.
#include <cstdint>

#include "core/IScheduledTask.h"
#include "core/Sticky.h"

class CEventObject;

// Results of Poll.
enum : int {
    SCHEDULER_POLL_IDLE = 1,  // lock busy, queue empty or nothing due
    SCHEDULER_POLL_RAN = 2,   // at least one task was taken off to run
};

class IScheduler : public virtual ISticky {
public:
    // Due delayMicroseconds from now (at once when negative). The name must
    // be a static text: it is kept, not copied. Always true.
    virtual bool Schedule(int64_t delayMicroseconds, const char* szName, IScheduledTask* pTask,
                          ScheduledTaskExecuteFunction pExecute, ScheduledTaskAbortFunction pAbort, uintptr_t key1,
                          uintptr_t key2) = 0;
    // An entry matches when pTask (not null) is its task or pExecute (not
    // null) is its execute function. Removal calls the abort callbacks.
    // Removes the first matching entry with these keys.
    virtual bool RemoveTask2(IScheduledTask* pTask, ScheduledTaskExecuteFunction pExecute, uintptr_t key1,
                             uintptr_t key2) = 0;
    // Removes every matching entry; returns how many.
    virtual int RemoveTask1(IScheduledTask* pTask, ScheduledTaskExecuteFunction pExecute) = 0;
    // Aborts every entry, in due order; returns 0.
    virtual int AbortAll() = 0;
    virtual bool FindTask2(IScheduledTask* pTask, ScheduledTaskExecuteFunction pExecute) = 0;
    virtual bool FindTask1(IScheduledTask* pTask, ScheduledTaskExecuteFunction pExecute, uintptr_t key1,
                           uintptr_t key2) = 0;
    // Runs the due tasks without ever waiting for the lock.
    virtual int Poll() = 0;
    // Runs the due tasks; then true with the microseconds until the next
    // task is due, or false (and *pMicroseconds unchanged) when none is left.
    virtual bool GetTimeToNextTask(int64_t* pMicroseconds) = 0;
    virtual int CountDueTasks() = 0;
    // The queue as text; bytes written, 0 when the first line does not fit.
    virtual int WriteStatus(char* buffer, int size) = 0;
    // Runs the due tasks, then waits on the event until the next task is
    // due, a new first task is scheduled, the event is set or the limit (ms)
    // runs out. True when the event was set. One waiting thread at a time.
    virtual bool Wait(CEventObject* pEvent, uint32_t dwMilliseconds) = 0;
    // Removed entries not yet dropped included.
    virtual int GetQueueLength() = 0;
};
