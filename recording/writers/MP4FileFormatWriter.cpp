#include "recording/writers/MP4FileFormatWriter.h"

#include <cmath>
#include <cstring>

#include "core/io/FileAccess.h"
#include "core/text/ByteOrder.h"
#include "core/text/DateTime.h"
#include "recording/MediaIndexRecord.h"
#include "records/xml/SharedEnumerations.h"

namespace {

constexpr uint64_t kSecondsFrom1904To1970 = 2'082'844'800ULL;
const uint32_t kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

bool FitsSigned32(uint64_t v)
{
    return v <= 0x7FFFFFFFull;
}

}  // namespace

bool CMP4FileFormatWriter::Put(const void* pData, int iLength)
{
    return WriteMediaData(pData, iLength) == iLength;
}

bool CMP4FileFormatWriter::PutU8(uint8_t v)
{
    return Put(&v, 1);
}

bool CMP4FileFormatWriter::PutU16(uint16_t v)
{
    uint8_t b[2];
    WriteU16BE(v, b);
    return Put(b, 2);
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

bool CMP4FileFormatWriter::PutZeros(int n)
{
    static const uint8_t zeros[64] = {};
    return Put(zeros, n);
}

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
        SeekData(qwP + 4);
        ReadMediaData(name, 4);
        SeekData(qwP - 8);
        PutU32(1);
        Put(name, 4);
        PutU64(qwSize + 8);
        SeekData(qwE);
    }
}

int CMP4FileFormatWriter::DescriptorLengthBytes(uint32_t value)
{
    int n = 1;
    while (n < 4 && value >= (1u << (7 * n)))
        ++n;
    return n;
}

bool CMP4FileFormatWriter::PutDescriptorLength(uint32_t value)
{
    const int n = DescriptorLengthBytes(value);
    bool bOk = true;
    for (int i = n - 1; i >= 0; --i)
        bOk = PutU8(static_cast<uint8_t>(((value >> (7 * i)) & 0x7F) | (i > 0 ? 0x80 : 0))) && bOk;
    return bOk;
}

void CMP4FileFormatWriter::PresentationSize(int iWidth, int iHeight, uint32_t& w, uint32_t& h)
{
    if (iWidth < 1 || iHeight < 1) {
        w = h = 0;
        return;
    }
    double x = static_cast<double>(iWidth) / iHeight;
    uint64_t qwW = static_cast<uint64_t>(iWidth);
    uint64_t qwH = static_cast<uint64_t>(iHeight);
    while (x > 2 && qwH * 2 <= 65535) {
        x /= 2;
        qwH *= 2;
    }
    while (x < 0.5 && qwW * 2 <= 65535) {
        x *= 2;
        qwW *= 2;
    }
    w = static_cast<uint32_t>(qwW > 65535 ? 65535 : qwW);
    h = static_cast<uint32_t>(qwH > 65535 ? 65535 : qwH);
}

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
    int iDuration = 0;
    if (iKind == MEDIA_INDEX_KIND_VIDEO) {
        if (m_bWaitingForKeyFrame && !(dwFlags & 0x08))
            return;
        SplitH264Units(pData, iLength, m_units);
        BuildLengthPrefixedUnits(m_units, m_sample);
        if (m_sample.empty())
            return;
        m_bWaitingForKeyFrame = false;
        pSample = m_sample.data();
        iSample = static_cast<int>(m_sample.size());
        iDuration = m_iVideoFrameTime;
        ++m_iVideoIn;
    } else if (iKind == MEDIA_INDEX_KIND_AUDIO) {
        if (m_bHasVideo && m_bWaitingForKeyFrame)
            return;
        int iHeader = 0;
        if (iLength >= 2 && pData[0] == 0xFF && (pData[1] & 0xF0) == 0xF0)
            iHeader = (pData[1] & 1) ? 7 : 9;
        if (iLength <= iHeader)
            return;
        pSample = pData + iHeader;
        iSample = iLength - iHeader;
        iDuration = m_iAudioFrameTime;
        ++m_iAudioIn;
    } else {
        return;
    }
    m_qwEndTime = qwTime + static_cast<uint64_t>(iDuration);
    if (!m_bStarted) {
        m_qwStartTime = qwTime;
        m_qwCreationTime = static_cast<uint64_t>(GetUnixTimeSecondsInt64()) + kSecondsFrom1904To1970;
        m_bStarted = true;
    }
    if (qwTime > m_qwCurrentTime)
        m_qwCurrentTime = qwTime;
    WriteIndexRecord(iKind, dwFlags, 0, qwTime, static_cast<uint32_t>(iSample));
    if (Put(pSample, iSample)) {
        if (iKind == MEDIA_INDEX_KIND_VIDEO)
            ++m_iVideoOut;
        else
            ++m_iAudioOut;
    }
    ++m_iBlocks;
}

