#pragma once
// Recordings made through a real recorder from the ffmpeg fixtures, for
// tests that hand the files to outside players: the material of a set (its
// format and channels), the sets it gave, and what ffprobe and ffmpeg make of
// a file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "recording/tests/ExportTestSupport.h"
#include "recording/tests/InteropFfprobeFixture.h"
#include "recording/tests/RecorderTestSupport.h"

struct SPlayableMaterial {
    const char* szName;
    int32_t iFormat;
    int iVideoFrames;  // 0: no video channel
    int iAudioCodec;   // 0: no audio channel, else CodecAAC or CodecPCM
    int iAudioRate = 44100;
    int iAudioChannels = 1;
    int iAudioFrames = 0;
};

// Feeds the fixtures' packets to the recorder in time order, as the
// recorded device sends them from index time 3000 s with its parameter sets
// marked, and closes its files.
inline void RecordInTimeOrder(CMediaRecorder& recorder, const CMediaFixture* pVideo, const CMediaFixture* pAudio)
{
    std::vector<SMediaPacket> packets;
    SMediaCutOptions options;
    options.dwDeviceID = kRecordedDevice;
    options.qwFirstTime = 3'000'000'000ULL;
    options.bMarkParameterSets = true;
    for (const CMediaFixture* pFixture : {pVideo, pAudio}) {
        if (pFixture == nullptr)
            continue;
        const std::vector<SMediaPacket> cut = pFixture->CutIntoPackets(options);
        packets.insert(packets.end(), cut.begin(), cut.end());
    }
    std::stable_sort(packets.begin(), packets.end(), [](const SMediaPacket& a, const SMediaPacket& b) {
        return a.qwTimestamp < b.qwTimestamp;
    });
    for (const SMediaPacket& p : packets)
        EXPECT_GE(recorder.HandleMediaPacket(p), 0);
    recorder.CloseFiles();
}

// Records one material into the harness's dated folder (10:20:30, as the
// harness's clock says); the set's index times are set to one minute from
// there, so a section can be cut at any second of the material.
class CPlayableRecordingBuilder {
public:
    explicit CPlayableRecordingBuilder(const std::string& fixtureFolder) : m_folder(fixtureFolder) {}

    // The base paths of the sets written, in recording order.
    std::vector<std::string> Record(const SPlayableMaterial& m)
    {
        const bool bVideo = m.iVideoFrames > 0;
        const bool bAudio = m.iAudioCodec != 0;
        if (bVideo) {
            mkdir((m_folder + "/v").c_str(), 0700);
            EXPECT_TRUE(m_video.MakeH264(m_folder + "/v", m.iVideoFrames)) << m_video.Error();
            m_relay.Feed(1, CodecH264, m_video);
            m_harness.m_status.VideoChannels[0].BroadcastEncoder.CompressionAlgorithm = CodecH264;
        }
        if (bAudio) {
            const bool bAac = m.iAudioCodec == CodecAAC;
            const std::string folder = m_folder + "/a";
            mkdir(folder.c_str(), 0700);
            EXPECT_TRUE(bAac ? m_audio.MakeAac(folder, m.iAudioRate, m.iAudioChannels, m.iAudioFrames)
                             : m_audio.MakePcm(folder, m.iAudioRate, m.iAudioChannels, m.iAudioFrames))
                << m_audio.Error();
            if (bAac)
                m_relay.Feed(2, CodecAAC, m_audio);
            SAudioChannelStatus& audio = m_harness.m_status.AudioChannels[0];
            audio.CompressionAlgorithm = m.iAudioCodec;
            audio.SampleRate = m.iAudioRate;
            audio.NumberOfChannels = m.iAudioChannels;
            audio.ChannelSampleSize = 2;
        }
        m_relay.SetDeviceStatus(kRecordedDevice, m_harness.m_status);
        m_harness.m_settings.VideoFileFormat = m.iFormat;
        m_harness.m_settings.AudioFileFormat = m.iFormat;
        m_harness.m_settings.AudioVideoFileFormat = m.iFormat;
        CMediaRecorder& recorder = m_harness.Make(bVideo ? 0 : -1, bAudio ? 0 : -1);

        RecordInTimeOrder(recorder, bVideo ? &m_video : nullptr, bAudio ? &m_audio : nullptr);

        const std::vector<std::string> sets = m_harness.Sets();
        const uint64_t qwCreated = FileTimeOf({2026, 5, 17, 10, 20, 30});
        const uint64_t qwWritten = qwCreated + 60ULL * 10000000;
        for (const std::string& base : sets) {
            const std::wstring path(base.begin(), base.end());
            EXPECT_TRUE(SetFileTimes(path + kIndexExtension, &qwCreated, nullptr, &qwWritten));
        }
        return sets;
    }

    // The longest frame of the material's channels, microseconds.
    uint64_t FrameTime(const SPlayableMaterial& m) const
    {
        uint64_t qwFrame = m.iVideoFrames > 0 ? 40'000 : 0;
        if (m.iAudioCodec != 0 && m_audio.Frames().size() > 1)
            qwFrame = std::max(qwFrame, m_audio.Frames()[1].qwTime - m_audio.Frames()[0].qwTime);
        return qwFrame;
    }

    // The length of a set's material: from its first index time to the end
    // of its last frame.
    uint64_t IndexedDuration(const std::string& base, const SPlayableMaterial& m) const
    {
        const std::vector<SMediaIndexRecord> records = CRecorderHarness::Blocks(base);
        uint64_t qwEnd = 0;
        for (const SMediaIndexRecord& r : records)
            qwEnd = std::max(qwEnd, r.time + FrameTime(m));
        return records.empty() ? 0 : qwEnd - records.front().time;
    }

    CCodecHeaderRelay m_relay;
    CRecorderHarness m_harness{m_relay};
    CMediaFixture m_video;
    CMediaFixture m_audio;

private:
    std::string m_folder;
};

// ffprobe's duration of a file in seconds (-1 when it has none). A raw
// elementary stream has no times: its frames at the fixture's 25 per second.
inline double ProbedSeconds(const std::string& path, const std::string& format = std::string())
{
    if (format == "h264") {
        const std::string frames =
            RunTool("ffprobe -v error -f h264 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" +
                        path + "' 2>&1",
                    "")
                .output;
        return frames.empty() ? -1 : std::atof(frames.c_str()) / 25.0;
    }
    const std::string seconds =
        RunTool("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "' 2>&1", "").output;
    return seconds.empty() || seconds.rfind("N/A", 0) == 0 ? -1 : std::atof(seconds.c_str());
}

// The suite whose recordings ffmpeg decodes and ffprobe times.
class Interop_ffmpeg : public Interop_ffprobe {
protected:
    // Decodes with no error line, and lasts as long as its material within
    // one frame.
    void ExpectPlays(const std::string& path, const std::string& format, uint64_t qwMaterialUs, uint64_t qwFrameUs)
    {
        EXPECT_EQ(DecodeErrors(path, format), "") << path;
        const double seconds = ProbedSeconds(path, format);
        EXPECT_NEAR(seconds, static_cast<double>(qwMaterialUs) / 1e6, static_cast<double>(qwFrameUs) / 1e6 + 0.001)
            << path;
    }
};
