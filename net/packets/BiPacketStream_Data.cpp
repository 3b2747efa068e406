// The data path of the stream: writing into numbered packets, sending within
// the window, acknowledging, resending and reading back in order.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/IScheduler.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/text/ByteOrder.h"
#include "net/PacketsSender.h"
#include "net/packets/BiPacketStream.h"
#include "net/packets/BinaryPacketFields.h"
#include "net/packets/PacketStreamOwner.h"

namespace {

// Keeps the transport result of the last fragment of a write, so that the
// writer's handler hears it with the writer's own data pointer.
class CResultCapture : public IDataTransportHandler {
public:
    // The pointer and length are ignored because Send passes on the writer's own. m_iResult counts
    // only once m_bReported is set.
    bool OnTransported(const void*, int, int iResult) override
    {
        m_iResult = iResult;
        m_bReported = true;
        return true;
    }
    int m_iResult = TRANSPORT_RESULT_SENT;
    bool m_bReported = false;
};

}  // namespace

// Grows linearly with the number of sendings: with a last round trip of 40 units, a packet sent
// once waits 80 and one sent twice 120, up to m_resendCap. A product of zero or less gives 0,
// which makes a packet due at once.
int64_t CBiPacketStream::ResendInterval(int iSendCount) const
{
    const int64_t interval = static_cast<int64_t>(iSendCount + 1) * m_rttLast;
    if (interval <= 0)
        return 0;
    return std::min(interval, m_resendCap);
}

// The caller must hold m_outputLock, because the queue is read here. With 64 frames, an oldest
// unacknowledged serial of 100 and a next serial of 130, the span is 30 and the room 34, even if
// serials in between have been acknowledged.
int CBiPacketStream::WriteRoom() const
{
    // Counted in serials from the oldest unacknowledged packet, not in
    // queued packets: the peer refuses serials a map size beyond the first
    // one it misses, and acknowledged packets in between leave the queue.
    const int iFrames = std::min(m_iRemoteFrames, m_iLocalFrames);
    if (m_output.empty())
        return iFrames;
    const int64_t span = static_cast<int64_t>(m_dwNextOutSerial) - m_output.begin()->first;
    return static_cast<int>(std::max<int64_t>(iFrames - span, 0));
}

// The first sample sets both bounds, so their earlier values never count. Resend timing uses the
// newest sample alone, with no averaging.
void CBiPacketStream::AddRoundTripSample(int64_t sample)
{
    if (m_iRttCount++ == 0) {
        m_rttMin = m_rttMax = sample;
    } else {
        m_rttMin = std::min(m_rttMin, sample);
        m_rttMax = std::max(m_rttMax, sample);
    }
    m_rttLast = sample;
}

// The waiting task owns a reference to the stream. It is taken before Schedule, because the task
// may run and release it before Schedule returns, and is given back here if there is no scheduler
// or the entry is refused. ExecuteResend releases it at its end.
void CBiPacketStream::ScheduleResend(IScheduler* pScheduler, int64_t delayRaw, const char* szName)
{
    AddRef();
    if (pScheduler == nullptr ||
        !pScheduler->Schedule(RawTimeToMicroseconds(delayRaw), szName, &m_resendTask, nullptr, nullptr, 0, 0))
        Release();
}

