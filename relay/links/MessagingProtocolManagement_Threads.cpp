/*
 * Creates, hands out and stops the relay's polling, storage and sending threads, and holds the
 * jobs that run on their schedulers. A thread object is made under m_csMembers, kept by one
 * reference in its member and started after the lock is let go. Work that wants the sending or
 * storage scheduler falls back to the main one while its own does not exist. The every-second run
 * updates traffic figures, polls connections and devices and counts towards the next time query.
 * StopThreads empties the thread members first, so no new caller can find a thread that is being
 * joined.
 */
#include <sched.h>

#include <algorithm>
#include <utility>

#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "core/Scheduler.h"
#include "core/SchedulerPollingThread.h"
#include "core/TraceScope.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/text/DateTime.h"
#include "messaging/ConnectionsSet.h"
#include "net/NetworkConnectionsProvider.h"
#include "net/interfaces/NetworkProvidersMap.h"
#include "net/packets/BinaryPacketFields.h"
#include "net/time/EarthTime.h"
#include "recording/MediaRecordersCollection.h"
#include "recording/transfer/FileDownloadAgentsCollection.h"
#include "recording/transfer/FileUploadAgentsCollection.h"
#include "records/history/EventsHistory.h"
#include "records/history/LocationsHistory.h"
#include "relay/devices/CaptureDeviceChannelsMap.h"
#include "relay/links/ManagementPollingThread.h"
#include "relay/MessagingProtocolManagement.h"
#include "streams/MediaStreamsMap.h"
#include "streams/SendingContextThread.h"

// Returns how many of the iCount threads really started, which may be fewer. The threads share one
// CManagementPollingThread object, so a second call adds threads to that object instead of making
// another.
int CMessagingProtocolManagement::StartPollingThreads(ISocketTrafficListener* pListener, int iCount)
{
    CTraceScope trace("MPM::SPT");
    CStickyPtr<CManagementPollingThread> thread;
    {
        CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
        if (m_pPollingThread == nullptr) {
            m_pPollingThread = new AutoDeleteThreadObjectImpl<CManagementPollingThread>();
            m_pPollingThread->AddRef();
        }
        // The sticky pointer holds its own reference, so the object outlives the lock even if
        // StopThreads empties the member meanwhile.
        thread.Assign(m_pPollingThread);
    }
    // Management and listener are set before the first thread starts to read them. While the
    // object is running, the pListener of a later call is ignored.
    if (!thread->IsRunning()) {
        thread->SetManagement(this);
        if (pListener != nullptr)
            thread->SetListener(pListener);
    }
    int iStarted = 0;
    for (int i = 0; i < iCount; ++i) {
        // One failed start does not end the loop; the remaining starts are still tried.
        if (!thread->StartThread(CManagementPollingThread::kThreadName))
            continue;
        m_iPollingThreads.fetch_add(1);
        ++iStarted;
    }
    return iStarted;
}

int CMessagingProtocolManagement::GetDefaultPollingThreadsCount()
{
    // The cores this process may use (taskset and cpusets count), not all
    // the machine has. Past a few threads the shared socket set and the
    // registries' locks gain nothing, and the storage, sending and window
    // threads keep cores of their own.
    cpu_set_t set;
    CPU_ZERO(&set);
    // A failed call, as on a machine with more processors than cpu_set_t has bits for, counts as
    // one core.
    const int iCores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::clamp(iCores, 1, kMostDefaultPollingThreads);
}

// Switching off only clears the flag that sends downloaded blocks to this scheduler. The object
// stays, because queued jobs and the raw pointers from GetStorageScheduler still refer to it.
void CMessagingProtocolManagement::EnableStorageScheduler(bool bEnable)
{
    m_bStorageFlag.store(bEnable);
    if (!bEnable)
        return;
    CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
    if (m_pStorageScheduler == nullptr) {
        m_pStorageScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
        m_pStorageScheduler->AddRef();
        m_pStorageScheduler->SetLongRunLogging(true);
    }
}

bool CMessagingProtocolManagement::StartStorageThread()
{
    CTraceScope trace("MPM::SST");
    // Must come first: it creates the scheduler that the thread is given below.
    EnableStorageScheduler(true);
    CStickyPtr<CSchedulerPollingThread> thread;
    CStickyPtr<IScheduler> scheduler;
    {
        CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
        if (m_pStorageThread == nullptr) {
            m_pStorageThread = new AutoDeleteThreadObjectImpl<CSchedulerPollingThread>();
            m_pStorageThread->AddRef();
        }
        // Both are held here so that Start can run without m_csMembers, which a job on the new
        // thread may want at once.
        thread.Assign(m_pStorageThread);
        scheduler.Assign(m_pStorageScheduler);
    }
    return thread->Start("storage", scheduler.Get());
}

