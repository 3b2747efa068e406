// An archive's bytes searched for a member name: every header is read, sized
// and skipped; the search must end without reading outside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "recording/tests/ChunkedMemoryReader.h"
#include "recording/transfer/TarArchive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
    CChunkedMemoryReader source(std::string(reinterpret_cast<const char*>(pData), size));
    CTarArchive archive;
    archive.SetSource(&source);
    uint64_t memberSize = 0;
    if (archive.FindMember("partitions.txt", memberSize)) {
        if (memberSize >= (uint64_t(1) << 63) || source.Tell() % kTarBlockSize != 0)
            std::abort();
        char buffer[101];
        const int n = archive.Read(buffer, 100);
        if (n > 100)
            std::abort();
    }
    return 0;
}
