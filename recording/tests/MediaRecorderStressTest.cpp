#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "recording/tests/RecorderTestSupport.h"
#include "streams/MediaStreamKey.h"

namespace {

// Video and audio threads write while a third makes the collection's short
// calls and status updates: no packet fails, and the sets together hold
// every block fed.
TEST(MediaRecorderStress, TwoChannelThreadsAndTheCollectionsCalls)
{
    CFakeRelayRecording relay;
    CRecorderHarness h(relay);
    h.m_settings.AudioVideoFileFormat = RecordingFormatAVI;
    h.m_settings.FileSizeSplitThreshold = 200'000;
    CMediaRecorder& recorder = h.Make(0, 0);
    constexpr int kVideo = 1500;
    constexpr int kAudio = 3000;
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    // Capture times as the two threads have reached them: each waits while
    // it is more than 200 ms ahead of the other, as packets of one device
    // arrive in real time.
    std::atomic<uint64_t> videoTime{1'000'000};
    std::atomic<uint64_t> audioTime{1'000'000};
    auto pace = [](uint64_t qwMine, const std::atomic<uint64_t>& other) {
        while (qwMine > other.load() + 200'000)
            std::this_thread::yield();
    };
    std::thread video([&] {
        for (int i = 0; i < kVideo; ++i) {
            const uint64_t t = 1'000'000 + i * 40'000ULL;
            pace(t, audioTime);
            const uint32_t flags = i % 25 == 0 ? MEDIA_FLAG_CODEC_CONFIG | MEDIA_FLAG_KEY_FRAME : 0;
            failures += recorder.HandleMediaPacket(MakePacket(1, i, t, flags, 1200)) < 0;
            videoTime = t;
        }
        videoTime = UINT64_MAX / 2;
    });
    std::thread audio([&] {
        for (int i = 0; i < kAudio; ++i) {
            const uint64_t t = 1'000'000 + i * 20'000ULL;
            pace(t, videoTime);
            failures += recorder.HandleMediaPacket(MakePacket(2, i, t, 0, 320)) < 0;
            audioTime = t;
        }
        audioTime = UINT64_MAX / 2;
    });
    std::thread collection([&] {
        CCaptureDeviceStatus status = h.m_status;
        char state[512];
        for (int i = 0; !done.load(); ++i) {
            recorder.IsRecordingChannel({kRecordedDevice, 1 + i % 2, 0});
            recorder.IsWritingFile(L"2026/05 May/17", L"10_20_30_0007_1.avi");
            recorder.IsFileOfOpenSet(h.Root() + L"/2026/05 May/17/10_20_30_0007_1.mfd");
            recorder.FormatState(state, sizeof(state));
            if (i % 50 == 0) {
                status.VideoChannels[0].BroadcastEncoder.Width = i % 100 == 0 ? 320 : 160;
                recorder.HandleDeviceStatusUpdate(status);
            }
            if (i % 200 == 0)
                recorder.Flush();
            std::this_thread::yield();
        }
    });
    video.join();
    audio.join();
    done = true;
    collection.join();
    recorder.CloseFiles();
    EXPECT_EQ(failures.load(), 0);
    const std::vector<std::string> sets = h.Sets();
    EXPECT_GT(sets.size(), 1u);
    int iVideo = 0;
    int iAudio = 0;
    for (const std::string& set : sets)
        for (const SMediaIndexRecord& r : CRecorderHarness::Blocks(set))
            ++(r.kind == MEDIA_INDEX_KIND_VIDEO ? iVideo : iAudio);
    EXPECT_EQ(iVideo, kVideo);
    EXPECT_EQ(iAudio, kAudio);
}

}  // namespace
