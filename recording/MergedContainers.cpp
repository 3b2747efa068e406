/*
 * Joins several recordings of one container type into a single playable file. For each part,
 * PlanPart chooses the byte range of the source that goes into the output, AfterPart patches what
 * was copied, and Finish completes sizes, counts and indexes at the end. FLV, AVI and MP4 scan
 * each part's media index and share a timeline class that places one part behind the other. Parts
 * must come in output order with the first one marked, since later parts build on the state it
 * leaves. AVI and MP4 read the joined index in Finish, so it has to be complete by then.
 */
#include "recording/MergedContainers.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "core/io/FileAccess.h"
#include "core/text/ByteOrder.h"
#include "core/text/AsciiText.h"
#include "recording/IndexReader.h"
#include "recording/MediaIndexRecord.h"
#include "recording/MediaRecorder.h"
#include "recording/RecordingExports.h"
#include "recording/writers/MP4MovieBox.h"

namespace {

constexpr int kVideo = 0;
constexpr int kAudio = 1;

// The result indexes the two-element arrays used throughout. Any other kind gives -1, which
// callers must test before using it as an index.
int KindSlot(uint8_t byKind)
{
    return byKind == MEDIA_INDEX_KIND_VIDEO ? kVideo : byKind == MEDIA_INDEX_KIND_AUDIO ? kAudio : -1;
}

// What the merge needs of one source index: where its media starts and
// ends in time and in the data file.
struct SPartScan {
    bool bRecords = false;
    uint64_t qwFirstOffset = 0;  // of the first record: the container's own header ends there
    bool bMedia = false;
    uint64_t qwFirstTime = 0;
    uint64_t qwMediaEnd = 0;     // end of the last block's bytes
    int64_t llRecords = 0;
    bool abKind[2] = {};
    uint64_t aqwLastTime[2] = {};
    uint64_t aqwLastStep[2] = {};  // 0 when the kind has a single block
};

// Gathers everything in one pass. An index that cannot be opened gives the same result as an empty
// one, so the part counts as having no media.
SPartScan ScanIndex(const std::wstring& path)
{
    SPartScan scan;
    CIndexReader index;
    if (!index.Open(path))
        return scan;
    scan.llRecords = index.Count();
    index.ForEach(0, [&](int64_t, const SMediaIndexRecord& record) {
        if (!scan.bRecords) {
            scan.bRecords = true;
            // Taken from the very first record whatever its kind, while times and the media end
            // come from video and audio records only.
            scan.qwFirstOffset = record.offset;
        }
        const int iSlot = KindSlot(record.kind);
        if (iSlot < 0)
            return true;
        scan.qwFirstTime = scan.bMedia ? std::min(scan.qwFirstTime, record.time) : record.time;
        scan.bMedia = true;
        scan.qwMediaEnd = std::max(scan.qwMediaEnd, record.offset + record.size);
        // Only a step forward counts, so a repeated time does not wipe out the step. Times 0,
        // 40000, 40000 leave a last time of 40000 and a step of 40000.
        if (scan.abKind[iSlot] && record.time > scan.aqwLastTime[iSlot])
            scan.aqwLastStep[iSlot] = record.time - scan.aqwLastTime[iSlot];
        scan.aqwLastTime[iSlot] = std::max(scan.aqwLastTime[iSlot], record.time);
        scan.abKind[iSlot] = true;
        return true;
    });
    return scan;
}

// A short read counts as a failure, so callers never work on a partly filled buffer.
bool ReadExactly(CFileAccess& file, int64_t llPosition, void* pBuffer, int iSize)
{
    return iSize >= 0 && file.ReadAt(llPosition, pBuffer, iSize) == iSize;
}

std::vector<uint8_t> ReadRange(CFileAccess& file, int64_t llFrom, int64_t llTo)
{
    std::vector<uint8_t> bytes;
    // The bounds are tested before the resize, so an odd offset from the index cannot ask for a
    // huge buffer. An empty result stands for an empty range, one over the limit and a failed read
    // alike.
    if (llTo <= llFrom || llTo - llFrom > CMediaRecorder::kMaxCopiedBlock)
        return bytes;
    bytes.resize(static_cast<size_t>(llTo - llFrom));
    if (!ReadExactly(file, llFrom, bytes.data(), static_cast<int>(bytes.size())))
        bytes.clear();
    return bytes;
}

bool WriteU32LEAt(CFileAccess& file, int64_t llPosition, uint64_t qwValue)
{
    uint8_t b[4];
    // Values beyond 32 bits are held at 0xFFFFFFFF instead of wrapping round to a small number.
    WriteU32LE(static_cast<uint32_t>(std::min<uint64_t>(qwValue, 0xFFFFFFFFu)), b);
    return file.WriteAt(llPosition, 4, b);
}

bool WriteU32BEAt(CFileAccess& file, int64_t llPosition, uint32_t dwValue)
{
    uint8_t b[4];
    WriteU32BE(dwValue, b);
    return file.WriteAt(llPosition, 4, b);
}

// The joined time line in index-time microseconds: each part starts where
// the one before ends, its last block lasting as long as the step before it.
class CMergeTimeline {
public:
    // The shift of the part's own times onto the joined line.
    int64_t Start(const SPartScan& scan)
    {
        // The first part with media keeps its own times, and a part without media needs no shift.
        if (!m_bStarted || !scan.bMedia)
            return 0;
        // If the joined line ends at 10000000 and the part starts at 3000000, the shift is
        // 7000000. It is negative when the part's own times start later than the joined end.
        return static_cast<int64_t>(m_qwEnd) - static_cast<int64_t>(scan.qwFirstTime);
    }
    // Call it once for each part, after Start and with the shift that Start returned, or the next
    // part will not begin at the right time.
    void Advance(const SPartScan& scan, int64_t llShift)
    {
        if (!scan.bMedia)
            return;
        for (int k = 0; k < 2; ++k) {
            if (!scan.abKind[k])
                continue;
            // A kind with a single block in this part has no step of its own and keeps the one
            // from an earlier part.
            if (scan.aqwLastStep[k] != 0)
                m_aqwStep[k] = scan.aqwLastStep[k];
            // With a shift of 7000000, video ending at 5000000 with step 40000 reaches 12040000,
            // and audio ending at 5010000 with step 20000 reaches 12030000. The later one becomes
            // the joined end.
            const uint64_t qwEnd = static_cast<uint64_t>(static_cast<int64_t>(scan.aqwLastTime[k]) + llShift) +
                                   (m_aqwStep[k] != 0 ? m_aqwStep[k] : kSingleStep);
            m_qwEnd = m_bStarted ? std::max(m_qwEnd, qwEnd) : qwEnd;
            m_bStarted = true;
        }
    }
    uint64_t End() const { return m_qwEnd; }
    uint64_t Step(int iSlot) const { return m_aqwStep[iSlot] != 0 ? m_aqwStep[iSlot] : kSingleStep; }

private:
    // One millisecond in index time, used as a block's length as long as no part has shown a step
    // for that kind.
    static constexpr uint64_t kSingleStep = 1000;
    bool m_bStarted = false;
    uint64_t m_qwEnd = 0;
    uint64_t m_aqwStep[2] = {};
};

// ---- FLV: tags keep their bytes; their times move onto the joined line.

class CMergedFlv final : public CMergedContainer {
public:
    bool PlanPart(CFileAccess& source, const SMergePart& part, int64_t& llStart, int64_t& llEnd) override
    {
        uint8_t head[kFileHeader];
        if (!ReadExactly(source, 0, head, kFileHeader) || std::memcmp(head, "FLV", 3) != 0)
            return false;
        m_part = part;
        m_scan = ScanIndex(part.indexPath);
        m_llShift = m_timeline.Start(m_scan);
        m_bKeptHeaders = false;
        // The bytes between the file header and the first indexed record are tags that the index
        // does not list. They are compared as a whole to see whether the codec setup changed.
        const int64_t llHeaderEnd = m_scan.bRecords ? static_cast<int64_t>(m_scan.qwFirstOffset) : kFileHeader;
        const std::vector<uint8_t> headers = ReadRange(source, kFileHeader, llHeaderEnd);
        llEnd = -1;
        if (part.bFirst) {
            llStart = 0;
        } else if (!m_scan.bRecords) {
            // A later part without records adds nothing: start and end are equal.
            llStart = llEnd = 0;
        } else if (headers == m_headers) {
            // The headers already in the output still apply, so copying starts at the first media
            // tag.
            llStart = llHeaderEnd;
        } else {
            // New codec configuration: its sequence headers go along.
            llStart = kFileHeader;
            m_bKeptHeaders = true;
            m_llHeadersEnd = llHeaderEnd;
        }
        // Updated only when this part's headers go into the output, so the next comparison is
        // against those a player has read last.
        if (part.bFirst || m_bKeptHeaders)
            m_headers = headers;
        return true;
    }
    void AfterPart(CFileAccess& output, int64_t llDataShift) override
    {
        // Without a shift and without extra headers the copied tags already carry the right times,
        // and the pass over the index is skipped.
        if (m_llShift != 0 || m_bKeptHeaders) {
            const uint64_t qwStart = m_scan.qwFirstTime + static_cast<uint64_t>(m_llShift);
            // The kept header tags are not in the index, so they are walked by their own lengths.
            // They all get the time of the part's first media on the joined line.
            for (int64_t p = kFileHeader + llDataShift; m_bKeptHeaders && p < m_llHeadersEnd + llDataShift;) {
                uint32_t dwSize = 0;
                if (!Restamp(output, p, qwStart, 0, dwSize))
                    break;
                p += dwSize;
            }
            CIndexReader index;
            if (index.Open(m_part.indexPath))
                index.ForEach(0, [&](int64_t, const SMediaIndexRecord& record) {
                    uint32_t dwSize = 0;
                    // The part's own index still holds source offsets and times, so both are moved
                    // here: the offset by the copy's displacement, the time by the shift. The
                    // record size lets Restamp refuse a tag that does not match.
                    if (KindSlot(record.kind) >= 0)
                        Restamp(output, static_cast<int64_t>(record.offset) + llDataShift,
                                record.time + static_cast<uint64_t>(m_llShift), record.size, dwSize);
                    return true;
                });
        }
        // Comes last because the next PlanPart takes its shift from the end set here.
        m_timeline.Advance(m_scan, m_llShift);
    }
    void Finish(CFileAccess&, const std::wstring&) override {}

private:
    static constexpr int kFileHeader = 13;
    static constexpr int kTagHeader = 11;

