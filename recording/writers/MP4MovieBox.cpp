/*
 * Builds the "moov" box of an MP4 file from track descriptions and sample lists, and reads the
 * tracks of an existing one back. PutMovie first walks the samples to total them, then writes
 * headers and tables, walking the source again for most tables; a source must therefore give the
 * same samples in the same order on every pass. CMP4BoxBuffer collects the bytes, in memory or
 * streamed to a file, and fills in box sizes as boxes close. In the other direction,
 * ReadMP4FileBoxes finds the top-level boxes, ReadMP4MovieTracks parses the movie, and
 * MP4TrackFrom makes a track that can be written again.
 */
#include "recording/writers/MP4MovieBox.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "core/io/FileAccess.h"
#include "core/text/ByteOrder.h"

namespace {

// The identity matrix. The first two columns are 16.16 fixed point, the third is 2.30, which is
// why 1.0 is 0x00010000 twice and 0x40000000 at the end.
const uint32_t kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
// A movie box bigger than this is no movie of ours.
constexpr uint64_t kMaxSourceMovie = 256u << 20;
// A streamed box goes to its file in pieces of about this size.
constexpr size_t kFlushBytes = 1u << 20;

// The limit for 32-bit durations, half of what the unsigned field holds. Creation times are tested
// against 0xFFFFFFFF instead: counted from 1904, a present-day time is already above 0x7FFFFFFF
// and would force the long form.
bool FitsSigned32(uint64_t v)
{
    return v <= 0x7FFFFFFFull;
}

// Microseconds in the track's time units, to the nearest unit.
uint64_t ToUnits(uint64_t qwUs, uint32_t dwTimescale)
{
    if (dwTimescale == 1'000'000)
        return qwUs;
    // The 128-bit product can't overflow, and adding half the divisor rounds to nearest. 21333 us
    // at 48000 gives 1023.98, so 1024 units. A result beyond 64 bits is held at the maximum.
    const unsigned __int128 units = (static_cast<unsigned __int128>(qwUs) * dwTimescale + 500'000) / 1'000'000;
    return units > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(units);
}

// A full box's version (1 for 64-bit times) and flags, then its creation and
// modification times.
void PutHeaderTimes(CMP4BoxBuffer& box, bool bLong, uint64_t qwCreationTime, uint32_t dwFlags = 0)
{
    // The version is the top byte of this word. It tells a reader how wide the times and the
    // duration are, so PutDuration must get the same bLong.
    box.PutU32((bLong ? 0x01000000u : 0) | dwFlags);
    if (bLong) {
        box.PutU64(qwCreationTime);
        box.PutU64(qwCreationTime);
    } else {
        box.PutU32(static_cast<uint32_t>(qwCreationTime));
        box.PutU32(static_cast<uint32_t>(qwCreationTime));
    }
}

void PutDuration(CMP4BoxBuffer& box, bool bLong, uint64_t qwDuration)
{
    if (bLong)
        box.PutU64(qwDuration);
    else
        box.PutU32(static_cast<uint32_t>(qwDuration));
}

// The tracks' own sample lists as a source.
class CTrackSamples final : public IMP4SampleSource {
public:
    // Keeps a reference only; the tracks must outlive this object.
    explicit CTrackSamples(const std::vector<SMP4Track>& tracks) : m_tracks(tracks) {}
    void ForEachSample(size_t track, const std::function<void(const SMP4Sample&)>& visit) override
    {
        for (const SMP4Sample& sample : m_tracks[track].samples)
            visit(sample);
    }

private:
    const std::vector<SMP4Track>& m_tracks;
};

// Every sample with its length in the track's units. A PCM block lasts its
// frames. Any other sample lasts until the next one starts, at least one
// unit so that decoding times keep rising; the last lasts the track's last
// duration, else as long as the one before it.
template <class TVisit>
void WalkDurations(IMP4SampleSource& source, size_t index, const SMP4Track& track, TVisit&& visit)
{
    if (track.dwPcmFrameBytes > 0) {
        // The sample's time is not used here. A 4096-byte block of 4-byte frames lasts 1024 units;
        // bytes short of a whole frame are not counted.
        source.ForEachSample(index, [&](const SMP4Sample& sample) { visit(sample, sample.size / track.dwPcmFrameBytes); });
        return;
    }
    bool bHave = false;
    SMP4Sample previous{};
    uint64_t qwPreviousUnits = 0;
    uint32_t dwLast = 1;
    // Runs one sample behind, as a length is known only when the next sample comes. At a time
    // scale of 1,000,000, times 0, 40000, 40000, 80000 give 40000, 1 and 40000, then the last
    // sample's length.
    source.ForEachSample(index, [&](const SMP4Sample& sample) {
        // Converting the absolute time and then subtracting keeps rounding errors from adding up.
        // Frames 33333 us apart at a time scale of 1000 start at 0, 33, 67 and 100, so they last
        // 33, 34 and 33.
        const uint64_t qwUnits = ToUnits(sample.time, track.dwTimescale);
        if (bHave) {
            const uint64_t qwDelta = qwUnits > qwPreviousUnits ? qwUnits - qwPreviousUnits : 1;
            dwLast = static_cast<uint32_t>(std::min<uint64_t>(qwDelta, 0xFFFFFFFFu));
            visit(previous, dwLast);
        }
        previous = sample;
        qwPreviousUnits = qwUnits;
        bHave = true;
    });
    if (!bHave)
        return;
    // The clamp keeps the length at one unit or more and inside 32 bits. Without a last duration,
    // a lone sample lasts one unit.
    if (track.qwLastDurationUs > 0)
        dwLast = static_cast<uint32_t>(
            std::clamp<uint64_t>(ToUnits(track.qwLastDurationUs, track.dwTimescale), 1, 0xFFFFFFFFu));
    visit(previous, dwLast);
}

// What the headers and counts need before the tables are written.
struct STrackTotals {
    uint64_t qwSamples = 0;
    uint64_t qwKeys = 0;
    uint64_t qwUnits = 0;    // the track's length in its time units
    uint64_t qwDataEnd = 0;  // end of the last sample's bytes
};

// Uses the same walk as the "stts" table, so the length in the headers equals the sum of the
// table's durations.
STrackTotals CountTrack(IMP4SampleSource& source, size_t index, const SMP4Track& track)
{
    STrackTotals totals;
    WalkDurations(source, index, track, [&](const SMP4Sample& sample, uint32_t dwUnits) {
        ++totals.qwSamples;
        totals.qwKeys += sample.bKey ? 1 : 0;
        totals.qwUnits += dwUnits;
        totals.qwDataEnd = std::max(totals.qwDataEnd, sample.offset + sample.size);
    });
    return totals;
}

// Rounds down: 1024 units at 48000 are 21 ms. The wide product keeps long tracks from overflowing.
uint64_t Milliseconds(uint64_t qwUnits, uint32_t dwTimescale)
{
    return dwTimescale == 0 ? 0
                            : static_cast<uint64_t>(static_cast<unsigned __int128>(qwUnits) * 1000 / dwTimescale);
}

// Writes "stbl" in one go, with one pass over the source for each table that lists samples. Counts
// known from the totals go ahead of their entries; counts of runs are patched in afterwards.
void PutSampleTables(CMP4BoxBuffer& box, const SMP4Track& track, size_t index, IMP4SampleSource& source,
                     const STrackTotals& totals)
{
    const bool bPcm = track.dwPcmFrameBytes > 0;
    box.OpenBox("stbl");
    box.OpenBox("stsd");
    box.PutU32(0);
    box.PutU32(static_cast<uint32_t>(track.sampleEntries.size()));
    for (const std::vector<uint8_t>& entry : track.sampleEntries)
        box.Put(entry.data(), entry.size());
    box.CloseBox();

    // {count, delta} runs; PCM frames are samples of one unit each.
    box.OpenBox("stts");
    box.PutU32(0);
    // One run covers the whole track, for example 48000 frames of one unit for a second at 48 kHz.
    // PutMovie has already refused frame counts above 32 bits.
    if (bPcm) {
        box.PutU32(totals.qwUnits > 0 ? 1 : 0);
        if (totals.qwUnits > 0) {
            box.PutU32(static_cast<uint32_t>(totals.qwUnits));
            box.PutU32(1);
        }
    } else {
        // The number of runs is known only after the walk. Its place is kept as an absolute
        // position because the bytes may have gone to the file by then.
        const int64_t llCount = box.Position();
        box.PutU32(0);
        uint32_t dwEntries = 0;
        uint32_t dwRun = 0;
        uint32_t dwRunDelta = 0;
        auto endRun = [&] {
            if (dwRun == 0)
                return;
            box.PutU32(dwRun);
            box.PutU32(dwRunDelta);
            ++dwEntries;
        };
        WalkDurations(source, index, track, [&](const SMP4Sample&, uint32_t dwDelta) {
            // Equal neighbours share a run: 3000, 3000, 3001 become {2, 3000} and {1, 3001}. A
            // full 32-bit run is ended and a new one begun.
            if (dwRun > 0 && dwDelta == dwRunDelta && dwRun < 0xFFFFFFFFu) {
                ++dwRun;
                return;
            }
            endRun();
            dwRun = 1;
            dwRunDelta = dwDelta;
        });
        // The last run has no change after it to end it. For an empty track this writes nothing
        // and the count stays 0.
        endRun();
        box.PatchU32(llCount, dwEntries);
    }
    box.CloseBox();

    if (track.bVideo) {
        // Lists key frames by sample number, counted from 1. Audio gets no such table, which by
        // the standard means that each of its samples can be decoded on its own.
        box.OpenBox("stss");
        box.PutU32(0);
        box.PutU32(static_cast<uint32_t>(totals.qwKeys));
        uint32_t dwNumber = 0;
        source.ForEachSample(index, [&](const SMP4Sample& sample) {
            ++dwNumber;
            if (sample.bKey)
                box.PutU32(dwNumber);
        });
        box.CloseBox();
        // A single run with offset 0 for the whole track: samples are shown in the order and at
        // the time they are decoded.
        box.OpenBox("ctts");
        box.PutU32(0);
        box.PutU32(1);
        box.PutU32(static_cast<uint32_t>(totals.qwSamples));
        box.PutU32(0);
        box.CloseBox();
    }

    // Every sample (a PCM block) is a chunk; a run per change of its sample
    // count or sample entry.
    box.OpenBox("stsc");
    box.PutU32(0);
    const int64_t llRuns = box.Position();
    box.PutU32(0);
    uint32_t dwRuns = 0;
    uint32_t dwChunk = 0;
    uint32_t dwPerChunk = 0;
    uint32_t dwEntry = 0;
    // Chunk numbers start at 1, and a run holds until the next one begins. PCM blocks of 1024,
    // 1024 and 512 frames with the same entry give (1, 1024, 1) and (3, 512, 1). The entry number
    // is written as it is, so it must be the 1-based place in sampleEntries.
    source.ForEachSample(index, [&](const SMP4Sample& sample) {
        ++dwChunk;
        const uint32_t dwSamples = bPcm ? sample.size / track.dwPcmFrameBytes : 1;
        if (dwSamples == dwPerChunk && sample.dwEntry == dwEntry)
            return;
        dwPerChunk = dwSamples;
        dwEntry = sample.dwEntry;
        box.PutU32(dwChunk);
        box.PutU32(dwPerChunk);
        box.PutU32(dwEntry);
        ++dwRuns;
    });
    box.PatchU32(llRuns, dwRuns);
    box.CloseBox();

    box.OpenBox("stsz");
    box.PutU32(0);
    // PCM samples share one size, so that size and the frame count are enough. For the others, a
    // common size of 0 announces a list with one size per sample.
    if (bPcm) {
        box.PutU32(track.dwPcmFrameBytes);
        box.PutU32(static_cast<uint32_t>(totals.qwUnits));
    } else {
        box.PutU32(0);
        box.PutU32(static_cast<uint32_t>(totals.qwSamples));
        source.ForEachSample(index, [&](const SMP4Sample& sample) { box.PutU32(sample.size); });
    }
    box.CloseBox();

    // Tested on the end of the data, which no offset exceeds, so 32-bit entries can't be cut
    // short. There is one offset per source sample, matching the chunks of "stsc".
    const bool bWide = totals.qwDataEnd > 0xFFFFFFFFull;
    box.OpenBox(bWide ? "co64" : "stco");
    box.PutU32(0);
    box.PutU32(static_cast<uint32_t>(totals.qwSamples));
    source.ForEachSample(index, [&](const SMP4Sample& sample) {
        if (bWide)
            box.PutU64(sample.offset);
        else
            box.PutU32(static_cast<uint32_t>(sample.offset));
    });
    box.CloseBox();
    box.CloseBox();
}

void PutTrack(CMP4BoxBuffer& box, const SMP4Track& track, size_t index, IMP4SampleSource& source,
              const STrackTotals& totals, uint64_t qwCreationTime)
{
    const uint64_t qwMs = Milliseconds(totals.qwUnits, track.dwTimescale);
    const bool bLongTimes = qwCreationTime > 0xFFFFFFFFull;
    box.OpenBox("trak");
    box.OpenBox("tkhd");
    // Either a long duration or a late creation time calls for the 64-bit form, since one version
    // governs both.
    const bool bLong = !FitsSigned32(qwMs) || bLongTimes;
    // Flags: enabled, in movie, in preview, in poster.
    PutHeaderTimes(box, bLong, qwCreationTime, 0x0000000Fu);
    // Track IDs count from 1; 0 is not allowed. The next free ID in "mvhd" relies on this
    // numbering.
    box.PutU32(static_cast<uint32_t>(index + 1));
    box.PutU32(0);
    PutDuration(box, bLong, qwMs);
    box.PutZeros(8);
    box.PutU32(0);  // layer, alternate group
    // The volume in 8.8 fixed point: 1.0 for sound, 0 for video.
    box.PutU16(track.bVideo ? 0 : 0x0100);
    box.PutU16(0);
    for (const uint32_t m : kMatrix)
        box.PutU32(m);
    // Width and height are 16.16 fixed point, so they must stay within 65535. 1920 becomes
    // 0x07800000.
    box.PutU32(track.bVideo ? track.dwWidth << 16 : 0);
    box.PutU32(track.bVideo ? track.dwHeight << 16 : 0);
    box.CloseBox();

    box.OpenBox("mdia");
    box.OpenBox("mdhd");
    // Decided apart from "tkhd", as this duration is in the track's own units. Three hours at a
    // time scale of 1,000,000 are 10,800,000,000 units and need 64 bits, while 10,800,000 ms do
    // not.
    const bool bLongMedia = !FitsSigned32(totals.qwUnits) || bLongTimes;
    PutHeaderTimes(box, bLongMedia, qwCreationTime);
    box.PutU32(track.dwTimescale);
    PutDuration(box, bLongMedia, totals.qwUnits);
    box.PutU16(track.wLanguage);
    box.PutU16(0);
    box.CloseBox();
    box.OpenBox("hdlr");
    box.PutU32(0);
    box.PutCode("mhlr");
    box.PutCode(track.bVideo ? "vide" : "soun");
    box.PutZeros(12);
    const char* szName = track.bVideo ? "VideoHandler" : "SoundHandler";
    // The name is written with its terminating zero.
    box.Put(szName, strlen(szName) + 1);
    box.CloseBox();
    box.OpenBox("minf");
    if (track.bVideo) {
        box.OpenBox("vmhd");
        box.PutU32(1);
        box.PutZeros(8);
    } else {
        box.OpenBox("smhd");
        box.PutZeros(8);
    }
    box.CloseBox();
    box.OpenBox("dinf");
    box.OpenBox("dref");
    box.PutU32(0);
    box.PutU32(1);
    // The single data reference, written by hand as a 12-byte box. Flag 1 says that the media is
    // in this same file, so no address follows. Sample entries point to it by their reference
    // index 1.
    box.PutU32(12);
    box.PutCode("url ");
    box.PutU32(1);
    box.CloseBox();
    box.CloseBox();
    PutSampleTables(box, track, index, source, totals);
    box.CloseBox();
    box.CloseBox();
    box.CloseBox();
}

// Returns false before writing anything if a track has too many samples for the 32-bit counts.
// Otherwise the result is that of the final flush, which also reports earlier write or patch
// failures.
bool PutMovie(CMP4BoxBuffer& box, const std::vector<SMP4Track>& tracks, IMP4SampleSource& source,
              uint64_t qwCreationTime)
{
    std::vector<STrackTotals> totals;
    uint64_t qwMovieMs = 0;
    for (size_t t = 0; t < tracks.size(); ++t) {
        totals.push_back(CountTrack(source, t, tracks[t]));
        // Counts are 32-bit; PCM counts frames.
        if (totals.back().qwSamples > 0xFFFFFFFFull ||
            (tracks[t].dwPcmFrameBytes > 0 && totals.back().qwUnits > 0xFFFFFFFFull))
            return false;
        // The movie is as long as its longest track.
        qwMovieMs = std::max(qwMovieMs, Milliseconds(totals.back().qwUnits, tracks[t].dwTimescale));
    }
    box.OpenBox("moov");
    box.OpenBox("mvhd");
    const bool bLong = !FitsSigned32(qwMovieMs) || qwCreationTime > 0xFFFFFFFFull;
    PutHeaderTimes(box, bLong, qwCreationTime);
    // The movie's time scale, which makes its duration and those in "tkhd" milliseconds. It must
    // agree with Milliseconds().
    box.PutU32(1000);
    PutDuration(box, bLong, qwMovieMs);
    box.PutU32(0x00010000);
    box.PutU16(0x0100);
    box.PutZeros(10);
    for (const uint32_t m : kMatrix)
        box.PutU32(m);
    box.PutZeros(24);
    // The next free track ID: with two tracks, IDs 1 and 2 are taken and this is 3.
    box.PutU32(static_cast<uint32_t>(tracks.size() + 1));
    box.CloseBox();
    for (size_t t = 0; t < tracks.size(); ++t)
        PutTrack(box, tracks[t], t, source, totals[t], qwCreationTime);
    box.CloseBox();
    return box.Flush();
}

// A box inside a byte string.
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
        // A size of 1 means that the real size follows the name in 64 bits; a size of 0 means that
        // the box runs to the end of its parent.
        if (qwSize == 1) {
            if (p + 16 > end)
                break;
            qwSize = ReadU64BE(&d[p + 8]);
            header = 16;
        } else if (qwSize == 0) {
            qwSize = end - p;
        }
        // A size smaller than its own header would stall or misread the walk. Comparing with what
        // is left, instead of adding to p, can't overflow on a huge size.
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

// Gives the first box of that name, or null. The pointer goes into the given vector and is good
// only as long as that vector is.
const SBoxView* Child(const std::vector<SBoxView>& boxes, const char* name)
{
    for (const SBoxView& b : boxes)
        if (memcmp(b.name, name, 4) == 0)
            return &b;
    return nullptr;
}

// Damaged makes ReadMP4MovieTracks give up on the movie; Other, a track that is neither video nor
// sound, is merely skipped.
enum class ETrackRead { Damaged, Other, Read };

// Goes down from "trak" to the sample tables, checking each box's length before reading at fixed
// offsets in it.
ETrackRead ReadSourceTrack(const std::vector<uint8_t>& d, const SBoxView& trak, SMP4SourceTrack& track)
{
    const std::vector<SBoxView> inTrak = ChildBoxes(d, trak.payload, trak.end);
    const SBoxView* tkhd = Child(inTrak, "tkhd");
    const SBoxView* mdia = Child(inTrak, "mdia");
    // 84 bytes is the payload of the shorter, version 0 "tkhd". Width and height end the box in
    // both versions, so they are read back from its end.
    if (tkhd == nullptr || mdia == nullptr || tkhd->end - tkhd->payload < 84)
        return ETrackRead::Damaged;
    track.dwWidth = ReadU32BE(&d[tkhd->end - 8]) >> 16;
    track.dwHeight = ReadU32BE(&d[tkhd->end - 4]) >> 16;
    const std::vector<SBoxView> inMdia = ChildBoxes(d, mdia->payload, mdia->end);
    const SBoxView* mdhd = Child(inMdia, "mdhd");
    const SBoxView* hdlr = Child(inMdia, "hdlr");
    const SBoxView* minf = Child(inMdia, "minf");
    if (mdhd == nullptr || hdlr == nullptr || minf == nullptr || hdlr->end - hdlr->payload < 12 ||
        mdhd->end - mdhd->payload < 24)
        return ETrackRead::Damaged;
    // Version 1 has 8-byte creation and modification times and an 8-byte duration, which moves the
    // time scale from 12 to 20 and the language from 20 to 32. The 24 bytes checked above cover
    // version 0 only, hence the further test of languageAt.
    const bool bLongMedia = d[mdhd->payload] == 1;
    const size_t timescaleAt = mdhd->payload + (bLongMedia ? 20 : 12);
    const size_t languageAt = mdhd->payload + (bLongMedia ? 32 : 20);
    if (languageAt + 2 > mdhd->end)
        return ETrackRead::Damaged;
    track.dwTimescale = ReadU32BE(&d[timescaleAt]);
    track.wLanguage = ReadU16BE(&d[languageAt]);
    // The handler type follows the version word and one more 32-bit field. Other kinds leave here,
    // before the sample tables are required of them.
    if (memcmp(&d[hdlr->payload + 8], "vide", 4) == 0)
        track.bVideo = true;
    else if (memcmp(&d[hdlr->payload + 8], "soun", 4) != 0)
        return ETrackRead::Other;
    const std::vector<SBoxView> inMinf = ChildBoxes(d, minf->payload, minf->end);
    const SBoxView* stbl = Child(inMinf, "stbl");
    if (stbl == nullptr || track.dwTimescale == 0)
        return ETrackRead::Damaged;
    const std::vector<SBoxView> inStbl = ChildBoxes(d, stbl->payload, stbl->end);
    const SBoxView* stsd = Child(inStbl, "stsd");
    if (stsd == nullptr || stsd->end - stsd->payload < 8)
        return ETrackRead::Damaged;
    // Version and entry count take 8 bytes; the entries after them are themselves boxes.
    const std::vector<SBoxView> entries = ChildBoxes(d, stsd->payload + 8, stsd->end);
    if (entries.empty())
        return ETrackRead::Damaged;
    const size_t entryStart = stsd->payload + 8;
    // Copies the first entry whole, with size and name, so that PutSampleTables can write it back
    // unchanged. Further entries are not taken.
    track.sampleEntry.assign(d.begin() + static_cast<std::ptrdiff_t>(entryStart),
                             d.begin() + static_cast<std::ptrdiff_t>(entries[0].end));
    const std::string type(entries[0].name, 4);
    // Channels and bits sit where MakeMP4PcmEntry puts them: after 6 reserved bytes, the reference
    // index and 8 more bytes. Two channels of 16 bits give 4-byte frames. A frame size of 0 is
    // refused, as it would make the track count as not PCM.
    if ((type == "sowt" || type == "raw ") && entries[0].end - entries[0].payload >= 20) {
        const uint32_t channels = ReadU16BE(&d[entries[0].payload + 16]);
        const uint32_t bits = ReadU16BE(&d[entries[0].payload + 18]);
        track.dwPcmFrameBytes = channels * (bits / 8);
        if (track.dwPcmFrameBytes == 0)
            return ETrackRead::Damaged;
    }
    // The first run's delta serves as the nominal sample length: 1024 units at 48000 are 21333 us.
    // The 16 bytes cover the version, the count and one run.
    const SBoxView* stts = Child(inStbl, "stts");
    if (stts != nullptr && stts->end - stts->payload >= 16 && ReadU32BE(&d[stts->payload + 4]) > 0)
        track.qwNominalDurationUs = static_cast<uint64_t>(
            std::llround(static_cast<double>(ReadU32BE(&d[stts->payload + 12])) * 1e6 / track.dwTimescale));
    return ETrackRead::Read;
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

void CMP4BoxBuffer::PutZeros(size_t n)
{
    m_bytes.insert(m_bytes.end(), n, 0);
}

void CMP4BoxBuffer::Put(const void* pData, size_t n)
{
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    if (n > 0)
        m_bytes.insert(m_bytes.end(), p, p + n);
    // Flushing only after a whole Put means that a field put in one call is never split between
    // file and buffer; PatchU32 depends on that.
    if (m_pFile != nullptr && m_bytes.size() >= kFlushBytes)
        Flush();
}

void CMP4BoxBuffer::PutDescriptorLength(uint32_t value)
{
    // Seven bits per byte, highest first, with the top bit set on all but the last byte: 300
    // becomes 0x82 0x2C.
    const int n = MP4DescriptorLengthBytes(value);
    for (int i = n - 1; i >= 0; --i)
        PutU8(static_cast<uint8_t>(((value >> (7 * i)) & 0x7F) | (i > 0 ? 0x80 : 0)));
}

void CMP4BoxBuffer::OpenBox(const char* name)
{
    // Keeps the absolute position, which stays right after a flush empties the buffer.
    m_open.push_back(Position());
    PutU32(0);
    PutCode(name);
}

// Fills in the size of the innermost open box. A box over 32 bits marks the whole output as
// failed, since only 4 bytes were set aside for its size.
void CMP4BoxBuffer::CloseBox()
{
    if (m_open.empty())
        return;
    const int64_t llStart = m_open.back();
    m_open.pop_back();
    const int64_t llSize = Position() - llStart;
    if (llSize > 0xFFFFFFFFll)
        m_bOk = false;
    PatchU32(llStart, static_cast<uint32_t>(llSize));
}

// Overwrites 4 bytes already put, either in the buffer or, once flushed, in the file. Any other
// position, or a failed write, clears m_bOk.
void CMP4BoxBuffer::PatchU32(int64_t llPosition, uint32_t v)
{
    uint8_t b[4];
    WriteU32BE(v, b);
    if (llPosition >= m_llBase && llPosition + 4 <= Position())
        memcpy(m_bytes.data() + (llPosition - m_llBase), b, 4);
    else if (m_pFile == nullptr || llPosition < 0 || !m_pFile->WriteAt(llPosition, 4, b))
        m_bOk = false;
}

bool CMP4BoxBuffer::Flush()
{
    if (m_pFile != nullptr && !m_bytes.empty()) {
        if (!m_pFile->WriteAt(m_llBase, static_cast<int>(m_bytes.size()), m_bytes.data()))
            m_bOk = false;
        // The base moves on even after a failed write, so that positions and box sizes stay
        // consistent. The failure stays in m_bOk, which later flushes go on returning.
        m_llBase += static_cast<int64_t>(m_bytes.size());
        m_bytes.clear();
    }
    return m_bOk;
}

// 127 takes one byte, 128 takes two, 16384 takes three. Four is the most, enough for values below
// 2^28.
int MP4DescriptorLengthBytes(uint32_t value)
{
    int n = 1;
    while (n < 4 && value >= (1u << (7 * n)))
        ++n;
    return n;
}

// Brings the ratio of the sides to between 0.5 and 2 by doubling the shorter one, as for video
// with half its lines: 704x288 has a ratio of 2.44 and becomes 704x576. Doubling stops before a
// side would pass 65535, the limit of the 16.16 field. A size below 1 gives 0x0.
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

// Builds the box in memory. The result is empty when PutMovie refuses the sample counts.
std::vector<uint8_t> BuildMP4MovieBox(const std::vector<SMP4Track>& tracks, uint64_t qwCreationTime)
{
    CMP4BoxBuffer box;
    CTrackSamples samples(tracks);
    PutMovie(box, tracks, samples, qwCreationTime);
    return box.Bytes();
}

// Streams the box to the file from llPosition on, so large tables needn't fit in memory. On
// success the file is left positioned just behind the box.
bool WriteMP4MovieBox(CFileAccess& file, int64_t llPosition, const std::vector<SMP4Track>& tracks,
                      IMP4SampleSource& samples, uint64_t qwCreationTime)
{
    CMP4BoxBuffer box(file, llPosition);
    return PutMovie(box, tracks, samples, qwCreationTime) && file.Seek(box.Position());
}

// These are the stored dimensions; the size for display goes into "tkhd". pAvcC must be the
// finished contents of the "avcC" box, as it is copied unchanged.
std::vector<uint8_t> MakeMP4AvcEntry(int iWidth, int iHeight, const uint8_t* pAvcC, size_t avcCSize)
{
    CMP4BoxBuffer box;
    box.OpenBox("avc1");
    box.PutZeros(6);
    box.PutU16(1);
    box.PutZeros(16);
    box.PutU16(static_cast<uint16_t>(iWidth));
    box.PutU16(static_cast<uint16_t>(iHeight));
    // Resolution, 72 dpi in 16.16 fixed point, horizontal and then vertical.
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

    // The descriptors are nested and each length precedes its contents, so lengths are worked out
    // from the inside: d is the config, e its whole descriptor, f the length bytes of the one
    // around it. A 2-byte config gives e = 4, an inner length of 17, f = 1 and an outer length of
    // 25.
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
    // The buffer size is a second's worth of bytes in a 24-bit field, here a zero byte and 16
    // bits: 128000 bit/s gives 16000.
    const uint32_t dwBuffer = static_cast<uint32_t>(iBitrate / 8);
    box.PutU8(0);
    box.PutU16(static_cast<uint16_t>(dwBuffer));
    box.PutU32(static_cast<uint32_t>(iBitrate));
    box.PutU32(0);
    // Without a config the descriptor is left out altogether, in line with e = 0 above.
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

// Returns 0 for values out of range, which callers take as "not PCM". The largest product, 65535 *
// 4, fits easily.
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
    // "raw " holds unsigned 8-bit samples, "sowt" little-endian ones. The size is given in bytes
    // but stored in bits.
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

// Reads headers only and skips over the contents, so a large "mdat" costs no more than a small
// box.
std::vector<SMP4FileBox> ReadMP4FileBoxes(CFileAccess& file)
{
    std::vector<SMP4FileBox> boxes;
    const int64_t llFileSize = file.GetSize();
    for (int64_t p = 0; p + 8 <= llFileSize;) {
        uint8_t head[16];
        if (file.ReadAt(p, head, 8) != 8)
            break;
        SMP4FileBox box;
        box.llStart = p;
        box.llSize = ReadU32BE(head);
        memcpy(box.name, head + 4, 4);
        if (box.llSize == 1) {
            if (file.ReadAt(p + 8, head + 8, 8) != 8)
                break;
            const uint64_t qwSize = ReadU64BE(head + 8);
            // A size beyond the signed range becomes -1, so that the test below treats the box as
            // cut off.
            box.llSize = qwSize > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(qwSize);
            box.llHeader = 16;
        } else if (box.llSize == 0) {
            box.llSize = llFileSize - p;
        }
        // A box that claims too much, or less than its header, is given the rest of the file and
        // marked as not whole. It ends the list, because where the next box starts is unknown.
        if (box.llSize < box.llHeader || box.llSize > llFileSize - p) {
            box.llSize = llFileSize - p;
            box.bWhole = false;
        }
        boxes.push_back(box);
        if (!box.bWhole)
            break;
        p += box.llSize;
    }
    return boxes;
}

// Loads the whole box and collects its video and sound tracks. Fails if one is damaged or none is
// found. The creation time is left untouched when there is no usable "mvhd".
bool ReadMP4MovieTracks(CFileAccess& file, const SMP4FileBox& moov, std::vector<SMP4SourceTrack>& tracks,
                        uint64_t* pqwCreationTime)
{
    tracks.clear();
    // The limit bounds the allocation and also keeps the size within the int that ReadAt takes.
    if (moov.llSize < moov.llHeader || static_cast<uint64_t>(moov.llSize) > kMaxSourceMovie)
        return false;
    std::vector<uint8_t> d(static_cast<size_t>(moov.llSize));
    if (file.ReadAt(moov.llStart, d.data(), static_cast<int>(d.size())) != static_cast<int>(d.size()))
        return false;
    const std::vector<SBoxView> inMoov = ChildBoxes(d, static_cast<size_t>(moov.llHeader), d.size());
    const SBoxView* mvhd = Child(inMoov, "mvhd");
    if (pqwCreationTime != nullptr && mvhd != nullptr) {
        const size_t payload = mvhd->end - mvhd->payload;
        // Version 1 stores the time in 64 bits, version 0 in 32, both right after the version
        // word.
        if (payload >= 12 && d[mvhd->payload] == 1)
            *pqwCreationTime = ReadU64BE(&d[mvhd->payload + 4]);
        else if (payload >= 8)
            *pqwCreationTime = ReadU32BE(&d[mvhd->payload + 4]);
    }
    for (const SBoxView& b : inMoov) {
        if (memcmp(b.name, "trak", 4) != 0)
            continue;
        SMP4SourceTrack track;
        const ETrackRead read = ReadSourceTrack(d, b, track);
        if (read == ETrackRead::Damaged)
            return false;
        if (read == ETrackRead::Read)
            tracks.push_back(std::move(track));
    }
    return !tracks.empty();
}

bool ReadMP4SourceTracks(const std::wstring& path, std::vector<SMP4SourceTrack>& tracks)
{
    tracks.clear();
    CFileAccess file;
    if (!file.Open(path, FILE_ACCESS_READ, true))
        return false;
    // The first "moov" decides: if it is cut off or can't be parsed, no later one is tried.
    for (const SMP4FileBox& box : ReadMP4FileBoxes(file))
        if (memcmp(box.name, "moov", 4) == 0)
            return box.bWhole && ReadMP4MovieTracks(file, box, tracks);
    return false;
}

// Carries over the description but no samples; those have to come from the caller's list or
// source. The nominal length becomes the last sample's, which has no next sample to measure it by.
SMP4Track MP4TrackFrom(const SMP4SourceTrack& source)
{
    SMP4Track track;
    track.bVideo = source.bVideo;
    track.dwTimescale = source.dwTimescale;
    track.dwPcmFrameBytes = source.dwPcmFrameBytes;
    track.dwWidth = source.dwWidth;
    track.dwHeight = source.dwHeight;
    track.wLanguage = source.wLanguage;
    track.sampleEntries.push_back(source.sampleEntry);
    track.qwLastDurationUs = source.qwNominalDurationUs;
    return track;
}
