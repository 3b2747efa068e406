/*
 * Downloads one file as blocks that may come in any order. Start sends the first request and
 * schedules an activity check; HandleFileBlock merges new blocks into m_ranges, writes them,
 * queues acknowledgements and reports progress, until one range covers the whole size and
 * EndTransfer tells the sink. When blocks stop coming, the activity check asks again for the gaps
 * in m_ranges. m_lock guards this state and is let go around sink calls and while an
 * acknowledgement is sent. A scheduled task holds a reference to the agent, which its last run or
 * its abort gives back.
 */
#include "recording/transfer/FileDownloadAgent.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/IScheduler.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/RandomPositionWriter.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "net/packets/BinaryPacketFields.h"
#include "recording/transfer/FileDownloadProgressInterface.h"
#include "recording/transfer/RelayTransferServices.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/MaintenanceMessage.h"

namespace {

// AddRef comes before Release, so setting the pointer that is already held cannot destroy the
// object in between. A null pNew just drops the held reference.
template <class T>
void TakeReference(T*& pHeld, T* pNew)
{
    if (pNew != nullptr)
        pNew->AddRef();
    if (pHeld != nullptr)
        pHeld->Release();
    pHeld = pNew;
}

}  // namespace

// A chunk size of zero or less becomes 1000. The scheduler comes from the relay, so without a
// relay ScheduleOwnTask fails and neither the activity check nor acknowledgements run.
CFileDownloadAgent::CFileDownloadAgent(int32_t iIdentifier, IRelayTransferServices* pRelay, int iChunkSize,
                                       IXMLLogger* pLogger)
    : m_iIdentifier(iIdentifier),
      m_iChunkSize(iChunkSize > 0 ? iChunkSize : 1000),
      m_taskActivity(this, &CFileDownloadAgent::RunActivityCheck, &CFileDownloadAgent::AbortActivityCheck),
      m_taskAck(this, &CFileDownloadAgent::RunAcknowledge, &CFileDownloadAgent::AbortAcknowledge)
{
    TakeReference(m_pRelay, pRelay);
    if (pRelay != nullptr)
        TakeReference(m_pScheduler, pRelay->GetScheduler());
    TakeReference(m_pLogger, pLogger);
}

CFileDownloadAgent::~CFileDownloadAgent()
{
    TakeReference(m_pConnection, static_cast<CMessagingConnectionContext*>(nullptr));
    TakeReference(m_pScheduler, static_cast<IScheduler*>(nullptr));
    TakeReference(m_pLogger, static_cast<IXMLLogger*>(nullptr));
    TakeReference(m_pRelay, static_cast<IRelayTransferServices*>(nullptr));
}

bool CFileDownloadAgent::Lock(uint32_t dwMilliseconds)
{
    return m_lock.Lock(dwMilliseconds);
}

bool CFileDownloadAgent::Unlock()
{
    return m_lock.Unlock();
}

void CFileDownloadAgent::SetConnection(CMessagingConnectionContext* pConnection)
{
    TakeReference(m_pConnection, pConnection);
}

void CFileDownloadAgent::SetRequest(int32_t iCategory, const std::wstring& remoteFolder,
                                    const std::wstring& remoteName, uint64_t qwStartOffset)
{
    m_iCategory = iCategory;
    m_remoteFolder = remoteFolder;
    m_remoteName = remoteName;
    m_qwStartOffset = qwStartOffset;
}

// With size 0 no block will come to finish the transfer, so it is ended here if it is already
// active; otherwise Start finds m_bFinished set and ends it.
void CFileDownloadAgent::SetFileSize(uint64_t qwSize)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_qwTotalSize = qwSize;
    m_bSizeKnown = true;
    if (qwSize == 0) {
        m_bFinished = true;
        // An empty file is complete as soon as it is known.
        if (m_bActive) {
            m_iResult = DownloadResultComplete;
            EndTransfer();
        }
    }
}

