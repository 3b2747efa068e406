#include <gtest/gtest.h>

#include <algorithm>

#include "platform/ui/Image.h"
#include "plugins/mediadeck/tests/PlayerTestSupport.h"

namespace {

class MediaDeckPlayback : public testing::Test {
protected:
    void SetUp() override
    {
        m_hWnd = CreatePlayerWindow(m_windows, 160, 120);
        m_player = MakeRecordingPlayer();
        m_player->SetInputFormat(nullptr, "JPEG");
        m_player->SetVisualLocation(m_hWnd, 0, 0, 160, 120);
        m_blocks = EncodeTestFrames(AV_CODEC_ID_MJPEG, AV_PIX_FMT_YUVJ420P, 160, 120, 11);
        ASSERT_EQ(m_blocks.size(), 11u);
    }
    void TearDown() override
    {
        if (m_player)
            m_player->Stop();
    }

    CUiTestWindows m_windows;
    HWND m_hWnd = nullptr;
    CStickyPtr<CRecordingPlayer> m_player;
    std::vector<SPlayerBlock> m_blocks;
};

}  // namespace

TEST_F(MediaDeckPlayback, LiveModeWaitsTwentyMillisecondsPerPicture)
{
    m_player->SetOptions(1);
    ASSERT_TRUE(m_player->Start());
    ASSERT_TRUE(WriteBlocks(m_player.Get(), m_blocks));
    m_player->EndOfStream();
    ASSERT_TRUE(m_player->WaitForPictures(11));
    const std::vector<uint32_t> waits = m_player->Waits().Waits();
    EXPECT_GE(waits.size(), 11u);
    EXPECT_TRUE(std::all_of(waits.begin(), waits.end(), [](uint32_t w) { return w == 20; }));
    EXPECT_TRUE(m_player->Stop());
    EXPECT_EQ(m_player->GetStatus(), CMediaDeck::STATUS_STOPPED);
}

// A live H.264 stream that has sent only a few frames so far: the open
// path stops its analysis at the codec's parameters, so the frames are
// drawn as they come instead of once enough of them arrived to estimate a
// frame rate.
TEST(MediaDeckLiveOpen, TheFirstFramesOfALiveH264StreamAreDrawnAsTheyCome)
{
    const std::vector<SPlayerBlock> blocks = EncodeTestFrames(AV_CODEC_ID_H264, AV_PIX_FMT_YUV420P, 160, 120, 5);
    if (blocks.size() != 5u)
        GTEST_SKIP() << "no H.264 encoder in this FFmpeg";
    CUiTestWindows windows;
    const HWND hWnd = CreatePlayerWindow(windows, 160, 120);
    CStickyPtr<CRecordingPlayer> player = MakeRecordingPlayer();
    player->SetInputFormat(nullptr, "H264");
    player->SetOptions(1);
    player->SetVisualLocation(hWnd, 0, 0, 160, 120);
    ASSERT_TRUE(player->Start());
    ASSERT_TRUE(WriteBlocks(player.Get(), blocks));
    // No end of stream: the last frame waits for the next one to end it.
    EXPECT_TRUE(player->WaitForPictures(4));
    EXPECT_TRUE(player->Stop());
}

// Pause holds the loop until Resume; Stop ends a waiting loop.
TEST_F(MediaDeckPlayback, PauseHoldsTheLoopUntilResumeAndStopEndsIt)
{
    m_player->SetOptions(1);
    m_player->Waits().SetRealTime(true);
    ASSERT_TRUE(WriteBlocks(m_player.Get(), m_blocks));
    ASSERT_TRUE(m_player->Start());
    ASSERT_TRUE(m_player->WaitForPictures(2));
    ASSERT_TRUE(m_player->Pause());
    // A picture in progress may still be drawn; then nothing moves.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t paused = m_player->PictureCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(m_player->PictureCount(), paused);
    EXPECT_LT(paused, 10u);
    m_player->Resume();
    // The last frame waits for the next one to end it.
    ASSERT_TRUE(m_player->WaitForPictures(10));
    EXPECT_TRUE(m_player->Pause());
    EXPECT_TRUE(m_player->Stop());
    EXPECT_EQ(m_player->GetStatus(), CMediaDeck::STATUS_STOPPED);
}

