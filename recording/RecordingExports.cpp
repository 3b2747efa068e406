/*
 * Cuts short sections out of recordings and copies or merges whole days of them to another folder
 * tree, without re-encoding media. A recording is a set of files sharing one base name: an XML
 * description, an index of timed records and a data file whose bytes the records point at. A
 * section request tries the sets of one folder until one yields a new set beside its source, made
 * from copied records with times and offsets rebased, and container headers patched last. The
 * period export walks dated folders, filters event and location logs by device, then copies sets
 * file by file or appends them. While merging, one output object carries lengths, times and
 * container state from set to set, so sets must arrive oldest first and the output must be closed
 * at the end.
 */
#include "recording/RecordingExports.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "core/TraceScope.h"
#include "core/text/AsciiText.h"
#include "core/text/ByteOrder.h"
#include "core/io/FileAccess.h"
#include "core/io/FileWrappers.h"
#include "core/log/LogLevel.h"
#include "core/text/UTF8.h"
#include "core/xml/XMLDocument.h"
#include "core/xml/XMLSystemNamespace.h"
#include "recording/MediaRecorder.h"
#include "records/device/ChannelParameters.h"
#include "records/history/EventsHistory.h"
#include "records/history/LocationsHistory.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/MonitorMessage.h"
#include "records/xml/RecordSync.h"
#include "recording/IndexReader.h"
#include "recording/MediaIndexRecord.h"
#include "recording/MediaRecorderConfiguration.h"
#include "recording/MergedContainers.h"
#include "recording/RecordingFileSet.h"
#include "recording/RecordingSets.h"
#include "recording/writers/MP4MovieBox.h"

