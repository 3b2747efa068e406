#pragma once
// Turns a 4:2:0 planar picture by quarter turns into a scratch block of its
// own. Each plane is placed and sized from its own line size and rows, so
// decoders that pad the chroma lines beyond half the luma line (a 704-wide
// picture gets 384-byte chroma lines from some) stay inside the block.
#include <cstdint>

#include "core/io/MemBlockPtr.h"

class CPictureRotator {
public:
    // Replaces the three plane pointers and line sizes by the turned
    // picture's (turns 1 and 3 swap width and height). False, with nothing
    // changed, for no turn, for planes too small for the size, or when the
    // scratch block cannot grow.
    bool RotateYUV420P(uint8_t* apPlanes[3], int aLineSizes[3], int32_t width, int32_t height, int32_t iQuarterTurns);
    void Free() { m_scratch.Free(); }

private:
    CMemBlockPtr m_scratch;
};
