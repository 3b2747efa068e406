/*
 * Plays the owner of media streams for tests, with a fixed packet pool, a size-limited map of kept
 * packets and a link that records what is sent. Replay takes a packet from the pool, fills it,
 * offers it to a stream, sets its status, completes its send and then runs any evictions. A
 * packet's pool status and its place in the reserved map must agree, and both are guarded by the
 * reserved lock, taken before a packet's own lock. Calls into streams during eviction are made
 * after those locks are released. The check methods compare statuses, map and pool.
 */
#include "streams/tests/StreamTestRelay.h"

#include <thread>
#include <tuple>

#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "net/packets/BinaryPacketFields.h"

// Records the send and completes it at once on the calling thread. A failed send is left out of
// m_sent, but a missing-packets request is recorded either way.
bool CTestLink::SendPacketWithHandler(SBinaryPacketFields* pPacket, IDataTransportHandler* pHandler)
{
    // Read once, so that the record, the handler's result and the return value agree even if a
    // test flips the switch meanwhile.
    const bool bSent = !m_bFailSends.load();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        SSent sent;
        sent.iType = pPacket->m_bptPacketType;
        sent.dwNumber = pPacket->m_dwPacketIndex;
        sent.iStatus = pPacket->m_iPoolStatus.load();
        SMissingPacketsRequest request;
        if (pPacket->GetMissingPacketsRequest(request)) {
            // For a request, the number becomes the first missing packet and dwCount the length of
            // the range.
            sent.dwNumber = request.dwFirstMissing;
            sent.dwCount = request.dwMissingCount;
            m_requests.push_back(request);
        }
        if (bSent)
            m_sent.push_back(sent);
    }
    // Called after the mutex is released, so a handler may use this link again without deadlock.
    // The packet is not touched after this call, which may end its use.
    if (pHandler != nullptr)
        pHandler->OnTransported(pPacket->m_pBuffer, bSent ? pPacket->m_iPacketLength : 0, bSent ? 0 : -800);
    return bSent;
}

std::vector<CTestLink::SSent> CTestLink::Sent()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sent;
}

std::vector<SMissingPacketsRequest> CTestLink::Requests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

// All five fields take part, so only records equal in each of them share an entry. The map
// therefore runs by device, then time, then number, not by age.
bool CStreamTestRelay::SReservedKey::operator<(const SReservedKey& other) const
{
    return std::tie(dwDeviceID, qwTime, dwNumber, iChannelType, dwChannelIndex) <
           std::tie(other.dwDeviceID, other.qwTime, other.dwNumber, other.iChannelType, other.dwChannelIndex);
}

CStreamTestRelay::CStreamTestRelay(int iPoolSize, int iReservedCapacity)
    : m_pool(iPoolSize), m_pScheduler(new AutoDeleteThreadObjectImpl<CScheduler>()),
      m_iReservedCapacity(iReservedCapacity)
{
    m_pScheduler->AddRef();
}

// Streams were given this object and the scheduler, so they go first; the scheduler's reference is
// dropped only after the last Poll.
CStreamTestRelay::~CStreamTestRelay()
{
    ReleaseStreams();
    m_pScheduler->Release();
}

// The reference added here belongs to m_streams and is dropped by ReleaseStreams. The returned
// pointer is borrowed, so a caller must not release it.
CMediaStream* CStreamTestRelay::CreateStream(const SMediaStreamKey& key, int64_t llMaxDelay, SMediaStreamTarget target)
{
    CMediaStream* pStream = new AutoDeleteThreadObjectImpl<CMediaStream>();
    pStream->AddRef();
    pStream->SetOwner(this);
    pStream->SetLogger(m_pStreamLogger);
    pStream->SetMaximumDelay(llMaxDelay);
    pStream->SetKey(key);
    int iCodec0 = 0;
    int iCodec1 = 0;
    // The codecs are read now, so a test has to set them before it creates the stream.
    GetChannelCodec(key, iCodec0, iCodec1);
    pStream->SetCodecs(iCodec0, iCodec1);
    pStream->UpdatePacketsMap();
    pStream->SetScheduler(m_pScheduler);
    bool bFirst = false;
    pStream->AddTarget(target, bFirst);
    std::lock_guard<std::mutex> lock(m_streamsMutex);
    // Entered last, so FindStream cannot hand out a stream that is only partly set up.
    m_streams[key] = pStream;
    return pStream;
}

