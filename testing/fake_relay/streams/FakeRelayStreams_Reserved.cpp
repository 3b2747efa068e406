// The stream services of the fake: delivery log, reserved map and replay.
#include <array>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "core/AutoDeleteObject.h"
#include "core/IScheduler.h"
#include "core/MutualExclusionLock.h"
#include "core/io/MediaPacket.h"
#include "net/packets/BinaryPacketFields.h"
#include "streams/MediaStream.h"
#include "testing/fake_relay/streams/FakeRelayStreams.h"

bool CFakeRelayStreams::SReservedKey::operator<(const SReservedKey& other) const
{
    // Compares the five fields in turn, so the map runs by device, then time, then number. That is
    // not the order of storing, which is why each entry also carries its store order.
    return std::tie(dwDeviceID, qwTime, dwNumber, iChannelType, dwChannelIndex) <
           std::tie(other.dwDeviceID, other.qwTime, other.dwNumber, other.iChannelType, other.dwChannelIndex);
}

// Storing and freeing both build the key here; a record that differs in one of these fields will
// not find the packet.
CFakeRelayStreams::SReservedKey CFakeRelayStreams::KeyOf(const SMediaPacket& record)
{
    return SReservedKey{record.dwDeviceID, record.qwTimestamp, record.dwPacketIndex, record.iMediaType,
                        record.dwChannelIndex};
}

CFakeRelayStreams::~CFakeRelayStreams()
{
    // Streams go first: they have this object as their owner, and in the destructor body its
    // overrides, maps and locks still exist for calls they make while letting go.
    ReleaseStreams();
    ReleaseChannelsAndHandlers();
}

void CFakeRelayStreams::SetReservedCapacity(int iCapacity)
{
    CMutualExclusionLock lock(m_reservedLock, kInfiniteWait);
    // Takes effect at the next store. Nothing is evicted here, and a store evicts at most one
    // packet.
    m_iReservedCapacity = iCapacity;
}

void CFakeRelayStreams::DistributeStreamMedia(CMediaStream*, const SMediaPacket& record, const SMediaStreamTarget*,
                                              int iTargetCount)
{
    Record("DistributeStreamMedia device=" + std::to_string(record.dwDeviceID) +
           " index=" + std::to_string(record.dwPacketIndex) + " targets=" + std::to_string(iTargetCount));
    // The same conversion as in FindStream: device and channel index are unsigned in the record
    // and signed in the key.
    const SMediaStreamKey key{static_cast<int32_t>(record.dwDeviceID), record.iMediaType,
                              static_cast<int32_t>(record.dwChannelIndex)};
    std::lock_guard<std::mutex> lock(Mutex());
    m_delivered[key].push_back(record.dwPacketIndex);
}

std::vector<uint32_t> CFakeRelayStreams::Delivered(const SMediaStreamKey& key)
{
    std::lock_guard<std::mutex> lock(Mutex());
    // A stream without deliveries gets an empty list, which this lookup also adds to the map.
    return m_delivered[key];
}

