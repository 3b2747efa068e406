/*
 * Hands out a packet session's message entries from a fixed ring and takes them back, resetting
 * each entry both ways.
 */
#include "messaging/MessagePacketEntries.h"

namespace {

void Free(SMessagePacketEntry& entry)
{
    entry.pNext = nullptr;
    entry.bInUse = false;
    entry.bSending = false;
    entry.bBuild = false;
    entry.bRebuild = false;
    entry.dwFlags = 0;
    entry.dwPacketNumber = 0;
    entry.iTotalLength = 0;
    entry.iRemainingLength = 0;
    entry.iFragmentLength = 0;
    entry.iPosition = 0;
    // The block keeps its memory for the next message.
}

}  // namespace

SMessagePacketEntry* CMessagePacketEntries::Take()
{
    SMessagePacketEntry& entry = m_entries[m_iNext];
    // Only the ring position is tried: with entry 0 still out after 20 takes, giving back entry 5
    // does not help.
    if (entry.bInUse || m_iInUse >= kEntries) {
        ++m_iFailures;
        return nullptr;
    }
    Free(entry);
    entry.bInUse = true;
    m_iNext = (m_iNext + 1) % kEntries;
    if (++m_iInUse > m_iHighestInUse)
        m_iHighestInUse = m_iInUse;
    return &entry;
}

void CMessagePacketEntries::Give(SMessagePacketEntry* pEntry)
{
    // A second Give of the same entry must not lower the count again.
    if (pEntry == nullptr || !pEntry->bInUse)
        return;
    Free(*pEntry);
    --m_iInUse;
}

void CMessagePacketEntries::Clear()
{
    for (SMessagePacketEntry& entry : m_entries)
        Free(entry);
    m_iNext = 0;
    m_iInUse = 0;
}
