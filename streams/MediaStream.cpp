/*
 * Puts arriving packets back in number order: Update judges each packet against the numbers seen
 * so far, ages the window, stores the packet and hands out the run that has become deliverable.
 * m_dwLastDelivered marks how far delivery has come; Update, AgeWindow and RemovePacketFromMap all
 * move it under m_lock. When a packet leaves a gap before it on a datagram link, Update schedules
 * RequestMissingPackets, which looks at the window again before asking the device. A scheduled
 * request holds one reference to the link and one to the stream, given back by whichever of
 * RequestMissingPackets or DropRequest runs.
 */
#include "streams/MediaStream.h"

#include <algorithm>
#include <utility>

#include "core/IScheduler.h"
#include "core/MutualExclusionLock.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "messaging/MediaPacketLink.h"
#include "net/packets/BinaryPacketFields.h"
#include "streams/RelayStreamServices.h"

// The task binds two ends: RequestMissingPackets when the delay has passed, DropRequest when the
// request is aborted.
CMediaStream::CMediaStream() : m_requestTask(this, &CMediaStream::RequestMissingPackets, &CMediaStream::DropRequest) {}

CMediaStream::~CMediaStream()
{
    ReleaseResources();
}

void CMediaStream::DeliverRecord(const SMediaPacket& record)
{
    m_pOwner->DistributeStreamMedia(this, record, m_targets.data(), static_cast<int>(m_targets.size()));
}

// Needs m_pOwner to give the packets back, so it has to run before the owner pointer is cleared.
void CMediaStream::ReleaseWindow()
{
    if (m_pWindow != nullptr)
        m_pWindow->ReleaseAllPackets(m_pOwner);
    m_pWindow.reset();
}

// Aims at three times the estimated packet rate, held between kMinWindow and kMaxWindow, or no
// window when the estimate is below 1. A rebuild starts with an empty window.
void CMediaStream::ResizeWindow()
{
    if (m_pOwner == nullptr)
        return;
    const int iRate = m_pOwner->EstimatePacketRate(m_key);
    const int iWanted = iRate < 1 ? 0 : std::clamp(iRate * 3, kMinWindow, kMaxWindow);
    const int iCurrent = m_pWindow != nullptr ? m_pWindow->GetCapacity() : 0;
    // A capacity within a factor of two of the wanted one stays, so small rate changes don't cost
    // the kept packets. With capacity 80, a rate of 50 wants 150 and 160 >= 150 keeps it; a rate
    // of 100 wants 300 and rebuilds.
    if (2 * iCurrent >= iWanted && 2 * iWanted >= iCurrent)
        return;
    ReleaseWindow();
    if (iWanted > 0)
        m_pWindow = std::make_unique<CPacketsMap>(iWanted, m_pLogger);
}

void CMediaStream::UpdatePacketsMap()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    ResizeWindow();
}

void CMediaStream::LogSkip(uint32_t dwCurrent, bool bLongDelay, bool bLongQueue, bool bMany, int N)
{
    if (!IsLogLevelEnabled(m_pLogger, LOG_LEVEL_STATUS))
        return;
    CXMLLogMessage message(L"Skipping media stream packets");
    message.AddInt64Parameter(L"Last", m_dwLastDelivered);
    message.AddInt64Parameter(L"Current", dwCurrent);
    message.AddIntParameter(L"Long-delay", bLongDelay ? 1 : 0);
    message.AddIntParameter(L"Long-queue", bLongQueue ? 1 : 0);
    message.AddIntParameter(L"Many-packets", bMany ? 1 : 0);
    message.AddIntParameter(L"Max-Packets", N);
    message.Log(m_pLogger, LOG_LEVEL_STATUS);
}

