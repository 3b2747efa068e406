#pragma once
// A payload that a packet keeps outside its own buffer; the transport sends
// it right after the packet's bytes.

class ITrailingBuffersProvider {
public:
    virtual bool GetTrailingBuffer(int iIndex, const void*& pData, int& iLength) = 0;

protected:
    ~ITrailingBuffersProvider() = default;
};
