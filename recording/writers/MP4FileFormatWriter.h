#pragma once
// MP4 (ISO base media file): samples go into one "mdat" box as they arrive;
// the "moov" box with every sample table is written at close, rebuilt from
// the set's own index file.
#include <string>
#include <vector>

#include "recording/writers/FileFormatStreamWriter.h"
#include "recording/writers/H264Units.h"

struct SMP4Sample;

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
    bool IsPcmAudio() const;
    bool Put(const void* pData, int iLength);
    bool PutU32(uint32_t v);
    bool PutU64(uint64_t v);
    bool PutCode(const char* code);
    void OpenBox(const char* name, bool bPlaceholder = false);
    void CloseBox();
    void ReadSamples(uint8_t kind, std::vector<SMP4Sample>& samples);
    void WriteMovie();
    void ResetMP4();

    bool m_bStarted = false;
    bool m_bHeadersNeeded = true;
    bool m_bWaitingForKeyFrame = true;
    uint64_t m_qwCreationTime = 0;
    std::vector<uint64_t> m_boxStack;
    std::vector<SH264Unit> m_units;
    std::vector<uint8_t> m_sample;
};
