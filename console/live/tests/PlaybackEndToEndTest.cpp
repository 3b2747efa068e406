// A recording played end to end: an FLV of ffmpeg's cut by the playback
// source, through the frame's stitcher into MediaDeck from the program
// folder, its sound into the virtual output.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <thread>

#include "console/live/MediaPlayerLibraries.h"
#include "console/live/tests/CountingMediaDeck.h"
#include "console/live/tests/PlaybackTestSupport.h"
#include "console/live/tests/PluginTestSupport.h"
#include "core/IScheduler.h"
#include "platform/audio/VirtualAudio.h"
#include "platform/audio/WaveApi.h"
#include "testing/PlaybackSource.h"
#include "testing/RunTool.h"

namespace playback_end_to_end_test {

using namespace playback_test;

std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::vector<uint8_t> bytes;
    if (FILE* pFile = std::fopen(path.c_str(), "rb")) {
        uint8_t chunk[65536];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, pFile)) > 0)
            bytes.insert(bytes.end(), chunk, chunk + n);
        std::fclose(pFile);
    }
    return bytes;
}

// The largest difference of two 16-bit sample streams, each from its first
// sample that is not silence; -1 when less than 90 % of the expected one
// was played.
int WorstDifference(const std::vector<uint8_t>& played, const std::string& expected)
{
    auto firstSound = [](const uint8_t* p, size_t size) {
        size_t i = 0;
        for (; i + 1 < size; i += 2) {
            int16_t v;
            std::memcpy(&v, p + i, 2);
            if (v > 64 || v < -64)
                break;
        }
        return i & ~size_t{3};
    };
    const auto* pExpected = reinterpret_cast<const uint8_t*>(expected.data());
    const size_t leadPlayed = firstSound(played.data(), played.size());
    const size_t leadExpected = firstSound(pExpected, expected.size());
    if (leadPlayed >= played.size())
        return -1;
    const size_t common = std::min(played.size() - leadPlayed, expected.size() - leadExpected);
    if (common < (expected.size() - leadExpected) * 9 / 10)
        return -1;
    int worst = 0;
    for (size_t i = 0; i + 1 < common; i += 2) {
        int16_t a;
        int16_t b;
        std::memcpy(&a, played.data() + leadPlayed + i, 2);
        std::memcpy(&b, pExpected + leadExpected + i, 2);
        worst = std::max(worst, std::abs(a - b));
    }
    return worst;
}

// The suite holds plain tests too: the fixture runs inside one.
class CEndToEndRun final : public PlaybackFrameFixture {
public:
    void TestBody() override {}
    void Begin() { SetUp(); }
    void End() { TearDown(); }
    void Run();

protected:
    void SetUp() override
    {
        PlaybackFrameFixture::SetUp();
        // The program folder: where the module lies.
        const std::string module = MEDIADECK_MODULE_PATH;
        m_pLibraries = std::make_unique<CMediaPlayerLibraries>(WidePath(module.substr(0, module.rfind('/') + 1)));
        const int iIndex = m_pLibraries->FindByName(L"MediaDeck");
        ASSERT_GE(iIndex, 0);
        m_library = *m_pLibraries->Get(iIndex);
        // MediaDeck's own player, which counts the pictures it draws.
        counting_mediadeck::CCountingMediaDeck::Reset();
        m_library.pfnCreatePlayer = &counting_mediadeck::CCountingMediaDeck::Create;
        m_monitor.onCommand = [this](const SCaptureDeviceCommand& command) { m_source.HandleCommand(command); };
    }
    void TearDown() override
    {
        StopThreads();
        PlaybackFrameFixture::TearDown();
        AudioResetVirtualDevices();
    }