// Removes packets from the oldest end until none of the three limits is hit. An undelivered one is
// handed out first, which gives up the numbers missing before it. bInSequence becomes true if that
// brings delivery right up to c.
void CMediaStream::AgeWindow(uint32_t c, uint64_t t, int N, bool& bInSequence)
{
    while (!m_pWindow->Empty()) {
        const CPacketsMap::Position oldest = m_pWindow->Begin();
        const uint32_t o = oldest->first;
        SBinaryPacketFields* pOld = oldest->second;
        const bool bLongDelay = t > pOld->m_qwTimestamp + static_cast<uint64_t>(m_llMaxDelay);
        // Added in 64 bits so that numbers near the top of the range don't wrap. With N = 100 and
        // c = 250, packets up to 150 are too old.
        const bool bLongQueue = static_cast<uint64_t>(o) + static_cast<uint64_t>(N) <= c;
        // Equality counts too, because the caller inserts one more packet afterwards.
        const bool bMany = m_pWindow->Size() >= N;
        if (!bLongDelay && !bLongQueue && !bMany)
            break;
        SMediaPacket old;
        if (pOld->GetMediaPacket(old)) {
            if (m_bFromConnection && IsUndelivered(o)) {
                // Logged before m_dwLastDelivered moves, so that the message shows both ends of
                // the gap.
                LogSkip(o, bLongDelay, bLongQueue, bMany, N);
                const int iGap = m_bHaveDelivered ? static_cast<int>(o - m_dwLastDelivered) : 0;
                m_pOwner->AddSkippedPacketsStatistics(iGap, bLongDelay ? 1 : 0, bLongQueue ? 1 : 0, bMany ? 1 : 0);
                m_bHaveDelivered = true;
                m_dwLastDelivered = o;
                m_pWindow->DeliverPacketSequence(this, m_dwLastDelivered, m_pOwner, m_targets);
                // c was waiting only for the numbers just given up. Example: 10 delivered, 14
                // kept, c = 15; ageing out 14 makes 15 next in line.
                if (!bInSequence && c == m_dwLastDelivered + 1) {
                    bInSequence = true;
                    m_dwLastDelivered = c;
                }
            }
            m_pOwner->FreeDeviceMediaPacketFromReservedMap(old);
        }
        // Erased last, since the delivery above starts with this very entry.
        m_pWindow->Erase(oldest);
    }
}

