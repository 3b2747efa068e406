/*
 * Writes the "moov" box in two stages. WriteMp4MovieBox first walks each track's samples to total
 * counts, durations and the furthest data end, then puts the boxes through CBoxOut, walking the
 * samples again for each table. Counts from the first stage stand ahead of tables filled by later
 * walks, so the source has to give the same samples in the same order on each walk. CBoxOut
 * carries the file position, the open boxes and a failure flag that stays set, and the final Flush
 * reports it.
 */
#include "recording/writers/Mp4BoxWriter.h"

#include <algorithm>
#include <cstring>

#include "core/io/FileAccess.h"
#include "core/text/ByteOrder.h"

namespace {

// Put flushes after appending, so the buffer can pass this size by the length of the last piece.
constexpr size_t kFlushBytes = 1u << 20;
const uint32_t kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

// Boxes written through a buffer; a size field still in the buffer is set
// there, one already in the file is rewritten in place.
class CBoxOut {
public:
    CBoxOut(CFileAccess& file, int64_t llPosition) : m_file(file), m_llBase(llPosition) {}

    // A flush leaves this unchanged: the base grows by exactly what the buffer loses.
    int64_t Position() const { return m_llBase + static_cast<int64_t>(m_buffer.size()); }
    bool Ok() const { return m_bOk; }

