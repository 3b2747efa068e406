/*
 * Walks a tar source header by header to find a member by name. FindMember rewinds the source,
 * loads a block into m_header, takes the size from ReadTarMemberSize and jumps over the padded
 * data to the next header. On a match the source stands at the member's first byte, so Read just
 * passes calls on. SetSource must come first.
 */
#include "recording/transfer/TarArchive.h"

#include <cstring>

#include "core/io/FileReader.h"

namespace {

constexpr uint64_t kMaxMemberEnd = uint64_t(1) << 63;

}  // namespace

bool ReadTarMemberSize(const uint8_t* pHeader, uint64_t& size)
{
    uint64_t value = 0;
    if ((pHeader[124] & 0x80) != 0) {
        for (int i = 128; i < 136; ++i)
            value = (value << 8) | pHeader[i];
    } else {
        for (int i = 124; i < 136; ++i) {
            const uint8_t ch = pHeader[i];
            if (ch == 0 || ch == ' ' || ch < '0' || ch > '7')
                break;
            // Twelve octal digits hold at most 36 bits: no overflow.
            value = (value << 3) | static_cast<uint64_t>(ch - '0');
        }
    }
    if (value >= kMaxMemberEnd)
        return false;
    size = value;
    return true;
}

CTarArchive::CTarArchive()
{
    std::memset(m_header, 0, sizeof(m_header));
}

bool CTarArchive::SetSource(IFileReader* pSource)
{
    Close();
    m_pSource = pSource;
    return true;
}

void CTarArchive::Close()
{
    m_pSource = nullptr;
}

int CTarArchive::Read(void* pBuffer, int iSize)
{
    if (m_pSource == nullptr)
        return -1;
    return m_pSource->Read(pBuffer, iSize);
}

bool CTarArchive::ReadHeader()
{
    int got = 0;
    // One read may return less than asked, so reads repeat until the block is full; an end or
    // error before that fails.
    while (got < kTarBlockSize) {
        const int n = m_pSource->Read(m_header + got, kTarBlockSize - got);
        if (n <= 0)
            return false;
        got += n;
    }
    return true;
}

bool CTarArchive::FindMember(const char* szName, uint64_t& size)
{
    if (m_pSource == nullptr || !m_pSource->Seek(0) || !ReadHeader())
        return false;
    uint64_t position = kTarBlockSize;
    for (;;) {
        uint64_t memberSize = 0;
        if (!ReadTarMemberSize(m_header, memberSize))
            return false;
        // A name may fill its 100 bytes with no NUL, so the compare stops there.
        if (std::strncmp(reinterpret_cast<const char*>(m_header), szName, 100) == 0) {
            size = memberSize;
            return true;
        }
        // Both terms are below 2^63, so the sum cannot wrap.
        const uint64_t padded = (memberSize + kTarBlockSize - 1) / kTarBlockSize * kTarBlockSize;
        if (padded > kMaxMemberEnd - position - kTarBlockSize)
            return false;
        // Data takes whole blocks: a 513-byte member moves the position on by 1024.
        position += padded;
        if (!m_pSource->Seek(static_cast<int64_t>(position)) || !ReadHeader())
            return false;
        position += kTarBlockSize;
    }
}