void CStreamTestRelay::ReleaseStreams()
{
    // The map is emptied under the mutex but the streams are released outside it, so a callback
    // that reaches FindStream does not deadlock. A second call finds no streams and only polls.
    std::map<SMediaStreamKey, CMediaStream*> streams;
    {
        std::lock_guard<std::mutex> lock(m_streamsMutex);
        streams.swap(m_streams);
    }
    for (auto& entry : streams) {
        entry.second->ReleaseResources();
        entry.second->Release();
    }
    m_pScheduler->Poll();
}

CStreamTestRelay::SReservedKey CStreamTestRelay::KeyOf(const SMediaPacket& record)
{
    return SReservedKey{record.dwDeviceID, record.qwTimestamp, record.dwPacketIndex, record.iMediaType,
                        record.dwChannelIndex};
}

// Callers in this class release m_reservedLock before logging, so the two locks are not nested.
void CStreamTestRelay::Log(std::string text)
{
    std::lock_guard<std::mutex> lock(m_logMutex);
    m_calls.push_back(std::move(text));
}

std::vector<std::string> CStreamTestRelay::Calls()
{
    std::lock_guard<std::mutex> lock(m_logMutex);
    return m_calls;
}

std::vector<uint32_t> CStreamTestRelay::Delivered(const SMediaStreamKey& key)
{
    std::lock_guard<std::mutex> lock(m_logMutex);
    // An unknown key gives an empty list, because the lookup creates the entry.
    return m_delivered[key];
}

std::vector<uint32_t> CStreamTestRelay::TakeDelivered(const SMediaStreamKey& key)
{
    std::lock_guard<std::mutex> lock(m_logMutex);
    // Reads and clears under one lock, so a delivery cannot slip in between and be lost.
    return std::exchange(m_delivered[key], {});
}

int CStreamTestRelay::EstimatePacketRate(const SMediaStreamKey&)
{
    return m_iPacketRate.load();
}

void CStreamTestRelay::GetChannelCodec(const SMediaStreamKey&, int& iCodec0, int& iCodec1)
{
    iCodec0 = m_iCodec0;
    iCodec1 = m_iCodec1;
}

void CStreamTestRelay::DistributeStreamMedia(CMediaStream*, const SMediaPacket& record, const SMediaStreamTarget*,
                                             int)
{
    // The key comes from the record, not from the stream passed in, so a packet handed to the
    // wrong stream shows up under its own key.
    const SMediaStreamKey key{static_cast<int32_t>(record.dwDeviceID), record.iMediaType,
                              static_cast<int32_t>(record.dwChannelIndex)};
    std::lock_guard<std::mutex> lock(m_logMutex);
    m_delivered[key].push_back(record.dwPacketIndex);
}

// Returns false for a refused store, a packet without media or a zero timestamp, and logs the same
// text for all three. A duplicate also returns false, but silently, and the first packet stays.
bool CStreamTestRelay::StoreDeviceMediaPacketInReservedMap(SBinaryPacketFields* pPacket)
{
    SMediaPacket record;
    if (m_bRefuseStore.load() || !pPacket->GetMediaPacket(record) || record.qwTimestamp == 0) {
        Log("No time ID for media packet");
        return false;
    }
    CMutualExclusionLock lock(m_reservedLock, kInfiniteWait);
    const SReservedKey key = KeyOf(record);
    if (m_reserved.count(key) != 0)
        return false;
    // Makes room by dropping the entry with the smallest qwOrder, found by scanning because the
    // map is sorted by key. With a capacity of 2 and orders 0 and 1 held, the next store drops
    // order 0 and takes order 2. The capacity must be at least one.
    if (static_cast<int>(m_reserved.size()) >= m_iReservedCapacity) {
        auto oldest = m_reserved.begin();
        for (auto it = m_reserved.begin(); it != m_reserved.end(); ++it)
            if (it->second.qwOrder < oldest->second.qwOrder)
                oldest = it;
        // The stream is told later, by RunEvictions, since that means calling into it and this
        // lock is still held. Filing by thread lets each thread finish only the evictions it
        // caused.
        m_pendingEvictions[std::this_thread::get_id()].push_back(oldest->second.pPacket);
        m_reserved.erase(oldest);
    }
    m_reserved[key] = SReserved{pPacket, m_qwNextOrder++};
    return true;
}

