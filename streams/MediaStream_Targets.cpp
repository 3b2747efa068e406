// The stream's targets, settings, counters, accessors and status text.
#include <algorithm>

#include "core/IScheduler.h"
#include "core/MutualExclusionLock.h"
#include "core/io/MemBlockPtr.h"
#include "core/log/XMLLogger.h"
#include "core/text/FormatText.h"
#include "streams/MediaStream.h"
#include "streams/RelayStreamServices.h"
#include "core/LockedSticky.h"

namespace {

// The stream's lock for the accessors a delivery calls: the delivery runs
// under the stream's lock already, and a relock is logged as an error, so
// a holder goes on without locking again.
class CDeliveryLock {
public:
    // Asks who holds the lock before touching it. A thread that came in through the stream's own
    // delivery leaves m_bTaken false, so this object neither locks nor unlocks and the outer
    // holder keeps the lock.
    explicit CDeliveryLock(CMutualExclusion& lock) : m_lock(lock), m_bTaken(!lock.IsLockedByCurrentThread())
    {
        // The result of Lock replaces the intention, so after a failed lock the destructor does
        // not unlock what was never taken.
        if (m_bTaken)
            m_bTaken = m_lock.Lock(kInfiniteWait);
    }
    ~CDeliveryLock()
    {
        if (m_bTaken)
            m_lock.Unlock();
    }
    // A copy would carry m_bTaken along and unlock the same lock a second time.
    CDeliveryLock(const CDeliveryLock&) = delete;
    CDeliveryLock& operator=(const CDeliveryLock&) = delete;

private:
    CMutualExclusion& m_lock;
    bool m_bTaken;
};

}  // namespace

// CMediaStreamsMap::Connect calls this and the setters below before it puts a new stream in the
// map, so other threads find the stream there already configured.
void CMediaStream::SetOwner(IRelayStreamServices* pOwner)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    ReplaceSticky(m_pOwner, pOwner);
}

void CMediaStream::SetLogger(IXMLLogger* pLogger)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    ReplaceSticky(m_pLogger, pLogger);
}

void CMediaStream::SetScheduler(IScheduler* pScheduler)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    ReplaceSticky(m_pScheduler, pScheduler);
}

void CMediaStream::SetKey(const SMediaStreamKey& key)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_key = key;
}

// The ceiling up to which GetResendStatistics may raise m_llBufferDelay. Setting it below the
// current delay stops further growth but does not itself cut the delay.
void CMediaStream::SetMaximumDelay(int64_t microseconds)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_llMaxDelay = microseconds;
}

void CMediaStream::SetCodecs(int iBroadcastCodec, int iRecordingCodec)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_headers[STREAM_HEADER_BROADCAST].SetCodec(iBroadcastCodec);
    m_headers[STREAM_HEADER_RECORDING].SetCodec(iRecordingCodec);
}

// Rebuilds the flat list that GetStreamTargets hands out: locals first, then the other set in its
// own order, remote monitors before guests. Locals 5 and 9, remote 3 and guest 1 come out as 5, 9,
// 3, 1. It takes no lock, so the caller must hold m_lock, and it has to follow each change of
// either set or the list goes stale.
void CMediaStream::RefreshTargets()
{
    m_targets.assign(m_localTargets.begin(), m_localTargets.end());
    m_targets.insert(m_targets.end(), m_remoteTargets.begin(), m_remoteTargets.end());
}

bool CMediaStream::AddTarget(const SMediaStreamTarget& target, bool& bFirstOfSet)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    std::set<SMediaStreamTarget>* pSet = nullptr;
    if (target.iKind == STREAM_TARGET_LOCAL)
        pSet = &m_localTargets;
    else if (target.iKind == STREAM_TARGET_REMOTE || target.iKind == STREAM_TARGET_GUEST)
        pSet = &m_remoteTargets;
    if (pSet == nullptr) {
        bFirstOfSet = false;
        return false;
    }
    // Read before the insert, since afterwards the set cannot be empty. Adding a target that is
    // already there leaves the set unchanged and still returns true, with bFirstOfSet false.
    bFirstOfSet = pSet->empty();
    pSet->insert(target);
    RefreshTargets();
    return true;
}

// Returns 1 when the target was present and 0 when it was not. For a known kind bSetEmpty
// describes the set after the call either way, so it can be true although nothing was removed.
int CMediaStream::RemoveTarget(const SMediaStreamTarget& target, bool& bSetEmpty)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    const bool bLocal = target.iKind == STREAM_TARGET_LOCAL;
    if (!bLocal && target.iKind != STREAM_TARGET_REMOTE && target.iKind != STREAM_TARGET_GUEST) {
        bSetEmpty = true;
        return 0;
    }
    std::set<SMediaStreamTarget>& set = bLocal ? m_localTargets : m_remoteTargets;
    const int iErased = static_cast<int>(set.erase(target));
    bSetEmpty = set.empty();
    if (iErased > 0) {
        RefreshTargets();
        // Only the removal that empties a set clears its header: local viewers belong to the
        // recording header, remote and guest viewers to the broadcast one. With one remote and one
        // guest left, removing the remote clears nothing, because the guest still shares the set.
        if (bSetEmpty)
            m_headers[bLocal ? STREAM_HEADER_RECORDING : STREAM_HEADER_BROADCAST].ClearReady();
    }
    return iErased;
}

