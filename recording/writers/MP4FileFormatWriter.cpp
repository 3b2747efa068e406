/*
 * Turns incoming video and audio packets into MP4 samples and appends them to one open box.
 * WriteFileHeader comes first and leaves "mdat" open on the box stack; WriteDataPacket then strips
 * or reshapes each packet, logs it to the index and writes its bytes. Close must flush, end the
 * index, close "mdat" and only then call WriteMovie, which reads the index back to build the
 * tables. Nothing about the samples is kept in memory between packets, so the index is the sole
 * source for those tables.
 */
#include "recording/writers/MP4FileFormatWriter.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "core/io/FileAccess.h"
#include "core/text/ByteOrder.h"
#include "core/text/DateTime.h"
#include "recording/MediaIndexRecord.h"
#include "recording/writers/MP4MovieBox.h"
#include "records/xml/SharedEnumerations.h"

namespace {

// MP4 times count seconds from 1904. The gap is 66 years with 17 leap days: 24107 days * 86400
// seconds.
constexpr uint64_t kSecondsFrom1904To1970 = 2'082'844'800ULL;

}  // namespace

int CMP4FileFormatWriter::DescriptorLengthBytes(uint32_t value)
{
    return MP4DescriptorLengthBytes(value);
}

void CMP4FileFormatWriter::PresentationSize(int iWidth, int iHeight, uint32_t& w, uint32_t& h)
{
    MP4PresentationSize(iWidth, iHeight, w, h);
}

bool CMP4FileFormatWriter::IsPcmAudio() const
{
    return m_bHasAudio && m_audioParameters.CompressionAlgorithm == CodecPCM;
}

// True only for a complete write; a short write counts as a failure.
bool CMP4FileFormatWriter::Put(const void* pData, int iLength)
{
    return WriteMediaData(pData, iLength) == iLength;
}

bool CMP4FileFormatWriter::PutU32(uint32_t v)
{
    uint8_t b[4];
    WriteU32BE(v, b);
    return Put(b, 4);
}

bool CMP4FileFormatWriter::PutU64(uint64_t v)
{
    uint8_t b[8];
    WriteU32BE(static_cast<uint32_t>(v >> 32), b);
    WriteU32BE(static_cast<uint32_t>(v), b + 4);
    return Put(b, 8);
}

bool CMP4FileFormatWriter::PutCode(const char* code)
{
    return Put(code, 4);
}

// Writes a zero size and remembers where it stands, for CloseBox to fill in. With bPlaceholder, an
// empty 8-byte "free" box goes first, as room for a 64-bit size should the box outgrow 4 GB.
void CMP4FileFormatWriter::OpenBox(const char* name, bool bPlaceholder)
{
    if (bPlaceholder) {
        PutU32(8);
        PutCode("free");
    }
    m_boxStack.push_back(GetDataPosition());
    PutU32(0);
    PutCode(name);
}

// Closes the innermost open box and leaves the position at its end, so that the next write follows
// it. Does nothing when no box is open.
void CMP4FileFormatWriter::CloseBox()
{
    if (m_boxStack.empty())
        return;
    const uint64_t qwP = m_boxStack.back();
    m_boxStack.pop_back();
    const uint64_t qwE = GetDataPosition();
    const uint64_t qwSize = qwE - qwP;
    if (qwSize <= 0xFFFFFFFFull) {
        SeekData(qwP);
        PutU32(static_cast<uint32_t>(qwSize));
        SeekData(qwE);
    } else if (qwP > 7) {
        // The box takes the "free" placeholder before it for the large-size
        // form.
        char name[4] = {};
        // The 16-byte header covers the "free" box and the old 8-byte header, so the payload stays
        // put and the offsets in the index hold. With "free" at 28 and "mdat" at 36, the name is
        // read from 40 and the new header fills 28 to 43. The size grows by 8 for the bytes taken
        // over.
        SeekData(qwP + 4);
        ReadMediaData(name, 4);
        SeekData(qwP - 8);
        PutU32(1);
        Put(name, 4);
        PutU64(qwSize + 8);
        SeekData(qwE);
    }
}

// "mdat" is left open here and closed in Close. Success is judged by the position alone: 8 bytes
// of "free" plus 8 of the "mdat" header.
bool CMP4FileFormatWriter::WriteFileHeader()
{
    OpenBox("ftyp");
    PutCode(m_bHasVideo ? "m4v " : "m4a ");
    PutU32(512);
    Put("isomiso2", 8);
    if (m_bHasVideo)
        PutCode("avc1");
    CloseBox();
    const uint64_t qwBefore = GetDataPosition();
    OpenBox("mdat", true);
    return GetDataPosition() == qwBefore + 16;
}