// Decides what happens to a packet that has left the map. One still being sent becomes send-once,
// one whose Replay has not finished is noted for Replay to handle, and one merely reserved goes
// back to the pool. Other statuses are left alone.
void CStreamTestRelay::ReleaseByRule(SBinaryPacketFields* pPacket)
{
    bool bToPool = false;
    {
        CMutualExclusionLock lock(m_reservedLock, kInfiniteWait);
        CMutualExclusionLock packetLock(pPacket->m_lock, kInfiniteWait);
        const int iStatus = pPacket->m_iPoolStatus.load();
        if (iStatus == BPS_SEND_RESERVE)
            pPacket->m_iPoolStatus.store(BPS_SEND_ONCE);
        else if (iStatus == BPS_LOCK)
            m_evictedWhileStoring.insert(pPacket);  // its Replay has not marked it yet
        else
            bToPool = iStatus == BPS_RESERVED;
    }
    // Done after both locks are released, one of which belongs to the packet itself.
    if (bToPool)
        pPacket->GiveBack();
}

// The entry is erased before the packet is released, so the map does not hold a packet that is
// back in the pool.
void CStreamTestRelay::FreeDeviceMediaPacketFromReservedMap(const SMediaPacket& record)
{
    SBinaryPacketFields* pPacket = nullptr;
    {
        CMutualExclusionLock lock(m_reservedLock, kInfiniteWait);
        const auto it = m_reserved.find(KeyOf(record));
        if (it != m_reserved.end()) {
            pPacket = it->second.pPacket;
            m_reserved.erase(it);
        }
    }
    if (pPacket == nullptr) {
        Log("Failed to find media packet in the reserved map");
        return;
    }
    ReleaseByRule(pPacket);
}

void CStreamTestRelay::AddSkippedPacketsStatistics(int iGap, int iLongDelay, int iLongQueue, int iManyPackets)
{
    m_iSkippedGap += iGap;
    Log("skipped gap=" + std::to_string(iGap) + " delay=" + std::to_string(iLongDelay) +
        " queue=" + std::to_string(iLongQueue) + " many=" + std::to_string(iManyPackets));
}

// The reference is added under the mutex, so ReleaseStreams cannot drop the last one in between.
// The caller must release it.
CMediaStream* CStreamTestRelay::FindStream(const SMediaPacket& record)
{
    const SMediaStreamKey key{static_cast<int32_t>(record.dwDeviceID), record.iMediaType,
                              static_cast<int32_t>(record.dwChannelIndex)};
    std::lock_guard<std::mutex> lock(m_streamsMutex);
    const auto it = m_streams.find(key);
    if (it == m_streams.end())
        return nullptr;
    it->second->AddRef();
    return it->second;
}

void CStreamTestRelay::Evict(const SMediaPacket& record)
{
    if (CMediaStream* pStream = FindStream(record)) {
        pStream->RemovePacketFromMap(record.dwPacketIndex);
        pStream->Release();
    }
}

void CStreamTestRelay::RunEvictions()
{
    std::vector<SBinaryPacketFields*> evicted;
    {
        CMutualExclusionLock lock(m_reservedLock, kInfiniteWait);
        const auto it = m_pendingEvictions.find(std::this_thread::get_id());
        if (it == m_pendingEvictions.end())
            return;
        // Takes the list out under the lock so the stream calls below run without it.
        evicted.swap(it->second);
        m_pendingEvictions.erase(it);
    }
    for (SBinaryPacketFields* pPacket : evicted) {
        SMediaPacket record;
        // The stream must forget the packet before ReleaseByRule can return it to the pool, or it
        // could still point at one already reused.
        if (pPacket->GetMediaPacket(record))
            Evict(record);
        ReleaseByRule(pPacket);
    }
}

