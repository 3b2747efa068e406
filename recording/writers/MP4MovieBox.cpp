#include "recording/writers/MP4MovieBox.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "core/io/FileAccess.h"
#include "core/text/ByteOrder.h"

namespace {

const uint32_t kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
// A movie box bigger than this is no movie of ours.
constexpr uint64_t kMaxSourceMovie = 256u << 20;

bool FitsSigned32(uint64_t v)
{
    return v <= 0x7FFFFFFFull;
}

// Microseconds in the track's time units, to the nearest unit.
uint64_t ToUnits(uint64_t qwUs, uint32_t dwTimescale)
{
    if (dwTimescale == 1'000'000)
        return qwUs;
    return static_cast<uint64_t>(std::llround(static_cast<double>(qwUs) * dwTimescale / 1e6));
}

void PutHeaderTimes(CMP4BoxBuffer& box, bool bLong, uint64_t qwCreationTime)
{
    box.PutU32(bLong ? 0x01000000u : 0);
    if (bLong) {
        box.PutU64(qwCreationTime);
        box.PutU64(qwCreationTime);
    } else {
        box.PutU32(static_cast<uint32_t>(qwCreationTime));
        box.PutU32(static_cast<uint32_t>(qwCreationTime));
    }
}

void PutSampleTables(CMP4BoxBuffer& box, const SMP4Track& track, uint64_t qwPosition)
{
    const std::vector<SMP4Sample>& samples = track.samples;
    box.OpenBox("stbl");
    box.OpenBox("stsd");
    box.PutU32(0);
    box.PutU32(1);
    box.Put(track.sampleEntry.data(), track.sampleEntry.size());
    box.CloseBox();

    // {count, delta} and {first chunk, samples per chunk}, runs merged.
    std::vector<std::pair<uint32_t, uint32_t>> times;
    std::vector<std::pair<uint32_t, uint32_t>> chunks;
    auto addTime = [&times](uint32_t count, uint32_t delta) {
        if (count == 0)
            return;
        if (!times.empty() && times.back().second == delta)
            times.back().first += count;
        else
            times.push_back({count, delta});
    };
    uint64_t qwFrames = 0;
    if (track.dwPcmFrameBytes > 0) {
        for (size_t i = 0; i < samples.size(); ++i) {
            const uint32_t frames = samples[i].size / track.dwPcmFrameBytes;
            qwFrames += frames;
            if (chunks.empty() || chunks.back().second != frames)
                chunks.push_back({static_cast<uint32_t>(i + 1), frames});
        }
        addTime(static_cast<uint32_t>(qwFrames), 1);
    } else {
        for (size_t i = 0; i < samples.size(); ++i) {
            const uint64_t qwDelta =
                i + 1 < samples.size() ? samples[i + 1].time - samples[i].time : track.qwLastDurationUs;
            addTime(1, static_cast<uint32_t>(ToUnits(qwDelta, track.dwTimescale)));
        }
        chunks.push_back({1, 1});
    }
    box.OpenBox("stts");
    box.PutU32(0);
    box.PutU32(static_cast<uint32_t>(times.size()));
    for (const auto& e : times) {
        box.PutU32(e.first);
        box.PutU32(e.second);
    }
    box.CloseBox();
    if (track.bVideo) {
        uint32_t keys = 0;
        for (const SMP4Sample& s : samples)
            keys += s.bKey;
        box.OpenBox("stss");
        box.PutU32(0);
        box.PutU32(keys);
        for (size_t i = 0; i < samples.size(); ++i)
            if (samples[i].bKey)
                box.PutU32(static_cast<uint32_t>(i + 1));
        box.CloseBox();
        box.OpenBox("ctts");
        box.PutU32(0);
        box.PutU32(1);
        box.PutU32(static_cast<uint32_t>(samples.size()));
        box.PutU32(0);
        box.CloseBox();
    }
    box.OpenBox("stsc");
    box.PutU32(0);
    box.PutU32(static_cast<uint32_t>(chunks.size()));
    for (const auto& c : chunks) {
        box.PutU32(c.first);
        box.PutU32(c.second);
        box.PutU32(1);
    }
    box.CloseBox();
    box.OpenBox("stsz");
    box.PutU32(0);
    if (track.dwPcmFrameBytes > 0) {
        box.PutU32(track.dwPcmFrameBytes);
        box.PutU32(static_cast<uint32_t>(qwFrames));
    } else {
        box.PutU32(0);
        box.PutU32(static_cast<uint32_t>(samples.size()));
        for (const SMP4Sample& s : samples)
            box.PutU32(s.size);
    }
    box.CloseBox();
    const bool bLarge = qwPosition + box.Size() > 4'294'967'296ULL;
    box.OpenBox(bLarge ? "co64" : "stco");
    box.PutU32(0);
    box.PutU32(static_cast<uint32_t>(samples.size()));
    for (const SMP4Sample& s : samples) {
        if (bLarge)
            box.PutU64(s.offset);
        else
            box.PutU32(static_cast<uint32_t>(s.offset));
    }
    box.CloseBox();
    box.CloseBox();
}

void PutTrack(CMP4BoxBuffer& box, const SMP4Track& track, int iTrackID, uint64_t qwCreationTime, uint64_t qwSpanUs,
              uint64_t qwPosition)
{
    const uint64_t qwMs = qwSpanUs / 1000;
    const uint64_t qwMediaDuration = ToUnits(qwSpanUs, track.dwTimescale);
    box.OpenBox("trak");
    box.OpenBox("tkhd");
    const bool bLong = !FitsSigned32(qwMs);
    box.PutU32(bLong ? 0x0100000Fu : 0x0000000Fu);
    if (bLong) {
        box.PutU64(qwCreationTime);
        box.PutU64(qwCreationTime);
        box.PutU32(static_cast<uint32_t>(iTrackID));
        box.PutU32(0);
        box.PutU64(qwMs);
    } else {
        box.PutU32(static_cast<uint32_t>(qwCreationTime));
        box.PutU32(static_cast<uint32_t>(qwCreationTime));
        box.PutU32(static_cast<uint32_t>(iTrackID));
        box.PutU32(0);
        box.PutU32(static_cast<uint32_t>(qwMs));
    }
    box.PutZeros(8);
    box.PutU32(0);  // layer, alternate group
    box.PutU16(track.bVideo ? 0 : 0x0100);
    box.PutU16(0);
    for (const uint32_t m : kMatrix)
        box.PutU32(m);
    box.PutU32(track.bVideo ? track.dwWidth << 16 : 0);
    box.PutU32(track.bVideo ? track.dwHeight << 16 : 0);
    box.CloseBox();

    box.OpenBox("mdia");
    box.OpenBox("mdhd");
    PutHeaderTimes(box, !FitsSigned32(qwMediaDuration), qwCreationTime);
    box.PutU32(track.dwTimescale);
    if (FitsSigned32(qwMediaDuration))
        box.PutU32(static_cast<uint32_t>(qwMediaDuration));
    else
        box.PutU64(qwMediaDuration);
    box.PutU16(0x55C4);
    box.PutU16(0);
    box.CloseBox();
    box.OpenBox("hdlr");
    box.PutU32(0);
    box.PutCode("mhlr");
    box.PutCode(track.bVideo ? "vide" : "soun");
    box.PutZeros(12);
    const char* szName = track.bVideo ? "VideoHandler" : "SoundHandler";
    box.Put(szName, strlen(szName) + 1);
    box.CloseBox();
    box.OpenBox("minf");
    if (track.bVideo) {
        box.OpenBox("vmhd");
        box.PutU32(1);
        box.PutZeros(8);
    } else {
        box.OpenBox("smhd");
        box.PutU32(0);
        box.PutU32(0);
    }
    box.CloseBox();
    box.OpenBox("dinf");
    box.OpenBox("dref");
    box.PutU32(0);
    box.PutU32(1);
    box.PutU32(12);
    box.PutCode("url ");
    box.PutU32(1);
    box.CloseBox();
    box.CloseBox();
    PutSampleTables(box, track, qwPosition + box.Size());
    box.CloseBox();
    box.CloseBox();
    box.CloseBox();
}

// A box inside [begin, end) of a byte string.
struct SBoxView {
    size_t payload = 0;  // after the size and name (and the large size)
    size_t end = 0;
    char name[5] = {};
};

// The boxes directly inside [begin, end); stops at the first that does not
// fit.
std::vector<SBoxView> ChildBoxes(const std::vector<uint8_t>& d, size_t begin, size_t end)
{
    std::vector<SBoxView> boxes;
    size_t p = begin;
    while (p + 8 <= end) {
        uint64_t qwSize = ReadU32BE(&d[p]);
        size_t header = 8;
        if (qwSize == 1) {
            if (p + 16 > end)
                break;
            qwSize = ReadU64BE(&d[p + 8]);
            header = 16;
        } else if (qwSize == 0) {
            qwSize = end - p;
        }
        if (qwSize < header || qwSize > end - p)
            break;
        SBoxView box;
        box.payload = p + header;
        box.end = p + static_cast<size_t>(qwSize);
        memcpy(box.name, &d[p + 4], 4);
        boxes.push_back(box);
        p = box.end;
    }
    return boxes;
}

const SBoxView* Child(const std::vector<SBoxView>& boxes, const char* name)
{
    for (const SBoxView& b : boxes)
        if (memcmp(b.name, name, 4) == 0)
            return &b;
    return nullptr;
}

bool ReadSourceTrack(const std::vector<uint8_t>& d, const SBoxView& trak, SMP4SourceTrack& track)
{
    const std::vector<SBoxView> inTrak = ChildBoxes(d, trak.payload, trak.end);
    const SBoxView* tkhd = Child(inTrak, "tkhd");
    const SBoxView* mdia = Child(inTrak, "mdia");
    if (tkhd == nullptr || mdia == nullptr || tkhd->end - tkhd->payload < 84)
        return false;
    track.dwWidth = ReadU32BE(&d[tkhd->end - 8]) >> 16;
    track.dwHeight = ReadU32BE(&d[tkhd->end - 4]) >> 16;
    const std::vector<SBoxView> inMdia = ChildBoxes(d, mdia->payload, mdia->end);
    const SBoxView* mdhd = Child(inMdia, "mdhd");
    const SBoxView* hdlr = Child(inMdia, "hdlr");
    const SBoxView* minf = Child(inMdia, "minf");
    if (mdhd == nullptr || hdlr == nullptr || minf == nullptr || hdlr->end - hdlr->payload < 12 ||
        mdhd->end - mdhd->payload < 24)
        return false;
    const size_t timescaleAt = mdhd->payload + (d[mdhd->payload] == 1 ? 20 : 12);
    if (timescaleAt + 4 > mdhd->end)
        return false;
    track.dwTimescale = ReadU32BE(&d[timescaleAt]);
    if (memcmp(&d[hdlr->payload + 8], "vide", 4) == 0)
        track.bVideo = true;
    else if (memcmp(&d[hdlr->payload + 8], "soun", 4) != 0)
        return false;
    const std::vector<SBoxView> inMinf = ChildBoxes(d, minf->payload, minf->end);
    const SBoxView* stbl = Child(inMinf, "stbl");
    if (stbl == nullptr || track.dwTimescale == 0)
        return false;
    const std::vector<SBoxView> inStbl = ChildBoxes(d, stbl->payload, stbl->end);
    const SBoxView* stsd = Child(inStbl, "stsd");
    if (stsd == nullptr)
        return false;
    const std::vector<SBoxView> entries = ChildBoxes(d, stsd->payload + 8, stsd->end);
    if (stsd->end - stsd->payload < 8 || entries.empty())
        return false;
    const size_t entryStart = stsd->payload + 8;
    track.sampleEntry.assign(d.begin() + static_cast<std::ptrdiff_t>(entryStart),
                             d.begin() + static_cast<std::ptrdiff_t>(entries[0].end));
    const std::string type(entries[0].name, 4);
    if ((type == "sowt" || type == "raw ") && entries[0].end - entries[0].payload >= 20) {
        const uint32_t channels = ReadU16BE(&d[entries[0].payload + 16]);
        const uint32_t bits = ReadU16BE(&d[entries[0].payload + 18]);
        track.dwPcmFrameBytes = channels * (bits / 8);
        if (track.dwPcmFrameBytes == 0)
            return false;
    }
    const SBoxView* stts = Child(inStbl, "stts");
    if (stts != nullptr && stts->end - stts->payload >= 16 && ReadU32BE(&d[stts->payload + 4]) > 0)
        track.qwNominalDurationUs = static_cast<uint64_t>(
            std::llround(static_cast<double>(ReadU32BE(&d[stts->payload + 12])) * 1e6 / track.dwTimescale));
    return true;
}

}  // namespace

