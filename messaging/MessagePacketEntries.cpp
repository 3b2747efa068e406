#include "messaging/MessagePacketEntries.h"

SMessagePacketEntry* CMessagePacketEntries::Take()
{
    for (SMessagePacketEntry& entry : m_entries) {
        if (!entry.bInUse) {
            entry = SMessagePacketEntry();
            entry.bInUse = true;
            return &entry;
        }
    }
    return nullptr;
}

void CMessagePacketEntries::Give(SMessagePacketEntry* pEntry)
{
    if (pEntry != nullptr)
        *pEntry = SMessagePacketEntry();
}

void CMessagePacketEntries::Clear()
{
    for (SMessagePacketEntry& entry : m_entries)
        entry = SMessagePacketEntry();
}

int CMessagePacketEntries::CountInUse() const
{
    int n = 0;
    for (const SMessagePacketEntry& entry : m_entries)
        n += entry.bInUse ? 1 : 0;
    return n;
}
