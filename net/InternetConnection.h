#pragma once
// A connection over a network: a TCP connection, the reliable UDP stream or
// a secure wrapper around one of them. Slots follow IConnection's.
#include <cstdint>

#include "core/io/Connection.h"
#include "net/SharedBlock.h"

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

    // Sends iLength bytes of a shared block from iOffset, as Send does (the
    // completion gets pBlock->Data() + iOffset), but may keep a reference
    // in place of a copy and hold the bytes back until this thread's output
    // pass ends (net/OutputPass.h). The block must stay unchanged. This
    // default copies.
    virtual int SendShared(CSharedBlock* pBlock, int iOffset, int iLength, IDataTransportHandler* pHandler)
    {
        if (pBlock == nullptr || iOffset < 0 || iLength < 1 || iOffset > pBlock->Size() - iLength)
            return 0;
        return Send(pBlock->Data() + iOffset, iLength, pHandler);
    }
    // Send, copied, that may wait for the end of the thread's output pass
    // as SendShared does.
    virtual int SendCoalesced(const void* pData, int iLength, IDataTransportHandler* pHandler)
    {
        return Send(pData, iLength, pHandler);
    }
    // True while queued bytes wait for the socket to take more: a writable
    // event will follow. Bytes held back for the pass's end do not count.
    virtual bool IsWaitingForWritable() { return GetCurrentWriteQueueLength() > 0; }
};
