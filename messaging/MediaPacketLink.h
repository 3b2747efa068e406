#pragma once
// What the media streams use of the messaging link a packet came with or a
// resend goes to.
#include "core/Sticky.h"

class IDataTransportHandler;
struct SBinaryPacketFields;

class IMediaPacketLink : public virtual ISticky {
public:
    // False once the link was disconnected or released.
    virtual bool IsActive() = 0;
    // Media arrive as plain datagrams: a datagram sender and no reliable
    // packet stream. Only such links are asked for missing packets.
    virtual bool CarriesPlainDatagrams() = 0;
    // Resent media and file blocks may be sent now.
    virtual bool CanSendFileData() = 0;
    // True when the whole packet was sent; the handler is completed once
    // either way. A packet that is its own handler may stand for several
    // sends: its sender sets the pending count before the first of them.
    virtual bool SendPacketWithHandler(SBinaryPacketFields* pPacket, IDataTransportHandler* pHandler) = 0;
};
