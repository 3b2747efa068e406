// MediaDeck from the program folder, as the console finds it there: its
// players take an H.264 stream and its decoders AAC.
#include <gtest/gtest.h>

#include "console/live/MediaPlayerLibraries.h"
#include "console/live/tests/PluginTestSupport.h"
#include "core/io/IAudioDecoder.h"
#include "core/io/IMediaStreamPlayer.h"
#include "testing/MediaFixtures.h"
#include "testing/ProcessThreads.h"
#include "testing/RunTool.h"

TEST(Interop_ffmpeg, TheProgramFolderListsMediaDeckWhosePlayersPlayH264AndWhoseDecodersTakeAac)
{
    REQUIRE_TOOL("ffmpeg");
    CScratchFolder folder;
    CMediaFixture h264;
    ASSERT_TRUE(h264.MakeH264(folder.Native(), 50)) << h264.Error();

    CMediaPlayerLibraries libraries(WidePath(MEDIADECK_PROGRAM_FOLDER));
    const int iIndex = libraries.FindByName(L"MediaDeck");
    ASSERT_GE(iIndex, 0);
    const SMediaPlayerLibrary* pLibrary = libraries.Get(iIndex);
    EXPECT_EQ(pLibrary->path, WidePath(MEDIADECK_PROGRAM_FOLDER "mediadeck.mpl"));
    EXPECT_TRUE(pLibrary->bSupportsMultiplePlayers);
    ASSERT_NE(pLibrary->pfnCreateAudioDecoder, nullptr);

    IMediaStreamPlayer* pPlayer = pLibrary->CreatePlayer();
    ASSERT_NE(pPlayer, nullptr);
    pPlayer->AddRef();
    pPlayer->SetInputFormat(nullptr, "h264");
    ASSERT_TRUE(pPlayer->Start());
    const std::vector<SMediaFixtureFrame>& frames = h264.Frames();
    const int64_t llFirst = 1000000;
    for (const SMediaFixtureFrame& frame : frames)
        ASSERT_TRUE(pPlayer->Write(h264.Bytes().data() + frame.offset, static_cast<int>(frame.size),
                                   llFirst + static_cast<int64_t>(frame.qwTime)));
    // The decode thread reaches the written frames.
    EXPECT_TRUE(WaitForCondition([&] { return pPlayer->GetCurrentTimestamp() >= llFirst; }));
    // Stopped while playing, the player joins its thread before its module
    // may go.
    EXPECT_TRUE(pPlayer->Stop());
    pPlayer->Close();
    pPlayer->Release();

    const int iThreads = CountProcessThreads();
    IAudioDecoder* pDecoder = pLibrary->pfnCreateAudioDecoder("aac");
    ASSERT_NE(pDecoder, nullptr);
    pDecoder->AddRef();
    pDecoder->EndOfStream();
    pDecoder->Release();
    // The decoder's thread ends on its own after the end of its stream; the
    // module may go only after it.
    EXPECT_TRUE(WaitForCondition([&] { return CountProcessThreads() == iThreads; }));
}