// Called from inside a stream's Update. The packet is kept by pointer, without a change to its
// pool status; Replay sets that after Update has returned.
bool CFakeRelayStreams::StoreDeviceMediaPacketInReservedMap(SBinaryPacketFields* pPacket)
{
    SMediaPacket record;
    // The tests run from left to right, so a null packet is not read and the time is checked only
    // in a record that was filled.
    const bool bHasTime = pPacket != nullptr && pPacket->GetMediaPacket(record) && record.qwTimestamp != 0;
    Record("StoreDeviceMediaPacketInReservedMap index=" + std::to_string(pPacket != nullptr ? record.dwPacketIndex : 0));
    if (!bHasTime) {
        Record("No time ID for media packet");
        return false;
    }
    // Asked before the reserved lock is taken, so a scripted refusal leaves the map and the store
    // order as they were.
    if (!Answer("StoreDeviceMediaPacketInReservedMap", true))
        return false;
    CMutualExclusionLock lock(m_reservedLock, kInfiniteWait);
    const SReservedKey key = KeyOf(record);
    // Checked before the eviction, so a refused duplicate does not push out another packet.
    if (m_reserved.count(key) != 0)
        return false;
    // With capacity 2 and store orders 0 and 1 kept, the next packet evicts order 0 and gets order
    // 2, and the size stays 2. The test for an empty map protects the scan below, which needs a
    // first entry even when the capacity is 0.
    if (static_cast<int>(m_reserved.size()) >= m_iReservedCapacity && !m_reserved.empty()) {
        auto oldest = m_reserved.begin();
        for (auto it = m_reserved.begin(); it != m_reserved.end(); ++it)
            if (it->second.second < oldest->second.second)
                oldest = it;
        // Only queued here, because the evicted packet's stream may not be called under the
        // reserved lock. The queue is per thread, so another thread's Replay cannot run this
        // eviction while this thread is still inside Update.
        m_pendingEvictions[std::this_thread::get_id()].push_back(oldest->second.first);
        ++m_iEvictions;
        m_reserved.erase(oldest);
    }
    m_reserved[key] = {pPacket, m_qwNextOrder++};
    return true;
}

// Expects a packet already taken out of m_reserved. A status not handled below is left alone.
void CFakeRelayStreams::ReleaseByRule(SBinaryPacketFields* pPacket)
{
    bool bToPool = false;
    {
        // Replay marks its packet under the same two locks in the same order. So either the mark
        // is already set and is changed here, or the note in m_evictedWhileStoring is there when
        // Replay looks.
        CMutualExclusionLock lock(m_reservedLock, kInfiniteWait);
        CMutualExclusionLock packetLock(pPacket->m_lock, kInfiniteWait);
        const int iStatus = pPacket->m_iPoolStatus.load();
        if (iStatus == BPS_SEND_RESERVE)
            pPacket->m_iPoolStatus.store(BPS_SEND_ONCE);
        else if (iStatus == BPS_LOCK)
            m_evictedWhileStoring.insert(pPacket);  // its Replay marks it "Send Once"
        else
            bToPool = iStatus == BPS_RESERVED;
    }
    // Given back after both locks are released.
    if (bToPool)
        pPacket->GiveBack();
}

void CFakeRelayStreams::FreeDeviceMediaPacketFromReservedMap(const SMediaPacket& record)
{
    Record("FreeDeviceMediaPacketFromReservedMap index=" + std::to_string(record.dwPacketIndex));
    SBinaryPacketFields* pPacket = nullptr;
    {
        // The entry is removed under the lock, so two frees of one record cannot both get the
        // packet. The release follows outside, since ReleaseByRule takes this lock itself.
        CMutualExclusionLock lock(m_reservedLock, kInfiniteWait);
        const auto it = m_reserved.find(KeyOf(record));
        if (it != m_reserved.end()) {
            pPacket = it->second.first;
            m_reserved.erase(it);
        }
    }
    // Also the end for a packet that was evicted or reused before: its status now belongs to that
    // other path and must not be changed here.
    if (pPacket == nullptr) {
        Record("Failed to find media packet in the reserved map");
        return;
    }
    ReleaseByRule(pPacket);
}

void CFakeRelayStreams::AddSkippedPacketsStatistics(int iGap, int iLongDelay, int iLongQueue, int iManyPackets)
{
    Record("AddSkippedPacketsStatistics gap=" + std::to_string(iGap) + " delay=" + std::to_string(iLongDelay) +
           " queue=" + std::to_string(iLongQueue) + " many=" + std::to_string(iManyPackets));
}

