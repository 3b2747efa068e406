#pragma once
// One RTMP chunk header: what a message read carries, and what a sender
// writes in front of a message or a continuation chunk.
#include <cstdint>

// The longest header: a 3-byte basic header, 11 bytes of message header and
// an extended timestamp.
constexpr int kRtmpMaxChunkHeaderSize = 18;
// A 24-bit timestamp field with every bit set means a 32-bit one follows.
constexpr uint32_t kRtmpExtendedTimestamp = 0xFFFFFF;
constexpr int kRtmpMaxMessageLength = 0xFFFFFF;
constexpr int kRtmpLowestChunkStreamId = 2;
constexpr int kRtmpHighestChunkStreamId = 65599;
// The message header's length by chunk format (0 to 3).
constexpr int kRtmpMessageHeaderSize[4] = {11, 7, 3, 0};

// Message type ids.
constexpr int kRtmpSetChunkSizeType = 1;
constexpr int kRtmpUserControlType = 4;
constexpr int kRtmpWindowAckSizeType = 5;
constexpr int kRtmpSetPeerBandwidthType = 6;
constexpr int kRtmpAudioType = 8;
constexpr int kRtmpVideoType = 9;
constexpr int kRtmpDataType = 18;
constexpr int kRtmpCommandType = 20;

struct SRtmpChunkHeader {
    SRtmpChunkHeader() = default;
    // Format 3.
    explicit SRtmpChunkHeader(int iChunkStreamId);
    // Format 2.
    SRtmpChunkHeader(int iChunkStreamId, uint32_t dwTimestamp);
    // Format 1.
    SRtmpChunkHeader(int iChunkStreamId, uint32_t dwTimestamp, int iLength, int iType);
    // Format 0.
    SRtmpChunkHeader(int iChunkStreamId, uint32_t dwTimestamp, int iLength, int iType, uint32_t dwStreamId);

    // The message's timestamp (formats 1 and 2 write it as the delta).
    uint32_t timestamp = 0;
    int type = 0;
    uint32_t streamId = 0;
    int length = 0;
    int format = 0;
    int chunkStreamId = 0;

    // Bytes Write gives: the basic header (1 to 3 bytes), the message
    // header of the format and, for timestamps from 0xFFFFFF on, the
    // extended timestamp (also on format 3, which continues such a message).
    int GetSize() const;
    // Writes GetSize() bytes (at most kRtmpMaxChunkHeaderSize); 0 for a chunk
    // stream id outside 2 to 65599 or a format outside 0 to 3.
    int Write(uint8_t* pOut) const;
};