void CMP4BoxBuffer::PutU16(uint16_t v)
{
    uint8_t b[2];
    WriteU16BE(v, b);
    Put(b, 2);
}

void CMP4BoxBuffer::PutU32(uint32_t v)
{
    uint8_t b[4];
    WriteU32BE(v, b);
    Put(b, 4);
}

void CMP4BoxBuffer::PutU64(uint64_t v)
{
    PutU32(static_cast<uint32_t>(v >> 32));
    PutU32(static_cast<uint32_t>(v));
}

void CMP4BoxBuffer::Put(const void* pData, size_t n)
{
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    if (n > 0)
        m_bytes.insert(m_bytes.end(), p, p + n);
}

void CMP4BoxBuffer::PutDescriptorLength(uint32_t value)
{
    const int n = MP4DescriptorLengthBytes(value);
    for (int i = n - 1; i >= 0; --i)
        PutU8(static_cast<uint8_t>(((value >> (7 * i)) & 0x7F) | (i > 0 ? 0x80 : 0)));
}

void CMP4BoxBuffer::OpenBox(const char* name)
{
    m_open.push_back(m_bytes.size());
    PutU32(0);
    PutCode(name);
}

void CMP4BoxBuffer::CloseBox()
{
    if (m_open.empty())
        return;
    const size_t start = m_open.back();
    m_open.pop_back();
    WriteU32BE(static_cast<uint32_t>(m_bytes.size() - start), &m_bytes[start]);
}

