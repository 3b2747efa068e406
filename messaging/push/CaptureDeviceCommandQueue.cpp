/*
 * Holds device commands in arrival order, each with its own copy of any payload and a counted
 * reference to the context it came with, if there was one. A new command goes through
 * CheckIncomingCommand first, which removes at most one waiting entry it supersedes and reports in
 * bKeep whether it still needs queuing. Enqueue then puts it at the back, and Dequeue hands out
 * the front. The order matters: checked after Enqueue, a command could match its own entry. m_lock
 * guards the entries, and context references are dropped only after it is let go.
 */
#include "messaging/push/CaptureDeviceCommandQueue.h"

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "messaging/context/MessagingConnectionContext.h"

namespace {

// How a waiting entry of the same type is recognised as the one a new
// command supersedes.
enum EMatchRule {
    MatchNever,
    MatchStream,           // start/stop of one channel from one context
    MatchChannel,          // MediaType, Index, MediaStreamDestination
    MatchKind,             // type and device only
    MatchIndex,
    MatchMediaType,
    MatchChannelControl,   // MatchChannel and Control
    MatchIndexAndName,
    MatchVideoChannel,
    MatchName,
    MatchCall,
};

// Types not listed here get MatchNever, so they neither replace a waiting entry nor get dropped.
// Type 12 gives MatchIndex: a second one for device 3, index 0 replaces the first, while one for
// index 1 waits beside it.
EMatchRule GetMatchRule(int32_t iType)
{
    switch (iType) {
    case 1: case 2:
        return MatchStream;
    case 3: case 4: case 5: case 6: case 8: case 9: case 10: case 11: case 18: case 19: case 20: case 58:
    case 106:
        return MatchChannel;
    case 7: case 17: case 47: case 48: case 49: case 52: case 54: case 63: case 64: case 65: case 66: case 67:
    case 68: case 69: case 74: case 78: case 82: case 92: case 104: case 105:
        return MatchKind;
    case 12: case 15: case 16: case 50: case 55: case 70: case 73: case 80: case 81: case 88: case 89: case 90:
    case 102:
        return MatchIndex;
    case 56:
        return MatchMediaType;
    case 71: case 100:
        return MatchChannelControl;
    case 83:
        return MatchIndexAndName;
    case 84: case 91:
        return MatchVideoChannel;
    case 94: case 95:
        return MatchName;
    case 98:
        return MatchCall;
    default:
        return MatchNever;
    }
}

bool SameKind(const SCaptureDeviceCommand& a, const SCaptureDeviceCommand& b)
{
    return a.m_eType == b.m_eType && a.m_iDeviceID == b.m_iDeviceID;
}

bool SameChannel(const SCaptureDeviceCommand& a, const SCaptureDeviceCommand& b)
{
    return SameKind(a, b) && a.m_iMediaType == b.m_iMediaType && a.m_iIndex == b.m_iIndex &&
           a.m_iMediaStreamDestination == b.m_iMediaStreamDestination;
}

} // namespace

// Takes no lock, so no other thread may still be using the queue. Entries do not release their
// contexts by themselves, hence the explicit loop.
CCaptureDeviceCommandQueue::~CCaptureDeviceCommandQueue()
{
    for (SEntry& entry : m_entries)
        ReleaseContext(entry);
}

// Clearing the pointer makes a second call on the same entry harmless.
void CCaptureDeviceCommandQueue::ReleaseContext(SEntry& entry)
{
    if (entry.pContext != nullptr) {
        entry.pContext->Release();
        entry.pContext = nullptr;
    }
}

int CCaptureDeviceCommandQueue::Enqueue(const SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext)
{
    CTraceScope scope("CDCQ::Enq");
    SEntry entry;
    entry.command = command;
    uint8_t** ppData = nullptr;
    SCaptureDeviceCommand& copy = entry.command;
    // The payload is copied through the command's own accessor, so this has to run before the
    // attachment fields are cleared below.
    const int32_t iData = copy.GetAttachedData(&ppData);
    if (iData > 0 && ppData != nullptr && *ppData != nullptr)
        entry.data.assign(*ppData, *ppData + iData);
    // The caller's buffer is not ours to keep pointing at.
    copy.m_pAttachedData = nullptr;
    // With the length at zero too, a Dequeue that asks for no data returns a command without an
    // attachment; the real size survives as entry.data.size().
    copy.m_iAttachedDataLength = 0;
    if (pContext != nullptr)
        pContext->AddRef();
    // The reference is taken before the entry becomes visible, since another thread may dequeue
    // and release it as soon as the lock is free.
    entry.pContext = pContext;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_entries.push_back(std::move(entry));
    return static_cast<int>(m_entries.size());
}

