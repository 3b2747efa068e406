#pragma once
// The "moov" box of an MP4 data file, written after the media data: the MP4
// writer makes it at close from the set's index, a section export from the
// section's records, a merged export from the joined index of its parts.
// Samples come from a source that can be walked more than once, so a long
// merge never holds a whole sample table in memory.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class CFileAccess;

// Big-endian boxes written into a byte string, or streamed into a file at a
// position; sizes are fixed at close.
class CMP4BoxBuffer {
public:
    CMP4BoxBuffer() = default;
    CMP4BoxBuffer(CFileAccess& file, int64_t llPosition) : m_pFile(&file), m_llBase(llPosition) {}

    void PutU8(uint8_t v) { Put(&v, 1); }
    void PutU16(uint16_t v);
    void PutU32(uint32_t v);
    void PutU64(uint64_t v);
    void PutCode(const char* code) { Put(code, 4); }
    void PutZeros(size_t n);
    void Put(const void* pData, size_t n);
    // MPEG-4 descriptor length: base-128 groups, most significant first.
    void PutDescriptorLength(uint32_t value);
    void OpenBox(const char* name);
    void CloseBox();
    // Overwrites four bytes already put (a count known only later).
    void PatchU32(int64_t llPosition, uint32_t v);
    // Where the next byte goes: in the file, or in the string.
    int64_t Position() const { return m_llBase + static_cast<int64_t>(m_bytes.size()); }
    size_t Size() const { return m_bytes.size(); }
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }
    // Writes what is buffered; false once a write failed or a box outgrew
    // its 32-bit size.
    bool Flush();

private:
    CFileAccess* m_pFile = nullptr;
    int64_t m_llBase = 0;
    std::vector<uint8_t> m_bytes;
    std::vector<int64_t> m_open;
    bool m_bOk = true;
};

// Bytes of the base-128 length form of a descriptor length.
int MP4DescriptorLengthBytes(uint32_t value);
// The "tkhd" width and height (before the 16.16 shift) for a video size.
void MP4PresentationSize(int iWidth, int iHeight, uint32_t& w, uint32_t& h);

struct SMP4Sample {
    uint64_t time;  // microseconds, the index time
    uint64_t offset;
    uint32_t size;
    bool bKey;
    uint32_t dwEntry = 1;  // 1-based, into the track's sample entries
};

struct SMP4Track {
    bool bVideo = false;
    // Media time units per second: 1,000,000 for video, the sample rate for
    // audio.
    uint32_t dwTimescale = 1'000'000;
    // Above 0 for PCM: each index block is one chunk of frames of this many
    // bytes, and each frame is one sample.
    uint32_t dwPcmFrameBytes = 0;
    uint32_t dwWidth = 0;  // presentation size, video only
    uint32_t dwHeight = 0;
    uint16_t wLanguage = 0x55C4;  // "und"
    // The entries of "stsd", whole boxes: one per codec configuration.
    std::vector<std::vector<uint8_t>> sampleEntries;
    // Held here unless the box is written from a sample source.
    std::vector<SMP4Sample> samples;
    // Microseconds the last sample lasts; 0 for as long as the one before.
    uint64_t qwLastDurationUs = 0;
};

class IMP4SampleSource {
public:
    virtual ~IMP4SampleSource() = default;
    // Calls visit for every sample of the track, in decoding order.
    virtual void ForEachSample(size_t track, const std::function<void(const SMP4Sample&)>& visit) = 0;
};

// The whole "moov" box from the tracks' own samples. The creation time is
// in seconds since 1904.
std::vector<uint8_t> BuildMP4MovieBox(const std::vector<SMP4Track>& tracks, uint64_t qwCreationTime);
// The same written at llPosition of the file (which it then ends at), the
// samples from the source. False on a short write, or a table or box too
// large for its 32-bit count or size.
bool WriteMP4MovieBox(CFileAccess& file, int64_t llPosition, const std::vector<SMP4Track>& tracks,
                      IMP4SampleSource& samples, uint64_t qwCreationTime);

// Sample entries of the tracks the writer makes.
std::vector<uint8_t> MakeMP4AvcEntry(int iWidth, int iHeight, const uint8_t* pAvcC, size_t avcCSize);
std::vector<uint8_t> MakeMP4AacEntry(int iTrackID, int iSampleRate, int iBitrate, const uint8_t* pConfig,
                                     size_t configSize);
// Linear PCM as received, as WAV holds it: unsigned 8-bit ("raw ") or
// little-endian signed 16 to 32 bits ("sowt" with its sample size); 0 frame
// bytes (and no entry) for sizes outside these.
uint32_t MP4PcmFrameBytes(int iChannels, int iSampleBytes);
std::vector<uint8_t> MakeMP4PcmEntry(int iChannels, int iSampleBytes, int iSampleRate, uint32_t& dwFrameBytes);

// A top-level box of a file. One whose size does not fit is cut to the
// file's end, not whole, and is the last.
struct SMP4FileBox {
    int64_t llStart = 0;
    int64_t llHeader = 8;
    int64_t llSize = 0;
    char name[4] = {};
    bool bWhole = true;
};
std::vector<SMP4FileBox> ReadMP4FileBoxes(CFileAccess& file);

// What a later movie takes over of a source file's tracks: handler, time
// scale, language, presentation size and the first sample entry as it
// stands, and the first time-to-sample delta as the nominal sample length.
// Tracks other than video and sound are passed over.
struct SMP4SourceTrack {
    bool bVideo = false;
    uint32_t dwTimescale = 0;
    uint32_t dwPcmFrameBytes = 0;
    uint32_t dwWidth = 0;
    uint32_t dwHeight = 0;
    uint16_t wLanguage = 0x55C4;
    uint64_t qwNominalDurationUs = 0;
    std::vector<uint8_t> sampleEntry;
};
// The tracks of a movie box read from the file; false when one does not
// read, or none is there. The movie's creation time, when asked for.
bool ReadMP4MovieTracks(CFileAccess& file, const SMP4FileBox& moov, std::vector<SMP4SourceTrack>& tracks,
                        uint64_t* pqwCreationTime = nullptr);
// The same for the whole movie box of a file.
bool ReadMP4SourceTracks(const std::wstring& path, std::vector<SMP4SourceTrack>& tracks);
// A source track as a track of a new movie, with no samples yet.
SMP4Track MP4TrackFrom(const SMP4SourceTrack& source);
