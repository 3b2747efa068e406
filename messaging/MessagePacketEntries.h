#pragma once
// The fixed set of entries that carry a packet session's message packets
// while they are queued, sent and acknowledged.
#include <cstdint>
#include <vector>

struct SMessagePacketEntry {
    SMessagePacketEntry* pNext = nullptr;
    bool bInUse = false;
    bool bSending = false;
    uint32_t dwPacketNumber = 0;
    uint32_t dwFlags = 0;
    std::vector<uint8_t> data;
};

class CMessagePacketEntries {
public:
    static constexpr int kEntries = 20;

    // A free entry, or null when all are in use.
    SMessagePacketEntry* Take();
    void Give(SMessagePacketEntry* pEntry);
    // Every entry free again.
    void Clear();
    int CountInUse() const;

private:
    SMessagePacketEntry m_entries[kEntries];
};
