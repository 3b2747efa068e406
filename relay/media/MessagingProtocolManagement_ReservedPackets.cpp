// Taking packets from the pool, falling back on kept media packets, and the
// reserved map of kept media packets.
//
// Lock order: a media stream's lock, the packet-allocation lock, a packet's
// lock, the pool's lock. Streams call in here under their own lock, so
// nothing here calls into a stream under the allocation lock: entries are
// taken out under it and their streams are told afterwards. A packet leaves
// the map's protection ("Send Res." or "Reserved") only after its stream
// was told, so a stream never resends a packet that is somebody else's.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/MediaPacket.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "net/packets/BinaryPacketFields.h"
#include "net/packets/BinaryPacketsPool.h"
#include "relay/MessagingProtocolManagement.h"
#include "relay/media/ReservedPacketsMap.h"
#include "streams/CaptureDeviceChannel.h"
#include "streams/MediaStream.h"
#include "streams/MediaStreamsMap.h"

namespace {

// An evicted entry waiting for its stream to be told. It names its relay because the list below
// belongs to the thread, not to one relay object, and RunPendingEvictions must pick out its own
// entries.
struct SPendingEviction {
    CMessagingProtocolManagement* pRelay;
    SReservedPacketKey key;
    SBinaryPacketFields* pPacket;
};

// Entries a store on this thread evicted, told to their streams once the
// storing Update has returned.
thread_local std::vector<SPendingEviction> t_pendingEvictions;

// Takes no lock itself. The packet must either have just come out of the pool, or have its lock
// held by the caller as in TakeIfReserved.
void TakePacket(SBinaryPacketFields* pPacket, int iType)
{
    pPacket->m_iPoolStatus.store(BPS_LOCK);
    pPacket->m_bptPacketType = iType;
}

// "Reserved" becomes "Lock" for a caller; a packet being sent is never taken.
bool TakeIfReserved(SBinaryPacketFields* pPacket, int iType)
{
    // The status test and the change to "Lock" share one hold of the packet's lock. With two
    // separate holds, another thread could change the status in between and the packet would have
    // two users.
    CMutualExclusionLock lock(pPacket->m_lock, kInfiniteWait);
    if (pPacket->m_iPoolStatus.load() != BPS_RESERVED)
        return false;
    TakePacket(pPacket, iType);
    return true;
}

// The result is a snapshot, since the packet's lock is released on return. Code that acts on the
// status later has to read it again under the lock, as ReleaseDroppedPacket does.
int StatusOf(SBinaryPacketFields* pPacket)
{
    CMutualExclusionLock lock(pPacket->m_lock, kInfiniteWait);
    return pPacket->m_iPoolStatus.load();
}

}  // namespace

void CMessagingProtocolManagement::LogReserved(int iLevel, CXMLLogMessage& message)
{
    CStickyPtr<IXMLLogger> logger;
    if (IsLogLevelEnabled(GetLogger(logger), iLevel))
        message.Log(logger.Get(), iLevel);
}

// Lets a caller skip building a message that LogReserved would then drop because of its level.
bool CMessagingProtocolManagement::IsReservedLogged(int iLevel)
{
    CStickyPtr<IXMLLogger> logger;
    return IsLogLevelEnabled(GetLogger(logger), iLevel);
}

