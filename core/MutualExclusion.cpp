/*
 * Implements a recursive lock with a time limit as a count and an owner id, both changed only
 * while a briefly held inner mutex is taken. Lock takes a free object directly and hands anything
 * else to LockWaiting, which counts a relock up or waits on a condition until the count is 0.
 * Unlock counts down and wakes the waiters at 0. The inner mutex is not kept while the object is
 * owned, so the count alone says whether it is held.
 */
#include "core/MutualExclusion.h"

#include <string>

#include "core/StateReport.h"
#include "core/TraceScope.h"
#include "core/io/FileWrappers.h"
#include "core/log/LogLevel.h"
#include "core/text/FormatText.h"
#include "faultscribe/FaultScribe.h"
#include "platform/Thread.h"

namespace {

constexpr uint32_t kNoThread = 0xFFFFFFFFu;

// A relock inside the logger that reports a relock must not report again.
thread_local bool t_bInRelockReport = false;

void ReportRelock(STraceFrame* pFrame, int iCountBefore)
{
    ITextLogger* pLogger = g_pGlobalLogger;
    if (t_bInRelockReport || !IsLogLevelEnabled(pLogger, LOG_LEVEL_ERROR))
        return;
    t_bInRelockReport = true;
    char text[200];
    const int length = WriteStateReport(pFrame, text, sizeof(text));
    pLogger->LogFormat(LOG_LEVEL_ERROR, "Thread Relocking Error [count=%d]\r\n%.*s\r\n", iCountBefore, length, text);
    t_bInRelockReport = false;
}

} // namespace

CMutualExclusion::CMutualExclusion()
{
    int iError = m_state.GetCreateError();
    if (iError == 0)
        iError = m_released.GetCreateError();
    m_bValid = iError == 0;
    if (!m_bValid) {
        const std::wstring errorText = GetWin32ErrorText(iError);
        FatalProgramError(FormatString("Failed to create mutual exclusion object: %ls", errorText.c_str()).c_str());
    }
}

CMutualExclusion::~CMutualExclusion()
{
    const int iCount = m_iLockCount.load(std::memory_order_relaxed);
    if (iCount != 0) {
        char text[100];
        FormatText(text, sizeof(text), "Mutex is locked (%d) by thread %ld", iCount,
                   static_cast<long>(static_cast<int32_t>(m_dwLockingThreadID.load(std::memory_order_relaxed))));
        FatalProgramState(text);
    }
}

// A relaxed read is enough: only the calling thread stores its own id here, so a change made by
// another thread cannot produce or hide a match.
bool CMutualExclusion::IsLockedByCurrentThread() const
{
    return m_dwLockingThreadID.load(std::memory_order_relaxed) == PlatformGetCurrentThreadId();
}

bool CMutualExclusion::Lock(uint32_t dwMilliseconds)
{
    // Most locks find the object free: they take it without a trace frame
    // or a clock read, which only a lock that waits (or a relock) needs.
    if (m_bValid && m_state.TryLock()) {
        const uint32_t dwSelf = PlatformGetCurrentThreadId();
        // A count above 0 means another owner or a relock; both are left to LockWaiting, after the
        // inner mutex is given back.
        if (m_iLockCount.load(std::memory_order_relaxed) == 0) {
            m_iLockCount.store(1, std::memory_order_relaxed);
            m_dwLockingThreadID.store(dwSelf, std::memory_order_relaxed);
            m_state.Unlock();
            return true;
        }
        m_state.Unlock();
    }
    return LockWaiting(dwMilliseconds);
}

bool CMutualExclusion::LockWaiting(uint32_t dwMilliseconds)
{
    CTraceScope scope("ME::Lock");
    STraceVariable owner;
    InitTraceVariable(&owner, "m_dwLockingThreadID", &m_dwLockingThreadID, TraceInt32);
    AddTraceVariable(&scope, &owner);
    if (!m_bValid)
        return false;

    const uint32_t dwSelf = PlatformGetCurrentThreadId();
    // The owner must be recognised before the wait below, or it would wait for its own release.
    if (m_dwLockingThreadID.load(std::memory_order_relaxed) == dwSelf) {
        ReportRelock(&scope, m_iLockCount.load(std::memory_order_relaxed));
        m_state.Lock();
        m_iLockCount.fetch_add(1, std::memory_order_relaxed);
        m_state.Unlock();
        return true;
    }

    // Fixed once before the loop, so that wake-ups which find the lock taken again do not extend
    // the limit.
    const SPlatformDeadline deadline = SPlatformDeadline::AfterMilliseconds(dwMilliseconds);
    m_state.Lock();
    while (m_iLockCount.load(std::memory_order_relaxed) != 0) {
        ++m_iWaiters;
        const bool bWoken = dwMilliseconds != 0 && m_released.WaitUntil(m_state, deadline);
        --m_iWaiters;
        // A release can coincide with the end of the time, so the count decides: at 0 the lock is
        // still taken. With a limit of 0 nothing waits, and a held object fails at once.
        if (!bWoken && m_iLockCount.load(std::memory_order_relaxed) != 0) {
            m_state.Unlock();
            return false;
        }
    }
    m_iLockCount.store(1, std::memory_order_relaxed);
    m_dwLockingThreadID.store(dwSelf, std::memory_order_relaxed);
    m_state.Unlock();
    return true;
}

bool CMutualExclusion::Unlock()
{
    if (m_dwLockingThreadID.load(std::memory_order_relaxed) != PlatformGetCurrentThreadId()) {
        FatalProgramError("m_dwLockingThreadID == ::GetCurrentThreadId()");
        return false;
    }
    m_state.Lock();
    // fetch_sub gives the count before the change: 1 means the outermost unlock, while going from
    // 2 to 1 leaves the thread as owner.
    if (m_iLockCount.fetch_sub(1, std::memory_order_relaxed) == 1) {
        m_dwLockingThreadID.store(kNoThread, std::memory_order_relaxed);
        // All waiters: one whose time ran out could otherwise swallow the wake.
        // Without waiters the broadcast is skipped: most locks never wait.
        if (m_iWaiters > 0)
            m_released.Broadcast();
    }
    // Nothing of this object is touched after the release: the next owner
    // may destroy it.
    m_state.Unlock();
    return true;
}
