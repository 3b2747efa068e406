/*
 * Feeds real H.264 and AAC frames through the recorder and lets ffprobe judge the files that come
 * out. SRecorderInterop makes the fixtures, gives the relay their codec data and describes the
 * device; its Prepare has to run before packets are cut or a recorder is made. One test adds up
 * the frames over many small sets, the other changes the file format in the middle of a recording.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "recording/tests/InteropFfprobeFixture.h"
#include "recording/tests/RecorderTestSupport.h"

namespace {

// A recorder of an H.264 and an AAC channel fed from the ffmpeg fixtures.
struct SRecorderInterop {
    // A failed ASSERT leaves only this function, which is why the tests wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    void Prepare()
    {
        ASSERT_TRUE(m_fixtures.IsValid());
        const std::string v = m_fixtures.Native() + "/v";
        const std::string a = m_fixtures.Native() + "/a";
        mkdir(v.c_str(), 0700);
        mkdir(a.c_str(), 0700);
        ASSERT_TRUE(m_video.MakeH264(v, 100)) << m_video.Error();
        ASSERT_TRUE(m_audio.MakeAac(a, 44100, 2, 170)) << m_audio.Error();
        m_relay.Feed(1, CodecH264, m_video);
        m_relay.Feed(2, CodecAAC, m_audio);
        m_harness.m_status.VideoChannels[0].BroadcastEncoder.CompressionAlgorithm = CodecH264;
        m_harness.m_status.AudioChannels[0].CompressionAlgorithm = CodecAAC;
        m_harness.m_status.AudioChannels[0].SampleRate = 44100;
        m_harness.m_status.AudioChannels[0].NumberOfChannels = 2;
        // Comes after the assignments above, so that the status handed over already names the
        // codecs, sample rate and channel count of the fixtures.
        m_relay.SetDeviceStatus(kRecordedDevice, m_harness.m_status);
    }
    // Video (fragments of 1000 bytes, 0x10 on the first fragment of key
    // frames) and audio packets merged in capture-time order.
    std::vector<SMediaPacket> Packets(bool bAudio, uint64_t qwStart) const
    {
        // Audio and video are cut with the same options, so both start at qwStart and share one
        // time line.
        SMediaCutOptions options;
        options.dwDeviceID = kRecordedDevice;
        options.qwFirstTime = qwStart;
        options.bMarkParameterSets = true;
        std::vector<SMediaPacket> packets = m_video.CutIntoPackets(options);
        if (bAudio) {
            const std::vector<SMediaPacket> audio = m_audio.CutIntoPackets(options);
            packets.insert(packets.end(), audio.begin(), audio.end());
        }
        // The sort must be stable: fragments with the same capture time have to stay in sequence,
        // and at equal times video stays before audio.
        std::stable_sort(packets.begin(), packets.end(), [](const SMediaPacket& x, const SMediaPacket& y) {
            return x.qwTimestamp < y.qwTimestamp;
        });
        return packets;
    }
    static std::string FormatName(const std::string& path)
    {
        // The options nw=1 and nk=1 leave just the value and a line break. The path stands in
        // single quotes for the shell, so it must not contain one.
        return RunTool("ffprobe -v error -show_entries format=format_name -of default=nw=1:nk=1 '" + path + "'", "")
            .output;
    }

    CScratchFolder m_fixtures;
    CMediaFixture m_video;
    CMediaFixture m_audio;
    CCodecHeaderRelay m_relay;
    // Initialised from m_relay, so it has to be declared after it; it is then also destroyed
    // before the relay.
    CRecorderHarness m_harness{m_relay};
};

TEST_F(Interop_ffprobe, RecorderSplitsOfFlvAndMp4PlayAndHoldEveryFrame)
{
    SRecorderInterop t;
    ASSERT_NO_FATAL_FAILURE(t.Prepare());
    for (const int32_t iFormat : {RecordingFormatFLV, RecordingFormatMP4}) {
        SCOPED_TRACE(iFormat);
        CRecorderHarness& h = t.m_harness;
        h.m_settings.AudioVideoFileFormat = iFormat;
        // Small enough to force several splits, which the count of at least 3 files below
        // confirms.
        h.m_settings.FileSizeSplitThreshold = 10'000;
        // A root for each format keeps the files of the two rounds apart.
        h.m_settings.RootDirectory = h.m_scratch.Path(L"rec" + std::to_wstring(iFormat));
        CMediaRecorder& recorder = h.Make(0, 0);
        for (const SMediaPacket& p : t.Packets(true, 3'000'000'000ULL))
            ASSERT_GE(recorder.HandleMediaPacket(p), 0);
        // The last set is open until this call; probing earlier would find an unfinished file.
        recorder.CloseFiles();
        const std::string extension = iFormat == RecordingFormatFLV ? ".flv" : ".mp4";
        std::vector<std::string> sets;
        std::error_code error;
        // With an error code a missing root gives an empty walk instead of an exception, and the
        // count below then fails. The narrowing of the path holds for ASCII only.
        for (const auto& e : std::filesystem::recursive_directory_iterator(
                 std::string(h.m_settings.RootDirectory.begin(), h.m_settings.RootDirectory.end()), error))
            if (e.path().extension() == extension)
                sets.push_back(e.path().string());
        EXPECT_GE(sets.size(), 3u);
        size_t videoFrames = 0;
        size_t audioFrames = 0;
        for (const std::string& path : sets) {
            SCOPED_TRACE(path);
            const SProbe probe = ProbeFile(path);
            for (const SProbedPacket& p : probe.packets) {
                const std::string& type = probe.streams.at(static_cast<size_t>(p.stream)).type;
                // The conditional yields one of the two counters itself, so the increment goes to
                // it. Any stream that is not video counts as audio.
                ++(type == "video" ? videoFrames : audioFrames);
            }
            EXPECT_EQ(DecodeErrors(path), "");
        }
        // The sums run over all sets, so a frame dropped or written twice at a split changes them.
        EXPECT_EQ(videoFrames, t.m_video.Frames().size());
        EXPECT_EQ(audioFrames, t.m_audio.Frames().size());
        // Ends this round's recorder before Make is called for the next format, and clears the
        // pointer because this reference has been given up.
        h.m_pRecorder->Release();
        h.m_pRecorder = nullptr;
    }
}

TEST_F(Interop_ffprobe, RecorderFormatSwitchGivesContentMatchingTheExtension)
{
    SRecorderInterop t;
    ASSERT_NO_FATAL_FAILURE(t.Prepare());
    // Only video is fed in this test, so this setting decides the format and not
    // AudioVideoFileFormat.
    t.m_harness.m_settings.VideoFileFormat = RecordingFormatMP4;
    CMediaRecorder& recorder = t.m_harness.Make(0, -1);
    for (const SMediaPacket& p : t.Packets(false, 3'000'000'000ULL))
        ASSERT_GE(recorder.HandleMediaPacket(p), 0);
    t.m_harness.m_settings.VideoFileFormat = RecordingFormatFLV;
    t.m_harness.ApplySettings();
    // The recorder is told only after the new settings have been applied. The packets that follow
    // must go to a new set.
    recorder.HandleConfigurationChange();
    for (const SMediaPacket& p : t.Packets(false, 3'010'000'000ULL))
        ASSERT_GE(recorder.HandleMediaPacket(p), 0);
    recorder.CloseFiles();
    const std::vector<std::string> sets = t.m_harness.Sets();
    // One set for each format: the switch ends the MP4 set instead of going on in it. The checks
    // below take the first entry as the older set.
    ASSERT_EQ(sets.size(), 2u);
    // For MP4 ffprobe prints a list of names that starts with mov,mp4, so only the beginning is
    // compared; for FLV it is a single name and its line break.
    EXPECT_EQ(t.FormatName(sets[0] + ".mp4").rfind("mov,mp4", 0), 0u);
    EXPECT_EQ(t.FormatName(sets[1] + ".flv"), "flv\n");
    EXPECT_EQ(DecodeErrors(sets[1] + ".flv"), "");
}

}  // namespace