    // Sets the time of the tag at llPosition when it is one (of dwExpected
    // bytes with its trailing size, when not 0); dwSize gets its length.
    static bool Restamp(CFileAccess& output, int64_t llPosition, uint64_t qwMicroseconds, uint32_t dwExpected,
                        uint32_t& dwSize)
    {
        uint8_t tag[kTagHeader];
        if (!ReadExactly(output, llPosition, tag, kTagHeader))
            return false;
        const uint8_t byType = tag[0] & 0x1F;
        // The 24-bit data size leaves out the 11-byte tag header and the 4-byte size behind the
        // tag. Size bytes 00 01 00 give 256 + 15 = 271.
        dwSize = ((uint32_t{tag[1]} << 16) | (uint32_t{tag[2]} << 8) | tag[3]) + kTagHeader + 4;
        if ((byType != 8 && byType != 9 && byType != 18) || (dwExpected != 0 && dwSize != dwExpected))
            return false;
        const uint32_t dwMs = static_cast<uint32_t>(qwMicroseconds / 1000);
        // FLV stores the low 24 bits of the milliseconds first and the top 8 bits after them.
        // 20000000 ms is 0x01312D00 and is written as 31 2D 00 01.
        const uint8_t stamp[4] = {static_cast<uint8_t>(dwMs >> 16), static_cast<uint8_t>(dwMs >> 8),
                                  static_cast<uint8_t>(dwMs), static_cast<uint8_t>(dwMs >> 24)};
        return output.WriteAt(llPosition + 4, 4, stamp);
    }

