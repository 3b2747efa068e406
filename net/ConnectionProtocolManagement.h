#pragma once
// The single event entry of a connection's owner. Transports call it on
// the thread that runs the operation causing the event, without their own
// lock, and without adding a reference to the connection.

class IInternetConnection;
class INetworkConnectionsProvider;

// Connection events.
enum : int {
    CONNECTION_EVENT_CONTEXT_REQUESTED = 0,  // raised by no transport here
    CONNECTION_EVENT_CONNECTED = 1,          // also the first event of an accepted connection
    CONNECTION_EVENT_READABLE = 2,
    CONNECTION_EVENT_WRITABLE = 3,           // the send queue drained
    CONNECTION_EVENT_CLOSED = 4,             // the transport has closed its socket already
    CONNECTION_EVENT_ACCEPTED = 5,           // raised by no transport here
};

class IConnectionProtocolManagement {
public:
    // The texts are valid only during the call. szRemoteHost is what the
    // connection was asked to reach (the peer's dotted address when
    // accepted), szRemoteAddress the dotted address used. pProvider made the
    // connection. The result is not used by the transports.
    virtual int ManageConnectionProtocol(bool bIncoming, const char* szRemoteHost, const char* szRemoteAddress,
                                         int iRemotePort, const char* szLocalAddress, int iLocalPort,
                                         IInternetConnection* pConnection, int iEvent,
                                         INetworkConnectionsProvider* pProvider) = 0;

protected:
    ~IConnectionProtocolManagement() = default;
};