    SMonitorMessage Initialization()
    {
        SMonitorMessage message = InitializationMessage(L"2020/01/01 10:00:00", 2, m_source.TotalBytes());
        message.m_mediaFileExtension = L".flv";
        message.m_audioChannelParameters.Bitrate = 128000;
        message.m_audioChannelParameters.CompressionAlgorithm = 5;
        message.m_videoChannelParameters.Width = 160;
        message.m_videoChannelParameters.Height = 120;
        m_header = m_source.StreamHeader();
        message.SetAttachedData(m_header.data(), static_cast<int32_t>(m_header.size()));
        return message;
    }
    // The source's packets on a network thread, the relay core's scheduler
    // in real time on another.
    void StartThreads()
    {
        m_bStop = false;
        m_network = std::thread([this] {
            SPlaybackPacket packet;
            while (!m_bStop.load()) {
                bool bSent;
                {
                    std::lock_guard<std::mutex> guard(m_collection.lock);
                    bSent = m_source.NextPacket(packet);
                    if (bSent) {
                        m_iDelivered.fetch_add(1);
                        if (packet.media.dwPacketIndex == 0)
                            m_firstPositions.push_back(packet.dwPlaybackValue1);
                        m_pFrame->HandlePlaybackPacket(packet);
                    }
                }
                if (!bSent)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        m_scheduler = std::thread([this] {
            IScheduler* pScheduler = m_relay.GetScheduler();
            while (!m_bStop.load()) {
                m_relay.Clock().Advance(10000);
                pScheduler->Poll();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    void StopThreads()
    {
        m_bStop = true;
        if (m_network.joinable())
            m_network.join();
        if (m_scheduler.joinable())
            m_scheduler.join();
    }
    // The GUI thread's part until the condition holds (at most 60 s).
    bool RunUntil(const std::function<bool()>& condition, int iSeconds = 60)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(iSeconds);
        while (!condition() && std::chrono::steady_clock::now() < deadline) {
            PumpFrame(m_pFrame->GetWindow());
            m_pFrame->UpdateProgress();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return condition();
    }

    CPlaybackSource m_source;
    std::vector<uint8_t> m_header;
    std::unique_ptr<CMediaPlayerLibraries> m_pLibraries;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_iDelivered{0};
    std::vector<uint32_t> m_firstPositions;  // of each serial 0, network thread
    std::thread m_network;
    std::thread m_scheduler;
};

TEST(Interop_ffmpeg, AnFlvRecordingPlaysThroughTheStitcherAndSeeksToHalf)
{
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    CEndToEndRun run;
    run.Begin();
    if (!::testing::Test::HasFatalFailure())
        run.Run();
    run.End();
}

void CEndToEndRun::Run()
{
    CScratchFolder folder;
    const std::string path = folder.Native() + "/clip.flv";
    // Without B-frames: the decoder's reordering would hold the last pictures
    // back until the stream goes on in the next file.
    RunTool("ffmpeg -v error -f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
            "-t 2 -c:v libx264 -bf 0 -pix_fmt yuv420p -g 10 -c:a aac -ac 2 -y '" + path + "'",
            "");
    ASSERT_TRUE(m_source.Load(ReadBytes(path), 700));
    // Every picture of the file is one unit of the source.
    const SToolResult probe = RunTool("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                      "stream=nb_read_frames -of csv=p=0 '" + path + "'", "");
    ASSERT_EQ(probe.exitCode, 0);
    const auto videoUnits = std::count_if(m_source.Units().begin(), m_source.Units().end(),
                                          [](const CPlaybackSource::SUnit& unit) { return unit.bPicture; });
    EXPECT_EQ(videoUnits, std::atoi(probe.output.c_str()));
    const std::string expected = RunTool("ffmpeg -v error -i '" + path + "' -f s16le -ac 2 -", "").output;
    ASSERT_GT(expected.size(), 100000u);

    auto pSink = std::make_shared<CAudioMemory>();
    AudioSetVirtualSink({SVirtualAudioSink::EKind::Memory, "", pSink});
    const UINT uDevice = AudioFindOutputDevice(kVirtualOutputName);
    ASSERT_NE(uDevice, WAVE_MAPPER);
    m_monitor.iAudioOutputDevice = static_cast<int>(uDevice);

    // The whole file: every packet taken in order, the sound as ffmpeg
    // decodes it, and at the end one request for the next file.
    NewFrame(Initialization());
    StartThreads();
    EXPECT_TRUE(RunUntil([&] { return m_source.NextFileRequests() > 0; }));
    const size_t units = m_source.Units().size();
    EXPECT_EQ(m_pFrame->GetStitcher().dwTotalUnits, units);
    EXPECT_EQ(m_pFrame->GetStitcher().dwExpectedSerial, 0u) << "asked for the next file";
    EXPECT_TRUE(RunUntil([&] { return pSink->Size() >= expected.size() * 95 / 100; }));
    // Every picture drawn, as many as ffprobe counts.
    const int iPictures = std::atoi(probe.output.c_str());
    EXPECT_TRUE(RunUntil([&] { return counting_mediadeck::CCountingMediaDeck::s_iDrawn.load() >= iPictures; }, 10))
        << counting_mediadeck::CCountingMediaDeck::s_iDrawn.load() << " of " << iPictures;
    // The player's reported picture size, shown.
    int iWidth = 0;
    int iHeight = 0;
    EXPECT_TRUE(RunUntil([&] {
        const std::wstring size = GetWindowText(m_pFrame->GetSizeText());
        return std::swscanf(size.c_str(), L"%dx%d", &iWidth, &iHeight) == 2;
    }, 5));
    EXPECT_GT(iWidth, 0);
    EXPECT_GT(iHeight, 0);
    EXPECT_TRUE(IsWindowVisible(m_pFrame->GetSizeText()));
    RunUntil([] { return false; }, 1);  // nothing more is asked for
    EXPECT_EQ(m_source.NextFileRequests(), 1);
    // Every packet was taken in order: each unit reached the player whole.
    EXPECT_EQ(m_logger.CountStartingWith("Playback jump"), 0);
    EXPECT_EQ(m_logger.CountStartingWith("Playback stitcher packet rejection"), 0);
    EXPECT_EQ(m_logger.CountStartingWith("Playback ignoring packet"), 0);
    StopThreads();
    EXPECT_LE(WorstDifference(pSink->Bytes(), expected), 1);
    EXPECT_GE(WorstDifference(pSink->Bytes(), expected), 0) << "too little sound";
    CloseFrame();

    // A seek to half resumes there, from serial 0.
    m_firstPositions.clear();
    ASSERT_TRUE(m_source.Load(ReadBytes(path), 700));
    m_iDelivered = 0;
    NewFrame(Initialization());
    StartThreads();
    EXPECT_TRUE(RunUntil([&] { return m_iDelivered.load() > 20; }));
    m_pFrame->Seek(0.5);
    EXPECT_TRUE(RunUntil([&] { return m_source.NextFileRequests() > 1; }));
    StopThreads();
    ASSERT_GE(m_firstPositions.size(), 2u);
    EXPECT_EQ(m_firstPositions[0], 0u);
    EXPECT_EQ(m_firstPositions.back(), units / 2);
    EXPECT_EQ(m_source.NextFileRequests(), 2);
}

}  // namespace playback_end_to_end_test