// Accepts a write whole or not at all, returning iLength or 0. Once the fragments are queued, a
// failed transmission still returns iLength, because the resend task picks them up later. The
// handler is called only for accepted writes, and without the output lock.
int CBiPacketStream::Send(const void* pData, int iLength, IDataTransportHandler* pHandler)
{
    CTraceScope trace("BiPS::Send");
    if (iLength <= 0 || pData == nullptr)
        return 0;
    CMutualExclusionLock output(m_outputLock, kInfiniteWait);
    if (m_iState.load() != CONNECTION_STATE_CONNECTED)
        return 0;
    const int F = std::clamp(m_iFrameSize, 1, kBiPSMaxFrameSize);
    const uint8_t* pBytes = static_cast<const uint8_t*>(pData);

    // Small writes join the last packet while it waits unsent.
    if (iLength < F && !m_output.empty()) {
        SBinaryPacketFields* pLast = std::prev(m_output.end())->second;
        // Joining needs a packet that is not in transmission, and space in both the frame and the
        // allocated block. With F at 1000 and 300 bytes waiting, a write of 500 joins and one of
        // 800 gets a new packet. A joined write uses no serial, so the room is not checked.
        if (pLast->m_iSendCount == 0 && pLast->m_iPoolStatus.load() == BPS_RESERVED &&
            pLast->m_iPayloadLength + iLength <= F &&
            pLast->m_iPacketLength + iLength <= pLast->m_block.GetSize()) {
            std::memcpy(pLast->m_pBuffer + pLast->m_iPacketLength, pBytes, static_cast<size_t>(iLength));
            pLast->m_iPayloadLength += iLength;
            pLast->m_iPacketLength += iLength;
            pLast->m_pPayloadPtr = pLast->m_pBuffer + pLast->GetHeaderSize();
            m_iQueuedBytes += iLength;
            ++m_iJoined;
            pLast->PutInfoInPacket(false);
            output.Unlock();
            if (pHandler != nullptr)
                pHandler->OnTransported(pData, iLength, TRANSPORT_RESULT_SENT);
            return iLength;
        }
    }

    // Rounds up: 2500 bytes with F at 1000 give 3 fragments of 1000, 1000 and 500. The sum is done
    // in 64 bits because iLength + F can exceed an int.
    const int n = static_cast<int>((static_cast<int64_t>(iLength) + F - 1) / F);
    const int iRoom = WriteRoom();
    if (iRoom < n) {
        // The exchange clears the flag, so a run of refused writes logs one warning until a write
        // passes this check again.
        if (m_bLogLocalResources.exchange(false) && IsLogging(LOG_LEVEL_WARNING)) {
            CXMLLogMessage message(L"Not enough local resources to send packets in a stream");
            message.AddIntParameter(L"Available-Packets", iRoom);
            message.AddIntParameter(L"Packets-To-Send", n);
            message.Log(m_pLogger.load(), LOG_LEVEL_WARNING);
        }
        return 0;
    }
    m_bLogLocalResources.store(true);

    CStickyPtr<IPacketStreamOwner> owner = GetOwner();
    std::vector<SBinaryPacketFields*> packets(static_cast<size_t>(n), nullptr);
    if (!owner || !owner->AllocateMultipleBinaryPackets(n, packets.data(), BIPS_DATA)) {
        if (m_bLogGlobalResources.exchange(false) && IsLogging(LOG_LEVEL_WARNING)) {
            CXMLLogMessage message(L"Not enough global resources to send packets in a stream");
            message.AddIntParameter(L"Available-Packets", owner ? owner->GetFreeBinaryPacketsCount() : 0);
            message.AddIntParameter(L"Packets-To-Send", n);
            message.Log(m_pLogger.load(), LOG_LEVEL_WARNING);
        }
        return 0;
    }
    m_bLogGlobalResources.store(true);

    // Every fragment is built before any is queued, so a failure leaves the
    // stream as it was.
    const int64_t now = GetRawTime();
    for (int i = 0; i < n; ++i) {
        SBinaryPacketFields* pPacket = packets[static_cast<size_t>(i)];
        const int iOffset = i * F;
        pPacket->m_bptPacketType = BIPS_DATA;
        pPacket->m_bySession = m_bySession.load();
        // The serials are provisional until m_dwNextOutSerial moves below; the lock held
        // throughout keeps another writer from taking the same ones.
        pPacket->m_dwPacketIndex = m_dwNextOutSerial + static_cast<uint32_t>(i);
        pPacket->m_pPayloadPtr = pBytes + iOffset;
        pPacket->m_iPayloadLength = std::min(F, iLength - iOffset);
        pPacket->m_bPayloadInline = true;
        pPacket->m_iPendingTransports.store(1);
        pPacket->m_bRelay = true;
        pPacket->m_iSendCount = 0;
        pPacket->m_qwValue4 = static_cast<uint64_t>(now);
        pPacket->m_qwTimestamp = 0;
        pPacket->m_pCompletionHandler = nullptr;
        if (!pPacket->CreatePacketFromInfo()) {
            for (SBinaryPacketFields* pGiven : packets)
                pGiven->GiveBack();
            return 0;
        }
        // The caller's bytes are gone after the return: point at the copy.
        pPacket->m_pPayloadPtr = pPacket->m_pBuffer + pPacket->GetHeaderSize();
    }

    const int iLengthBefore = static_cast<int>(m_output.size());
    const uint32_t dwFirstSerial = m_dwNextOutSerial;
    m_iQueuedBytes += iLength;
    m_dwNextOutSerial += static_cast<uint32_t>(n);
    for (SBinaryPacketFields* pPacket : packets)
        m_output[pPacket->m_dwPacketIndex] = pPacket;
    m_iOutputLength.store(static_cast<int>(m_output.size()));
    // GetAvailableWriteQueueLength reads this copy without the output lock, so it has to be
    // refreshed after the queue or the next serial changes.
    m_iWriteRoom.store(WriteRoom());

    // A task is started only when the queue goes from empty to filled. After that each run of
    // ExecuteResend schedules the next while packets remain, so scheduling here for later writes
    // would create a second chain. The first delay is twice the last round trip unless capped.
    if (iLengthBefore == 0) {
        m_outputBusy.Start();
        m_bOutputBusyRan = true;
        m_lastResendDelay = ResendInterval(1);
        CStickyPtr<IScheduler> scheduler = GetSchedulerLink();
        ScheduleResend(scheduler.Get(), m_lastResendDelay, "resend stream packets");
    }

    // Packets in flight are those queued minus those never sent: 10 queued with 3 never sent make
    // 7. The size of this write is not part of the test, so with a window of 8 all its fragments
    // still go out together.
    if (iLengthBefore - m_iNeverSent >= m_iSendWindow) {
        // Window full: the resend task sends them as acknowledgements open it.
        for (SBinaryPacketFields* pPacket : packets)
            pPacket->m_iPoolStatus.store(BPS_RESERVED);
        m_iNeverSent += n;
        output.Unlock();
        // SENT here means that the bytes were copied into the stream, not that they have left.
        if (pHandler != nullptr)
            pHandler->OnTransported(pData, iLength, TRANSPORT_RESULT_SENT);
        return iLength;
    }

    // All fragments are marked as in transmission before the lock goes, so
    // that a concurrent acknowledgement or clear hands them to their
    // transport instead of the pool.
    CResultCapture capture;
    for (SBinaryPacketFields* pPacket : packets) {
        pPacket->m_iSendCount = 1;
        pPacket->m_qwTimestamp = static_cast<uint64_t>(now);
        pPacket->m_iPoolStatus.store(BPS_SEND_RESERVE);
    }
    // capture lives on this stack frame, so the pointer to it must not stay in a packet that is
    // resent after the return.
    packets.back()->m_pCompletionHandler = &capture;
    CStickyPtr<IPacketsSender> sender = GetSender();
    output.Unlock();

    int iFailed = -1;
    for (int i = 0; i < n; ++i) {
        if (!sender || !SendPacket(packets[static_cast<size_t>(i)], sender.Get())) {
            iFailed = i;
            break;
        }
    }

    output.Relock(kInfiniteWait);
    // While the lock was open an acknowledgement may have removed a fragment, and its packet may
    // be in use elsewhere. The serial is therefore passed in rather than read from the packet, and
    // both serial and pointer must match.
    auto isQueued = [this](SBinaryPacketFields* pPacket, uint32_t dwSerial) {
        auto it = m_output.find(dwSerial);
        return it != m_output.end() && it->second == pPacket;
    };
    // Fragments that never reached the sender still hold their transport.
    const int iFirstUnsent = iFailed < 0 ? n : (sender ? iFailed + 1 : iFailed);
    SBinaryPacketFields* pLast = packets.back();
    const uint32_t dwLastSerial = dwFirstSerial + static_cast<uint32_t>(n - 1);
    if (iFirstUnsent < n || isQueued(pLast, dwLastSerial))
        pLast->m_pCompletionHandler = nullptr;
    if (iFailed >= 0) {
        for (int i = iFailed; i < n; ++i) {
            SBinaryPacketFields* pPacket = packets[static_cast<size_t>(i)];
            const uint32_t dwSerial = dwFirstSerial + static_cast<uint32_t>(i);
            const bool bQueued = i >= iFirstUnsent || isQueued(pPacket, dwSerial);
            // A zero send count makes the packet count as unsent again, so the resend task need
            // not wait out an interval for it and no round trip is measured from it.
            if (bQueued) {
                pPacket->m_iSendCount = 0;
                pPacket->m_qwTimestamp = 0;
            }
            if (i >= iFirstUnsent)
                pPacket->OnTransported(nullptr, 0, TRANSPORT_RESULT_NOTHING_SENT);
            // A fragment acknowledged meanwhile must not count as waiting, or the number in flight
            // would come out too low.
            if (bQueued && isQueued(pPacket, dwSerial))
                ++m_iNeverSent;
        }
    }
    output.Unlock();
    if (pHandler != nullptr) {
        // The last fragment reached the sender only if nothing failed or it was the one that
        // failed. Otherwise the handler hears SENT, as the bytes stay queued.
        const bool bLastReported = iFailed < 0 || iFailed == n - 1;
        pHandler->OnTransported(pData, iLength,
                                bLastReported && capture.m_bReported ? capture.m_iResult : TRANSPORT_RESULT_SENT);
    }
    return iLength;
}

