#pragma once
// Writing side of a byte stream: the sink of recorders, players, encoders
// and decoders.
#include "core/Sticky.h"

class IStreamWriter : public virtual ISticky {
public:
    // The number of bytes accepted, which may be less than iLength.
    virtual int Write(const void* pData, int iLength) = 0;
    // No more bytes will be written.
    virtual void EndOfStream() = 0;
};
