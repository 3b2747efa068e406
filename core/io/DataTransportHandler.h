#pragma once
// A transport's report that it has finished with a block it was given.
// No reference count: implementers live as long as their owners hold them,
// and a transport never adds references. The slot order is part of the
// plug-in interface.

// Completion results (the third argument of OnTransported).
enum : int {
    TRANSPORT_RESULT_SENT = 0,              // all bytes handed to the network (or written)
    TRANSPORT_RESULT_SHORT_WRITE = 1,       // a file took fewer bytes than asked
    TRANSPORT_RESULT_DROPPED = -787,        // the connection closed before the block was sent
    TRANSPORT_RESULT_NOTHING_SENT = -789,   // the datagram send returned 0 for a non-empty block
    TRANSPORT_RESULT_NO_DESTINATION = -797, // no destination address known yet
    // A positive value other than 1 is the errno of the failed send.
};

class IDataTransportHandler {
public:
    // pData is the pointer the transport was given; iByteCount the bytes
    // handed over. Called exactly once per accepted block, never under a
    // lock of the transport. The transports do not use the result.
    virtual bool OnTransported(const void* pData, int iByteCount, int iResult) = 0;

protected:
    ~IDataTransportHandler() = default;
};
