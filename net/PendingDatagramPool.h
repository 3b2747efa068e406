#pragma once
// The few datagrams a datagram listener has received into lent packets and
// not yet parsed: the hand-over from its input step (under its lock) to its
// processing step (without). Entries come from a fixed free list; a request
// beyond it is refused and counted. Its own lock, because entries come back
// without the listener's.
#include <netinet/in.h>

#include <cstdint>

#include "core/MutualExclusion.h"

class IReturnablePacket;

struct SPendingDatagram {
    sockaddr_in sender;
    int iSenderLength;
    int32_t iLength;  // the received length; below 1 when nothing came
    uint8_t* pBuffer;
    IReturnablePacket* pPacket;  // owns the buffer
};

class CPendingDatagramPool {
public:
    static constexpr int kEntryCount = 5;

    CPendingDatagramPool();
    CPendingDatagramPool(const CPendingDatagramPool&) = delete;
    CPendingDatagramPool& operator=(const CPendingDatagramPool&) = delete;

    // A free entry, or null (counted as refused).
    SPendingDatagram* Take();
    // An entry of this pool back to the free list; others are ignored.
    void GiveBack(SPendingDatagram* pEntry);

    int GetInUse();
    int GetMaxInUse();
    int GetRefusals();

private:
    struct SEntry {
        int iNext;  // the next free index, -1 at the end
        bool bInUse;
        SPendingDatagram payload;
    };

    CMutualExclusion m_lock;
    SEntry m_entries[kEntryCount];
    int m_iFirstFree = 0;
    int m_iInUse = 0;
    int m_iMaxInUse = 0;
    int m_iRefusals = 0;
};
