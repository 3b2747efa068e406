#pragma once
// MP4 (ISO base media file): samples go into one "mdat" box as they arrive;
// the "moov" box with every sample table is written at close, rebuilt from
// the set's own index file.
#include <string>
#include <vector>

#include "recording/writers/FileFormatStreamWriter.h"
#include "recording/writers/H264Units.h"

struct SMediaIndexRecord;

class CMP4FileFormatWriter : public CFileFormatStreamWriter {
public:
    CMP4FileFormatWriter() = default;

    int Write(const void* pData, int iLength) override { return WriteInterleaved(pData, iLength); }
    void WriteDataPacket(const uint8_t* pData, int iLength, int iKind, uint64_t qwTime, uint32_t dwFlags) override;
    bool WriteFileHeader() override;
    void Close() override;

    // The "tkhd" width and height (before the 16.16 shift) for a video size.
    static void PresentationSize(int iWidth, int iHeight, uint32_t& w, uint32_t& h);
    // Bytes of the base-128 length form of a descriptor length.
    static int DescriptorLengthBytes(uint32_t value);

private:
    struct SSample {
        uint64_t time;
        uint64_t offset;
        uint32_t size;
        bool bKey;
    };

    bool Put(const void* pData, int iLength);
    bool PutU8(uint8_t v);
    bool PutU16(uint16_t v);
    bool PutU32(uint32_t v);
    bool PutU64(uint64_t v);
    bool PutCode(const char* code);
    bool PutZeros(int n);
    bool PutDescriptorLength(uint32_t value);
    void OpenBox(const char* name, bool bPlaceholder = false);
    void CloseBox();
    void ReadSamples(uint8_t kind, std::vector<SSample>& samples);
    void WriteMovie();
    void WriteTrack(bool bVideo, int iTrackID, const std::vector<SSample>& samples);
    void WriteSampleTables(bool bVideo, const std::vector<SSample>& samples);
    void WriteEsds(int iTrackID);
    void WriteHeaderTimes(uint64_t qwDuration);
    void ResetMP4();

    bool m_bStarted = false;
    bool m_bHeadersNeeded = true;
    bool m_bWaitingForKeyFrame = true;
    uint64_t m_qwCreationTime = 0;
    uint64_t m_qwEndTime = 0;
    int m_iAudioTrackID = 0;
    std::vector<uint64_t> m_boxStack;
    std::vector<SH264Unit> m_units;
    std::vector<uint8_t> m_sample;
};
