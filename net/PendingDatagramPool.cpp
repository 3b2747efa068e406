/*
 * Keeps a fixed array of entries whose free ones are chained by index, so taking one needs no
 * allocation. Take unlinks the head and GiveBack pushes onto it, both under the pool's lock, which
 * makes the entry returned last the next one used.
 */
#include "net/PendingDatagramPool.h"

#include "core/MutualExclusionLock.h"

CPendingDatagramPool::CPendingDatagramPool()
{
    for (int i = 0; i < kEntryCount; ++i) {
        // Five entries are chained 0, 1, 2, 3, 4 and end at -1.
        m_entries[i].iNext = i + 1 < kEntryCount ? i + 1 : -1;
        m_entries[i].bInUse = false;
        m_entries[i].payload = SPendingDatagram{};
    }
}

SPendingDatagram* CPendingDatagramPool::Take()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (m_iFirstFree < 0) {
        ++m_iRefusals;
        return nullptr;
    }
    SEntry& entry = m_entries[m_iFirstFree];
    m_iFirstFree = entry.iNext;
    entry.iNext = -1;
    entry.bInUse = true;
    // Cleared on each Take, so nothing of the previous datagram shows through.
    entry.payload = SPendingDatagram{};
    if (++m_iInUse > m_iMaxInUse)
        m_iMaxInUse = m_iInUse;
    return &entry.payload;
}

void CPendingDatagramPool::GiveBack(SPendingDatagram* pEntry)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    for (int i = 0; i < kEntryCount; ++i) {
        SEntry& entry = m_entries[i];
        // Searching by address yields the index the free list needs, and leaves a foreign or null
        // pointer without effect.
        if (&entry.payload != pEntry)
            continue;
        if (!entry.bInUse)
            return;  // given back twice
        entry.bInUse = false;
        entry.iNext = m_iFirstFree;
        m_iFirstFree = i;
        --m_iInUse;
        return;
    }
}

int CPendingDatagramPool::GetInUse()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_iInUse;
}

int CPendingDatagramPool::GetMaxInUse()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_iMaxInUse;
}

int CPendingDatagramPool::GetRefusals()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_iRefusals;
}
