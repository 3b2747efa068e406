#pragma once
// What a secure packet session calls on its owner: the link below it, the
// reader of decoded bytes and the log. The session calls it only from
// inside its own operations, on the caller's thread.

class IDataTransportHandler;

class ISecureSessionHandler {
public:
    // Sends one finished packet on the link. pCompletion must receive the
    // link's OnTransported exactly once when the link takes the bytes; the
    // link's own result comes back: the bytes it accepted, 0 or less when it
    // took none (then no completion comes). bControl marks handshake packets,
    // repeated control packets and flushed queued blocks.
    virtual int SendRawData(const void* pData, int iLength, IDataTransportHandler* pCompletion, bool bControl) = 0;
    // A block of decoded caller bytes; the length may be 0.
    virtual void DeliverData(const void* pData, int iLength) = 0;
    // The session goes on.
    virtual void ReportInfo(const wchar_t* wszText) = 0;
    // The operation in progress is abandoned; the owner fails the link.
    virtual void ReportError(const wchar_t* wszText) = 0;

protected:
    ~ISecureSessionHandler() = default;
};