// Falls back to a kept packet when the pool is empty, and returns null only if none can be reused.
// The result has status BPS_LOCK and belongs to the caller.
SBinaryPacketFields* CStreamTestRelay::AllocateBinaryPacket(int iType)
{
    SBinaryPacketFields* pPacket = m_pool.GetAvailablePacket();
    if (pPacket == nullptr) {
        // Reuse the first kept packet that is not being resent.
        CMutualExclusionLock lock(m_reservedLock, kInfiniteWait);
        for (auto it = m_reserved.begin(); it != m_reserved.end(); ++it) {
            SBinaryPacketFields* pKept = it->second.pPacket;
            CMutualExclusionLock packetLock(pKept->m_lock, kInfiniteWait);
            // Status and map entry change together under both locks, so no other thread can pick
            // the same packet. "First" means lowest key, not oldest.
            if (pKept->m_iPoolStatus.load() == BPS_RESERVED) {
                pKept->m_iPoolStatus.store(BPS_LOCK);
                m_reserved.erase(it);
                pPacket = pKept;
                break;
            }
        }
        if (pPacket == nullptr) {
            // Released early because logging, and below it the call into the stream, must not run
            // under this lock.
            lock.Unlock();
            Log("Binary packet allocation failure");
            return nullptr;
        }
        lock.Unlock();
        Log("Using saved packet");
        SMediaPacket record;
        // The old record names the stream and number to forget, so it is read before the state is
        // reset.
        if (pPacket->GetMediaPacket(record))
            Evict(record);
        pPacket->ResetState();
        pPacket->m_iPendingTransports.store(0);
    }
    {
        CMutualExclusionLock lock(m_reservedLock, kInfiniteWait);
        // Remembers each packet handed out, so that CheckPoolInvariant can inspect its status
        // later.
        m_seen.insert(pPacket);
    }
    pPacket->m_iPoolStatus.store(BPS_LOCK);
    pPacket->m_bptPacketType = iType;
    return pPacket;
}

// Sends nothing, but takes over the packet and gives it back, so a caller must not use it
// afterwards.
bool CStreamTestRelay::SendPacketToDevice(SBinaryPacketFields* pPacket)
{
    if (pPacket != nullptr)
        pPacket->GiveBack();
    return false;
}

bool CStreamTestRelay::SendDataToDevice(const SMediaPacket&, SBinaryPacketFields* pPacket)
{
    return SendPacketToDevice(pPacket);
}

bool CStreamTestRelay::Replay(CMediaStream* pStream, const SMediaPacket& record, IMediaPacketLink* pLink)
{
    SBinaryPacketFields* pPacket = AllocateBinaryPacket(SBinaryPacketFields::MediaTypeOfChannel(record.iMediaType));
    if (pPacket == nullptr)
        return false;
    SMediaPacket kept;
    // The steps run in order and stop at the first failure, which returns the packet to the pool.
    // The stream later gets the record read back from the packet, not the caller's.
    if (!pPacket->SetMediaPacket(record) || pPacket->ParsePacket(pPacket->m_pBuffer, pPacket->m_iPacketLength) != 0 ||
        !pPacket->DetachBuffer() || !pPacket->GetMediaPacket(kept)) {
        pPacket->GiveBack();
        return false;
    }
    // The status is still BPS_LOCK here, so an eviction during this call cannot free the packet
    // and only leaves a note.
    const bool bKept = pStream->Update(kept, pPacket, pLink);
    {
        CMutualExclusionLock lock(m_reservedLock, kInfiniteWait);
        CMutualExclusionLock packetLock(pPacket->m_lock, kInfiniteWait);
        // Erasing reads and clears the note in one step. A packet that was kept but evicted
        // meanwhile becomes send-once, so the completion below does not leave it reserved without
        // a map entry.
        const bool bEvicted = m_evictedWhileStoring.erase(pPacket) != 0;
        pPacket->m_iPoolStatus.store(bKept && !bEvicted ? BPS_SEND_RESERVE : BPS_SEND_ONCE);
        // One transport is counted, and the single completion below settles it.
        pPacket->m_iPendingTransports.store(1);
    }
    // The remote monitors' send of the packet completes.
    pPacket->OnTransported(pPacket->m_pBuffer, pPacket->m_iPacketLength, 0);
    // Runs on the thread that did the storing, because evictions are filed by thread, and only
    // after the locks above are released.
    RunEvictions();
    return bKept;
}

