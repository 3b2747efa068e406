#pragma once
// The "moov" box of an MP4 data file, built in memory from sample lists: the
// MP4 writer makes it at close from the set's index, a section export from
// the section's records with the sample entries of its source's movie.
#include <cstdint>
#include <string>
#include <vector>

// Boxes written into a byte string; sizes are fixed at close.
class CMP4BoxBuffer {
public:
    void PutU8(uint8_t v) { m_bytes.push_back(v); }
    void PutU16(uint16_t v);
    void PutU32(uint32_t v);
    void PutU64(uint64_t v);
    void PutCode(const char* code) { Put(code, 4); }
    void PutZeros(size_t n) { m_bytes.insert(m_bytes.end(), n, 0); }
    void Put(const void* pData, size_t n);
    // MPEG-4 descriptor length: base-128 groups, most significant first.
    void PutDescriptorLength(uint32_t value);
    void OpenBox(const char* name);
    void CloseBox();
    size_t Size() const { return m_bytes.size(); }
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
    std::vector<size_t> m_open;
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
    std::vector<uint8_t> sampleEntry;  // the one entry of "stsd", a whole box
    std::vector<SMP4Sample> samples;
    // Microseconds the last sample lasts; it gets its own time-to-sample
    // entry as every sample does.
    uint64_t qwLastDurationUs = 0;
};

// The whole "moov" box. qwSpanUs is the movie's length; qwPosition the data
// file position the box is written at (offsets turn 64-bit past 4 GiB).
std::vector<uint8_t> BuildMP4MovieBox(const std::vector<SMP4Track>& tracks, uint64_t qwCreationTime,
                                      uint64_t qwSpanUs, uint64_t qwPosition);

// Sample entries of the tracks the writer makes.
std::vector<uint8_t> MakeMP4AvcEntry(int iWidth, int iHeight, const uint8_t* pAvcC, size_t avcCSize);
std::vector<uint8_t> MakeMP4AacEntry(int iTrackID, int iSampleRate, int iBitrate, const uint8_t* pConfig,
                                     size_t configSize);
// Linear PCM as received, as WAV holds it: unsigned 8-bit ("raw ") or
// little-endian signed 16 to 32 bits ("sowt" with its sample size); 0 frame
// bytes (and no entry) for sizes outside these.
uint32_t MP4PcmFrameBytes(int iChannels, int iSampleBytes);
std::vector<uint8_t> MakeMP4PcmEntry(int iChannels, int iSampleBytes, int iSampleRate, uint32_t& dwFrameBytes);

// What a section needs of a source file's tracks: handler, time scale,
// presentation size and the sample entry as it stands, and the first
// time-to-sample delta as the nominal sample length. False when the file
// has no movie box that reads.
struct SMP4SourceTrack {
    bool bVideo = false;
    uint32_t dwTimescale = 0;
    uint32_t dwPcmFrameBytes = 0;
    uint32_t dwWidth = 0;
    uint32_t dwHeight = 0;
    uint64_t qwNominalDurationUs = 0;
    std::vector<uint8_t> sampleEntry;
};
bool ReadMP4SourceTracks(const std::wstring& path, std::vector<SMP4SourceTrack>& tracks);
