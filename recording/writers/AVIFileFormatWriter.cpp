/*
 * Writes an AVI file whose sizes and counts become known only as it grows. WriteFileHeader leaves
 * the RIFF and "hdrl" sizes open on m_sizeStack; the first packet adds the stream lists, closes
 * "hdrl" and opens "movi". Each accepted packet then becomes a chunk plus a record in the separate
 * index file. Close turns those records into "idx1", closes the open sizes from the innermost
 * outwards and patches the counts into the headers, so the header layout and the fixed patch
 * offsets must change together.
 */
#include "recording/writers/AVIFileFormatWriter.h"

#include <cstring>
#include <string>

#include "core/io/FileAccess.h"
#include "core/text/ByteOrder.h"
#include "core/text/UTF8.h"
#include "recording/MediaIndexRecord.h"
#include "records/xml/SharedEnumerations.h"

namespace {

constexpr uint32_t kAviKeyFrame = 0x10;
constexpr uint64_t kMaxFileSize = 0xFFFFFFFFull;

// The audio format of a codec: WAVE tags where one exists, so players
// decode PCM and G.711 too; AAC as the system has always labelled it.
struct SAudioFormat {
    uint16_t tag;
    // Bytes of one channel's sample; times the channel count it gives the block align of the
    // sample codecs.
    int bytesPerSample;
};

SAudioFormat AudioFormatOf(const SAudioChannelParameters& audio)
{
    switch (audio.CompressionAlgorithm) {
    case CodecAAC:
        return {0x00FF, 2};
    case CodecPCM:
        return {0x0001, audio.ChannelSampleSize > 0 ? audio.ChannelSampleSize : 2};
    case CodecPCMA:
        return {0x0006, 1};
    case CodecPCMU:
        return {0x0007, 1};
    default:
        return {0, 2};
    }
}

bool IsSampleCodec(int32_t iCodec)
{
    return iCodec == CodecPCM || iCodec == CodecPCMA || iCodec == CodecPCMU;
}

}  // namespace

// The code is filled with blanks first, so a shorter name comes out padded. It has no terminator:
// callers write exactly four bytes.
void CAVIFileFormatWriter::StreamCodecCode(int32_t iCodec, char code[4])
{
    memset(code, ' ', 4);
    const wchar_t* wszName = FindCodecName(iCodec);
    for (int i = 0; wszName != nullptr && i < 4 && wszName[i] != 0; ++i)
        code[i] = static_cast<char>(wszName[i]);
}

bool CAVIFileFormatWriter::PutU32(uint32_t v)
{
    uint8_t b[4];
    WriteU32LE(v, b);
    return WriteMediaData(b, 4) == 4;
}

bool CAVIFileFormatWriter::PutU16(uint16_t v)
{
    uint8_t b[2];
    WriteU16LE(v, b);
    return WriteMediaData(b, 2) == 2;
}

bool CAVIFileFormatWriter::PutCode(const char* code)
{
    return WriteMediaData(code, 4) == 4;
}

// The bytes come from a 64-byte array, so n must not exceed 64.
bool CAVIFileFormatWriter::PutZeros(int n)
{
    static const uint8_t zeros[64] = {};
    return WriteMediaData(zeros, n) == n;
}

// Remembers where the size field stands and writes a zero there, which the matching CloseSize
// replaces. Calls nest like brackets.
bool CAVIFileFormatWriter::OpenSize()
{
    m_sizeStack.push_back(GetDataPosition());
    return PutU32(0);
}

bool CAVIFileFormatWriter::CloseSize()
{
    if (m_sizeStack.empty())
        return false;
    const uint64_t qwP = m_sizeStack.back();
    m_sizeStack.pop_back();
    const uint64_t qwE = GetDataPosition();
    // If the position is not past the size field, the field was never fully written and there is
    // nothing to patch.
    if (qwE < qwP + 4)
        return false;
    // A RIFF size counts the bytes after its own field: a field at 16 with data ending at 88 gets
    // 68.
    PatchU32(qwP, static_cast<uint32_t>(qwE - qwP - 4));
    return true;
}