CMediaStream* CFakeRelayStreams::FindStream(const SMediaPacket& record)
{
    const SMediaStreamKey key{static_cast<int32_t>(record.dwDeviceID), record.iMediaType,
                              static_cast<int32_t>(record.dwChannelIndex)};
    std::lock_guard<std::mutex> lock(m_streamsMutex);
    const auto it = m_streams.find(key);
    if (it == m_streams.end())
        return nullptr;
    // Counted while the mutex is held, so a ReleaseStreams on another thread cannot drop the last
    // reference first. The caller must call Release.
    it->second->AddRef();
    return it->second;
}

void CFakeRelayStreams::RemoveFromStream(const SMediaPacket& record)
{
    if (CMediaStream* pStream = FindStream(record)) {
        pStream->RemovePacketFromMap(record.dwPacketIndex);
        pStream->Release();
    }
}

// Finishes what this thread's stores queued, and must run after Update has returned. Packets
// queued by other threads stay with them.
void CFakeRelayStreams::RunEvictions()
{
    std::vector<SBinaryPacketFields*> evicted;
    {
        CMutualExclusionLock lock(m_reservedLock, kInfiniteWait);
        const auto it = m_pendingEvictions.find(std::this_thread::get_id());
        if (it == m_pendingEvictions.end())
            return;
        // Moved to a local list so the loop runs without the reserved lock: it calls into streams,
        // whose locks come before that one.
        evicted.swap(it->second);
        m_pendingEvictions.erase(it);
    }
    for (SBinaryPacketFields* pPacket : evicted) {
        SMediaPacket record;
        // The stream gives the packet up before the release. In the other order the packet could
        // be back in the pool, and in new use, while the stream still had it in its map.
        if (pPacket->GetMediaPacket(record))
            RemoveFromStream(record);
        ReleaseByRule(pPacket);
    }
}

int CFakeRelayStreams::CountReusablePackets()
{
    CMutualExclusionLock lock(m_reservedLock, kInfiniteWait);
    int iCount = 0;
    // Counts just what AllocateBinaryPacket could take over; a kept packet still marked
    // BPS_SEND_RESERVE is not reusable yet.
    for (const auto& entry : m_reserved)
        if (entry.second.first->m_iPoolStatus.load() == BPS_RESERVED)
            ++iCount;
    return iCount;
}

SBinaryPacketFields* CFakeRelayStreams::AllocateBinaryPacket(int iType)
{
    // The pool comes first; kept packets are touched only when it has none left.
    if (SBinaryPacketFields* pPacket = CFakeRelayMessaging::AllocateBinaryPacket(iType))
        return pPacket;
    SBinaryPacketFields* pReused = nullptr;
    {
        CMutualExclusionLock lock(m_reservedLock, kInfiniteWait);
        // Goes by key, not by store order: a packet of device 1 is taken before one of device 2
        // even if it was stored later.
        for (auto it = m_reserved.begin(); it != m_reserved.end(); ++it) {
            SBinaryPacketFields* pKept = it->second.first;
            CMutualExclusionLock packetLock(pKept->m_lock, kInfiniteWait);
            if (pKept->m_iPoolStatus.load() == BPS_RESERVED) {
                // Marked under both locks, so a second allocation or a release no longer sees it
                // as reserved. The erase that follows makes the iterator invalid, so the loop has
                // to end there.
                pKept->m_iPoolStatus.store(BPS_LOCK);
                m_reserved.erase(it);
                pReused = pKept;
                break;
            }
        }
    }
    if (pReused == nullptr) {
        Record("Binary packet allocation failure");
        return nullptr;
    }
    Record("Using saved packet");
    SMediaPacket record;
    // The old number is needed to find the packet in its stream, so it is read before ResetState.
    // The reserved lock is already free, as the call into the stream requires.
    if (pReused->GetMediaPacket(record))
        RemoveFromStream(record);
    // Already among the packets handed out.
    pReused->ResetState();
    pReused->m_iPendingTransports.store(0);
    pReused->m_bptPacketType = iType;
    return pReused;
}