bool CFileDownloadAgent::Start()
{
    CTraceScope trace("FDA::Start");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_bActive = true;
    // The interval sets how long a stall lasts before gaps are asked for again: ten idle checks
    // make 10 * 100000 = 1000000 time units, or 4000000 on a link that does not carry plain
    // datagrams.
    m_llCheckInterval =
        m_pConnection != nullptr && !m_pConnection->CarriesPlainDatagrams() ? kSlowCheckInterval : kCheckInterval;
    // A removed check's abort drops its reference.
    if (m_pScheduler != nullptr)
        m_pScheduler->RemoveTask1(&m_taskActivity, nullptr);
    ScheduleOwnTask(m_llCheckInterval, "download activity check", m_taskActivity);
    if (m_bFinished) {
        // Nothing to fetch: the sink hears the end at once.
        m_iResult = DownloadResultComplete;
        EndTransfer();
        return true;
    }
    RequestMissing();
    return true;
}

bool CFileDownloadAgent::ScheduleOwnTask(int64_t llDelay, const char* szName,
                                         CScheduledTaskMethod<CFileDownloadAgent>& task)
{
    if (m_pScheduler == nullptr)
        return false;
    // The reference is taken before scheduling, because the task may run and release it before
    // Schedule returns. If scheduling fails, no run or abort will do so, and it is given back
    // here.
    AddRef();
    if (!m_pScheduler->Schedule(llDelay, szName, &task, nullptr, nullptr, 0, 0)) {
        Release();
        return false;
    }
    return true;
}

// Walks the markers in m_ranges and requests the gaps between received ranges. With start 0, size
// 10000 and ranges 0-1000 and 3000-4000, it asks for 2000 bytes at 1000 and then 6000 bytes at
// 4000. m_qwTotalSize counts from m_qwStartOffset, not from the start of the file.
void CFileDownloadAgent::RequestMissing()
{
    if (m_ranges.empty()) {
        // Until the size is known, only one chunk is asked for.
        RequestRange(m_qwStartOffset, m_bSizeKnown ? m_qwTotalSize : static_cast<uint64_t>(m_iChunkSize));
        return;
    }
    uint64_t qwCursor = m_qwStartOffset;
    int iSucceeded = 0;
    uint64_t qwRequested = 0;
    for (const auto& [qwOffset, iMarker] : m_ranges) {
        if (iMarker == kRangeEnd) {
            qwCursor = qwOffset;
            continue;
        }
        if (qwOffset <= qwCursor)
            continue;
        const uint64_t qwGap = qwOffset - qwCursor;
        if (RequestRange(qwCursor, qwGap))
            ++iSucceeded;
        qwRequested += qwGap;
        // The limits are tested after each gap, so a gap is never split. Gaps of 100000 and 50000
        // bytes are both requested, which makes 150000 and passes 131072; later gaps and the tail
        // wait for another walk.
        if (iSucceeded > kMaxRequestsPerWalk || qwRequested >= kMaxBytesPerWalk)
            return;
    }
    const uint64_t qwEndRelative = m_qwTotalSize;
    if (qwCursor - m_qwStartOffset < qwEndRelative)
        RequestRange(qwCursor, qwEndRelative - (qwCursor - m_qwStartOffset));
}