void CAVIFileFormatWriter::PatchU32(uint64_t qwPosition, uint32_t v)
{
    // Writing goes on at the old position afterwards, so a patch in the middle of the file does
    // not disturb what is appended next.
    const uint64_t qwBack = GetDataPosition();
    if (SeekData(qwPosition)) {
        PutU32(v);
        SeekData(qwBack);
    }
}

bool CAVIFileFormatWriter::WriteFileHeader()
{
    // Neither size opened here is closed here: "hdrl" stays open for the stream lists and RIFF for
    // the whole file.
    bool bOk = PutCode("RIFF") && OpenSize() && PutCode("AVI ");
    bOk = bOk && PutCode("LIST") && OpenSize() && PutCode("hdrl");
    bOk = bOk && PutCode("avih") && PutU32(56);
    const uint32_t dwMaxBytes = static_cast<uint32_t>((m_bHasVideo ? m_videoParameters.Bitrate / 8 : 0) +
                                                      (m_bHasAudio ? m_audioParameters.Bitrate / 8 : 0));
    // The first zero, at file offset 32, is the time per frame, and the fourth of these values
    // after it, at 48, is the frame count. Close patches both by these absolute offsets, so
    // nothing may be inserted before them.
    bOk = bOk && PutU32(0) && PutU32(dwMaxBytes) && PutU32(2) && PutU32(0) && PutU32(0) && PutU32(0);
    bOk = bOk && PutU32((m_bHasAudio ? 1 : 0) + (m_bHasVideo ? 1 : 0)) && PutU32(0);
    bOk = bOk && PutU32(m_bHasVideo ? static_cast<uint32_t>(m_videoParameters.Width) : 0);
    bOk = bOk && PutU32(m_bHasVideo ? static_cast<uint32_t>(m_videoParameters.Height) : 0);
    return bOk && PutZeros(16);
}

bool CAVIFileFormatWriter::WriteName(const std::wstring& name)
{
    if (name.empty())
        return true;
    const std::string utf8 = MakeUTF8String(name);
    // The size counts the closing NUL but not the pad byte: "gate" gives 5 and one pad byte, "cam"
    // gives 4 and none.
    const uint32_t dwSize = static_cast<uint32_t>(utf8.size() + 1);
    bool bOk = PutCode("strn") && PutU32(dwSize) && WriteMediaData(utf8.data(), static_cast<int>(utf8.size())) ==
                                                        static_cast<int>(utf8.size());
    bOk = bOk && PutZeros(1);
    if (dwSize & 1)
        bOk = bOk && PutZeros(1);
    return bOk;
}

bool CAVIFileFormatWriter::WriteAudioStreamList()
{
    const SAudioChannelParameters& a = m_audioParameters;
    const SAudioFormat format = AudioFormatOf(a);
    const bool bSamples = IsSampleCodec(a.CompressionAlgorithm);
    const int iChannels = a.NumberOfChannels > 0 ? a.NumberOfChannels : 1;
    const uint32_t dwBlockAlign = static_cast<uint32_t>(iChannels * format.bytesPerSample);
    char code[4];
    StreamCodecCode(a.CompressionAlgorithm, code);
    // Numbers follow the order of the lists in the header. With both streams, audio is 0 and video
    // 1, which gives the chunk ids "00wb" and "01dc".
    m_iAudioStream = m_iStreamCount++;
    bool bOk = PutCode("LIST") && OpenSize() && PutCode("strl");
    // Taken just before "strh": the stream length that Close patches lies 40 bytes further on.
    m_qwAudioHeaderPosition = GetDataPosition();
    bOk = bOk && PutCode("strh") && PutU32(56) && PutCode("auds") && PutCode(code);
    bOk = bOk && PutU32(0) && PutU32(0) && PutU32(0);  // flags, priority and language, initial frames
    // Sample codecs count samples; frame codecs count 1024-sample frames.
    bOk = bOk && PutU32(bSamples ? dwBlockAlign : 1024);
    // Rate divided by scale gives units per second: 16-bit mono PCM at 8000 Hz has 16000 / 2 =
    // 8000 samples, AAC at 48000 Hz has 48000 / 1024 = 46.875 frames.
    bOk = bOk && PutU32(bSamples ? dwBlockAlign * static_cast<uint32_t>(a.SampleRate) : static_cast<uint32_t>(a.SampleRate));
    bOk = bOk && PutU32(0) && PutU32(0) && PutU32(0) && PutU32(0xFFFFFFFFu);
    bOk = bOk && PutU32(bSamples ? dwBlockAlign : 0) && PutZeros(8);
    const int d = m_iAudioHeaderSize;
    // The 18 fixed bytes are a WAVEFORMATEX, whose last field holds the number of codec header
    // bytes that follow.
    bOk = bOk && PutCode("strf") && PutU32(static_cast<uint32_t>(18 + d)) && PutU16(format.tag);
    bOk = bOk && PutU16(static_cast<uint16_t>(iChannels)) && PutU32(static_cast<uint32_t>(a.SampleRate));
    bOk = bOk && PutU32(bSamples ? dwBlockAlign * static_cast<uint32_t>(a.SampleRate) : static_cast<uint32_t>(a.Bitrate / 8));
    bOk = bOk && PutU16(static_cast<uint16_t>(bSamples ? dwBlockAlign : 0));
    bOk = bOk && PutU16(static_cast<uint16_t>(bSamples ? format.bytesPerSample * 8 : 16)) &&
          PutU16(static_cast<uint16_t>(d));
    if (d > 0)
        bOk = bOk && WriteMediaData(m_audioHeader.GetData(), d) == d;
    if ((18 + d) & 1)
        bOk = bOk && PutZeros(1);
    bOk = bOk && WriteName(a.Name);
    // CloseSize stands first so that the list's entry leaves the stack even when a write has
    // failed.
    return CloseSize() && bOk;
}