int MP4DescriptorLengthBytes(uint32_t value)
{
    int n = 1;
    while (n < 4 && value >= (1u << (7 * n)))
        ++n;
    return n;
}

void MP4PresentationSize(int iWidth, int iHeight, uint32_t& w, uint32_t& h)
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

std::vector<uint8_t> BuildMP4MovieBox(const std::vector<SMP4Track>& tracks, uint64_t qwCreationTime,
                                      uint64_t qwSpanUs, uint64_t qwPosition)
{
    const uint64_t qwMs = qwSpanUs / 1000;
    CMP4BoxBuffer box;
    box.OpenBox("moov");
    box.OpenBox("mvhd");
    PutHeaderTimes(box, !FitsSigned32(qwMs), qwCreationTime);
    box.PutU32(1000);
    if (FitsSigned32(qwMs))
        box.PutU32(static_cast<uint32_t>(qwMs));
    else
        box.PutU64(qwMs);
    box.PutU32(0x00010000);
    box.PutU16(0x0100);
    box.PutZeros(10);
    for (const uint32_t m : kMatrix)
        box.PutU32(m);
    box.PutZeros(24);
    box.PutU32(static_cast<uint32_t>(tracks.size() + 1));
    box.CloseBox();
    for (size_t i = 0; i < tracks.size(); ++i)
        PutTrack(box, tracks[i], static_cast<int>(i + 1), qwCreationTime, qwSpanUs, qwPosition + box.Size());
    box.CloseBox();
    return box.Bytes();
}

