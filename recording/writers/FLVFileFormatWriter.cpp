/*
 * Turns H.264, AAC and PCM blocks into FLV tags. Write uses the current kind, time and flags, puts
 * the sequence headers before the first block and passes the data to WriteVideo or WriteAudio.
 * Both build their tags in WriteTag, which sends them through OrderByTime; WriteDataPacket then
 * writes each tag with its index record. A changed SPS closes the file, and the frame that brought
 * it is held to open the next one.
 */
#include "recording/writers/FLVFileFormatWriter.h"

#include <cstring>

#include "core/log/LogLevel.h"
#include "core/text/ByteOrder.h"
#include "recording/MediaIndexRecord.h"
#include "records/xml/SharedEnumerations.h"

namespace {

constexpr uint8_t kTagAudio = 8;
constexpr uint8_t kTagVideo = 9;
constexpr int kTagHeader = 11;

void PutU24BE(uint32_t v, uint8_t* p)
{
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
}

}  // namespace

uint8_t CFLVFileFormatWriter::PCMCodecByte(int iSampleRate, int iChannelSampleSize, int iChannels)
{
    // Sound format 3: linear PCM, little-endian.
    const int iFormat = 3;
    int iRate = 0;
    switch (iSampleRate) {
    case 11025:
        iRate = 1;
        break;
    case 22050:
        iRate = 2;
        break;
    case 44100:
        iRate = 3;
        break;
    // FLV has no rate code for 8000 and 16000 Hz: linear PCM with rate code
    // 0 as for any other rate, never the Nellymoser codes, so that players
    // decode the samples as PCM.
    default:
        break;
    }
    // Format in the top four bits, then two bits of rate, one of sample size and one of channels:
    // 44100 Hz, 2 bytes, stereo gives 48 + 12 + 2 + 1 = 0x3F.
    return static_cast<uint8_t>(iFormat * 16 + iRate * 4 + ((iChannelSampleSize - 1) & 1) * 2 + ((iChannels - 1) & 1));
}

bool CFLVFileFormatWriter::WriteFileHeader()
{
    // Nine header bytes, whose last four hold that length, then the zero "previous tag size" that
    // comes before the first tag. Byte 4 becomes 5 with both audio and video.
    uint8_t header[13] = {'F', 'L', 'V', 1, 0, 0, 0, 0, 9, 0, 0, 0, 0};
    header[4] = static_cast<uint8_t>((m_bHasVideo ? 0x01 : 0) | (m_bHasAudio ? 0x04 : 0));
    return WriteMediaData(header, sizeof(header)) == static_cast<int>(sizeof(header));
}

bool CFLVFileFormatWriter::WriteTagBytes(const uint8_t* pTag, int iLength, int iKind, uint64_t qwTime, uint32_t dwFlags)
{
    const bool bIndex = WriteIndexRecord(iKind, dwFlags, 0, qwTime, static_cast<uint32_t>(iLength));
    const bool bData = WriteMediaData(pTag, iLength) == iLength;
    ++m_iBlocks;
    if (iKind == MEDIA_INDEX_KIND_VIDEO && bData)
        ++m_iVideoOut;
    else if (iKind == MEDIA_INDEX_KIND_AUDIO && bData)
        ++m_iAudioOut;
    return bIndex && bData;
}

void CFLVFileFormatWriter::WriteDataPacket(const uint8_t* pData, int iLength, int iKind, uint64_t qwTime,
                                           uint32_t dwFlags)
{
    // There is no return value here, so the flag carries a failure back to WriteTag.
    if (!WriteTagBytes(pData, iLength, iKind, qwTime, dwFlags))
        m_bTagFailed = true;
}

bool CFLVFileFormatWriter::WriteTag(uint8_t tagType, const uint8_t* pCodecBytes, int iCodecBytes,
                                    const uint8_t* pPayload, int iPayload, bool bIndexed)
{
    const uint32_t dwDataSize = static_cast<uint32_t>(iCodecBytes + iPayload);
    // Capture times are in microseconds and tag times in milliseconds from the start; an earlier
    // time gives 0.
    const uint64_t qwMs = m_qwCurrentTime > m_qwStartTime ? (m_qwCurrentTime - m_qwStartTime) / 1000 : 0;
    const uint32_t dwT = static_cast<uint32_t>(qwMs);
    m_tag.resize(kTagHeader + dwDataSize + 4);
    uint8_t* p = m_tag.data();
    p[0] = tagType;
    PutU24BE(dwDataSize, p + 1);
    // The low 24 bits come first and the top 8 in a byte of their own: 20,000,000 ms (0x1312D00)
    // is stored as 0x312D00 and 0x01.
    PutU24BE(bIndexed ? dwT & 0xFFFFFF : 0, p + 4);
    p[7] = bIndexed ? static_cast<uint8_t>(dwT >> 24) : 0;
    PutU24BE(0, p + 8);
    memcpy(p + kTagHeader, pCodecBytes, static_cast<size_t>(iCodecBytes));
    if (iPayload > 0)
        memcpy(p + kTagHeader + iCodecBytes, pPayload, static_cast<size_t>(iPayload));
    // Each tag is followed by its size without these four bytes: 5 codec bytes and 100 of payload
    // give 11 + 105 = 116.
    WriteU32BE(dwDataSize + kTagHeader, p + kTagHeader + dwDataSize);
    const int iTag = static_cast<int>(m_tag.size());
    if (!bIndexed) {
        // Sequence headers carry no index record.
        return WriteMediaData(p, iTag) == iTag;
    }
    // Cleared before OrderByTime, so the result covers only the tags written during this call.
    m_bTagFailed = false;
    OrderByTime(p, iTag);
    m_bTagWritten = true;
    return !m_bTagFailed;
}

