#pragma once
// Helpers of the transfer tests: files and shell steps in a scratch folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "recording/tests/ChunkedMemoryReader.h"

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
