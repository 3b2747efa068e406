/*
 * Turns the figures of a PCM format into a 44-byte WAVE header and reads them back out of one.
 * Both functions rely on the same fixed offsets, so a field moved in one has to move in the other.
 * Tags are copied and compared as raw bytes, while numbers go through the byte-order helpers.
 */
#include "core/text/WaveHeader.h"

#include <cstring>

#include "core/text/ByteOrder.h"

namespace {

void PutTag(uint8_t* pBytes, const char (&tag)[5])
{
    std::memcpy(pBytes, tag, 4);
}

bool HasTag(const uint8_t* pBytes, const char* tag, size_t length)
{
    return std::memcmp(pBytes, tag, length) == 0;
}

}  // namespace

void BuildWaveHeader(uint8_t* pHeader, int iChannels, int iBytesPerSample, uint32_t sampleRate, uint32_t dataSize)
{
    // Unsigned arithmetic throughout: any input wraps instead of overflowing.
    const uint32_t channels = static_cast<uint32_t>(iChannels);
    const uint32_t bytesPerSample = static_cast<uint32_t>(iBytesPerSample);
    // A data size of 0xFFFFFFF0 plus 36 would wrap to 0x14, so it is held at 0xFFFFFFFF.
    const uint32_t riffSize = dataSize > UINT32_MAX - 36 ? UINT32_MAX : dataSize + 36;

    PutTag(pHeader, "RIFF");
    WriteU32LE(riffSize, pHeader + 4);
    PutTag(pHeader + 8, "WAVE");
    PutTag(pHeader + 12, "fmt ");
    WriteU32LE(16, pHeader + 16);
    WriteU16LE(1, pHeader + 20);
    WriteU16LE(static_cast<uint16_t>(channels), pHeader + 22);
    WriteU32LE(sampleRate, pHeader + 24);
    // For 8000 Hz, 2 channels and 2 bytes per sample this is 32000 bytes a second; the next two
    // fields are then 4 and 16.
    WriteU32LE(sampleRate * channels * bytesPerSample, pHeader + 28);
    WriteU16LE(static_cast<uint16_t>(channels * bytesPerSample), pHeader + 32);
    WriteU16LE(static_cast<uint16_t>(bytesPerSample * 8), pHeader + 34);
    PutTag(pHeader + 36, "data");
    WriteU32LE(dataSize, pHeader + 40);
}

bool ParseWaveHeader(const uint8_t* pHeader, int* piChannels, int* piBytesPerSample, uint32_t* pSampleRate,
                     uint32_t* pDataSize)
{
    // The null test has to come first. The eight-byte comparison covers the tags at 8 and 12 in
    // one go.
    if (!pHeader || !HasTag(pHeader, "RIFF", 4) || !HasTag(pHeader + 8, "WAVEfmt ", 8) ||
        !HasTag(pHeader + 36, "data", 4))
        return false;
    if (piChannels)
        *piChannels = ReadU16LE(pHeader + 22);
    if (piBytesPerSample)
        *piBytesPerSample = ReadU16LE(pHeader + 34) / 8;
    if (pSampleRate)
        *pSampleRate = ReadU32LE(pHeader + 24);
    if (pDataSize)
        *pDataSize = ReadU32LE(pHeader + 40);
    return true;
}
