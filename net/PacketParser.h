#pragma once
// The owner of a datagram receiver: it gets every received datagram and
// may lend the buffer the next one is received into. Not counted.
#include <cstdint>

class IPacketsReceiver;
class INetworkConnectionsProvider;
class IReturnablePacket;

class IPacketParser {
public:
    // One datagram. With a packet, the data lies in its buffer and the
    // parser takes it over (and gives it back when done); without one, the
    // data lies in the receiver's buffer and is valid during the call only.
    // The result is not used.
    virtual int ParsePacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                            const char* szSenderAddress, int iSenderPort, const uint8_t* pData, int iLength,
                            IReturnablePacket* pPacket) = 0;
    // Lends a buffer for the next datagram: *piSize holds the receiver's
    // default (4096) on entry and the buffer's size on return. Null: the
    // receiver uses its own buffer.
    virtual IReturnablePacket* AllocatePacket(uint8_t** ppBuffer, int* piSize) = 0;

protected:
    ~IPacketParser() = default;
};