void CMP4FileFormatWriter::ReadSamples(uint8_t kind, std::vector<SSample>& samples)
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

void CMP4FileFormatWriter::WriteHeaderTimes(uint64_t qwDuration)
{
    // Version and flags go first; the caller has written neither.
    const bool bLong = !FitsSigned32(qwDuration);
    PutU32(bLong ? 0x01000000u : 0);
    if (bLong) {
        PutU64(m_qwCreationTime);
        PutU64(m_qwCreationTime);
    } else {
        PutU32(static_cast<uint32_t>(m_qwCreationTime));
        PutU32(static_cast<uint32_t>(m_qwCreationTime));
    }
}

void CMP4FileFormatWriter::WriteEsds(int iTrackID)
{
    const uint32_t d = static_cast<uint32_t>(m_iAudioHeaderSize);
    const uint32_t e = d == 0 ? 0 : 1 + static_cast<uint32_t>(DescriptorLengthBytes(d)) + d;
    const uint32_t f = static_cast<uint32_t>(DescriptorLengthBytes(e + 13));
    OpenBox("esds");
    PutU32(0);
    PutU8(3);
    PutDescriptorLength(e + f + 20);
    PutU16(static_cast<uint16_t>(iTrackID));
    PutU8(0);
    PutU8(4);
    PutDescriptorLength(e + 13);
    PutU8(0x40);
    PutU8(0x15);
    const uint32_t dwBuffer = static_cast<uint32_t>(m_audioParameters.Bitrate / 8);
    PutU8(0);
    PutU16(static_cast<uint16_t>(dwBuffer));
    PutU32(static_cast<uint32_t>(m_audioParameters.Bitrate));
    PutU32(0);
    if (d > 0) {
        PutU8(5);
        PutDescriptorLength(d);
        Put(m_audioHeader.GetData(), static_cast<int>(d));
    }
    PutU8(6);
    PutU8(1);
    PutU8(2);
    CloseBox();
}

