/*
 * Holds a bounded window of media packets ordered by number, delivers them to the relay and
 * resends those that are asked for again. InsertPacket fills the window, the deliver methods walk
 * it from a given place, and ReleaseAllPackets hands the media back and empties it. The map stores
 * bare packet pointers, so clearing it frees nodes and not packets. No lock guards the entries, so
 * callers must serialise their calls; only a packet's pool status is changed under that packet's
 * own lock.
 */
#include "streams/PacketsMap.h"

#include "core/MutualExclusionLock.h"
#include "core/io/MediaPacket.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "messaging/MediaPacketLink.h"
#include "net/packets/BinaryPacketFields.h"
#include "streams/RelayStreamServices.h"

// A capacity of zero or less becomes 0, and InsertPacket then refuses every packet. Members are
// initialised in the order they are declared, so the capacity must stay declared before the pool,
// and the pool before the entries.
CPacketsMap::CPacketsMap(int iCapacity, IXMLLogger* pLogger)
    : m_iCapacity(iCapacity > 0 ? iCapacity : 0),
      // One node more than the window: room for a map that keeps its head in a node.
      m_pool(std::make_shared<CPacketNodePool>(m_iCapacity + 1)),
      m_entries(TPacketNodeAllocator<Entry>(m_pool)),
      m_pLogger(pLogger)
{
    if (m_pLogger != nullptr)
        m_pLogger->AddRef();
}

// Packets still in the window are not handed to the relay here; that takes a call of
// ReleaseAllPackets beforehand.
CPacketsMap::~CPacketsMap()
{
    m_entries.clear();
    if (m_pLogger != nullptr)
        m_pLogger->Release();
}

CPacketsMap::Position CPacketsMap::InsertPacket(uint32_t dwNumber, SBinaryPacketFields* pPacket)
{
    // A full window or a number already held gives end() and changes nothing, so the first packet
    // with a number stays. Testing the size first also keeps the emplace within the pool's nodes,
    // whose allocator throws when they run out.
    if (Size() >= m_iCapacity || m_entries.count(dwNumber) != 0)
        return m_entries.end();
    const Position position = m_entries.emplace(dwNumber, pPacket).first;
    ++m_counters.iInserted;
    CheckResendLateness(pPacket);
    return position;
}

// When the window is empty, dwNumber is left as it was.
bool CPacketsMap::GetHighestNumber(uint32_t& dwNumber) const
{
    if (m_entries.empty())
        return false;
    dwNumber = m_entries.rbegin()->first;
    return true;
}

// A packet that yields no media record is passed over silently. The record lives on this stack and
// is valid only during the relay's call.
void CPacketsMap::Deliver(SBinaryPacketFields* pPacket, CMediaStream* pStream, IRelayStreamServices* pRelay,
                          const Targets& targets)
{
    SMediaPacket record;
    if (pRelay != nullptr && pPacket != nullptr && pPacket->GetMediaPacket(record))
        pRelay->DistributeStreamMedia(pStream, record, targets.data(), static_cast<int>(targets.size()));
}

// Delivers the packet numbered dwLastDelivered itself and then its unbroken successors, moving the
// number along. With 5, 6, 7 and 9 held and a start at 5, it delivers 5, 6 and 7 and leaves 7;
// packet 9 waits for 8. If the start is not held, nothing happens.
void CPacketsMap::DeliverPacketSequence(CMediaStream* pStream, uint32_t& dwLastDelivered, IRelayStreamServices* pRelay,
                                        const Targets& targets)
{
    Position position = m_entries.find(dwLastDelivered);
    if (position == m_entries.end())
        return;
    Deliver(position->second, pStream, pRelay, targets);
    for (++position; position != m_entries.end() && position->first == dwLastDelivered + 1; ++position) {
        dwLastDelivered = position->first;
        Deliver(position->second, pStream, pRelay, targets);
    }
}

// Does not stop at gaps: from packet 5 in a window of 5, 6 and 9 it delivers all three. The
// caller's position must still be valid, and end() delivers nothing.
void CPacketsMap::DeliverFrom(Position position, CMediaStream* pStream, IRelayStreamServices* pRelay,
                              const Targets& targets)
{
    for (; position != m_entries.end(); ++position)
        Deliver(position->second, pStream, pRelay, targets);
}

// Without a relay the entries are only dropped.
void CPacketsMap::ReleaseAllPackets(IRelayStreamServices* pRelay)
{
    for (const Entry& entry : m_entries) {
        SMediaPacket record;
        if (pRelay != nullptr && entry.second != nullptr && entry.second->GetMediaPacket(record))
            pRelay->FreeDeviceMediaPacketFromReservedMap(record);
    }
    m_entries.clear();
}