std::vector<uint8_t> MakeMP4AvcEntry(int iWidth, int iHeight, const uint8_t* pAvcC, size_t avcCSize)
{
    CMP4BoxBuffer box;
    box.OpenBox("avc1");
    box.PutZeros(6);
    box.PutU16(1);
    box.PutZeros(16);
    box.PutU16(static_cast<uint16_t>(iWidth));
    box.PutU16(static_cast<uint16_t>(iHeight));
    box.PutU32(0x00480000);
    box.PutU32(0x00480000);
    box.PutU32(0);
    box.PutU16(1);
    box.PutZeros(32);
    box.PutU16(24);
    box.PutU16(0xFFFF);
    box.OpenBox("avcC");
    box.Put(pAvcC, avcCSize);
    box.CloseBox();
    box.CloseBox();
    return box.Bytes();
}

std::vector<uint8_t> MakeMP4AacEntry(int iTrackID, int iSampleRate, int iBitrate, const uint8_t* pConfig,
                                     size_t configSize)
{
    CMP4BoxBuffer box;
    box.OpenBox("mp4a");
    box.PutZeros(6);
    box.PutU16(1);
    box.PutZeros(8);
    box.PutU16(2);
    box.PutU16(16);
    box.PutU16(0);
    box.PutU16(0);
    box.PutU32(static_cast<uint32_t>(iSampleRate) << 16);

    const uint32_t d = static_cast<uint32_t>(configSize);
    const uint32_t e = d == 0 ? 0 : 1 + static_cast<uint32_t>(MP4DescriptorLengthBytes(d)) + d;
    const uint32_t f = static_cast<uint32_t>(MP4DescriptorLengthBytes(e + 13));
    box.OpenBox("esds");
    box.PutU32(0);
    box.PutU8(3);
    box.PutDescriptorLength(e + f + 20);
    box.PutU16(static_cast<uint16_t>(iTrackID));
    box.PutU8(0);
    box.PutU8(4);
    box.PutDescriptorLength(e + 13);
    box.PutU8(0x40);
    box.PutU8(0x15);
    const uint32_t dwBuffer = static_cast<uint32_t>(iBitrate / 8);
    box.PutU8(0);
    box.PutU16(static_cast<uint16_t>(dwBuffer));
    box.PutU32(static_cast<uint32_t>(iBitrate));
    box.PutU32(0);
    if (d > 0) {
        box.PutU8(5);
        box.PutDescriptorLength(d);
        box.Put(pConfig, d);
    }
    box.PutU8(6);
    box.PutU8(1);
    box.PutU8(2);
    box.CloseBox();
    box.CloseBox();
    return box.Bytes();
}