// Unlike the polling and storage starts, a second call returns false while a sending thread object
// exists. The object is visible to GetSendingThread before Start has run.
bool CMessagingProtocolManagement::CreateSendingContextThread()
{
    CTraceScope trace("MPM::CSCT");
    CSendingContextThread* pThread;
    {
        CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
        if (m_pSendingThread != nullptr)
            return false;
        pThread = new AutoDeleteThreadObjectImpl<CSendingContextThread>();
        pThread->AddRef();
        m_pSendingThread = pThread;
        pThread->AddRef();  // for the start below, outside the lock
    }
    const bool bStarted = pThread->Start();
    if (!bStarted) {
        CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
        // The lock was free during Start, so StopThreads may have taken the pointer and with it
        // the member's reference. Releasing it here as well would drop one reference twice.
        if (m_pSendingThread == pThread) {
            m_pSendingThread = nullptr;
            pThread->Release();
        }
    }
    pThread->Release();
    return bStarted;
}

void CMessagingProtocolManagement::StopThreads()
{
    CManagementPollingThread* pPolling;
    CSchedulerPollingThread* pStorage;
    CSendingContextThread* pSending;
    {
        CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
        // Each pointer moves out together with the reference its member held, so a second call
        // finds null and skips it. The joins below run without the lock: a job that needs
        // m_csMembers, for example through GetSchedulerHeld, could otherwise never finish.
        pPolling = std::exchange(m_pPollingThread, nullptr);
        pStorage = std::exchange(m_pStorageThread, nullptr);
        pSending = std::exchange(m_pSendingThread, nullptr);
    }
    // Stop all first, then wait: a job still running on one of them must
    // be done before the members it uses go.
    if (pPolling != nullptr)
        pPolling->Stop();
    if (pStorage != nullptr)
        pStorage->Stop();
    if (pSending != nullptr)
        pSending->Stop();
    if (pPolling != nullptr) {
        pPolling->Join();
        pPolling->Release();
    }
    // No polling thread queues answers to starts any more.
    m_startAnswers.Stop();
    if (pStorage != nullptr) {
        pStorage->Join();
        pStorage->Release();
    }
    if (pSending != nullptr) {
        pSending->Join();
        CSendingContextThread* pOld;
        {
            CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
            // The sending thread object is parked instead of released, since GetScheduler has
            // handed out raw pointers to its scheduler. One is kept at a time: the next stop parks
            // its own thread here and releases this one.
            pOld = std::exchange(m_pRetiredSendingThread, pSending);
        }
        if (pOld != nullptr)
            pOld->Release();
    }
}

// The lowest answer is 1, also before a thread has started.
int CMessagingProtocolManagement::GetPollingThreadsCount()
{
    const int iCount = m_iPollingThreads.load();
    return iCount > 1 ? iCount : 1;
}

IScheduler* CMessagingProtocolManagement::GetMainScheduler()
{
    return m_pMainScheduler;
}

// Null when there is no sending thread. The returned pointer is good for as long as the holder
// keeps its reference.
CSendingContextThread* CMessagingProtocolManagement::GetSendingThread(CStickyPtr<CSendingContextThread>& holder)
{
    CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
    holder.Assign(m_pSendingThread);
    return holder.Get();
}

IScheduler* CMessagingProtocolManagement::GetSchedulerHeld(CStickyPtr<IScheduler>& holder)
{
    CStickyPtr<CSendingContextThread> thread;
    IScheduler* pScheduler = nullptr;
    if (GetSendingThread(thread) != nullptr) {
        int32_t iIndex = -1;
        pScheduler = thread->GetScheduler(iIndex);
    }
    // The main scheduler serves in two cases: there is no sending thread, or the thread has no
    // scheduler to give. The result can still be null when there is no main scheduler either.
    holder.Assign(pScheduler != nullptr ? pScheduler : m_pMainScheduler);
    return holder.Get();
}

IScheduler* CMessagingProtocolManagement::GetStorageSchedulerHeld(CStickyPtr<IScheduler>& holder)
{
    CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
    holder.Assign(m_pStorageScheduler != nullptr ? static_cast<IScheduler*>(m_pStorageScheduler)
                                                 : static_cast<IScheduler*>(m_pMainScheduler));
    return holder.Get();
}

IScheduler* CMessagingProtocolManagement::GetScheduler()
{
    // The sending thread's scheduler lives as long as the thread object,
    // which the relay core keeps until every thread is stopped.
    CStickyPtr<IScheduler> scheduler;
    return GetSchedulerHeld(scheduler);
}

