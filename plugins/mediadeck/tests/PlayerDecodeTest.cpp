/*
 * Plays clips made with ffmpeg through a recording player and compares what it draws, sounds and
 * saves with ffmpeg's own decode of the same file. Each test encodes a test pattern into a scratch
 * folder, takes the reference from ffmpeg, feeds the file to the player in blocks and waits for
 * the expected number of pictures. Pictures are compared by PSNR, which leaves room for small
 * rounding differences, and sound sample by sample. PlayFrames does the playing for the video-only
 * clips; the FLV test has its own sequence because it also needs a sound device and real time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/audio/VirtualAudio.h"
#include "platform/audio/WaveApi.h"
#include "plugins/mediadeck/tests/PlayerTestSupport.h"

namespace {

// Single quotes keep spaces and other shell characters literal; the path itself must not contain
// one.
std::string Quoted(const std::string& path)
{
    return "'" + path + "'";
}

// Has ffprobe decode the first video stream and count its frames, printed as a bare number such as
// "12". A failed run gives -1 and output that is no number gives 0, so callers check for more than
// zero.
int CountFrames(const std::string& path)
{
    const SToolResult result = RunTool("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " +
                                           Quoted(path),
                                       "");
    return result.exitCode == 0 ? std::atoi(result.output.c_str()) : -1;
}

// ffmpeg's own decode of the file's video as BGR24 pictures.
std::vector<std::string> FfmpegPictures(const std::string& path, int32_t width, int32_t height, const std::string& filters = "")
{
    // The width and height are those after the filters: a 640x480 clip with a transpose is cut up
    // as 480x640.
    const std::string all = RunFfmpegOutput("-i " + Quoted(path) + (filters.empty() ? "" : " -vf " + filters) +
                                            " -f rawvideo -pix_fmt bgr24 -");
    // Three bytes per pixel without row padding: 320x240 makes 230,400 bytes a picture.
    const size_t size = static_cast<size_t>(width) * height * 3;
    std::vector<std::string> pictures;
    // A size of zero would never advance, hence the check; an incomplete picture at the end is
    // left out.
    for (size_t at = 0; size > 0 && at + size <= all.size(); at += size)
        pictures.push_back(all.substr(at, size));
    return pictures;
}

// Plays the file's frames, one block each, into a window of the size, and
// waits for the count of pictures.
CStickyPtr<CRecordingPlayer> PlayFrames(CUiTestWindows& windows, const std::string& path, const char* szFormat,
                                        int32_t width, int32_t height, size_t expected, int iRotation = 0)
{
    // Format, rotation and window are set before Start, and the blocks follow it.
    CStickyPtr<CRecordingPlayer> player = MakeRecordingPlayer();
    player->SetInputFormat(nullptr, szFormat);
    player->SetRotation(iRotation);
    player->SetVisualLocation(CreatePlayerWindow(windows, width, height), 0, 0, width, height);
    const std::vector<SPlayerBlock> blocks = ReadFileBlocks(path);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return the player.
    EXPECT_FALSE(blocks.empty());
    EXPECT_TRUE(player->Start());
    EXPECT_TRUE(WriteBlocks(player.Get(), blocks));
    player->EndOfStream();
    EXPECT_TRUE(player->WaitForPictures(expected));
    // Nothing more comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The player comes back still started, so the caller can read its pictures or save the current
    // one before calling Stop. A surplus picture drawn during the pause shows up in the caller's
    // count.
    return player;
}

}  // namespace

// Every codec the console names, one block per frame: each picture drawn
// at the picture's size is ffmpeg's own decode, and every frame is drawn.
TEST(Interop_ffmpeg_player, EveryCodecsPicturesMatchFfmpegsDecodeAndAllAreDrawn)
{
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    CScratchFolder folder;
    CUiTestWindows windows;
    struct SCase {
        const char* szFormat;
        const char* szFile;
        const char* szEncoder;
    };
    const SCase cases[] = {
        {"H264", "clip.h264", "-c:v libx264 -pix_fmt yuv420p"},
        {"HEVC", "clip.hevc", "-c:v libx265 -pix_fmt yuv420p -x265-params log-level=error"},
        {"JPEG", "clip.mjpeg", "-c:v mjpeg -pix_fmt yuvj420p -q:v 3 -f mjpeg"},
        {"VP8", "clip-vp8.ivf", "-c:v libvpx -b:v 2M"},
        {"VP9", "clip-vp9.ivf", "-c:v libvpx-vp9 -b:v 2M"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szFormat);
        const std::string path = folder.Native() + "/" + c.szFile;
        RunFfmpegOutput("-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 12 " + std::string(c.szEncoder) + " -y " + Quoted(path));
        const int frames = CountFrames(path);
        ASSERT_GT(frames, 0);
        const std::vector<std::string> reference = FfmpegPictures(path, 320, 240);
        // Two separate counts of the same clip have to agree before either serves as the
        // reference.
        ASSERT_EQ(reference.size(), static_cast<size_t>(frames));
        // The window has the clip's size, so no scaling blurs the comparison.
        CStickyPtr<CRecordingPlayer> player = PlayFrames(windows, path, c.szFormat, 320, 240, static_cast<size_t>(frames));
        const std::vector<std::string> pictures = player->Pictures();
        EXPECT_EQ(pictures.size(), static_cast<size_t>(frames));
        // Bounded by the shorter list, since the count check above lets the test go on after a
        // mismatch. By the usual formula for 8-bit samples, 45 dB is a mean squared error of about
        // 2.
        for (size_t i = 0; i < std::min(pictures.size(), reference.size()); ++i)
            EXPECT_GE(Psnr(pictures[i], reference[i]), 45.0) << "picture " << i;
        EXPECT_TRUE(player->Stop());
    }
}

// A quarter turn of an MJPEG stream is ffmpeg's transpose, at the turned size.
TEST(Interop_ffmpeg_player, ATurnedMjpegStreamIsFfmpegsTranspose)
{
    REQUIRE_TOOL("ffmpeg");
    CScratchFolder folder;
    CUiTestWindows windows;
    const std::string path = folder.Native() + "/turned.mjpeg";
    RunFfmpegOutput("-f lavfi -i testsrc2=size=640x480:rate=25 -frames:v 3 -c:v mjpeg -pix_fmt yuvj420p -q:v 2 -f mjpeg -y " + Quoted(path));
    // transpose=1 is a quarter turn clockwise, matching the rotation of 90 given to the player.
    const std::vector<std::string> reference = FfmpegPictures(path, 480, 640, "transpose=1");
    ASSERT_EQ(reference.size(), 3u);
    CStickyPtr<CRecordingPlayer> player = PlayFrames(windows, path, "JPEG", 480, 640, 3, 90);
    // Starts at zero, so a size that is never filled in fails the checks below.
    int width = 0;
    int height = 0;
    player->GetVideoSize(&width, &height);
    EXPECT_EQ(width, 480);
    EXPECT_EQ(height, 640);
    const std::vector<std::string> pictures = player->Pictures();
    // Must stop the test on failure, as the loop below indexes three pictures.
    ASSERT_EQ(pictures.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_GE(Psnr(pictures[i], reference[i]), 40.0) << "picture " << i;
    EXPECT_TRUE(player->Stop());
}

// An FLV with H.264 and AAC: the sound reaches the virtual output as
// ffmpeg decodes it, and every picture is drawn.
TEST(Interop_ffmpeg_player, AnFlvsSoundPlaysAsFfmpegDecodesItWhileEveryPictureIsDrawn)
{
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    CScratchFolder folder;
    CUiTestWindows windows;
    const std::string path = folder.Native() + "/clip.flv";
    RunFfmpegOutput("-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 "
                    "-c:v libx264 -pix_fmt yuv420p -c:a aac -ac 2 -y " + Quoted(path));
    const int frames = CountFrames(path);
    ASSERT_GT(frames, 0);
    const std::string expected = RunFfmpegOutput("-i " + Quoted(path) + " -f s16le -ac 2 -");
    // Two seconds of 16-bit stereo at 44,100 Hz are about 352,800 bytes; the much lower bound only
    // shows that there is real sound to compare.
    ASSERT_GT(expected.size(), 100000u);

    // Shared with the virtual device, so the test can still read the sound after the device has
    // been reset.
    auto pSink = std::make_shared<CAudioMemory>();
    // The sink has to be in place before the output device is looked up by name and handed to the
    // player.
    AudioSetVirtualSink({SVirtualAudioSink::EKind::Memory, "", pSink});
    const UINT uDevice = AudioFindOutputDevice(kVirtualOutputName);
    ASSERT_NE(uDevice, WAVE_MAPPER);

    CStickyPtr<CRecordingPlayer> player = MakeRecordingPlayer();
    // Here the pictures are only counted; their content is not compared.
    player->KeepPictures(false);
    // Sound is paced by the output's real clock.
    player->Waits().SetRealTime(true);
    player->SetInputFormat(nullptr, "FLV");
    player->SetAudioDeviceID(static_cast<int>(uDevice));
    player->SetVisualLocation(CreatePlayerWindow(windows, 160, 120), 0, 0, 160, 120);
    ASSERT_TRUE(player->Start());
    // The container's bytes in blocks of any size.
    std::vector<uint8_t> bytes;
    {
        FILE* pFile = std::fopen(path.c_str(), "rb");
        ASSERT_NE(pFile, nullptr);
        uint8_t chunk[65536];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof(chunk), pFile)) > 0)
            bytes.insert(bytes.end(), chunk, chunk + n);
        std::fclose(pFile);
    }
    std::vector<SPlayerBlock> blocks;
    // Cuts the file without regard to the container's structure, so the player has to join the
    // pieces itself. A file of 16,000 bytes gives blocks of 7,000, 7,000 and 2,000.
    for (size_t at = 0; at < bytes.size(); at += 7000) {
        SPlayerBlock block;
        block.data.assign(bytes.begin() + static_cast<ptrdiff_t>(at), bytes.begin() + static_cast<ptrdiff_t>(std::min(at + 7000, bytes.size())));
        blocks.push_back(std::move(block));
    }
    ASSERT_TRUE(WriteBlocks(player.Get(), blocks));
    player->EndOfStream();
    EXPECT_TRUE(player->WaitForPictures(static_cast<size_t>(frames)));
    // Gives the sound up to 30 seconds (3,000 waits of 10 ms) to arrive. Running out is no failure
    // here; the length check below decides.
    for (int i = 0; i < 3000 && pSink->Size() < expected.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(player->Stop());
    // Counted after Stop, so that pictures beyond the expected number are noticed too.
    EXPECT_EQ(player->PictureCount(), static_cast<size_t>(frames));
    AudioResetVirtualDevices();

    // The played sound may start later than ffmpeg's by some silence: align
    // on the first sample that is not silent, then compare.
    const std::vector<uint8_t> played = pSink->Bytes();
    // Gives the byte offset of the first 16-bit sample louder than 64 either way, rounded down to
    // a whole stereo frame of four bytes: a find at byte 10 gives 8. Without the rounding, left
    // could be compared with right. For whole frames of nothing but silence the offset is the full
    // size, which the check on leadPlayed catches.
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
    const size_t leadPlayed = firstSound(played.data(), played.size());
    const size_t leadExpected = firstSound(reinterpret_cast<const uint8_t*>(expected.data()), expected.size());
    ASSERT_LT(leadPlayed, played.size());
    const size_t common = std::min(played.size() - leadPlayed, expected.size() - leadExpected);
    // Up to a tenth of the sound may be missing at the end: of 350,000 expected bytes, 315,000
    // must have been played.
    EXPECT_GE(common, (expected.size() - leadExpected) * 9 / 10);
    int worst = 0;
    for (size_t i = 0; i + 1 < common; i += 2) {
        int16_t a;
        int16_t b;
        std::memcpy(&a, played.data() + leadPlayed + i, 2);
        std::memcpy(&b, expected.data() + leadExpected + i, 2);
        // Both samples are widened to int before the subtraction, so even opposite extremes do not
        // overflow.
        worst = std::max(worst, std::abs(a - b));
    }
    // One step of a 16-bit sample is allowed for rounding.
    EXPECT_LE(worst, 1);
}

// The current picture saved in every format is read by ffprobe at the
// decoded size, and the BMP is ffmpeg's last picture.
TEST(Interop_ffprobe_player, SavedPicturesAreReadAtTheDecodedSizeAndTheBmpIsFfmpegsPicture)
{
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    CScratchFolder folder;
    CUiTestWindows windows;
    const std::string path = folder.Native() + "/clip.h264";
    RunFfmpegOutput("-f lavfi -i testsrc2=size=352x288:rate=25 -frames:v 5 -c:v libx264 -pix_fmt yuv420p -y " + Quoted(path));
    const std::vector<std::string> reference = FfmpegPictures(path, 352, 288);
    ASSERT_EQ(reference.size(), 5u);
    // Drawn into a smaller window, with a turn: the file keeps the decoded size.
    CStickyPtr<CRecordingPlayer> player = PlayFrames(windows, path, "h264", 200, 100, 5, 90);
    for (const SPictureFileKind& file : kPictureFileKinds) {
        SCOPED_TRACE(file.codec);
        ASSERT_TRUE(player->SaveCurrentFrame(folder.Path(file.name).c_str()));
        // The size must be neither the window's 200x100 nor the turned 288x352.
        EXPECT_EQ(ProbePictureFile(folder.Path(file.name)), std::string(file.codec) + ",352,288\n");
    }
    const std::string saved = RunFfmpegOutput("-i " + Quoted(folder.Native() + "/frame.bmp") + " -f rawvideo -pix_fmt bgr24 -");
    // All five frames have been played by now, so the current picture is the last of the
    // reference, and it is compared unturned.
    EXPECT_GE(Psnr(saved, reference.back()), 45.0);
    EXPECT_TRUE(player->Stop());
}
