/*
 * Moves the link's sends, acknowledgements, resend checks and conversation starts onto the
 * scheduler. The schedule methods go through ScheduleTask, which takes a reference on the context
 * for the queued task; the run or abort method gives it back, so the context outlives its queued
 * work. Binary packets travel as a task key and are completed even when their task is refused or
 * aborted. m_iTransportSource marks a message queue send as under way and is reset when that send
 * cannot go ahead.
 */
#include "core/IScheduler.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "messaging/LinkSendResults.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/IMessagingProtocolManagement.h"
#include "net/packets/BinaryPacketFields.h"

// False means that nothing was queued and no reference is left behind, so the caller must undo
// whatever it prepared.
bool CMessagingConnectionContext::ScheduleTask(int64_t llDelay, const char* szName,
                                               CScheduledTaskMethod<CMessagingConnectionContext>& task,
                                               uintptr_t key1, uintptr_t key2)
{
    CStickyPtr<IScheduler> scheduler;
    {
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        // A released link schedules nothing.
        if (m_pmpmProtocol != nullptr)
            scheduler.Assign(m_pScheduler);
    }
    // The run or the abort releases this reference.
    AddRef();
    // The reference is already held here because the task may run on another thread, and release
    // it, before Schedule returns.
    if (scheduler && scheduler->Schedule(llDelay, szName, &task, nullptr, nullptr, key1, key2))
        return true;
    Release();
    return false;
}

void CMessagingConnectionContext::CancelPendingTasks()
{
    CTraceScope trace("MCC::RPT");
    CStickyPtr<IScheduler> scheduler;
    GetScheduler(scheduler);
    if (!scheduler)
        return;
    // The aborts release the tasks' references; the last may be ours.
    AddRef();
    for (CScheduledTaskMethod<CMessagingConnectionContext>* pTask :
         {&m_taskSendMessageQueuePacket, &m_taskSendBinaryPacket, &m_taskSendAck, &m_taskStartConversation,
          &m_taskResendCounter})
        scheduler->RemoveTask1(pTask, nullptr);
    Release();
}

// Takes over completion of the packet: if scheduling fails it is completed here with
// kSendTaskNotScheduled, so the caller must not complete it again. A null packet is refused
// without any effect.
bool CMessagingConnectionContext::ScheduleSendPacket(SBinaryPacketFields* pPacket, bool bClearPollCounter)
{
    CTraceScope trace("MCC::SSP");
    if (pPacket == nullptr)
        return false;
    if (bClearPollCounter)
        m_iPollsSinceUdpSend = 0;
    // The packet's state is set before scheduling, since the task may start at once.
    pPacket->m_bInTransport = true;
    // One send, run or aborted, completes it.
    pPacket->m_iPendingTransports.store(1);
    if (ScheduleTask(-1, "send binary packet", m_taskSendBinaryPacket, reinterpret_cast<uintptr_t>(pPacket),
                     bClearPollCounter ? 1 : 0))
        return true;
    CompletePacket(pPacket, kSendTaskNotScheduled);
    return false;
}

// A start that is still waiting is removed first, so a repeated call replaces it instead of adding
// a second one.
bool CMessagingConnectionContext::StartClientConversation()
{
    CTraceScope trace("MCC::SSMRC");
    CStickyPtr<IScheduler> scheduler;
    GetScheduler(scheduler);
    if (scheduler) {
        AddRef();
        scheduler->RemoveTask1(&m_taskStartConversation, nullptr);
        Release();
    }
    return ScheduleTask(-1, "start cvn client conversation", m_taskStartConversation, 0, 0);
}

bool CMessagingConnectionContext::ScheduleMessageQueueSend()
{
    // Set before scheduling: if it were set afterwards, a run that had already put it back to none
    // would be overwritten and the link would look busy.
    m_iTransportSource = TransportSourceMessagePacket;
    if (ScheduleTask(-1, "send msg queue packet", m_taskSendMessageQueuePacket, 0, 0))
        return true;
    m_iTransportSource = TransportSourceNone;
    return false;
}