void CMP4FileFormatWriter::WriteSampleTables(bool bVideo, const std::vector<SSample>& samples)
{
    const int iRate = m_audioParameters.SampleRate;
    OpenBox("stbl");
    OpenBox("stsd");
    PutU32(0);
    PutU32(1);
    if (bVideo) {
        OpenBox("avc1");
        PutZeros(6);
        PutU16(1);
        PutZeros(16);
        PutU16(static_cast<uint16_t>(m_videoParameters.Width));
        PutU16(static_cast<uint16_t>(m_videoParameters.Height));
        PutU32(0x00480000);
        PutU32(0x00480000);
        PutU32(0);
        PutU16(1);
        PutZeros(32);
        PutU16(24);
        PutU16(0xFFFF);
        OpenBox("avcC");
        if (m_iVideoHeaderSize > 0)
            Put(m_videoHeader.GetData(), m_iVideoHeaderSize);
        CloseBox();
        CloseBox();
    } else {
        OpenBox("mp4a");
        PutZeros(6);
        PutU16(1);
        PutZeros(8);
        PutU16(2);
        PutU16(16);
        PutU16(0);
        PutU16(0);
        PutU32(static_cast<uint32_t>(iRate) << 16);
        WriteEsds(m_iAudioTrackID);
        CloseBox();
    }
    CloseBox();

    // Deltas: microseconds for video; whole samples for audio, rounded, as
    // index times are whole microseconds.
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    for (size_t i = 1; i < samples.size(); ++i) {
        const uint64_t qwDelta = samples[i].time - samples[i - 1].time;
        uint32_t delta = static_cast<uint32_t>(qwDelta);
        if (!bVideo && iRate > 0)
            delta = static_cast<uint32_t>(std::llround(static_cast<double>(qwDelta) * iRate / 1e6));
        if (!entries.empty() && entries.back().second == delta)
            ++entries.back().first;
        else
            entries.push_back({1, delta});
    }
    OpenBox("stts");
    PutU32(0);
    PutU32(static_cast<uint32_t>(entries.size()));
    for (const auto& e : entries) {
        PutU32(e.first);
        PutU32(e.second);
    }
    CloseBox();
    if (bVideo) {
        uint32_t keys = 0;
        for (const SSample& s : samples)
            keys += s.bKey;
        OpenBox("stss");
        PutU32(0);
        PutU32(keys);
        for (size_t i = 0; i < samples.size(); ++i)
            if (samples[i].bKey)
                PutU32(static_cast<uint32_t>(i + 1));
        CloseBox();
        OpenBox("ctts");
        PutU32(0);
        PutU32(1);
        PutU32(static_cast<uint32_t>(samples.size()));
        PutU32(0);
        CloseBox();
    }
    OpenBox("stsc");
    PutU32(0);
    PutU32(1);
    PutU32(1);
    PutU32(1);
    PutU32(1);
    CloseBox();
    OpenBox("stsz");
    PutU32(0);
    PutU32(0);
    PutU32(static_cast<uint32_t>(samples.size()));
    std::vector<uint8_t> table;
    table.reserve(samples.size() * 8);
    for (const SSample& s : samples) {
        uint8_t b[4];
        WriteU32BE(s.size, b);
        table.insert(table.end(), b, b + 4);
    }
    if (!table.empty())
        Put(table.data(), static_cast<int>(table.size()));
    CloseBox();
    const bool bLarge = GetDataPosition() > 4'294'967'296ULL;
    OpenBox(bLarge ? "co64" : "stco");
    PutU32(0);
    PutU32(static_cast<uint32_t>(samples.size()));
    table.clear();
    for (const SSample& s : samples) {
        uint8_t b[8];
        if (bLarge) {
            WriteU32BE(static_cast<uint32_t>(s.offset >> 32), b);
            WriteU32BE(static_cast<uint32_t>(s.offset), b + 4);
            table.insert(table.end(), b, b + 8);
        } else {
            WriteU32BE(static_cast<uint32_t>(s.offset), b);
            table.insert(table.end(), b, b + 4);
        }
    }
    if (!table.empty())
        Put(table.data(), static_cast<int>(table.size()));
    CloseBox();
    CloseBox();
}

