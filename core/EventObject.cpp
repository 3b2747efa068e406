/*
 * Implements a waitable flag with a mutex and a condition variable. Set and Close change state
 * under the mutex and broadcast, and Wait rechecks that state after each wake-up. Closing is
 * one-way: afterwards Wait, Set and Reset return false.
 */
#include "core/EventObject.h"

#include <string>

#include "core/io/FileWrappers.h"
#include "core/text/FormatText.h"
#include "faultscribe/FaultScribe.h"
#include "platform/Thread.h"

CEventObject::CEventObject()
{
    int iError = m_mutex.GetCreateError();
    if (iError == 0)
        iError = m_condition.GetCreateError();
    m_bValid.store(iError == 0, std::memory_order_release);
    if (iError != 0) {
        const std::wstring errorText = GetWin32ErrorText(iError);
        FatalProgramError(FormatString("Failed to create event object: %ls", errorText.c_str()).c_str());
    }
}

bool CEventObject::Wait(uint32_t dwMilliseconds)
{
    if (!IsValid())
        return false;
    m_dwWaitingThreadID.store(PlatformGetCurrentThreadId(), std::memory_order_relaxed);
    const SPlatformDeadline deadline = SPlatformDeadline::AfterMilliseconds(dwMilliseconds);
    m_mutex.Lock();
    while (m_iSignalled.load(std::memory_order_relaxed) == 0) {
        // With a limit of 0 the condition is never waited on, so bWoken stays false and an
        // unsignalled event fails at once.
        const bool bWoken = dwMilliseconds != 0 && IsValid() && m_condition.WaitUntil(m_mutex, deadline);
        // A Set that lands just as the time runs out still counts, because the flag is read again;
        // a spurious wake-up loops with the same deadline.
        if (!IsValid() || (!bWoken && m_iSignalled.load(std::memory_order_relaxed) == 0)) {
            m_mutex.Unlock();
            return false;
        }
    }
    m_mutex.Unlock();
    m_dwWaitingThreadID.store(0xFFFFFFFFu, std::memory_order_relaxed);
    return true;
}

bool CEventObject::Set()
{
    if (!IsValid())
        return false;
    // Without the lock, a waiter between its flag test and its sleep would miss the broadcast.
    m_mutex.Lock();
    m_iSignalled.store(1, std::memory_order_relaxed);
    m_condition.Broadcast();
    m_mutex.Unlock();
    return true;
}

bool CEventObject::Reset()
{
    if (!IsValid())
        return false;
    m_mutex.Lock();
    m_iSignalled.store(0, std::memory_order_relaxed);
    m_mutex.Unlock();
    return true;
}

void CEventObject::Close()
{
    if (!IsValid())
        return;
    m_mutex.Lock();
    m_bValid.store(false, std::memory_order_release);
    m_condition.Broadcast();
    m_mutex.Unlock();
}
