// Message packets of a packet session: stop-and-wait, one packet in flight,
// at most 20 messages queued, fragments when the peer takes them; and the
// control packets of the packet stream that replaces them when present.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "core/AutoDeleteObject.h"
#include "core/IScheduler.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/BufferCompression.h"
#include "core/io/BufferedConnectionReader.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "messaging/LinkSendResults.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/IMessagingProtocolManagement.h"
#include "net/InternetConnection.h"
#include "net/PacketsSender.h"
#include "net/packets/BiPacketStream.h"
#include "net/packets/BinaryPacketFields.h"
#include "security/tls/StdSecureSession.h"

namespace {

// The bits combine in one type 18 packet: a message fragment that also acknowledges and has more
// to come carries 0x04 + 0x08 + 0x20 = 0x2C. A packet without kFlagMessage is not remembered by
// its serial, and the receiver owes no acknowledgement for it.
enum : uint32_t {
    kFlagStart = 0x01,
    kFlagEndOfSession = 0x02,
    kFlagMessage = 0x04,
    kFlagAcknowledges = 0x08,
    kFlagMoreFragments = 0x20,
};

// Bytes a packet of each type needs besides its payload; SendMessageAsPackets subtracts them from
// kMaxDatagramLength to find the largest payload one datagram can carry.
constexpr int kType18Header = 19;
constexpr int kType13Header = 7;

// Room for the deflated form of any input of that length.
int CompressionRoom(int iLength)
{
    return static_cast<int>(compressBound(static_cast<uLong>(iLength)));
}

}  // namespace

// Takes one of two routes. With a packet queue and non-zero flags the text is deflated into a
// queue entry, and true means it was queued or its send scheduled, not that the peer has it.
// Otherwise it goes out once as a type 13 packet, with no serial, no fragments and no resend.
bool CMessagingConnectionContext::SendMessageAsPackets(const void* pText, int iLength, int iFlags)
{
    CTraceScope trace("MCC::SBPFXM");
    if (pText == nullptr || iLength <= 0 || iLength > kMaxXmlMessageLength)
        return false;
    CStickyPtr<IMessagingProtocolManagement> relay;
    if (GetRelay(relay) == nullptr)
        return false;
    const bool bFragments = m_bFragmentsAllowed.load();
    CMutualExclusionLock lock(m_csMessagePackets, kInfiniteWait);
    if (m_pPacketEntries != nullptr && iFlags != 0) {
        // Null means that no entry is free; the message is then refused at once instead of waiting
        // for a slot.
        SMessagePacketEntry* pEntry = m_pPacketEntries->Take();
        lock.Unlock();
        if (pEntry == nullptr) {
            LogWithRemoteAddress(LOG_LEVEL_ERROR, L"Message Queue Full");
            return false;
        }
        // The entry is ours while it is not queued: compressed unlocked.
        auto giveBack = [&] {
            lock.Relock(kInfiniteWait);
            if (m_pPacketEntries != nullptr)
                m_pPacketEntries->Give(pEntry);
            lock.Unlock();
        };
        const int iRoom = CompressionRoom(iLength);
        void* pBlock = pEntry->block.Reserve(static_cast<size_t>(iRoom));
        if (pBlock == nullptr) {
            giveBack();
            LogWithRemoteAddress(LOG_LEVEL_ERROR, L"Packet Resize Failure");
            LogWithRemoteAddress(LOG_LEVEL_ERROR, L"Compressed packet allocation failure");
            return false;
        }
        int iCompressed = iRoom;
        const int iResult = DeflateBuffer(pBlock, iCompressed, pText, iLength);
        if (iResult != 0) {
            giveBack();
            LogWithRemoteAddress(LOG_LEVEL_ERROR, L"Packet Compression Failure");
            CXMLLogMessage message(L"Packet compression failure");
            message.AddIntParameter(L"Length", iLength);
            message.AddIntParameter(L"Result", iResult);
            LogMessageWithRemoteAddress(LOG_LEVEL_ERROR, message);
            return false;
        }
        // A packet longer than a datagram would be resent for ever.
        const int iLargest = kMaxDatagramLength - kType18Header;
        // A message too long for one datagram is accepted only if it may be cut up, and then only
        // if the largest fragment itself fits beside the 19 header bytes.
        if (iCompressed > iLargest && (!bFragments || relay->GetMaxPacketDataSize() > iLargest)) {
            giveBack();
            CXMLLogMessage message(L"Message too large for a message packet");
            message.AddIntParameter(L"Size", iCompressed);
            LogMessageWithRemoteAddress(LOG_LEVEL_ERROR, message);
            return false;
        }
        pEntry->dwFlags = static_cast<uint32_t>(iFlags) | kFlagMessage;
        pEntry->iTotalLength = iCompressed;
        pEntry->iRemainingLength = iCompressed;
        pEntry->bBuild = true;
        pEntry->bRebuild = false;
        // A fragment length of 0 tells SendCurrentPacket to cut a fragment and draw a number for
        // it, so packet numbers follow the order of sending and not of queueing.
        pEntry->iFragmentLength = 0;
        pEntry->dwPacketNumber = 0;
        pEntry->iPosition = 0;
        pEntry->pNext = nullptr;
        lock.Relock(kInfiniteWait);
        // SetupPacketStream drops the queue when a packet stream takes over, which can happen
        // while the lock is open.
        if (m_pPacketEntries == nullptr)
            return false;
        m_iQueuedPacketBytes += iCompressed;
        // Behind another packet the entry just waits: the acknowledgement that completes the
        // packet before it schedules the next one. An entry put into an empty queue has to start
        // the sending itself.
        if (m_pLastPacket != nullptr) {
            m_pLastPacket->pNext = pEntry;
            m_pLastPacket = pEntry;
            return true;
        }
        m_pFirstPacket = m_pLastPacket = pEntry;
        return ScheduleCurrentPacketSend();
    }
    lock.Unlock();

    SMessageBuffer& buffer = m_pMessageBuffers[1];
    // The output buffer is shared by all callers on this route, so its lock is held until
    // SetCompressedMessagePacket is done with the compressed bytes.
    CMutualExclusionLock compression(buffer.compressionLock, kInfiniteWait);
    const int iRoom = CompressionRoom(iLength);
    void* pBlock = buffer.compressionOutput.Reserve(static_cast<size_t>(iRoom));
    if (pBlock == nullptr) {
        LogWithRemoteAddress(LOG_LEVEL_ERROR, L"Packet Resize Failure (2)");
        LogWithRemoteAddress(LOG_LEVEL_ERROR, L"Compressed packet allocation failure (2)");
        return false;
    }
    int iCompressed = iRoom;
    const int iResult = DeflateBuffer(pBlock, iCompressed, pText, iLength);
    if (iResult != 0) {
        LogWithRemoteAddress(LOG_LEVEL_ERROR, L"Packet Compression Failure (2)");
        CXMLLogMessage message(L"Packet compression failure (2)");
        message.AddIntParameter(L"Length", iLength);
        message.AddIntParameter(L"Result", iResult);
        LogMessageWithRemoteAddress(LOG_LEVEL_ERROR, message);
        return false;
    }
    if (iCompressed > kMaxDatagramLength - kType13Header) {
        CXMLLogMessage message(L"Message too large for a message packet");
        message.AddIntParameter(L"Size", iCompressed);
        LogMessageWithRemoteAddress(LOG_LEVEL_ERROR, message);
        return false;
    }
    SBinaryPacketFields* pPacket = relay->AllocateBinaryPacket(13);
    if (pPacket == nullptr) {
        LogWithRemoteAddress(LOG_LEVEL_ERROR, L"Binary packet allocation for compressed message failed!");
        return false;
    }
    if (!pPacket->SetCompressedMessagePacket(static_cast<const uint8_t*>(pBlock), iCompressed)) {
        pPacket->GiveBack();
        LogWithRemoteAddress(LOG_LEVEL_ERROR, L"Packet Resize Failure (3)");
        CXMLLogMessage message(L"Message Allocation Failure");
        message.AddIntParameter(L"Size", iCompressed);
        LogMessageWithRemoteAddress(LOG_LEVEL_ERROR, message);
        return false;
    }
    compression.Unlock();
    // The pool packet is marked for a single send with one transport pending and is passed as its
    // own completion handler, so OnTransported of this link plays no part.
    pPacket->m_iPoolStatus.store(BPS_SEND_ONCE);
    pPacket->m_bInTransport = true;
    pPacket->m_iPendingTransports.store(1);
    return SendPacketWithHandler(pPacket, pPacket, true);
}