bool CStreamTestRelay::ReplayNumber(CMediaStream* pStream, uint32_t dwNumber, uint64_t qwTime, IMediaPacketLink* pLink,
                                    uint32_t dwFlags)
{
    static const uint8_t kPayload[] = {0xFF, 0xF1, 0x50, 0x80, 0x00, 0x1F, 0xFC};
    // Taking the identity from the stream makes FindStream lead back to it. A qwTime of zero is
    // refused by the reserved map.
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

bool CStreamTestRelay::IsReserved(const SBinaryPacketFields* pPacket)
{
    CMutualExclusionLock lock(m_reservedLock, kInfiniteWait);
    for (const auto& entry : m_reserved)
        if (entry.second.pPacket == pPacket)
            return true;
    return false;
}

// Matches the number alone, so if several entries share it, the lowest key wins. The pointer is
// not protected from a later eviction.
SBinaryPacketFields* CStreamTestRelay::FindReserved(uint32_t dwNumber)
{
    CMutualExclusionLock lock(m_reservedLock, kInfiniteWait);
    for (const auto& entry : m_reserved)
        if (entry.first.dwNumber == dwNumber)
            return entry.second.pPacket;
    return nullptr;
}

int CStreamTestRelay::ReservedCount()
{
    CMutualExclusionLock lock(m_reservedLock, kInfiniteWait);
    return static_cast<int>(m_reserved.size());
}

// Returns an empty string when everything agrees. Call it with no Replay in progress: a packet
// just stored still has status BPS_LOCK while already in the map, and would be reported.
std::string CStreamTestRelay::CheckPoolInvariant()
{
    CMutualExclusionLock lock(m_reservedLock, kInfiniteWait);
    std::set<const SBinaryPacketFields*> reserved;
    for (const auto& entry : m_reserved)
        reserved.insert(entry.second.pPacket);
    std::string problems;
    int iTaken = 0;
    for (const SBinaryPacketFields* pPacket : m_seen) {
        const int iStatus = pPacket->m_iPoolStatus.load();
        const bool bKeptStatus = iStatus == BPS_SEND_RESERVE || iStatus == BPS_RESERVED;
        if (bKeptStatus != (reserved.count(pPacket) != 0))
            problems += std::string("a packet \"") + SBinaryPacketFields::StatusText(iStatus) +
                        (bKeptStatus ? "\" is not in the reserved map; " : "\" is in the reserved map; ");
        if (iStatus != BPS_AVAIL)
            ++iTaken;
    }
    // Each packet must be either available or seen with another status. For example, 3 taken and 5
    // available fit a capacity of 8; a total of 7 means one is unaccounted for.
    if (iTaken + m_pool.GetNumAvailable() != m_pool.GetCapacity())
        problems += "statuses add up to " + std::to_string(iTaken + m_pool.GetNumAvailable()) + " of " +
                    std::to_string(m_pool.GetCapacity()) + "; ";
    return problems;
}

// Polls first so that due scheduler work can finish. Kept packets count as not available, so with
// 6 of 8 available the text reports 2.
std::string CStreamTestRelay::CheckAllAvailable()
{
    m_pScheduler->Poll();
    std::string problems = CheckPoolInvariant();
    if (m_pool.GetNumAvailable() != m_pool.GetCapacity())
        problems += std::to_string(m_pool.GetCapacity() - m_pool.GetNumAvailable()) + " packets not \"Avail\"; ";
    return problems;
}