// Clears *pbGiveBack when the packet is kept and otherwise leaves it alone, so the caller has to
// preset it. A false return means refused: wrong session, not connected, beyond the window or no
// detached buffer. Repeats return true.
bool CBiPacketStream::HandleDataPacket(SBinaryPacketFields* pPacket, bool* pbGiveBack, bool* pbNewData,
                                       bool* pbReadable)
{
    CTraceScope trace("BiPS::HDP");
    if (pbNewData != nullptr)
        *pbNewData = false;
    if (pbReadable != nullptr)
        *pbReadable = false;
    const uint8_t bySession = pPacket->m_bySession;
    bool bAccept = true;
    if (bySession != m_bySession.load()) {
        LogInvalidSession(L"Invalid session for data packet", bySession, true);
        NoteWrongSession();
        bAccept = false;
    } else if (m_iState.load() != CONNECTION_STATE_CONNECTED) {
        bAccept = false;
    }
    if (!bAccept) {
        // The reset carries the session the packet came with, not the stream's own. One that is
        // already scheduled suppresses another, so a burst of stale packets does not raise a burst
        // of resets.
        if (m_bServer.load() && m_scheduled[KIND_RESET].load() == 0 && GetOwner() && GetSchedulerLink()) {
            if (SBinaryPacketFields* pReset = MakeControlPacket(BIPS_RESET, bySession))
                ScheduleControlPacket(pReset, KIND_RESET, "send reset stream packet");
        }
        return false;
    }

    {
        CMutualExclusionLock idle(m_idleLock, kInfiniteWait);
        m_idle.Start();
    }
    NoteHeard();
    CMutualExclusionLock input(m_inputLock, kInfiniteWait);
    // Ends the backoff in ExecuteResend, which stretches its delay by this count.
    m_iSentSinceReceived.store(0);
    const uint32_t dwSerial = pPacket->m_dwPacketIndex;
    const uint64_t expected = m_dwNextInSerial;
    // Summed in 64 bits so that the limit cannot wrap. With serial 100 expected and 64 frames, 100
    // to 163 pass and 164 is dropped without an acknowledgement.
    if (static_cast<uint64_t>(dwSerial) >= expected + static_cast<uint64_t>(m_iLocalFrames))
        return false;  // beyond the window: the peer sends it again
    // A repeat is not stored but still goes on to the acknowledgement, since the earlier one may
    // have been lost and the peer would otherwise keep resending.
    if (dwSerial < expected || m_input.count(dwSerial) != 0) {
        ++m_iOldData;
    } else {
        if (!pPacket->DetachBuffer())
            return false;
        pPacket->m_iPoolStatus.store(BPS_RESERVED);
        m_input[dwSerial] = pPacket;
        ++m_iNewData;
        if (pbGiveBack != nullptr)
            *pbGiveBack = false;
        if (pbNewData != nullptr)
            *pbNewData = true;
        // A packet behind a gap is stored but makes nothing readable, because Receive stops at the
        // first missing serial.
        if (pbReadable != nullptr && dwSerial == expected)
            *pbReadable = true;
    }

    CStickyPtr<IScheduler> scheduler = GetSchedulerLink();
    if (!scheduler)
        return true;
    if ((m_dwRemoteFeatures.load() & BIPS_FEATURE_MULTI_ACK) != 0) {
        // With a full list the serial is left out. The data is already kept, and when the peer
        // resends it, it comes back here as a repeat and gets another chance.
        if (m_iPendingAcks >= kBiPSMaxPendingAcks) {
            if (m_bLogTooManyAcks.exchange(false) && IsLogging(LOG_LEVEL_WARNING)) {
                CXMLLogMessage message(L"Too many stream acknowledge packet numbers");
                AddPeerParameters(message);
                message.Log(m_pLogger.load(), LOG_LEVEL_WARNING);
            }
        } else {
            m_bLogTooManyAcks.store(true);
            m_pendingAcks[m_iPendingAcks++] = dwSerial;
            m_iMaxSentAcks = std::max(m_iMaxSentAcks, m_iPendingAcks);
        }
        if (m_scheduled[KIND_MULTI_ACK].load() == 0) {
            // Raised before Schedule, because the task may start at once and lowers the count
            // itself. One waiting task serves the serials gathered until it runs.
            ++m_scheduled[KIND_MULTI_ACK];
            AddRef();
            if (!scheduler->Schedule(0, "multiple acknowledge stream packet", &m_multiAckTask, nullptr, nullptr, 0,
                                     0)) {
                --m_scheduled[KIND_MULTI_ACK];
                Release();
            }
        }
        return true;
    }
    // Without the feature there is one acknowledgement per serial. The serial is the task's second
    // key, so a repeat that arrives while its acknowledgement waits adds no second task.
    if (!scheduler->FindTask1(&m_ackTask, nullptr, 0, dwSerial)) {
        const int iScheduled = m_scheduled[KIND_ACK].load();
        if (iScheduled > 10 && IsLogging(LOG_LEVEL_WARNING)) {
            CXMLLogMessage message(L"Accumulating stream acknowledge packets");
            AddPeerParameters(message);
            message.AddIntParameter(L"Acks-To-Send", iScheduled);
            message.Log(m_pLogger.load(), LOG_LEVEL_WARNING);
        }
        m_iMaxSentAcks = std::max(m_iMaxSentAcks, ++m_scheduled[KIND_ACK]);
        AddRef();
        if (!scheduler->Schedule(0, "acknowledge stream packet", &m_ackTask, nullptr, nullptr, 0, dwSerial)) {
            --m_scheduled[KIND_ACK];
            Release();
        }
    }
    return true;
}