    CMergeTimeline m_timeline;
    SMergePart m_part;
    SPartScan m_scan;
    int64_t m_llShift = 0;
    std::vector<uint8_t> m_headers;  // the sequence-header tags in force
    bool m_bKeptHeaders = false;
    int64_t m_llHeadersEnd = 0;
};

// ---- WAV: samples back to back under the first header, sizes at the end.

class CMergedWav final : public CMergedContainer {
public:
    bool PlanPart(CFileAccess& source, const SMergePart& part, int64_t& llStart, int64_t& llEnd) override
    {
        uint8_t head[kHeader];
        // Only the plain layout with "data" at byte 36 is accepted, because Finish patches the
        // sizes at fixed positions and later parts are cut at byte 44.
        if (!ReadExactly(source, 0, head, kHeader) || std::memcmp(head, "RIFF", 4) != 0 ||
            std::memcmp(head + 8, "WAVE", 4) != 0 || std::memcmp(head + 36, "data", 4) != 0)
            return false;
        llStart = part.bFirst ? 0 : kHeader;
        llEnd = -1;
        return true;
    }
    void AfterPart(CFileAccess&, int64_t) override {}
    void Finish(CFileAccess& output, const std::wstring&) override
    {
        const int64_t llEnd = output.GetSize();
        if (llEnd < kHeader)
            return;
        // The RIFF size leaves out its own 8 bytes, the data size the whole header. An output of
        // 1044 bytes gets 1036 and 1000.
        WriteU32LEAt(output, 4, static_cast<uint64_t>(llEnd - 8));
        WriteU32LEAt(output, 40, static_cast<uint64_t>(llEnd - kHeader));
        output.Seek(llEnd);
    }

private:
    static constexpr int kHeader = 44;
};

// ---- AVI: the chunks of every part in one "movi" list, one "idx1" and
// headers that count them all.

class CMergedAvi final : public CMergedContainer {
public:
    bool PlanPart(CFileAccess& source, const SMergePart& part, int64_t& llStart, int64_t& llEnd) override
    {
        m_scan = ScanIndex(part.indexPath);
        m_llShift = m_timeline.Start(m_scan);
        if (part.bFirst) {
            // The header reaches up to the first record, or over the whole file when there is
            // none. A file larger than ReadRange allows comes back empty and is refused by
            // ParseHeader.
            const std::vector<uint8_t> header =
                ReadRange(source, 0, m_scan.bRecords ? static_cast<int64_t>(m_scan.qwFirstOffset) : source.GetSize());
            if (!ParseHeader(header))
                return false;
            llStart = 0;
        } else {
            uint8_t head[12];
            if (!ReadExactly(source, 0, head, 12) || std::memcmp(head, "RIFF", 4) != 0 ||
                std::memcmp(head + 8, "AVI ", 4) != 0)
                return false;
            // Without records this is 0, and the end below becomes 0 too, so the part adds
            // nothing.
            llStart = static_cast<int64_t>(m_scan.qwFirstOffset);
        }
        // The part's own chunk index stays behind.
        if (m_scan.bMedia)
            llEnd = static_cast<int64_t>(m_scan.qwMediaEnd);
        else
            llEnd = part.bFirst ? m_llMovi + 4 : llStart;
        return true;
    }
    void AfterPart(CFileAccess&, int64_t) override { m_timeline.Advance(m_scan, m_llShift); }
    void Finish(CFileAccess& output, const std::wstring& outputIndexPath) override
    {
        // Taken before "idx1" is appended, as the "movi" list must end where the chunk index
        // begins.
        const int64_t llMoviEnd = output.GetSize();
        std::vector<uint8_t> entries;
        uint32_t adwCount[2] = {};
        CIndexReader index;
        if (index.Open(outputIndexPath))
            index.ForEach(0, [&](int64_t, const SMediaIndexRecord& record) {
                // Entries need a stream known from the first part's header and a record that
                // covers at least the 8-byte chunk head, which is subtracted below.
                const int iSlot = KindSlot(record.kind);
                if (iSlot < 0 || m_aiStream[iSlot] < 0 || record.size < 8 ||
                    record.offset < static_cast<uint64_t>(m_llMovi))
                    return true;
                ++adwCount[iSlot];
                uint8_t entry[16];
                // The chunk name is the stream number in two digits plus a kind code: audio in
                // stream 1 becomes "01wb".
                entry[0] = static_cast<uint8_t>('0' + m_aiStream[iSlot] / 10);
                entry[1] = static_cast<uint8_t>('0' + m_aiStream[iSlot] % 10);
                std::memcpy(entry + 2, iSlot == kVideo ? "dc" : "wb", 2);
                WriteU32LE((record.flags & MEDIA_INDEX_FLAG_KEY_FRAME) != 0 ? 0x10u : 0u, entry + 4);
                // Counted from the "movi" identifier: with "movi" at 220, a chunk at 1000 gets
                // 780.
                WriteU32LE(static_cast<uint32_t>(record.offset - static_cast<uint64_t>(m_llMovi)), entry + 8);
                WriteU32LE(record.size - 8, entry + 12);
                entries.insert(entries.end(), entry, entry + 16);
                return true;
            });
        uint8_t head[8];
        std::memcpy(head, "idx1", 4);
        WriteU32LE(static_cast<uint32_t>(entries.size()), head + 4);
        if (!output.WriteAt(llMoviEnd, 8, head) ||
            (!entries.empty() && !output.WriteAt(llMoviEnd + 8, static_cast<int>(entries.size()), entries.data())))
            return;
        const int64_t llEnd = output.GetSize();
        const uint64_t qwBlocks = uint64_t{adwCount[kVideo]} + adwCount[kAudio];
        WriteU32LEAt(output, 4, static_cast<uint64_t>(llEnd - 8));
        // The list's size field lies just before the "movi" identifier, and the size counts from
        // that identifier on.
        WriteU32LEAt(output, m_llMovi - 4, static_cast<uint64_t>(llMoviEnd - m_llMovi));
        WriteU32LEAt(output, m_llAvih + 8, qwBlocks == 0 ? 0 : m_timeline.End() / qwBlocks);
        WriteU32LEAt(output, m_llAvih + 24, qwBlocks);
        // A stream without entries keeps the count that its header was copied with.
        for (int k = 0; k < 2; ++k)
            if (m_allStrh[k] > 0 && adwCount[k] > 0)
                WriteU32LEAt(output, m_allStrh[k] + 40, adwCount[k]);
        output.Seek(llEnd);
    }

private:
    // The positions of the main header, the stream headers and "movi" in
    // the first part's header.
    bool ParseHeader(const std::vector<uint8_t>& header)
    {
        if (header.size() < 24 || std::memcmp(header.data(), "RIFF", 4) != 0 ||
            std::memcmp(header.data() + 8, "AVI ", 4) != 0)
            return false;
        int iStreams = 0;
        // Chunks and lists from offset 12; lists are entered.
        for (size_t p = 12; p + 8 <= header.size();) {
            const uint32_t dwSize = ReadU32LE(header.data() + p + 4);
            if (std::memcmp(header.data() + p, "LIST", 4) == 0 && p + 12 <= header.size()) {
                if (std::memcmp(header.data() + p + 8, "movi", 4) == 0) {
                    m_llMovi = static_cast<int64_t>(p + 8);
                    break;
                }
                // Skips only the list's name, size and type, so the next round looks at the first
                // chunk inside it.
                p += 12;
                continue;
            }
            if (std::memcmp(header.data() + p, "avih", 4) == 0)
                m_llAvih = static_cast<int64_t>(p);
            if (std::memcmp(header.data() + p, "strh", 4) == 0 && p + 12 <= header.size()) {
                const int iSlot = std::memcmp(header.data() + p + 8, "vids", 4) == 0   ? kVideo
                                  : std::memcmp(header.data() + p + 8, "auds", 4) == 0 ? kAudio
                                                                                       : -1;
                // Chunk names have room for two digits, so streams from number 100 on are not
                // used. When a kind occurs more than once, the last one wins.
                if (iSlot >= 0 && iStreams < 100) {
                    m_aiStream[iSlot] = iStreams;
                    m_allStrh[iSlot] = static_cast<int64_t>(p);
                }
                // Streams of other kinds are counted too, because chunk names number the streams
                // in header order.
                ++iStreams;
            }
            // Chunks are padded to an even length: a size of 57 moves on by 8 + 57 + 1 = 66 bytes.
            p += 8 + static_cast<size_t>(dwSize) + (dwSize & 1);
        }
        // Both positions must have been found, and the 56 bytes of the main header must lie before
        // "movi", so that the fields Finish patches are inside the header.
        return m_llMovi > 0 && m_llAvih > 0 && m_llAvih + 8 + 56 <= m_llMovi;
    }