// A send already in flight counts as success. The callers in this file hold m_csMessagePackets,
// which keeps the head of the queue steady between their test and this call.
bool CMessagingConnectionContext::ScheduleCurrentPacketSend()
{
    CTraceScope trace("MCC::SCPIQP");
    // A send in flight: the packet goes at the next trigger.
    if (m_iTransportSource.load() != TransportSourceNone)
        return true;
    return ScheduleMessageQueueSend();
}

// Gets an owed acknowledgement out on the head packet without waiting for the resend check. A head
// packet that is just being sent is left alone.
void CMessagingConnectionContext::SendCurrentPacketSoon()
{
    CTraceScope trace("MCC::SCPIQ");
    CMutualExclusionLock lock(m_csMessagePackets, kInfiniteWait);
    if (m_pFirstPacket != nullptr && !m_pFirstPacket->bSending)
        ScheduleCurrentPacketSend();
}

// Sends or resends the head of the queue. The caller passes m_csMessagePackets locked and gets it
// back locked, but it is opened around the send, so the queue may have changed by then and pEntry
// must not be used after the unlock. A resend keeps its fragment and its packet number, which is
// how the receiver can tell a repeat.
bool CMessagingConnectionContext::SendCurrentPacket(CMutualExclusionLock& lock)
{
    CTraceScope trace("MCC::SCPP");
    SMessagePacketEntry* pEntry = m_pFirstPacket;
    if (pEntry == nullptr) {
        m_iTransportSource = TransportSourceNone;
        LogWithRemoteAddress(LOG_LEVEL_WARNING, L"No message packet to send.");
        return false;
    }
    if (pEntry->bSending) {
        LogWithRemoteAddress(LOG_LEVEL_WARNING, L"Message packet is being sent.");
        return false;
    }
    bool bChanged = false;
    const bool bAckOwed = m_bAckOwed.load();
    const uint32_t dwAck = m_iAckNumber.load();
    // A resend may have to carry another acknowledgement than the last time, or none. bChanged
    // records this, so that a packet already built gets its flags and serial updated without being
    // built again.
    if (bAckOwed) {
        if ((pEntry->dwFlags & kFlagAcknowledges) == 0 || pEntry->packet.m_dwAckSerial != dwAck)
            bChanged = true;
        pEntry->dwFlags |= kFlagAcknowledges;
    } else if ((pEntry->dwFlags & kFlagAcknowledges) != 0) {
        pEntry->dwFlags &= ~kFlagAcknowledges;
        bChanged = true;
    }
    bool bNewFragment = false;
    // Cuts the next fragment. With 2500 bytes remaining and a limit of 1000 the fragments are
    // 1000, 1000 and 500 bytes long; the first two carry kFlagMoreFragments, the last does not. A
    // limit of 0 or less is ignored.
    if (pEntry->iFragmentLength == 0) {
        int iLength = pEntry->iRemainingLength;
        if (m_bFragmentsAllowed.load()) {
            CStickyPtr<IMessagingProtocolManagement> relay;
            const int iMax = GetRelay(relay) != nullptr ? relay->GetMaxPacketDataSize() : iLength;
            if (iMax > 0)
                iLength = std::min(iLength, iMax);
        }
        pEntry->iFragmentLength = iLength;
        pEntry->dwPacketNumber = ++m_iLocalPacketNumber;
        if (iLength < pEntry->iRemainingLength)
            pEntry->dwFlags |= kFlagMoreFragments;
        else
            pEntry->dwFlags &= ~kFlagMoreFragments;
        bNewFragment = true;
    }
    SBinaryPacketFields& packet = pEntry->packet;
    if (pEntry->bBuild || bNewFragment) {
        pEntry->bBuild = false;
        // iPosition moves on with each acknowledged fragment, so in the example above the payloads
        // start at 0, 1000 and 2000.
        const uint8_t* pPayload = static_cast<const uint8_t*>(pEntry->block.GetData()) + pEntry->iPosition;
        if (!packet.SetMessagePacket(pPayload, pEntry->iFragmentLength, pEntry->dwFlags, pEntry->dwPacketNumber,
                                     bAckOwed ? dwAck : 0)) {
            m_iTransportSource = TransportSourceNone;
            CXMLLogMessage message(L"Compressed Message Packet Allocation Failure");
            message.AddIntParameter(L"Size", pEntry->iFragmentLength);
            LogMessageWithRemoteAddress(LOG_LEVEL_ERROR, message);
            return false;
        }
    } else if (bChanged || pEntry->bRebuild) {
        packet.m_dwFlags = pEntry->dwFlags;
        packet.m_dwAckSerial = bAckOwed ? dwAck : 0;
        packet.PutInfoInPacket(false);
    }
    pEntry->bRebuild = false;

    ++m_iPacketTransmissions;
    m_swRoundTrip.Start();
    pEntry->bSending = true;
    // Cleared before the send, so that a message arriving while the lock is open can set it again.
    // If the send fails, the old debt is put back.
    const bool bAckWasOwed = m_bAckOwed.exchange(false);
    const int iSize = packet.m_iPacketLength;
    // The completion releases it.
    AddRef();
    m_iTransportSource = TransportSourceMessagePacket;
    lock.Unlock();
    const bool bSent = SendPacketWithHandler(&packet, this, true);
    lock.Relock(kInfiniteWait);
    if (bSent) {
        ScheduleResendCheck();
    } else {
        m_bAckOwed = bAckWasOwed || m_bAckOwed.load();
        CXMLLogMessage message(L"Message packet send failed.");
        message.AddIntParameter(L"Size", iSize);
        LogMessageWithRemoteAddress(LOG_LEVEL_WARNING, message);
    }
    return bSent;
}

