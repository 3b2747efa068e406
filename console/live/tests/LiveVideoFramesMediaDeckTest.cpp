// Two popups of one channel over MediaDeck's real player: an ffmpeg-made
// H.264 stream, cut into fragments as a device sends them and fed from a
// network thread through the collection, is drawn whole in both.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "console/live/tests/LiveStreamTestSupport.h"
#include "console/live/LiveVideoFrame.h"
#include "console/live/LiveVideoFramesCollection.h"
#include "console/live/MediaPlayerLibraries.h"
#include "console/live/tests/FramesCollectionsTestSupport.h"
#include "console/live/tests/PluginTestSupport.h"
#include "console/live/tests/ViewerTestSupport.h"
#include "core/AutoDeleteObject.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/UiTestControls.h"
#include "platform/ui/Window.h"
#include "platform/ui/desktop/tests/OffscreenDesktop.h"
#include "platform/ui/tests/PicturePixels.h"
#include "plugins/mediadeck/MediaDeck.h"
#include "testing/MediaFixtures.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"
#include "testing/TestUserMonitor.h"

namespace live_frames_mediadeck_test {

// One second, as stream times are in microseconds. The packets carry this plus the fixture's frame
// time.
constexpr uint64_t kStreamStart = 1000000;

// MediaDeck's player that counts, per player in the order they were made,
// what it draws, and logs every frame written into any of them.
class CPopupMediaDeck : public CMediaDeck {
public:
    // Static and shared by all players, because the console takes a plain function to create them
    // and so has no way to pass a log in.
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
        // The number is the list's size before the new entry is added, all under one lock, so it
        // is also the index of the player's own counter: the first gets 0, the second 1.
        m_iIndex = static_cast<int>(Log().drawn.size());
        Log().drawn.push_back(0);
    }
    bool Write(const void* pData, int iSize, int64_t llTimestamp) override
    {
        {
            // The lock ends with this block, before the base class runs. The mutex is not
            // recursive and HandlePictureDrawn takes it too, so holding it over the base's Write
            // could deadlock.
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

// Returns a copy made under the lock, so callers can look at it while players go on drawing.
std::vector<int> Drawn()
{
    std::lock_guard<std::mutex> guard(CPopupMediaDeck::Log().mutex);
    return CPopupMediaDeck::Log().drawn;
}

// The stream as device 5 sends channel 2.
std::vector<SMediaPacket> ChannelPackets(const CMediaFixture& h264)
{
    return LiveChannelPackets(h264, 5, 2, kStreamStart);
}

// The names make up the popup's title, "Gate: Camera 3", and the format name tells the player what
// it will be fed.
SLiveStreamDescriptor H264Descriptor()
{
    SLiveStreamDescriptor descriptor;
    descriptor.iWidth = 160;
    descriptor.iHeight = 120;
    descriptor.iFrameRate = 25;
    descriptor.inputFormatName = "H264";
    descriptor.deviceName = L"Gate";
    descriptor.channelName = L"Camera 3";
    return descriptor;
}

TEST(Interop_popup_ffprobe, TwoPopupsOfAChannelDrawEveryFrameInKeyOrder)
{
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    UiStartBackend(true);
    CScratchFolder folder;
    CMediaFixture h264;
    ASSERT_TRUE(h264.MakeH264(folder.Native(), 10)) << h264.Error();
    // ffprobe decodes the file and counts its frames, so the expected number does not rest on the
    // fixture alone. Only the bare number is printed; atoi makes 0 of anything else, which fails
    // the check below.
    const SToolResult probe = RunTool("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                      "stream=nb_read_frames -of csv=p=0 '" + h264.Path() + "'", "");
    ASSERT_EQ(probe.exitCode, 0);
    const int iFrames = std::atoi(probe.output.c_str());
    ASSERT_EQ(iFrames, 10);
    const std::vector<SMediaPacket> packets = ChannelPackets(h264);

    SLiveFramesConsole console(&CPopupMediaDeck::Create);
    CLiveVideoFramesCollection& collection = console.collection;
    const SLiveStreamDescriptor descriptor = H264Descriptor();
    EXPECT_EQ(collection.PopupVideoChannel(5, 2, descriptor, nullptr), 1);
    // The same channel again gets a second popup with a key of its own, instead of bringing the
    // first one back.
    EXPECT_EQ(collection.PopupVideoChannel(5, 2, descriptor, nullptr), 2);

    // Each packet is handed in once; the collection passes it on to both popups.
    SendAtStreamPace(collection, packets, kStreamStart);
    EXPECT_TRUE(WaitForCondition([&] {
        const std::vector<int> drawn = Drawn();
        return drawn.size() == 2 && drawn[0] >= iFrames && drawn[1] >= iFrames;
    }));
    // The wait above ends as soon as both counts are reached. The pause gives a surplus picture
    // time to appear, so that the exact comparison would notice it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Drawn(), std::vector<int>({iFrames, iFrames}));
    // Each frame went whole to the first key's player, then the second's.
    std::vector<std::pair<int, int64_t>> expected;
    for (const SMediaFixtureFrame& frame : h264.Frames())
        for (int iPlayer : {0, 1})
            expected.emplace_back(iPlayer, static_cast<int64_t>(kStreamStart + frame.qwTime));
    // The stream ends with its first frame sent once more under a later time. It is written to
    // both players but not drawn, so 22 writes are expected against 10 pictures in each player.
    for (int iPlayer : {0, 1})
        expected.emplace_back(iPlayer, static_cast<int64_t>(packets.back().qwTimestamp));
    {
        std::lock_guard<std::mutex> guard(CPopupMediaDeck::Log().mutex);
        EXPECT_EQ(CPopupMediaDeck::Log().written, expected);
    }

    collection.CloseFrame(1);
    // Keys are not used again: with 1 closed and 2 still open, the next popup gets 3.
    EXPECT_EQ(collection.PopupVideoChannel(5, 2, descriptor, nullptr), 3);
}

// On real widgets off screen the popup's grab shows the live picture in
// its pane, and no window is called off its thread.
TEST(Interop_ffmpeg, APopupOnRealWidgetsShowsTheLivePicture)
{
    REQUIRE_TOOL("ffmpeg");
    CScratchFolder scratch;
    if (!StartOffscreenDesktop(scratch.Native()))
        GTEST_SKIP() << "no desktop backend";
    {
        // This block ends before UiStopBackend, so the console and its windows are destroyed while
        // the backend still runs.
        CForeignWindowCalls foreignCalls;
        CMediaFixture h264;
        ASSERT_TRUE(h264.MakeH264(scratch.Native(), 10)) << h264.Error();
        SLiveFramesConsole console(&CPopupMediaDeck::Create);
        ShowWindow(console.monitor.GetMainWindow(), SW_SHOW);
        CLiveVideoFramesCollection& collection = console.collection;
        SLiveStreamDescriptor descriptor = H264Descriptor();
        descriptor.iWidth = 320;
        descriptor.iHeight = 240;
        const int iKey = collection.PopupVideoChannel(5, 2, descriptor, nullptr);
        CLiveVideoFrame* pFrame = collection.FindFrame(iKey);
        const HWND hWnd = pFrame->GetWindow();
        ASSERT_NE(hWnd, nullptr);
        // Window messages are handled on the test's thread, so every wait below has to pump, or
        // the popup would not paint while packets arrive from the network thread.
        auto pump = [] { UiTestPump(); };
        SendAtStreamPace(collection, ChannelPackets(h264), kStreamStart, pump);
        EXPECT_TRUE(WaitForCondition([] { return !Drawn().empty() && Drawn()[0] >= 10; }, pump));
        const std::string shot = scratch.Native() + "/live-popup.png";
        SUiImage image;
        // The picture area: lit and many-coloured, as the test pattern is.
        int iLit = 0;
        int iSamples = 0;
        std::set<int> colours;
        EXPECT_TRUE(WaitForCondition([&] {
            pump();
            if (!GrabPicture(hWnd, shot, &image))
                return false;
            // Counted afresh for each grab, so that neither the result nor the failure message
            // mixes several pictures.
            iLit = iSamples = 0;
            colours.clear();
            for (int y = 8; y < image.height - 8; y += 8) {
                // One pixel in 8 each way, with an 8-pixel margin left out. A grab of 320 x 240
                // would give 38 x 28 = 1064 samples.
                for (int x = 8; x < image.width - 8; x += 8) {
                    const SRgb shown = PixelOf(image, x, y);
                    ++iSamples;
                    // Lit means that the three channels add up to more than 30, so near-black such
                    // as 10, 10, 10 does not count.
                    iLit += shown.r + shown.g + shown.b > 30 ? 1 : 0;
                    // Each channel is cut to 4 levels, giving 64 coarse colours, so slight coding
                    // noise rarely counts as a new one. The colour 200, 100, 30 becomes 3 * 16 + 1
                    // * 4 + 0 = 52.
                    colours.insert((shown.r / 64) * 16 + (shown.g / 64) * 4 + shown.b / 64);
                }
            }
            // Brightness alone would accept a plain light pane, and colours alone a mostly black
            // one, so both are asked for.
            return iLit > iSamples / 2 && colours.size() >= 6;
        })) << iLit << " of " << iSamples << " lit, " << colours.size() << " colours";
        // With the variable set to a path, the last grab is copied there for a look, whether the
        // check passed or not.
        if (const char* szKeep = std::getenv("CORVANE_KEEP_POPUP_SHOT"))
            RunTool("cp '" + shot + "' '" + szKeep + "'", "");
        EXPECT_EQ(GetWindowText(hWnd), L"Gate: Camera 3");
        collection.CloseAllFrames();
        EXPECT_FALSE(IsWindow(hWnd));
        // A few more rounds let messages left over from closing run, so that calls they make are
        // in the list checked next.
        for (int i = 0; i < 5; ++i)
            pump();
        EXPECT_EQ(CForeignWindowCalls::Calls(), std::vector<std::string>{});
    }
    UiStopBackend();
}

}  // namespace live_frames_mediadeck_test