// key2 is the serial to acknowledge. If no packet can be had or built, the acknowledgement is
// dropped and the peer's resend brings a new one. The inner block ends before Release, so the
// trace and the links are gone before what may be the last reference.
void CBiPacketStream::ExecuteAck(IScheduler*, uintptr_t, uintptr_t key2, bool*)
{
    {
        CTraceScope trace("BiPS::TTAck");
        --m_scheduled[KIND_ACK];
        CStickyPtr<IPacketsSender> sender = GetSender();
        CStickyPtr<IPacketStreamOwner> owner = GetOwner();
        SBinaryPacketFields* pPacket = sender && owner ? owner->AllocateBinaryPacket(BIPS_ACK) : nullptr;
        if (pPacket != nullptr) {
            pPacket->m_bptPacketType = BIPS_ACK;
            pPacket->m_bySession = m_bySession.load();
            pPacket->m_dwAckSerial = static_cast<uint32_t>(key2);
            if (pPacket->CreatePacketFromInfo())
                SendOnce(pPacket, sender.Get());
            else
                pPacket->GiveBack();
        }
    }
    Release();
}

// Undoes for a cancelled task the count and the reference that HandleDataPacket took when
// scheduling it.
void CBiPacketStream::AbortAck(IScheduler*, uintptr_t, uintptr_t)
{
    --m_scheduled[KIND_ACK];
    Release();
}

