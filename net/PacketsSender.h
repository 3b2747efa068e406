#pragma once
// Sends datagrams to one destination. Disconnect closes the sender's
// socket, or drops its share of a receiver's socket.
#include "core/io/Connection.h"
#include "core/io/DataTransportHandler.h"

// A datagram with a destination of its own: a dotted address and a port.
struct SAddressedDatagram {
    const char* szAddress = nullptr;
    int iPort = 0;
    const void* pData = nullptr;
    int iLength = 0;
};

class IPacketsSender : public IDisconnectable {
public:
    // Where datagrams go; true when the destination address is known now.
    virtual bool SetDestination(const char* szHost, bool bAllowNameResolution, bool bBroadcast, int iPort) = 0;
    // One datagram; the completion is reported before returning. The byte
    // count of the send: 0 without a known destination, -1 on a socket
    // error. pReserved is null.
    virtual int Send(const void* pData, int iLength, IDataTransportHandler* pHandler, void* pReserved) = 0;
    // The dotted destination address; empty until known.
    virtual const char* GetDestinationAddress() = 0;
    // The local port of the sender's socket.
    virtual int GetPort() = 0;
    // A socket and a known destination address.
    virtual bool IsReady() = 0;
    // Each datagram to its own destination; the number sent whole. The
    // destination may be left at any of theirs. A sender may hand them to
    // the system in fewer calls.
    virtual int SendEach(const SAddressedDatagram* pDatagrams, int iCount)
    {
        int iSent = 0;
        for (int i = 0; i < iCount; ++i) {
            const SAddressedDatagram& datagram = pDatagrams[i];
            if (SetDestination(datagram.szAddress, false, false, datagram.iPort) &&
                Send(datagram.pData, datagram.iLength, nullptr, nullptr) == datagram.iLength)
                ++iSent;
        }
        return iSent;
    }
};
