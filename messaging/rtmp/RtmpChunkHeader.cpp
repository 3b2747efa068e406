/*
 * Sizes and serializes the header that goes in front of each RTMP chunk. The constructor chosen
 * fixes the format, from 3 with just a chunk stream id down to 0 with every field, and Write emits
 * only what that format carries. GetSize does the validation for both, so Write touches the output
 * buffer only when the size is not 0.
 */
#include "messaging/rtmp/RtmpChunkHeader.h"

#include "core/text/ByteOrder.h"

namespace {

void WriteU24BE(uint32_t value, uint8_t* pBytes)
{
    pBytes[0] = static_cast<uint8_t>(value >> 16);
    pBytes[1] = static_cast<uint8_t>(value >> 8);
    pBytes[2] = static_cast<uint8_t>(value);
}

int BasicHeaderSize(int iChunkStreamId)
{
    // Ids below 64 fit the low six bits of the first byte; up to 319 one more byte holds id - 64,
    // beyond that two.
    return iChunkStreamId < 64 ? 1 : iChunkStreamId < 320 ? 2 : 3;
}

} // namespace

SRtmpChunkHeader::SRtmpChunkHeader(int iChunkStreamId) : format(3), chunkStreamId(iChunkStreamId) {}

SRtmpChunkHeader::SRtmpChunkHeader(int iChunkStreamId, uint32_t dwTimestamp)
    : timestamp(dwTimestamp), format(2), chunkStreamId(iChunkStreamId)
{
}

SRtmpChunkHeader::SRtmpChunkHeader(int iChunkStreamId, uint32_t dwTimestamp, int iLength, int iType)
    : timestamp(dwTimestamp), type(iType), length(iLength), format(1), chunkStreamId(iChunkStreamId)
{
}

SRtmpChunkHeader::SRtmpChunkHeader(int iChunkStreamId, uint32_t dwTimestamp, int iLength, int iType,
                                   uint32_t dwStreamId)
    : timestamp(dwTimestamp), type(iType), streamId(dwStreamId), length(iLength), format(0),
      chunkStreamId(iChunkStreamId)
{
}

int SRtmpChunkHeader::GetSize() const
{
    if (format < 0 || format > 3 || chunkStreamId < kRtmpLowestChunkStreamId ||
        chunkStreamId > kRtmpHighestChunkStreamId)
        return 0;
    // Chunk stream 3, format 0, timestamp 0x1000000: 1 + 11 + 4 = 16 bytes.
    return BasicHeaderSize(chunkStreamId) + kRtmpMessageHeaderSize[format] +
           (timestamp >= kRtmpExtendedTimestamp ? 4 : 0);
}

int SRtmpChunkHeader::Write(uint8_t* pOut) const
{
    const int iSize = GetSize();
    if (iSize == 0)
        return 0;
    uint8_t* p = pOut;
    const uint8_t bFormat = static_cast<uint8_t>(format << 6);
    if (chunkStreamId < 64) {
        *p++ = static_cast<uint8_t>(bFormat | chunkStreamId);
    } else if (chunkStreamId < 320) {
        *p++ = bFormat;
        *p++ = static_cast<uint8_t>(chunkStreamId - 64);
    } else {
        *p++ = static_cast<uint8_t>(bFormat | 1);
        // Low byte first: id 1000 gives 936 (0x03A8), written as A8 03.
        WriteU16LE(static_cast<uint16_t>(chunkStreamId - 64), p);
        p += 2;
    }
    const bool bExtended = timestamp >= kRtmpExtendedTimestamp;
    if (format <= 2) {
        // A timestamp of exactly 0xFFFFFF must take the extended form too, as the reader takes
        // that value for the marker.
        WriteU24BE(bExtended ? kRtmpExtendedTimestamp : timestamp, p);
        p += 3;
    }
    if (format <= 1) {
        WriteU24BE(static_cast<uint32_t>(length), p);
        p[3] = static_cast<uint8_t>(type);
        p += 4;
    }
    if (format == 0) {
        WriteU32LE(streamId, p);
        p += 4;
    }
    if (bExtended) {
        WriteU32BE(timestamp, p);
        p += 4;
    }
    return static_cast<int>(p - pOut);
}