// Sends the gathered serials in one packet. If no packet can be had or built, the list stays as it
// is and goes out with a later task.
void CBiPacketStream::ExecuteMultiAck(IScheduler*, uintptr_t, uintptr_t, bool*)
{
    {
        CTraceScope trace("BiPS::TTAckM");
        CMutualExclusionLock input(m_inputLock, kInfiniteWait);
        // Lowered under the input lock that HandleDataPacket also holds, so a serial added there
        // is either in the list sent here or finds the count at zero and schedules a new task.
        --m_scheduled[KIND_MULTI_ACK];
        CStickyPtr<IPacketsSender> sender = GetSender();
        CStickyPtr<IPacketStreamOwner> owner = GetOwner();
        SBinaryPacketFields* pPacket =
            sender && owner && m_iPendingAcks > 0 ? owner->AllocateBinaryPacket(BIPS_MULTI_ACK) : nullptr;
        if (pPacket != nullptr) {
            uint8_t list[4 * kBiPSMaxPendingAcks];
            // Each serial takes four bytes, low byte first, so 3 serials fill 12 bytes. The list
            // is on the stack, hence m_pListBytes is cleared right after the build.
            for (int i = 0; i < m_iPendingAcks; ++i)
                WriteU32LE(m_pendingAcks[i], list + 4 * i);
            pPacket->m_bptPacketType = BIPS_MULTI_ACK;
            pPacket->m_bySession = m_bySession.load();
            pPacket->m_wCount = static_cast<uint16_t>(m_iPendingAcks);
            pPacket->m_pListBytes = list;
            const bool bBuilt = pPacket->CreatePacketFromInfo();
            pPacket->m_pListBytes = nullptr;
            if (bBuilt) {
                pPacket->m_iPendingTransports.store(1);
                pPacket->m_iPoolStatus.store(BPS_SEND_ONCE);
                // Emptied only once the packet is built, and before the lock goes, so that serials
                // arriving during the send start a fresh list.
                m_iPendingAcks = 0;
                input.Unlock();
                SendPacket(pPacket, sender.Get());
            } else {
                pPacket->GiveBack();
            }
        }
    }
    Release();
}

// The gathered serials stay in the list for the next task.
void CBiPacketStream::AbortMultiAck(IScheduler*, uintptr_t, uintptr_t)
{
    --m_scheduled[KIND_MULTI_ACK];
    Release();
}

bool CBiPacketStream::HandleAckPacket(SBinaryPacketFields* pPacket, bool* pbQueueEmpty, bool* pbAcknowledged,
                                      bool* pbWritable)
{
    CTraceScope trace("BiPS::HAP");
    return HandleAcknowledgements(pPacket, false, pbQueueEmpty, pbAcknowledged, pbWritable);
}

bool CBiPacketStream::HandleMultiAckPacket(SBinaryPacketFields* pPacket, bool* pbQueueEmpty, bool* pbAcknowledged,
                                           bool* pbWritable)
{
    CTraceScope trace("BiPS::HMAP");
    return HandleAcknowledgements(pPacket, true, pbQueueEmpty, pbAcknowledged, pbWritable);
}

