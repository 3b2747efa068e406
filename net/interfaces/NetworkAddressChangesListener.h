#pragma once
// An object that wants to hear about local addresses (the global time
// client, the relay core's automatic outgoing connections). The texts are
// valid only during the call.
#include "core/io/Connection.h"

class INetworkConnectionsProvider;

class INetworkAddressChangesListener : public IDisconnectable {
public:
    // A local address became available (also once per existing address
    // when a listener asks for a replay).
    virtual void HandleNewNetworkAddress(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                                         int iType, int iPriority, const char* szAddress) = 0;
    // A local address was lost; told before the connections that used it
    // are closed.
    virtual void HandleLostLocalAddress(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                                        int iType, int iPriority, const char* szAddress) = 0;
};