namespace {

// Bytes moved per read in CopyBytes, which also sizes its buffer, so memory use does not grow with
// the file.
constexpr int kCopyChunk = 65536;

std::wstring Joined(const std::wstring& folder, const std::wstring& name)
{
    std::wstring path = folder;
    AddTrailingBackslash(path);
    return path + name;
}

std::string UTF8(const std::wstring& text)
{
    std::string out;
    WideToUTF8(text.data(), text.size(), out);
    return out;
}

// Both paths go out as UTF-8 to match the %s fields. The temporary strings live until the call
// returns, which is what keeps the c_str() pointers valid. A null logger turns the call into
// nothing.
void Log(ITextLogger* pLogger, const char* szFormat, const std::wstring& a, const std::wstring& b)
{
    if (pLogger != nullptr)
        pLogger->LogFormat(LOG_LEVEL_WARNING, szFormat, UTF8(a).c_str(), UTF8(b).c_str());
}

// A data extension from a description, which a peer may have written.
bool IsPlainDataName(const std::wstring& base, const std::wstring& extension)
{
    // Base and extension are joined into paths that are later opened or created, so the base and
    // the full name must each be a plain file name. An extension equal to the description's or the
    // index's would make the data file and that file one and the same path.
    return IsPlainFileName(base) && IsPlainFileName(base + extension) && extension != kDescriptionExtension &&
           extension != kIndexExtension;
}

// The set's description marks its data file as scrambled.
bool IsScrambledSet(const std::wstring& basePath)
{
    // A description that cannot be loaded, or that lacks the element or the attribute, counts as
    // not scrambled.
    CXMLDocument description;
    const CXMLElement root = description.LoadFromFile(basePath + kDescriptionExtension);
    bool bEnabled = false;
    const CXMLElement encryption = root.IsValid() ? root.FindChild(L"cvn:Encryption") : CXMLElement();
    return encryption.IsValid() && encryption.GetAttributeBool(L"cvn:Enable", bEnabled) && bEnabled;
}

// Copies up to llBytes (all the rest when negative) from the reader's
// position to the writer; the bytes copied.
int64_t CopyBytes(CFileAccess& from, CFileAccess& to, int64_t llBytes)
{
    std::vector<uint8_t> buffer(kCopyChunk);
    int64_t llCopied = 0;
    while (llBytes < 0 || llCopied < llBytes) {
        // A limited copy shortens its last read so it stops exactly at the limit: for 100000 bytes
        // it asks for 65536 and then 34464.
        const int iWant = llBytes < 0 ? kCopyChunk : static_cast<int>(std::min<int64_t>(kCopyChunk, llBytes - llCopied));
        const int iRead = from.Read(buffer.data(), iWant);
        if (iRead <= 0)
            break;
        // A chunk that was written short is not counted, so a total below the request tells the
        // caller that the copy is incomplete.
        if (to.Write(buffer.data(), iRead) != iRead)
            break;
        llCopied += iRead;
    }
    return llCopied;
}

// A local date-time taken as a file time directly, as the sets' times are.
uint64_t LocalAsFileTime(const SDateTime& date)
{
    uint64_t qwTime = 0;
    DateTimeToFileTime(qwTime, date);
    return qwTime;
}

// Rounds down, so 1,999,999 microseconds is second 1. Searches and section ends compare at this
// resolution, while the records keep their microseconds.
int64_t WholeSeconds(uint64_t qwMicroseconds)
{
    return static_cast<int64_t>(qwMicroseconds / 1000000);
}

// The record to start from: an interpolation search by whole seconds,
// guessed in double and kept inside the records, so records sharing a
// second and a set crossing midnight neither divide by zero nor read outside.
int64_t FindRecordForSecond(CIndexReader& index, int64_t llTarget, int64_t llLowTime, int64_t llHighTime)
{
    // The index must hold at least one record, since the guess is clamped to Count() - 1.
    // llLowTime and llHighTime are the whole seconds of the first and last records, and both move
    // with the bounds as the range narrows.
    int64_t llLow = 0;
    int64_t llHigh = index.Count() - 1;
    int64_t llProbe = 0;
    for (;;) {
        double dGuess = static_cast<double>(llLow);
        // With 101 records spanning 0 to 200 s and a target of 50 s, the first guess is 0 + 50 *
        // 100 / 200 = 25. If record 25 turns out to be at 40 s, the next guess is 25 + 10 * 75 /
        // 160, cut to 29.
        if (llHighTime != llLowTime)
            dGuess += static_cast<double>(llTarget - llLowTime) * static_cast<double>(llHigh - llLow) /
                      static_cast<double>(llHighTime - llLowTime);
        dGuess = std::clamp(dGuess, 0.0, static_cast<double>(index.Count() - 1));
        llProbe = static_cast<int64_t>(dGuess);
        SMediaIndexRecord record;
        if (!index.Read(llProbe, record))
            return llProbe;
        const int64_t llTime = WholeSeconds(record.time);
        // A probe that lands on a bound cannot narrow the range further, so the search ends there.
        // Every other pass moves a bound strictly inward, which guarantees that the loop finishes.
        // The result is therefore a starting point near the target and may lie a little before or
        // after it.
        if (llTime == llTarget || llProbe <= llLow || llProbe >= llHigh)
            return llProbe;
        if (llTime < llTarget) {
            llLow = llProbe;
            llLowTime = llTime;
        } else {
            llHigh = llProbe;
            llHighTime = llTime;
        }
    }
}

// Containers whose own fields a section rewrites so that it plays from
// its start.
enum class ESectionContainer { Other, FLV, MP4, AVI, WAV };

// The comparison ignores case, so ".MP4" is handled like ".mp4". Other means the data is copied
// with its header untouched.
ESectionContainer SectionContainerOf(const std::wstring& extension)
{
    if (CompareNoCaseW(extension.c_str(), L".flv") == 0)
        return ESectionContainer::FLV;
    if (CompareNoCaseW(extension.c_str(), L".mp4") == 0)
        return ESectionContainer::MP4;
    if (CompareNoCaseW(extension.c_str(), L".avi") == 0)
        return ESectionContainer::AVI;
    if (CompareNoCaseW(extension.c_str(), kWaveExtension) == 0)
        return ESectionContainer::WAV;
    return ESectionContainer::Other;
}

// An FLV block is one whole tag: its time restarts from the first copied
// tag's. Anything that is not a tag is copied as it is.
void ShiftFlvTagTime(std::vector<uint8_t>& tag, bool bCopied, uint32_t& dwFirstTagMs)
{
    // A tag is an 11-byte header, its data and a 4-byte trailing length, hence at least 15 bytes.
    // Types 8 and 9 are audio and video.
    if (tag.size() < 15 || (tag[0] != 8 && tag[0] != 9))
        return;
    // The 24-bit data size must account for the whole block exactly; otherwise the bytes at the
    // time field's place may be something else and must not be changed.
    const uint32_t dwDataSize = (uint32_t{tag[1]} << 16) | (uint32_t{tag[2]} << 8) | tag[3];
    if (dwDataSize + 15 != tag.size())
        return;
    // The FLV time keeps its low 24 bits in bytes 4 to 6 and its top 8 bits in byte 7, so the top
    // byte is read first and written back last.
    const uint32_t dwMs = (uint32_t{tag[7]} << 24) | (uint32_t{tag[4]} << 16) | (uint32_t{tag[5]} << 8) | tag[6];
    if (!bCopied)
        dwFirstTagMs = dwMs;
    // With a first tag at 5000 ms, a tag at 5040 becomes 40. A tag earlier than the first becomes
    // 0 instead of wrapping round to a huge unsigned time.
    const uint32_t dwShifted = dwMs > dwFirstTagMs ? dwMs - dwFirstTagMs : 0;
    tag[4] = static_cast<uint8_t>(dwShifted >> 16);
    tag[5] = static_cast<uint8_t>(dwShifted >> 8);
    tag[6] = static_cast<uint8_t>(dwShifted);
    tag[7] = static_cast<uint8_t>(dwShifted >> 24);
}

// Leaves the file position just after the four bytes, so code that appends afterwards has to seek
// to the end again.
bool WriteU32At(CFileAccess& file, int64_t llPosition, uint32_t dwValue, bool bBigEndian)
{
    uint8_t b[4];
    if (bBigEndian)
        WriteU32BE(dwValue, b);
    else
        WriteU32LE(dwValue, b);
    return file.Seek(llPosition) && file.Write(b, 4) == 4;
}

bool HasBytesAt(CFileAccess& file, int64_t llPosition, const char* szBytes)
{
    char b[4];
    return file.ReadAt(llPosition, b, 4) == 4 && memcmp(b, szBytes, 4) == 0;
}

// Seconds since 1904 (the MP4 epoch) of a file time.
uint64_t Mp4TimeOf(uint64_t qwFileTime)
{
    // File times count 100-nanosecond steps from 1601, so dividing by 10,000,000 gives seconds,
    // and the 303 years up to 1904 are then taken off. Earlier times give 0.
    constexpr uint64_t kSecondsFrom1601To1904 = 9'561'628'800ULL;
    const uint64_t qwSeconds = qwFileTime / 10'000'000;
    return qwSeconds > kSecondsFrom1601To1904 ? qwSeconds - kSecondsFrom1601To1904 : 0;
}

// The MP4 section's "mdat" closed and its own movie box, built from its
// records with the source's sample entries.
void FinishMp4Section(const std::wstring& sourcePath, CFileAccess& newData, uint64_t qwHeaderBytes,
                      const std::vector<SMediaIndexRecord>& copied, uint64_t qwCreated)
{
    // The copied header ends with the 8-byte "mdat" box header: a 4-byte size, then the type. With
    // 48 header bytes the box starts at 40 and its type is at 44. If the type is not there,
    // nothing is written.
    const int64_t llMdat = static_cast<int64_t>(qwHeaderBytes) - 8;
    std::vector<SMP4SourceTrack> sources;
    if (llMdat < 0 || !HasBytesAt(newData, llMdat + 4, "mdat") || !ReadMP4SourceTracks(sourcePath, sources))
        return;
    const int64_t llEnd = newData.GetSize();
    const uint64_t qwMdat = static_cast<uint64_t>(llEnd - llMdat);
    // The box size covers its own header and everything up to the end of the file. A 32-bit field
    // is enough up to 4 GB - 1; beyond that the 64-bit form is needed.
    if (qwMdat <= 0xFFFFFFFFull) {
        if (!WriteU32At(newData, llMdat, static_cast<uint32_t>(qwMdat), true))
            return;
    } else {
        // The large form takes the "free" box the writer put before it.
        uint8_t large[16];
        // A size of 1 says that the real size follows the type as 64 bits. This header is 16
        // bytes, so it starts 8 bytes earlier, over the empty "free" box, and ends where the old
        // one did. The media bytes and the records' offsets stay put; only the size grows by 8.
        WriteU32BE(1, large);
        memcpy(large + 4, "mdat", 4);
        WriteU32BE(static_cast<uint32_t>((qwMdat + 8) >> 32), large + 8);
        WriteU32BE(static_cast<uint32_t>(qwMdat + 8), large + 12);
        // The "free" type sits 4 bytes before "mdat". Without that box the 8 extra bytes would
        // overwrite something else, so the section is left without a movie box.
        if (llMdat < 8 || !HasBytesAt(newData, llMdat - 4, "free") || !newData.Seek(llMdat - 8) ||
            newData.Write(large, 16) != 16)
            return;
    }
    std::vector<SMP4Track> tracks;
    for (const SMP4SourceTrack& source : sources) {
        SMP4Track track = MP4TrackFrom(source);
        const uint8_t kind = source.bVideo ? MEDIA_INDEX_KIND_VIDEO : MEDIA_INDEX_KIND_AUDIO;
        // The copied records already hold times counted from the section's start and offsets in
        // the new file, so they become samples as they are. Each track takes the records of its
        // own kind.
        for (const SMediaIndexRecord& r : copied)
            if (r.kind == kind)
                track.samples.push_back({r.time, r.offset, r.size, (r.flags & MEDIA_INDEX_FLAG_KEY_FRAME) != 0});
        tracks.push_back(std::move(track));
    }
    const std::vector<uint8_t> movie = BuildMP4MovieBox(tracks, Mp4TimeOf(qwCreated));
    // The movie box goes after "mdat", so adding it moves no media byte and no sample offset has
    // to be corrected. The seek is needed because patching the size moved the position.
    if (newData.Seek(llEnd))
        newData.Write(movie.data(), static_cast<int>(movie.size()));
}

// The AVI section's "movi" list closed, its own "idx1" and the totals of
// its headers (frames, stream lengths) counted from its records.
void FinishAviSection(CFileAccess& newData, uint64_t qwHeaderBytes, const std::vector<SMediaIndexRecord>& copied)
{
    constexpr uint32_t kAviKeyFrame = 0x10;
    std::vector<uint8_t> h(static_cast<size_t>(qwHeaderBytes));
    // The whole layout is checked before the first write: a RIFF AVI file whose header list comes
    // first and whose copied header ends in the 12 bytes "LIST", size, "movi". The records' chunks
    // follow directly after that.
    if (h.size() < 36 || newData.ReadAt(0, h.data(), static_cast<int>(h.size())) != static_cast<int>(h.size()) ||
        memcmp(&h[0], "RIFF", 4) != 0 || memcmp(&h[8], "AVI LIST", 8) != 0 || memcmp(&h[20], "hdrlavih", 8) != 0 ||
        memcmp(&h[h.size() - 12], "LIST", 4) != 0 || memcmp(&h[h.size() - 4], "movi", 4) != 0)
        return;
    // The streams in header order: the "strh" position and whether it is
    // the video stream.
    struct SStream {
        size_t strh;
        bool bVideo;
        uint32_t dwSampleSize;
    };
    std::vector<SStream> streams;
    // The list's size field counts from the "hdrl" type at 20, so the list ends at 20 plus that
    // size. It is capped to the bytes actually read, which keeps the walk below inside the buffer.
    const size_t hdrlEnd = std::min<size_t>(h.size(), 20 + static_cast<size_t>(ReadU32LE(&h[16])));
    size_t q = 24;
    while (q + 8 <= hdrlEnd) {
        const size_t size = ReadU32LE(&h[q + 4]);
        // The room check covers the complete "strh" chunk, 8 bytes of header and 56 of body,
        // because the sample size is read 52 bytes into it and the length is later written 40
        // bytes into it.
        if (memcmp(&h[q], "LIST", 4) == 0 && q + 12 + 56 + 8 <= hdrlEnd && memcmp(&h[q + 8], "strlstrh", 8) == 0)
            streams.push_back({q + 12, memcmp(&h[q + 20], "vids", 4) == 0, ReadU32LE(&h[q + 12 + 52])});
        // RIFF chunks are padded to an even length and the padding is not in the size, so a chunk
        // of 5 bytes advances by 8 + 5 + 1 = 14.
        q += 8 + size + (size & 1);
    }
    // Position of the "movi" type itself. Both the list's size and the "idx1" offsets are counted
    // from here.
    const int64_t llMovi = static_cast<int64_t>(qwHeaderBytes) - 4;
    const int64_t llEnd = newData.GetSize();
    // The "idx1" chunk starts with its type and a zero size, which is filled in once the number of
    // entries is known.
    std::vector<uint8_t> idx1 = {'i', 'd', 'x', '1', 0, 0, 0, 0};
    std::vector<uint64_t> lengths(streams.size(), 0);
    uint64_t qwLastTime = 0;
    for (const SMediaIndexRecord& r : copied) {
        // streams.size() stands for no stream found. A record whose kind has no stream, whose
        // offset lies before "movi" or whose chunk header cannot be read gets no index entry and
        // is not counted.
        size_t stream = streams.size();
        for (size_t i = 0; i < streams.size(); ++i)
            if (streams[i].bVideo == (r.kind == MEDIA_INDEX_KIND_VIDEO))
                stream = i;
        uint8_t head[8];
        if (stream == streams.size() || r.offset < static_cast<uint64_t>(llMovi) ||
            newData.ReadAt(static_cast<int64_t>(r.offset), head, 8) != 8)
            continue;
        uint8_t e[16];
        // An entry is 16 bytes: chunk type, flags, offset and size. Type and size come from the
        // chunk's own header in the new file. With "movi" at 2044, a chunk at 2048 gets the offset
        // 4.
        memcpy(e, head, 4);
        WriteU32LE((r.flags & MEDIA_INDEX_FLAG_KEY_FRAME) ? kAviKeyFrame : 0, e + 4);
        WriteU32LE(static_cast<uint32_t>(r.offset - static_cast<uint64_t>(llMovi)), e + 8);
        memcpy(e + 12, head + 4, 4);
        idx1.insert(idx1.end(), e, e + 16);
        const uint32_t dwSampleSize = streams[stream].dwSampleSize;
        // A stream's length is counted in its own units. With a sample size of 4, a chunk of 8820
        // bytes adds 2205; a sample size of 0 means one unit per chunk, as for video frames.
        lengths[stream] += dwSampleSize > 0 ? ReadU32LE(head + 4) / dwSampleSize : 1;
        qwLastTime = std::max(qwLastTime, r.time);
    }
    WriteU32LE(static_cast<uint32_t>(idx1.size() - 8), &idx1[4]);
    const uint64_t qwTotal = static_cast<uint64_t>(llEnd) + idx1.size();
    // RIFF sizes are 32 bits wide. If the file with its index would not fit, or the index cannot
    // be written in full, the headers keep the values copied from the source.
    if (qwTotal > 0xFFFFFFFFull || !newData.Seek(llEnd) ||
        newData.Write(idx1.data(), static_cast<int>(idx1.size())) != static_cast<int>(idx1.size()))
        return;
    const uint32_t dwChunks = static_cast<uint32_t>((idx1.size() - 8) / 16);
    // The RIFF size leaves out its own type and size fields, hence the 8 bytes less. The "movi"
    // size below counts from its type to the end of the media, without "idx1", so it needs llEnd
    // as taken before the index was appended.
    WriteU32At(newData, 4, static_cast<uint32_t>(qwTotal - 8), false);
    WriteU32At(newData, static_cast<int64_t>(qwHeaderBytes) - 8, static_cast<uint32_t>(llEnd - llMovi), false);
    WriteU32At(newData, 32, dwChunks > 0 ? static_cast<uint32_t>(qwLastTime / dwChunks) : 0, false);
    WriteU32At(newData, 48, dwChunks, false);
    for (size_t i = 0; i < streams.size(); ++i)
        WriteU32At(newData, static_cast<int64_t>(streams[i].strh) + 40, static_cast<uint32_t>(lengths[i]), false);
}

// After the records are copied: the container's size and table fields
// describe the section alone. A header that is not the container's own
// (scrambled data, another layout) is left as it is.
void FinishSectionContainer(ESectionContainer container, const std::wstring& sourcePath, CFileAccess& newData,
                            uint64_t qwHeaderBytes, const std::vector<SMediaIndexRecord>& copied, uint64_t qwCreated)
{
    if (container == ESectionContainer::MP4) {
        FinishMp4Section(sourcePath, newData, qwHeaderBytes, copied, qwCreated);
    } else if (container == ESectionContainer::AVI) {
        FinishAviSection(newData, qwHeaderBytes, copied);
    } else if (container == ESectionContainer::WAV) {
        const int64_t llSize = newData.GetSize();
        // Only the plain 44-byte header has its sizes at the fixed places used here, so any other
        // header length or a moved "data" chunk leaves the file alone. For a file of 88,244 bytes
        // the RIFF size becomes 88,236 and the data size 88,200.
        if (qwHeaderBytes == 44 && llSize >= 44 && llSize - 8 <= 0xFFFFFFFFll && HasBytesAt(newData, 0, "RIFF") &&
            HasBytesAt(newData, 8, "WAVE") && HasBytesAt(newData, 36, "data")) {
            WriteU32At(newData, 4, static_cast<uint32_t>(llSize - 8), false);
            WriteU32At(newData, 40, static_cast<uint32_t>(llSize - 44), false);
        }
    }
}

// What a section is cut from and where it begins. With bTime set, start decides; otherwise
// llTimestamp does, in microseconds on the scale of the set's index records. A negative channel
// matches any channel, and bNamed drops the device and channel match because the caller has
// already picked the set by name.
struct SSectionRequest {
    bool bTime = false;
    SDateTime start{};
    int64_t llTimestamp = -1;
    int32_t iSourceDeviceID = 0;
    int32_t iVideoChannel = -1;
    int32_t iAudioChannel = -1;
    int32_t iNumberOfSeconds = 0;
    bool bNamed = false;
};

// One set tried for the section; true when it completed.
bool ExportSetSection(const std::wstring& folder, const std::wstring& base, const SSectionRequest& request,
                      SMonitorMessage& message)
{
    CTraceScope trace("RE::ESS");
    SMediaFileSummary summary;
    if (!CMediaRecorder::GetMediaFileSummary(Joined(folder, base), summary))
        return false;
    // Without a name the set has to belong to the requested device, and to a channel wherever one
    // was given.
    if (!request.bNamed && (summary.iDeviceID != request.iSourceDeviceID ||
                            (request.iVideoChannel >= 0 && request.iVideoChannel != summary.iVideoChannel) ||
                            (request.iAudioChannel >= 0 && request.iAudioChannel != summary.iAudioChannel)))
        return false;
    SDateTime setStart{};
    SDateTime setEnd{};
    if (!ParseDateTimeText(summary.startTime, setStart) || !ParseDateTimeText(summary.endTime, setEnd))
        return false;
    // The start must fall inside the set's own period, so that a folder with many sets passes over
    // those recorded earlier or later.
    if (request.bTime && !(setStart.IsEarlier(request.start) && request.start.IsEarlier(setEnd)))
        return false;
    // The extension comes from the description, so it is checked before it becomes part of a path
    // that is opened here and created further down.
    if (!IsPlainDataName(base, summary.extension))
        return false;

    const std::wstring basePath = Joined(folder, base);
    CIndexReader index;
    CFileAccess data;
    CXMLDocument description;
    SMediaIndexRecord first;
    // Reading record 0 also proves that the index is not empty, which the search for the starting
    // record relies on.
    if (!index.Open(basePath + kIndexExtension) || !data.Open(basePath + summary.extension, FILE_ACCESS_READ, true) ||
        !description.LoadFromFile(basePath + kDescriptionExtension).IsValid() || !index.Read(0, first))
        return false;

    SDateTime start = request.start;
    if (!request.bTime) {
        if (request.llTimestamp < static_cast<int64_t>(first.time))
            return false;
        // The distance from the first record is added to the set's start. With a set started at
        // 10:00:00 and a timestamp 90,500,000 microseconds past the first record, the section
        // starts at 10:01:30.
        const int64_t llSecondOfDay =
            setStart.GetSecondsOfDay() + (request.llTimestamp - static_cast<int64_t>(first.time)) / 1000000;
        // Only the time of day is replaced below, not the date, so a start that would fall on the
        // next day is refused.
        if (llSecondOfDay >= 86400)
            return false;
        start = setStart;
        start.SetTimeOfDay(static_cast<int>(llSecondOfDay));
    }

    const int32_t iChannelNumber =
        summary.iVideoChannel >= 0 || summary.iAudioChannel >= 0
            ? GetRecordingChannelNumber(summary.iVideoChannel, summary.iAudioChannel)
            : 0;
    // A video and an audio set of one device share the channel number: the
    // second section must not overwrite the first.
    std::wstring newBase;
    if (!FindFreeSetBaseName(folder,
                             MakeSectionBaseName(start.hour, start.minute, start.second,
                                                 static_cast<uint32_t>(summary.iDeviceID), iChannelNumber),
                             summary.extension, newBase))
        return false;
    // The message is filled before the section is known to succeed. The caller resets it when no
    // set completes.
    DateTimeToWString(start, message.m_startingTime);
    message.m_name = newBase;
    message.m_mediaFileExtension = summary.extension;

    const std::wstring newPath = Joined(folder, newBase);
    CFileAccess newIndex;
    CFileAccess newData;
    if (!newIndex.Open(newPath + kIndexExtension, FILE_ACCESS_CREATE_ALWAYS, true) ||
        !newData.Open(newPath + summary.extension, FILE_ACCESS_CREATE_ALWAYS, true))
        return false;
    SMediaIndexRecord header;
    // The new index takes the source's record type, since the copied records are written back in
    // that same form.
    header.recordType = index.Type();
    if (!header.WriteHeader(newIndex))
        return false;
    // A first record that does not begin at byte 0 means that the container's header comes before
    // it. Those bytes are copied first, so the new file opens like the source, and their number is
    // later passed on as the header length.
    const bool bContainerHeader = first.offset != 0;
    if (bContainerHeader) {
        if (first.offset > CMediaRecorder::kMaxCopiedBlock || !data.Seek(0) ||
            CopyBytes(data, newData, static_cast<int64_t>(first.offset)) != static_cast<int64_t>(first.offset))
            return false;
    }

    // Differences of full date-times: a set started before midnight has a
    // section start of the next day.
    const int64_t llTarget = (start.ToSeconds() - setStart.ToSeconds()) + WholeSeconds(first.time);
    SMediaIndexRecord last;
    // A set whose last record comes before the target has nothing to give. The check also keeps
    // the target within the times handed to the search.
    if (!index.Read(index.Count() - 1, last) || WholeSeconds(last.time) < llTarget)
        return false;
    const int64_t llFrom = FindRecordForSecond(index, llTarget, WholeSeconds(first.time), WholeSeconds(last.time));

    const bool bVideo = summary.iVideoChannel >= 0;
    // Audio may begin at any record. Video first needs a decodable start, and bWaiting stays set
    // until a key frame has been seen, so that a section without one is refused at the end.
    bool bStarted = !bVideo;
    bool bWaiting = bVideo;
    bool bCopied = false;
    uint32_t dwPreviousFlags = 0;
    uint64_t qwFirstTime = 0;
    uint64_t qwLastTime = 0;
    // A negative length counts as 0, which still lets through records that share the first one's
    // time.
    const uint64_t qwLength = static_cast<uint64_t>(request.iNumberOfSeconds < 0 ? 0 : request.iNumberOfSeconds) * 1000000;
    std::vector<uint8_t> block;
    const ESectionContainer container = SectionContainerOf(summary.extension);
    uint32_t dwFirstTagMs = 0;
    std::vector<SMediaIndexRecord> copied;
    for (int64_t n = llFrom; n < index.Count(); ++n) {
        SMediaIndexRecord record;
        if (!index.Read(n, record))
            break;
        if (!bStarted) {
            // With the container's header a decodable start is a key frame;
            // raw data starts at the first of a frame's parameter sets.
            if (bContainerHeader)
                bStarted = (record.flags & MEDIA_INDEX_FLAG_KEY_FRAME) != 0;
            else
                bStarted = (record.flags & MEDIA_INDEX_FLAG_SPLIT_POINT) != 0 &&
                           (dwPreviousFlags & MEDIA_INDEX_FLAG_SPLIT_POINT) == 0;
            // Remembered for skipped records too, because a raw start is the change from no split
            // point to a split point, not just any record carrying the flag.
            dwPreviousFlags = record.flags;
            if (!bStarted)
                continue;
        }
        if (bWaiting && (record.flags & MEDIA_INDEX_FLAG_KEY_FRAME) != 0)
            bWaiting = false;
        if (!bCopied) {
            qwFirstTime = record.time;
            // Only the first block is sought; the later reads go on from there. This needs the
            // blocks to lie one after another in the data file, in the order of their records.
            if (!data.Seek(static_cast<int64_t>(record.offset)))
                break;
        }
        // The limit is inclusive: with a first record at 5,000,000 and 10 seconds asked for, a
        // record at 15,000,000 is still copied. The size check comes before the buffer is resized,
        // so a damaged record cannot ask for a huge block.
        if (record.time > qwFirstTime + qwLength || record.size > CMediaRecorder::kMaxCopiedBlock)
            break;
        block.resize(record.size);
        if (record.size > 0 && data.Read(block.data(), static_cast<int>(record.size)) != static_cast<int>(record.size))
            break;
        SMediaIndexRecord copy = record;
        // Times restart at 0 with the first copied record, and the offset is the new file's length
        // before the block is appended, so it already counts a copied header.
        copy.time = record.time > qwFirstTime ? record.time - qwFirstTime : 0;
        copy.offset = static_cast<uint64_t>(newData.GetSize());
        if (container == ESectionContainer::FLV)
            ShiftFlvTagTime(block, bCopied, dwFirstTagMs);
        if (!copy.Write(newIndex) ||
            (record.size > 0 && newData.Write(block.data(), static_cast<int>(record.size)) != static_cast<int>(record.size)))
            break;
        bCopied = true;
        qwLastTime = record.time;
        copied.push_back(copy);
    }
    // Nothing copied, or video without a key frame, is no section, and the caller goes on to the
    // next set.
    if (!bCopied || bWaiting)
        return false;
    if (bContainerHeader)
        FinishSectionContainer(container, basePath + summary.extension, newData, first.offset, copied,
                               LocalAsFileTime(start));

    SDateTime end{};
    // The end follows from the media really copied, not from the length asked for, which may reach
    // past the end of the set.
    end.FromSeconds(start.ToSeconds() + WholeSeconds(qwLastTime - qwFirstTime));
    CXMLElement root = description.GetRootElement();
    CXMLElement startingTime = root.FindChild(L"cvn:StartingTime");
    if (!startingTime.IsValid())
        startingTime = root.AppendChild(L"cvn:StartingTime", GetSystemXMLNamespaceURI());
    startingTime.SetText(message.m_startingTime);
    // Both files are closed before their times are set by path, since a later write would move the
    // modified time again.
    newIndex.Close();
    newData.Close();
    // The description is written last. Sets are found by their description, so a section that
    // failed earlier is not listed as one.
    if (!description.SaveToFile(newPath + kDescriptionExtension))
        return false;
    const uint64_t qwCreated = LocalAsFileTime(start);
    const uint64_t qwEnded = LocalAsFileTime(end);
    for (const wchar_t* wszSuffix : {kIndexExtension, summary.extension.c_str(), kDescriptionExtension})
        SetFileTimes(newPath + wszSuffix, &qwCreated, &qwEnded, &qwEnded);
    return true;
}

// The day folders of the period under a root ("yyyy/mm Month/dd").
struct SDayFolder {
    SDateTime date{};
    std::wstring relative;
};

int32_t DayFolderNumber(const std::wstring& name)
{
    // Reads only the leading digits, so a month folder such as "03 March" gives 3. A name that
    // does not begin with a digit gives -1, which each caller filters out.
    if (name.empty() || name[0] < L'0' || name[0] > L'9')
        return -1;
    return static_cast<int32_t>(std::wcstol(name.c_str(), nullptr, 10));
}

std::vector<SDayFolder> ListDayFolders(const std::wstring& root, const SDateTime& first, const SDateTime& last)
{
    // Turns a date into one number that sorts like the date: 15 March 2024 becomes 20240315. Both
    // ends of the period are included.
    const auto key = [](int y, int m, int d) { return (int64_t{y} * 100 + m) * 100 + d; };
    const int64_t llFirst = key(first.year, first.month, first.day);
    const int64_t llLast = key(last.year, last.month, last.day);
    std::vector<SDayFolder> days;
    std::vector<std::wstring> years;
    FindFolders(root, years);
    for (const std::wstring& yearName : years) {
        const int32_t iYear = DayFolderNumber(yearName);
        if (iYear < first.year || iYear > last.year)
            continue;
        std::vector<std::wstring> months;
        FindFolders(Joined(root, yearName), months);
        for (const std::wstring& monthName : months) {
            const int32_t iMonth = DayFolderNumber(monthName);
            // Day 99 and day 0 stand for the latest and earliest a month could hold. For a period
            // starting on 20240315, February's 20240299 is too small and is skipped, while March's
            // 20240399 passes and its days are checked one by one.
            if (iMonth < 0 || key(iYear, iMonth, 99) < llFirst || key(iYear, iMonth, 0) > llLast)
                continue;
            std::vector<std::wstring> dayNames;
            FindFolders(Joined(Joined(root, yearName), monthName), dayNames);
            for (const std::wstring& dayName : dayNames) {
                const int32_t iDay = DayFolderNumber(dayName);
                if (iDay < 0 || key(iYear, iMonth, iDay) < llFirst || key(iYear, iMonth, iDay) > llLast)
                    continue;
                SDayFolder day;
                day.date = SDateTime{iYear, iMonth, iDay, 0, 0, 0};
                day.relative = Joined(Joined(yearName, monthName), dayName);
                days.push_back(day);
            }
        }
    }
    return days;
}

// The ".mfd" base names of a folder, oldest first.
std::vector<std::wstring> SetBasesByTime(const std::wstring& folder)
{
    std::vector<std::wstring> names;
    FindFiles(folder, kDescriptionExtension, names);
    SortFilesByTime(names, folder);
    std::vector<std::wstring> bases;
    for (const std::wstring& name : names)
        bases.push_back(name.substr(0, name.size() - std::wcslen(kDescriptionExtension)));
    // The bases keep the order of the sorted names. Merging depends on it, because each set is
    // appended behind the previous one.
    return bases;
}

// The output of one merge group being written.
struct SMergeOutput {
    CFileAccess index;
    CFileAccess data;
    bool bOpen = false;
    // Zero means that no index is being written for this output, so the records of every set in it
    // are skipped while the data is still joined.
    int32_t iIndexType = 0;
    std::wstring indexPath;
    std::wstring dataPath;
    uint64_t qwCreated = 0;
    // Replaced by each set, so the closed files carry the first set's creation time and the last
    // set's modified time.
    uint64_t qwWritten = 0;
    // Time of the last record written, after shifting. The next set's records must not start
    // before it.
    uint64_t qwLastTime = 0;
    bool bHasRecords = false;
    // Number of records written so far, which tells the container code where a set's records begin
    // in the joined index.
    int64_t llRecords = 0;
    std::unique_ptr<CMergedContainer> pContainer;

