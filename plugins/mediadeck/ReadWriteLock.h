#pragma once
// A reader-writer lock with writer preference: writers are exclusive,
// readers share, and a waiting writer keeps new readers out. It remembers
// the thread that holds it for writing. Not re-entrant for writers; a write
// hold is released by the thread that took it. Every time limit bounds each
// wait on its own (kInfiniteWait waits without limit).
#include <cstdint>

#include "core/EventObject.h"
#include "core/MutualExclusion.h"

class CReadWriteLock {
public:
    CReadWriteLock();
    // A lock still held or waited for is a fatal state report.
    ~CReadWriteLock();
    CReadWriteLock(const CReadWriteLock&) = delete;
    CReadWriteLock& operator=(const CReadWriteLock&) = delete;

    bool LockExclusive(uint32_t dwMilliseconds);
    bool LockShared(uint32_t dwMilliseconds);
    // Ends a read or a write hold.
    void Unlock();
    // True only for the thread that holds the lock for writing.
    bool IsLockedByCurrentThread();

    // The counts, as state reports show them.
    int GetPendingReaders();
    int GetActiveReaders();
    int GetPendingWriters();

private:
    friend class CReadWriteLockTestAccess;

    enum EState : int32_t { STATE_FREE = 0, STATE_READERS = 1, STATE_WRITER = 2 };

    CMutualExclusion m_countsLock;   // guards everything below
    CMutualExclusion m_writersLock;  // held for the whole write hold
    CEventObject m_noWritersEvent;   // set while no writer is active or pending
    CEventObject m_noReadersEvent;   // set while no reader is active
    int32_t m_iState = STATE_FREE;
    int32_t m_iPendingReaders = 0;
    int32_t m_iActiveReaders = 0;
    int32_t m_iPendingWriters = 0;
    uint32_t m_dwOwner = 0xFFFFFFFFu;
};

// Scoped holds: the lock is released at the end of the scope when obtained.
class CExclusiveLockHold {
public:
    explicit CExclusiveLockHold(CReadWriteLock& lock, uint32_t dwMilliseconds = kInfiniteWait)
        : m_lock(lock), m_bHeld(lock.LockExclusive(dwMilliseconds))
    {
    }
    ~CExclusiveLockHold()
    {
        if (m_bHeld)
            m_lock.Unlock();
    }
    CExclusiveLockHold(const CExclusiveLockHold&) = delete;
    CExclusiveLockHold& operator=(const CExclusiveLockHold&) = delete;
    bool IsHeld() const { return m_bHeld; }

private:
    CReadWriteLock& m_lock;
    bool m_bHeld;
};

class CSharedLockHold {
public:
    explicit CSharedLockHold(CReadWriteLock& lock, uint32_t dwMilliseconds = kInfiniteWait)
        : m_lock(lock), m_bHeld(lock.LockShared(dwMilliseconds))
    {
    }
    ~CSharedLockHold()
    {
        if (m_bHeld)
            m_lock.Unlock();
    }
    CSharedLockHold(const CSharedLockHold&) = delete;
    CSharedLockHold& operator=(const CSharedLockHold&) = delete;
    bool IsHeld() const { return m_bHeld; }

private:
    CReadWriteLock& m_lock;
    bool m_bHeld;
};