IScheduler* CMessagingProtocolManagement::GetStorageScheduler()
{
    // Created once and released only by the destructor.
    CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
    return m_pStorageScheduler != nullptr ? static_cast<IScheduler*>(m_pStorageScheduler)
                                          : static_cast<IScheduler*>(m_pMainScheduler);
}

// No fallback here, unlike GetScheduler: null with index -1 tells the caller that there is no
// sending thread.
IScheduler* CMessagingProtocolManagement::GetSendingContextProvider(int32_t& iIndex)
{
    CStickyPtr<CSendingContextThread> thread;
    if (GetSendingThread(thread) == nullptr) {
        iIndex = -1;
        return nullptr;
    }
    return thread->GetScheduler(iIndex);
}

void CMessagingProtocolManagement::PollMainScheduler()
{
    if (m_pMainScheduler != nullptr)
        m_pMainScheduler->Poll();
}

// Asks to be rescheduled after each run, which turns one scheduling into a repeating job.
void CMessagingProtocolManagement::EverySecondJobsTask(IScheduler*, uintptr_t, uintptr_t, bool* pbReschedule)
{
    RunEverySecondJobs();
    *pbReschedule = true;
}

bool CMessagingProtocolManagement::IsEverySecondJobWaiting()
{
    return m_pMainScheduler != nullptr && m_pEverySecondTask &&
           m_pMainScheduler->FindTask2(m_pEverySecondTask.get(), nullptr);
}

void CMessagingProtocolManagement::RunEverySecondJobs()
{
    CTraceScope trace("MPM::RESJ");
    if (m_pConnections)
        m_pConnections->UpdateTrafficTotals();
    if (m_pUploadAgents)
        m_pUploadAgents->CloseTrafficIntervals();
    if (m_pDownloadAgents)
        m_pDownloadAgents->CloseTrafficIntervals();
    if (m_pMediaStreams)
        m_pMediaStreams->HandlePeriodicCheck();
    EndGuestsOfAbsentDevices();
    if (m_pConnections)
        m_pConnections->Poll();
    if (m_pDevices)
        m_pDevices->HandleOneSecondPoll();
    // With the query switched off the counter stands still, and counting goes on from the same
    // value once it is on again.
    if (!m_bHourlyTimeQuery.load())
        return;
    // Another thread may reset the counter meanwhile (a synchronisation):
    // only the run that moves it from the last value sends.
    uint32_t dwSeen = m_dwSecondsCounter.load();
    for (;;) {
        // The counter starts at 0, so the last run of a period sees the period less one. With a
        // period of 3 the runs see 0, 1 and 2; the third finds 2 + 1 >= 3, puts 0 back and sends.
        const bool bDue = dwSeen + 1 >= static_cast<uint32_t>(kTimeQueryRuns);
        // A failed exchange loads the current value into dwSeen, so bDue is worked out afresh on
        // each pass. If OnTimestampSync has just stored 0, this run writes 1 and sends nothing.
        if (m_dwSecondsCounter.compare_exchange_weak(dwSeen, bDue ? 0 : dwSeen + 1)) {
            if (bDue && m_pEarthTime != nullptr)
                m_pEarthTime->SendTimeQueries();
            return;
        }
    }
}

// Queues the change on the storage scheduler, so that the storage test and the recorders' work do
// not hold up the caller.
void CMessagingProtocolManagement::HandleLocalRecordingConfigChanged()
{
    CTraceScope trace("MPM::HLRCC");
    CStickyPtr<IScheduler> storage;
    if (GetStorageSchedulerHeld(storage) == nullptr || !m_pRecordingConfigTask)
        return;
    AddRef();  // dropped by the job or by its abort
    storage->Schedule(0, "recording config changed", m_pRecordingConfigTask.get(), nullptr, nullptr, 0, 0);
}

void CMessagingProtocolManagement::HandleRecordingConfigChangedTask(IScheduler*, uintptr_t, uintptr_t, bool*)
{
    CTraceScope trace("MPM::TTHLRCC");
    // Once the release has begun the members may be going, so the job skips its work but still
    // gives back its reference.
    if (!m_bReleasing.load()) {
        TestStorage();
        if (m_pRecorders != nullptr)
            m_pRecorders->HandleConfigurationChange();
        if (m_pLocationsHistory)
            m_pLocationsHistory->HandleConfigurationChange();
        if (m_pEventsHistory)
            m_pEventsHistory->HandleConfigurationChange();
        if (m_pDevices)
            m_pDevices->HandleRecordingConfigChange();
    }
    // Pairs with the AddRef in HandleLocalRecordingConfigChanged. It comes last because it may
    // drop the final reference and destroy this object.
    Release();
}

