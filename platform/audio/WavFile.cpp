/*
 * Writes and reads PCM WAV files through C stdio. The writer puts down a fixed 44-byte header with
 * the data size still zero, counts the bytes appended after it, and goes back to patch both size
 * fields when it closes. The reader walks the chunks until it stands at the sample data, and from
 * then on its reads are bounded by the size that chunk declared. Both classes own their FILE,
 * close it on destruction and begin Open by closing whatever was open before.
 */
#include "platform/audio/WavFile.h"

#include <cstring>

namespace {

// Stores the low bytes of the value, least significant first, whatever the host's byte order:
// 44100 (0xAC44) in 2 bytes becomes 44 AC.
void PutLE(uint8_t* p, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetLE(const uint8_t* p, int bytes)
{
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= static_cast<uint32_t>(p[i]) << (8 * i);
    return value;
}

constexpr size_t kHeaderSize = 44;
constexpr WORD kFormatExtensible = 0xFFFE;

} // namespace

CWavFileWriter::~CWavFileWriter()
{
    Close();
}

bool CWavFileWriter::Open(const std::string& path, const WAVEFORMATEX& format)
{
    // The previous file gets its sizes only on closing, so it is finished before the pointer is
    // replaced.
    Close();
    m_pFile = fopen(path.c_str(), "wb");
    if (m_pFile == nullptr)
        return false;
    m_dataBytes = 0;
    uint8_t header[kHeaderSize] = {};
    memcpy(header, "RIFF", 4);
    memcpy(header + 8, "WAVEfmt ", 8);
    PutLE(header + 16, 16, 4);
    PutLE(header + 20, WAVE_FORMAT_PCM, 2);
    PutLE(header + 22, format.nChannels, 2);
    PutLE(header + 24, format.nSamplesPerSec, 4);
    PutLE(header + 28, format.nAvgBytesPerSec, 4);
    PutLE(header + 32, format.nBlockAlign, 2);
    PutLE(header + 34, format.wBitsPerSample, 2);
    memcpy(header + 36, "data", 4);
    // The RIFF size leaves out the first 8 bytes, hence 44 - 8 = 36 for an empty file. The data
    // size at offset 40 stays zero until Close.
    PutLE(header + 4, 36, 4);
    if (fwrite(header, 1, sizeof(header), m_pFile) != sizeof(header)) {
        fclose(m_pFile);
        m_pFile = nullptr;
        return false;
    }
    return true;
}

bool CWavFileWriter::Write(const void* pData, size_t length)
{
    if (m_pFile == nullptr)
        return false;
    if (length == 0)
        return true;
    if (fwrite(pData, 1, length, m_pFile) != length)
        return false;
    m_dataBytes += length;
    return true;
}

bool CWavFileWriter::Close()
{
    if (m_pFile == nullptr)
        return true;
    // Sizes beyond 32 bits cannot be told; the reader then takes the rest of the file.
    const uint32_t data = m_dataBytes > 0xFFFFFFFFull - 36 ? 0xFFFFFFFFu - 36 : static_cast<uint32_t>(m_dataBytes);
    uint8_t size[4];
    bool bOk = true;
    // The cap leaves room for the 36 header bytes, so this sum cannot wrap. With 1000 data bytes,
    // 1036 goes to offset 4 and 1000 to offset 40.
    PutLE(size, data + 36, 4);
    bOk = fseek(m_pFile, 4, SEEK_SET) == 0 && fwrite(size, 1, 4, m_pFile) == 4 && bOk;
    PutLE(size, data, 4);
    bOk = fseek(m_pFile, 40, SEEK_SET) == 0 && fwrite(size, 1, 4, m_pFile) == 4 && bOk;
    // The file is closed even after a failed patch, and fclose counts too, because buffered bytes
    // may only reach the disk here.
    bOk = fclose(m_pFile) == 0 && bOk;
    m_pFile = nullptr;
    return bOk;
}

CWavFileReader::~CWavFileReader()
{
    Close();
}

bool CWavFileReader::Open(const std::string& path)
{
    Close();
    m_pFile = fopen(path.c_str(), "rb");
    if (m_pFile == nullptr)
        return false;
    uint8_t riff[12];
    if (fread(riff, 1, 12, m_pFile) != 12 || memcmp(riff, "RIFF", 4) != 0 || memcmp(riff + 8, "WAVE", 4) != 0) {
        Close();
        return false;
    }
    bool bFormat = false;
    for (;;) {
        uint8_t chunk[8];
        if (fread(chunk, 1, 8, m_pFile) != 8)
            break;
        const uint32_t size = GetLE(chunk + 4, 4);
        if (memcmp(chunk, "fmt ", 4) == 0) {
            uint8_t fmt[40] = {};
            // At most 40 bytes are kept: a block of 18 is read whole, one of 50 leaves 10 to skip
            // below.
            if (size < 16 || fread(fmt, 1, size < sizeof(fmt) ? size : sizeof(fmt), m_pFile) != (size < sizeof(fmt) ? size : sizeof(fmt)))
                break;
            if (size > sizeof(fmt) && fseek(m_pFile, size - sizeof(fmt), SEEK_CUR) != 0)
                break;
            WORD tag = static_cast<WORD>(GetLE(fmt, 2));
            // An extensible header names its sample kind in the sub-format's first two bytes.
            if (tag == kFormatExtensible && size >= 26)
                tag = static_cast<WORD>(GetLE(fmt + 24, 2));
            m_format.wFormatTag = WAVE_FORMAT_PCM;
            m_format.nChannels = static_cast<WORD>(GetLE(fmt + 2, 2));
            m_format.nSamplesPerSec = GetLE(fmt + 4, 4);
            m_format.nAvgBytesPerSec = GetLE(fmt + 8, 4);
            m_format.nBlockAlign = static_cast<WORD>(GetLE(fmt + 12, 2));
            m_format.wBitsPerSample = static_cast<WORD>(GetLE(fmt + 14, 2));
            // The stored tag is PCM regardless, so the tag found in the file is judged here. A
            // refused format does not end the loop; the data chunk is turned down later instead.
            bFormat = tag == WAVE_FORMAT_PCM && m_format.nChannels > 0 && m_format.nBlockAlign > 0;
            // RIFF chunks are padded to an even length, and the size does not count the pad byte.
            if (size % 2 != 0 && fseek(m_pFile, 1, SEEK_CUR) != 0)
                break;
        } else if (memcmp(chunk, "data", 4) == 0) {
            if (!bFormat)
                break;
            // The file now stands at the first sample byte, which is where Read goes on.
            m_remaining = size;
            return true;
        } else if (fseek(m_pFile, static_cast<long>(size) + (size % 2), SEEK_CUR) != 0) {
            break;
        }
    }
    Close();
    return false;
}

size_t CWavFileReader::Read(void* pData, size_t length)
{
    if (m_pFile == nullptr)
        return 0;
    // Keeps chunks that follow the data from being returned as samples.
    if (length > m_remaining)
        length = static_cast<size_t>(m_remaining);
    const size_t got = fread(pData, 1, length, m_pFile);
    m_remaining -= got;
    return got;
}

void CWavFileReader::Close()
{
    if (m_pFile != nullptr)
        fclose(m_pFile);
    m_pFile = nullptr;
    m_remaining = 0;
    m_format = WAVEFORMATEX{};
}
