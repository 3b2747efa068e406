#pragma once
// A connection over a network: a TCP connection, the reliable UDP stream or
// a secure wrapper around one of them. Slots follow IConnection's.
#include <cstdint>

#include "core/io/Connection.h"

class IConnectionProtocolManagement;

class IInternetConnection : public IConnection {
public:
    // The local address the connection is bound to; empty while unbound and
    // not connected.
    virtual const char* GetAddress() = 0;
    // The local port; 0 when there is none.
    virtual int GetPort() = 0;
    // The local address to bind to on the next connect; null is empty (any).
    virtual void SetAddress(const char* szAddress) = 0;
    // The network interface the connection belongs to, for name
    // resolution on it; null is empty.
    virtual void SetInterfaceName(const wchar_t* wszName) = 0;
    // Closes any previous socket and starts connecting. True when connected
    // or under way (the outcome comes as event 1 or 4), false when it failed
    // at once. A host that is not a dotted address is resolved only when
    // bAllowNameResolution is true.
    virtual bool Connect(const char* szHost, bool bAllowNameResolution, int iPort,
                         IConnectionProtocolManagement* pOwner) = 0;
    // True when no input or output happened for more than that time; at
    // once for 0 or less.
    virtual bool IsIdleFor(int64_t iMicroseconds) = 0;
};