// The demuxer's first reads wait for blocks through the same callback:
// Stop ends them, before a picture was ever drawn.
TEST_F(MediaDeckPlayback, StopEndsTheWaitOfTheFirstReads)
{
    ASSERT_TRUE(m_player->Start());
    ASSERT_TRUE(m_player->Write(m_blocks[0].data.data(), static_cast<int>(m_blocks[0].data.size()), 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(m_player->PictureCount(), 0u);
    EXPECT_TRUE(m_player->Stop());
    EXPECT_EQ(m_player->GetStatus(), CMediaDeck::STATUS_STOPPED);
}

// Running out of input keeps the thread: blocks written later are drawn.
TEST_F(MediaDeckPlayback, AtTheEndOfInputTheThreadTakesLaterBlocks)
{
    ASSERT_TRUE(m_player->Start());
    std::vector<SPlayerBlock> first(m_blocks.begin(), m_blocks.begin() + 5);
    ASSERT_TRUE(WriteBlocks(m_player.Get(), first));
    m_player->EndOfStream();
    ASSERT_TRUE(m_player->WaitForPictures(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(m_player->GetStatus(), CMediaDeck::STATUS_PLAYING);
    std::vector<SPlayerBlock> rest(m_blocks.begin() + 5, m_blocks.end());
    ASSERT_TRUE(WriteBlocks(m_player.Get(), rest));
    m_player->EndOfStream();
    EXPECT_TRUE(m_player->WaitForPictures(11));
}

TEST_F(MediaDeckPlayback, SavingBeforeTheFirstPictureFailsAndAfterItWritesTheFile)
{
    CScratchFolder folder;
    EXPECT_FALSE(m_player->SaveCurrentFrame(folder.Path(L"before.bmp").c_str()));
    ASSERT_TRUE(m_player->Start());
    EXPECT_FALSE(m_player->SaveCurrentFrame(folder.Path(L"started.bmp").c_str()));
    ASSERT_TRUE(WriteBlocks(m_player.Get(), m_blocks));
    m_player->EndOfStream();
    ASSERT_TRUE(m_player->WaitForPictures(11));
    EXPECT_TRUE(m_player->SaveCurrentFrame(folder.Path(L"after.bmp").c_str()));
    SUiImage image;
    ASSERT_TRUE(UiDecodeImage(folder.Native() + "/after.bmp", &image));
    EXPECT_EQ(image.width, 160);
    EXPECT_EQ(image.height, 120);
}

// A quarter turn of MJPEG's full-range pictures: the handler and
// GetVideoSize report the turned size.
TEST_F(MediaDeckPlayback, AQuarterTurnReportsTheTurnedSize)
{
    CSizeRecorder sizes;
    m_player->SetEventHandler(&sizes);
    m_player->SetRotation(90);
    int width = 0;
    int height = 0;
    m_player->GetVideoSize(&width, &height);
    EXPECT_EQ(width, -1);
    EXPECT_EQ(height, -1);
    m_player->SetVisualLocation(CreatePlayerWindow(m_windows, 120, 160), 0, 0, 120, 160);
    ASSERT_TRUE(m_player->Start());
    ASSERT_TRUE(WriteBlocks(m_player.Get(), m_blocks));
    m_player->EndOfStream();
    ASSERT_TRUE(m_player->WaitForPictures(11));
    m_player->GetVideoSize(&width, &height);
    EXPECT_EQ(width, 120);
    EXPECT_EQ(height, 160);
    EXPECT_EQ(sizes.Sizes(), (std::vector<std::pair<int, int>>{{120, 160}}));
    m_player->Stop();
    m_player->SetEventHandler(nullptr);
}

// Snapshots taken from another thread while the decode thread runs wait
// for it to be between packets.
TEST(MediaDeckSnapshotStress, SavingWhileDecodingWaitsBetweenPackets)
{
    CUiTestWindows windows;
    const HWND hWnd = CreatePlayerWindow(windows, 160, 120);
    CStickyPtr<CRecordingPlayer> player = MakeRecordingPlayer();
    player->KeepPictures(false);
    player->SetInputFormat(nullptr, "jpeg");
    player->SetVisualLocation(hWnd, 0, 0, 160, 120);
    const std::vector<SPlayerBlock> blocks = EncodeTestFrames(AV_CODEC_ID_MJPEG, AV_PIX_FMT_YUVJ420P, 160, 120, 60);
    ASSERT_TRUE(player->Start());
    CScratchFolder folder;
    std::atomic<bool> bDone{false};
    std::atomic<int> saved{0};
    std::thread saver([&] {
        while (!bDone.load())
            saved += player->SaveCurrentFrame(folder.Path(L"snapshot.png").c_str()) ? 1 : 0;
    });
    EXPECT_TRUE(WriteBlocks(player.Get(), blocks));
    player->EndOfStream();
    EXPECT_TRUE(player->WaitForPictures(60));
    bDone = true;
    saver.join();
    EXPECT_GT(saved.load(), 0);
    EXPECT_TRUE(player->Stop());
}