int CMediaStream::GetNumberOfTargets(int iKind)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (iKind == STREAM_TARGET_LOCAL)
        return static_cast<int>(m_localTargets.size());
    if (iKind == STREAM_TARGET_REMOTE)
        return static_cast<int>(m_remoteTargets.size());
    return 0;
}

void CMediaStream::CountTargets(int& iLocal, int& iRemote, int& iGuest)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    iLocal = static_cast<int>(m_localTargets.size());
    iRemote = 0;
    iGuest = 0;
    // Remote and guest monitors share one set and are told apart entry by entry. Whatever is not
    // remote counts as a guest, which holds because AddTarget lets no other kind in.
    for (const SMediaStreamTarget& target : m_remoteTargets)
        ++(target.iKind == STREAM_TARGET_REMOTE ? iRemote : iGuest);
}

bool CMediaStream::HasNoTargets()
{
    // Leaves the locking to GetTargetsCount; taking m_lock here as well would be a relock by the
    // same thread.
    return GetTargetsCount() == 0;
}

int CMediaStream::GetTargetsCount()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return static_cast<int>(m_localTargets.size() + m_remoteTargets.size());
}

void CMediaStream::GetStreamTargets(std::vector<SMediaStreamTarget>& targets)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // A copy, so the caller can walk the targets without the lock while others are added or
    // removed.
    targets = m_targets;
}

int CMediaStream::ResendRequestedPackets(uint32_t dwFirst, uint32_t dwCount, IMediaPacketLink* pMonitor)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_pWindow != nullptr ? m_pWindow->ResendRequestedPackets(dwFirst, dwCount, pMonitor) : 0;
}

// Reads the window's counters and, only with bReset, also adapts the buffer delay to them. A plain
// read leaves the delay alone, so status queries can come at any rate without disturbing the
// adaptation.
SResendStatistics CMediaStream::GetResendStatistics(bool bReset)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    SResendStatistics statistics;
    if (m_pWindow == nullptr)
        return statistics;
    const SPacketCounters c = m_pWindow->GetPacketCounters(bReset);
    statistics.iInserted = c.iInserted;
    statistics.iResent = c.iResent;
    statistics.iNotKept = c.iNotKept;
    if (!bReset)
        return statistics;
    // Grows the delay by a fifth when packets were dropped or too many requests could not be met.
    // With 40 resent the limit is 40 / 4 + 1 = 11, so 12 not kept raise 100000 microseconds to
    // 120000, or to the maximum if that is lower. The added 1 lets a single miss pass when nothing
    // was resent.
    if (m_llBufferDelay < m_llMaxDelay && (c.iNotKept > c.iResent / 4 + 1 || c.iDropped > 0)) {
        m_llBufferDelay = std::min(static_cast<int64_t>(static_cast<double>(m_llBufferDelay) * 1.2), m_llMaxDelay);
    } else if (m_llBufferDelay > kMinBufferDelay && c.iNotKept == 0 && c.dwMaxLateness > 0 && c.iDropped == 0 &&
               c.iLate == 0) {
        // Shrinks by a tenth, and only while the result still exceeds the worst lateness seen.
        // From 100000 the candidate is 90000: a lateness of 80000 allows it, one of 95000 leaves
        // the delay as it is. A period with no measured lateness never shrinks it.
        const int64_t d = static_cast<int64_t>(static_cast<double>(m_llBufferDelay) * 0.9);
        if (d > static_cast<int64_t>(c.dwMaxLateness))
            m_llBufferDelay = std::max(d, kMinBufferDelay);
    }
    return statistics;
}

void CMediaStream::PeriodicUpdate()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // Closes the counting period. Readers get the finished count through GetFramesLastPeriod, not
    // the one still growing.
    m_iFramesLastPeriod = m_iFramesThisPeriod;
    m_iFramesThisPeriod = 0;
}