bool CCaptureDeviceCommandQueue::Dequeue(SCaptureDeviceCommand& command,
                                         CStickyPtr<CMessagingConnectionContext>& context,
                                         std::vector<uint8_t>* pData)
{
    CTraceScope scope("CDCQ::Deq");
    CMessagingConnectionContext* pContext = nullptr;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        // On an empty queue the caller's command, context and data are left untouched.
        if (m_entries.empty())
            return false;
        SEntry& entry = m_entries.front();
        command = entry.command;
        if (pData != nullptr) {
            *pData = std::move(entry.data);
            // The pointer is taken from the caller's vector after the move, because the entry is
            // about to be popped. An empty payload becomes null with length 0.
            command.AttachReceivedData(pData->empty() ? nullptr : pData->data(),
                                       static_cast<int32_t>(pData->size()));
        }
        pContext = entry.pContext;
        entry.pContext = nullptr;
        m_entries.pop_front();
    }
    // The entry's reference moves to the holder.
    context.Assign(pContext);
    // Released only after Assign, so the entry's reference keeps the context alive during the
    // hand-over.
    if (pContext != nullptr)
        pContext->Release();
    return true;
}

int CCaptureDeviceCommandQueue::RemoveCommandsWithContext(CMessagingConnectionContext* pContext)
{
    CTraceScope scope("CDCQ::RCWC");
    if (pContext == nullptr)
        return 0;
    int iRemoved = 0;
    std::vector<CMessagingConnectionContext*> released;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            if (it->pContext != pContext) {
                ++it;
                continue;
            }
            // Every matching entry owns a reference of its own, so the same pointer may be listed
            // several times. With three entries of which one is a text message, two are erased, 2
            // is returned and Release runs three times.
            released.push_back(it->pContext);
            it->pContext = nullptr;
            // Text messages outlive their context: they keep their place, come out of Dequeue with
            // a null context and are not counted as removed.
            if (it->command.m_eType == CaptureDeviceCommandTextMessage) {
                ++it;
            } else {
                it = m_entries.erase(it);
                ++iRemoved;
            }
        }
    }
    for (CMessagingConnectionContext* p : released)
        p->Release();
    return iRemoved;
}

void CCaptureDeviceCommandQueue::CheckIncomingCommand(const SCaptureDeviceCommand& command,
                                                      CMessagingConnectionContext* pContext, bool& bKeep)
{
    CTraceScope scope("CDCQ::CIC");
    bKeep = true;
    const EMatchRule rule = GetMatchRule(command.m_eType);
    if (rule == MatchNever)
        return;
    CMessagingConnectionContext* pReleased = nullptr;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            const SCaptureDeviceCommand& queued = it->command;
            bool bMatch = false;
            switch (rule) {
            case MatchStream:
                // SameKind would not do here, because a stop has to find a waiting start, which is
                // of another type. Starts from other contexts stay queued.
                bMatch = it->pContext == pContext && queued.m_eType == CaptureDeviceCommandStartStreaming &&
                         queued.m_iDeviceID == command.m_iDeviceID && queued.m_iMediaType == command.m_iMediaType &&
                         queued.m_iIndex == command.m_iIndex;
                break;
            case MatchChannel:
                bMatch = SameChannel(queued, command);
                break;
            case MatchKind:
                bMatch = SameKind(queued, command);
                break;
            case MatchIndex:
                bMatch = SameKind(queued, command) && queued.m_iIndex == command.m_iIndex;
                break;
            case MatchMediaType:
                bMatch = SameKind(queued, command) && queued.m_iMediaType == command.m_iMediaType;
                break;
            case MatchChannelControl:
                bMatch = SameChannel(queued, command) && queued.m_iControl == command.m_iControl;
                break;
            case MatchIndexAndName:
                bMatch = SameKind(queued, command) && queued.m_iIndex == command.m_iIndex &&
                         queued.m_name == command.m_name;
                break;
            case MatchVideoChannel:
                bMatch = SameKind(queued, command) && queued.m_iVideoChannel == command.m_iVideoChannel;
                break;
            case MatchName:
                bMatch = SameKind(queued, command) && queued.m_name == command.m_name;
                break;
            case MatchCall:
                if (!SameKind(queued, command))
                    break;
                // The first waiting call decides.
                if (queued.m_monitorsChain != command.m_monitorsChain) {
                    // A waiting call with another monitors chain wins: the new command is dropped
                    // and the queue stays as it is. Nothing has been taken out yet, so returning
                    // early leaves no reference to release.
                    bKeep = false;
                    return;
                }
                bMatch = true;
                // For the same chain the waiting call always goes. An enabling command takes its
                // place, while a disabling one cancels it and is not queued either.
                bKeep = command.m_bEnable;
                break;
            case MatchNever:
                break;
            }
            if (!bMatch)
                continue;
            // A new start replaces the waiting one. A stop that meets a waiting start removes it
            // and is itself dropped, as the stream never began; with no start waiting, bKeep stays
            // true and the stop goes through.
            if (rule == MatchStream)
                bKeep = command.m_eType == CaptureDeviceCommandStartStreaming;
            // Erasing does not release the context, so the pointer is saved first. The erase also
            // invalidates the iterator, so the loop must end here.
            pReleased = it->pContext;
            m_entries.erase(it);
            break;
        }
    }
    if (pReleased != nullptr)
        pReleased->Release();
}

int CCaptureDeviceCommandQueue::GetCount()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // The count holds only while the lock is held; other threads may change it before the caller
    // looks at it.
    return static_cast<int>(m_entries.size());
}
