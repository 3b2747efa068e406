/*
 * Saves a small picture through SavePictureFile and checks both the refusals and the files
 * written. The refusals need no tools, while the Interop test has ffprobe and ffmpeg read the
 * files back from a scratch folder, so the result is judged by an independent reader.
 */
#include "plugins/mediadeck/playback/PictureFile.h"

#include <gtest/gtest.h>

#include "plugins/mediadeck/playback/tests/PictureTestSupport.h"

TEST(MediaDeckPictureFile, AnUnknownExtensionOrAnEmptyPictureSavesNothing)
{
    CScratchFolder folder;
    CTestPicture picture(32, 24);
    picture.Fill(128, 128, 128);
    EXPECT_FALSE(SavePictureFile(picture.Frame(), folder.Path(L"frame.tiff")));
    EXPECT_FALSE(SavePictureFile(picture.Frame(), folder.Path(L"frame")));
    AVFrame empty{};
    EXPECT_FALSE(SavePictureFile(empty, folder.Path(L"frame.bmp")));
    // The extension is matched without regard to case.
    EXPECT_TRUE(SavePictureFile(picture.Frame(), folder.Path(L"frame.BMP")));
}

// Every format is read by ffprobe at the decoded size, and the BMP holds
// ffmpeg's own conversion of the picture.
TEST(Interop_ffprobe, SavedFramesAreReadAtTheDecodedSizeAndTheBmpMatchesFfmpeg)
{
    REQUIRE_TOOL("ffprobe");
    REQUIRE_TOOL("ffmpeg");
    CScratchFolder folder;
    std::string rawPath;
    const std::string raw = MakeRawPicture(folder, "testsrc2", 352, 288, "yuv420p", &rawPath);
    // Line sizes of 384 and 192 exceed the 352 and 176 bytes of pixels, so a saver that took the
    // width for the line size would skew the picture.
    CTestPicture picture(352, 288, 384, 192);
    ASSERT_TRUE(picture.LoadRaw(raw));
    for (const SPictureFileKind& file : kPictureFileKinds) {
        SCOPED_TRACE(file.codec);
        ASSERT_TRUE(SavePictureFile(picture.Frame(), folder.Path(file.name)));
        EXPECT_EQ(ProbePictureFile(folder.Path(file.name)), std::string(file.codec) + ",352,288\n");
    }
    const std::string saved = RunFfmpegOutput("-i " + folder.Native() + "/frame.bmp -f rawvideo -pix_fmt bgr24 -");
    const std::string reference = ReferenceBgr(rawPath, 352, 288, "yuv420p", "scale=flags=bicubic");
    ASSERT_FALSE(reference.empty());
    EXPECT_GE(Psnr(saved, reference), 45.0);
}
