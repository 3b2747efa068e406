#pragma once
// The relay core's hand-out of binary packets from its pool, as the
// transports below it call it. Every packet handed out has status "Lock"
// and the asked type.
struct SBinaryPacketFields;

class IBinaryPacketsAllocator {
public:
    // Null when neither a free nor a reusable reserved packet is left.
    virtual SBinaryPacketFields* AllocateBinaryPacket(int iType) = 0;
    // All count packets or none.
    virtual bool AllocateMultipleBinaryPackets(int iCount, SBinaryPacketFields** ppPackets, int iType) = 0;
    virtual int GetFreeBinaryPacketsCount() = 0;

protected:
    ~IBinaryPacketsAllocator() = default;
};
