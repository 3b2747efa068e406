/*
 * Keeps packets in slots and finds a slot again from the packet's address, so callers hold plain
 * packet pointers. The wanted and the present number of slots are separate, because a change of
 * size waits until no packet is out.
 */
#pragma once
// A fixed set of binary packets with their storage: receiving, relaying and
// sending take and return packets without allocating.
#include <cstdint>
#include <memory>

#include "core/MutualExclusion.h"
#include "net/packets/BinaryPacketFields.h"

class IXMLLogger;

// Storage bytes per packet; also the distance between the blocks of neighbouring slots.
constexpr int kPooledPacketSize = 1600;

class CBinaryPacketsPool {
public:
    explicit CBinaryPacketsPool(int iNumPackets);
    ~CBinaryPacketsPool();
    CBinaryPacketsPool(const CBinaryPacketsPool&) = delete;
    CBinaryPacketsPool& operator=(const CBinaryPacketsPool&) = delete;

    SBinaryPacketFields* GetAvailablePacket();
    int GetMultipleAvailablePackets(int iMinimum, int iCount, SBinaryPacketFields** ppPackets);
    void ReturnPacket(SBinaryPacketFields* pPacket);
    int ReturnAllMarkedPackets();
    void SetNumPackets(int iNumPackets);

    int GetNumAvailable();
    int GetNumUsed();
    int GetMaxUsed();
    int GetCapacity();
    int GetFailures();
    int GetStorageSize();

    int WriteTextDump(char* pBuffer, int iSize);
    int WriteHTMLDump(char* pBuffer, int iSize);
    void LogPackets(IXMLLogger* pLogger);

private:
    // The links are slot indexes, not pointers; -1 means no neighbour, or a slot that is handed
    // out.
    struct SSlot {
        int iPrevious = -1;
        int iNext = -1;
        // Tells whether the slot is off the free list, independently of the packet's own status.
        bool bInUse = false;
        SBinaryPacketFields packet;
    };

    bool Rebuild();
    SBinaryPacketFields* TakeHead();  // under the lock
    void PushFree(int iSlot);         // under the lock
    int SlotOf(const SBinaryPacketFields* pPacket) const;
    // The smaller number, so slots beyond a pending smaller size are not listed.
    int ListedCount() const { return m_iRequested < m_iCapacity ? m_iRequested : m_iCapacity; }

    CMutualExclusion m_lock;
    int m_iRequested = 0;
    int m_iCapacity = 0;
    // First free slot, -1 when none is free.
    int m_iHead = -1;
    int m_iUsed = 0;
    int m_iMaxUsed = 0;
    int m_iFailures = 0;
    std::unique_ptr<SSlot[]> m_pSlots;
    uint8_t* m_pStorage = nullptr;
    int m_iStorageSize = 0;
};