// Takes the place of the job when it is dropped unrun, so that the reference taken for it is given
// back once either way.
void CMessagingProtocolManagement::AbortRecordingConfigChanged(IScheduler*, uintptr_t, uintptr_t)
{
    Release();
}

void CMessagingProtocolManagement::ReleaseTaskObject(IScheduler*, uintptr_t key1, uintptr_t)
{
    CTraceScope trace("MPM::ARMP");
    // key1 carries a packet pointer, as in the block store task; 0 means there is none to give
    // back.
    if (auto* pPacket = reinterpret_cast<SBinaryPacketFields*>(key1))
        pPacket->GiveBack();
}

void CMessagingProtocolManagement::OnTimestampSync(uint64_t, int64_t)
{
    // The next query goes out a full period after a good answer.
    m_dwSecondsCounter.store(0);
}

void CMessagingProtocolManagement::OnGlobalTime(uint64_t ullUnixSeconds)
{
    CTraceScope trace("MPM::HGT");
    HandleGlobalTime(static_cast<int64_t>(ullUnixSeconds), 1);
}

void CMessagingProtocolManagement::SetTime(const SDateTime& time)
{
    CTraceScope trace("MPM::ST");
    // The mark is set whatever the clock does: a clear one would have every
    // recording file closed on each later node announcement.
    m_bClockSet.store(true);
    // Comes before the clock moves, since the files open now were written under the old time.
    if (m_pRecorders != nullptr)
        m_pRecorders->CloseAllIndexFiles(false);
    CStickyPtr<IXMLLogger> logger;
    GetLogger(logger);
    const bool bSet = SetSystemTimeFromLocal(time);
    // Setting the clock changes how far off midnight is, so the update is scheduled after it,
    // whether or not the setting worked.
    ScheduleMidnightStorageUpdate(m_bStorageSwitch.load());
    if (bSet)
        LogXMLTextMessageIfEnabled(logger.Get(), LOG_LEVEL_WARNING, L"Time Set");
    else
        LogXMLTextMessageIfEnabled(logger.Get(), LOG_LEVEL_ERROR, L"Failed to set time");
}

void CMessagingProtocolManagement::StartEarthTime(INetworkConnectionsProvider* pProvider)
{
    CTraceScope trace("MPM::SET");
    if (m_pEarthTime == nullptr || pProvider == nullptr)
        return;
    if (m_pNetworkProviders && pProvider->GetNetworkInterfaces() != nullptr) {
        // Registered first, then told the present addresses: an address that appears between the
        // two calls is not missed.
        m_pNetworkProviders->AddAddressChangesListener(pProvider, m_pEarthTime);
        m_pNetworkProviders->NotifyListenerOfLocalAddresses(pProvider, m_pEarthTime);
        return;
    }
    // No address list: one client that asks on any address.
    m_pEarthTime->HandleNewNetworkAddress(pProvider, L"", 0, 0, "");
}

void CMessagingProtocolManagement::WriteDailyTrafficSummary()
{
    if (!m_pConnections)
        return;
    uint64_t qwReceived = 0, qwSent = 0, qwTransfers = 0;
    uint32_t dwBytes = 0, dwTransfers = 0;
    // Both calls fill the last three variables, which are not used afterwards; only the first
    // value of each goes into the summary.
    m_pConnections->GetReceivedTrafficTotals(qwReceived, qwTransfers, dwBytes, dwTransfers);
    m_pConnections->GetSentTrafficTotals(qwSent, qwTransfers, dwBytes, dwTransfers);
    uint64_t qwReceivedBase, qwSentBase;
    {
        CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
        // The totals run on, so the period's share is the total less the base left by the previous
        // call. With a base of 500 and a total of 800 the summary shows 300, and 800 becomes the
        // next base. The bases move even when logging is off, so a later summary does not include
        // this period.
        qwReceivedBase = std::exchange(m_qwDayReceivedBase, qwReceived);
        qwSentBase = std::exchange(m_qwDaySentBase, qwSent);
    }
    CStickyPtr<IXMLLogger> logger;
    if (IsLogLevelEnabled(GetLogger(logger), LOG_LEVEL_WARNING)) {
        CXMLLogMessage message(L"Daily traffic summary");
        message.AddInt64Parameter(L"Sent", static_cast<int64_t>(qwSent - qwSentBase));
        message.AddInt64Parameter(L"Received", static_cast<int64_t>(qwReceived - qwReceivedBase));
        message.Log(logger.Get(), LOG_LEVEL_WARNING);
    }
}
