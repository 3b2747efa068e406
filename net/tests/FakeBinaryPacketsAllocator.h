/*
 * Hands out packets from a private pool, one at a time or as a group, and marks each with the
 * locked status and the requested type before the caller gets it. An empty pool gives a null
 * pointer for a single packet.
 */
#pragma once
// A stand-in for the relay core's packet hand-out over a pool of its own,
// without the reuse of reserved media packets.
#include "net/packets/BinaryPacketsAllocator.h"
#include "net/packets/BinaryPacketsPool.h"

class CFakeBinaryPacketsAllocator : public IBinaryPacketsAllocator {
public:
    explicit CFakeBinaryPacketsAllocator(int iNumPackets = 64) : m_pool(iNumPackets) {}

    SBinaryPacketFields* AllocateBinaryPacket(int iType) override
    {
        SBinaryPacketFields* pPacket = m_pool.GetAvailablePacket();
        if (pPacket != nullptr)
            Hand(pPacket, iType);
        return pPacket;
    }
    bool AllocateMultipleBinaryPackets(int iCount, SBinaryPacketFields** ppPackets, int iType) override
    {
        // Anything but the full count is a failure, and then no packet is marked.
        if (m_pool.GetMultipleAvailablePackets(iCount, iCount, ppPackets) != iCount)
            return false;
        for (int i = 0; i < iCount; ++i)
            Hand(ppPackets[i], iType);
        return true;
    }
    int GetFreeBinaryPacketsCount() override { return m_pool.GetNumAvailable(); }

    CBinaryPacketsPool& Pool() { return m_pool; }

private:
    static void Hand(SBinaryPacketFields* pPacket, int iType)
    {
        pPacket->m_iPoolStatus.store(BPS_LOCK);
        pPacket->m_bptPacketType = iType;
    }

    CBinaryPacketsPool m_pool;
};
