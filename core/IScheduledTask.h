#pragma once
// What a scheduled task runs: a task object, plain functions, or both. Keys
// are whatever the caller chose (numbers or pointers) and come back as given.
#include <cstdint>

class IScheduler;

// Setting *pbReschedule to true re-arms the task with the same delay.
using ScheduledTaskExecuteFunction = void (*)(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2,
                                              bool* pbReschedule);
// The task was removed, or its scheduler is going away, before it ran.
using ScheduledTaskAbortFunction = void (*)(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2);

class IScheduledTask {
public:
    virtual void Execute(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule) = 0;
    virtual void OnAbort(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2) = 0;
    // Declared after the two operations so that they keep the first slots.
    virtual ~IScheduledTask() = default;
};
