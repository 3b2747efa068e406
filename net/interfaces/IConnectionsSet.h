#pragma once
// What the network side calls of the relay core's registry of connection
// contexts: closing whatever used a local address that is gone. The relay
// core implements it; the network side only holds a pointer.

class INetworkConnectionsProvider;

class IConnectionsSet {
public:
    // Disconnects and removes every context of the provider whose local
    // address text equals the given one exactly; how many it closed.
    virtual int DisconnectByLocalAddress(INetworkConnectionsProvider* pProvider, const char* szLocalAddress) = 0;

protected:
    ~IConnectionsSet() = default;
};
