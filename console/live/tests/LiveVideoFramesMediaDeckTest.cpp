// Two popups of one channel over MediaDeck's real player: an ffmpeg-made
// H.264 stream, cut into fragments as a device sends them and fed from a
// network thread through the collection, is drawn whole in both.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "console/live/LiveVideoFrame.h"
#include "console/live/LiveVideoFramesCollection.h"
#include "console/live/MediaPlayerLibraries.h"
#include "console/live/tests/PluginTestSupport.h"
#include "core/AutoDeleteObject.h"
#include "platform/ui/UiBackend.h"
#include "plugins/mediadeck/MediaDeck.h"
#include "testing/MediaFixtures.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"
#include "testing/TestUserMonitor.h"

namespace live_frames_mediadeck_test {

constexpr uint64_t kStreamStart = 1000000;

// MediaDeck's player that counts, per player in the order they were made,
// what it draws, and logs every frame written into any of them.
class CPopupMediaDeck : public CMediaDeck {
public:
    struct SLog {
        std::mutex mutex;
        std::vector<int> drawn;  // by player
        std::vector<std::pair<int, int64_t>> written;  // player, timestamp
    };
    static SLog& Log()
    {
        static SLog log;
        return log;
    }
    static IMediaStreamPlayer* Create() { return new AutoDeleteThreadObjectImpl<CPopupMediaDeck>(); }

    CPopupMediaDeck()
    {
        std::lock_guard<std::mutex> guard(Log().mutex);
        m_iIndex = static_cast<int>(Log().drawn.size());
        Log().drawn.push_back(0);
    }
    bool Write(const void* pData, int iSize, int64_t llTimestamp) override
    {
        {
            std::lock_guard<std::mutex> guard(Log().mutex);
            Log().written.emplace_back(m_iIndex, llTimestamp);
        }
        return CMediaDeck::Write(pData, iSize, llTimestamp);
    }

protected:
    void HandlePictureDrawn(const CDibBitmap&) override
    {
        std::lock_guard<std::mutex> guard(Log().mutex);
        ++Log().drawn[static_cast<size_t>(m_iIndex)];
    }

private:
    int m_iIndex = 0;
};

std::vector<int> Drawn()
{
    std::lock_guard<std::mutex> guard(CPopupMediaDeck::Log().mutex);
    return CPopupMediaDeck::Log().drawn;
}

// The stream as device 5 sends channel 2, and its first frame once more:
// the next frame's start ends the last one for the demuxer.
std::vector<SMediaPacket> ChannelPackets(const CMediaFixture& h264)
{
    SMediaCutOptions options;
    options.dwDeviceID = 5;
    options.iMediaType = 1;
    options.dwChannelIndex = 2;
    options.dwFirstPacket = 1;
    options.qwFirstTime = kStreamStart;
    options.iMaxFragment = 1400;
    std::vector<SMediaPacket> packets = h264.CutIntoPackets(options);
    const std::vector<SMediaFixtureFrame>& frames = h264.Frames();
    const uint64_t qwNext = kStreamStart + 2 * frames.back().qwTime - frames[frames.size() - 2].qwTime;
    const size_t nStream = packets.size();
    for (size_t i = 0; i < nStream && packets[i].pPayload < h264.Bytes().data() + frames[0].offset + frames[0].size;
         ++i) {
        SMediaPacket next = packets[i];
        next.dwPacketIndex = packets.back().dwPacketIndex + 1;
        next.qwTimestamp = qwNext;
        packets.push_back(next);
    }
    return packets;
}

TEST(Interop_popup_ffprobe, TwoPopupsOfAChannelDrawEveryFrameInKeyOrder)
{
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    UiStartBackend(true);
    CScratchFolder folder;
    CMediaFixture h264;
    ASSERT_TRUE(h264.MakeH264(folder.Native(), 10)) << h264.Error();
    const SToolResult probe = RunTool("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                      "stream=nb_read_frames -of csv=p=0 '" + h264.Path() + "'", "");
    ASSERT_EQ(probe.exitCode, 0);
    const int iFrames = std::atoi(probe.output.c_str());
    ASSERT_EQ(iFrames, 10);
    const std::vector<SMediaPacket> packets = ChannelPackets(h264);

    CTestUserMonitor monitor;
    SMediaPlayerLibrary library;
    library.pfnCreatePlayer = &CPopupMediaDeck::Create;
    CLiveVideoFramesCollection collection;
    collection.SetOwnerWindow(monitor.GetMainWindow());
    collection.SetMainFrame(&monitor);
    collection.SetMediaPlayerLibrary(&library);
    SLiveStreamDescriptor descriptor;
    descriptor.iWidth = 160;
    descriptor.iHeight = 120;
    descriptor.iFrameRate = 25;
    descriptor.inputFormatName = "H264";
    EXPECT_EQ(collection.PopupVideoChannel(5, 2, descriptor, nullptr), 1);
    EXPECT_EQ(collection.PopupVideoChannel(5, 2, descriptor, nullptr), 2);

    // At the stream's own pace, as a device sends: a live player drops
    // pictures that lag far behind.
    std::thread network([&] {
        const auto start = std::chrono::steady_clock::now();
        for (const SMediaPacket& packet : packets) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(packet.qwTimestamp - kStreamStart));
            collection.HandleMediaPacket(packet);
        }
    });
    network.join();
    EXPECT_TRUE(WaitForCondition([&] {
        const std::vector<int> drawn = Drawn();
        return drawn.size() == 2 && drawn[0] >= iFrames && drawn[1] >= iFrames;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Drawn(), std::vector<int>({iFrames, iFrames}));
    // Each frame went whole to the first key's player, then the second's.
    std::vector<std::pair<int, int64_t>> expected;
    for (const SMediaFixtureFrame& frame : h264.Frames())
        for (int iPlayer : {0, 1})
            expected.emplace_back(iPlayer, static_cast<int64_t>(kStreamStart + frame.qwTime));
    for (int iPlayer : {0, 1})
        expected.emplace_back(iPlayer, static_cast<int64_t>(packets.back().qwTimestamp));
    {
        std::lock_guard<std::mutex> guard(CPopupMediaDeck::Log().mutex);
        EXPECT_EQ(CPopupMediaDeck::Log().written, expected);
    }

    collection.CloseFrame(1);
    EXPECT_EQ(collection.PopupVideoChannel(5, 2, descriptor, nullptr), 3);
    collection.CloseAllFrames();
    monitor.TakePosted();
}

}  // namespace live_frames_mediadeck_test
