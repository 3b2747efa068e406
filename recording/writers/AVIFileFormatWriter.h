#pragma once
// AVI (RIFF "AVI " with an "idx1" index): one "dc" chunk per video frame and
// one "wb" chunk per audio frame in the "movi" list, in capture-time order.
// Stream headers are written at the first block (they carry the codec
// headers); counts, durations and "idx1" at close.
#include <vector>

#include "recording/writers/FileFormatStreamWriter.h"

class CAVIFileFormatWriter : public CFileFormatStreamWriter {
public:
    CAVIFileFormatWriter() = default;

    int Write(const void* pData, int iLength) override { return WriteInterleaved(pData, iLength); }
    void WriteDataPacket(const uint8_t* pData, int iLength, int iKind, uint64_t qwTime, uint32_t dwFlags) override;
    bool WriteFileHeader() override;
    void Close() override;
    // The whole file, the "idx1" still to come included, stays within
    // 32-bit sizes.
    uint64_t GetRoomLeft() const override;

    // "H264", "AAC ", "    " for a code with no name.
    static void StreamCodecCode(int32_t iCodec, char code[4]);

private:
    bool PutU32(uint32_t v);
    bool PutU16(uint16_t v);
    bool PutCode(const char* code);
    bool PutZeros(int n);
    bool OpenSize();
    bool CloseSize();
    bool WriteStreamHeaders();
    bool WriteAudioStreamList();
    bool WriteVideoStreamList();
    bool WriteName(const std::wstring& name);
    void WriteLegacyIndex();
    void PatchU32(uint64_t qwPosition, uint32_t v);
    void ResetAVI();

    std::vector<uint64_t> m_sizeStack;
    uint64_t m_qwMoviPosition = 0;
    uint64_t m_qwEndPosition = 0;
    uint64_t m_qwAudioHeaderPosition = 0;
    uint64_t m_qwVideoHeaderPosition = 0;
    int m_iStreamCount = 0;
    int m_iAudioStream = -1;
    int m_iVideoStream = -1;
    int m_iChunks = 0;
    bool m_bChunkWritten = false;
    uint64_t m_qwAudioBytes = 0;
};
