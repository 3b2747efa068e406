#pragma once
// The lock of every registry and shared object: recursive, with a time limit
// in milliseconds, and with a record of its owner for diagnosis. A re-lock by
// the owner is allowed and logged, an unlock by another thread is fatal, and
// destroying a held lock is a fatal state report. Built on a plain mutex and
// a condition variable on the monotonic clock, so limits do not move when
// the system clock is set.
#include <atomic>
#include <cstdint>

#include "platform/Mutex.h"

constexpr uint32_t kInfiniteWait = 0xFFFFFFFFu;

class CMutualExclusion {
public:
    CMutualExclusion();
    ~CMutualExclusion();
    CMutualExclusion(const CMutualExclusion&) = delete;
    CMutualExclusion& operator=(const CMutualExclusion&) = delete;

    // 0 tries once; kInfiniteWait waits without limit.
    bool Lock(uint32_t dwMilliseconds);
    bool Unlock();
    bool IsLocked() const { return m_iLockCount.load(std::memory_order_relaxed) > 0; }
    bool IsLockedByCurrentThread() const;
    bool IsValid() const { return m_bValid; }

    int GetLockCount() const { return m_iLockCount.load(std::memory_order_relaxed); }
    // -1 (as unsigned) when free.
    uint32_t GetLockingThreadID() const { return m_dwLockingThreadID.load(std::memory_order_relaxed); }

private:
    // The way of a lock that finds the object held, or a relock.
    bool LockWaiting(uint32_t dwMilliseconds);

    CPlatformMutex m_state;         // guards the hand-over between threads
    CPlatformCondition m_released;  // signalled when the count drops to 0
    std::atomic<int32_t> m_iLockCount{0};
    std::atomic<uint32_t> m_dwLockingThreadID{0xFFFFFFFFu};
    int m_iWaiters = 0;  // threads in m_released's wait; under m_state
    bool m_bValid = false;
};
