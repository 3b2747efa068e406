#pragma once
// Records of a recording's index file, little-endian, read and written byte
// by byte. Type 2 (25 bytes, after a 4-byte type header) is what this system
// writes; type 1 (21 bytes, header) and type 0 (5 bytes, no header, the
// legacy ".index" file) are read.
#include <cstdint>

#include "core/io/FileReader.h"
#include "core/io/FileWriter.h"

enum : int32_t {
    MEDIA_INDEX_TYPE_LEGACY = 0,
    MEDIA_INDEX_TYPE_1 = 1,
    MEDIA_INDEX_TYPE_2 = 2,
};

// Kinds of blocks.
enum : uint8_t {
    MEDIA_INDEX_KIND_VIDEO = 1,
    MEDIA_INDEX_KIND_AUDIO = 2,
    MEDIA_INDEX_KIND_END = 8,
};

// Flag bits of a record.
enum : uint32_t {
    MEDIA_INDEX_FLAG_KEY_FRAME = 0x01,    // the packet had the key-frame flag
    MEDIA_INDEX_FLAG_SPLIT_POINT = 0x02,  // the packet had the split-point flag
};

struct SMediaIndexRecord {
    int32_t recordType = MEDIA_INDEX_TYPE_LEGACY;
    uint8_t kind = 0;
    uint64_t offset = 0;
    uint64_t time = 0;  // microseconds from the set's start
    uint32_t size = 0;
    uint32_t flags = 0;

    void Clear();
    // The record type as u32; type 0 has no header and writes nothing.
    bool WriteHeader(IFileWriter& file) const;
    bool ReadHeader(IFileReader& file);
    // One record in the layout of its type; false for an unknown type or a
    // short write.
    bool Write(IFileWriter& file) const;
    // One record at the file's position; fields the type lacks become 0.
    bool Read(IFileReader& file);
    // The same on bytes in memory (at least GetMediaIndexRecordSize bytes).
    void Encode(uint8_t* pBytes) const;
    void Decode(const uint8_t* pBytes);
};

// Index flags from media packet flags.
uint32_t MediaIndexFlagsFromPacketFlags(uint32_t dwPacketFlags);

int GetMediaIndexRecordSize(int32_t recordType);
int GetMediaIndexHeaderSize(int32_t recordType);
// Whole records only; computed in 64 bits.
int64_t GetMediaIndexRecordCount(int32_t recordType, int64_t fileSize);
int64_t GetMediaIndexRecordOffset(int32_t recordType, int64_t n);
