/*
 * Picks the demuxer name and produces the header bytes that let bare VP8 and VP9 frames be read as
 * one IVF stream. Reset selects the codec for a new input. Each block then needs one BeginBlock,
 * followed by TakePending until nothing is pending, before its data is read. For other formats
 * nothing is ever pending.
 */
#include "plugins/mediadeck/playback/InputFraming.h"

#include <cstring>

namespace {

void PutLE(uint8_t* p, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}

constexpr uint32_t FourCC(char a, char b, char c, char d)
{
    // The first letter lands in the lowest byte, so PutLE writes the four letters in reading
    // order.
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

}  // namespace

std::string MapInputFormatName(const std::string& lowered)
{
    if (lowered == "jpeg")
        return "mjpeg";
    if (lowered == "vp8" || lowered == "vp9")
        return "ivf";
    return lowered;
}

void CInputFraming::Reset(const std::string& lowered)
{
    m_fourcc = lowered == "vp8" ? FourCC('V', 'P', '8', '0') : lowered == "vp9" ? FourCC('V', 'P', '9', '0') : 0;
    m_bFileHeaderDue = m_fourcc != 0;
    m_iPending = 0;
    m_iTaken = 0;
}

void CInputFraming::BeginBlock(int32_t iSize, int64_t llTimestamp)
{
    // Header bytes still unread from the previous block are dropped here, so they must be taken
    // first.
    m_iPending = 0;
    m_iTaken = 0;
    if (m_fourcc == 0)
        return;
    if (m_bFileHeaderDue) {
        // "DKIF", version 0, header size, codec, no picture size (the
        // decoder finds it), time base 1/1000000, no frame count.
        uint8_t* p = m_pending;
        std::memcpy(p, "DKIF", 4);
        PutLE(p + 4, 0, 2);
        PutLE(p + 6, kIvfFileHeaderSize, 2);
        PutLE(p + 8, m_fourcc, 4);
        PutLE(p + 12, 0, 2);
        PutLE(p + 14, 0, 2);
        PutLE(p + 16, kIvfTimeBase, 4);
        PutLE(p + 20, 1, 4);
        PutLE(p + 24, 0, 4);
        PutLE(p + 28, 0, 4);
        m_iPending = kIvfFileHeaderSize;
        m_bFileHeaderDue = false;
    }
    // The first block's frame header follows the file header at offset 32, making 44 bytes; later
    // blocks have just these 12.
    PutLE(m_pending + m_iPending, static_cast<uint32_t>(iSize), 4);
    PutLE(m_pending + m_iPending + 4, static_cast<uint64_t>(llTimestamp), 8);
    m_iPending += kIvfFrameHeaderSize;
}

int CInputFraming::TakePending(uint8_t* pDest, int iSize)
{
    // A read may take part of the bytes: 44 pending with room for 20 come out as 20, 20 and 4.
    int n = PendingBytes();
    if (n > iSize)
        n = iSize;
    if (n <= 0)
        return 0;
    std::memcpy(pDest, m_pending + m_iTaken, static_cast<size_t>(n));
    m_iTaken += n;
    return n;
}