// Completes a send that named the link itself as its handler. Clearing the source and bSending is
// what lets the next send start; otherwise ScheduleCurrentPacketSend would go on answering that
// one is in flight.
bool CMessagingConnectionContext::OnTransported(const void*, int iByteCount, int iResult)
{
    int iSource;
    {
        CMutualExclusionLock lock(m_csMessagePackets, kInfiniteWait);
        iSource = m_iTransportSource.exchange(TransportSourceNone);
        SMessagePacketEntry* pEntry = m_pFirstPacket;
        if (iSource == TransportSourceMessagePacket) {
            if (pEntry == nullptr || !pEntry->bSending)
                LogWithRemoteAddress(LOG_LEVEL_WARNING, L"Transport done without sending flag");
            if (iResult != 0) {
                CXMLLogMessage message(L"Message transport result");
                message.AddIntParameter(L"Length", iByteCount);
                message.AddIntParameter(L"Error", iResult);
                LogMessageWithRemoteAddress(LOG_LEVEL_WARNING, message);
                // A failed send does not count as a transmission, so the next attempt can still be
                // the one that measures the round trip.
                if (m_iPacketTransmissions > 0)
                    --m_iPacketTransmissions;
            }
            if (pEntry != nullptr)
                pEntry->bSending = false;
        } else if (pEntry != nullptr && pEntry->bSending) {
            CXMLLogMessage message(L"Invalid message transport source while packet is sending");
            message.AddIntParameter(L"Transport-Source", iSource);
            LogMessageWithRemoteAddress(LOG_LEVEL_WARNING, message);
        }
    }
    // The reference was taken when the link made itself the target.
    if (iSource != TransportSourceNone)
        Release();
    return true;
}

