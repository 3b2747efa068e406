/*
 * Hands out packets from an array of slots whose free members are linked by index, each packet
 * working on its own piece of one storage block. Taking removes the head of the free list and
 * returning puts the slot back at the head, so the packet returned last goes out first. A size
 * asked for while packets are out waits until the last of them is back, because a rebuild replaces
 * the slots and may move the storage under them. The dumps and the log read the same slots for
 * their packets' type and status.
 */
#include "net/packets/BinaryPacketsPool.h"

#include <cstdlib>
#include <new>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/text/FormatText.h"

// A negative count is taken as 0. The result of Rebuild is not reported from here: after a failed
// allocation GetCapacity returns 0, and packets cannot be taken.
CBinaryPacketsPool::CBinaryPacketsPool(int iNumPackets) : m_iRequested(iNumPackets > 0 ? iNumPackets : 0)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    Rebuild();
}

CBinaryPacketsPool::~CBinaryPacketsPool()
{
    // The slots go first, because their packets' blocks are attached to the storage freed next.
    m_pSlots.reset();
    std::free(m_pStorage);
}

// Brings storage and slots to m_iRequested and links all slots as free. It needs the lock held and
// no packet handed out, since pointers to packets may become invalid. False means that the
// capacity still differs from the requested number; a later ReturnPacket or SetNumPackets can try
// again.
bool CBinaryPacketsPool::Rebuild()
{
    const size_t bytes = static_cast<size_t>(m_iRequested) * kPooledPacketSize;
    if (bytes != static_cast<size_t>(m_iStorageSize)) {
        if (bytes == 0) {
            std::free(m_pStorage);
            m_pStorage = nullptr;
        } else {
            // When realloc fails the old block stays valid, and pointer, size and slots are left
            // as they were, so the pool goes on with its former capacity.
            void* p = std::realloc(m_pStorage, bytes);
            if (p == nullptr)
                return false;
            m_pStorage = static_cast<uint8_t*>(p);
        }
        m_iStorageSize = static_cast<int>(bytes);
    }
    if (m_pSlots == nullptr || m_iCapacity != m_iRequested) {
        m_pSlots.reset();
        // The nothrow form gives null on failure, which becomes capacity 0, so the loops below and
        // the free list see an empty pool.
        m_pSlots.reset(new (std::nothrow) SSlot[static_cast<size_t>(m_iRequested)]);
        m_iCapacity = m_pSlots != nullptr ? m_iRequested : 0;
    }
    for (int i = 0; i < m_iCapacity; ++i) {
        SSlot& slot = m_pSlots[i];
        // With three slots the next links become 1, 2, -1 and the previous links -1, 0, 1.
        slot.iNext = i + 1 < m_iCapacity ? i + 1 : -1;
        slot.iPrevious = i - 1;
        slot.bInUse = false;
        slot.packet.Clear();
        // Attached anew even when the slots were kept, because realloc may have moved the block.
        // Slot 2 gets the bytes from 3200 up to 4799.
        slot.packet.m_block.Attach(m_pStorage + static_cast<size_t>(i) * kPooledPacketSize, kPooledPacketSize);
        slot.packet.m_pPool = this;
    }
    m_iHead = m_iCapacity > 0 ? 0 : -1;
    // The peak and the failure count start again too, so they describe only the time since the
    // last rebuild.
    m_iUsed = m_iMaxUsed = m_iFailures = 0;
    return m_iCapacity == m_iRequested;
}

// Unlinks the first free slot and marks it as used. An empty list counts as one failure and gives
// null. The packet's own status is not touched here.
SBinaryPacketFields* CBinaryPacketsPool::TakeHead()
{
    if (m_iHead < 0) {
        ++m_iFailures;
        return nullptr;
    }
    SSlot& slot = m_pSlots[m_iHead];
    m_iHead = slot.iNext;
    if (m_iHead >= 0)
        m_pSlots[m_iHead].iPrevious = -1;
    slot.bInUse = true;
    slot.iNext = slot.iPrevious = -1;
    if (++m_iUsed > m_iMaxUsed)
        m_iMaxUsed = m_iUsed;
    return &slot.packet;
}

// The slot must be in use: the used count is lowered without a check, and pushing a free slot
// would link it twice. The callers test bInUse or pass a slot they have just taken.
void CBinaryPacketsPool::PushFree(int iSlot)
{
    SSlot& slot = m_pSlots[iSlot];
    slot.iPrevious = -1;
    slot.iNext = m_iHead;
    if (m_iHead >= 0)
        m_pSlots[m_iHead].iPrevious = iSlot;
    m_iHead = iSlot;
    slot.bInUse = false;
    --m_iUsed;
}

