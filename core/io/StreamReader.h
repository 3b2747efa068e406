#pragma once
// Reading side of a byte stream that passes between threads.
#include "core/Sticky.h"

class IStreamReader : public virtual ISticky {
public:
    // Copies at most iMaximum bytes; blocks until at least iMinimum bytes
    // were copied or the stream has ended. The number copied.
    virtual int Read(void* pBuffer, int iMinimum, int iMaximum) = 0;
    // Whether reading can still return bytes.
    virtual bool IsReadable() = 0;
};
