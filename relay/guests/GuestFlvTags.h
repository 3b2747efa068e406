#pragma once
// The FLV forms of a guest's media: the video and audio data of a tag (also
// the body of an RTMP media message), the sequence headers, whole FLV tags
// and the HTTP chunks an HTTP-FLV guest reads them in.
#include <cstdint>
#include <string>
#include <vector>

enum : uint8_t {
    FLV_TAG_AUDIO = 8,
    FLV_TAG_VIDEO = 9,
    FLV_TAG_SCRIPT = 18,
};

constexpr int kFlvTagHeaderSize = 11;
// A tag's data size has 24 bits.
constexpr int kFlvMaxDataSize = 0xFFFFFF;
// The head of an FLV file and the first previous-tag size.
constexpr int kFlvFileHeadSize = 13;

// Video data of an H.264 frame in Annex B form: frame type (1 key, 2 inter)
// with codec 7, packet type 1, composition time 0, then every NAL unit but
// SPS, PPS and delimiters after its own 4-byte length, as decoders read AVC
// samples. False (data empty) when no unit is left.
bool BuildFlvVideoData(const uint8_t* pFrame, int iLength, bool bKeyFrame, std::vector<uint8_t>& data);
bool BuildFlvVideoData(const uint8_t* pFrame, int iLength, bool bKeyFrame, std::string& data);
// Audio data of one ADTS frame: 0xAF 0x01 and the raw AAC frame, cut to the
// frame length the ADTS header gives. False (data empty) for a block that
// holds no whole ADTS frame.
bool BuildFlvAudioData(const uint8_t* pAdts, int iLength, std::vector<uint8_t>& data);
bool BuildFlvAudioData(const uint8_t* pAdts, int iLength, std::string& data);
// The AVC sequence header around a decoder configuration record (video),
// or the AAC one around an AudioSpecificConfig.
void BuildFlvSequenceHeader(bool bVideo, const uint8_t* pHeader, int iLength, std::vector<uint8_t>& data);

struct SRtmpChunkHeader;

// An RTMP message built once for one payload and chunk size: the guests
// after the first take its chunks behind the first header, which holds
// their own time and message stream.
struct SSharedRtmpMessage {
    std::vector<uint8_t> bytes;
    int iHeaderSize = 0;
    int iChunkStreamId = -1;
    int iChunkSize = 0;
    int iLength = -1;
};
// The message as BuildRtmpMessage builds it, from the shared one when that
// was built for the same payload, chunk stream and chunk size; a message
// whose continuation chunks carry an extended timestamp is built whole.
bool BuildSharedRtmpMessage(const SRtmpChunkHeader& header, const uint8_t* pPayload, int iLength, int iChunkSize,
                            SSharedRtmpMessage& shared, std::vector<uint8_t>& message);

// The 11-byte header of a tag with iLength bytes of data, into p.
void WriteFlvTagHeader(uint8_t bTagType, uint32_t dwTime, int iLength, uint8_t* p);
// Appends a whole tag: the 11-byte header (time in milliseconds, low 24 bits
// then bits 24 to 31), the data and the previous-tag size.
void AppendFlvTag(uint8_t bTagType, uint32_t dwTime, const uint8_t* pData, int iLength, std::vector<uint8_t>& out);
// Appends one chunk of a chunked HTTP body as a stream that never ends
// writes it: the CRLF that closes the previous chunk, the size in upper-case
// hexadecimal and CRLF, then the bytes (none for a null pData: the caller
// appends them).
void AppendHttpChunk(const uint8_t* pData, int iLength, std::vector<uint8_t>& out);
// "FLV", version 1, the stream flags (0x01 video, 0x04 audio), header size
// 9, previous-tag size 0.
void BuildFlvFileHead(bool bVideo, bool bAudio, uint8_t (&head)[kFlvFileHeadSize]);
