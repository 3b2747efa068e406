#pragma once
// Small media samples made with ffmpeg at test time, and their cutting into
// media packet records as a capture device sends them. Tests call
// REQUIRE_TOOL("ffmpeg") first; the makers return false with ffmpeg's
// complaint when it fails.
#include <cstdint>
#include <string>
#include <vector>

#include "core/io/MediaPacket.h"

// One access unit (a video frame, or one ADTS frame) of a sample file.
struct SMediaFixtureFrame {
    size_t offset = 0;  // into the file's bytes, start code or ADTS header included
    size_t size = 0;
    bool bKeyFrame = false;       // holds an IDR slice
    bool bParameterSets = false;  // holds an SPS or a PPS
    uint64_t qwTime = 0;          // capture time from the frame rate, microseconds
};

// How the frames become records. Packet numbers run on across fragments.
struct SMediaCutOptions {
    uint32_t dwDeviceID = 1;
    int iMediaType = 0;  // 0: 1 for video, 2 for audio
    uint32_t dwChannelIndex = 0;
    uint32_t dwFirstPacket = 0;
    uint64_t qwFirstTime = 0;
    int iMaxFragment = 1000;
    // MEDIA_FLAG_CODEC_CONFIG on the frame-start fragment of frames with
    // parameter sets, as the codec header tracker marks them.
    bool bMarkParameterSets = false;
};

class CMediaFixture {
public:
    // H.264 baseline, yuv420p, no B-frames, a key frame every iGroup
    // frames, Annex B with SPS and PPS before every IDR; 160x120 test
    // pattern.
    bool MakeH264(const std::string& folder, int iFrames, int iFrameRate = 25, int iGroup = 25);
    // AAC LC in ADTS of a sine tone; at least iFrames frames.
    bool MakeAac(const std::string& folder, int iSampleRate, int iChannels, int iFrames);
    // 16-bit little-endian PCM of a sine tone, cut into frames of
    // iFrameSamples samples per channel.
    bool MakePcm(const std::string& folder, int iSampleRate, int iChannels, int iFrames, int iFrameSamples = 1024);
    // H.264 at about the bit rate (kbit/s) of a moving pattern with noise;
    // a key frame every second.
    bool MakeH264AtBitrate(const std::string& folder, int iFrames, int iFrameRate, int iKilobits, int iWidth,
                           int iHeight);
    // An Annex B file written before, its frames timed at the frame rate.
    bool LoadH264(const std::string& path, int iFrameRate);
    // H.264 lossless (qp 0) of noise: large frames; a key frame every iGroup.
    bool MakeLargeH264(const std::string& folder, int iFrames, int iWidth, int iHeight, int iGroup);

    const std::string& Path() const { return m_path; }
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }
    const std::vector<SMediaFixtureFrame>& Frames() const { return m_frames; }
    bool IsVideo() const { return m_bVideo; }
    // ffmpeg's output when a maker failed.
    const std::string& Error() const { return m_error; }

    // Every frame in fragments of at most iMaxFragment bytes: first and last
    // fragment flags, MEDIA_FLAG_KEY_FRAME on every fragment of a key frame.
    // The payloads point into Bytes(), valid while the fixture lives.
    std::vector<SMediaPacket> CutIntoPackets(const SMediaCutOptions& options = SMediaCutOptions()) const;
    // The bytes of one frame.
    std::vector<uint8_t> FrameBytes(size_t index) const;

private:
    bool RunFfmpeg(const std::string& arguments);
    bool LoadFile();
    void SplitAnnexB(int iFrameRate);
    void SplitAdts(int iSampleRate);
    bool EncodeH264(const std::string& source, int iFrames, int iFrameRate, const std::string& options);

    std::string m_path;
    std::vector<uint8_t> m_bytes;
    std::vector<SMediaFixtureFrame> m_frames;
    bool m_bVideo = false;
    std::string m_error;
};

// Copies a sample into another container with `ffmpeg -i in -c copy out`.
bool RemuxWithFfmpeg(const std::string& input, const std::string& output, std::string* pError = nullptr);
// The first stream's extradata as `ffprobe -show_streams -show_data` reports
// it; false when ffprobe fails or reports none.
bool ProbeExtradata(const std::string& path, std::vector<uint8_t>& extradata);