// Periodic step for the head packet, called with the lock held. Four runs out of five just count
// and schedule the next one; the fifth tries a resend. An acknowledgement sets the counter back to
// 0, so a packet that is answered in time is not sent twice.
void CMessagingConnectionContext::CheckMessagePacketResend(CMutualExclusionLock& lock, bool* pbReschedule)
{
    *pbReschedule = false;
    CStickyPtr<IMessagingProtocolManagement> relay;
    if (m_pFirstPacket == nullptr || !m_bActive.load() || GetRelay(relay) == nullptr || relay->IsReleasing())
        return;
    if (++m_iResendCounter >= 5) {
        m_iResendCounter = 0;
        // If another send is in flight this turn is skipped, and as the counter is already 0, five
        // more runs pass before the next try.
        if (m_iTransportSource.load() == TransportSourceNone) {
            m_iTransportSource = TransportSourceMessagePacket;
            // A send re-arms the check itself.
            if (SendCurrentPacket(lock))
                return;
            // SendCurrentPacket can fail before it starts a send. No completion will then clear
            // the source claimed above, so it is given back here; with bSending set that is left
            // to OnTransported.
            if (m_iTransportSource.load() == TransportSourceMessagePacket && m_pFirstPacket != nullptr &&
                !m_pFirstPacket->bSending)
                m_iTransportSource = TransportSourceNone;
        }
    }
    // The period may have changed since this run was scheduled.
    ScheduleResendCheck();
}

// The newest serial is in m_iAckNumber and the older ones are in the ring, so both are searched,
// under m_csMessagePackets. Numbers are compared for equality and not by order, so a late packet
// with an unseen number is still accepted.
bool CMessagingConnectionContext::IsRepeatedSerial(uint32_t dwSerial)
{
    if (dwSerial == m_iAckNumber.load())
        return true;
    for (int i = 0; i < m_iRecentSerialCount; ++i) {
        if (m_adwRecentSerials[i] == dwSerial)
            return true;
    }
    return false;
}

void CMessagingConnectionContext::RememberSerial(uint32_t dwSerial)
{
    // A ring that overwrites its oldest entry: the index wraps from kRecentSerials - 1 to 0, while
    // the count stops at kRecentSerials, so the search reads no slot that has not been filled.
    m_adwRecentSerials[m_iRecentSerialNext] = dwSerial;
    m_iRecentSerialNext = (m_iRecentSerialNext + 1) % kRecentSerials;
    if (m_iRecentSerialCount < kRecentSerials)
        ++m_iRecentSerialCount;
}

