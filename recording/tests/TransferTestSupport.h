#pragma once
// Helpers of the transfer tests: an in-memory source that hands out at most
// a given number of bytes per read, and shell steps in a scratch folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "core/io/FileReader.h"

class CChunkedMemoryReader final : public IFileReader {
public:
    explicit CChunkedMemoryReader(std::string bytes, int iChunk = 1 << 30)
        : m_bytes(std::move(bytes)), m_iChunk(iChunk) {}

    int Read(void* pBuffer, int iSize) override
    {
        const size_t left = m_bytes.size() - m_position;
        const size_t n = std::min({left, static_cast<size_t>(iSize), static_cast<size_t>(m_iChunk)});
        std::memcpy(pBuffer, m_bytes.data() + m_position, n);
        m_position += n;
        return static_cast<int>(n);
    }
    bool Seek(int64_t iPosition) override
    {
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

inline std::string NarrowPath(const std::wstring& path)
{
    return std::string(path.begin(), path.end());
}

inline void WriteFileBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a shell command; true when it exits with 0.
inline bool Shell(const std::string& command)
{
    return std::system(command.c_str()) == 0;
}
