/*
 * Turns encoded media into FLV bytes in layers. BuildFlvVideoData and BuildFlvAudioData make the
 * data of one frame and BuildFlvSequenceHeader the data that carries a codec header. AppendFlvTag
 * puts such data into a whole tag, AppendHttpChunk frames bytes for a chunked HTTP body, and
 * BuildSharedRtmpMessage cuts a payload into RTMP chunks. The functions keep no state between
 * calls; what is reused from guest to guest lies in the SSharedRtmpMessage the caller passes in.
 */
#include "relay/guests/GuestFlvTags.h"

#include <cstdio>
#include <cstring>

#include "core/text/ByteOrder.h"
#include "messaging/rtmp/RtmpMessageWriter.h"
#include "recording/writers/H264Units.h"

namespace {

constexpr int kAdtsHeaderSize = 7;

void PutU24BE(uint32_t v, uint8_t* p)
{
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
}

}  // namespace

bool BuildFlvVideoData(const uint8_t* pFrame, int iLength, bool bKeyFrame, std::vector<uint8_t>& data)
{
    std::vector<SH264Unit> units;
    SplitH264Units(pFrame, iLength, units);
    std::vector<uint8_t> samples;
    BuildLengthPrefixedUnits(units, samples);
    data.clear();
    if (samples.empty())
        return false;
    data.reserve(samples.size() + 5);
    data.push_back(bKeyFrame ? 0x17 : 0x27);
    data.push_back(0x01);
    data.insert(data.end(), 3, 0);
    data.insert(data.end(), samples.begin(), samples.end());
    return true;
}

// Gives the same bytes as the vector form but measures the units first, so the string is allocated
// once and no intermediate sample buffer is built. Both loops have to skip the same units, or the
// reserved size and the empty test no longer fit what is written.
bool BuildFlvVideoData(const uint8_t* pFrame, int iLength, bool bKeyFrame, std::string& data)
{
    std::vector<SH264Unit> units;
    SplitH264Units(pFrame, iLength, units);
    constexpr size_t kHead = 5;
    size_t total = kHead;
    for (const SH264Unit& unit : units)
        if (!IsH264UnitCarriedElsewhere(unit))
            total += 4 + static_cast<size_t>(unit.iLength);
    data.clear();
    if (total == kHead)
        return false;
    data.reserve(total);
    const char head[kHead] = {static_cast<char>(bKeyFrame ? 0x17 : 0x27), 0x01, 0, 0, 0};
    data.append(head, kHead);
    for (const SH264Unit& unit : units) {
        if (IsH264UnitCarriedElsewhere(unit))
            continue;
        uint8_t length[4];
        // Big-endian and without the four bytes themselves: a unit of 300 bytes is preceded by 00
        // 00 01 2C.
        WriteU32BE(static_cast<uint32_t>(unit.iLength), length);
        data.append(reinterpret_cast<const char*>(length), sizeof(length));
        data.append(reinterpret_cast<const char*>(unit.pData), static_cast<size_t>(unit.iLength));
    }
    return true;
}

namespace {

// The raw AAC frame of an ADTS block: where it begins and ends; false when
// the block holds no whole ADTS frame.
bool FindAdtsPayload(const uint8_t* pAdts, int iLength, int& iBegin, int& iEnd)
{
    // The length test comes first because the lines below read up to byte 5. The sync word is
    // twelve set bits: all of byte 0 and the upper half of byte 1.
    if (pAdts == nullptr || iLength < kAdtsHeaderSize || pAdts[0] != 0xFF || (pAdts[1] & 0xF0) != 0xF0)
        return false;
    // The 13-bit length counts the header too. Bytes 3 to 5 of 80 2E 7F give 0 + 368 + 3 = 371.
    const int iFrame = ((pAdts[3] & 3) << 11) | (pAdts[4] << 3) | (pAdts[5] >> 5);
    // Without protection_absent a 16-bit CRC follows the header.
    iBegin = (pAdts[1] & 1) ? kAdtsHeaderSize : kAdtsHeaderSize + 2;
    // The nearer end wins: bytes behind the frame are left out, and a length beyond the block is
    // cut to iLength so that the copy stays inside it.
    iEnd = iFrame < iLength ? iFrame : iLength;
    // A frame that is all header has nothing to send: length 7 without a CRC gives 7 > 7, false.
    return iEnd > iBegin;
}

}  // namespace

bool BuildFlvAudioData(const uint8_t* pAdts, int iLength, std::vector<uint8_t>& data)
{
    data.clear();
    int iBegin = 0;
    int iEnd = 0;
    if (!FindAdtsPayload(pAdts, iLength, iBegin, iEnd))
        return false;
    data.reserve(static_cast<size_t>(iEnd - iBegin + 2));
    data.push_back(0xAF);
    data.push_back(0x01);
    data.insert(data.end(), pAdts + iBegin, pAdts + iEnd);
    return true;
}

bool BuildFlvAudioData(const uint8_t* pAdts, int iLength, std::string& data)
{
    data.clear();
    int iBegin = 0;
    int iEnd = 0;
    if (!FindAdtsPayload(pAdts, iLength, iBegin, iEnd))
        return false;
    data.reserve(static_cast<size_t>(iEnd - iBegin + 2));
    data.push_back(static_cast<char>(0xAF));
    data.push_back(0x01);
    data.append(reinterpret_cast<const char*>(pAdts + iBegin), static_cast<size_t>(iEnd - iBegin));
    return true;
}