// Finds the slot index from the packet's address, or -1 for null and for an address that is not
// the packet of a slot. If a slot took 200 bytes with the packet at offset 16, a packet at base +
// 616 would give the distance 600, which divides evenly, so slot 3.
int CBinaryPacketsPool::SlotOf(const SBinaryPacketFields* pPacket) const
{
    if (m_pSlots == nullptr || pPacket == nullptr)
        return -1;
    const uintptr_t base = reinterpret_cast<uintptr_t>(&m_pSlots[0]);
    const uintptr_t offset = reinterpret_cast<uintptr_t>(&m_pSlots[0].packet) - base;
    const uintptr_t address = reinterpret_cast<uintptr_t>(pPacket);
    if (address < base + offset)
        return -1;
    const uintptr_t distance = address - base - offset;
    if (distance % sizeof(SSlot) != 0 || distance / sizeof(SSlot) >= static_cast<uintptr_t>(m_iCapacity))
        return -1;
    return static_cast<int>(distance / sizeof(SSlot));
}

SBinaryPacketFields* CBinaryPacketsPool::GetAvailablePacket()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    CTraceScope trace("BPP::GA");
    return TakeHead();
}

// Takes up to iCount packets, but gives 0 unless at least iMinimum can be had. With 6 free, a
// minimum of 4 and a count of 10 the caller gets 6, and the seventh try counts as one failure.
// With 3 free nothing is taken and no failure is counted.
int CBinaryPacketsPool::GetMultipleAvailablePackets(int iMinimum, int iCount, SBinaryPacketFields** ppPackets)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    CTraceScope trace("BPP::GMA");
    if (ppPackets == nullptr || iCount <= 0 || m_iCapacity - m_iUsed < iMinimum)
        return 0;
    int iTaken = 0;
    while (iTaken < iCount) {
        SBinaryPacketFields* pPacket = TakeHead();
        if (pPacket == nullptr)
            break;
        ppPackets[iTaken++] = pPacket;
    }
    if (iTaken >= iMinimum)
        return iTaken;
    // Reached when iCount is below iMinimum, such as 3 against 5. Putting the packets back in
    // reverse order restores the former order of the free list.
    while (iTaken > 0)
        PushFree(SlotOf(ppPackets[--iTaken]));
    return 0;
}

void CBinaryPacketsPool::ReturnPacket(SBinaryPacketFields* pPacket)
{
    if (pPacket == nullptr)
        return;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    CTraceScope trace("BPP::RP");
    pPacket->m_iPoolStatus.store(BPS_AVAIL);
    pPacket->ResetState();
    const int iSlot = SlotOf(pPacket);
    // A second return of the same packet finds bInUse false and is not pushed again, so the free
    // list cannot hold a slot twice.
    if (iSlot >= 0 && m_pSlots[iSlot].bInUse)
        PushFree(iSlot);
    // Carries out a size change that SetNumPackets had to put off; this was the last packet out.
    if (m_iCapacity != m_iRequested && m_iUsed == 0)
        Rebuild();
}

// Takes back the listed packets whose status is not BPS_AVAIL and returns how many there were. A
// pending size change is not carried out here but at the next ReturnPacket or SetNumPackets that
// finds no packet in use.
int CBinaryPacketsPool::ReturnAllMarkedPackets()
{
    // The statuses are read without their packet locks: a packet lock may be
    // held by a thread that waits for the pool lock.
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    CTraceScope trace("BPP::RAMP");
    int iReturned = 0;
    const int iCount = ListedCount();
    for (int i = 0; i < iCount; ++i) {
        SSlot& slot = m_pSlots[i];
        if (slot.packet.m_iPoolStatus.load() == BPS_AVAIL)
            continue;
        slot.packet.m_iPoolStatus.store(BPS_AVAIL);
        slot.packet.ResetState();
        if (slot.bInUse)
            PushFree(i);
        ++iReturned;
    }
    return iReturned;
}

void CBinaryPacketsPool::SetNumPackets(int iNumPackets)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    CTraceScope trace("BPP::SNP");
    STraceVariable numberVariable;
    InitTraceVariable(&numberVariable, "iNumPackets", &iNumPackets, TraceInt32);
    AddTraceVariable(&trace, &numberVariable);
    // Zero, negative and unchanged numbers are ignored, so a pool cannot be emptied this way.
    if (iNumPackets <= 0 || iNumPackets == m_iRequested)
        return;
    m_iRequested = iNumPackets;
    // With 2 of 10 packets out, a request for 20 leaves the capacity at 10 until both are back.
    if (m_iCapacity != m_iRequested && m_iUsed == 0)
        Rebuild();
}