bool CFLVFileFormatWriter::WriteSequenceHeaders()
{
    if (!FetchStreamHeaders())
        return false;
    bool bOk = true;
    if (m_bHasAudio && m_audioParameters.CompressionAlgorithm == CodecAAC) {
        // 0xAF marks AAC; the second byte is 0 for the decoder configuration and 1 for raw frames,
        // as in WriteAudio.
        const uint8_t codec[2] = {0xAF, 0x00};
        bOk = WriteTag(kTagAudio, codec, 2, m_audioHeader.GetData(), m_iAudioHeaderSize, false) && bOk;
    }
    if (m_bHasVideo && m_videoParameters.CompressionAlgorithm == CodecH264) {
        const uint8_t codec[5] = {0x17, 0x00, 0x00, 0x00, 0x00};
        bOk = WriteTag(kTagVideo, codec, 5, m_videoHeader.GetData(), m_iVideoHeaderSize, false) && bOk;
    }
    m_bHeadersWritten = true;
    // Tag times count from here; with a held frame the current time is that frame's.
    m_qwStartTime = m_qwCurrentTime;
    return bOk;
}

int CFLVFileFormatWriter::Write(const void* pData, int iLength)
{
    if (pData == nullptr || iLength < 0)
        return 0;
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    if (!m_bHeadersWritten) {
        // A frame kept from the set that its SPS change closed goes first and
        // starts the set.
        const bool bHeld = !m_heldFrame.empty();
        const int iKind = m_iCurrentKind;
        const uint64_t qwTime = m_qwCurrentTime;
        const uint32_t dwFlags = m_dwCurrentFlags;
        if (bHeld)
            SetCurrentBlock(MEDIA_INDEX_KIND_VIDEO, m_qwHeldTime, m_dwHeldFlags);
        if (!WriteSequenceHeaders()) {
            // Gives the caller's block its own values back; the held frame stays in place for the
            // next try.
            SetCurrentBlock(iKind, qwTime, dwFlags);
            return 0;
        }
        if (bHeld) {
            std::vector<uint8_t> held;
            // The swap empties the member before WriteVideo, which may fill it again, and keeps
            // the bytes being read alive in the local vector.
            held.swap(m_heldFrame);
            WriteVideo(held.data(), static_cast<int>(held.size()));
            SetCurrentBlock(iKind, qwTime, dwFlags);
        }
    }
    if (m_qwCurrentTime < m_qwStartTime) {
        // With a tag already written, an older block is dropped but reported as taken. Before
        // that, the start moves back to it.
        if (m_bTagWritten)
            return iLength;
        m_qwStartTime = m_qwCurrentTime;
    }
    if (m_iCurrentKind == MEDIA_INDEX_KIND_VIDEO)
        return WriteVideo(p, iLength);
    if (m_iCurrentKind == MEDIA_INDEX_KIND_AUDIO)
        return WriteAudio(p, iLength);
    return 0;
}