// The three flags are written only when at least one packet left the queue, so callers must preset
// them. A false return means a wrong session; an answer with nothing new in it returns true.
bool CBiPacketStream::HandleAcknowledgements(SBinaryPacketFields* pPacket, bool bMulti, bool* pbQueueEmpty,
                                             bool* pbAcknowledged, bool* pbWritable)
{
    CMutualExclusionLock output(m_outputLock, kInfiniteWait);
    if (pPacket->m_bySession != m_bySession.load()) {
        LogInvalidSession(bMulti ? L"Invalid session for multi-packet acknowledge"
                                 : L"Invalid session for packet acknowledge",
                          pPacket->m_bySession, false);
        NoteWrongSession();
        return false;
    }
    {
        CMutualExclusionLock idle(m_idleLock, kInfiniteWait);
        m_idle.Start();
    }
    NoteHeard();
    m_iSentSinceReceived.store(0);
    const int K = bMulti ? pPacket->m_wCount : 1;
    if (K > 1)
        ++m_iMultiAcks;
    else
        ++m_iSingleAcks;

    const int64_t now = GetRawTime();
    bool bAcknowledged = false;
    for (int i = 0; i < K; ++i) {
        const uint32_t dwSerial = bMulti ? pPacket->GetListedSerial(i) : pPacket->m_dwAckSerial;
        auto it = m_output.find(dwSerial);
        if (it == m_output.end()) {
            ++m_iOldAcks;
            continue;
        }
        SBinaryPacketFields* pQueued = it->second;
        // Only a packet sent once tells which sending the answer is for.
        if (pQueued->m_iSendCount == 1) {
            // Differences of zero or less are dropped, so a sample never turns the resend
            // intervals into zero.
            const int64_t sample = now - static_cast<int64_t>(pQueued->m_qwTimestamp);
            if (sample > 0)
                AddRoundTripSample(sample);
        }
        // A failed send can have set the count back to zero before the answer came. m_iNeverSent
        // includes such packets, so one that leaves must be taken off.
        if (pQueued->m_iSendCount == 0 && m_iNeverSent > 0)
            --m_iNeverSent;
        // The payload length is read before the release, after which the packet may be in use
        // elsewhere.
        m_iQueuedBytes -= pQueued->m_iPayloadLength;
        m_output.erase(it);
        ReleaseQueuedPacket(pQueued);
        ++m_iNewAcks;
        m_bLogOutputFull.store(true);
        bAcknowledged = true;
    }
    m_iOutputLength.store(static_cast<int>(m_output.size()));
    m_iWriteRoom.store(WriteRoom());
    if (!bAcknowledged)
        return true;

    const int iLength = static_cast<int>(m_output.size());
    if (pbQueueEmpty != nullptr)
        *pbQueueEmpty = iLength == 0;
    if (pbAcknowledged != nullptr)
        *pbAcknowledged = true;
    // True once no more than half the frames are queued: with 64 frames, at 32 packets or fewer.
    if (pbWritable != nullptr)
        *pbWritable = std::min(m_iRemoteFrames, m_iLocalFrames) / 2 >= iLength;
    if (CStickyPtr<IScheduler> scheduler = GetSchedulerLink()) {
        if (iLength == 0) {
            scheduler->RemoveTask2(&m_resendTask, nullptr, 0, 0);
        } else if (m_iNeverSent > 0 && iLength - m_iNeverSent < m_iSendWindow) {
            // A running resend task finds them itself; only a waiting entry
            // is brought forward, so there is never more than one.
            if (scheduler->RemoveTask2(&m_resendTask, nullptr, 0, 0))
                ScheduleResend(scheduler.Get(), 0, "send pending packets");
        }
    }
    if (iLength == 0)
        m_outputBusy.Stop();
    else
        m_outputBusy.Start();
    return true;
}

// The caller must hold m_outputLock. Picks the first packet in serial order that can go now, with
// delay 0, or else one to wait for. False means that none is in a state to be picked, for instance
// because all are in transmission.
bool CBiPacketStream::FindNextPacketToResend(int64_t now, SResendPick& pick)
{
    CTraceScope trace("BiPS::FNPTR");
    bool bFound = false;
    int iPosition = 0;
    for (auto it = m_output.begin(); it != m_output.end(); ++it, ++iPosition) {
        SBinaryPacketFields* pPacket = it->second;
        const int iStatus = pPacket->m_iPoolStatus.load();
        // A locked packet ends the search, so later ones are not looked at even if due. What was
        // found before it still counts.
        if (iStatus == BPS_LOCK)
            break;
        if (iStatus != BPS_RESERVED)
            continue;
        if (pPacket->m_iSendCount == 0) {
            // The position counts all older packets in the queue, those in transmission included,
            // so the window is measured from the oldest unacknowledged one.
            if (iPosition < m_iSendWindow) {
                pick.pPacket = pPacket;
                pick.delay = 0;
                return true;
            }
            if (bFound)
                break;
            // Beyond the window it waits for acknowledgements; the run
            // comes back after one round trip to look again.
            pick.pPacket = pPacket;
            // At least 1, because ExecuteResend takes a delay of 0 as leave to send now.
            pick.delay = std::max<int64_t>(ResendInterval(0), 1);
            return true;
        }
        // With a last round trip of 40 units and a single sending 50 units ago, the interval is 80
        // and 30 remain.
        const int64_t interval = ResendInterval(pPacket->m_iSendCount);
        const int64_t waited = now - static_cast<int64_t>(pPacket->m_qwTimestamp);
        if (waited >= interval) {
            pick.pPacket = pPacket;
            pick.delay = 0;
            return true;
        }
        const int64_t remaining = interval - waited;
        if (!bFound || remaining < pick.delay) {
            pick.pPacket = pPacket;
            pick.delay = remaining;
            bFound = true;
        }
    }
    return bFound;
}

