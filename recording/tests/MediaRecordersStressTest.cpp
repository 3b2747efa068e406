#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "core/io/SafeStreamBuffer.h"
#include "recording/tests/CollectionTestSupport.h"
#include "recording/tests/InteropFfprobeFixture.h"
#include "recording/tests/WriterFixtureSupport.h"
#include "recording/tests/WriterTestSupport.h"

namespace {

constexpr int kDevices = 25;
constexpr int32_t kFirstDevice = 101;
constexpr int kFeeders = 4;
const SDeviceShape kUnit{{{true, 0}}, {true, true}};

using CLoadHarness = CCollectionHarnessOf<CCodecHeaderRelay>;

// Joins the threads whatever happens to the test.
struct SThreads {
    std::vector<std::thread> threads;
    ~SThreads() { JoinAll(); }
    void JoinAll()
    {
        for (std::thread& t : threads)
            if (t.joinable())
                t.join();
        threads.clear();
    }
};

// What the load did, for the checks of both suites.
struct SLoadResult {
    uint64_t fed = 0;        // frames fed while their recording was active
    uint64_t recorded = 0;   // blocks in the index files of all sets
    uint64_t unbuffered = 0;
    bool bOneRecorderPerChannel = true;
    bool bFinished = false;
    std::vector<std::string> sets;  // data files
};

// Fifty streams (video and audio of 25 devices) through a small recording
// buffer from four threads, while the storage thread drains, changes the
// configuration (three times a round) and starts and stops recordings of a
// channel nobody feeds; at the end of each round it stops the fed
// recordings.
SLoadResult RunLoad(CLoadHarness& h, const CMediaFixture& video, const CMediaFixture& audio, int32_t iFormat,
                    int iRounds, bool bConfigurationChanges = true)
{
    SLoadResult result;
    h.m_relay.Feed(1, CodecH264, video);
    h.m_relay.Feed(2, CodecAAC, audio);
    h.m_settings.AudioVideoFileFormat = iFormat;
    h.m_settings.BufferSize = 96 * 1024;
    h.Apply();
    EXPECT_TRUE(h.C().SetBufferSize(h.m_settings.BufferSize));
    for (int d = 0; d < kDevices; ++d) {
        CCaptureDeviceStatus status = MakeDeviceStatus(kFirstDevice + d, kUnit);
        status.AudioChannels[0].CompressionAlgorithm = CodecAAC;
        status.AudioChannels[0].SampleRate = 44100;
        status.AudioChannels[0].NumberOfChannels = 2;
        h.m_relay.AddLocalDevice(kFirstDevice + d);
        h.SetStatus(status);
        CCaptureDeviceConfiguration configuration;
        configuration.DeviceID = kFirstDevice + d;
        h.m_relay.SetDeviceConfiguration(kFirstDevice + d, configuration);
    }
    SMediaCutOptions options;
    options.iMaxFragment = 1 << 20;  // a frame a packet
    options.bMarkParameterSets = true;
    const std::vector<SMediaPacket> videoPackets = video.CutIntoPackets(options);
    const std::vector<SMediaPacket> audioPackets = audio.CutIntoPackets(options);
    std::vector<const SMediaPacket*> merged;
    for (const SMediaPacket& p : videoPackets)
        merged.push_back(&p);
    for (const SMediaPacket& p : audioPackets)
        merged.push_back(&p);
    std::stable_sort(merged.begin(), merged.end(),
                     [](const SMediaPacket* x, const SMediaPacket* y) { return x->qwTimestamp < y->qwTimestamp; });
    const uint64_t qwRoundLength = 10'000'000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const auto late = [&] { return std::chrono::steady_clock::now() > deadline; };

    for (int round = 0; round < iRounds && !late(); ++round) {
        // Concurrent starts of the same channels share one recorder.
        std::vector<std::vector<int32_t>> ids(kFeeders, std::vector<int32_t>(kDevices, -1));
        {
            SThreads starters;
            for (int t = 0; t < kFeeders; ++t)
                starters.threads.emplace_back([&, t] {
                    for (int d = 0; d < kDevices; ++d)
                        ids[t][d] = h.Set(kFirstDevice + d, 0, -1, RecordingReasonManual);
                });
        }
        for (int t = 1; t < kFeeders; ++t)
            result.bOneRecorderPerChannel = result.bOneRecorderPerChannel && ids[t] == ids[0];
        result.bOneRecorderPerChannel =
            result.bOneRecorderPerChannel && h.Recordings().size() == static_cast<size_t>(kDevices);

        std::atomic<bool> feeding{true};
        std::atomic<bool> roundDone{false};
        std::atomic<uint64_t> fed{0};
        SThreads threads;
        // The storage thread.
        threads.threads.emplace_back([&] {
            IScheduler* pStorage = h.m_relay.StorageSchedulerOrNull();
            IScheduler* pGeneral = h.m_relay.SendingScheduler();
            const uint64_t qwRoundFrames = merged.size() * kDevices;
            int iChanges = 0;
            for (int i = 0; !late(); ++i) {
                pStorage->Poll();
                pGeneral->Poll();
                if (feeding.load()) {
                    // Three configuration changes a round, spread over it.
                    if (bConfigurationChanges && iChanges < 3 && fed.load() * 4 >= qwRoundFrames * (iChanges + 1)) {
                        h.C().HandleConfigurationChange();
                        ++iChanges;
                    }
                    if (i % 64 == 0) {
                        const int32_t id = h.Set(kFirstDevice + i % kDevices, -1, 1, RecordingReasonMotion);
                        h.C().StopRecording(id, true, RecordingReasonsAll);
                    }
                    std::this_thread::yield();
                    continue;
                }
                CSafeStreamBuffer* pBuffer = h.C().GetRecordingBuffer();
                if (pBuffer != nullptr && pBuffer->GetUsedSize() > 0)
                    continue;
                pStorage->Poll();
                for (const int32_t id : ids[0])
                    h.C().StopRecording(id, true, RecordingReasonsAll);
                break;
            }
            roundDone = true;
        });
        for (int t = 0; t < kFeeders; ++t)
            threads.threads.emplace_back([&, t] {
                // Each device sends its video and audio in capture-time
                // order, as a device on one link does.
                CSafeStreamBuffer* pBuffer = h.C().GetRecordingBuffer();
                const int iHigh = pBuffer->GetCapacity() * 3 / 4;
                for (const SMediaPacket* pFrame : merged)
                    for (int d = t; d < kDevices; d += kFeeders) {
                        SMediaPacket packet = *pFrame;
                        packet.dwDeviceID = static_cast<uint32_t>(kFirstDevice + d);
                        packet.qwTimestamp += 1'000'000 + round * qwRoundLength;
                        // The feeders mostly keep behind the drain, as
                        // devices sending in real time do, and race past it
                        // at times.
                        while (pBuffer->GetUsedSize() > iHigh && !late())
                            std::this_thread::yield();
                        h.C().HandleMediaPacket(packet);
                        fed.fetch_add(1);
                    }
            });
        for (size_t t = 1; t < threads.threads.size(); ++t)
            threads.threads[t].join();
        feeding = false;
        threads.JoinAll();
        result.fed += fed.load();
        if (!roundDone.load())
            return result;
        result.bOneRecorderPerChannel = result.bOneRecorderPerChannel && h.Recordings().empty();
    }
    result.bFinished = !late();
    result.unbuffered = h.C().GetUnbufferedPacketCount();
    for (const std::string& index : h.Files(".mif"))
        for (const SMediaIndexRecord& r : ReadIndexRecords(std::wstring(index.begin(), index.end())))
            result.recorded += r.kind == MEDIA_INDEX_KIND_VIDEO || r.kind == MEDIA_INDEX_KIND_AUDIO ? 1 : 0;
    result.sets = h.Files(iFormat == RecordingFormatFLV ? ".flv" : ".mfd");
    return result;
}

struct SLoadFixtures {
    bool Make(int iVideoFrames, int iAudioFrames)
    {
        const std::string v = m_folder.Native() + "/v";
        const std::string a = m_folder.Native() + "/a";
        mkdir(v.c_str(), 0700);
        mkdir(a.c_str(), 0700);
        if (!m_video.MakeH264(v, iVideoFrames)) {
            ADD_FAILURE() << m_video.Error();
            return false;
        }
        if (!m_audio.MakeAac(a, 44100, 2, iAudioFrames)) {
            ADD_FAILURE() << m_audio.Error();
            return false;
        }
        return true;
    }
    CScratchFolder m_folder;
    CMediaFixture m_video;
    CMediaFixture m_audio;
};

TEST(MediaRecordersStress, FiftyStreamsThroughASmallBufferWithStopsAndConfigurationChanges)
{
    REQUIRE_TOOL("ffmpeg");
    SLoadFixtures fixtures;
    ASSERT_TRUE(fixtures.Make(25, 43));
    CLoadHarness h;
    // The raw format writes every block it is given.
    const SLoadResult result = RunLoad(h, fixtures.m_video, fixtures.m_audio, RecordingFormatRaw, 2);
    ASSERT_TRUE(result.bFinished);
    EXPECT_TRUE(result.bOneRecorderPerChannel);
    EXPECT_GT(result.recorded, 0u);
    // Every frame fed lands in exactly one set or was counted as unbuffered.
    EXPECT_EQ(result.recorded + result.unbuffered, result.fed);
    EXPECT_GT(result.sets.size(), static_cast<size_t>(kDevices));
}

TEST_F(Interop_ffprobe, SetsOfTheRecordersLoadPlay)
{
    SLoadFixtures fixtures;
    ASSERT_TRUE(fixtures.Make(25, 43));
    CLoadHarness h;
    // Without configuration changes every set starts at the first frame, a
    // key frame.
    const SLoadResult result = RunLoad(h, fixtures.m_video, fixtures.m_audio, RecordingFormatFLV, 1, false);
    ASSERT_TRUE(result.bFinished);
    EXPECT_EQ(result.recorded + result.unbuffered, result.fed);
    uint64_t probed = 0;
    for (const std::string& set : result.sets) {
        SCOPED_TRACE(set);
        const SProbe probe = ProbeFile(set);
        std::istringstream lines(probe.output);
        std::string line;
        while (std::getline(lines, line))
            EXPECT_TRUE(line.rfind("packet|", 0) == 0 || line.rfind("stream|", 0) == 0) << line;
        probed += probe.packets.size();
    }
    EXPECT_EQ(probed, result.recorded);
}

}  // namespace
