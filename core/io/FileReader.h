#pragma once
// Reading side of the file interfaces: disk files, memory blocks and gzip
// streams all read through it. The interfaces carry no reference count and
// are never deleted through; their objects belong to whoever made them.
#include <cstdint>

class IFileReader {
public:
    // Up to iSize bytes; the number read (0 or less when nothing was).
    virtual int Read(void* pBuffer, int iSize) = 0;
    // Position from the start of the file.
    virtual bool Seek(int64_t iPosition) = 0;
    virtual int64_t Tell() = 0;

protected:
    ~IFileReader() = default;
};