// Takes a free packet from the pool if there is one, otherwise the oldest kept packet that is
// "Reserved". The caller gets it in status "Lock" with its type set, or nullptr when the pool is
// empty and no kept packet can be taken.
SBinaryPacketFields* CMessagingProtocolManagement::AllocateBinaryPacket(int iType)
{
    CTraceScope trace("MPM::ABP");
    if (!m_pPool)
        return nullptr;
    SBinaryPacketFields* pReused = nullptr;
    SReservedPacketKey key;
    {
        CMutualExclusionLock lock(m_csPacketAllocation, kInfiniteWait);
        if (SBinaryPacketFields* pPacket = m_pPool->GetAvailablePacket()) {
            TakePacket(pPacket, iType);
            return pPacket;
        }
        if (m_pReservedMap) {
            // The map runs from the oldest entry to the newest, so the packet least likely to be
            // asked for again goes first. If the three oldest are "Send Res.", "Send Res." and
            // "Reserved", the third is taken and the first two stay in the map.
            for (auto it = m_pReservedMap->Begin(); it != m_pReservedMap->End(); ++it) {
                if (TakeIfReserved(it->second, iType)) {
                    pReused = it->second;
                    // Copied before Erase, which destroys the entry's key; RemoveFromStream needs
                    // it once the lock is released.
                    key = it->first;
                    m_pReservedMap->Erase(it);
                    break;
                }
            }
        }
    }
    if (pReused == nullptr) {
        CXMLLogMessage message(L"Binary packet allocation failure");
        message.AddIntParameter(L"Type", iType);
        LogReserved(LOG_LEVEL_ERROR, message);
        return nullptr;
    }
    // The stream has to let go before ResetState clears the packet, otherwise it could still
    // resend a packet whose contents are being wiped. No other allocation can take the packet
    // meanwhile: it has left the map and is already "Lock".
    RemoveFromStream(key, true);
    pReused->ResetState();
    pReused->m_iPendingTransports.store(0);
    return pReused;
}