bool CAVIFileFormatWriter::WriteVideoStreamList()
{
    const SVideoChannelParameters& v = m_videoParameters;
    char code[4];
    StreamCodecCode(v.CompressionAlgorithm, code);
    m_iVideoStream = m_iStreamCount++;
    bool bOk = PutCode("LIST") && OpenSize() && PutCode("strl");
    m_qwVideoHeaderPosition = GetDataPosition();
    bOk = bOk && PutCode("strh") && PutU32(56) && PutCode("vids") && PutCode(code);
    // Scale 1 with the frame rate as rate: one unit of stream length is one frame.
    bOk = bOk && PutU32(0) && PutU32(0) && PutU32(0) && PutU32(1) && PutU32(static_cast<uint32_t>(v.FrameRate));
    bOk = bOk && PutU32(0) && PutU32(0) && PutU32(0) && PutU32(0xFFFFFFFFu) && PutU32(0) && PutZeros(8);
    // The 40 bytes are a BITMAPINFOHEADER: its own size, width, height, one plane, 24 bits, the
    // codec code and 20 zero bytes.
    bOk = bOk && PutCode("strf") && PutU32(40) && PutU32(40) && PutU32(static_cast<uint32_t>(v.Width)) &&
          PutU32(static_cast<uint32_t>(v.Height)) && PutU16(1) && PutU16(24) && PutCode(code) && PutZeros(20);
    const int iHeader = m_iVideoHeaderSize;
    if (iHeader > 0) {
        // The pad byte of an odd record goes inside the chunk: ffmpeg skips
        // an H.264 "strd" without its pad and loses the headers after it.
        const int iPadded = iHeader + (iHeader & 1);
        bOk = bOk && PutCode("strd") && PutU32(static_cast<uint32_t>(iPadded)) &&
              WriteMediaData(m_videoHeader.GetData(), iHeader) == iHeader;
        if (iHeader & 1)
            bOk = bOk && PutZeros(1);
    }
    bOk = bOk && WriteName(v.Name);
    return CloseSize() && bOk;
}

bool CAVIFileFormatWriter::WriteStreamHeaders()
{
    // On failure nothing is written and m_bHeadersWritten stays false, so the next packet tries
    // again.
    if (!FetchStreamHeaders())
        return false;
    bool bOk = true;
    if (m_bHasAudio)
        bOk = WriteAudioStreamList() && bOk;
    if (m_bHasVideo)
        bOk = WriteVideoStreamList() && bOk;
    bOk = CloseSize() && bOk;  // hdrl
    bOk = bOk && PutCode("LIST") && OpenSize();
    // Points at the "movi" code itself, the base of the "idx1" offsets: a chunk directly after the
    // code has offset 4.
    m_qwMoviPosition = GetDataPosition();
    bOk = bOk && PutCode("movi");
    // Set even after a failed write, so the headers are not written a second time into the same
    // file.
    m_bHeadersWritten = true;
    return bOk;
}