// Works in a fixed order: note the serial, apply the peer's acknowledgement to our queue, hand
// over the payload, then settle the acknowledgement we owe. For type 13 the flags are taken as 0,
// so such a packet goes straight to the payload step and is delivered each time it arrives.
void CMessagingConnectionContext::HandleCompressedMessagePacket(SBinaryPacketFields* pPacket)
{
    CTraceScope trace("MCC::HCMP");
    if (pPacket == nullptr || (pPacket->m_bptPacketType != 18 && pPacket->m_bptPacketType != 13))
        return;
    const bool bType18 = pPacket->m_bptPacketType == 18;
    const uint32_t dwFlags = bType18 ? pPacket->m_dwFlags : 0;
    const uint32_t dwNumber = bType18 ? pPacket->m_dwPacketIndex : 0;
    const uint32_t dwAcknowledged = bType18 ? pPacket->m_dwAckSerial : 0;
    bool bNewSerial = false;
    if ((dwFlags & kFlagMessage) != 0) {
        bool bRepeated;
        {
            CMutualExclusionLock lock(m_csMessagePackets, kInfiniteWait);
            bRepeated = IsRepeatedSerial(dwNumber);
            if (!bRepeated) {
                // The newest serial so far moves into the ring before it is overwritten; otherwise
                // a repeat of that packet would pass as new.
                RememberSerial(m_iAckNumber.load());
                m_iAckNumber = dwNumber;
            }
        }
        if (bRepeated) {
            CXMLLogMessage message(L"Not processing packet with repeating serial number");
            message.AddInt64Parameter(L"Serial number", dwNumber);
            message.AddIntParameter(L"Size", pPacket->m_iPayloadLength);
            LogMessageWithRemoteAddress(LOG_LEVEL_WARNING, message);
        }
        bNewSerial = !bRepeated;
        // Owed for a repeat as well: a peer that resends has not seen our acknowledgement and, if
        // it works like this side, goes on until it does.
        m_bAckOwed = true;
    }

    bool bLeaveNear = bNewSerial;
    bool bSendPending = false;
    bool bEnded = false;
    if ((dwFlags & kFlagAcknowledges) != 0) {
        CMutualExclusionLock lock(m_csMessagePackets, kInfiniteWait);
        SMessagePacketEntry* pEntry = m_pFirstPacket;
        // An entry with a fragment length of 0 has nothing in flight, so an acknowledgement cannot
        // belong to it.
        if (pEntry != nullptr && pEntry->iFragmentLength > 0) {
            // From here LeaveUdpNearState depends on the acknowledgement alone: a wrong number
            // withholds it even if the packet brought a new serial.
            bLeaveNear = false;
            if (dwAcknowledged == pEntry->dwPacketNumber) {
                // Only a packet sent once measures the round trip.
                if (m_iPacketTransmissions == 1)
                    m_llResendPeriod = std::max(m_swRoundTrip.GetElapsedMicroseconds(), kMinResendPeriod);
                m_iResendCounter = 0;
                bLeaveNear = true;
                // For 2500 bytes in fragments of at most 1000, the remaining length goes to 1500,
                // 500 and 0, and the position to 1000, 2000 and 2500. Until 0 is reached the same
                // entry stays at the head and is scheduled for its next fragment.
                pEntry->iRemainingLength -= pEntry->iFragmentLength;
                pEntry->iPosition += pEntry->iFragmentLength;
                pEntry->iFragmentLength = 0;
                pEntry->bRebuild = true;
                m_iPacketTransmissions = 0;
                if (pEntry->iRemainingLength <= 0) {
                    m_iQueuedPacketBytes -= pEntry->iTotalLength;
                    // The entry is unlinked before it goes back to the pool, where it may be taken
                    // for another message.
                    m_pFirstPacket = pEntry->pNext;
                    m_pPacketEntries->Give(pEntry);
                }
                if (m_pFirstPacket != nullptr) {
                    ScheduleCurrentPacketSend();
                } else {
                    m_pLastPacket = nullptr;
                    // A closing link about to be released goes no further.
                    bEnded = m_bClosing.load() && m_iClosingPolls.load() > 2;
                    bSendPending = !bEnded;
                }
            } else {
                CXMLLogMessage message(L"Mismatch packet acknowledge number");
                message.AddInt64Parameter(L"Remote acknowledge number", dwAcknowledged);
                message.AddInt64Parameter(L"Local packet number", pEntry->dwPacketNumber);
                lock.Unlock();
                LogMessageWithRemoteAddress(LOG_LEVEL_STATUS, message);
            }
        }
    }
    if (bLeaveNear)
        LeaveUdpNearState();
    if (bEnded)
        return;
    if (bSendPending)
        SendPendingDeviceInformation();

    // The payload of a repeat was handed over when the packet first came, so it is skipped here,
    // although the acknowledgement it carried was still used above.
    if (pPacket->m_iPayloadLength > 0 && (bNewSerial || !bType18))
        TakeMessagePayload(pPacket, dwFlags);

    // Parsing the payload may have queued an answer. If the queue holds a packet, that one carries
    // the acknowledgement; if not, a packet of its own is scheduled for it.
    if (m_bAckOwed.load()) {
        bool bCurrent;
        {
            CMutualExclusionLock lock(m_csMessagePackets, kInfiniteWait);
            bCurrent = m_pFirstPacket != nullptr;
        }
        if (bCurrent)
            SendCurrentPacketSoon();
        else
            ScheduleAck();
    }
}

