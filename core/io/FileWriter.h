#pragma once
// Writing side of the file interfaces (see core/io/FileReader.h).
#include <cstdint>

class IFileWriter {
public:
    // The number of bytes written.
    virtual int Write(const void* pData, int iSize) = 0;
    // Position from the start of the file.
    virtual bool Seek(int64_t iPosition) = 0;
    virtual bool Flush() = 0;

protected:
    ~IFileWriter() = default;
};