// If several streams keep this number, the first by key wins, so the lowest device ID. The pointer
// carries no reference, and a later eviction or allocation may put the packet to other use.
SBinaryPacketFields* CFakeRelayStreams::FindReserved(uint32_t dwNumber)
{
    CMutualExclusionLock lock(m_reservedLock, kInfiniteWait);
    for (const auto& entry : m_reserved)
        if (entry.first.dwNumber == dwNumber)
            return entry.second.first;
    return nullptr;
}

int CFakeRelayStreams::ReservedCount()
{
    CMutualExclusionLock lock(m_reservedLock, kInfiniteWait);
    return static_cast<int>(m_reserved.size());
}

CMediaStream* CFakeRelayStreams::CreateStream(const SMediaStreamKey& key, IXMLLogger* pLogger, int64_t llMaxDelay)
{
    CMediaStream* pStream = new AutoDeleteThreadObjectImpl<CMediaStream>();
    // The fake's own reference, dropped in ReleaseStreams or when the key is used again. The
    // caller gets none and must take one to keep the stream longer.
    pStream->AddRef();
    pStream->SetOwner(this);
    pStream->SetLogger(pLogger);
    pStream->SetMaximumDelay(llMaxDelay);
    pStream->SetKey(key);
    int iCodec0 = 0;
    int iCodec1 = 0;
    // Goes through the recorded service, so SetChannelCodecs has to come before CreateStream to
    // reach this stream, and the call shows up in the record.
    GetChannelCodec(key, iCodec0, iCodec1);
    pStream->SetCodecs(iCodec0, iCodec1);
    pStream->UpdatePacketsMap();
    pStream->SetScheduler(GetScheduler());
    std::lock_guard<std::mutex> lock(m_streamsMutex);
    // A new key starts with a null entry, so nothing is released. For a key in use the new stream
    // takes its place, and the old one is shut down and loses the fake's reference.
    if (CMediaStream* pOld = std::exchange(m_streams[key], pStream)) {
        pOld->ReleaseResources();
        pOld->Release();
    }
    return pStream;
}

void CFakeRelayStreams::ReleaseStreams()
{
    std::map<SMediaStreamKey, CMediaStream*> streams;
    {
        std::lock_guard<std::mutex> lock(m_streamsMutex);
        // Empties the map first, so FindStream finds none of these streams while they shut down
        // and the destructor's later call has nothing to release twice.
        streams.swap(m_streams);
    }
    for (auto& entry : streams) {
        entry.second->ReleaseResources();
        entry.second->Release();
    }
}

bool CFakeRelayStreams::Replay(CMediaStream* pStream, const SMediaPacket& record, IMediaPacketLink* pLink)
{
    SBinaryPacketFields* pPacket = AllocateBinaryPacket(SBinaryPacketFields::MediaTypeOfChannel(record.iMediaType));
    if (pPacket == nullptr)
        return false;
    // Built, then parsed in place and detached, as a received packet is kept.
    SMediaPacket kept;
    // Each step needs the one before it: the built buffer is parsed, then detached, and the record
    // is read back last. The first failure ends the chain and returns the packet to the pool.
    if (!pPacket->SetMediaPacket(record) || pPacket->ParsePacket(pPacket->m_pBuffer, pPacket->m_iPacketLength) != 0 ||
        !pPacket->DetachBuffer() || !pPacket->GetMediaPacket(kept)) {
        pPacket->GiveBack();
        return false;
    }
    // Runs without a lock of the fake, since Update may come back into
    // StoreDeviceMediaPacketInReservedMap. The stream gets the record read from the packet, not
    // the caller's.
    const bool bKept = pStream->Update(kept, pPacket, pLink);
    {
        CMutualExclusionLock lock(m_reservedLock, kInfiniteWait);
        CMutualExclusionLock packetLock(pPacket->m_lock, kInfiniteWait);
        // Another thread may have stored a packet and evicted this one before it was marked.
        // ReleaseByRule then found it in BPS_LOCK and left the note that is taken back here, so
        // the packet becomes "Send Once" although Update kept it.
        const bool bEvicted = m_evictedWhileStoring.erase(pPacket) != 0;
        pPacket->m_iPoolStatus.store(bKept && !bEvicted ? BPS_SEND_RESERVE : BPS_SEND_ONCE);
        // One pending transport, matched by the single OnTransported call below.
        pPacket->m_iPendingTransports.store(1);
    }
    // The remote monitors' send of the packet completes.
    pPacket->OnTransported(pPacket->m_pBuffer, pPacket->m_iPacketLength, 0);
    // Update has returned, so the streams of evicted packets can be called now.
    RunEvictions();
    return bKept;
}