int CFLVFileFormatWriter::WriteVideo(const uint8_t* pData, int iLength)
{
    ++m_iVideoIn;
    SplitH264Units(pData, iLength, m_units);
    for (const SH264Unit& unit : m_units) {
        if (unit.Type() != H264_NAL_SPS)
            continue;
        // The sizes are compared first, so memcmp does not read past the unit.
        const bool bSame = m_storedSPS.size() == static_cast<size_t>(unit.iLength) &&
                           memcmp(m_storedSPS.data(), unit.pData, m_storedSPS.size()) == 0;
        if (!bSame && !m_storedSPS.empty() && IsOpen()) {
            if (g_pGlobalLogger != nullptr)
                g_pGlobalLogger->LogFormat(LOG_LEVEL_WARNING, "H.264 video SPS changed. Closing file %S",
                                           GetBasePath().c_str());
            // Stored before the close, so that the held frame matches it when written again and
            // does not close the next file too.
            m_storedSPS.assign(unit.pData, unit.pData + unit.iLength);
            // The frame opens the next set, after that set's sequence headers.
            m_heldFrame.assign(pData, pData + iLength);
            m_qwHeldTime = m_qwCurrentTime;
            m_dwHeldFlags = m_dwCurrentFlags;
            Close();
            return iLength;
        }
        m_storedSPS.assign(unit.pData, unit.pData + unit.iLength);
        break;
    }
    // Each remaining unit with a 4-byte length; SPS and PPS travel in the
    // codec record.
    std::vector<uint8_t> payload;
    BuildLengthPrefixedUnits(m_units, payload);
    // A frame with nothing but parameter sets leaves no payload and counts as written.
    if (payload.empty())
        return iLength;
    // 0x17 is an H.264 key frame and 0x27 an inter frame; 1 means picture data, and the last three
    // bytes are a zero composition offset.
    const uint8_t codec[5] = {static_cast<uint8_t>((m_dwCurrentFlags & 0x08) ? 0x17 : 0x27), 0x01, 0, 0, 0};
    return WriteTag(kTagVideo, codec, 5, payload.data(), static_cast<int>(payload.size()), true) ? iLength : 0;
}

int CFLVFileFormatWriter::WriteAudio(const uint8_t* pData, int iLength)
{
    if (m_audioParameters.CompressionAlgorithm == CodecPCM) {
        ++m_iAudioIn;
        const uint8_t codec = PCMCodecByte(m_audioParameters.SampleRate, m_audioParameters.ChannelSampleSize,
                                           m_audioParameters.NumberOfChannels);
        // The fragments of one packet share its capture time: each later one
        // starts where the samples before it end, or players see the tags
        // overlap.
        if (m_qwCurrentTime != m_qwPcmPacketTime || m_qwPcmBytes == 0) {
            m_qwPcmPacketTime = m_qwCurrentTime;
            m_qwPcmBytes = 0;
        }
        const SAudioChannelParameters& a = m_audioParameters;
        const uint64_t qwFrameBytes = static_cast<uint64_t>(a.ChannelSampleSize > 0 ? a.ChannelSampleSize : 1) *
                                      static_cast<uint64_t>(a.NumberOfChannels > 0 ? a.NumberOfChannels : 1);
        // With 320 bytes already sent of 16-bit mono at 8000 Hz, 160 samples put this fragment
        // 20,000 microseconds later.
        if (a.SampleRate > 0)
            m_qwCurrentTime += m_qwPcmBytes / qwFrameBytes * 1'000'000 / static_cast<uint64_t>(a.SampleRate);
        m_qwPcmBytes += static_cast<uint64_t>(iLength);
        const bool bWritten = WriteTag(kTagAudio, &codec, 1, pData, iLength, true);
        // The packet's own time comes back, since the next fragment is recognised by comparing
        // with it.
        m_qwCurrentTime = m_qwPcmPacketTime;
        return bWritten ? iLength : 0;
    }
    if (m_audioParameters.CompressionAlgorithm != CodecAAC)
        return 0;
    ++m_iAudioIn;
    bool bAll = true;
    int iPos = 0;
    while (iLength - iPos >= 7) {
        const uint8_t* p = pData + iPos;
        if (p[0] != 0xFF || (p[1] & 0xF0) != 0xF0)
            break;
        // The 13-bit ADTS frame length includes the header, so the payload is that less 7 bytes,
        // or 9 when a checksum is present.
        const int iFrame = ((p[3] & 3) << 11) | (p[4] << 3) | (p[5] >> 5);
        const int iHeader = (p[1] & 1) ? 7 : 9;
        // A length shorter than the header or longer than the rest ends the loop; the frames
        // before it are kept.
        if (iFrame < iHeader || iFrame > iLength - iPos)
            break;
        const uint8_t codec[2] = {0xAF, 0x01};
        // WriteTag stands before the &&, so later frames are still written after one has failed.
        bAll = WriteTag(kTagAudio, codec, 2, p + iHeader, iFrame - iHeader, true) && bAll;
        // Frames in one block share its capture time, so each later one is moved on by one frame's
        // duration.
        m_qwCurrentTime += static_cast<uint64_t>(m_iAudioFrameTime);
        iPos += iFrame;
    }
    return bAll ? iLength : 0;
}

void CFLVFileFormatWriter::Close()
{
    if (IsOpen())
        FlushPendingPackets();
    // Lets the next file move its start back again. The held frame and the stored SPS are not
    // cleared here, as the next file begins with them.
    m_bTagWritten = false;
    m_qwPcmPacketTime = 0;
    m_qwPcmBytes = 0;
    CFileFormatStreamWriter::Close();
}
