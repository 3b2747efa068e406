#pragma once
// Reading back what the recording writers wrote: whole files and index
// records.
#include <cstdint>
#include <string>
#include <vector>

#include "core/io/FileAccess.h"
#include "core/io/MemBlockPtr.h"
#include "recording/MediaIndexRecord.h"

inline std::vector<uint8_t> ReadWholeFile(const std::wstring& path)
{
    CMemBlockPtr block;
    const int n = ReadFileToBlock(path, block);
    if (n <= 0)
        return {};
    return std::vector<uint8_t>(block.GetData(), block.GetData() + n);
}

// One ADTS frame of that payload, with a CRC header (9 bytes) or without (7).
inline std::vector<uint8_t> AdtsFrame(int iPayload, bool bCrc, uint8_t fill = 0x21)
{
    const int iHeader = bCrc ? 9 : 7;
    const int n = iHeader + iPayload;
    std::vector<uint8_t> f(static_cast<size_t>(n), fill);
    f[0] = 0xFF;
    f[1] = bCrc ? 0xF0 : 0xF1;
    f[2] = 0x50;
    f[3] = static_cast<uint8_t>(0x80 | ((n >> 11) & 3));
    f[4] = static_cast<uint8_t>((n >> 3) & 0xFF);
    f[5] = static_cast<uint8_t>(((n & 7) << 5) | 0x1F);
    f[6] = 0xFC;
    return f;
}

// The records of a type-2 index file; empty when its header is not type 2.
inline std::vector<SMediaIndexRecord> ReadIndexRecords(const std::wstring& path)
{
    const std::vector<uint8_t> bytes = ReadWholeFile(path);
    std::vector<SMediaIndexRecord> records;
    if (bytes.size() < 4 || bytes[0] != 2 || bytes[1] != 0 || bytes[2] != 0 || bytes[3] != 0)
        return records;
    const int64_t n = GetMediaIndexRecordCount(2, static_cast<int64_t>(bytes.size()));
    for (int64_t i = 0; i < n; ++i) {
        SMediaIndexRecord r;
        r.recordType = 2;
        r.Decode(bytes.data() + GetMediaIndexRecordOffset(2, i));
        records.push_back(r);
    }
    return records;
}