// The second byte, 0x00 here against 0x01 in media data, is what tells a player that a codec
// header follows and not a frame. With iLength 0 only the prefix is written.
void BuildFlvSequenceHeader(bool bVideo, const uint8_t* pHeader, int iLength, std::vector<uint8_t>& data)
{
    if (bVideo)
        data.assign({0x17, 0x00, 0x00, 0x00, 0x00});
    else
        data.assign({0xAF, 0x00});
    if (iLength > 0)
        data.insert(data.end(), pHeader, pHeader + iLength);
}

void WriteFlvTagHeader(uint8_t bTagType, uint32_t dwTime, int iLength, uint8_t* p)
{
    p[0] = bTagType;
    // Only the low 24 bits are stored, so iLength has to stay within kFlvMaxDataSize.
    PutU24BE(static_cast<uint32_t>(iLength), p + 1);
    PutU24BE(dwTime & 0xFFFFFF, p + 4);
    // The top byte of the time follows its low three: 0x01234567 is written as 23 45 67 01.
    p[7] = static_cast<uint8_t>(dwTime >> 24);
    PutU24BE(0, p + 8);
}

void AppendFlvTag(uint8_t bTagType, uint32_t dwTime, const uint8_t* pData, int iLength, std::vector<uint8_t>& out)
{
    const size_t at = out.size();
    out.resize(at + kFlvTagHeaderSize + static_cast<size_t>(iLength) + 4);
    // Taken after the resize, which may move the buffer.
    uint8_t* p = out.data() + at;
    WriteFlvTagHeader(bTagType, dwTime, iLength, p);
    if (iLength > 0)
        std::memcpy(p + kFlvTagHeaderSize, pData, static_cast<size_t>(iLength));
    // Counts the tag's header and data but not these four bytes: 100 bytes of data give 111.
    WriteU32BE(static_cast<uint32_t>(iLength + kFlvTagHeaderSize), p + kFlvTagHeaderSize + iLength);
}

void AppendHttpChunk(const uint8_t* pData, int iLength, std::vector<uint8_t>& out)
{
    char line[16];
    const int n = std::snprintf(line, sizeof(line), "\r\n%X\r\n", static_cast<unsigned>(iLength));
    out.insert(out.end(), line, line + n);
    if (iLength > 0 && pData != nullptr)
        out.insert(out.end(), pData, pData + iLength);
}

void BuildFlvFileHead(bool bVideo, bool bAudio, uint8_t (&head)[kFlvFileHeadSize])
{
    const uint8_t bytes[kFlvFileHeadSize] = {'F', 'L', 'V', 1, 0, 0, 0, 0, 9, 0, 0, 0, 0};
    for (int i = 0; i < kFlvFileHeadSize; ++i)
        head[i] = bytes[i];
    head[4] = static_cast<uint8_t>((bVideo ? 0x01 : 0) | (bAudio ? 0x04 : 0));
}

bool BuildSharedRtmpMessage(const SRtmpChunkHeader& header, const uint8_t* pPayload, int iLength, int iChunkSize,
                            SSharedRtmpMessage& shared, std::vector<uint8_t>& message)
{
    SRtmpChunkHeader first = header;
    // The size and the bytes of the first header are worked out for the length really sent,
    // whatever the caller left in header.length.
    first.length = iLength;
    // Only an extended timestamp makes the continuation headers differ.
    const bool bPlain = header.timestamp < 0xFFFFFF;
    const int iHeaderSize = first.GetSize();
    // The payload itself is not compared, only its length. The caller therefore needs a fresh
    // SSharedRtmpMessage for each payload, or a guest would get the earlier bytes of equal length.
    if (bPlain && iHeaderSize > 0 && !shared.bytes.empty() && shared.iChunkStreamId == header.chunkStreamId &&
        shared.iChunkSize == iChunkSize && shared.iLength == iLength && shared.iHeaderSize == iHeaderSize) {
        uint8_t head[kRtmpMaxChunkHeaderSize];
        if (first.Write(head) != iHeaderSize)
            return false;
        message.clear();
        message.reserve(shared.bytes.size());
        message.insert(message.end(), head, head + iHeaderSize);
        // Everything behind the first header is copied as it stands, continuation headers
        // included; they name only the chunk stream, which the test above found equal.
        message.insert(message.end(), shared.bytes.begin() + shared.iHeaderSize, shared.bytes.end());
        return true;
    }
    if (!BuildRtmpMessage(header, pPayload, iLength, iChunkSize, message))
        return false;
    // The first plain message stays the shared one. A guest with another chunk size or header size
    // does not replace it and has its message built whole.
    if (bPlain && shared.bytes.empty()) {
        shared.bytes = message;
        shared.iHeaderSize = iHeaderSize;
        shared.iChunkStreamId = header.chunkStreamId;
        shared.iChunkSize = iChunkSize;
        shared.iLength = iLength;
    }
    return true;
}
