#pragma once
// Plain PCM WAV files: a writer that fixes the sizes when it closes and a
// reader that finds the format and the data in any chunk order.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/audio/WaveTypes.h"

class CWavFileWriter {
public:
    CWavFileWriter() = default;
    ~CWavFileWriter();
    CWavFileWriter(const CWavFileWriter&) = delete;
    CWavFileWriter& operator=(const CWavFileWriter&) = delete;

    // Replaces the file; false when it cannot be made.
    bool Open(const std::string& path, const WAVEFORMATEX& format);
    bool Write(const void* pData, size_t length);
    // Writes the sizes; a file cut short by a crash still has its data.
    bool Close();
    bool IsOpen() const { return m_pFile != nullptr; }

private:
    FILE* m_pFile = nullptr;
    uint64_t m_dataBytes = 0;
};

class CWavFileReader {
public:
    CWavFileReader() = default;
    ~CWavFileReader();
    CWavFileReader(const CWavFileReader&) = delete;
    CWavFileReader& operator=(const CWavFileReader&) = delete;

    // False for a file that is not PCM WAV.
    bool Open(const std::string& path);
    const WAVEFORMATEX& Format() const { return m_format; }
    // Up to the length from the data chunk; 0 at its end.
    size_t Read(void* pData, size_t length);
    void Close();

private:
    FILE* m_pFile = nullptr;
    WAVEFORMATEX m_format;
    uint64_t m_remaining = 0;
};
