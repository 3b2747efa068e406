#pragma once
// Decoded sound as the audio player takes it: packed 16-bit samples at the
// decoder's own channel count and rate. Planar and float formats (AAC
// decodes to planar float) go through libswresample; packed 16-bit frames
// are copied.
#include <cstdint>

struct AVFrame;
struct SwrContext;

class CAudioSampleConverter {
public:
    CAudioSampleConverter() = default;
    ~CAudioSampleConverter() { Free(); }
    CAudioSampleConverter(const CAudioSampleConverter&) = delete;
    CAudioSampleConverter& operator=(const CAudioSampleConverter&) = delete;

    // Writes the frame's samples into the buffer; the bytes written, 0 when
    // the frame cannot be converted or more than the capacity would be needed.
    int Convert(const AVFrame& frame, uint8_t* pOut, int iCapacity);
    void Free();

private:
    SwrContext* m_pResampler = nullptr;
    int m_madeFormat = -1;
    int m_madeRate = 0;
    int m_madeChannels = 0;
};