uint32_t MP4PcmFrameBytes(int iChannels, int iSampleBytes)
{
    return iChannels >= 1 && iChannels <= 65535 && iSampleBytes >= 1 && iSampleBytes <= 4
               ? static_cast<uint32_t>(iChannels * iSampleBytes)
               : 0;
}

std::vector<uint8_t> MakeMP4PcmEntry(int iChannels, int iSampleBytes, int iSampleRate, uint32_t& dwFrameBytes)
{
    dwFrameBytes = MP4PcmFrameBytes(iChannels, iSampleBytes);
    if (dwFrameBytes == 0)
        return {};
    CMP4BoxBuffer box;
    box.OpenBox(iSampleBytes == 1 ? "raw " : "sowt");
    box.PutZeros(6);
    box.PutU16(1);
    box.PutZeros(8);
    box.PutU16(static_cast<uint16_t>(iChannels));
    box.PutU16(static_cast<uint16_t>(iSampleBytes * 8));
    box.PutU16(0);
    box.PutU16(0);
    box.PutU32(static_cast<uint32_t>(iSampleRate) << 16);
    box.CloseBox();
    return box.Bytes();
}

bool ReadMP4SourceTracks(const std::wstring& path, std::vector<SMP4SourceTrack>& tracks)
{
    tracks.clear();
    CFileAccess file;
    if (!file.Open(path, FILE_ACCESS_READ, true))
        return false;
    const int64_t llFileSize = file.GetSize();
    int64_t llPos = 0;
    while (llPos + 8 <= llFileSize) {
        uint8_t head[16];
        if (file.ReadAt(llPos, head, 8) != 8)
            return false;
        uint64_t qwSize = ReadU32BE(head);
        uint64_t qwHeader = 8;
        if (qwSize == 1) {
            if (file.ReadAt(llPos + 8, head + 8, 8) != 8)
                return false;
            qwSize = ReadU64BE(head + 8);
            qwHeader = 16;
        } else if (qwSize == 0) {
            qwSize = static_cast<uint64_t>(llFileSize - llPos);
        }
        if (qwSize < qwHeader || qwSize > static_cast<uint64_t>(llFileSize - llPos))
            return false;
        if (memcmp(head + 4, "moov", 4) == 0) {
            if (qwSize > kMaxSourceMovie)
                return false;
            std::vector<uint8_t> d(static_cast<size_t>(qwSize));
            if (file.ReadAt(llPos, d.data(), static_cast<int>(d.size())) != static_cast<int>(d.size()))
                return false;
            for (const SBoxView& b : ChildBoxes(d, static_cast<size_t>(qwHeader), d.size())) {
                if (memcmp(b.name, "trak", 4) != 0)
                    continue;
                SMP4SourceTrack track;
                if (!ReadSourceTrack(d, b, track))
                    return false;
                tracks.push_back(std::move(track));
            }
            return !tracks.empty();
        }
        llPos += static_cast<int64_t>(qwSize);
    }
    return false;
}