    void Put(const void* pData, size_t n)
    {
        const auto* p = static_cast<const uint8_t*>(pData);
        m_buffer.insert(m_buffer.end(), p, p + n);
        if (m_buffer.size() >= kFlushBytes)
            Flush();
    }
    void U8(uint8_t v) { Put(&v, 1); }
    void U16(uint16_t v)
    {
        uint8_t b[2];
        WriteU16BE(v, b);
        Put(b, 2);
    }
    void U32(uint32_t v)
    {
        uint8_t b[4];
        WriteU32BE(v, b);
        Put(b, 4);
    }
    void U64(uint64_t v)
    {
        U32(static_cast<uint32_t>(v >> 32));
        U32(static_cast<uint32_t>(v));
    }
    void Code(const char* szCode) { Put(szCode, 4); }
    void Zeros(size_t n)
    {
        static const uint8_t zeros[32] = {};
        while (n > 0) {
            const size_t k = std::min(n, sizeof zeros);
            Put(zeros, k);
            n -= k;
        }
    }
    void Open(const char* szName)
    {
        m_open.push_back(Position());
        U32(0);
        Code(szName);
    }
    // Closes the innermost open box, so calls must pair with Open in reverse order. The size
    // counts the 8 header bytes: an "stts" with one entry is 8 + 4 + 4 + 8 = 24.
    void Close()
    {
        const int64_t llStart = m_open.back();
        m_open.pop_back();
        const int64_t llSize = Position() - llStart;
        // Writing goes on with a truncated size; the flag makes the final Flush return false.
        if (llSize > 0xFFFFFFFFll)
            m_bOk = false;
        Patch32(llStart, static_cast<uint32_t>(llSize));
    }
    void Patch32(int64_t llPosition, uint32_t v)
    {
        uint8_t b[4];
        WriteU32BE(v, b);
        // The four bytes were put by one U32, and Put flushes only after a whole piece, so the
        // field lies either fully in the buffer or fully in the file.
        if (llPosition >= m_llBase)
            std::memcpy(m_buffer.data() + (llPosition - m_llBase), b, 4);
        else if (!m_file.WriteAt(llPosition, 4, b))
            m_bOk = false;
    }
    bool Flush()
    {
        if (!m_buffer.empty()) {
            if (!m_file.WriteAt(m_llBase, static_cast<int>(m_buffer.size()), m_buffer.data()))
                m_bOk = false;
            // The base moves on even after a failed write, so positions and open boxes stay
            // consistent.
            m_llBase += static_cast<int64_t>(m_buffer.size());
            m_buffer.clear();
        }
        return m_bOk;
    }

private:
    CFileAccess& m_file;
    int64_t m_llBase;
    std::vector<uint8_t> m_buffer;
    std::vector<int64_t> m_open;
    bool m_bOk = true;
};

// What the headers need before the tables are written.
struct STrackTotals {
    // Counted in 64 bits so that a total beyond the 32-bit table count can be noticed.
    uint64_t qwSamples = 0;
    uint64_t qwSync = 0;
    uint64_t qwDuration = 0;  // in the track's timescale
    uint64_t qwLastEnd = 0;   // end of the last sample's data
};

// Every sample lasts until the next one starts, at least one tick, so that
// decoding times keep rising; the last lasts as long as the one before it.
template <class TVisit>
void WalkDurations(IMp4SampleSource& source, size_t track, uint32_t dwDefault, TVisit&& visit)
{
    // A duration is known only when the next sample arrives, so visits run one sample behind.
    // Times 0, 3000, 3000, 9000 give durations 3000, 1, 6000 and again 6000 for the last.
    bool bHave = false;
    SMp4Sample previous;
    // The default reaches a visit only when the track has a single sample; 0 is raised to one
    // tick.
    uint32_t dwLast = std::max<uint32_t>(dwDefault, 1);
    source.ForEachSample(track, [&](const SMp4Sample& sample) {
        if (bHave) {
            const uint64_t qwDelta = sample.time > previous.time ? sample.time - previous.time : 1;
            // "stts" holds 32-bit deltas, so a longer gap is cut to the largest value.
            dwLast = static_cast<uint32_t>(std::min<uint64_t>(qwDelta, 0xFFFFFFFFu));
            visit(previous, dwLast);
        }
        previous = sample;
        bHave = true;
    });
    // A track without samples gets no visit, and its totals stay 0.
    if (bHave)
        visit(previous, dwLast);
}

// Writes version and flags, then creation and modification time with the same value. Version 1, in
// the top byte, announces 64-bit times and duration, so Duration must be called with the same
// bLong.
void VersionedTimes(CBoxOut& out, bool bLong, uint64_t qwCreation)
{
    out.U32(bLong ? 0x01000000u : 0);
    if (bLong) {
        out.U64(qwCreation);
        out.U64(qwCreation);
    } else {
        out.U32(static_cast<uint32_t>(qwCreation));
        out.U32(static_cast<uint32_t>(qwCreation));
    }
}

void Duration(CBoxOut& out, bool bLong, uint64_t qwDuration)
{
    if (bLong)
        out.U64(qwDuration);
    else
        out.U32(static_cast<uint32_t>(qwDuration));
}

// Switches at 2^31. In seconds since 1904 that falls in January 1972, so a later creation time
// gives version 1 headers.
bool Long(uint64_t qwValue)
{
    return qwValue > 0x7FFFFFFFull;
}

// Rounds down: 135000 at a timescale of 90000 gives 1500. The floating-point product avoids a
// 64-bit overflow in the multiplication by 1000.
uint64_t Milliseconds(uint64_t qwDuration, uint32_t dwTimescale)
{
    return dwTimescale == 0 ? 0 : static_cast<uint64_t>(static_cast<long double>(qwDuration) * 1000 / dwTimescale);
}

void WriteSampleTables(CBoxOut& out, const SMp4Track& track, size_t index, IMp4SampleSource& source,
                       const STrackTotals& totals)
{
    out.Open("stbl");
    out.Open("stsd");
    out.U32(0);
    out.U32(static_cast<uint32_t>(track.sampleEntries.size()));
    for (const std::vector<uint8_t>& entry : track.sampleEntries)
        out.Put(entry.data(), entry.size());
    out.Close();

    out.Open("stts");
    out.U32(0);
    // The entry count is known only after the walk, so its place is kept and patched. Durations
    // 40, 40, 40, 50 become the entries (3, 40) and (1, 50), count 2.
    const int64_t llCount = out.Position();
    out.U32(0);
    uint32_t dwEntries = 0;
    uint32_t dwRun = 0;
    uint32_t dwRunDelta = 0;
    WalkDurations(source, index, track.defaultDuration, [&](const SMp4Sample&, uint32_t dwDuration) {
        // A run of 0 means none has begun; a run at the 32-bit limit is ended and a new one
        // started.
        if (dwRun > 0 && dwDuration == dwRunDelta && dwRun < 0xFFFFFFFFu) {
            ++dwRun;
            return;
        }
        if (dwRun > 0) {
            out.U32(dwRun);
            out.U32(dwRunDelta);
            ++dwEntries;
        }
        dwRun = 1;
        dwRunDelta = dwDuration;
    });
    // The last run is still pending when the walk ends.
    if (dwRun > 0) {
        out.U32(dwRun);
        out.U32(dwRunDelta);
        ++dwEntries;
    }
    out.Patch32(llCount, dwEntries);
    out.Close();

    // Without "stss" each sample counts as a sync sample, which is how sound tracks are left.
    if (track.bVideo) {
        out.Open("stss");
        out.U32(0);
        out.U32(static_cast<uint32_t>(totals.qwSync));
        uint32_t dwNumber = 0;
        source.ForEachSample(index, [&](const SMp4Sample& sample) {
            ++dwNumber;
            if (sample.bSync)
                out.U32(dwNumber);
        });
        out.Close();
    }

    // One sample per chunk; a run of chunks per sample entry.
    out.Open("stsc");
    out.U32(0);
    const int64_t llRuns = out.Position();
    out.U32(0);
    uint32_t dwRuns = 0;
    uint32_t dwChunk = 0;
    // Descriptions count from 1, so 0 makes the first sample open a run. Descriptions 1, 1, 2 give
    // the runs (1, 1, 1) and (3, 1, 2).
    uint32_t dwDescription = 0;
    source.ForEachSample(index, [&](const SMp4Sample& sample) {
        ++dwChunk;
        if (sample.description == dwDescription)
            return;
        dwDescription = sample.description;
        out.U32(dwChunk);
        out.U32(1);
        out.U32(dwDescription);
        ++dwRuns;
    });
    out.Patch32(llRuns, dwRuns);
    out.Close();

    out.Open("stsz");
    out.U32(0);
    // A common sample size of 0 says that a size per sample follows.
    out.U32(0);
    out.U32(static_cast<uint32_t>(totals.qwSamples));
    source.ForEachSample(index, [&](const SMp4Sample& sample) { out.U32(sample.size); });
    out.Close();

    // One sample ending past 4 GiB switches the whole table to 64-bit offsets.
    const bool bWide = totals.qwLastEnd > 0xFFFFFFFFull;
    out.Open(bWide ? "co64" : "stco");
    out.U32(0);
    out.U32(static_cast<uint32_t>(totals.qwSamples));
    source.ForEachSample(index, [&](const SMp4Sample& sample) {
        if (bWide)
            out.U64(sample.offset);
        else
            out.U32(static_cast<uint32_t>(sample.offset));
    });
    out.Close();
    out.Close();
}

}  // namespace

