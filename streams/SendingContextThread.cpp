/*
 * Creates a scheduler and holds one reference on it from construction to destruction; the polling
 * thread runs on that same scheduler, which callers get without a reference.
 */
#include "streams/SendingContextThread.h"

#include "core/AutoDeleteObject.h"
#include "core/Scheduler.h"

CSendingContextThread::CSendingContextThread() : m_pScheduler(new AutoDeleteThreadObjectImpl<CScheduler>())
{
    m_pScheduler->AddRef();
}

CSendingContextThread::~CSendingContextThread()
{
    m_pScheduler->Release();
}

IScheduler* CSendingContextThread::GetScheduler(int32_t& iValue)
{
    iValue = 0;
    return m_pScheduler;
}

bool CSendingContextThread::Start()
{
    return CSchedulerPollingThread::Start(kThreadName, m_pScheduler);
}
