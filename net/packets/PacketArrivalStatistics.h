#pragma once
// Arrival figures of a numbered packet flow, kept by the messaging
// connection of a peer.
#include <cstddef>
#include <cstdint>

struct SPacketArrivalStatistics {
    uint32_t dwSpare = 0;
    int iArrived = 0;
    int iMissing = 0;
    int iHighest = 0;
    uint64_t qwFirstTime = 0;  // microseconds
    uint64_t qwLastTime = 0;
    uint64_t qwDataBytes = 0;

    void Clear() { *this = SPacketArrivalStatistics(); }
    void Merge(const SPacketArrivalStatistics& other);
    // Bytes written (FormatText's result).
    int Format(char* szBuffer, size_t size) const;
};