// All or nothing. On true, ppPackets holds iCount packets in status "Lock"; on false, whatever was
// taken has been given back and its slots set to nullptr. The pool is tried alone first, and kept
// packets are used only when it can't serve the whole request.
bool CMessagingProtocolManagement::AllocateMultipleBinaryPackets(int iCount, SBinaryPacketFields** ppPackets,
                                                                 int iType)
{
    CTraceScope trace("MPM::AMBP");
    if (!m_pPool || iCount <= 0 || ppPackets == nullptr)
        return false;
    // One packet per polling thread is held in reserve, and at least one when there are no polling
    // threads.
    const int iReserve = GetPollingThreadsCount() > 0 ? GetPollingThreadsCount() : 1;
    int iHeld = 0;
    int iFree = 0;
    int iKept = 0;
    std::vector<SReservedPacketKey> reused;
    {
        CMutualExclusionLock lock(m_csPacketAllocation, kInfiniteWait);
        if (m_pPool->GetMultipleAvailablePackets(iCount, iCount, ppPackets) == iCount) {
            for (int i = 0; i < iCount; ++i)
                TakePacket(ppPackets[i], iType);
            return true;
        }
        iFree = m_pPool->GetNumAvailable();
        iKept = m_pReservedMap ? m_pReservedMap->GetSize() : 0;
        // The polling threads must always find a packet for what they receive.
        if (static_cast<int64_t>(iFree) + iKept > static_cast<int64_t>(iCount) + iReserve) {
            if (iFree > 0) {
                iHeld = m_pPool->GetMultipleAvailablePackets(1, iFree < iCount ? iFree : iCount, ppPackets);
                for (int i = 0; i < iHeld; ++i)
                    TakePacket(ppPackets[i], iType);
            }
            // iKept also counted entries that are still being sent, and these are skipped here.
            // The loop can therefore end with fewer than iCount packets although the test above
            // passed, which is why iHeld is checked again below.
            for (auto it = m_pReservedMap->Begin(); it != m_pReservedMap->End() && iHeld < iCount;) {
                if (TakeIfReserved(it->second, iType)) {
                    // Reused packets are added behind those from the pool, so they form the tail
                    // of the filled slots. The reset loop below relies on that order.
                    ppPackets[iHeld++] = it->second;
                    reused.push_back(it->first);
                    it = m_pReservedMap->Erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    if (!reused.empty()) {
        int iRemoved = 0;
        // Runs after the allocation lock is released, and for all the reused packets before the
        // first of them is reset. iRemoved counts the entries whose stream was still there.
        for (const SReservedPacketKey& key : reused)
            iRemoved += RemoveFromStream(key, false) ? 1 : 0;
        // Only the reused tail needs a reset: with 8 held and 5 of them reused, the loop covers
        // slots 3 to 7.
        for (int i = iHeld - static_cast<int>(reused.size()); i < iHeld; ++i) {
            ppPackets[i]->ResetState();
            ppPackets[i]->m_iPendingTransports.store(0);
        }
        if (iRemoved > 0) {
            CXMLLogMessage message(L"Removed reserved media packets for multiple packet allocation");
            message.AddIntParameter(L"Packets-Removed", iRemoved);
            message.AddBoolParameter(L"Helped", iHeld == iCount);
            LogReserved(LOG_LEVEL_WARNING, message);
        }
    }
    if (iHeld == iCount)
        return true;
    // Reused packets go back the same way as those from the pool. They have left both the map and
    // their streams, so nothing refers to them any more.
    for (int i = 0; i < iHeld; ++i) {
        ppPackets[i]->GiveBack();
        ppPackets[i] = nullptr;
    }
    CXMLLogMessage message(L"Multiple packets not available");
    message.AddIntParameter(L"Num-Packets", iCount);
    message.AddIntParameter(L"Num-Free", iFree);
    message.AddIntParameter(L"Num-Reserved", iKept);
    LogReserved(LOG_LEVEL_WARNING, message);
    return false;
}

// An upper estimate, not a promise. The free count is read before the lock is taken and may have
// changed by the time it is added, and the map's size includes packets that are still being sent
// and can't be taken yet.
int CMessagingProtocolManagement::GetObtainablePacketsCount()
{
    const int iFree = GetFreeBinaryPacketsCount();
    CMutualExclusionLock lock(m_csPacketAllocation, kInfiniteWait);
    return iFree + (m_pReservedMap ? m_pReservedMap->GetSize() : 0);
}

int CMessagingProtocolManagement::GetReservedPacketsCount()
{
    CMutualExclusionLock lock(m_csPacketAllocation, kInfiniteWait);
    return m_pReservedMap ? m_pReservedMap->GetSize() : 0;
}

// Builds the key that orders kept packets on one local timeline: a local device's time is used as
// it is, another device's time is converted by its channel. On false the other fields are already
// filled in but qwTime is not, so the key must not be used.
bool CMessagingProtocolManagement::GetMediaPacketTimeId(uint32_t dwDeviceID, int32_t iMediaType,
                                                        uint32_t dwChannelIndex, uint32_t dwPacketIndex,
                                                        uint64_t qwTime, SReservedPacketKey& key)
{
    CTraceScope trace("MPM::GMPTID");
    key.dwDeviceID = dwDeviceID;
    key.iMediaType = iMediaType;
    key.iChannelIndex = static_cast<int32_t>(dwChannelIndex);
    key.dwPacketIndex = dwPacketIndex;
    const int32_t iDeviceID = static_cast<int32_t>(dwDeviceID);
    if (IsLocalDevice(iDeviceID)) {
        key.qwTime = qwTime;
        return true;
    }
    CStickyPtr<CCaptureDeviceChannel> holder;
    CCaptureDeviceChannel* pChannel = FindDevice(iDeviceID, holder);
    if (pChannel == nullptr)
        return false;
    key.qwTime = static_cast<uint64_t>(pChannel->ConvertDeviceTime(static_cast<int64_t>(qwTime)));
    return true;
}

// Keeps a packet for resending: makes room by evicting the oldest entry if the map is full, then
// inserts the packet and turns it from "Lock" to "Send Res.". This runs inside a stream's Update,
// so an evicted entry is only queued here, and UpdateMediaStream has its stream told later. On
// false the packet's status is unchanged.
bool CMessagingProtocolManagement::StoreDeviceMediaPacketInReservedMap(SBinaryPacketFields* pPacket)
{
    CTraceScope trace("MPM::SDMPIRM");
    SMediaPacket record;
    if (pPacket == nullptr || !m_pReservedMap || !pPacket->GetMediaPacket(record))
        return false;
    SReservedPacketKey key;
    if (!GetMediaPacketTimeId(record.dwDeviceID, record.iMediaType, record.dwChannelIndex, record.dwPacketIndex,
                              record.qwTimestamp, key)) {
        CXMLLogMessage message(L"No time ID for media packet");
        message.AddInt64Parameter(L"Device ID", record.dwDeviceID);
        LogReserved(LOG_LEVEL_WARNING, message);
        return false;
    }
    int iBadStatus = -1;
    int iOldStatus = -1;
    bool bStored = false;
    {
        CMutualExclusionLock lock(m_csPacketAllocation, kInfiniteWait);
        // A map with capacity 0 counts as full even when empty, since 0 >= 0. The size test keeps
        // Begin() from being dereferenced when it equals End().
        if (m_pReservedMap->IsFull() && m_pReservedMap->GetSize() > 0) {
            const auto oldest = m_pReservedMap->Begin();
            const int iStatus = StatusOf(oldest->second);
            // An oldest entry in some other status is left where it is and the new packet is
            // refused, because the entry's packet may be in use elsewhere.
            if (iStatus != BPS_SEND_RESERVE && iStatus != BPS_RESERVED) {
                iBadStatus = iStatus;
            } else {
                // The key and the pointer are copied into the queue before Erase makes the
                // iterator invalid.
                t_pendingEvictions.push_back(SPendingEviction{this, oldest->first, oldest->second});
                m_pReservedMap->Erase(oldest);
            }
        }
        if (iBadStatus < 0) {
            // Held across both the insert and the status change, so a thread that reads the status
            // under this lock doesn't find the packet in the map while it is still "Lock".
            CMutualExclusionLock packetLock(pPacket->m_lock, kInfiniteWait);
            iOldStatus = pPacket->m_iPoolStatus.load();
            // Only a packet its holder has not handed on yet may be kept;
            // it is "Send Res." from the moment it is in the map.
            if (iOldStatus == BPS_LOCK && m_pReservedMap->Insert(key, pPacket)) {
                pPacket->m_iPoolStatus.store(BPS_SEND_RESERVE);
                bStored = true;
            }
        }
    }
    if (iBadStatus >= 0) {
        CXMLLogMessage message(L"Invalid media packet status in reserved map (store)");
        message.AddInt64Parameter(L"Device ID", record.dwDeviceID);
        message.AddIntParameter(L"Status", iBadStatus);
        LogReserved(LOG_LEVEL_WARNING, message);
    } else if (!bStored) {
        // Also reached when the packet was not in status "Lock". The logged Status tells the two
        // apart: "Lock" means the key or the stream's packet number was already kept, another
        // value means that no insert was tried.
        CXMLLogMessage message(L"Attempt to store a media packet with an existing key to the reserved map.");
        message.AddIntParameter(L"Type", pPacket->m_bptPacketType);
        message.AddInt64Parameter(L"Device ID", record.dwDeviceID);
        message.AddIntParameter(L"Status", iOldStatus);
        message.AddInt64Parameter(L"Index", record.dwChannelIndex);
        LogReserved(LOG_LEVEL_WARNING, message);
    }
    return bStored;
}

// Called when a stream drops a packet it had kept. A packet still being sent goes from "Send Res."
// to "Send Once", so it is no longer kept after that send; one that is "Reserved" goes back to the
// pool at once. In another status the entry stays in the map and a warning is logged.
void CMessagingProtocolManagement::FreeDeviceMediaPacketFromReservedMap(const SMediaPacket& record)
{
    CTraceScope trace("MPM::FDMPFRM");
    if (!m_pReservedMap)
        return;
    int iBadStatus = -1;
    bool bFound = false;
    bool bToPool = false;
    SBinaryPacketFields* pPacket = nullptr;
    {
        CMutualExclusionLock lock(m_csPacketAllocation, kInfiniteWait);
        // The key stored with the packet: the device's clock may have moved.
        const auto it = m_pReservedMap->FindStreamPacket(record.dwDeviceID, record.iMediaType,
                                                         static_cast<int32_t>(record.dwChannelIndex),
                                                         record.dwPacketIndex);
        if (it != m_pReservedMap->End()) {
            bFound = true;
            pPacket = it->second;
            CMutualExclusionLock packetLock(pPacket->m_lock, kInfiniteWait);
            const int iStatus = pPacket->m_iPoolStatus.load();
            if (iStatus == BPS_SEND_RESERVE || iStatus == BPS_RESERVED) {
                if (iStatus == BPS_SEND_RESERVE)
                    pPacket->m_iPoolStatus.store(BPS_SEND_ONCE);
                // Only noted here, so that GiveBack runs after the packet's lock is released. It
                // still runs under the allocation lock, so an allocation can't search in the
                // moment when the packet is in neither the map nor the pool.
                bToPool = iStatus == BPS_RESERVED;
                m_pReservedMap->Erase(it);
            } else {
                iBadStatus = iStatus;
            }
        }
        // The caller (the stream) has already let go of it.
        if (bToPool)
            pPacket->GiveBack();
    }
    if (!bFound) {
        CXMLLogMessage message(L"Failed to find media packet in the reserved map");
        message.AddInt64Parameter(L"Device-ID", record.dwDeviceID);
        message.AddIntParameter(L"Channel-Type", record.iMediaType);
        message.AddInt64Parameter(L"Channel-Index", record.dwChannelIndex);
        LogReserved(LOG_LEVEL_WARNING, message);
    } else if (iBadStatus >= 0) {
        CXMLLogMessage message(L"Invalid media packet status in reserved map (free)");
        message.AddInt64Parameter(L"Device ID", record.dwDeviceID);
        message.AddIntParameter(L"Status", iBadStatus);
        LogReserved(LOG_LEVEL_WARNING, message);
    }
}

// Walks the whole map, because keys sort by time first and one device's entries lie scattered
// among the others. Entries are taken out under the lock; warnings and calls into streams wait
// until it is released. Entries in an unexpected status stay in the map.
void CMessagingProtocolManagement::RemoveDeviceMediaPacketsFromReservedMap(int32_t iDeviceID)
{
    CTraceScope trace("MPM::RADMPFRM");
    STraceVariable deviceVariable;
    InitTraceVariable(&deviceVariable, "iDeviceID", &iDeviceID, TraceInt32);
    AddTraceVariable(&trace, &deviceVariable);
    if (!m_pReservedMap)
        return;
    std::vector<SDroppedPacket> dropped;
    std::vector<int> badStatuses;
    {
        CMutualExclusionLock lock(m_csPacketAllocation, kInfiniteWait);
        for (auto it = m_pReservedMap->Begin(); it != m_pReservedMap->End();) {
            if (it->first.dwDeviceID != static_cast<uint32_t>(iDeviceID)) {
                ++it;
                continue;
            }
            const int iStatus = StatusOf(it->second);
            if (iStatus != BPS_SEND_RESERVE && iStatus != BPS_RESERVED) {
                badStatuses.push_back(iStatus);
                ++it;
                continue;
            }
            dropped.push_back(SDroppedPacket{it->first, it->second});
            it = m_pReservedMap->Erase(it);
        }
    }
    for (int iStatus : badStatuses) {
        CXMLLogMessage message(L"Invalid media packet status in reserved map (remove device packets)");
        message.AddIntParameter(L"Device ID", iDeviceID);
        message.AddIntParameter(L"Status", iStatus);
        LogReserved(LOG_LEVEL_WARNING, message);
    }
    for (const SDroppedPacket& entry : dropped)
        ReleaseDroppedPacket(entry.key, entry.pPacket);
}

// The caller must hold the allocation lock and have checked that the map exists, as
// ReleaseLostPackets does. Both vectors are only added to: dropped gets the entries erased here,
// which the caller must pass to ReleaseDroppedPacket, and invalid gets those left in the map.
void CMessagingProtocolManagement::RemoveAllFromReservedMap(std::vector<SDroppedPacket>& dropped,
                                                            std::vector<SDroppedPacket>& invalid)
{
    CTraceScope trace("MPM::RALFSM");
    for (auto it = m_pReservedMap->Begin(); it != m_pReservedMap->End();) {
        const int iStatus = StatusOf(it->second);
        if (iStatus != BPS_SEND_RESERVE && iStatus != BPS_RESERVED) {
            invalid.push_back(SDroppedPacket{it->first, it->second});
            ++it;
            continue;
        }
        dropped.push_back(SDroppedPacket{it->first, it->second});
        it = m_pReservedMap->Erase(it);
    }
}

// Empties the map and returns how many packets went back to the pool. Packets still being sent are
// not counted: of 5 dropped entries with 3 "Reserved" and 2 "Send Res.", the result is 3 if no
// status changes meanwhile.
int CMessagingProtocolManagement::ReleaseLostPackets()
{
    CTraceScope trace("MPM::RLP");
    if (!m_pPool || !m_pReservedMap)
        return 0;
    // Only the kept packets: a packet some thread holds comes back through
    // its holder, and taking it from under that thread would hand it out twice.
    std::vector<SDroppedPacket> dropped;
    std::vector<SDroppedPacket> invalid;
    {
        CMutualExclusionLock lock(m_csPacketAllocation, kInfiniteWait);
        RemoveAllFromReservedMap(dropped, invalid);
    }
    for (const SDroppedPacket& entry : invalid) {
        CXMLLogMessage message(L"Invalid media packet status in reserved map (remove all)");
        message.AddInt64Parameter(L"Device ID", entry.key.dwDeviceID);
        // Read again after the allocation lock was released, so the logged status can differ from
        // the one that kept the entry in the map.
        message.AddIntParameter(L"Status", StatusOf(entry.pPacket));
        LogReserved(LOG_LEVEL_WARNING, message);
    }
    int iReturned = 0;
    for (const SDroppedPacket& entry : dropped)
        iReturned += ReleaseDroppedPacket(entry.key, entry.pPacket) ? 1 : 0;
    return iReturned;
}

// Must be called without the allocation lock, since it calls into the stream. True means that the
// stream was found, not that it still had the packet.
bool CMessagingProtocolManagement::RemoveFromStream(const SReservedPacketKey& key, bool bLogReuse)
{
    if (!m_pMediaStreams)
        return false;
    CStickyPtr<CMediaStream> holder;
    CMediaStream* pStream = m_pMediaStreams->GetMediaStream(
        SMediaStreamKey{static_cast<int32_t>(key.dwDeviceID), key.iMediaType, key.iChannelIndex}, holder);
    if (pStream == nullptr)
        return false;
    if (bLogReuse && IsReservedLogged(LOG_LEVEL_WARNING)) {
        CXMLLogMessage message(L"Using saved packet");
        message.AddInt64Parameter(L"Device", key.dwDeviceID);
        message.AddIntParameter(L"ChType", key.iMediaType);
        message.AddIntParameter(L"ChIndex", key.iChannelIndex);
        message.AddInt64Parameter(L"Packet-index", key.dwPacketIndex);
        LogReserved(LOG_LEVEL_WARNING, message);
    }
    pStream->RemovePacketFromMap(key.dwPacketIndex);
    return true;
}

// Second half of an eviction or removal, for an entry already erased from the map. True means that
// the packet went back to the pool here.
bool CMessagingProtocolManagement::ReleaseDroppedPacket(const SReservedPacketKey& key, SBinaryPacketFields* pPacket)
{
    // The stream gives it up first, so it is not resent once it is free.
    RemoveFromStream(key, false);
    bool bToPool = false;
    {
        CMutualExclusionLock packetLock(pPacket->m_lock, kInfiniteWait);
        // The status is read now, not taken from the time of the erase, because it may have moved
        // on. A packet that was "Send Res." then and is "Reserved" now is given back here; one
        // that is still "Send Res." becomes "Send Once" and is left to its sender.
        const int iStatus = pPacket->m_iPoolStatus.load();
        if (iStatus == BPS_SEND_RESERVE)
            pPacket->m_iPoolStatus.store(BPS_SEND_ONCE);
        bToPool = iStatus == BPS_RESERVED;
    }
    if (bToPool)
        pPacket->GiveBack();
    return bToPool;
}

// Wraps the stream's Update so that evictions queued by a store during it are finished on the same
// thread. Calling Update directly would leave them on the thread's list, with their packets out of
// the map but not released.
bool CMessagingProtocolManagement::UpdateMediaStream(CMediaStream* pStream, const SMediaPacket& record,
                                                     SBinaryPacketFields* pPacket, IMediaPacketLink* pLink)
{
    const bool bKept = pStream->Update(record, pPacket, pLink);
    // A packet the stream did not keep will not be resent, so it is marked for a single send.
    if (!bKept) {
        CMutualExclusionLock packetLock(pPacket->m_lock, kInfiniteWait);
        pPacket->m_iPoolStatus.store(BPS_SEND_ONCE);
    }
    // Needed even when the packet was not kept: a store may evict the oldest entry and then fail
    // to insert the new one. Update has returned, so the stream's own lock is no longer held from
    // there.
    RunPendingEvictions();
    return bKept;
}

// The list is thread-local and needs no lock. This relay's entries are moved to a local vector
// first, so the loop that calls into streams doesn't walk a list that another store on this thread
// could add to.
void CMessagingProtocolManagement::RunPendingEvictions()
{
    if (t_pendingEvictions.empty())
        return;
    std::vector<SPendingEviction> mine;
    for (auto it = t_pendingEvictions.begin(); it != t_pendingEvictions.end();) {
        if (it->pRelay == this) {
            mine.push_back(*it);
            it = t_pendingEvictions.erase(it);
        } else {
            ++it;
        }
    }
    for (const SPendingEviction& entry : mine)
        ReleaseDroppedPacket(entry.key, entry.pPacket);
}

// Writes one line per kept packet, oldest first, and returns the length without the terminator.
// The text is terminated whenever the buffer has any room, and a line that doesn't fit ends the
// report instead of being cut.
int CMessagingProtocolManagement::ReportReservedPacketsMap(char* szBuffer, int iSize)
{
    CTraceScope trace("MPM::RRPM");
    if (szBuffer == nullptr || iSize <= 0)
        return 0;
    szBuffer[0] = '\0';
    CMutualExclusionLock lock(m_csPacketAllocation, kInfiniteWait);
    auto append = [&](int iUsed, const char* szLine) {
        const int iLength = static_cast<int>(std::char_traits<char>::length(szLine));
        // Using >= keeps a byte for the terminator, which the memcpy brings along. With a 20-byte
        // buffer, a first line of 17 characters fits; a second would need 34 and gives -1, so the
        // report returns 17.
        if (iUsed + iLength >= iSize)
            return -1;
        std::memcpy(szBuffer + iUsed, szLine, static_cast<size_t>(iLength) + 1);
        return iUsed + iLength;
    };
    if (!m_pReservedMap || m_pReservedMap->GetSize() == 0) {
        const int iUsed = append(0, "Reserved packets map is empty!\r\n");
        return iUsed < 0 ? 0 : iUsed;
    }
    int iUsed = 0;
    // Large enough for two 32-bit values at their longest: 5 + 11 + 8 + 11 + 2 characters and the
    // terminator make 38.
    char line[64];
    for (auto it = m_pReservedMap->Begin(); it != m_pReservedMap->End(); ++it) {
        std::snprintf(line, sizeof line, "Type=%d Status=%d\r\n", it->second->m_bptPacketType,
                      it->second->m_iPoolStatus.load());
        const int iNext = append(iUsed, line);
        if (iNext < 0)
            break;
        iUsed = iNext;
    }
    return iUsed;
}
