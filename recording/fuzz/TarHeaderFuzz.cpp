// An archive's bytes searched for a member name: every header is read, sized
// and skipped; the search must end without reading outside the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/io/FileReader.h"
#include "recording/transfer/TarArchive.h"

namespace {

class CBytesReader final : public IFileReader {
public:
    CBytesReader(const uint8_t* pData, size_t size) : m_bytes(pData, pData + size) {}
    int Read(void* pBuffer, int iSize) override
    {
        const size_t n = std::min(m_bytes.size() - m_position, static_cast<size_t>(iSize));
        std::memcpy(pBuffer, m_bytes.data() + m_position, n);
        m_position += n;
        return static_cast<int>(n);
    }
    bool Seek(int64_t iPosition) override
    {
        if (iPosition < 0 || static_cast<uint64_t>(iPosition) > m_bytes.size())
            return false;
        m_position = static_cast<size_t>(iPosition);
        return true;
    }
    int64_t Tell() override { return static_cast<int64_t>(m_position); }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_position = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
    CBytesReader source(pData, size);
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
