#pragma once
// The demuxer that reads the console's codec names, and the bytes the read
// callback puts in front of the written blocks for it. FFmpeg reads JPEG
// frames with its MJPEG demuxer; VP8 and VP9 frames have no demuxer of
// their own, so they are read as an IVF file: a 32-byte file header first,
// and a 12-byte frame header (size, timestamp) before every block, each
// block being one frame.
#include <cstdint>
#include <string>

// The demuxer name for a lower-cased format name.
std::string MapInputFormatName(const std::string& lowered);

class CInputFraming {
public:
    static constexpr int kIvfFileHeaderSize = 32;
    static constexpr int kIvfFrameHeaderSize = 12;
    // IVF timestamps count in these units per second: the host's microseconds.
    static constexpr uint32_t kIvfTimeBase = 1000000;

    // Starts a new input for the lower-cased format name.
    void Reset(const std::string& lowered);
    // The demuxer starts on a block of that size and timestamp.
    void BeginBlock(int32_t iSize, int64_t llTimestamp);
    // Bytes still to be read before the block's data.
    int PendingBytes() const { return m_iPending - m_iTaken; }
    // Copies up to iSize of the pending bytes; the count copied.
    int TakePending(uint8_t* pDest, int iSize);
    bool IsIvf() const { return m_fourcc != 0; }

private:
    uint32_t m_fourcc = 0;
    bool m_bFileHeaderDue = false;
    uint8_t m_pending[kIvfFileHeaderSize + kIvfFrameHeaderSize] = {};
    int m_iPending = 0;
    int m_iTaken = 0;
};
