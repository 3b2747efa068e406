/*
 * Converts index records between memory and their three byte layouts, and computes sizes, counts
 * and offsets for them. The record's type selects the layout everywhere, so it must be set, by
 * ReadHeader or by the caller, before a record is read or written. Read and Write move the bytes
 * through a local buffer and leave the layout to Decode and Encode.
 */
#include "recording/MediaIndexRecord.h"

#include <cstring>

#include "core/io/MediaPacket.h"
#include "core/text/ByteOrder.h"

namespace {

// Must be at least the largest value of GetMediaIndexRecordSize, since Read and Write use buffers
// of this size on the stack.
constexpr int kMaxRecordSize = 25;

}  // namespace

void SMediaIndexRecord::Clear()
{
    *this = SMediaIndexRecord();
}

bool SMediaIndexRecord::WriteHeader(IFileWriter& file) const
{
    if (recordType == MEDIA_INDEX_TYPE_LEGACY)
        return true;
    uint8_t bytes[4];
    WriteU32LE(static_cast<uint32_t>(recordType), bytes);
    return file.Write(bytes, 4) == 4;
}

bool SMediaIndexRecord::ReadHeader(IFileReader& file)
{
    uint8_t bytes[4];
    if (file.Read(bytes, 4) != 4)
        return false;
    // The value is taken as it stands; callers have to check that they support the type.
    recordType = static_cast<int32_t>(ReadU32LE(bytes));
    return true;
}

void SMediaIndexRecord::Encode(uint8_t* p) const
{
    switch (recordType) {
    case MEDIA_INDEX_TYPE_LEGACY:
        p[0] = kind;
        // This layout keeps only the low 32 bits of the offset, and drops time, size and flags.
        WriteU32LE(static_cast<uint32_t>(offset), p + 1);
        break;
    case MEDIA_INDEX_TYPE_2:
        WriteU64LE(time, p);
        WriteU64LE(offset, p + 8);
        WriteU32LE(size, p + 16);
        WriteU32LE(flags, p + 20);
        p[24] = kind;
        break;
    // Type 1 has no flags, so the kind moves up to byte 20. Unknown types also land here, which is
    // why Write tests the type first.
    default:
        WriteU64LE(time, p);
        WriteU64LE(offset, p + 8);
        WriteU32LE(size, p + 16);
        p[20] = kind;
        break;
    }
}

void SMediaIndexRecord::Decode(const uint8_t* p)
{
    switch (recordType) {
    case MEDIA_INDEX_TYPE_LEGACY:
        kind = p[0];
        offset = ReadU32LE(p + 1);
        time = 0;
        size = 0;
        flags = 0;
        break;
    case MEDIA_INDEX_TYPE_2:
        time = ReadU64LE(p);
        offset = ReadU64LE(p + 8);
        size = ReadU32LE(p + 16);
        flags = ReadU32LE(p + 20);
        kind = p[24];
        break;
    default:
        time = ReadU64LE(p);
        offset = ReadU64LE(p + 8);
        size = ReadU32LE(p + 16);
        flags = 0;
        kind = p[20];
        break;
    }
}

bool SMediaIndexRecord::Write(IFileWriter& file) const
{
    if (recordType < MEDIA_INDEX_TYPE_LEGACY || recordType > MEDIA_INDEX_TYPE_2)
        return false;
    uint8_t bytes[kMaxRecordSize];
    Encode(bytes);
    const int iSize = GetMediaIndexRecordSize(recordType);
    return file.Write(bytes, iSize) == iSize;
}

bool SMediaIndexRecord::Read(IFileReader& file)
{
    uint8_t bytes[kMaxRecordSize];
    const int iSize = GetMediaIndexRecordSize(recordType);
    // On a short read the fields keep their former values, although the file position may have
    // moved.
    if (file.Read(bytes, iSize) != iSize)
        return false;
    Decode(bytes);
    return true;
}

uint32_t MediaIndexFlagsFromPacketFlags(uint32_t dwPacketFlags)
{
    // The two flag sets have separate bit values, so each bit is translated by itself and other
    // packet flags are dropped.
    uint32_t flags = 0;
    if (dwPacketFlags & MEDIA_FLAG_SPLIT_POINT)
        flags |= MEDIA_INDEX_FLAG_SPLIT_POINT;
    if (dwPacketFlags & MEDIA_FLAG_KEY_FRAME)
        flags |= MEDIA_INDEX_FLAG_KEY_FRAME;
    return flags;
}

int GetMediaIndexRecordSize(int32_t recordType)
{
    if (recordType == MEDIA_INDEX_TYPE_LEGACY)
        return 5;
    return recordType == MEDIA_INDEX_TYPE_2 ? 25 : 21;
}

int GetMediaIndexHeaderSize(int32_t recordType)
{
    return recordType == MEDIA_INDEX_TYPE_LEGACY ? 0 : 4;
}

int64_t GetMediaIndexRecordCount(int32_t recordType, int64_t fileSize)
{
    const int64_t header = GetMediaIndexHeaderSize(recordType);
    if (fileSize < header)
        return 0;
    // Division drops an unfinished last record: a type 2 file of 64 bytes has (64 - 4) / 25 = 2
    // records.
    return (fileSize - header) / GetMediaIndexRecordSize(recordType);
}

int64_t GetMediaIndexRecordOffset(int32_t recordType, int64_t n)
{
    // Record 2 of type 2 starts at 4 + 2 * 25 = 54.
    return GetMediaIndexHeaderSize(recordType) + n * GetMediaIndexRecordSize(recordType);
}