// The fragments of a message are pieces of one deflated block, so they are collected in frameBody
// and inflated together. Pieces of 1000, 1000 and 500 bytes bring dwFragmentsLength to 1000, 2000
// and 2500; the third has no kFlagMoreFragments and sets off the inflating. A message in a single
// packet is inflated straight from that packet.
void CMessagingConnectionContext::TakeMessagePayload(SBinaryPacketFields* pPacket, uint32_t dwFlags)
{
    SMessageBuffer& buffer = m_pMessageBuffers[1];
    const bool bMore = (dwFlags & kFlagMoreFragments) != 0;
    const int iLength = pPacket->m_iPayloadLength;
    if (m_bDroppingFragments) {
        // The rest of a message that outgrew the limit.
        if (!bMore)
            m_bDroppingFragments = false;
        return;
    }
    bool bAppended = false;
    // The last fragment lacks kFlagMoreFragments and is known by the collection in progress. A
    // type 13 packet has no flags, so it is not mixed into that collection.
    if (bMore || (m_bCollectingFragments && (dwFlags & kFlagMessage) != 0)) {
        // Summed in 64 bits, so the comparison with the limit cannot overflow.
        const int64_t llCollected = static_cast<int64_t>(buffer.dwFragmentsLength) + iLength;
        // Past the budget for partial input the message is dropped as one
        // that outgrew its limit.
        const bool bBudget = llCollected > kMaxXmlMessageLength ||
                             m_fragmentInput.Hold(std::max<int64_t>(buffer.frameBody.GetSize(), llCollected));
        // bBudget is true past the size limit too, which keeps the two log texts apart. Memory is
        // reserved only when both tests pass.
        uint8_t* pBlock = llCollected <= kMaxXmlMessageLength && bBudget
                              ? static_cast<uint8_t*>(buffer.frameBody.Reserve(static_cast<size_t>(llCollected)))
                              : nullptr;
        if (pBlock == nullptr) {
            CXMLLogMessage message(bBudget ? L"Message Buffer Allocation Error" : L"Partial input over the budget");
            message.AddInt64Parameter(L"Size", llCollected);
            LogMessageWithRemoteAddress(LOG_LEVEL_ERROR, message);
            m_bCollectingFragments = false;
            buffer.dwFragmentsLength = 0;
            // Fragments still to come are useless without this one and are skipped up to the last.
            // If this was the last, nothing is left to skip.
            m_bDroppingFragments = bMore;
            SettleFragmentInput();
            return;
        }
        // Copies the new piece only, relying on Reserve to keep the bytes collected before.
        std::memcpy(pBlock + buffer.dwFragmentsLength, pPacket->m_pPayloadPtr, static_cast<size_t>(iLength));
        buffer.dwFragmentsLength = static_cast<uint32_t>(llCollected);
        m_bCollectingFragments = true;
        bAppended = true;
    }
    if (bMore)
        return;
    const void* pData = bAppended ? buffer.frameBody.GetData() : pPacket->m_pPayloadPtr;
    const int iData = bAppended ? static_cast<int>(buffer.dwFragmentsLength) : iLength;
    buffer.iReadPosition = 0;
    buffer.dwDataSize = 0;
    int iOutput = 0;
    // The limit holds for the inflated text as well, not just for the compressed bytes collected.
    const int iResult = InflateToBuffer(pData, iData, buffer.messageData, iOutput, kMaxXmlMessageLength);
    // A type 13 packet that arrives between two fragments must not end their collection, hence the
    // test of the flag.
    if ((dwFlags & kFlagMessage) != 0) {
        m_bCollectingFragments = false;
        buffer.dwFragmentsLength = 0;
    }
    if (bAppended && !m_bCollectingFragments)
        SettleFragmentInput();
    // The serial was noted before the payload was tried, so a type 18 packet is acknowledged even
    // when its content is dropped here, and the peer has no reason to resend it.
    if (iResult != 0) {
        m_ecvnReadState = ReadStateSeekingStart;
        CXMLLogMessage message(L"Message Decompression Failure");
        message.AddInt64Parameter(L"Packet number", pPacket->m_bptPacketType == 18 ? pPacket->m_dwPacketIndex : 0);
        message.AddIntParameter(L"Size", iData);
        message.AddIntParameter(L"Result", iResult);
        LogMessageWithRemoteAddress(LOG_LEVEL_ERROR, message);
        return;
    }
    m_ecvnReadState = ReadStateDispatching;
    buffer.dwDataSize = static_cast<uint32_t>(iOutput);
    ParseDataBuffer(&buffer);
}

// A block of up to kSmallHolding stays for the next message. A larger one is freed first, so that
// Hold is then given the size that is really left.
void CMessagingConnectionContext::SettleFragmentInput()
{
    CMemBlockPtr& block = m_pMessageBuffers[1].frameBody;
    if (block.GetSize() > CPartialInputBudget::kSmallHolding)
        block.Free();
    m_fragmentInput.Hold(block.GetSize());
}

bool CMessagingConnectionContext::ScheduleAck()
{
    return ScheduleAckSend();
}

// Runs some time after it was asked for, so the need is checked again. The packet lacks
// kFlagMessage, so the receiver owes nothing for it and two peers do not acknowledge each other's
// acknowledgements for ever. If it is lost, the peer's resent message makes us owe one again.
bool CMessagingConnectionContext::SendAckPacket()
{
    CTraceScope trace("MCC::SAP");
    CStickyPtr<IMessagingProtocolManagement> relay;
    if (!m_bAckOwed.load() || GetRelay(relay) == nullptr)
        return false;
    {
        // A packet queued since the task was scheduled carries it instead.
        CMutualExclusionLock lock(m_csMessagePackets, kInfiniteWait);
        if (m_pFirstPacket != nullptr) {
            if (!m_pFirstPacket->bSending)
                ScheduleCurrentPacketSend();
            return true;
        }
    }
    SBinaryPacketFields* pPacket = relay->AllocateBinaryPacket(18);
    if (pPacket == nullptr)
        return false;
    const uint32_t dwAck = m_iAckNumber.load();
    if (!pPacket->SetMessagePacket(nullptr, 0, kFlagAcknowledges, ++m_iLocalPacketNumber, dwAck)) {
        CXMLLogMessage message(L"Acknowledge Message Packet Allocation Failure");
        message.AddInt64Parameter(L"Ack-number", dwAck);
        LogMessageWithRemoteAddress(LOG_LEVEL_ERROR, message);
        pPacket->GiveBack();
        return false;
    }
    pPacket->m_iPoolStatus.store(BPS_SEND_ONCE);
    pPacket->m_bInTransport = true;
    pPacket->m_iPendingTransports.store(1);
    // Cleared ahead of the send, so a message that arrives meanwhile can set it again without that
    // being wiped out.
    m_bAckOwed = false;
    if (SendPacketWithHandler(pPacket, pPacket, true))
        return true;
    m_bAckOwed = true;
    return false;
}