    void Close()
    {
        // Lets Close be called again without harm: MergeSet calls it before each new output, and
        // the merge loop once more at the end.
        if (!bOpen)
            return;
        // The order matters: the index is closed first because Finish is given its path, while the
        // data file has to stay open for Finish to write to. The times are set only when both
        // files are closed.
        index.Close();
        if (pContainer != nullptr && data.IsOpen())
            pContainer->Finish(data, indexPath);
        pContainer.reset();
        data.Close();
        for (const std::wstring* pPath : {&indexPath, &dataPath})
            SetFileTimes(*pPath, qwCreated != 0 ? &qwCreated : nullptr, nullptr, qwWritten != 0 ? &qwWritten : nullptr);
        bOpen = false;
    }
};

void MergeSet(const std::wstring& source, const std::wstring& destination, const std::wstring& base,
              const SMediaFileSummary& summary, bool bNewOutput, SMergeOutput& output, ITextLogger* pLogger)
{
    const std::wstring sourceBase = Joined(source, base);
    uint64_t qwCreated = 0;
    uint64_t qwWritten = 0;
    GetFileTimes(sourceBase + kIndexExtension, &qwCreated, nullptr, &qwWritten);
    CIndexReader index;
    const bool bIndex = index.Open(sourceBase + kIndexExtension);
    // A new output takes its name and description from the first set of its run. Later sets add
    // only records and data.
    if (bNewOutput) {
        output.Close();
        const std::wstring outputBase = Joined(destination, base);
        if (CopyFileKeepTimes(sourceBase + kDescriptionExtension, outputBase + kDescriptionExtension))
            Log(pLogger, "File \"%s\" was copied to \"%s\".", sourceBase + kDescriptionExtension,
                outputBase + kDescriptionExtension);
        output.indexPath = outputBase + kIndexExtension;
        output.dataPath = outputBase + summary.extension;
        output.iIndexType = 0;
        // Without a readable index in the first set there is no output index, and later sets do
        // not start one, since their records alone would not describe the data from its beginning.
        if (bIndex && output.index.Open(output.indexPath, FILE_ACCESS_CREATE_ALWAYS, true)) {
            SMediaIndexRecord header;
            header.recordType = index.Type();
            if (header.WriteHeader(output.index))
                output.iIndexType = index.Type();
        }
        output.data.Open(output.dataPath, FILE_ACCESS_CREATE_ALWAYS, true);
        output.bOpen = true;
        output.qwCreated = qwCreated;
        output.qwLastTime = 0;
        output.bHasRecords = false;
        output.llRecords = 0;
        // A scrambled set's bytes are joined as they are: without the key
        // its container cannot be read.
        output.pContainer = IsScrambledSet(sourceBase) ? nullptr : CMergedContainer::ForExtension(summary.extension);
    }
    output.qwWritten = qwWritten;
    if (!output.data.IsOpen())
        return;
    // One scrambled set is enough to give up container handling for the rest of this output. The
    // bytes are still joined.
    if (!bNewOutput && IsScrambledSet(sourceBase))
        output.pContainer.reset();

    SMediaIndexRecord first;
    const bool bFirst = bIndex && index.Read(0, first);
    int64_t llDataStart = 0;
    int64_t llDataEnd = -1;
    int64_t llTimeShift = 0;
    const int64_t llOutputLength = output.data.GetSize();
    if (!bNewOutput && bFirst) {
        // The container's own header was written once, by the first set.
        llDataStart = static_cast<int64_t>(first.offset);
        if (output.bHasRecords && first.time < output.qwLastTime)
            llTimeShift = static_cast<int64_t>(output.qwLastTime - first.time);
    }
    CFileAccess data;
    if (!data.Open(sourceBase + summary.extension, FILE_ACCESS_READ, true))
        return;
    if (output.pContainer != nullptr) {
        SMergePart part;
        part.indexPath = sourceBase + kIndexExtension;
        part.bFirst = bNewOutput;
        part.llFirstOutputRecord = output.llRecords;
        part.llIndexTimeShift = llTimeShift;
        // The container code gets the range to be copied and may settle its start and end, so this
        // has to come before the shift is worked out. An end of -1 means up to the end of the
        // file. If planning fails, the output goes on as a plain join.
        if (!output.pContainer->PlanPart(data, part, llDataStart, llDataEnd))
            output.pContainer.reset();
    }
    // Moves a source offset to its place in the output: with 1,000,000 bytes already there and a
    // 500-byte header skipped, the shift is 999,500 and the record at 500 lands on 1,000,000.
    const int64_t llDataShift = llOutputLength - llDataStart;

    if (bIndex && output.iIndexType != 0) {
        int iWritten = 0;
        for (int64_t n = 0; n < index.Count(); ++n) {
            SMediaIndexRecord record;
            if (!index.Read(n, record))
                break;
            record.recordType = output.iIndexType;
            // Worked out in signed numbers because the shift can be negative, for example when a
            // header is skipped and the output is still empty.
            record.offset = static_cast<uint64_t>(static_cast<int64_t>(record.offset) + llDataShift);
            record.time = static_cast<uint64_t>(static_cast<int64_t>(record.time) + llTimeShift);
            if (!record.Write(output.index))
                break;
            output.qwLastTime = record.time;
            output.bHasRecords = true;
            ++output.llRecords;
            ++iWritten;
        }
        if (!bNewOutput && iWritten > 0)
            --iWritten;
        if (iWritten > 0 && pLogger != nullptr)
            pLogger->LogFormat(LOG_LEVEL_WARNING, "%d records from file \"%s\" were copied to \"%s\".", iWritten,
                               UTF8(sourceBase + kIndexExtension).c_str(), UTF8(output.indexPath).c_str());
    }

    // The output length was taken before planning. Seeking back to it puts the bytes exactly where
    // the shifted records say they are.
    if (!data.Seek(llDataStart) || !output.data.Seek(llOutputLength))
        return;
    const int64_t llAppended = CopyBytes(data, output.data, llDataEnd < 0 ? -1 : std::max<int64_t>(llDataEnd - llDataStart, 0));
    if (output.pContainer != nullptr)
        output.pContainer->AfterPart(output.data, llDataShift);
    if (llAppended > 0 && pLogger != nullptr)
        pLogger->LogFormat(LOG_LEVEL_WARNING, "File \"%s\" was copied to \"%s\" [%d bytes].",
                           UTF8(sourceBase + summary.extension).c_str(), UTF8(output.dataPath).c_str(),
                           static_cast<int>(std::min<int64_t>(llAppended, INT32_MAX)));
}

}  // namespace