bool CMediaStream::Update(const SMediaPacket& record, SBinaryPacketFields* pPacket, IMediaPacketLink* pLink)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (m_pOwner == nullptr)
        return false;
    // Without a window there is no reordering: the packet goes straight out, and the sequence
    // state below stays untouched.
    if (m_pWindow == nullptr) {
        if (pLink != nullptr)
            DeliverRecord(record);
        return false;
    }

    const uint32_t c = record.dwPacketIndex;
    const uint64_t t = record.qwTimestamp;
    int N = m_pWindow->GetCapacity();
    // A device that restarted may come back on a new link with its clock
    // from 0 too, before its old link is seen to end: a number a whole
    // window behind on another link is a new numbering, not a late packet.
    const uintptr_t uLink = reinterpret_cast<uintptr_t>(pLink);
    const bool bNewLink = uLink != 0 && m_uLastLink != 0 && uLink != m_uLastLink;
    // Must be worked out before the last time and number are overwritten below. A lower number
    // with a later time is a restart; a lower number with an older time is normally just late.
    const bool bRestart = m_bHaveFirst && c < m_dwLastNumber &&
                          (t > m_qwLastTime || (bNewLink && m_dwLastNumber - c >= static_cast<uint32_t>(N)));
    const bool bFirst = !m_bHaveFirst;
    m_bFromConnection = pLink != nullptr;
    if (uLink != 0)
        m_uLastLink = uLink;
    // This method only clears the flag; it is set again through SetInOrder.
    if (!bFirst && c != m_dwLastNumber + 1)
        m_bInOrder = false;
    m_qwLastTime = t;
    m_dwLastNumber = c;
    const SStreamMark mark{t, c, record.dwChannelIndex};
    // Moves forward only, unlike m_qwLastTime and m_dwLastNumber, which follow late packets back.
    if (bFirst || m_newest < mark)
        m_newest = mark;
    m_bHaveFirst = true;
    if ((record.dwFlags & MEDIA_FLAG_FIRST_FRAGMENT) != 0)
        ++m_iFramesThisPeriod;

    // What still waits from the old numbering is handed out before its window goes.
    if (bRestart) {
        if (m_bFromConnection) {
            if (!m_bHaveDelivered) {
                m_pWindow->DeliverFrom(m_pWindow->Begin(), this, m_pOwner, m_targets);
            } else {
                CPacketsMap::Position last = m_pWindow->Find(m_dwLastDelivered);
                if (last != m_pWindow->End())
                    m_pWindow->DeliverFrom(++last, this, m_pOwner, m_targets);
            }
        }
        // Old high numbers left in the window would make the new low ones look too late and get
        // them dropped.
        ReleaseWindow();
        m_bHaveDelivered = false;
        ResizeWindow();
        if (m_pWindow == nullptr) {
            // The new estimate removed the window: handled as without one.
            if (m_bFromConnection)
                DeliverRecord(record);
            return false;
        }
        // The new window may have another capacity, and the limits below depend on it.
        N = m_pWindow->GetCapacity();
    } else if (uint32_t h = 0; m_pWindow->GetHighestNumber(h) && h >= static_cast<uint32_t>(N) && c < h) {
        // With N = 100 and highest number 250, packet 150 is dropped, 200 is counted late but
        // still handled, and 201 is simply accepted.
        if (h - c >= static_cast<uint32_t>(N)) {
            m_pWindow->CountDropped();
            return false;
        }
        if (h - c >= static_cast<uint32_t>(N / 2))
            m_pWindow->CountLate();
    }

    bool bInSequence = true;
    // The first packet sets the starting point: after a first number of 7, the stream waits for 8
    // and not for 0 to 6.
    if (bFirst) {
        m_bHaveDelivered = true;
        m_dwLastDelivered = c;
    } else if (c != 0) {
        // After a restart nothing counts as delivered, so a nonzero number is held back as out of
        // sequence for now.
        bInSequence = m_bHaveDelivered && c == m_dwLastDelivered + 1;
        if (bInSequence)
            m_dwLastDelivered = c;
    } else if (!m_bHaveDelivered) {
        // Number 0 starts a numbering, so nothing can be missing before it.
        m_bHaveDelivered = true;
        m_dwLastDelivered = 0;
    } else {
        // Unsigned wrap: 0 follows directly only when 4294967295 was the last number delivered.
        bInSequence = m_dwLastDelivered + 1 == 0;
        if (bInSequence)
            m_dwLastDelivered = 0;
    }

    // Runs before the insert to make room, and may turn bInSequence true for this packet.
    AgeWindow(c, t, N, bInSequence);

    const CPacketsMap::Position existing = m_pWindow->Find(c);
    if (existing != m_pWindow->End()) {
        if (IsLogLevelEnabled(m_pLogger, LOG_LEVEL_WARNING)) {
            CXMLLogMessage message(L"Overwrite existing packet");
            message.AddInt64Parameter(L"index", c);
            message.Log(m_pLogger, LOG_LEVEL_WARNING);
        }
        SMediaPacket old;
        // The old packet also leaves the reserved map, otherwise that map would keep one the
        // window no longer knows.
        if (existing->second != nullptr && existing->second->GetMediaPacket(old))
            m_pOwner->FreeDeviceMediaPacketFromReservedMap(old);
        m_pWindow->Erase(existing);
    }

    CPacketsMap::Position inserted = m_pWindow->InsertPacket(c, pPacket);
    const bool bKept = inserted != m_pWindow->End() && m_pOwner->StoreDeviceMediaPacketInReservedMap(pPacket);
    if (!bKept) {
        // The relay core did not keep it: no entry may refer to it.
        if (inserted != m_pWindow->End())
            m_pWindow->Erase(inserted);
        // An unkept packet can't be delivered from the window, so it goes out from the record, and
        // then the run waiting behind it. If 8 wasn't kept but 9 is there, delivery carries on
        // from 9.
        if (bInSequence) {
            m_headers[STREAM_HEADER_BROADCAST].HandlePacket(record, pPacket);
            if (m_bFromConnection) {
                DeliverRecord(record);
                if (m_pWindow->Find(c + 1) != m_pWindow->End()) {
                    m_dwLastDelivered = c + 1;
                    m_pWindow->DeliverPacketSequence(this, m_dwLastDelivered, m_pOwner, m_targets);
                }
            }
        }
        return false;
    }

    if (bInSequence) {
        m_headers[STREAM_HEADER_BROADCAST].HandlePacket(record, pPacket);
        if (m_bFromConnection)
            m_pWindow->DeliverPacketSequence(this, m_dwLastDelivered, m_pOwner, m_targets);
        return true;
    }

    if (pLink != nullptr && pLink->CarriesPlainDatagrams() && m_pScheduler != nullptr) {
        uint32_t A = 0;
        if (inserted == m_pWindow->Begin()) {
            // With no older packet kept, the request reaches back at most one window: N = 100 and
            // c = 250 give 151.
            A = c > static_cast<uint32_t>(N) ? c - static_cast<uint32_t>(N) + 1 : 0;
        } else {
            CPacketsMap::Position before = inserted;
            // The gap starts after the kept neighbour: 240 before 250 gives 241. When the
            // neighbour is c - 1, A equals c and nothing is requested.
            A = (--before)->first + 1;
        }
        if (A < c) {
            // The references keep link and stream alive until the task has run or been dropped; a
            // failed Schedule gives them back here.
            pLink->AddRef();
            AddRef();
            if (!m_pScheduler->Schedule(kRequestDelay, "request missing packets", &m_requestTask, nullptr, nullptr,
                                        reinterpret_cast<uintptr_t>(pLink), A)) {
                Release();
                pLink->Release();
            }
        }
    }
    return true;
}

