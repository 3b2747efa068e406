/*
 * Wraps pthread mutexes and condition variables, with waits bounded by absolute deadlines.
 * Deadlines and conditions both use CLOCK_MONOTONIC and must keep doing so, or timed waits would
 * compare unrelated times. Each constructor records its first failure in m_iCreateError, and the
 * destructor destroys only what was created.
 */
#include "platform/Mutex.h"

#include <cerrno>

SPlatformDeadline SPlatformDeadline::AfterMilliseconds(uint32_t dwMilliseconds)
{
    SPlatformDeadline deadline;
    if (dwMilliseconds == kPlatformInfinite)
        return deadline;
    deadline.bInfinite = false;
    clock_gettime(CLOCK_MONOTONIC, &deadline.at);
    deadline.at.tv_sec += static_cast<time_t>(dwMilliseconds / 1000);
    deadline.at.tv_nsec += static_cast<long>(dwMilliseconds % 1000) * 1000000L;
    // Both parts are below one second, so one carry is enough: 0.7 s plus 1500 ms gives 1 s and
    // 1200000000 ns, then 2 s and 200000000 ns.
    if (deadline.at.tv_nsec >= 1000000000L) {
        deadline.at.tv_nsec -= 1000000000L;
        ++deadline.at.tv_sec;
    }
    return deadline;
}

CPlatformMutex::CPlatformMutex(bool bRecursive) : m_bRecursive(bRecursive)
{
    Initialise();
}

void CPlatformMutex::Initialise()
{
    pthread_mutexattr_t attr;
    m_iCreateError = pthread_mutexattr_init(&attr);
    if (m_iCreateError != 0)
        return;
    if (m_bRecursive)
        m_iCreateError = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (m_iCreateError == 0)
        m_iCreateError = pthread_mutex_init(&m_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

CPlatformMutex::~CPlatformMutex()
{
    if (m_iCreateError == 0)
        pthread_mutex_destroy(&m_mutex);
}

void CPlatformMutex::Lock()
{
    pthread_mutex_lock(&m_mutex);
}

bool CPlatformMutex::TryLock()
{
    return pthread_mutex_trylock(&m_mutex) == 0;
}

void CPlatformMutex::Unlock()
{
    pthread_mutex_unlock(&m_mutex);
}

// Going through Initialise keeps the recursive setting and renews m_iCreateError.
void CPlatformMutex::ReinitialiseAfterFork()
{
    // Destroying a held mutex is undefined; the child simply forgets it.
    Initialise();
}

CPlatformCondition::CPlatformCondition()
{
    pthread_condattr_t attr;
    m_iCreateError = pthread_condattr_init(&attr);
    if (m_iCreateError != 0)
        return;
    m_iCreateError = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (m_iCreateError == 0)
        m_iCreateError = pthread_cond_init(&m_condition, &attr);
    pthread_condattr_destroy(&attr);
}

CPlatformCondition::~CPlatformCondition()
{
    if (m_iCreateError == 0)
        pthread_cond_destroy(&m_condition);
}

void CPlatformCondition::Signal()
{
    pthread_cond_signal(&m_condition);
}

void CPlatformCondition::Broadcast()
{
    pthread_cond_broadcast(&m_condition);
}

// The caller must hold the mutex, and holds it again on return, even after a time-out. True may
// also be a spurious wake-up, so the awaited condition must be tested again.
bool CPlatformCondition::WaitUntil(CPlatformMutex& mutex, const SPlatformDeadline& deadline)
{
    if (deadline.bInfinite) {
        pthread_cond_wait(&m_condition, mutex.Native());
        return true;
    }
    return pthread_cond_timedwait(&m_condition, mutex.Native(), &deadline.at) != ETIMEDOUT;
}