    CMergeTimeline m_timeline;
    SPartScan m_scan;
    int64_t m_llShift = 0;
    int64_t m_llMovi = 0;  // of the "movi" identifier, where "idx1" offsets count from
    int64_t m_llAvih = 0;
    int64_t m_allStrh[2] = {};
    int m_aiStream[2] = {-1, -1};
};

// ---- MP4: the samples of every part in the first part's "mdat", then one
// movie box built from the joined index.

class CMergedMp4 final : public CMergedContainer, private IMP4SampleSource {
public:
    // Fixes the part's byte range and notes how its records in the joined index are to be read
    // later. The timeline can advance right here, since no copied bytes need new times; the shift
    // lives on in the part's range.
    bool PlanPart(CFileAccess& source, const SMergePart& part, int64_t& llStart, int64_t& llEnd) override
    {
        const std::vector<SMP4FileBox> boxes = ReadMP4FileBoxes(source);
        const SMP4FileBox* pMdat = nullptr;
        const SMP4FileBox* pMoov = nullptr;
        bool bFreeBeforeMdat = false;
        for (size_t i = 0; i < boxes.size(); ++i) {
            if (std::memcmp(boxes[i].name, "mdat", 4) == 0 && pMdat == nullptr) {
                pMdat = &boxes[i];
                // An eight-byte "free" box just before it makes room for a large size.
                bFreeBeforeMdat = i > 0 && std::memcmp(boxes[i - 1].name, "free", 4) == 0 && boxes[i - 1].llSize == 8;
            } else if (std::memcmp(boxes[i].name, "moov", 4) == 0) {
                pMoov = &boxes[i];
            }
        }
        if (pMdat == nullptr)
            return false;
        const SPartScan scan = ScanIndex(part.indexPath);
        const int64_t llShift = m_timeline.Start(scan);
        if (part.bFirst) {
            m_mdat = *pMdat;
            m_bFreeBeforeMdat = bFreeBeforeMdat;
            llStart = 0;
        } else {
            // Later parts bring only their samples, from the first record on, into the "mdat"
            // opened by the first part.
            llStart = scan.bRecords ? static_cast<int64_t>(scan.qwFirstOffset) : 0;
        }
        // The part's own movie box stays behind.
        llEnd = scan.bMedia ? static_cast<int64_t>(scan.qwMediaEnd)
                            : (part.bFirst ? pMdat->llStart + pMdat->llHeader : llStart);

        SPartRange range;
        range.llFirst = part.llFirstOutputRecord;
        range.llCount = scan.llRecords;
        // Undoes the shift already in the output index and applies the joined one. A time of
        // 3000000 stored as 8000000 had an index shift of 5000000; with a joined shift of 7000000
        // the adjustment is 2000000, giving 10000000.
        range.llTimeAdjust = llShift - part.llIndexTimeShift;
        for (int k = 0; k < 2; ++k)
            range.adwEntry[k] = m_parts.empty() ? 1 : m_parts.back().adwEntry[k];
        if (pMoov != nullptr)
            TakeTracks(source, *pMoov, range);
        m_parts.push_back(range);
        m_timeline.Advance(scan, llShift);
        return true;
    }
    void AfterPart(CFileAccess&, int64_t) override {}
    void Finish(CFileAccess& output, const std::wstring& outputIndexPath) override
    {
        const int64_t llEnd = output.GetSize();
        const int64_t llMdatSize = llEnd - m_mdat.llStart;
        // A 16-byte header already has a 64-bit size field, 8 bytes into the box.
        if (m_mdat.llHeader == 16) {
            uint8_t size[8];
            WriteU32BE(static_cast<uint32_t>(static_cast<uint64_t>(llMdatSize) >> 32), size);
            WriteU32BE(static_cast<uint32_t>(llMdatSize), size + 4);
            output.WriteAt(m_mdat.llStart + 8, 8, size);
        } else if (llMdatSize <= 0xFFFFFFFFll) {
            WriteU32BEAt(output, m_mdat.llStart, static_cast<uint32_t>(llMdatSize));
        } else if (m_bFreeBeforeMdat) {
            // The placeholder before the box turns into its large size.
            uint8_t head[16];
            WriteU32BE(1, head);
            std::memcpy(head + 4, "mdat", 4);
            WriteU32BE(static_cast<uint32_t>(static_cast<uint64_t>(llMdatSize + 8) >> 32), head + 8);
            WriteU32BE(static_cast<uint32_t>(llMdatSize + 8), head + 12);
            output.WriteAt(m_mdat.llStart - 8, 16, head);
        }
        std::vector<SMP4Track> tracks;
        m_aiTrackSlot.clear();
        for (const int k : {kVideo, kAudio}) {
            if (!m_abTrack[k])
                continue;
            SMP4Track track = m_aTracks[k];
            // The last sample has no successor to measure its length by, so it gets the timeline's
            // step for its kind.
            track.qwLastDurationUs = m_timeline.Step(k);
            tracks.push_back(track);
            // Kept in step with tracks, because ForEachSample is given a track number. With audio
            // alone, track 0 stands for slot 1.
            m_aiTrackSlot.push_back(k);
        }
        // m_index is a member because ForEachSample reads it while the movie box is being written.
        if (tracks.empty() || !m_index.Open(outputIndexPath))
            return;
        WriteMP4MovieBox(output, llEnd, tracks, *this, m_qwCreation);
    }

private:
    struct SPartRange {
        int64_t llFirst = 0;
        int64_t llCount = 0;
        int64_t llTimeAdjust = 0;  // from the output index time to the joined line
        uint32_t adwEntry[2] = {1, 1};  // the parts' sample entries, 1-based
    };