bool CFileDownloadAgent::RequestRange(uint64_t qwOffset, uint64_t qwLength)
{
    CTraceScope trace("FDA::Req");
    if (IsLogLevelEnabled(m_pLogger, 1)) {
        CXMLLogMessage message(L"Requesting file chunk");
        message.AddWideStringParameter(L"Name", m_remoteName);
        message.AddInt64Parameter(L"Offset", static_cast<int64_t>(qwOffset));
        message.AddInt64Parameter(L"Size", static_cast<int64_t>(qwLength));
        message.Log(m_pLogger, 1);
    }
    // Without a target device the request goes to the peer of the connection; with one it goes
    // through the relay as a device command. True on the relay path means only that the command
    // was handed over.
    if (m_iTargetDeviceID < 1) {
        if (m_pConnection == nullptr)
            return false;
        SMaintenanceMessage request;
        request.m_eType = MaintenanceMessageRequestFileContent;
        request.m_directory = m_remoteFolder;
        request.m_fileName = m_remoteName;
        request.m_iOffset = static_cast<int64_t>(qwOffset);
        request.m_iSize = static_cast<int64_t>(qwLength);
        request.m_iReceiveToken = m_iIdentifier;
        request.m_iFileTransferCategory = m_iCategory;
        return m_pConnection->SendXmlRecord(request, 0);
    }
    if (m_pRelay == nullptr)
        return false;
    SCaptureDeviceCommand command;
    command.m_eType = CaptureDeviceCommandRequestFileContent;
    command.m_iDeviceID = m_iTargetDeviceID;
    command.SetMachineRole(m_iStorageHostType);
    command.m_iStorageSource = m_iCategory;
    command.m_iReceiveToken = m_iIdentifier;
    command.m_monitorsChain = L"0";
    command.m_directory = m_remoteFolder;
    command.m_name = m_remoteName;
    command.m_llPosition = static_cast<int64_t>(qwOffset);
    command.m_llSize = static_cast<int64_t>(qwLength);
    m_pRelay->SendDeviceCommandWithOption(command, 0);
    return true;
}

// m_ranges holds alternating start and end markers of ranges that neither overlap nor touch. The
// caller ensures e > o. lower_bound finds the first marker at or after o: an end marker beyond o
// means that o lies inside received data, while a start marker means that o lies in a gap. With
// 0-1000 held, 1000-2000 extends the range to 0-2000, and 500-1500 is refused whole and changes
// nothing.
bool CFileDownloadAgent::MergeRange(uint64_t o, uint64_t e)
{
    auto it = m_ranges.lower_bound(o);
    if (it == m_ranges.end()) {
        m_ranges.emplace(o, kRangeStart);
        m_ranges.emplace(e, kRangeEnd);
        return true;
    }
    if (it->second == kRangeEnd) {
        if (it->first != o)
            return false;  // inside received data
        auto next = std::next(it);
        if (next != m_ranges.end() && next->first < e)
            return false;  // reaches into the next range
        // The block fills the gap exactly, so both inner markers go and the two ranges become one:
        // 0-1000 and 2000-3000 with block 1000-2000 leave 0-3000.
        if (next != m_ranges.end() && next->first == e) {
            m_ranges.erase(next);
            m_ranges.erase(it);
            return true;
        }
        m_ranges.erase(it);
        m_ranges.emplace(e, kRangeEnd);
        return true;
    }
    if (e < it->first) {
        m_ranges.emplace(o, kRangeStart);
        m_ranges.emplace(e, kRangeEnd);
        return true;
    }
    // The block ends where the next range starts, so that range's start marker moves back to o.
    if (e == it->first) {
        m_ranges.erase(it);
        m_ranges.emplace(o, kRangeStart);
        return true;
    }
    return false;
}