// Goes to the sender directly, past the queue, with no handler and no resend, because Disconnect
// takes the link down right afterwards. A link with a packet stream or in another role sends
// nothing.
void CMessagingConnectionContext::SendEndOfSessionPacket()
{
    bool bStream;
    {
        CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
        bStream = m_pPacketStream != nullptr;
    }
    if (bStream || m_crRole.load() != ConnectionRolePacketSessionClient)
        return;
    CStickyPtr<IPacketsSender> sender;
    if (GetDatagramSender(sender) == nullptr)
        return;
    SBinaryPacketFields packet;
    if (packet.SetMessagePacket(nullptr, 0, kFlagEndOfSession, ++m_iLocalPacketNumber, m_iAckNumber.load()))
        sender->Send(packet.m_pBuffer, packet.m_iPacketLength, nullptr, nullptr);
}

// Packet stream.

CBiPacketStream* CMessagingConnectionContext::SetupPacketStream(CStickyPtr<CBiPacketStream>& holder, bool bCreate)
{
    CTraceScope trace("MCC::SPS");
    CStickyPtr<IPacketsSender> sender;
    // What the new stream needs is fetched first, so m_csFields is not taken inside
    // m_csConnection.
    GetDatagramSender(sender);
    CStickyPtr<IMessagingProtocolManagement> relay;
    GetRelay(relay);
    std::string local;
    std::string remote;
    {
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        local = m_strLocalAddress;
        remote = m_strUdpRemoteAddress;
    }
    CStickyPtr<IXMLLogger> logger;
    GetLogger(logger);
    {
        CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
        // An existing stream is returned whatever bCreate says. The holder takes a reference under
        // the lock, so the stream stays alive for the caller even if the link drops its own.
        if (m_pPacketStream != nullptr) {
            holder.Assign(m_pPacketStream);
            return m_pPacketStream;
        }
    }
    if (!sender || !relay || !bCreate)
        return nullptr;
    {
        // A link with a packet stream never uses message packets; a stray
        // control packet leaves a link without one as it is.
        CMutualExclusionLock lock(m_csMessagePackets, kInfiniteWait);
        m_pPacketEntries.reset();
        m_pFirstPacket = m_pLastPacket = nullptr;
    }
    CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
    // Tested again because the lock was open since the first test and another thread may have
    // created the stream by now; without this the link could end up with two.
    if (m_pPacketStream != nullptr) {
        holder.Assign(m_pPacketStream);
        return m_pPacketStream;
    }
    auto* pStream = new AutoDeleteThreadObjectImpl<CBiPacketStream>();
    holder.Assign(pStream);
    pStream->SetOwner(relay.Get());
    pStream->SetPacketsSender(sender.Get());
    pStream->SetAddress(local.c_str());
    pStream->SetRemoteAddress(remote.c_str(), m_iUdpRemotePort.load());
    pStream->SetLogger(logger.Get());
    // Raised to at least 1 before the cast, since a size of -1 would otherwise turn into
    // 4294967295.
    pStream->AllocatePacketMaps(static_cast<uint32_t>(std::max(relay->GetPacketStreamMapSize(), 1)));
    // The context's own counted hold on the stream, dropped with the link.
    pStream->AddRef();
    m_pPacketStream = pStream;
    SetConnection(pStream);
    return pStream;
}

bool CMessagingConnectionContext::EnsurePacketStream()
{
    CStickyPtr<CBiPacketStream> stream;
    return SetupPacketStream(stream, true) != nullptr;
}

void CMessagingConnectionContext::StartSecurePacketStream()
{
    if (EnsurePacketStream())
        WrapInTls();
}

// Starts the conversation afresh on a stream that has begun a new session. The loss of the old one
// is reported before ResetConnection, which clears m_bConnected and would leave nothing to report.
// The relay can stop the restart by returning false.
void CMessagingConnectionContext::StartPacketStreamSession()
{
    if (ReportConnectionState(false)) {
        CStickyPtr<IMessagingProtocolManagement> relay;
        if (GetRelay(relay) != nullptr && !relay->HandleConnectionTermination(this))
            return;
    }
    ResetConnection();
    if (m_bAccepted) {
        // The next data is detected again, through the plain stream.
        m_cfConnectionFormat = ConnectionFormatUnknown;
        // An accepted link gives its TLS session up and puts the plain stream back as its
        // connection, while a link opened from here keeps the object and resets it. The pointer is
        // swapped under the lock and released after it.
        CStdSecureSession* pTls;
        {
            CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
            pTls = std::exchange(m_pTlsSession, nullptr);
            if (pTls != nullptr && m_pPacketStream != nullptr)
                SetConnection(m_pPacketStream);
            m_pLinkUnderTls = nullptr;
        }
        if (pTls != nullptr)
            pTls->Release();
        return;
    }
    {
        CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
        if (m_pTlsSession != nullptr)
            m_pTlsSession->Reset();
    }
    StartClientConversation();
}

