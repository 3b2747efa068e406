#pragma once
// Writing at a given position without moving the current one.
#include <cstdint>

class IRandomPositionWriter {
public:
    // True only when all iSize bytes were written at iPosition.
    virtual bool WriteAt(int64_t iPosition, int iSize, const void* pData) = 0;

protected:
    ~IRandomPositionWriter() = default;
};