int CBinaryPacketsPool::GetNumAvailable()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_iCapacity - m_iUsed;
}

int CBinaryPacketsPool::GetNumUsed()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_iUsed;
}

int CBinaryPacketsPool::GetMaxUsed()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_iMaxUsed;
}

int CBinaryPacketsPool::GetCapacity()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_iCapacity;
}

int CBinaryPacketsPool::GetFailures()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_iFailures;
}

int CBinaryPacketsPool::GetStorageSize()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_iStorageSize;
}

namespace {

// Appends one formatted line when it fits in what is left.
template <typename... Args>
bool AppendLine(char* pBuffer, int iSize, int& iUsed, const char* szFormat, Args... args)
{
    const int iLeft = iSize - iUsed;
    if (iLeft <= 0)
        return false;
    const int r = FormatText(pBuffer + iUsed, static_cast<size_t>(iLeft), szFormat, args...);
    // A line counts only when its length is below the room left: with 10 bytes left a result of 9
    // is taken and one of 10 refused. On refusal iUsed stays at the end of the last whole line.
    if (r < 1 || r >= iLeft)
        return false;
    iUsed += r;
    return true;
}

}  // namespace

int CBinaryPacketsPool::WriteTextDump(char* pBuffer, int iSize)
{
    if (pBuffer == nullptr || iSize <= 0)
        return 0;
    // The counts and the free list change under the lock on other threads.
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    int iUsed = 0;
    if (!AppendLine(pBuffer, iSize, iUsed, "Used: %d; Available: %d\r\n", m_iUsed, m_iCapacity - m_iUsed))
        return 0;
    int counts[5] = {0, 0, 0, 0, 0};
    const int iCount = ListedCount();
    for (int i = 0; i < iCount; ++i) {
        const SBinaryPacketFields& packet = m_pSlots[i].packet;
        const int iStatus = packet.m_iPoolStatus.load();
        // A status outside 0 to 4 still gets its line but is not counted, which keeps the index
        // inside counts.
        if (iStatus >= 0 && iStatus < 5)
            ++counts[iStatus];
        if (!AppendLine(pBuffer, iSize, iUsed, "Packet #%d: type=%d status=%s size=%d device=%d\r\n", i,
                        packet.m_bptPacketType, SBinaryPacketFields::StatusText(iStatus), packet.m_iPacketLength,
                        static_cast<int>(packet.m_dwDeviceID)))
            break;
    }
    if (!AppendLine(pBuffer, iSize, iUsed, "%s", "\r\n"))
        return iUsed;
    for (int s = 0; s < 5; ++s)
        if (!AppendLine(pBuffer, iSize, iUsed, "%s: %d\r\n", SBinaryPacketFields::StatusText(s), counts[s]))
            break;
    return iUsed;
}

int CBinaryPacketsPool::WriteHTMLDump(char* pBuffer, int iSize)
{
    if (pBuffer == nullptr || iSize <= 0)
        return 0;
    int iUsed = 0;
    AppendLine(pBuffer, iSize, iUsed,
               "Used: %d; Available: %d<br/><table border='1'><tr><th>index</th><th>Type</th><th>Status</th>"
               "<th>Size</th><th>Device</th></tr>",
               m_iUsed, m_iCapacity - m_iUsed);
    const int iCount = ListedCount();
    for (int i = 0; i < iCount; ++i) {
        const SBinaryPacketFields& packet = m_pSlots[i].packet;
        if (!AppendLine(pBuffer, iSize, iUsed, "<tr><td>%d</td><td>%d</td><td>%s</td><td>%d</td><td>%d</td></tr>", i,
                        packet.m_bptPacketType, SBinaryPacketFields::StatusText(packet.m_iPoolStatus.load()),
                        packet.m_iPacketLength, static_cast<int>(packet.m_dwDeviceID)))
            break;
    }
    AppendLine(pBuffer, iSize, iUsed, "%s", "</table><br/>");
    return iUsed;
}

void CBinaryPacketsPool::LogPackets(IXMLLogger* pLogger)
{
    // The messages go out at level 2, so for a logger with a higher level none is built.
    if (pLogger == nullptr || pLogger->GetLogLevel() > 2)
        return;
    const int iCount = ListedCount();
    for (int i = 0; i < iCount; ++i) {
        const SBinaryPacketFields& packet = m_pSlots[i].packet;
        CXMLLogMessage message(L"Pool Packet");
        message.AddIntParameter(L"Index", i);
        message.AddIntParameter(L"Type", packet.m_bptPacketType);
        message.AddCStringParameter(L"Status", SBinaryPacketFields::StatusText(packet.m_iPoolStatus.load()));
        message.Log(pLogger, 2);
    }
}
