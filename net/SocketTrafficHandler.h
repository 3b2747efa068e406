#pragma once
// A socket object as the socket traffic listener serves it: a TCP
// connection, a listening server, a datagram listener. The listener holds a
// reference to it while it is registered.
#include "core/Sticky.h"
#include "platform/Sockets.h"

// GetWaitEvents.
enum : int {
    SOCKET_WAIT_NONE = 0,  // not to be waited on in this pass
    SOCKET_WAIT_INPUT = 1,
    SOCKET_WAIT_OUTPUT = 2,
    SOCKET_WAIT_BOTH = 3,
};

class ISocketTrafficHandler : public virtual ISticky {
public:
    // Called with the listener's lock held: quick, and never calling the
    // listener.
    virtual int GetWaitEvents() = 0;
    // The socket, also the handler's key in the listener; same rule.
    virtual SOCKET GetSocket() = 0;

    // The rest run on a polling thread without the listener's lock, so they
    // may add and remove handlers, themselves included.
    // Readable (or a connection to accept). The result is the handler's own
    // work item for ProcessInput, null when there is nothing more to do.
    virtual void* HandleInput() = 0;
    // Right after HandleInput, with its result (null included), for work
    // done after leaving the handler's own lock.
    virtual void ProcessInput(void* pWork) = 0;
    // Writable; also a pending connect that completed.
    virtual void HandleOutput() = 0;
    // An error, hang-up or invalid state was reported.
    virtual void HandleError() = 0;
};