int CMediaStream::WriteStatus(char* pBuffer, int iSize)
{
    if (pBuffer == nullptr || iSize <= 0)
        return 0;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    int iUsed = 0;
    // Appends one piece; false (the buffer keeps what was written) when it
    // does not fit.
    auto append = [&](int iWritten) {
        // A negative result means the piece failed; ending the text at iUsed cuts off whatever
        // part of it was written.
        if (iWritten < 0) {
            pBuffer[iUsed] = '\0';
            return false;
        }
        iUsed += iWritten;
        return true;
    };
    auto room = [&]() { return static_cast<size_t>(iSize - iUsed); };
    if (!m_localTargets.empty()) {
        if (!append(FormatText(pBuffer + iUsed, room(), "Local:")))
            return 0;
        const char* szPrefix = "";
        for (const SMediaStreamTarget& target : m_localTargets) {
            if (!append(FormatText(pBuffer + iUsed, room(), "%s%d", szPrefix, target.iIdentifier)))
                return iUsed;
            szPrefix = ",";
        }
        if (!append(FormatText(pBuffer + iUsed, room(), " ")))
            return iUsed;
    }
    if (!m_remoteTargets.empty()) {
        if (!append(FormatText(pBuffer + iUsed, room(), "Remote:")))
            return iUsed;
        for (const SMediaStreamTarget& target : m_remoteTargets) {
            // The kind letter also separates the entries, so no comma is needed: remote 12 and
            // guest 4 read M12G4.
            const char cKind = target.iKind == STREAM_TARGET_REMOTE ? 'M' : (target.iKind == STREAM_TARGET_GUEST ? 'G' : '?');
            if (!append(FormatText(pBuffer + iUsed, room(), "%s%c%d", "", cKind, target.iIdentifier)))
                return iUsed;
        }
        if (!append(FormatText(pBuffer + iUsed, room(), " ")))
            return iUsed;
    }
    // The delay is kept in microseconds and shown in milliseconds: 150000 reads 150.00ms.
    if (!append(FormatText(pBuffer + iUsed, room(), "Buffer:%.2fms ", static_cast<double>(m_llBufferDelay) / 1000.0)))
        return iUsed;
    // Indexed together with m_headers, so the order of the names must follow the header numbers.
    static const wchar_t* const kNames[2] = {L"Broadcast", L"Recording"};
    for (int i = 0; i < 2; ++i)
        if (!append(m_headers[i].WriteStatus(kNames[i], pBuffer + iUsed, iSize - iUsed)))
            return iUsed;
    return iUsed;
}

uint32_t CMediaStream::GetLastPacketNumber()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_dwLastNumber;
}

uint64_t CMediaStream::GetLastTime()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_qwLastTime;
}

SStreamMark CMediaStream::GetNewestMark()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_newest;
}

int64_t CMediaStream::GetBufferDelay()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_llBufferDelay;
}

int CMediaStream::GetCodecCode(int iHeader)
{
    CDeliveryLock lock(m_lock);
    return iHeader >= 0 && iHeader < 2 ? m_headers[iHeader].GetCodec() : 0;
}

// qwState is written even when no state has been set yet; it means something only if the result is
// true.
bool CMediaStream::GetRtpState(uint64_t& qwState)
{
    CDeliveryLock lock(m_lock);
    qwState = m_qwRtpState;
    return m_bRtpStateValid;
}

void CMediaStream::SetRtpState(uint64_t qwState)
{
    CDeliveryLock lock(m_lock);
    m_qwRtpState = qwState;
    m_bRtpStateValid = true;
}

int CMediaStream::GetCodecHeader(int iHeader, CMemBlockPtr& block)
{
    CDeliveryLock lock(m_lock);
    return iHeader >= 0 && iHeader < 2 ? m_headers[iHeader].CopyHeader(block) : 0;
}

void CMediaStream::HandleLocalMediaPacket(const SMediaPacket& record)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // Without a local viewer the recording header is not fed. This matches RemoveTarget, which
    // clears it when the last local target goes.
    if (!m_localTargets.empty())
        m_headers[STREAM_HEADER_RECORDING].HandlePacket(record, nullptr);
}

int CMediaStream::GetFramesLastPeriod()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_iFramesLastPeriod;
}

int CMediaStream::GetFrameStartCounter()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_iFrameStartCounter;
}

void CMediaStream::SetFrameStartCounter(int iCount)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_iFrameStartCounter = iCount;
}

bool CMediaStream::GetInOrder()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_bInOrder;
}

void CMediaStream::SetInOrder(bool bInOrder)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_bInOrder = bInOrder;
}

int CMediaStream::GetRecordingIdentifier()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_iRecordingIdentifier;
}

void CMediaStream::SetRecordingIdentifier(int iIdentifier)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_iRecordingIdentifier = iIdentifier;
}

int CMediaStream::GetWindowCapacity()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_pWindow != nullptr ? m_pWindow->GetCapacity() : 0;
}

// True only for the fragment that yields a whole frame, which is then copied into the caller's
// block. In every other case, a failed copy included, iLength stays 0.
bool CMediaStream::AddGuestFragment(const SMediaPacket& record, CMemBlockPtr& frame, int& iLength)
{
    CDeliveryLock lock(m_lock);
    iLength = 0;
    if (!m_assembly.AddFragment(record))
        return false;
    const uint8_t* pData = nullptr;
    int iFrame = 0;
    if (!m_assembly.GetFrame(&pData, &iFrame) || !frame.Assign(pData, iFrame))
        return false;
    iLength = iFrame;
    return true;
}

// Reads from the same assembly that AddGuestFragment fills. Without a frame, or with a position
// outside it, byValue is left untouched.
bool CMediaStream::GetAssembledByte(int iPosition, uint8_t& byValue)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    const uint8_t* pData = nullptr;
    int iFrame = 0;
    if (!m_assembly.GetFrame(&pData, &iFrame) || iPosition < 0 || iPosition >= iFrame)
        return false;
    byValue = pData[iPosition];
    return true;
}