bool CFakeRelayStreams::ReplayNumber(CMediaStream* pStream, uint32_t dwNumber, uint64_t qwTime,
                                     IMediaPacketLink* pLink, uint32_t dwFlags)
{
    static const uint8_t kPayload[] = {0xFF, 0xF1, 0x50, 0x80, 0x00, 0x1F, 0xFC};
    // The record is built from the stream's own key, so FindStream leads back to this stream if it
    // was made by CreateStream. A time of 0 gets the packet refused by the reserved map.
    const SMediaStreamKey key = pStream->GetKey();
    SMediaPacket record;
    record.dwDeviceID = static_cast<uint32_t>(key.iDeviceID);
    record.iMediaType = key.iChannelType;
    record.dwChannelIndex = static_cast<uint32_t>(key.iChannelIndex);
    record.dwPacketIndex = dwNumber;
    record.dwFlags = dwFlags;
    record.qwTimestamp = qwTime;
    record.pPayload = kPayload;
    record.iPayloadLength = sizeof(kPayload);
    return Replay(pStream, record, pLink);
}

// The map is copied first and the states are counted afterwards without its lock, so the result is
// meaningful only while no other thread moves packets.
std::string CFakeRelayStreams::CheckPoolInvariant()
{
    std::set<const SBinaryPacketFields*> reserved;
    {
        CMutualExclusionLock lock(m_reservedLock, kInfiniteWait);
        for (const auto& entry : m_reserved)
            reserved.insert(entry.second.first);
    }
    std::string problems;
    const std::array<int, 5> counts = CountPoolStates();
    int iSum = 0;
    for (int iCount : counts)
        iSum += iCount;
    if (iSum != Pool().GetCapacity())
        problems += "states add up to " + std::to_string(iSum) + " of " + std::to_string(Pool().GetCapacity()) + "; ";
    // The count and the loop below work together. With 3 packets in BPS_SEND_RESERVE and 2 in
    // BPS_RESERVED the map must hold 5; if those 5 also have one of the two states, no packet
    // outside the map can have it.
    const int iKeptStates = counts[BPS_SEND_RESERVE] + counts[BPS_RESERVED];
    if (iKeptStates != static_cast<int>(reserved.size()))
        problems += std::to_string(iKeptStates) + " packets \"Send Res.\" or \"Reserved\", " +
                    std::to_string(reserved.size()) + " in the reserved map; ";
    for (const SBinaryPacketFields* pPacket : reserved) {
        const int iStatus = pPacket->m_iPoolStatus.load();
        if (iStatus != BPS_SEND_RESERVE && iStatus != BPS_RESERVED)
            problems += std::string("a kept packet is \"") + SBinaryPacketFields::StatusText(iStatus) + "\"; ";
    }
    return problems;
}

std::string CFakeRelayStreams::CheckAllAvailable()
{
    // Drained first, so that work still queued in the schedulers is done before the packets are
    // counted.
    DrainSchedulers();
    std::string problems = CheckPoolInvariant();
    // With a capacity of 10 and 8 available, the text reports 2 packets.
    if (Pool().GetNumAvailable() != Pool().GetCapacity())
        problems += std::to_string(Pool().GetCapacity() - Pool().GetNumAvailable()) + " packets not \"Avail\"; ";
    return problems;
}