// An accepted link is released whatever bReconnect says; one opened from here connects again if
// asked to. The flag is false when the peer ended the session itself and true after a reset or a
// lost stream. A relay that is gone or returns false stops both.
void CMessagingConnectionContext::LosePacketStreamSession(bool bReconnect)
{
    if (ReportConnectionState(false)) {
        CStickyPtr<IMessagingProtocolManagement> relay;
        if (GetRelay(relay) == nullptr || !relay->HandleConnectionTermination(this))
            return;
    }
    if (m_bAccepted) {
        ReleaseResources();
        return;
    }
    if (!bReconnect)
        return;
    ResetConnection();
    CStickyPtr<IInternetConnection> connection;
    if (GetConnection(connection) != nullptr)
        connection->Reconnect();
}

// The stream has to take pStart before the conversation begins. False means that it could not be
// set up or did not take the packet.
bool CMessagingConnectionContext::OpenAnsweredPacketStream(SBinaryPacketFields* pStart)
{
    CStickyPtr<CBiPacketStream> stream;
    if (SetupPacketStream(stream, true) == nullptr || !stream->OpenAnsweredSession(pStart))
        return false;
    StartPacketStreamSession();
    return true;
}

// Hands the packet to the stream and turns the outcome into events of the link. bRelease carries
// the ownership: it is cleared when the stream keeps the packet and otherwise stays as the caller
// set it.
void CMessagingConnectionContext::HandleControlPacket(SBinaryPacketFields* pPacket, bool& bRelease)
{
    CTraceScope trace("MCC::HCP");
    if (pPacket == nullptr)
        return;
    const int iType = pPacket->m_bptPacketType;
    CStickyPtr<CBiPacketStream> stream;
    // A client start may create the stream; other types are dropped when there is none. The local
    // holder keeps the stream alive to the end of the method, even if a handler makes the link
    // drop it.
    if (SetupPacketStream(stream, iType == BIPS_CLIENT_START) == nullptr)
        return;
    CStickyPtr<IMessagingProtocolManagement> relay;
    GetRelay(relay);
    // Asked after data and acknowledgements, because handling them may end with the stream taken
    // from the link, which then counts as a lost session.
    auto hasStream = [this] {
        CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
        return m_pPacketStream != nullptr;
    };
    bool bGiveBack = true;
    bool bA = false;
    bool bB = false;
    bool bC = false;
    switch (iType) {
    case BIPS_DATA: {
        // With fewer free packets than the reserve, data is turned away before the stream sees it.
        // bGiveBack is still true, so the stream does not tie up one more packet.
        if (!relay || relay->GetObtainablePacketsCount() < relay->GetPacketReserve())
            break;
        if (stream->HandleDataPacket(pPacket, &bGiveBack, &bA, &bB))
            LeaveUdpNearState();
        // Detection runs under m_csMain, the lock that Disconnect holds too, so the link is not
        // taken down by that path in the middle of it.
        if (bB) {
            CMutualExclusionLock lock(m_csMain, kInfiniteWait);
            DetectProtocol();
        }
        if (!hasStream())
            LosePacketStreamSession(true);
        break;
    }
    case BIPS_ACK:
    case BIPS_MULTI_ACK: {
        const bool bAlive = iType == BIPS_ACK ? stream->HandleAckPacket(pPacket, &bA, &bB, &bC)
                                              : stream->HandleMultiAckPacket(pPacket, &bA, &bB, &bC);
        if (bAlive)
            LeaveUdpNearState();
        if (bC)
            OnWritable();
        if (!hasStream())
            LosePacketStreamSession(true);
        break;
    }
    case BIPS_RESET: {
        CXMLLogMessage message(L"Stream reset packet received");
        message.AddIntParameter(L"Session", pPacket->m_bySession);
        message.AddBoolParameter(L"Accepted", m_bAccepted);
        LogMessageWithRemoteAddress(LOG_LEVEL_WARNING, message);
        // A reset that names another session, such as a late one from before a reconnect, is
        // logged but changes nothing.
        if (stream->IsSessionMatch(pPacket->m_bySession))
            LosePacketStreamSession(true);
        break;
    }
    case BIPS_CLIENT_START:
        if (stream->HandleClientStartPacket(pPacket))
            StartPacketStreamSession();
        break;
    case BIPS_SERVER_START:
        if (stream->HandleServerStartPacket(pPacket))
            StartPacketStreamSession();
        break;
    case BIPS_END:
        if (stream->HandleEndPacket(pPacket))
            LosePacketStreamSession(false);
        break;
    case BIPS_FEATURES:
        stream->HandleFeaturesPacket(pPacket);
        break;
    case BIPS_ALIVE:
        if (stream->HandleAlivePacket(pPacket, &bGiveBack)) {
            LeaveUdpNearState();
            LeaveTcpNearState();
        }
        break;
    default:
        // "Unknown": ignored.
        break;
    }
    if (!bGiveBack)
        bRelease = false;
}