bool CMediaRecorder::ExportMediaSection(const SCaptureDeviceCommand& command,
                                        const CMediaRecorderConfiguration& configuration, SMonitorMessage& message)
{
    CTraceScope trace("MR::EMS");
    SSectionRequest request;
    // A valid time text takes precedence over the timestamp. With neither, the request is refused
    // before the message is touched.
    request.bTime = ParseDateTimeText(command.m_timeText, request.start) && request.start.IsValid();
    request.llTimestamp = command.m_llTimestamp < 0 ? -1 : command.m_llTimestamp;
    if (!request.bTime && request.llTimestamp < 0)
        return false;
    request.iSourceDeviceID = command.m_iSourceDeviceID;
    request.iVideoChannel = command.m_iVideoChannel;
    request.iAudioChannel = command.m_iAudioChannel;
    request.iNumberOfSeconds = command.m_iTime;
    request.bNamed = !command.m_name.empty();

    std::wstring folder;
    std::wstring relative;
    if (!command.m_directory.empty() || !command.m_name.empty()) {
        // Both come from the command: they must stay under the storage root.
        if (request.bNamed && !IsPlainFileName(command.m_name))
            return false;
        // Joining under the storage root fails for a directory that would lead out of it, and the
        // request is then refused.
        if (!JoinPathUnderRoot(configuration.GetFolder(command.m_iStorageSource), command.m_directory, folder, true))
            return false;
        relative = command.m_directory;
    } else {
        // The dated folder needs the section's date.
        if (!request.bTime || !configuration.GetDatedFolder(command.m_iStorageSource, request.start,
                                                            static_cast<uint32_t>(command.m_iSourceDeviceID),
                                                            relative, folder))
            return false;
    }

    message.Reset();
    message.m_eType = MonitorMessageNewMediaSection;
    message.m_monitorsChain = command.m_monitorsChain;
    message.m_iStorageHostType = command.GetMachineRole();
    message.m_iStorageSource = command.m_iStorageSource;
    message.m_iDeviceID = command.m_iDeviceID;
    message.m_iIndex = command.m_iIndex;
    message.m_directory = relative;

    std::vector<std::wstring> names;
    FindFiles(folder, kDescriptionExtension, names);
    for (const std::wstring& name : names) {
        const std::wstring base = name.substr(0, name.size() - std::wcslen(kDescriptionExtension));
        if (request.bNamed && base != command.m_name)
            continue;
        // The first set that completes ends the search. A set that fails simply leaves the turn to
        // the next one.
        if (ExportSetSection(folder, base, request, message))
            return true;
    }
    // A failed try may have left a name, extension or starting time in the message, so it is
    // rebuilt from empty. True is still returned: it means that the message is ready to be sent,
    // not that a section was made.
    const std::wstring chain = message.m_monitorsChain;
    message.Reset();
    message.m_eType = MonitorMessageMediaSectionNotFound;
    message.m_monitorsChain = chain;
    message.m_iStorageHostType = command.GetMachineRole();
    message.m_iStorageSource = command.m_iStorageSource;
    message.m_iDeviceID = command.m_iDeviceID;
    message.m_iIndex = command.m_iIndex;
    return true;
}

