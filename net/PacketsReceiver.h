#pragma once
// A bound datagram socket that hands what it receives to its parser.
// Disconnect closes the socket.
#include "core/io/Connection.h"

class IPacketsSender;

class IPacketsReceiver : public IDisconnectable {
public:
    // A new sender (count 0) that sends from this receiver's socket, so
    // that answers come back here; the caller takes the first reference.
    virtual IPacketsSender* CreateSender() = 0;
    // The local port; -1 when closed.
    virtual int GetPort() = 0;
    // The address given when opened.
    virtual const char* GetAddress() = 0;
    // The interface name given when opened.
    virtual const wchar_t* GetInterfaceName() = 0;
};
