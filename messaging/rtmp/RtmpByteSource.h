#pragma once
// Where the RTMP readers take their bytes from: the context's connection
// reader, or memory in tests.

class IRtmpByteSource {
public:
    // Up to iCount bytes into pDestination; 0 when none are there now,
    // negative on a read error.
    virtual int Read(void* pDestination, int iCount) = 0;

protected:
    virtual ~IRtmpByteSource() = default;
};