void CMediaRecorder::ExportFiles(const SMediaExportRequest& request)
{
    CTraceScope trace("MR::EF");
    std::vector<std::wstring> folders;
    FindFolders(request.sourceRoot, folders);
    // Level 0 is the root that may hold one folder per device. The nested call uses level 2, so it
    // does not look for device folders again.
    if (request.iLevel == 0) {
        for (const std::wstring& name : folders) {
            if (name.size() < 8 || name.compare(0, 7, L"Device ") != 0)
                continue;
            const std::wstring number = name.substr(7);
            // Only digits may follow "Device ", and at most 9 of them: 999999999 still fits in 32
            // bits, while a longer number might not.
            if (number.empty() || number.find_first_not_of(L"0123456789") != std::wstring::npos ||
                number.size() > 9 || request.devices.count(static_cast<int32_t>(std::wcstol(number.c_str(), nullptr, 10))) == 0)
                continue;
            SMediaExportRequest inner = request;
            inner.sourceRoot = Joined(request.sourceRoot, name);
            inner.destinationRoot = Joined(request.destinationRoot, name);
            inner.iLevel = 2;
            ExportFiles(inner);
        }
    }
    // Dated folders directly under the root are handled at each level, so sets stored without a
    // device folder are exported as well. The device filter still applies to them.
    for (const SDayFolder& day : ListDayFolders(request.sourceRoot, request.firstDate, request.lastDate)) {
        const std::wstring source = Joined(request.sourceRoot, day.relative);
        const std::wstring destination = Joined(request.destinationRoot, day.relative);
        std::wstring eventsName;
        CEventsHistory::AppendEventsLogFileName(day.date, 0, eventsName);
        CEventsHistory events;
        if (events.ReadEventsLogFile(Joined(source, eventsName))) {
            const int32_t iCount = events.ExportSelectedDevicesEvents(Joined(destination, eventsName), request.devices);
            if (iCount > 0 && request.pLogger != nullptr)
                request.pLogger->LogFormat(LOG_LEVEL_WARNING, "%d events exported to file %s", iCount,
                                           UTF8(Joined(destination, eventsName)).c_str());
        }
        std::wstring locationsName;
        CLocationsHistory::AppendLocationsLogFileName(day.date, 0, locationsName);
        CLocationsHistory locations;
        if (locations.ReadLocationsLogFile(Joined(source, locationsName))) {
            const int32_t iCount =
                locations.ExportSelectedDevicesLocations(Joined(destination, locationsName), request.devices);
            if (iCount > 0 && request.pLogger != nullptr)
                request.pLogger->LogFormat(LOG_LEVEL_WARNING, "%d locations exported to file %s", iCount,
                                           UTF8(Joined(destination, locationsName)).c_str());
        }
        if (request.bMerge)
            MergeDeviceMediaFilesFromFolder(source, destination, request.devices, request.pLogger);
        else
            ExportDeviceMediaFilesFromFolder(source, destination, request.devices, request.pLogger);
    }
    if (request.pLogger != nullptr)
        request.pLogger->LogText(LOG_LEVEL_WARNING, "File export done.");
}

