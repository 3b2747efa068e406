/*
 * Keeps a bounded message queue in step with an eventfd that a polling thread can wait on. Posting
 * or waking makes the descriptor readable, and a take that leaves the queue empty resets it. The
 * flag m_bSignalled mirrors the descriptor's state, and the queue and both flags are changed only
 * under the mutex. A separate helper repeats an interrupted poll.
 */
#include "platform/WakeMessageQueue.h"

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

CWakeMessageQueue::CWakeMessageQueue(size_t capacity)
    : m_capacity(capacity), m_iWakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

CWakeMessageQueue::~CWakeMessageQueue()
{
    if (m_iWakeFd >= 0)
        close(m_iWakeFd);
}

// The caller holds m_mutex, as for ClearLocked.
void CWakeMessageQueue::SignalLocked()
{
    if (m_bSignalled || m_iWakeFd < 0)
        return;
    const uint64_t one = 1;
    // The counter cannot overflow: it is written once per signalled period.
    if (write(m_iWakeFd, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one)))
        m_bSignalled = true;
}

void CWakeMessageQueue::ClearLocked()
{
    if (!m_bSignalled)
        return;
    uint64_t value = 0;
    // One read sets the counter back to 0. EAGAIN means it was 0 already, so the flag may be
    // dropped then too.
    if (read(m_iWakeFd, &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value)) || errno == EAGAIN)
        m_bSignalled = false;
}

bool CWakeMessageQueue::Post(uint32_t uMsg, uintptr_t wParam, uintptr_t lParam)
{
    m_mutex.Lock();
    const bool bTaken = m_iWakeFd >= 0 && !m_bClosed && m_messages.size() < m_capacity;
    if (bTaken) {
        m_messages.push_back(SQueuedMessage{uMsg, wParam, lParam});
        SignalLocked();
    }
    m_mutex.Unlock();
    return bTaken;
}

void CWakeMessageQueue::Wake()
{
    m_mutex.Lock();
    SignalLocked();
    m_mutex.Unlock();
}

bool CWakeMessageQueue::Take(SQueuedMessage& message)
{
    m_mutex.Lock();
    const bool bFound = !m_messages.empty();
    if (bFound) {
        message = m_messages.front();
        m_messages.pop_front();
    }
    // Checked even when no message was found, so that a bare Wake is used up by the Take that
    // follows it.
    if (m_messages.empty())
        ClearLocked();
    m_mutex.Unlock();
    return bFound;
}

void CWakeMessageQueue::Close()
{
    m_mutex.Lock();
    m_bClosed = true;
    m_mutex.Unlock();
}

size_t CWakeMessageQueue::GetLength()
{
    m_mutex.Lock();
    const size_t length = m_messages.size();
    m_mutex.Unlock();
    return length;
}

int PlatformPollDescriptors(pollfd* pDescriptors, size_t count, int iTimeoutMs)
{
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    int iLeft = iTimeoutMs;
    for (;;) {
        const int iResult = poll(pDescriptors, static_cast<nfds_t>(count), iLeft);
        if (iResult >= 0 || errno != EINTR)
            return iResult;
        if (iTimeoutMs < 0)
            continue;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond difference may be negative and still adds up: 1 s and -900000000 ns give
        // 100 ms.
        const int64_t elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        // Counted from the first start, so repeated signals cannot stretch the wait. With a 1000
        // ms limit and a signal after 300 ms, 700 ms remain.
        iLeft = elapsed >= iTimeoutMs ? 0 : static_cast<int>(iTimeoutMs - elapsed);
    }
}
