#pragma once
// The connection interfaces every transport is used through: a TCP
// connection, an accepted one, the reliable UDP stream, a secure wrapper or
// a stored file. The slot order is part of the plug-in interface and does
// not change. ISticky is the shared virtual base, so an object that
// implements several of these has one count.
#include <cstdint>

#include "core/Sticky.h"
#include "core/io/DataTransportHandler.h"

// GetConnectionState.
enum : int {
    CONNECTION_STATE_DISCONNECTED = 1,  // no socket, closed, or a failed connect
    CONNECTION_STATE_CONNECTING = 2,    // name resolution, connect or start exchange
    CONNECTION_STATE_CONNECTED = 3,
};

// GetReadQueueState.
enum : int {
    READ_QUEUE_STATE_NONE = 0,     // no read state yet (connecting)
    READ_QUEUE_STATE_CLOSED = 2,   // no more input will come
    READ_QUEUE_STATE_EMPTY = 3,    // open, nothing to read now
    READ_QUEUE_STATE_WAITING = 4,  // input is waiting to be read
};

// Reconnect.
enum : int {
    RECONNECT_STARTED = 0,  // started, or completed at once
    RECONNECT_FAILED = 1,
    RECONNECT_IMPOSSIBLE = 2,  // no remote address or port, accepted, or nothing to reopen
};

class IDisconnectable : public virtual ISticky {
public:
    // Closes the object's network resources; the object stays usable for a
    // later reconnect where its kind allows. Idempotent.
    virtual void Disconnect() = 0;
};

class ILink : public IDisconnectable {
public:
    // Bytes queued and not yet handed to the network, the transport's own
    // per-block bookkeeping included.
    virtual int GetCurrentWriteQueueLength() = 0;
};

class IConnection : public ILink {
public:
    // Queues or sends the bytes; the number accepted (the length, or 0 when
    // not connected or without room). The completion reaches the handler,
    // when given, exactly once with the same data pointer.
    virtual int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) = 0;
    // Up to iMaxLength received bytes; 0 when nothing is there, when the
    // maximum is not positive, or when the read found the peer closed.
    virtual int Receive(void* pBuffer, int iMaxLength) = 0;
    // A CONNECTION_STATE_* value; may advance a time-out.
    virtual int GetConnectionState() = 0;
    // Closes and opens again towards the same peer with the same owner; a
    // RECONNECT_* value.
    virtual int Reconnect() = 0;
    // A READ_QUEUE_STATE_* value.
    virtual int GetReadQueueState() = 0;
    // Bytes Receive can deliver at once; 0 when not connected.
    virtual int GetAvailableReadQueueSize() = 0;
    // Bytes one Send can take now; 0 when not connected; -1 without limit.
    virtual int GetAvailableWriteQueueLength() = 0;
    // The largest block one Send can ever take; -1 without limit.
    virtual int GetMaxWriteQueueLength() = 0;
    // Raw clock ticks the oldest unsent block has waited; 0 when none waits.
    virtual int64_t GetOutputQueueDelayTime() = 0;
};