void CMP4FileFormatWriter::WriteTrack(bool bVideo, int iTrackID, const std::vector<SSample>& samples)
{
    const uint64_t qwSpan = m_qwEndTime > m_qwStartTime ? m_qwEndTime - m_qwStartTime : 0;
    const uint64_t qwMs = qwSpan / 1000;
    const int iRate = m_audioParameters.SampleRate;
    const uint64_t qwMediaDuration =
        bVideo || iRate <= 0 ? qwSpan : static_cast<uint64_t>(std::llround(static_cast<double>(qwSpan) * iRate / 1e6));
    OpenBox("trak");
    OpenBox("tkhd");
    const bool bLong = !FitsSigned32(qwMs);
    PutU32(bLong ? 0x0100000Fu : 0x0000000Fu);
    if (bLong) {
        PutU64(m_qwCreationTime);
        PutU64(m_qwCreationTime);
        PutU32(static_cast<uint32_t>(iTrackID));
        PutU32(0);
        PutU64(qwMs);
    } else {
        PutU32(static_cast<uint32_t>(m_qwCreationTime));
        PutU32(static_cast<uint32_t>(m_qwCreationTime));
        PutU32(static_cast<uint32_t>(iTrackID));
        PutU32(0);
        PutU32(static_cast<uint32_t>(qwMs));
    }
    PutZeros(8);
    PutU32(0);  // layer, alternate group
    PutU16(bVideo ? 0 : 0x0100);
    PutU16(0);
    for (const uint32_t m : kMatrix)
        PutU32(m);
    uint32_t w = 0;
    uint32_t h = 0;
    if (bVideo)
        PresentationSize(m_videoParameters.Width, m_videoParameters.Height, w, h);
    PutU32(w << 16);
    PutU32(h << 16);
    CloseBox();

    OpenBox("mdia");
    OpenBox("mdhd");
    WriteHeaderTimes(qwMediaDuration);
    PutU32(bVideo || iRate <= 0 ? 1'000'000u : static_cast<uint32_t>(iRate));
    if (FitsSigned32(qwMediaDuration))
        PutU32(static_cast<uint32_t>(qwMediaDuration));
    else
        PutU64(qwMediaDuration);
    PutU16(0x55C4);
    PutU16(0);
    CloseBox();
    OpenBox("hdlr");
    PutU32(0);
    PutCode("mhlr");
    PutCode(bVideo ? "vide" : "soun");
    PutZeros(12);
    const char* szName = bVideo ? "VideoHandler" : "SoundHandler";
    Put(szName, static_cast<int>(strlen(szName)) + 1);
    CloseBox();
    OpenBox("minf");
    if (bVideo) {
        OpenBox("vmhd");
        PutU32(1);
        PutZeros(8);
    } else {
        OpenBox("smhd");
        PutU32(0);
        PutU32(0);
    }
    CloseBox();
    OpenBox("dinf");
    OpenBox("dref");
    PutU32(0);
    PutU32(1);
    PutU32(12);
    PutCode("url ");
    PutU32(1);
    CloseBox();
    CloseBox();
    WriteSampleTables(bVideo, samples);
    CloseBox();
    CloseBox();
    CloseBox();
}

void CMP4FileFormatWriter::WriteMovie()
{
    const int iVideoID = m_bHasVideo ? 1 : 0;
    const int iAudioID = m_bHasAudio ? iVideoID + 1 : 0;
    m_iAudioTrackID = iAudioID;
    const int iTracks = (m_bHasVideo ? 1 : 0) + (m_bHasAudio ? 1 : 0);
    const uint64_t qwSpan = m_qwEndTime > m_qwStartTime ? m_qwEndTime - m_qwStartTime : 0;
    const uint64_t qwMs = qwSpan / 1000;
    OpenBox("moov");
    OpenBox("mvhd");
    WriteHeaderTimes(qwMs);
    PutU32(1000);
    if (FitsSigned32(qwMs))
        PutU32(static_cast<uint32_t>(qwMs));
    else
        PutU64(qwMs);
    PutU32(0x00010000);
    PutU16(0x0100);
    PutZeros(10);
    for (const uint32_t m : kMatrix)
        PutU32(m);
    PutZeros(24);
    PutU32(static_cast<uint32_t>(iTracks + 1));
    CloseBox();
    std::vector<SSample> samples;
    if (m_bHasVideo) {
        ReadSamples(MEDIA_INDEX_KIND_VIDEO, samples);
        WriteTrack(true, iVideoID, samples);
    }
    if (m_bHasAudio) {
        ReadSamples(MEDIA_INDEX_KIND_AUDIO, samples);
        WriteTrack(false, iAudioID, samples);
    }
    CloseBox();
}

void CMP4FileFormatWriter::Close()
{
    if (IsOpen()) {
        FlushPendingPackets();
        CloseIndexWithEndRecord();
        CloseBox();  // mdat
        WriteMovie();
    }
    CFileFormatStreamWriter::Close();
    ResetMP4();
}

void CMP4FileFormatWriter::ResetMP4()
{
    m_bStarted = false;
    m_bHeadersNeeded = true;
    m_bWaitingForKeyFrame = true;
    m_qwCreationTime = 0;
    m_qwEndTime = 0;
    m_iAudioTrackID = 0;
    m_boxStack.clear();
}
