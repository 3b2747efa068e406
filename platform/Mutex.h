#pragma once
// A plain pthread mutex and a condition variable that waits on the monotonic
// clock, so that time limits do not move when the system clock is set.
#include <pthread.h>

#include <cstdint>
#include <ctime>

constexpr uint32_t kPlatformInfinite = 0xFFFFFFFFu;

// A point on the monotonic clock, or none for waits without a limit.
struct SPlatformDeadline {
    timespec at{};
    bool bInfinite = true;

    // 0xFFFFFFFF waits without limit; 0 is already due.
    static SPlatformDeadline AfterMilliseconds(uint32_t dwMilliseconds);
};

class CPlatformMutex {
public:
    // A recursive mutex may be locked again by its owner.
    explicit CPlatformMutex(bool bRecursive = false);
    ~CPlatformMutex();
    CPlatformMutex(const CPlatformMutex&) = delete;
    CPlatformMutex& operator=(const CPlatformMutex&) = delete;

    // 0 when the mutex was created, else the error code.
    int GetCreateError() const { return m_iCreateError; }
    void Lock();
    bool TryLock();
    void Unlock();
    // In the child of fork(): the mutex may be held under the parent's
    // thread id, which no thread of the child has; start it afresh.
    void ReinitialiseAfterFork();
    pthread_mutex_t* Native() { return &m_mutex; }

private:
    void Initialise();

    pthread_mutex_t m_mutex;
    int m_iCreateError;
    bool m_bRecursive;
};

class CPlatformCondition {
public:
    CPlatformCondition();
    ~CPlatformCondition();
    CPlatformCondition(const CPlatformCondition&) = delete;
    CPlatformCondition& operator=(const CPlatformCondition&) = delete;

    int GetCreateError() const { return m_iCreateError; }
    void Signal();
    void Broadcast();
    // Waits with the mutex held; false once the deadline has passed. Wakes
    // may be spurious: callers test their condition in a loop.
    bool WaitUntil(CPlatformMutex& mutex, const SPlatformDeadline& deadline);

private:
    pthread_cond_t m_condition;
    int m_iCreateError;
};