// Takes one block under the lock. Blocks are refused until the size is known, as their bounds
// could not be checked. A repeated block returns false but still counts as traffic and is
// acknowledged.
bool CFileDownloadAgent::HandleFileBlock(uint64_t qwOffset, int iSize, const void* pData)
{
    CTraceScope trace("FDA::HFB");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // Compared relative to the start, so offsets near 2^64 cannot wrap.
    if (qwOffset < m_qwStartOffset || iSize <= 0 || pData == nullptr || !m_bSizeKnown)
        return false;
    const uint64_t qwRelative = qwOffset - m_qwStartOffset;
    const uint64_t qwSize = static_cast<uint64_t>(iSize);
    // A block may end exactly at the total but not beyond it: with a size of 5000, 600 bytes at
    // relative offset 4500 are refused because only 500 remain.
    if (qwRelative > m_qwTotalSize || qwSize > m_qwTotalSize - qwRelative)
        return false;
    // A repeat also shows that the sender is alive, so it too puts off the next request for gaps.
    m_iIdleChecks = 0;
    m_traffic.CountPacket(iSize);
    const bool bMerged = MergeRange(qwOffset, qwOffset + qwSize);
    if (bMerged) {
        if (m_pWriter != nullptr && !m_pWriter->WriteAt(static_cast<int64_t>(qwOffset), iSize, pData))
            return false;  // the writer ended the transfer
        m_qwBytesReceived += qwSize;
        // Finished means exactly one range, thus two markers, that runs from the start offset over
        // the full size. A byte count alone would not show where the data lies.
        m_bFinished = m_ranges.size() == 2 && m_ranges.begin()->first == m_qwStartOffset &&
                      std::next(m_ranges.begin())->first - m_qwStartOffset == m_qwTotalSize;
    }
    // A repeat is acknowledged again, in case the first acknowledgement did not arrive.
    QueueAcknowledgement(qwOffset);
    if (bMerged) {
        // The lock is let go during this call, so another thread may end the transfer meanwhile;
        // m_bEnded then keeps EndTransfer below from telling the sink twice.
        TellProgress();
        if (m_bFinished) {
            m_iResult = DownloadResultComplete;
            EndTransfer();
        }
    }
    return bMerged;
}

void CFileDownloadAgent::TellProgress()
{
    IFileDownloadProgressInterface* pSink = m_pSink;
    if (pSink == nullptr)
        return;
    // The values are copied while the lock is held, because other threads may change the members
    // during the sink call.
    const std::wstring name = m_remoteName;
    const int64_t llReceived = static_cast<int64_t>(m_qwBytesReceived);
    const int64_t llTotal = static_cast<int64_t>(m_qwTotalSize);
    const int64_t llInterval = m_traffic.dwLastPeriodBytes;
    // The lock is recursive and the caller may hold it as well, so each level has to be let go and
    // later taken back. At depth 2 a single Unlock would leave the agent locked during the call.
    const int iDepth = m_lock.GetLockCount();
    // Registered before the lock is let go. EndTransfer needs the lock to take the sink away, so
    // it is sure to see this call and wait for it.
    BeginSinkCall();
    for (int i = 0; i < iDepth; ++i)
        m_lock.Unlock();
    pSink->OnDownloadProgress(name, llReceived, llTotal, llInterval);
    EndSinkCall();
    for (int i = 0; i < iDepth; ++i)
        m_lock.Lock(kInfiniteWait);
}

void CFileDownloadAgent::BeginSinkCall()
{
    std::lock_guard<std::mutex> guard(m_sinkCallsMutex);
    m_sinkCallers.push_back(std::this_thread::get_id());
}

void CFileDownloadAgent::EndSinkCall()
{
    std::lock_guard<std::mutex> guard(m_sinkCallsMutex);
    // One thread can be listed more than once when a sink calls back into the agent, so only one
    // entry is removed.
    auto it = std::find(m_sinkCallers.begin(), m_sinkCallers.end(), std::this_thread::get_id());
    if (it != m_sinkCallers.end())
        m_sinkCallers.erase(it);
    m_sinkCallsDone.notify_all();
}

// Entries of the calling thread are left out: a sink that ends the transfer from within its own
// progress call would otherwise wait for itself forever.
void CFileDownloadAgent::WaitForOtherSinkCalls()
{
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> guard(m_sinkCallsMutex);
    m_sinkCallsDone.wait(guard, [&] {
        return std::all_of(m_sinkCallers.begin(), m_sinkCallers.end(),
                           [&](const std::thread::id& caller) { return caller == self; });
    });
}

