/*
 * Keeps its own bytes and one position, which Read advances and Seek sets, so loops over short
 * reads can be run without a file.
 */
#pragma once
// An in-memory source that hands out at most a given number of bytes per
// read (tests and fuzz targets).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/io/FileReader.h"

class CChunkedMemoryReader final : public IFileReader {
public:
    explicit CChunkedMemoryReader(std::string bytes, int iChunk = 1 << 30)
        : m_bytes(std::move(bytes)), m_iChunk(iChunk) {}

    int Read(void* pBuffer, int iSize) override
    {
        const size_t left = m_bytes.size() - m_position;
        // The smallest limit wins: with 10 bytes left, 8 asked for and a chunk of 3, Read copies
        // 3; at the end it returns 0.
        const size_t n = std::min({left, static_cast<size_t>(iSize), static_cast<size_t>(m_iChunk)});
        std::memcpy(pBuffer, m_bytes.data() + m_position, n);
        m_position += n;
        return static_cast<int>(n);
    }
    bool Seek(int64_t iPosition) override
    {
        // The end is a valid position; going past it would make the subtraction in Read wrap.
        if (iPosition < 0 || static_cast<uint64_t>(iPosition) > m_bytes.size())
            return false;
        m_position = static_cast<size_t>(iPosition);
        return true;
    }
    int64_t Tell() override { return static_cast<int64_t>(m_position); }

private:
    std::string m_bytes;
    int m_iChunk;
    size_t m_position = 0;
};