// Sends at most one packet a run, then searches again just to find the delay for the next run. A
// further due packet gives a delay of 0 unless the backoff raises it. The chain ends when the
// queue is empty, and Send starts it again.
void CBiPacketStream::ExecuteResend(IScheduler*, uintptr_t, uintptr_t, bool*)
{
    {
        CTraceScope trace("BiPS::TTR");
        const char* szState = "initial";
        STraceVariable stateVariable;
        InitTraceVariable(&stateVariable, "szState", &szState, TraceString);
        AddTraceVariable(&trace, &stateVariable);

        CMutualExclusionLock output(m_outputLock, kInfiniteWait);
        bool bSchedule = false;
        bool bSentOne = false;
        int64_t delay = m_rttLast;
        while (!m_output.empty()) {
            szState = bSentOne ? "second find" : "first find";
            delay = m_rttLast;
            const int64_t now = GetRawTime();
            SResendPick pick;
            // With nothing to pick, the run looks again after one round trip. The listing of a
            // full queue is logged once until an acknowledgement sets the flag again.
            if (!FindNextPacketToResend(now, pick)) {
                if (m_iOutputLength.load() >= m_iLocalFrames && m_bLogOutputFull.exchange(false) &&
                    IsLogging(LOG_LEVEL_WARNING)) {
                    for (auto& entry : m_output) {
                        CXMLLogMessage message(L"Output packet");
                        message.AddIntParameter(L"Index", static_cast<int>(entry.first));
                        message.AddCStringParameter(L"Status",
                                                    SBinaryPacketFields::StatusText(entry.second->m_iPoolStatus));
                        message.AddInt64Parameter(L"Timestamp", static_cast<int64_t>(entry.second->m_qwTimestamp));
                        message.AddIntParameter(L"SentCount", entry.second->m_iSendCount);
                        message.Log(m_pLogger.load(), LOG_LEVEL_WARNING);
                    }
                }
                bSchedule = true;
                break;
            }
            if (pick.delay == 0 && !bSentOne) {
                szState = "sending";
                SBinaryPacketFields* pPacket = pick.pPacket;
                // The serial is copied because the packet may be acknowledged and reused while the
                // lock is open.
                const uint32_t dwSerial = pPacket->m_dwPacketIndex;
                const bool bWasSent = pPacket->m_iSendCount > 0;
                pPacket->m_iPendingTransports.store(1);
                pPacket->m_qwTimestamp = static_cast<uint64_t>(now);
                pPacket->m_pCompletionHandler = nullptr;
                ++pPacket->m_iSendCount;
                if (bWasSent)
                    ++m_iResent;
                else
                    --m_iNeverSent;
                ++m_iSentSinceReceived;
                pPacket->m_iPoolStatus.store(BPS_SEND_RESERVE);
                CStickyPtr<IPacketsSender> sender = GetSender();
                output.Unlock();
                bool bSent = false;
                if (sender)
                    bSent = SendPacket(pPacket, sender.Get());
                else
                    pPacket->OnTransported(nullptr, 0, TRANSPORT_RESULT_NO_DESTINATION);
                szState = "lock after send";
                output.Relock(kInfiniteWait);
                bSentOne = true;
                if (!bSent) {
                    auto it = m_output.find(dwSerial);
                    if (it != m_output.end() && it->second == pPacket) {
                        --pPacket->m_iSendCount;
                        if (bWasSent)
                            --m_iResent;
                        else
                            ++m_iNeverSent;
                    }
                    --m_iSentSinceReceived;
                    bSchedule = !m_output.empty();
                    delay = m_rttLast;
                    break;
                }
                continue;
            }
            // Backoff while the peer stays silent. The packet this run sent
            // cannot have been answered yet, so it is no sign of silence.
            delay = pick.delay;
            const int k = m_iSentSinceReceived.load() - (bSentOne ? 1 : 0);
            // With a last round trip of 40 and 6 unanswered sendings before this run, w is 120 and
            // replaces a shorter delay, up to m_resendCap. A packet never sent is not slowed by
            // this.
            if (pick.pPacket->m_iSendCount > 0 && k > 0) {
                const int64_t w = static_cast<int64_t>(k) * m_rttLast / 2;
                if (w > delay)
                    delay = std::min(w, m_resendCap);
            }
            bSchedule = true;
            break;
        }
        if (bSchedule) {
            szState = "schedule";
            m_lastResendDelay = delay;
            CStickyPtr<IScheduler> scheduler = GetSchedulerLink();
            // Takes a reference for the next run before the Release below gives up this run's.
            ScheduleResend(scheduler.Get(), delay, "resend stream packets");
        }
    }
    Release();
}

