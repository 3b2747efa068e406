#pragma once
// A stream writer that turns what it is given into another stream, which it
// writes to its output.
#include "core/io/StreamWriter.h"

class IStreamProcessor : public IStreamWriter {
public:
    // Takes a reference to the new output and releases the old one; null
    // detaches it. Once this returns, the old output gets no further call.
    virtual void SetOutput(IStreamWriter* pOutput) = 0;
};
