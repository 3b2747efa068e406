// Binary frames of a peer: markers, lengths, packets, texts and zlib bodies.
#include "messaging/fuzz/LinkReaderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
    FeedLinkReader(ConnectionFormatBinary, pData, size);
    return 0;
}