void CMediaStream::RemovePacketFromMap(uint32_t dwNumber)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (m_pWindow == nullptr)
        return;
    const CPacketsMap::Position position = m_pWindow->Find(dwNumber);
    if (position == m_pWindow->End())
        return;
    // Last chance to deliver this packet. With 10 delivered and 14 being removed, 14 goes out and
    // 11 to 13 are given up.
    if (m_bFromConnection && IsUndelivered(dwNumber) && m_pOwner != nullptr) {
        m_bHaveDelivered = true;
        m_dwLastDelivered = dwNumber;
        m_pWindow->DeliverPacketSequence(this, m_dwLastDelivered, m_pOwner, m_targets);
    }
    m_pWindow->Erase(position);
}

void CMediaStream::RequestMissingPackets(IScheduler*, uintptr_t key1, uintptr_t key2, bool*)
{
    IMediaPacketLink* pLink = reinterpret_cast<IMediaPacketLink*>(key1);
    const uint32_t A = static_cast<uint32_t>(key2);
    IRelayStreamServices* pOwner = nullptr;
    if (pLink->IsActive()) {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        if (m_pOwner != nullptr && m_pWindow != nullptr) {
            pOwner = m_pOwner;
            // Holds the owner across the unlocked stretch below, where ReleaseResources may clear
            // m_pOwner.
            pOwner->AddRef();
        }
    }
    // The packet comes before the stream lock: allocation may take back a
    // packet that some stream keeps.
    SBinaryPacketFields* pPacket = pOwner != nullptr ? pOwner->AllocateBinaryPacket(41) : nullptr;
    SMissingPacketsRequest request;
    bool bGap = false;
    if (pPacket != nullptr) {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        // A gap before the oldest kept packet is still open unless the
        // stream has delivered past it (skipped it) meanwhile.
        const bool bGivenUp = m_pWindow != nullptr && !m_pWindow->Empty() && A < m_pWindow->Begin()->first &&
                              m_bHaveDelivered && m_dwLastDelivered >= A;
        if (m_pWindow != nullptr && !m_pWindow->Empty() && !bGivenUp) {
            // Looks again because packets may have come in during the delay. If A itself is there,
            // nothing is sent; if 245 is the next kept after A = 241, four packets are requested.
            const CPacketsMap::Position next = m_pWindow->LowerBound(A);
            if (next != m_pWindow->End() && next->first > A) {
                const uint32_t e = next->first;
                if (static_cast<uint64_t>(A) + 50 < e && IsLogLevelEnabled(m_pLogger, LOG_LEVEL_STATUS)) {
                    CXMLLogMessage message(L"Missing many packets");
                    message.AddInt64Parameter(L"Count", e - A);
                    message.Log(m_pLogger, LOG_LEVEL_STATUS);
                }
                request.dwDeviceID = static_cast<uint32_t>(m_key.iDeviceID);
                request.iChannelType = m_key.iChannelType;
                request.iChannelIndex = m_key.iChannelIndex;
                request.dwFirstMissing = A;
                request.dwMissingCount = e - A;
                bGap = true;
            }
        }
    }
    if (pPacket != nullptr) {
        if (bGap && pPacket->SetMissingPacketsRequest(request)) {
            // The state is set before sending, as the packet isn't touched here once the link has
            // it.
            pPacket->m_iPoolStatus.store(BPS_SEND_ONCE);
            pPacket->m_iPendingTransports.store(1);
            pPacket->m_bInTransport = true;
            pLink->SendPacketWithHandler(pPacket, pPacket);
        } else {
            pPacket->GiveBack();
        }
    }
    if (pOwner != nullptr)
        pOwner->Release();
    pLink->Release();
    // Comes last, since it may drop the final reference to the stream.
    Release();
}

void CMediaStream::DropRequest(IScheduler*, uintptr_t key1, uintptr_t)
{
    reinterpret_cast<IMediaPacketLink*>(key1)->Release();
    Release();
}

// Can be called more than once: the pointers are swapped for null, so a later call, such as the
// destructor's, finds nothing to release.
void CMediaStream::ReleaseResources()
{
    IRelayStreamServices* pOwner = nullptr;
    IScheduler* pScheduler = nullptr;
    IXMLLogger* pLogger = nullptr;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        ReleaseWindow();
        // From here on, Update sees a null owner and returns without handling the packet.
        pOwner = std::exchange(m_pOwner, nullptr);
        pScheduler = std::exchange(m_pScheduler, nullptr);
        pLogger = std::exchange(m_pLogger, nullptr);
    }
    // Outside the lock: the aborted requests release their stream references.
    if (pScheduler != nullptr) {
        pScheduler->RemoveTask1(&m_requestTask, nullptr);
        pScheduler->Release();
    }
    if (pOwner != nullptr)
        pOwner->Release();
    if (pLogger != nullptr)
        pLogger->Release();
}
