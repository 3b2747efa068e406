#pragma once
// One-shot compression in the zlib format (RFC 1950) for compressed
// messages. Results are zlib's codes.
class CMemBlockPtr;

// Compresses at level 1 into the caller's buffer; iOutputSize gives its room
// and receives the compressed length. 1 when the room did not suffice.
int DeflateBuffer(void* pOutput, int& iOutputSize, const void* pInput, int iInputSize);

// Decompresses into the block, which grows by doubling from at least the
// input's size, but never beyond iMaxOutputSize bytes of output: a small
// hostile input cannot take all memory. iOutputSize receives the length
// (the block's size is its capacity). -1 when the block cannot grow or the
// output would exceed the limit. Input that ends without the stream's end
// gives what it produced.
int InflateToBuffer(const void* pInput, int iInputSize, CMemBlockPtr& output, int& iOutputSize,
                    int iMaxOutputSize = 1 << 20);
