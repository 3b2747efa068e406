#include "core/SchedulerPollingThread.h"

#include "core/MutualExclusion.h"
#include "core/TraceScope.h"

CSchedulerPollingThread::~CSchedulerPollingThread()
{
    if (m_pScheduler != nullptr)
        m_pScheduler->Release();
    m_wakeEvent.Close();
}

bool CSchedulerPollingThread::Start(const char* szName, IScheduler* pScheduler)
{
    CTraceScope scope("SPT::Start");
    if (pScheduler == nullptr)
        return false;
    if (m_bRunning.load(std::memory_order_acquire))
        return true;
    // Stopped, but the last body may still be on its way out, using the
    // scheduler: let it finish before anything changes.
    if (m_bBodyActive.load(std::memory_order_acquire) && !Join())
        return false;

    if (pScheduler != m_pScheduler) {
        pScheduler->AddRef();
        if (m_pScheduler != nullptr)
            m_pScheduler->Release();
        m_pScheduler = pScheduler;
    }
    m_wakeEvent.Reset();
    m_bRunning.store(true, std::memory_order_release);
    m_bBodyActive.store(true, std::memory_order_release);
    // The body's reference, taken before the thread exists so that no
    // release by the owner can free the object under it.
    AddRef();
    const bool bStarted = CSimpleThread::Start(szName, 0);
    if (!bStarted) {
        m_bRunning.store(false, std::memory_order_release);
        m_bBodyActive.store(false, std::memory_order_release);
        Release();
    }
    return bStarted;
}

void CSchedulerPollingThread::Stop()
{
    m_bRunning.store(false, std::memory_order_release);
    m_wakeEvent.Set();
}

int CSchedulerPollingThread::ThreadMain(uintptr_t)
{
    {
        CTraceScope scope("SPT::TM");
        IScheduler* pScheduler = m_pScheduler;
        while (m_bRunning.load(std::memory_order_acquire))
            pScheduler->Wait(&m_wakeEvent, kInfiniteWait);
    }
    m_bBodyActive.store(false, std::memory_order_release);
    // Start's reference: the object may be gone after this.
    Release();
    return 0;
}
