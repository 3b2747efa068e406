#pragma once
// A listening TCP server. Disconnect stops listening and closes the socket.
#include "core/io/Connection.h"

class IConnectionsListener : public IDisconnectable {
public:
    // The port listened on; -1 when not listening.
    virtual int GetPort() = 0;
};
