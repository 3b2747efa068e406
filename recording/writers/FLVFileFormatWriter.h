#pragma once
// FLV (version 1): H.264 as AVC video tags, AAC and PCM as audio tags, the
// codec configuration of both streams once as sequence-header tags in front
// of the first media tag. Every tag is one block of the set's index.
#include <vector>

#include "recording/writers/FileFormatStreamWriter.h"
#include "recording/writers/H264Units.h"

class CFLVFileFormatWriter : public CFileFormatStreamWriter {
public:
    CFLVFileFormatWriter() = default;

    // n when the block was written, held back or dropped by the rules; 0
    // when its tag failed or nothing could be written.
    int Write(const void* pData, int iLength) override;
    // One complete tag, in time order.
    void WriteDataPacket(const uint8_t* pData, int iLength, int iKind, uint64_t qwTime, uint32_t dwFlags) override;
    bool WriteFileHeader() override;
    void Close() override;

    // The PCM audio tag's codec byte for these parameters.
    static uint8_t PCMCodecByte(int iSampleRate, int iChannelSampleSize, int iChannels);

private:
    bool WriteSequenceHeaders();
    int WriteVideo(const uint8_t* pData, int iLength);
    int WriteAudio(const uint8_t* pData, int iLength);
    // Builds the tag at the current time and hands it to the time ordering;
    // false when it failed at once.
    bool WriteTag(uint8_t tagType, const uint8_t* pCodecBytes, int iCodecBytes, const uint8_t* pPayload,
                  int iPayload, bool bIndexed);
    bool WriteTagBytes(const uint8_t* pTag, int iLength, int iKind, uint64_t qwTime, uint32_t dwFlags);

    std::vector<uint8_t> m_storedSPS;
    // A key frame that arrived with a changed SPS: the next set starts with it.
    std::vector<uint8_t> m_heldFrame;
    uint64_t m_qwHeldTime = 0;
    uint32_t m_dwHeldFlags = 0;
    bool m_bTagWritten = false;
    // The capture time of the PCM packet being written and its bytes so far.
    uint64_t m_qwPcmPacketTime = 0;
    uint64_t m_qwPcmBytes = 0;
    bool m_bTagFailed = false;
    std::vector<uint8_t> m_tag;
    std::vector<SH264Unit> m_units;
};