void CAVIFileFormatWriter::WriteDataPacket(const uint8_t* pData, int iLength, int iKind, uint64_t qwTime,
                                           uint32_t dwFlags)
{
    if (!m_bHeadersWritten) {
        if (!WriteStreamHeaders())
            return;
        m_qwStartTime = qwTime;
    }
    // A packet older than the start can still move the start back while no chunk is written; after
    // that it is dropped, as the order of the file is fixed.
    if (qwTime < m_qwStartTime) {
        if (m_bChunkWritten)
            return;
        m_qwStartTime = qwTime;
    }
    const int iStream = iKind == MEDIA_INDEX_KIND_VIDEO ? m_iVideoStream
                        : iKind == MEDIA_INDEX_KIND_AUDIO ? m_iAudioStream
                                                          : -1;
    // Drops a packet whose kind has no stream, or one that would leave too little room for the
    // index at close.
    if (iStream < 0 || static_cast<uint64_t>(iLength) > GetRoomLeft())
        return;
    const char id[4] = {'0', static_cast<char>('0' + iStream), iKind == MEDIA_INDEX_KIND_VIDEO ? 'd' : 'w',
                        iKind == MEDIA_INDEX_KIND_VIDEO ? 'c' : 'b'};
    if (iKind == MEDIA_INDEX_KIND_VIDEO)
        ++m_iVideoIn;
    else
        ++m_iAudioIn;
    const uint32_t dwPadded = static_cast<uint32_t>(iLength + (iLength & 1));
    // The record holds the padded data plus the 8-byte chunk header: 100 bytes of data are
    // recorded as 108, and WriteLegacyIndex takes the 8 off again.
    WriteIndexRecord(iKind, dwFlags, 0, qwTime, dwPadded + 8);
    bool bOk = PutCode(id) && PutU32(static_cast<uint32_t>(iLength)) && WriteMediaData(pData, iLength) == iLength;
    if (iLength & 1)
        bOk = PutZeros(1) && bOk;
    ++m_iBlocks;
    ++m_iChunks;
    m_bChunkWritten = true;
    // Keeps the latest time seen, from which Close works out the span.
    m_qwCurrentTime = qwTime > m_qwCurrentTime ? qwTime : m_qwCurrentTime;
    if (bOk && iKind == MEDIA_INDEX_KIND_VIDEO)
        ++m_iVideoOut;
    else if (bOk) {
        ++m_iAudioOut;
        m_qwAudioBytes += static_cast<uint64_t>(iLength);
    }
}

void CAVIFileFormatWriter::WriteLegacyIndex()
{
    if (!(PutCode("idx1") && OpenSize()))
        return;
    CFileAccess index;
    // The entries are read back from the index file instead of being kept in memory. If it cannot
    // be opened, "idx1" is closed with no entries.
    if (index.Open(GetIndexPath(), FILE_ACCESS_READ, true)) {
        SMediaIndexRecord record;
        if (record.ReadHeader(index)) {
            std::vector<uint8_t> entries;
            while (record.Read(index)) {
                // An entry is four 4-byte fields: chunk id, flags, offset from "movi" and data
                // size.
                uint8_t e[16] = {'0', 0, 0, 0};
                const int iStream = record.kind == MEDIA_INDEX_KIND_VIDEO ? m_iVideoStream
                                    : record.kind == MEDIA_INDEX_KIND_AUDIO ? m_iAudioStream
                                                                            : -1;
                if (iStream >= 0) {
                    e[1] = static_cast<uint8_t>('0' + iStream);
                    e[2] = record.kind == MEDIA_INDEX_KIND_VIDEO ? 'd' : 'w';
                    e[3] = record.kind == MEDIA_INDEX_KIND_VIDEO ? 'c' : 'b';
                }
                WriteU32LE((record.flags & MEDIA_INDEX_FLAG_KEY_FRAME) ? kAviKeyFrame : 0, e + 4);
                WriteU32LE(static_cast<uint32_t>(record.offset - m_qwMoviPosition), e + 8);
                WriteU32LE(record.size >= 8 ? record.size - 8 : 0, e + 12);
                entries.insert(entries.end(), e, e + 16);
                // Written out every 4096 entries (64 KiB), so a long recording does not need its
                // whole index in memory.
                if (entries.size() >= 64 * 1024) {
                    WriteMediaData(entries.data(), static_cast<int>(entries.size()));
                    entries.clear();
                }
            }
            if (!entries.empty())
                WriteMediaData(entries.data(), static_cast<int>(entries.size()));
        }
    }
    CloseSize();
}