// Joins packets into a stream of bytes. Payloads of 1000 and 500 read into 1200 bytes give 1000
// and 200, and m_iReadOffset stays at 200 so that the next call starts with the remaining 300.
// Returns 0 while the next serial is missing, even if later ones are held.
int CBiPacketStream::Receive(void* pBuffer, int iMaxLength)
{
    CTraceScope trace("BiPS::Rec");
    if (pBuffer == nullptr || iMaxLength <= 0)
        return 0;
    uint8_t* pOut = static_cast<uint8_t*>(pBuffer);
    int iCopied = 0;
    CMutualExclusionLock input(m_inputLock, kInfiniteWait);
    while (iCopied < iMaxLength && !m_input.empty() && m_input.begin()->first == m_dwNextInSerial) {
        SBinaryPacketFields* pPacket = m_input.begin()->second;
        const int iLeft = std::max(pPacket->m_iPayloadLength - m_iReadOffset, 0);
        const int iTake = std::min(iLeft, iMaxLength - iCopied);
        if (iTake > 0)
            std::memcpy(pOut + iCopied, pPacket->m_pPayloadPtr + m_iReadOffset, static_cast<size_t>(iTake));
        iCopied += iTake;
        m_iReadOffset += iTake;
        if (m_iReadOffset < pPacket->m_iPayloadLength)
            break;
        // Moving the expected serial also moves the window in HandleDataPacket, so a slow reader
        // holds the peer back.
        ++m_dwNextInSerial;
        m_iReadOffset = 0;
        m_input.erase(m_input.begin());
        pPacket->GiveBack();
    }
    return iCopied;
}

// Counts the unbroken run from the next expected serial: with 5 expected and 5, 6 and 8 held, 5
// and 6 count. Bytes already read are taken off the first packet only.
int CBiPacketStream::GetAvailableReadQueueSize()
{
    CTraceScope trace("BiPS::GARQL");
    CMutualExclusionLock input(m_inputLock, kInfiniteWait);
    int64_t total = 0;
    uint32_t dwSerial = m_dwNextInSerial;
    bool bFirst = true;
    for (auto it = m_input.find(dwSerial); it != m_input.end() && it->first == dwSerial; ++it, ++dwSerial) {
        const int iLength = it->second->m_iPayloadLength;
        const int iLeft = bFirst ? iLength - m_iReadOffset : iLength;
        if (iLeft <= 0) {
            if (IsLogging(LOG_LEVEL_ERROR)) {
                CXMLLogMessage message(L"BiPS: invalid packet remaining length");
                message.AddIntParameter(L"Read-Offset", bFirst ? m_iReadOffset : 0);
                message.AddIntParameter(L"Payload-Length", iLength);
                message.Log(m_pLogger.load(), LOG_LEVEL_ERROR);
            }
        } else {
            total += iLeft;
        }
        bFirst = false;
    }
    return static_cast<int>(std::min<int64_t>(total, INT32_MAX));
}

// Returns bytes, not packets: the smaller of the free pool packets and the window room, times the
// frame size. With 10 free, room for 4 and frames of 1000 the answer is 4000. It is a snapshot,
// since the pool can change before the write.
int CBiPacketStream::GetAvailableWriteQueueLength()
{
    CTraceScope trace("BiPS::GAWQL");
    if (m_iState.load() != CONNECTION_STATE_CONNECTED)
        return 0;
    CStickyPtr<IPacketStreamOwner> owner = GetOwner();
    const int iGlobal = owner ? owner->GetFreeBinaryPacketsCount() : 0;
    const int iLocal = m_iWriteRoom.load();
    const int iMin = std::min(iGlobal, iLocal);
    if (iMin > 0)
        return iMin * m_iSendFrameSize.load();
    if (IsLogging(LOG_LEVEL_WARNING)) {
        CXMLLogMessage message(L"Empty binary stream write queue available");
        message.AddIntParameter(L"Global", iGlobal);
        message.AddIntParameter(L"Local", iLocal);
        message.Log(m_pLogger.load(), LOG_LEVEL_WARNING);
    }
    return 0;
}
