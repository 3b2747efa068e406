#pragma once
// Holds a CMutualExclusion for a scope, taken with an explicit time limit.
#include <cstdint>

#include "core/MutualExclusion.h"

class CMutualExclusionLock {
public:
    CMutualExclusionLock(CMutualExclusion& mutex, uint32_t dwMilliseconds)
        : m_mutex(mutex), m_bLocked(mutex.Lock(dwMilliseconds))
    {
    }
    ~CMutualExclusionLock() { Unlock(); }
    CMutualExclusionLock(const CMutualExclusionLock&) = delete;
    CMutualExclusionLock& operator=(const CMutualExclusionLock&) = delete;

    bool IsLocked() const { return m_bLocked; }
    bool Relock(uint32_t dwMilliseconds)
    {
        if (!m_bLocked)
            m_bLocked = m_mutex.Lock(dwMilliseconds);
        return m_bLocked;
    }
    // Leaves the protected region before the end of the scope.
    void Unlock()
    {
        if (m_bLocked) {
            m_mutex.Unlock();
            m_bLocked = false;
        }
    }

private:
    CMutualExclusion& m_mutex;
    bool m_bLocked;
};