void CMP4FileFormatWriter::WriteDataPacket(const uint8_t* pData, int iLength, int iKind, uint64_t qwTime,
                                           uint32_t dwFlags)
{
    // A missing header does not stop the writing; it is asked again.
    if (m_bHeadersNeeded)
        m_bHeadersNeeded = !FetchStreamHeaders();
    const uint8_t* pSample = nullptr;
    int iSample = 0;
    if (iKind == MEDIA_INDEX_KIND_VIDEO) {
        // Video before the first packet with this flag is dropped, since decoding can't begin
        // there. The wait ends only when a packet also yields a sample, so a flagged packet
        // without usable units doesn't end it.
        if (m_bWaitingForKeyFrame && !(dwFlags & 0x08))
            return;
        SplitH264Units(pData, iLength, m_units);
        BuildLengthPrefixedUnits(m_units, m_sample);
        if (m_sample.empty())
            return;
        m_bWaitingForKeyFrame = false;
        pSample = m_sample.data();
        iSample = static_cast<int>(m_sample.size());
        ++m_iVideoIn;
    } else if (iKind == MEDIA_INDEX_KIND_AUDIO) {
        // Audio waits for the first video sample, so that it doesn't start ahead of the picture.
        if (m_bHasVideo && m_bWaitingForKeyFrame)
            return;
        int iHeader = 0;
        // PCM goes as it came; its bytes may look like an ADTS header.
        if (!IsPcmAudio() && iLength >= 2 && pData[0] == 0xFF && (pData[1] & 0xF0) == 0xF0)
            iHeader = (pData[1] & 1) ? 7 : 9;
        if (iLength <= iHeader)
            return;
        pSample = pData + iHeader;
        iSample = iLength - iHeader;
        ++m_iAudioIn;
    } else {
        return;
    }
    // The first sample that gets this far sets both times; dropped packets don't count.
    if (!m_bStarted) {
        m_qwStartTime = qwTime;
        m_qwCreationTime = static_cast<uint64_t>(GetUnixTimeSecondsInt64()) + kSecondsFrom1904To1970;
        m_bStarted = true;
    }
    if (qwTime > m_qwCurrentTime)
        m_qwCurrentTime = qwTime;
    // The size recorded is that of the converted sample, not iLength, because ReadSamples later
    // hands it to the size table.
    WriteIndexRecord(iKind, dwFlags, 0, qwTime, static_cast<uint32_t>(iSample));
    if (Put(pSample, iSample)) {
        if (iKind == MEDIA_INDEX_KIND_VIDEO)
            ++m_iVideoOut;
        else
            ++m_iAudioOut;
    }
    ++m_iBlocks;
}

// Leaves the list empty if the index can't be opened or its header can't be read; WriteMovie then
// writes a track with empty tables.
void CMP4FileFormatWriter::ReadSamples(uint8_t kind, std::vector<SMP4Sample>& samples)
{
    samples.clear();
    CFileAccess index;
    if (!index.Open(GetIndexPath(), FILE_ACCESS_READ, true))
        return;
    SMediaIndexRecord record;
    if (!record.ReadHeader(index))
        return;
    while (record.Read(index)) {
        if (record.kind == kind)
            samples.push_back({record.time, record.offset, record.size, (record.flags & MEDIA_INDEX_FLAG_KEY_FRAME) != 0});
    }
}

void CMP4FileFormatWriter::WriteMovie()
{
    std::vector<SMP4Track> tracks;
    if (m_bHasVideo) {
        SMP4Track track;
        track.bVideo = true;
        MP4PresentationSize(m_videoParameters.Width, m_videoParameters.Height, track.dwWidth, track.dwHeight);
        track.sampleEntries.push_back(MakeMP4AvcEntry(m_videoParameters.Width, m_videoParameters.Height,
                                                      m_videoHeader.GetData(),
                                                      static_cast<size_t>(m_iVideoHeaderSize > 0 ? m_iVideoHeaderSize : 0)));
        track.qwLastDurationUs = static_cast<uint64_t>(m_iVideoFrameTime > 0 ? m_iVideoFrameTime : 0);
        ReadSamples(MEDIA_INDEX_KIND_VIDEO, track.samples);
        tracks.push_back(std::move(track));
    }
    if (m_bHasAudio) {
        SMP4Track track;
        const int iRate = m_audioParameters.SampleRate;
        // With the sample rate as time scale, an audio duration is a whole number of audio
        // samples. Without a usable rate the units are microseconds.
        track.dwTimescale = iRate > 0 ? static_cast<uint32_t>(iRate) : 1'000'000u;
        std::vector<uint8_t> entry;
        if (IsPcmAudio())
            entry = MakeMP4PcmEntry(m_audioParameters.NumberOfChannels, m_audioParameters.ChannelSampleSize, iRate,
                                    track.dwPcmFrameBytes);
        // MakeMP4PcmEntry gives an empty entry, and leaves the frame size at 0, for a channel
        // count or sample size out of its range. The ID passed here must equal the one PutTrack
        // derives from the track's place: 2 after a video track, otherwise 1.
        if (entry.empty())
            entry = MakeMP4AacEntry(static_cast<int>(tracks.size() + 1), iRate, m_audioParameters.Bitrate,
                                    m_audioHeader.GetData(),
                                    static_cast<size_t>(m_iAudioHeaderSize > 0 ? m_iAudioHeaderSize : 0));
        track.sampleEntries.push_back(std::move(entry));
        track.qwLastDurationUs = static_cast<uint64_t>(m_iAudioFrameTime > 0 ? m_iAudioFrameTime : 0);
        ReadSamples(MEDIA_INDEX_KIND_AUDIO, track.samples);
        tracks.push_back(std::move(track));
    }
    const std::vector<uint8_t> movie = BuildMP4MovieBox(tracks, m_qwCreationTime);
    Put(movie.data(), static_cast<int>(movie.size()));
}

void CMP4FileFormatWriter::Close()
{
    if (IsOpen()) {
        // Pending packets still belong in "mdat" and in the index, so they go first. The index is
        // ended before WriteMovie reads it, and "mdat" gets its size before the movie box is
        // appended behind it.
        FlushPendingPackets();
        CloseIndexWithEndRecord();
        CloseBox();  // mdat
        WriteMovie();
    }
    CFileFormatStreamWriter::Close();
    ResetMP4();
}

// Readies the members for another recording: headers are fetched again and video waits for a key
// frame again.
void CMP4FileFormatWriter::ResetMP4()
{
    m_bStarted = false;
    m_bHeadersNeeded = true;
    m_bWaitingForKeyFrame = true;
    m_qwCreationTime = 0;
    m_boxStack.clear();
}
