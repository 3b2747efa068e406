#pragma once
// A RIFF WAVE file of PCM samples: a 44-byte header completed at close, then
// the audio blocks back to back.
#include "recording/writers/RawFileFormatWriter.h"

class CWAVFileFormatWriter : public CRawFileFormatWriter {
public:
    // The RIFF size (data + 36) is 32 bits.
    static constexpr uint64_t kMaxDataSize = 0xFFFFFFFFull - 36;

    CWAVFileFormatWriter() = default;

    int Write(const void* pData, int iLength) override;
    bool WriteFileHeader() override;
    void Close() override;
    uint64_t GetRoomLeft() const override;
};