void CMediaRecorder::ExportDeviceMediaFilesFromFolder(const std::wstring& source, const std::wstring& destination,
                                                      const std::set<int32_t>& devices, ITextLogger* pLogger)
{
    CTraceScope trace("MR::EDMFFF");
    bool bFolderMade = false;
    for (const std::wstring& base : SetBasesByTime(source)) {
        SMediaFileSummary summary;
        if (!CMediaRecorder::GetMediaFileSummary(Joined(source, base), summary) || devices.count(summary.iDeviceID) == 0 ||
            !IsPlainDataName(base, summary.extension))
            continue;
        // The destination folder is made only when a first matching set turns up, so days without
        // one leave no folder made here. If that fails, the set is skipped and the next one tries
        // again.
        if (!bFolderMade && !(bFolderMade = CreateDirectoryPath(destination)))
            continue;
        std::wstring suffixes[8];
        const int iCount = GetRecordingSetMembers(RecordingSetCopyForExport, summary.extension, suffixes, 8);
        for (int i = 0; i < iCount; ++i) {
            const std::wstring from = Joined(source, base + suffixes[i]);
            const std::wstring to = Joined(destination, base + suffixes[i]);
            // Not every set has all the possible member files, so missing ones are passed over
            // quietly. Copies keep the source's times, and the sets are sorted by file time.
            if (FileExists(from) && CopyFileKeepTimes(from, to))
                Log(pLogger, "File \"%s\" was copied to \"%s\".", from, to);
        }
    }
}