    void TakeTracks(CFileAccess& source, const SMP4FileBox& moov, SPartRange& range)
    {
        std::vector<SMP4SourceTrack> sources;
        uint64_t qwCreation = 0;
        if (!ReadMP4MovieTracks(source, moov, sources, &qwCreation))
            return;
        if (m_qwCreation == 0)
            m_qwCreation = qwCreation;
        for (const SMP4SourceTrack& track : sources) {
            const int iSlot = track.bVideo ? kVideo : kAudio;
            // The first part that has a track of this kind supplies its properties. Its entry list
            // is emptied and then filled below by the same search that serves later parts.
            if (!m_abTrack[iSlot]) {
                m_aTracks[iSlot] = MP4TrackFrom(track);
                m_aTracks[iSlot].sampleEntries.clear();
                m_abTrack[iSlot] = true;
            }
            // A changed codec configuration becomes another sample entry.
            std::vector<std::vector<uint8_t>>& entries = m_aTracks[iSlot].sampleEntries;
            auto it = std::find(entries.begin(), entries.end(), track.sampleEntry);
            if (it == entries.end())
                it = entries.insert(entries.end(), track.sampleEntry);
            // Parts with configurations A, B, A get entries 1, 2, 1; the list holds A and B once
            // each.
            range.adwEntry[iSlot] = static_cast<uint32_t>(it - entries.begin() + 1);
        }
    }

