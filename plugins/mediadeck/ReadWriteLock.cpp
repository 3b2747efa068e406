/*
 * Builds a reader-writer lock from a counts mutex, a writers mutex and two events. A thread
 * changes the counts and the state under the counts mutex, but lets go of it before it waits for
 * others, then takes it again and looks at the state afresh. Writers announce themselves first,
 * which holds new readers back, wait for active readers to leave, and then queue on the writers
 * mutex. Unlock uses the state to tell which kind of hold ends.
 */
#include "plugins/mediadeck/ReadWriteLock.h"

#include "core/MutualExclusionLock.h"
#include "core/text/FormatText.h"
#include "faultscribe/FaultScribe.h"
#include "platform/Thread.h"
#include "plugins/mediadeck/TraceValues.h"

CReadWriteLock::CReadWriteLock()
{
    m_noReadersEvent.Set();
    m_noWritersEvent.Set();
}

CReadWriteLock::~CReadWriteLock()
{
    CTraceScope scope("RWL::~");
    if (m_iPendingReaders != 0 || m_iActiveReaders != 0 || m_iPendingWriters != 0) {
        char text[100];
        FormatText(text, sizeof(text), "RWL pr=%d ar=%d pw=%d", m_iPendingReaders, m_iActiveReaders, m_iPendingWriters);
        FatalProgramState(text);
    }
    m_noWritersEvent.Close();
    m_noReadersEvent.Close();
}

// The limit applies to separate waits, so 100 ms may add up to 300 ms or more. The counts are
// corrected with unlimited waits, since a failed attempt that stayed counted would keep readers
// out for good.
bool CReadWriteLock::LockExclusive(uint32_t dwMilliseconds)
{
    CTraceScope scope("RWL::LX");
    const char* szStage = "initial lock counts";
    bool bLocked = false;
    STraceVariable stageVariable;
    STraceVariable lockedVariable;
    AddTraceValue(&scope, &stageVariable, "szStage", &szStage, TraceString);
    AddTraceValue(&scope, &lockedVariable, "bLocked", &bLocked, TraceBool);

    if (!m_countsLock.Lock(dwMilliseconds))
        return false;
    ++m_iPendingWriters;
    m_noWritersEvent.Reset();
    while (m_iState == STATE_READERS) {
        szStage = "unlock counts";
        m_countsLock.Unlock();
        szStage = "wait for zero readers";
        if (!m_noReadersEvent.Wait(dwMilliseconds)) {
            m_countsLock.Lock(kInfiniteWait);
            // The last writer to give up lets the waiting readers in again.
            if (--m_iPendingWriters <= 0) {
                szStage = "signal no writers";
                m_noWritersEvent.Set();
            }
            m_countsLock.Unlock();
            return false;
        }
        szStage = "lock counts for zero readers";
        m_countsLock.Lock(kInfiniteWait);
    }
    // If another writer is active the state is already STATE_WRITER, and this one just queues on
    // the mutex below.
    if (m_iState == STATE_FREE)
        m_iState = STATE_WRITER;
    szStage = "unlock x counts";
    m_countsLock.Unlock();
    szStage = "lock writers";
    bLocked = m_writersLock.Lock(dwMilliseconds);
    szStage = "finally lock counts";
    m_countsLock.Lock(kInfiniteWait);
    --m_iPendingWriters;
    if (bLocked) {
        m_dwOwner = PlatformGetCurrentThreadId();
    } else if (m_iPendingWriters <= 0 && (m_iState == STATE_FREE || (m_iState == STATE_WRITER && m_dwOwner == 0xFFFFFFFFu))) {
        // A holder that unlocked while this writer was still pending left the
        // state to it; with no writer left to take it, the lock is free again.
        szStage = "signal no writers";
        m_iState = STATE_FREE;
        m_noWritersEvent.Set();
    }
    m_countsLock.Unlock();
    return bLocked;
}

bool CReadWriteLock::LockShared(uint32_t dwMilliseconds)
{
    CTraceScope scope("RWL::LS");
    const char* szStage = "initial lock counts";
    STraceVariable stageVariable;
    AddTraceValue(&scope, &stageVariable, "szStage", &szStage, TraceString);

    if (!m_countsLock.Lock(dwMilliseconds))
        return false;
    ++m_iPendingReaders;
    // A pending writer is enough to wait, even while other readers are active; otherwise a steady
    // flow of readers could hold it off forever.
    while (m_iState == STATE_WRITER || m_iPendingWriters > 0) {
        szStage = "unlock counts";
        m_countsLock.Unlock();
        szStage = "wait for zero writers";
        if (!m_noWritersEvent.Wait(dwMilliseconds)) {
            m_countsLock.Lock(kInfiniteWait);
            --m_iPendingReaders;
            m_countsLock.Unlock();
            return false;
        }
        szStage = "lock counts for zero writers";
        m_countsLock.Lock(kInfiniteWait);
    }
    ++m_iActiveReaders;
    --m_iPendingReaders;
    szStage = "reset no readers";
    m_noReadersEvent.Reset();
    if (m_iState == STATE_FREE)
        m_iState = STATE_READERS;
    szStage = "unlock vacant counts";
    m_countsLock.Unlock();
    szStage = "final";
    return true;
}

void CReadWriteLock::Unlock()
{
    CTraceScope scope("RWL::Un");
    const char* szStage = "lock counts";
    STraceVariable stageVariable;
    AddTraceValue(&scope, &stageVariable, "szStage", &szStage, TraceString);

    m_countsLock.Lock(kInfiniteWait);
    if (m_iState == STATE_READERS) {
        // With three readers the count goes 3, 2, 1, 0, and the last one wakes the writers. A
        // pending writer has left the other event reset, so new readers still wait.
        if (--m_iActiveReaders <= 0) {
            szStage = "signal no readers";
            m_iState = STATE_FREE;
            m_noReadersEvent.Set();
        }
    } else if (m_iState == STATE_WRITER) {
        szStage = "unlock writers";
        // The next writer may get this mutex at once, but needs the counts mutex, still held here,
        // to enter its thread id. So the reset of the owner cannot wipe out the new one.
        m_writersLock.Unlock();
        m_dwOwner = 0xFFFFFFFFu;
        // With another writer pending, the state stays STATE_WRITER and passes straight to it,
        // without letting readers in between.
        if (m_iPendingWriters <= 0) {
            szStage = "signal no writers";
            m_iState = STATE_FREE;
            m_noWritersEvent.Set();
        }
    }
    szStage = "final";
    m_countsLock.Unlock();
}

bool CReadWriteLock::IsLockedByCurrentThread()
{
    CMutualExclusionLock lock(m_countsLock, kInfiniteWait);
    return m_dwOwner == PlatformGetCurrentThreadId();
}

// A snapshot that may be outdated on return. The three counts are read under separate locks, so
// together they need not describe one moment.
int CReadWriteLock::GetPendingReaders()
{
    CMutualExclusionLock lock(m_countsLock, kInfiniteWait);
    return m_iPendingReaders;
}

int CReadWriteLock::GetActiveReaders()
{
    CMutualExclusionLock lock(m_countsLock, kInfiniteWait);
    return m_iActiveReaders;
}

int CReadWriteLock::GetPendingWriters()
{
    CMutualExclusionLock lock(m_countsLock, kInfiniteWait);
    return m_iPendingWriters;
}
