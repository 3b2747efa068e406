// XML messages of a peer on a stream, with payloads after zero bytes.
#include "messaging/fuzz/LinkReaderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
    FeedLinkReader(ConnectionFormatXml, pData, size);
    return 0;
}