// The first call with a sink set tells the result; later ones only clear m_bActive. It may block
// until progress calls on other threads return, so a sink must not hold up its progress call for
// something the ending thread holds.
void CFileDownloadAgent::EndTransfer()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_bActive = false;
    if (m_bEnded || m_pSink == nullptr)
        return;
    m_bEnded = true;
    IFileDownloadProgressInterface* pSink = m_pSink;
    // Cleared before the lock is let go, so no other thread can start a new progress call or write
    // through the old writer once the end has begun.
    m_pSink = nullptr;
    m_pWriter = nullptr;
    const int iResult = m_iResult;
    const int iDepth = m_lock.GetLockCount();
    for (int i = 0; i < iDepth; ++i)
        m_lock.Unlock();
    // A progress report still running on another thread ends first: once
    // the end is told (and so once RemoveAgent returns) the sink may go.
    WaitForOtherSinkCalls();
    BeginSinkCall();
    pSink->OnDownloadEnded(iResult);
    EndSinkCall();
    for (int i = 0; i < iDepth; ++i)
        m_lock.Lock(kInfiniteWait);
}

// Has to come before EndTransfer, which copies m_iResult for the sink.
void CFileDownloadAgent::SetResult(int iCode)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_iResult = iCode == DownloadResultFailed && m_qwBytesReceived > 0 ? DownloadResultPartial : iCode;
}

// Each binding counts only when it is set: an agent with both must match both, and one with
// neither takes blocks from any sender.
bool CFileDownloadAgent::AcceptsBlocksFrom(CMessagingConnectionContext* pContext, int32_t iPacketDeviceID) const
{
    if (m_pConnection != nullptr && pContext != m_pConnection)
        return false;
    if (m_iTargetDeviceID >= 1 && iPacketDeviceID != m_iTargetDeviceID)
        return false;
    return true;
}

std::vector<std::pair<uint64_t, uint64_t>> CFileDownloadAgent::GetReceivedRanges() const
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (auto it = m_ranges.begin(); it != m_ranges.end(); ++it) {
        auto end = std::next(it);
        if (end == m_ranges.end())
            break;
        ranges.emplace_back(it->first, end->first);
        // Moves to the end marker, so that the loop's increment lands on the next start: markers
        // 0, 1000, 3000, 4000 give the pairs 0-1000 and 3000-4000.
        it = end;
    }
    return ranges;
}

// At most kMaxPendingAcks offsets are kept, and further ones are not queued. m_bAckIdle allows one
// acknowledgement task at a time, so offsets that arrive meanwhile go out together in its next
// packet. If scheduling fails, the flag is set back and the next block tries again.
void CFileDownloadAgent::QueueAcknowledgement(uint64_t qwOffset)
{
    if (static_cast<int>(m_pendingAcks.size()) < kMaxPendingAcks)
        m_pendingAcks.push_back(qwOffset);
    if (!m_bAckIdle)
        return;
    m_bAckIdle = false;
    if (!ScheduleOwnTask(0, "acknowledge downloaded block", m_taskAck))
        m_bAckIdle = true;
}