int CPacketsMap::ResendRequestedPackets(uint32_t dwFirst, uint32_t dwCount, IMediaPacketLink* pLink)
{
    if (pLink == nullptr || !pLink->CanSendFileData()) {
        if (IsLogLevelEnabled(m_pLogger, LOG_LEVEL_WARNING)) {
            CXMLLogMessage message(L"No priority available to resend datagrams");
            message.AddInt64Parameter(L"First", dwFirst);
            message.AddInt64Parameter(L"NumPackets", dwCount);
            message.Log(m_pLogger, LOG_LEVEL_WARNING);
        }
        return 0;
    }
    // An oversized request loses its oldest part. One that starts at 100 and exceeds the limit by
    // 20 starts at 120 instead.
    if (dwCount > kMaxResendPerRequest) {
        dwFirst += dwCount - kMaxResendPerRequest;
        dwCount = kMaxResendPerRequest;
    }
    // 64 bits, so a range that ends past the top of the numbering stays whole.
    const uint64_t qwLast = static_cast<uint64_t>(dwFirst) + dwCount - 1;
    uint64_t qwExpected = dwFirst;
    uint32_t dwSent = 0;
    bool bFirstResend = true;
    // Starts at the first kept number not below dwFirst, so packets missing at the front are
    // stepped over.
    for (Position position = m_entries.lower_bound(dwFirst);; ++position, ++qwExpected) {
        if (position == m_entries.end()) {
            if (dwSent < dwCount) {
                if (IsLogLevelEnabled(m_pLogger, LOG_LEVEL_STATUS)) {
                    CXMLLogMessage message(L"Requested packet not kept");
                    message.AddInt64Parameter(L"Index", static_cast<int64_t>(qwExpected));
                    message.Log(m_pLogger, LOG_LEVEL_STATUS);
                }
                ++m_counters.iNotKept;
            }
            break;
        }
        // Jumps across gaps to the number really held. For a request of 10 to 14 with 10, 12 and
        // 14 held and sent, three go out and iNotKept rises by one for the request, not by one for
        // each missing packet.
        qwExpected = position->first;
        if (qwExpected > qwLast) {
            if (dwSent < dwCount) {
                if (IsLogLevelEnabled(m_pLogger, LOG_LEVEL_STATUS)) {
                    CXMLLogMessage message(L"Exceeded last packet to resend");
                    message.AddInt64Parameter(L"First", dwFirst);
                    message.AddInt64Parameter(L"Requested", dwCount);
                    message.AddInt64Parameter(L"Current", static_cast<int64_t>(qwExpected));
                    message.AddInt64Parameter(L"Sent", dwSent);
                    message.Log(m_pLogger, LOG_LEVEL_STATUS);
                }
                ++m_counters.iNotKept;
            }
            break;
        }
        SBinaryPacketFields* pPacket = position->second;
        bool bTaken = false;
        int iStatus = 0;
        {
            // Test and change happen under one lock, so two resends cannot both take the same
            // packet. One in any other state is skipped and the loop goes on with the next.
            CMutualExclusionLock lock(pPacket->m_lock, kInfiniteWait);
            iStatus = pPacket->m_iPoolStatus.load();
            if (iStatus == BPS_RESERVED) {
                pPacket->m_iPoolStatus.store(BPS_SEND_RESERVE);
                bTaken = true;
            }
        }
        if (!bTaken) {
            if (IsLogLevelEnabled(m_pLogger, LOG_LEVEL_WARNING)) {
                CXMLLogMessage message(L"Binary packet not ready to resend");
                message.AddInt64Parameter(L"Index", static_cast<int64_t>(qwExpected));
                message.AddInt64Parameter(L"Sent", dwSent);
                message.AddCStringParameter(L"Status", SBinaryPacketFields::StatusText(iStatus));
                message.Log(m_pLogger, LOG_LEVEL_WARNING);
            }
            continue;
        }
        // As the relay core sends a built packet: one transport to complete,
        // the packet its own completion target (back to "Reserved").
        pPacket->m_iPendingTransports.store(1);
        pPacket->m_bInTransport = true;
        ++m_counters.iResent;
        // Packets follow in ascending order, so the first one taken stands for the request's
        // lateness.
        if (bFirstResend) {
            CheckResendLateness(pPacket);
            bFirstResend = false;
        }
        // Only a send the link accepted is counted; after a refusal the loop tries the next
        // packet.
        if (pLink->SendPacketWithHandler(pPacket, pPacket) && ++dwSent == dwCount)
            break;
    }
    return static_cast<int>(dwSent);
}

// The reset also clears the greatest lateness, so each period between resets has its own maximum.
SPacketCounters CPacketsMap::GetPacketCounters(bool bReset)
{
    const SPacketCounters counters = m_counters;
    if (bReset)
        m_counters = SPacketCounters();
    return counters;
}

// Lateness is how far a packet's timestamp lies behind that of the highest-numbered packet. With
// the highest at 5000 and this one at 4200 it is 800, which replaces a maximum of 500.
void CPacketsMap::CheckResendLateness(const SBinaryPacketFields* pPacket)
{
    if (m_entries.empty() || pPacket == nullptr)
        return;
    const SBinaryPacketFields* pHighest = m_entries.rbegin()->second;
    // Leaving when the highest is not newer keeps the unsigned subtraction below from wrapping
    // round to a huge lateness.
    if (pHighest == pPacket || pHighest == nullptr || pHighest->m_qwTimestamp <= pPacket->m_qwTimestamp)
        return;
    const uint32_t dwLateness = static_cast<uint32_t>(pHighest->m_qwTimestamp - pPacket->m_qwTimestamp);
    if (dwLateness > m_counters.dwMaxLateness)
        m_counters.dwMaxLateness = dwLateness;
}