bool CMessagingConnectionContext::ScheduleAckSend()
{
    return ScheduleTask(-1, "send ack", m_taskSendAck, 0, 0);
}

// A check that is already queued keeps its time and counts as success, so frequent calls do not
// push it further back.
bool CMessagingConnectionContext::ScheduleResendCheck()
{
    CStickyPtr<IScheduler> scheduler;
    GetScheduler(scheduler);
    if (scheduler && scheduler->FindTask2(&m_taskResendCounter, nullptr))
        return true;
    return ScheduleTask(m_llResendPeriod.load(), "resend packet message counter", m_taskResendCounter, 0, 0);
}

void CMessagingConnectionContext::RunSendMessageQueuePacket(IScheduler*, uintptr_t, uintptr_t, bool*)
{
    {
        CMutualExclusionLock lock(m_csMessagePackets, kInfiniteWait);
        CStickyPtr<IMessagingProtocolManagement> relay;
        // The conditions are checked again at run time, as the link may have been released or gone
        // inactive while the task waited.
        const bool bCanSend = m_pPacketEntries != nullptr && GetRelay(relay) != nullptr && !relay->IsReleasing() &&
                              m_bActive.load();
        if (bCanSend)
            SendCurrentPacket(lock);
        else
            m_iTransportSource = TransportSourceNone;
    }
    // Comes after the lock's scope: this may be the last reference, and the mutex is a member of
    // the object it would destroy.
    Release();
}

void CMessagingConnectionContext::AbortSendMessageQueuePacket(IScheduler*, uintptr_t, uintptr_t)
{
    m_iTransportSource = TransportSourceNone;
    Release();
}

// key1 is the packet and key2 is the poll counter flag, as packed by ScheduleSendPacket.
void CMessagingConnectionContext::RunSendBinaryPacket(IScheduler*, uintptr_t key1, uintptr_t key2, bool*)
{
    auto* pPacket = reinterpret_cast<SBinaryPacketFields*>(key1);
    pPacket->m_iPoolStatus.store(BPS_SEND_ONCE);
    SendPacketWithHandler(pPacket, pPacket, key2 != 0);
    Release();
}

// The packet was not sent, but its owner still has to hear of its end, so it is completed with an
// error before the reference goes.
void CMessagingConnectionContext::AbortSendBinaryPacket(IScheduler*, uintptr_t key1, uintptr_t)
{
    CompletePacket(reinterpret_cast<SBinaryPacketFields*>(key1), kSendTaskNotScheduled);
    Release();
}

void CMessagingConnectionContext::RunSendAck(IScheduler*, uintptr_t, uintptr_t, bool*)
{
    SendAckPacket();
    Release();
}

void CMessagingConnectionContext::RunStartConversation(IScheduler*, uintptr_t, uintptr_t, bool*)
{
    StartConversation();
    Release();
}

// CheckMessagePacketResend decides through pbReschedule whether the check runs again. As in the
// queue send, the release waits until the lock is gone.
void CMessagingConnectionContext::RunResendCheck(IScheduler*, uintptr_t, uintptr_t, bool* pbReschedule)
{
    {
        CMutualExclusionLock lock(m_csMessagePackets, kInfiniteWait);
        CheckMessagePacketResend(lock, pbReschedule);
    }
    // A re-armed check keeps its reference for the next run.
    if (!*pbReschedule)
        Release();
}

// For tasks that have no packet to complete and no transport source to reset.
void CMessagingConnectionContext::AbortReleasingOnly(IScheduler*, uintptr_t, uintptr_t)
{
    Release();
}

void CMessagingConnectionContext::CompletePacket(SBinaryPacketFields* pPacket, int iResult)
{
    if (pPacket == nullptr)
        return;
    // A packet still locked for its sender goes back to the pool once done.
    int iLocked = BPS_LOCK;
    // The exchange succeeds on a packet in BPS_LOCK; any other pool status is left as it is.
    pPacket->m_iPoolStatus.compare_exchange_strong(iLocked, BPS_SEND_ONCE);
    pPacket->OnTransported(pPacket->m_pBuffer, 0, iResult);
}