void CMediaRecorder::MergeDeviceMediaFilesFromFolder(const std::wstring& source, const std::wstring& destination,
                                                     const std::set<int32_t>& devices, ITextLogger* pLogger)
{
    CTraceScope trace("MR::MDMFFF");
    using Key = std::tuple<int32_t, bool, int32_t, int32_t>;
    // Sets are joined only when the device, the local flag and both channels agree, so two
    // cameras, or one camera's picture and sound recorded apart, never end up in one file.
    std::map<Key, std::vector<std::pair<std::wstring, SMediaFileSummary>>> groups;
    // Oldest first, so each group keeps that order.
    for (const std::wstring& base : SetBasesByTime(source)) {
        SMediaFileSummary summary;
        if (!CMediaRecorder::GetMediaFileSummary(Joined(source, base), summary) || devices.count(summary.iDeviceID) == 0 ||
            !IsPlainDataName(base, summary.extension))
            continue;
        groups[Key(summary.iDeviceID, summary.bLocalDevice, summary.iVideoChannel, summary.iAudioChannel)].emplace_back(
            base, summary);
    }
    if (groups.empty() || !CreateDirectoryPath(destination))
        return;
    for (const auto& [key, sets] : groups) {
        SMergeOutput output;
        const std::wstring* pPreviousExtension = nullptr;
        for (const auto& [base, summary] : sets) {
            // Data of different containers cannot be joined, so a change of extension starts
            // another output. Sets with .flv, .flv and .mp4 give two outputs, named after the
            // first and the third. The pointer refers into groups, which is not changed during the
            // loop.
            const bool bNew = pPreviousExtension == nullptr || *pPreviousExtension != summary.extension;
            MergeSet(source, destination, base, summary, bNew, output, pLogger);
            pPreviousExtension = &summary.extension;
        }
        // Closes the group's last output; the earlier ones were closed when MergeSet began the
        // next. Without this call the container would not be finished nor the file times set.
        output.Close();
    }
}
