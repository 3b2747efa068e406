#pragma once
// The fixed set of entries that carry a packet session's message packets
// while they are queued, sent and acknowledged. Taken in ring order: the
// entry after the last one taken must be free, so a queue never overtakes
// its own oldest message.
#include <cstdint>

#include "core/io/MemBlockPtr.h"
#include "net/packets/BinaryPacketFields.h"

struct SMessagePacketEntry {
    SMessagePacketEntry* pNext = nullptr;
    bool bInUse = false;
    // With the transport: the completion has not come back yet.
    bool bSending = false;
    // The packet must be built, or only its header rewritten.
    bool bBuild = false;
    bool bRebuild = false;
    uint32_t dwFlags = 0;
    // The number of the current fragment.
    uint32_t dwPacketNumber = 0;
    int iTotalLength = 0;
    int iRemainingLength = 0;
    // 0 while the next fragment has not been cut.
    int iFragmentLength = 0;
    int iPosition = 0;
    CMemBlockPtr block;  // the compressed message
    SBinaryPacketFields packet;
};

class CMessagePacketEntries {
public:
    static constexpr int kEntries = 20;

    // The entry at the ring position, or null when it is still in use (the
    // failure is counted).
    SMessagePacketEntry* Take();
    void Give(SMessagePacketEntry* pEntry);
    // Every entry free again.
    void Clear();
    int CountInUse() const { return m_iInUse; }
    int GetHighestInUse() const { return m_iHighestInUse; }
    int GetFailures() const { return m_iFailures; }

private:
    SMessagePacketEntry m_entries[kEntries];
    int m_iNext = 0;
    int m_iInUse = 0;
    int m_iHighestInUse = 0;
    int m_iFailures = 0;
};