    // Visits the samples of one track part by part, in output order, since each part has its own
    // time adjustment and sample entry.
    void ForEachSample(size_t track, const std::function<void(const SMP4Sample&)>& visit) override
    {
        const int iSlot = m_aiTrackSlot[track];
        for (const SPartRange& range : m_parts) {
            m_index.ForEach(range.llFirst, [&](int64_t n, const SMediaIndexRecord& record) {
                // Returning false ends the walk at the part's last record; the following records
                // belong to the next range.
                if (n >= range.llFirst + range.llCount)
                    return false;
                if (KindSlot(record.kind) != iSlot)
                    return true;
                const int64_t llTime = static_cast<int64_t>(record.time) + range.llTimeAdjust;
                SMP4Sample sample;
                // A time that the adjustment pushes below zero is held at 0, as the unsigned field
                // would turn it into a huge value.
                sample.time = static_cast<uint64_t>(std::max<int64_t>(llTime, 0));
                sample.offset = record.offset;
                sample.size = record.size;
                // Audio samples all count as key samples; video depends on the index flag.
                sample.bKey = iSlot == kAudio || (record.flags & MEDIA_INDEX_FLAG_KEY_FRAME) != 0;
                sample.dwEntry = range.adwEntry[iSlot];
                visit(sample);
                return true;
            });
        }
    }

    CMergeTimeline m_timeline;
    SMP4FileBox m_mdat;
    bool m_bFreeBeforeMdat = false;
    std::vector<SPartRange> m_parts;
    SMP4Track m_aTracks[2];
    bool m_abTrack[2] = {};
    std::vector<int> m_aiTrackSlot;
    uint64_t m_qwCreation = 0;
    CIndexReader m_index;
};

bool SameExtension(const std::wstring& extension, const wchar_t* wszName)
{
    return CompareNoCaseW(extension.c_str(), wszName) == 0;
}

}  // namespace

// The extension is compared with its leading dot and without regard to case; an unsupported one
// gives null, which the caller must check. Each object carries the state of one merge, so every
// output needs a new one.
std::unique_ptr<CMergedContainer> CMergedContainer::ForExtension(const std::wstring& extension)
{
    if (SameExtension(extension, L".flv"))
        return std::make_unique<CMergedFlv>();
    if (SameExtension(extension, L".mp4"))
        return std::make_unique<CMergedMp4>();
    if (SameExtension(extension, L".avi"))
        return std::make_unique<CMergedAvi>();
    if (SameExtension(extension, L".wav"))
        return std::make_unique<CMergedWav>();
    return nullptr;
}