// Sends the queued offsets in one packet, and runs again at once if more came during the send.
// After a failed send the offsets stay queued, and the next block schedules a new task for them.
void CFileDownloadAgent::RunAcknowledge(IScheduler*, uintptr_t, uintptr_t, bool* pbReschedule)
{
    CTraceScope trace("FDA::Ack");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    bool bAgain = false;
    if (!m_pendingAcks.empty() && m_pRelay != nullptr) {
        const int iCount = static_cast<int>(m_pendingAcks.size());
        SBinaryPacketFields* pPacket = m_pRelay->AllocateBinaryPacket(iCount == 1 ? 37 : 55);
        bool bSent = false;
        if (pPacket != nullptr) {
            pPacket->m_bptPacketType = iCount == 1 ? 37 : 55;
            pPacket->m_route.clear();
            pPacket->m_dwDeviceID = static_cast<uint32_t>(m_iTargetDeviceID > 0 ? m_iTargetDeviceID : 0);
            pPacket->m_dwToken = static_cast<uint32_t>(m_iIdentifier);
            std::vector<uint8_t> list;
            if (iCount == 1) {
                pPacket->m_qwFileOffset = m_pendingAcks[0];
            } else {
                list.resize(static_cast<size_t>(iCount) * 8);
                // Each offset is written as eight bytes, lowest byte first, whatever the machine's
                // own order: 0x0102 becomes 02 01 and six zero bytes.
                for (int i = 0; i < iCount; ++i)
                    for (int b = 0; b < 8; ++b)
                        list[static_cast<size_t>(i) * 8 + static_cast<size_t>(b)] =
                            static_cast<uint8_t>(m_pendingAcks[static_cast<size_t>(i)] >> (8 * b));
                pPacket->m_wCount = static_cast<uint16_t>(iCount);
                pPacket->m_pListBytes = list.data();
            }
            const bool bBuilt = pPacket->CreatePacketFromInfo();
            // The list is a local vector, so the packet must not keep a pointer to it beyond this
            // block.
            pPacket->m_pListBytes = nullptr;
            if (!bBuilt) {
                pPacket->GiveBack();
            } else {
                CMessagingConnectionContext* pConnection = m_pConnection;
                // The extra reference keeps the connection alive during the send without the lock,
                // even if m_pConnection is replaced meanwhile.
                if (pConnection != nullptr)
                    pConnection->AddRef();
                IRelayTransferServices* pRelay = m_pRelay;
                const int32_t iHostType = m_iStorageHostType;
                m_iAcksInFlight = iCount;
                lock.Unlock();
                bSent = pRelay->SendFileBlockRequestPacket(pPacket, pConnection, iHostType);
                lock.Relock(kInfiniteWait);
                if (pConnection != nullptr)
                    pConnection->Release();
            }
        }
        if (bSent) {
            // New offsets are appended at the back during the send, so the first m_iAcksInFlight
            // entries are still the ones sent. If 3 were sent and 2 arrived, those 2 remain and
            // the task runs again.
            m_pendingAcks.erase(m_pendingAcks.begin(), m_pendingAcks.begin() + m_iAcksInFlight);
            bAgain = !m_pendingAcks.empty();
        }
        m_iAcksInFlight = 0;
    }
    if (bAgain) {
        *pbReschedule = true;
        return;
    }
    m_bAckIdle = true;
    // The lock is let go first, since Release may drop the last reference and destroy the agent
    // together with m_lock.
    lock.Unlock();
    Release();
}

// Called when the task is dropped without a final run. It frees the flag for a later task and
// gives back the reference from ScheduleOwnTask.
void CFileDownloadAgent::AbortAcknowledge(IScheduler*, uintptr_t, uintptr_t)
{
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        m_bAckIdle = true;
    }
    Release();
}

// Valid blocks set m_iIdleChecks back to 0, so the tenth check in a row without one acts: a
// finished or ended transfer stops the task and drops its reference, and any other asks for its
// gaps. The counter then starts again, so a stalled transfer keeps asking every ten checks while
// it is active.
void CFileDownloadAgent::RunActivityCheck(IScheduler*, uintptr_t, uintptr_t, bool* pbReschedule)
{
    CTraceScope trace("FDA::ACT");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (++m_iIdleChecks >= kIdleChecksBeforeRequest) {
        if (m_bFinished)
            m_bActive = false;
        if (!m_bActive) {
            lock.Unlock();
            Release();
            return;
        }
        m_iIdleChecks = 0;
        RequestMissing();
    }
    *pbReschedule = true;
}

void CFileDownloadAgent::AbortActivityCheck(IScheduler*, uintptr_t, uintptr_t)
{
    Release();
}
