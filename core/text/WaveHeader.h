#pragma once
// The canonical 44-byte header of a PCM WAVE file: "RIFF", the RIFF size,
// "WAVE", a 16-byte "fmt " chunk, then the "data" chunk's size. All fields are
// little-endian.
#include <cstddef>
#include <cstdint>

constexpr size_t WAVE_HEADER_SIZE = 44;

// Fills WAVE_HEADER_SIZE bytes. The 16-bit fields (channels, block align,
// bits per sample) hold the low 16 bits of their values. The RIFF size (data
// size + 36) stops at 0xFFFFFFFF rather than wrap.
void BuildWaveHeader(uint8_t* pHeader, int iChannels, int iBytesPerSample, uint32_t sampleRate, uint32_t dataSize);

// Reads WAVE_HEADER_SIZE bytes. True only for the canonical layout ("RIFF",
// "WAVEfmt " at 8, "data" at 36); a file with other chunks before "data" is
// refused. The outputs are set only on success; bytes per sample are the
// bits per sample divided by 8.
bool ParseWaveHeader(const uint8_t* pHeader, int* piChannels, int* piBytesPerSample, uint32_t* pSampleRate,
                     uint32_t* pDataSize);
