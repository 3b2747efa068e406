/*
 * Runs the relay core's scheduled jobs on one or more threads that share one object. StartThread
 * adds a worker whose ThreadMain enters RunLoop, which polls the scheduler, works out the time to
 * the next job and spends it in the listener or on the wake event. A loop reads the relay and
 * listener pointers once, under m_lock, so both have to be set before StartThread. Stop clears the
 * running flag and sets the event without waiting; Join then waits for the threads to end.
 */
#include "relay/links/ManagementPollingThread.h"

#include <utility>

#include "core/IScheduler.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "net/SocketTrafficListener.h"
#include "relay/MessagingProtocolManagement.h"

CManagementPollingThread::CManagementPollingThread() = default;

CManagementPollingThread::~CManagementPollingThread()
{
    // A thread that still runs holds a reference, so none does by now; the
    // handles of those that ended are closed with their workers.
    if (m_pRelay != nullptr)
        m_pRelay->Release();
    m_wakeEvent.Close();
}

void CManagementPollingThread::SetManagement(CMessagingProtocolManagement* pRelay)
{
    // The new reference is taken before the old one is dropped, so setting the same relay again
    // cannot release it in between.
    if (pRelay != nullptr)
        pRelay->AddRef();
    CMessagingProtocolManagement* pOld;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        pOld = std::exchange(m_pRelay, pRelay);
    }
    if (pOld != nullptr)
        pOld->Release();
}

void CManagementPollingThread::SetListener(ISocketTrafficListener* pListener)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_pListener = pListener;
}

bool CManagementPollingThread::StartThread(const char* szName)
{
    CTraceScope trace("MPT::Start");
    CWorker* pWorker;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        if (m_pRelay == nullptr)
            return false;
        // Listed before its thread starts, so Join can find it. The vector holds pointers, so
        // pWorker stays valid when another StartThread makes the vector grow.
        m_workers.push_back(std::make_unique<CWorker>(this));
        pWorker = m_workers.back().get();
    }
    // Set before the thread exists, so a Stop that comes first is not lost.
    if (!m_bRunning.exchange(true, std::memory_order_acq_rel))
        m_wakeEvent.Reset();
    // The body's reference, taken before the thread can run.
    AddRef();
    if (pWorker->Start(szName, 0))
        return true;
    // ThreadMain will not run, so the reference meant for it is given back here.
    Release();
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    for (auto it = m_workers.begin(); it != m_workers.end(); ++it) {
        if (it->get() == pWorker) {
            m_workers.erase(it);
            break;
        }
    }
    return false;
}

void CManagementPollingThread::Stop()
{
    m_bRunning.store(false, std::memory_order_release);
    m_wakeEvent.Set();
}

void CManagementPollingThread::Join()
{
    // The pointers are copied so that the joins run without m_lock: RunLoop takes that lock as it
    // begins, and a Join that held it could wait forever.
    std::vector<CWorker*> workers;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        for (const auto& pWorker : m_workers)
            workers.push_back(pWorker.get());
    }
    // Workers are deleted only with this object, which the caller holds.
    for (CWorker* pWorker : workers)
        pWorker->Join();
}

int CManagementPollingThread::GetThreadCount()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return static_cast<int>(m_workers.size());
}

uint32_t CManagementPollingThread::ComputeWaitMs(bool bHasNext, int64_t llMicroseconds)
{
    // Division rounds down: 2500 microseconds give 2 ms, 999 give 0 and 250000 are capped at 100
    // ms.
    if (!bHasNext || llMicroseconds < 0)
        return kMaximumWaitMs;
    const int64_t llMs = llMicroseconds / 1000;
    return llMs < kMaximumWaitMs ? static_cast<uint32_t>(llMs) : kMaximumWaitMs;
}

int CManagementPollingThread::CWorker::ThreadMain(uintptr_t)
{
    CManagementPollingThread* pOwner = m_pOwner;
    const int iResult = pOwner->RunLoop();
    // StartThread's reference: the object (and this worker) may be gone after.
    pOwner->Release();
    return iResult;
}

int CManagementPollingThread::RunLoop()
{
    CTraceScope trace("MPT::TM");
    CStickyPtr<CMessagingProtocolManagement> relay;
    ISocketTrafficListener* pListener;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        relay.Assign(m_pRelay);
        pListener = m_pListener;
    }
    if (!relay)
        return 0;
    CStickyPtr<IScheduler> scheduler(relay->GetMainScheduler());
    while (m_bRunning.load(std::memory_order_acquire)) {
        relay->PollMainScheduler();
        // A job may have called Stop or run for long, so the flag is read again before a wait.
        if (!m_bRunning.load(std::memory_order_acquire))
            break;
        int64_t llNext = -1;
        const bool bHasNext = scheduler && scheduler->GetTimeToNextTask(&llNext);
        const uint32_t dwWait = ComputeWaitMs(bHasNext, llNext);
        if (pListener != nullptr) {
            // Any other result falls through to the event, so a listener that fails at once does
            // not make the loop spin.
            const int iServed = pListener->Wait(dwWait);
            if (iServed == SOCKET_WAIT_SERVED || iServed == SOCKET_WAIT_TIMEOUT)
                continue;
        }
        m_wakeEvent.Wait(dwWait);
    }
    return 0;
}