bool WriteMp4MovieBox(CFileAccess& file, int64_t llPosition, const std::vector<SMp4Track>& tracks,
                      IMp4SampleSource& samples, uint64_t qwCreationTime)
{
    std::vector<STrackTotals> totals(tracks.size());
    uint64_t qwMovieMs = 0;
    for (size_t t = 0; t < tracks.size(); ++t) {
        STrackTotals& total = totals[t];
        WalkDurations(samples, t, tracks[t].defaultDuration, [&](const SMp4Sample& sample, uint32_t dwDuration) {
            ++total.qwSamples;
            total.qwSync += sample.bSync ? 1 : 0;
            total.qwDuration += dwDuration;
            total.qwLastEnd = std::max(total.qwLastEnd, sample.offset + sample.size);
        });
        // Checked before anything is written, so this failure leaves the file as it was.
        if (total.qwSamples > 0xFFFFFFFFull)
            return false;
        // The movie lasts as long as its longest track.
        qwMovieMs = std::max(qwMovieMs, Milliseconds(total.qwDuration, tracks[t].timescale));
    }

    CBoxOut out(file, llPosition);
    out.Open("moov");
    const bool bLongMovie = Long(qwMovieMs) || Long(qwCreationTime);
    out.Open("mvhd");
    VersionedTimes(out, bLongMovie, qwCreationTime);
    // Movie timescale: "mvhd" and "tkhd" durations are in milliseconds, those of "mdhd" in the
    // track's own scale.
    out.U32(1000);
    Duration(out, bLongMovie, qwMovieMs);
    out.U32(0x00010000);
    out.U16(0x0100);
    out.Zeros(10);
    for (const uint32_t m : kMatrix)
        out.U32(m);
    out.Zeros(24);
    // The next free track ID, as tracks are numbered from 1.
    out.U32(static_cast<uint32_t>(tracks.size() + 1));
    out.Close();

    for (size_t t = 0; t < tracks.size(); ++t) {
        const SMp4Track& track = tracks[t];
        const uint64_t qwTrackMs = Milliseconds(totals[t].qwDuration, track.timescale);
        out.Open("trak");
        const bool bLongTrack = Long(qwTrackMs) || Long(qwCreationTime);
        out.Open("tkhd");
        // Flags 3 mark the track enabled and used in the movie. They share the word with the
        // version, so VersionedTimes, which writes zero flags, does not fit here.
        out.U32((bLongTrack ? 0x01000000u : 0) | 0x3u);
        if (bLongTrack) {
            out.U64(qwCreationTime);
            out.U64(qwCreationTime);
        } else {
            out.U32(static_cast<uint32_t>(qwCreationTime));
            out.U32(static_cast<uint32_t>(qwCreationTime));
        }
        out.U32(static_cast<uint32_t>(t + 1));
        out.U32(0);
        Duration(out, bLongTrack, qwTrackMs);
        out.Zeros(8);
        out.U32(0);  // layer, alternate group
        out.U16(track.bVideo ? 0 : 0x0100);
        out.U16(0);
        for (const uint32_t m : kMatrix)
            out.U32(m);
        out.U32(track.bVideo ? track.width : 0);
        out.U32(track.bVideo ? track.height : 0);
        out.Close();

        out.Open("mdia");
        const bool bLongMedia = Long(totals[t].qwDuration) || Long(qwCreationTime);
        out.Open("mdhd");
        VersionedTimes(out, bLongMedia, qwCreationTime);
        out.U32(track.timescale);
        Duration(out, bLongMedia, totals[t].qwDuration);
        out.U16(track.language);
        out.U16(0);
        out.Close();
        out.Open("hdlr");
        out.U32(0);
        out.U32(0);
        out.Code(track.bVideo ? "vide" : "soun");
        out.Zeros(12);
        const char* szName = track.bVideo ? "VideoHandler" : "SoundHandler";
        out.Put(szName, std::strlen(szName) + 1);
        out.Close();
        out.Open("minf");
        if (track.bVideo) {
            out.Open("vmhd");
            out.U32(1);
            out.Zeros(8);
        } else {
            out.Open("smhd");
            out.Zeros(8);
        }
        // Closes whichever of "vmhd" and "smhd" was opened.
        out.Close();
        out.Open("dinf");
        out.Open("dref");
        out.U32(0);
        out.U32(1);
        // A complete 12-byte "url " box put by hand; its flag 1 says the media is in this same
        // file, so chunk offsets count from the file's start.
        out.U32(12);
        out.Code("url ");
        out.U32(1);
        out.Close();
        out.Close();
        WriteSampleTables(out, track, t, samples, totals[t]);
        out.Close();
        out.Close();
        out.Close();
    }
    out.Close();
    // After a good flush the file is left positioned at the end of the box.
    return out.Flush() && file.Seek(out.Position());
}
