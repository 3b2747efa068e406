#pragma once
// Finds a member of a TAR archive (512-byte headers, data padded to 512
// bytes) by name and reads its bytes from a seekable source, such as a gzip
// stream.
#include <cstdint>

class IFileReader;

constexpr int kTarBlockSize = 512;

// The member size of one header: base-256 (bytes 128 to 135, big-endian)
// when the top bit of byte 124 is set, else the octal digits from byte 124
// up to the first NUL or blank (at most 12). False when it is 2^63 or more.
bool ReadTarMemberSize(const uint8_t* pHeader, uint64_t& size);

class CTarArchive {
public:
    CTarArchive();
    CTarArchive(const CTarArchive&) = delete;
    CTarArchive& operator=(const CTarArchive&) = delete;

    // The source must outlive its use here.
    bool SetSource(IFileReader* pSource);
    // True with the member's size when a header names it; the source then
    // stands at the member's data. False on a failed seek or short header
    // read (also the end of the source), or a size that would run past
    // 2^63.
    bool FindMember(const char* szName, uint64_t& size);
    // One read of the source at its position; -1 without a source.
    int Read(void* pBuffer, int iSize);
    void Close();

private:
    bool ReadHeader();

    IFileReader* m_pSource = nullptr;
    uint8_t m_header[kTarBlockSize];
};
