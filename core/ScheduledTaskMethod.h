#pragma once
// A scheduled task that calls member functions of an object. It holds no
// reference on the object: the owner keeps the object alive while the task
// is scheduled.
#include <cstdint>

#include "core/IScheduledTask.h"

template <class T>
class CScheduledTaskMethod : public IScheduledTask {
public:
    using ExecuteMethod = void (T::*)(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    using AbortMethod = void (T::*)(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2);

    CScheduledTaskMethod(T* pObject, ExecuteMethod execute, AbortMethod abort = nullptr)
        : m_pObject(pObject), m_execute(execute), m_abort(abort)
    {
    }

    void Execute(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule) override
    {
        (m_pObject->*m_execute)(pScheduler, key1, key2, pbReschedule);
    }
    void OnAbort(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2) override
    {
        if (m_abort != nullptr)
            (m_pObject->*m_abort)(pScheduler, key1, key2);
    }

private:
    T* m_pObject;
    ExecuteMethod m_execute;
    AbortMethod m_abort;
};
