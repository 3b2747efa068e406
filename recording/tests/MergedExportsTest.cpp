/*
 * Records streams into several file sets, exports them merged into one file, and lets ffmpeg and
 * ffprobe judge the result. The expected packet counts and playing time are worked out from the
 * index records of the source sets, so they follow what was really recorded and not what the
 * fixtures were meant to hold. Sets must be stamped with ascending file times after recording and
 * before the export. One test covers the container formats with a single codec configuration, the
 * other joins two recordings of different picture sizes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "recording/MediaRecorder.h"
#include "recording/RecordingExports.h"
#include "recording/tests/ExportTestSupport.h"
#include "recording/tests/PlayableRecordingFixture.h"
#include "recording/tests/RecorderTestSupport.h"

namespace {

// One row of the format table: what to record, where to split it, and how the playing time of the
// merged file is to be worked out.
struct SMergeCase {
    int32_t iFormat;
    const char* szExtension;
    bool bVideo;          // H.264 video with AAC audio; else PCM audio alone
    bool bTimedByCount;   // the container has no times of its own
    int64_t llSplitBytes;
};

// Records the case's channels into several sets of device 7 (one day
// folder), oldest first by their file times.
class CSplitRecording {
public:
    explicit CSplitRecording(const std::string& fixtures) : m_fixtures(fixtures) {}

    // Makes the fixtures and describes them in the device status; it has to succeed before Record.
    // The video case pairs 100 frames at 25 per second, 4 s, with 170 AAC frames of 1024 samples,
    // about 3.95 s, so both streams end close together.
    bool Prepare(const SMergeCase& c)
    {
        mkdir((m_fixtures + "/v").c_str(), 0700);
        mkdir((m_fixtures + "/a").c_str(), 0700);
        CCaptureDeviceStatus& status = m_harness.m_status;
        if (c.bVideo) {
            if (!m_video.MakeH264(m_fixtures + "/v", 100) || !m_audio.MakeAac(m_fixtures + "/a", 44100, 2, 170))
                return false;
            m_relay.Feed(1, CodecH264, m_video);
            m_relay.Feed(2, CodecAAC, m_audio);
            status.VideoChannels[0].BroadcastEncoder.CompressionAlgorithm = CodecH264;
            status.AudioChannels[0].CompressionAlgorithm = CodecAAC;
            status.AudioChannels[0].SampleRate = 44100;
            status.AudioChannels[0].NumberOfChannels = 2;
        } else if (!m_audio.MakePcm(m_fixtures + "/a", 8000, 1, 60)) {
            return false;
        }
        // The harness was built with its own status, so the changed copy is handed to the relay
        // before a recorder is made.
        m_relay.SetDeviceStatus(kRecordedDevice, status);
        return true;
    }
    std::string Error() const { return m_video.Error() + m_audio.Error(); }

    std::vector<std::string> Record(const SMergeCase& c)
    {
        m_harness.m_settings.AudioVideoFileFormat = c.iFormat;
        // The sound-only case records raw sets and gets its container in the export; iFormat above
        // applies to sets that hold both streams.
        m_harness.m_settings.AudioFileFormat = RecordingFormatRaw;
        m_harness.m_settings.FileSizeSplitThreshold = c.llSplitBytes;
        // A channel of -1 leaves that stream out, so the sound-only case gets a recorder without
        // video.
        CMediaRecorder& recorder = m_harness.Make(c.bVideo ? 0 : -1, 0);
        RecordInTimeOrder(recorder, c.bVideo ? &m_video : nullptr, &m_audio);
        const std::vector<std::string> sets = m_harness.Sets();
        StampSetsInOrder(sets, 5);
        return sets;
    }
    std::wstring Root() const { return m_harness.Root(); }

private:
    std::string m_fixtures;
    CMediaFixture m_video;
    CMediaFixture m_audio;
    // Declared before the harness, which is built on a reference to it: members are constructed in
    // this order and destroyed in reverse.
    CCodecHeaderRelay m_relay;
    CRecorderHarness m_harness{m_relay};
};

// The blocks the sets hold, and their summed duration (a video frame at 25
// per second, an AAC frame of 1024 samples at 44.1 kHz, PCM of 16-bit mono
// at 8 kHz): in time, each set lasting from its first block to the end of
// its last; by count, the longer of the streams' blocks end to end, as a
// container without times (AVI, WAV) gives it.
struct SMaterial {
    size_t videoFrames = 0;
    size_t audioFrames = 0;
    double dSeconds = 0;
    double adByCount[2] = {};
};

SMaterial MaterialOf(const std::vector<std::string>& sets, bool bAac)
{
    SMaterial m;
    for (const std::string& base : sets) {
        // A negative start means that no media block was seen yet; a set without one then adds
        // nothing to the sum.
        double dFirst = -1;
        double dEnd = 0;
        for (const SMediaIndexRecord& r : CRecorderHarness::Blocks(base)) {
            const double dTime = static_cast<double>(r.time) / 1e6;
            double dLasts = 0;
            if (r.kind == MEDIA_INDEX_KIND_VIDEO) {
                ++m.videoFrames;
                dLasts = 1.0 / 25;
                m.adByCount[0] += dLasts;
            } else if (r.kind == MEDIA_INDEX_KIND_AUDIO) {
                ++m.audioFrames;
                // PCM takes 8000 samples of 2 bytes a second, so a block of 320 bytes lasts 0.02
                // s; an AAC frame lasts about 0.0232 s.
                dLasts = bAac ? 1024.0 / 44100 : r.size / 16000.0;
                m.adByCount[1] += dLasts;
            } else {
                continue;
            }
            dFirst = dFirst < 0 ? dTime : std::min(dFirst, dTime);
            // The streams interleave, so the last block need not end last: video at 0.96 s ends at
            // 1.00 s, while sound at 0.98 s ends at about 1.003 s.
            dEnd = std::max(dEnd, dTime + dLasts);
        }
        // Summing set by set leaves out the gaps between sets, as the merged file is expected to
        // close them.
        if (dFirst >= 0)
            m.dSeconds += dEnd - dFirst;
    }
    return m;
}

std::vector<std::string> DataFilesUnder(const std::string& folder, const std::string& extension)
{
    std::vector<std::string> files;
    // The comparison is case-sensitive, which is why the WAV case asks for its extension in
    // capitals, and a name made of the extension alone does not count.
    for (const std::string& name : FilesUnder(folder))
        if (name.size() > extension.size() && name.compare(name.size() - extension.size(), extension.size(), extension) == 0)
            files.push_back(folder + "/" + name);
    return files;
}

// Exports the test day's sets of the recorded device merged; the data
// files it wrote.
std::vector<std::string> ExportMerged(const std::wstring& sourceRoot, const std::wstring& destinationRoot,
                                      const std::string& extension)
{
    SMediaExportRequest request;
    request.firstDate = {2026, 5, 17, 0, 0, 0};
    request.lastDate = request.firstDate;
    request.devices = {kRecordedDevice};
    request.bMerge = true;
    request.sourceRoot = sourceRoot;
    request.destinationRoot = destinationRoot;
    // The outcome is judged by the files found under the destination, so each call needs a
    // destination root of its own.
    CMediaRecorder::ExportFiles(request);
    return DataFilesUnder(NarrowPath(destinationRoot), extension);
}

// Every merged format plays through in ffmpeg: every recorded packet of all
// parts, no decoding error, and the parts' summed duration.
TEST_F(Interop_ffmpeg, MergedExportsOfSplitRecordingsPlayThroughWithTheSummedDuration)
{
    const SMergeCase cases[] = {
        {RecordingFormatFLV, ".flv", true, false, 10'000},
        {RecordingFormatMP4, ".mp4", true, false, 10'000},
        {RecordingFormatAVI, ".avi", true, true, 10'000},
        {RecordingFormatWAV, ".WAV", false, true, 40'000},
    };
    for (const SMergeCase& c : cases) {
        SCOPED_TRACE(c.szExtension);
        const std::string folder = m_scratch.Native() + "/" + std::to_string(c.iFormat);
        mkdir(folder.c_str(), 0700);
        CSplitRecording recording(folder);
        ASSERT_TRUE(recording.Prepare(c)) << recording.Error();
        const std::vector<std::string> sets = recording.Record(c);
        // With fewer than two sets there would be nothing to merge and the checks below would
        // prove little.
        ASSERT_GE(sets.size(), 2u);
        const SMaterial material = MaterialOf(sets, c.bVideo);

        const std::vector<std::string> merged = ExportMerged(recording.Root(), m_scratch.Path(L"merged" + std::to_wstring(c.iFormat)), c.szExtension);
        ASSERT_EQ(merged.size(), 1u);
        const std::string& path = merged[0];

        EXPECT_EQ(DecodeErrors(path), "");
        const SProbe probe = ProbeFile(path);
        size_t videoPackets = 0;
        size_t audioPackets = 0;
        // The conditional yields one of the two counters itself, so the increment lands in the
        // right one; at() throws if a packet names a stream that was not probed.
        for (const SProbedPacket& p : probe.packets)
            ++(probe.streams.at(static_cast<size_t>(p.stream)).type == "video" ? videoPackets : audioPackets);
        EXPECT_EQ(videoPackets, material.videoFrames);
        // For PCM the demuxer chooses its own packet size, so the packet count says nothing about
        // the recorded blocks.
        if (c.bVideo) {
            EXPECT_EQ(audioPackets, material.audioFrames);
        }
        const double dFrame = c.bVideo ? 1.0 / 25 : 1024.0 / 8000;
        // By count, 100 video frames give 4.0 s and 170 AAC frames about 3.95 s, so the longer
        // one, 4.0 s, is expected.
        const double dSummed =
            c.bTimedByCount ? std::max(material.adByCount[0], material.adByCount[1]) : material.dSeconds;
        EXPECT_NEAR(ProbedSeconds(path), dSummed, dFrame) << probe.output.substr(0, 2000);
    }
}

// Sets of one camera recorded before and after its picture size changed
// carry different codec configurations; the merged file switches to the
// second one where its part starts and decodes every frame of both.
TEST_F(Interop_ffmpeg, MergedPartsWithAChangedCodecConfigurationDecodeThrough)
{
    CMediaFixture small;
    CMediaFixture large;
    const std::string folder = m_scratch.Native() + "/sizes";
    mkdir(folder.c_str(), 0700);
    mkdir((folder + "/s").c_str(), 0700);
    mkdir((folder + "/l").c_str(), 0700);
    ASSERT_TRUE(small.MakeH264AtBitrate(folder + "/s", 50, 25, 200, 160, 120)) << small.Error();
    ASSERT_TRUE(large.MakeH264AtBitrate(folder + "/l", 50, 25, 400, 320, 240)) << large.Error();
    for (const auto& [iFormat, szExtension] : {std::pair{RecordingFormatFLV, ".flv"}, std::pair{RecordingFormatMP4, ".mp4"}}) {
        SCOPED_TRACE(szExtension);
        const std::wstring root = m_scratch.Path(L"rec" + std::to_wstring(iFormat));
        std::vector<std::string> sets;
        for (const CMediaFixture* pVideo : {&small, &large}) {
            CCodecHeaderRelay relay;
            relay.Feed(1, CodecH264, *pVideo);
            CRecorderHarness harness(relay);
            harness.m_status.VideoChannels[0].BroadcastEncoder.CompressionAlgorithm = CodecH264;
            relay.SetDeviceStatus(kRecordedDevice, harness.m_status);
            // Both passes record under the same root, so that one export finds both sets.
            harness.m_settings.RootDirectory = root;
            harness.m_settings.VideoFileFormat = iFormat;
            RecordInTimeOrder(harness.Make(0, -1), pVideo, nullptr);
        }
        // The data file stands for its set; cutting off the four characters of its extension
        // leaves the base name that the stamping works with.
        for (const std::string& file : FilesUnder(NarrowPath(root)))
            if (file.size() > 4 && file.compare(file.size() - 4, 4, ".mfd") == 0)
                sets.push_back(NarrowPath(root) + "/" + file.substr(0, file.size() - 4));
        // Shorter names come first, so a set ending in _9 precedes one ending in _10, which plain
        // text order would reverse.
        std::sort(sets.begin(), sets.end(), [](const std::string& a, const std::string& b) {
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        });
        ASSERT_EQ(sets.size(), 2u);
        StampSetsInOrder(sets, 5);

        const std::vector<std::string> merged = ExportMerged(root, m_scratch.Path(L"merged" + std::to_wstring(iFormat)), szExtension);
        ASSERT_EQ(merged.size(), 1u);
        EXPECT_EQ(DecodeErrors(merged[0]), "");
        // ffprobe decodes the stream to count its frames and prints the bare number. Empty output
        // becomes 0 in the check below and fails it.
        const std::string frames =
            RunTool("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 '" +
                        merged[0] + "'",
                    "")
                .output;
        // Two parts of 50 frames each; losing the second codec configuration would cost frames of
        // the second part.
        EXPECT_EQ(std::atoi(frames.c_str()), 100) << frames;
    }
}

}  // namespace
