#pragma once
// Bytes and datagrams of one path, in total and per period. The users
// decide what a datagram is and when a period closes.
#include <cstdint>

struct STrafficCounter {
    uint64_t qwTotalBytes = 0;
    uint64_t qwTotalPackets = 0;
    uint32_t dwPeriodBytes = 0;
    uint32_t dwPeriodPackets = 0;
    uint32_t dwLastPeriodBytes = 0;
    uint32_t dwLastPeriodPackets = 0;

    void Clear() { *this = STrafficCounter(); }
    // The byte count is sign-extended into the total; returns 1.
    int CountPacket(int iBytes)
    {
        qwTotalBytes += static_cast<uint64_t>(static_cast<int64_t>(iBytes));
        dwPeriodBytes += static_cast<uint32_t>(iBytes);
        ++qwTotalPackets;
        ++dwPeriodPackets;
        return 1;
    }
    // The period's counts become the last period's; the period starts at 0.
    void ClosePeriod()
    {
        dwLastPeriodBytes = dwPeriodBytes;
        dwLastPeriodPackets = dwPeriodPackets;
        dwPeriodBytes = 0;
        dwPeriodPackets = 0;
    }
    // Field by field.
    void Add(const STrafficCounter& other)
    {
        qwTotalBytes += other.qwTotalBytes;
        qwTotalPackets += other.qwTotalPackets;
        dwPeriodBytes += other.dwPeriodBytes;
        dwPeriodPackets += other.dwPeriodPackets;
        dwLastPeriodBytes += other.dwLastPeriodBytes;
        dwLastPeriodPackets += other.dwLastPeriodPackets;
    }
};
