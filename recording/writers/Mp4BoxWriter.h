#pragma once
// An MP4 "moov" box written after media data that is already in a file:
// tracks described by sample entries taken from an existing movie, samples
// supplied in decoding order by a source that can be walked more than once,
// so no sample table is held in memory. Sizes and fields are big-endian.
#include <cstdint>
#include <functional>
#include <vector>

class CFileAccess;

struct SMp4Sample {
    uint64_t offset = 0;          // in the file
    uint32_t size = 0;
    uint64_t time = 0;            // decoding time in the track's timescale
    bool bSync = false;
    uint32_t description = 1;     // 1-based index into the track's sample entries
};

struct SMp4Track {
    bool bVideo = false;
    uint32_t timescale = 1000000;
    uint16_t language = 0x55C4;
    uint32_t width = 0;   // 16.16, as the track header carries it
    uint32_t height = 0;
    // Whole sample entry boxes ("avc1", "mp4a", ...), size and name included.
    std::vector<std::vector<uint8_t>> sampleEntries;
    // The last sample's duration when the track has a single sample.
    uint32_t defaultDuration = 1;
};

class IMp4SampleSource {
public:
    virtual ~IMp4SampleSource() = default;
    // Calls visit for every sample of the track, in decoding order.
    virtual void ForEachSample(size_t track, const std::function<void(const SMp4Sample&)>& visit) = 0;
};

// Writes the movie box at llPosition of the file (which it ends at); the
// creation time is in seconds since 1904. False on a short write or a box
// too large for its 32-bit size.
bool WriteMp4MovieBox(CFileAccess& file, int64_t llPosition, const std::vector<SMp4Track>& tracks,
                      IMp4SampleSource& samples, uint64_t qwCreationTime);