void CAVIFileFormatWriter::Close()
{
    if (IsOpen()) {
        // Pending packets belong in "movi", so they must go out before its size is closed.
        FlushPendingPackets();
        m_qwEndPosition = GetDataPosition();
        if (m_bHeadersWritten)
            CloseSize();  // movi
        WriteLegacyIndex();
        // RIFF is normally the one size left; "hdrl" is here too when no stream headers were
        // written.
        while (!m_sizeStack.empty())
            CloseSize();
        const uint64_t qwSpan = m_qwCurrentTime > m_qwStartTime ? m_qwCurrentTime - m_qwStartTime : 0;
        // A span of 10,000,000 microseconds over 250 blocks gives 40,000.
        PatchU32(32, m_iBlocks >= 1 ? static_cast<uint32_t>(qwSpan / static_cast<uint64_t>(m_iBlocks)) : 0);
        PatchU32(48, static_cast<uint32_t>(m_iBlocks));
        // A header position of 0 means that the stream list was never written, so there is no
        // field to patch.
        if (m_qwAudioHeaderPosition != 0 && m_iAudioOut > 0) {
            const SAudioFormat format = AudioFormatOf(m_audioParameters);
            const uint64_t qwAlign = static_cast<uint64_t>(
                (m_audioParameters.NumberOfChannels > 0 ? m_audioParameters.NumberOfChannels : 1) * format.bytesPerSample);
            // Length in the units of the stream's scale: 16000 bytes of 16-bit stereo PCM are 4000
            // samples, while AAC gives its number of frames.
            PatchU32(m_qwAudioHeaderPosition + 40,
                     IsSampleCodec(m_audioParameters.CompressionAlgorithm) ? static_cast<uint32_t>(m_qwAudioBytes / qwAlign)
                                                                            : static_cast<uint32_t>(m_iAudioOut));
        }
        if (m_qwVideoHeaderPosition != 0 && m_iVideoOut > 0)
            PatchU32(m_qwVideoHeaderPosition + 40, static_cast<uint32_t>(m_iVideoOut));
        SeekData(m_qwEndPosition);
    }
    // The base closes only after the patches, which need the open file; the reset then readies
    // this object for another one.
    CFileFormatStreamWriter::Close();
    ResetAVI();
}

uint64_t CAVIFileFormatWriter::GetRoomLeft() const
{
    // The next chunk's header, pad byte and "idx1" entry, every chunk's
    // entry so far and the "idx1" header.
    const uint64_t qwNeeded = GetDataPosition() + 8 + 1 + 16 * (static_cast<uint64_t>(m_iChunks) + 1) + 8;
    // At position 10,000 with 9 chunks, 10,000 + 9 + 160 + 8 = 10,177 bytes are spoken for. Past
    // the limit the result is 0, not a wrapped huge number.
    return qwNeeded < kMaxFileSize ? kMaxFileSize - qwNeeded : 0;
}

void CAVIFileFormatWriter::ResetAVI()
{
    m_sizeStack.clear();
    m_qwMoviPosition = m_qwEndPosition = 0;
    m_qwAudioHeaderPosition = m_qwVideoHeaderPosition = 0;
    m_iStreamCount = 0;
    m_iAudioStream = m_iVideoStream = -1;
    m_iChunks = 0;
    m_bChunkWritten = false;
    m_qwAudioBytes = 0;
}
