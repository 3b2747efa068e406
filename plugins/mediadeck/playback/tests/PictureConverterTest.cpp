/*
 * Checks the path from a decoded picture to the window's bitmap: turning the planes, converting
 * colours with and without swscale, separating fields, letterboxing and reporting sizes. Patterned
 * or flat pictures are used where the exact place or colour of a pixel can be worked out. The last
 * two tests compare whole pictures with the ffmpeg tool's output by signal-to-noise ratio, since
 * the two need not agree to the last bit. Bitmaps are read top-down, three bytes a pixel in the
 * order blue, green, red.
 */
#include "plugins/mediadeck/playback/PictureConverter.h"

#include <gtest/gtest.h>

#include <cstring>

#include "plugins/mediadeck/playback/Bt601Conversion.h"
#include "plugins/mediadeck/playback/PictureRotator.h"
#include "plugins/mediadeck/playback/tests/PictureTestSupport.h"

namespace {

// A sample value that differs between neighbouring rows and columns.
uint8_t PatternSample(int plane, int32_t row, int32_t column)
{
    // The sum wraps at 256, but steps of 7, 13 and 50 still tell neighbours and planes apart.
    // Plane 1, row 2, column 3 gives 14 + 39 + 50 = 103.
    return static_cast<uint8_t>(row * 7 + column * 13 + plane * 50);
}

void FillPattern(CTestPicture& picture)
{
    // The loop runs over the full line, padding included. The padding continues the pattern, so a
    // turn that took the line size for the width would put wrong values into the picture.
    for (int i = 0; i < 3; ++i)
        for (int32_t r = 0; r < picture.Rows(i); ++r)
            for (int32_t c = 0; c < picture.Line(i); ++c)
                picture.Plane(i)[static_cast<size_t>(r) * picture.Line(i) + c] = PatternSample(i, r, c);
}

// Keeps the sizes a converter reports, in order. The handler holds a pointer to this log, so the
// log must stay in place for as long as the handler may be called.
struct SSizeLog {
    std::vector<std::pair<int32_t, int32_t>> sizes;
    CPictureConverter::SizeHandler Handler()
    {
        return [this](int32_t w, int32_t h) { sizes.emplace_back(w, h); };
    }
};

}  // namespace

// Half a turn of a 704-wide picture whose chroma lines are padded to 384
// bytes (as decoders give them): every plane lands where the turn puts it,
// and nothing is read or written outside the planes or the scratch block.
TEST(MediaDeckRotation, HalfATurnWithPaddedChromaLinesStaysInsideItsPlanes)
{
    // Each chroma row holds 352 samples in a line of 384 bytes, which leaves 32 bytes of padding.
    CTestPicture picture(704, 576, 704, 384);
    FillPattern(picture);
    uint8_t* apPlanes[3] = {picture.Plane(0), picture.Plane(1), picture.Plane(2)};
    int aLines[3] = {704, 384, 384};
    CPictureRotator rotator;
    // On success the plane pointers lead into the rotator's scratch block, so the rotator must
    // outlive the checks below.
    ASSERT_TRUE(rotator.RotateYUV420P(apPlanes, aLines, 704, 576, 2));
    EXPECT_EQ(aLines[0], 704);
    EXPECT_EQ(aLines[1], 384);
    EXPECT_EQ(aLines[2], 384);
    for (int i = 0; i < 3; ++i) {
        const int32_t rows = picture.Rows(i);
        const int32_t columns = picture.Columns(i);
        // Mismatches are counted and checked once per plane, so a broken turn gives one failure
        // instead of one for each sample.
        int wrong = 0;
        // Row and column are both mirrored within the picture, not the line: the first chroma
        // sample must land in row 287, column 351, just before the padding.
        for (int32_t r = 0; r < rows; ++r)
            for (int32_t c = 0; c < columns; ++c)
                wrong += apPlanes[i][static_cast<size_t>(rows - 1 - r) * aLines[i] + (columns - 1 - c)] != PatternSample(i, r, c);
        EXPECT_EQ(wrong, 0) << "plane " << i;
    }
}

TEST(MediaDeckRotation, QuarterTurnsMoveEverySampleAndSwapTheSides)
{
    for (int32_t turns : {1, 3}) {
        SCOPED_TRACE(turns);
        // The chroma planes are 17x11 here, so odd sides are turned as well, and both line sizes
        // are larger than the widths.
        CTestPicture picture(34, 22, 48, 32);
        FillPattern(picture);
        uint8_t* apPlanes[3] = {picture.Plane(0), picture.Plane(1), picture.Plane(2)};
        int aLines[3] = {48, 32, 32};
        CPictureRotator rotator;
        ASSERT_TRUE(rotator.RotateYUV420P(apPlanes, aLines, 34, 22, turns));
        for (int i = 0; i < 3; ++i) {
            const int32_t rows = picture.Rows(i);
            const int32_t columns = picture.Columns(i);
            // The source's rows have become columns, so a line must hold at least that many
            // samples; how much padding follows is left open.
            EXPECT_GE(aLines[i], rows);
            int wrong = 0;
            for (int32_t r = 0; r < rows; ++r)
                for (int32_t c = 0; c < columns; ++c) {
                    // The first luma sample of the 34x22 picture goes to row 0, column 21 for one
                    // turn, the top right, and to row 33, column 0 for three, the bottom left.
                    const int32_t destRow = turns == 1 ? c : columns - 1 - c;
                    const int32_t destColumn = turns == 1 ? rows - 1 - r : r;
                    wrong += apPlanes[i][static_cast<size_t>(destRow) * aLines[i] + destColumn] != PatternSample(i, r, c);
                }
            EXPECT_EQ(wrong, 0) << "plane " << i;
        }
    }
    CTestPicture picture(16, 16);
    uint8_t* apPlanes[3] = {picture.Plane(0), picture.Plane(1), picture.Plane(2)};
    int aLines[3] = {16, 8, 8};
    CPictureRotator rotator;
    // False also means that there was nothing to turn; the caller's planes remain the picture to
    // use.
    EXPECT_FALSE(rotator.RotateYUV420P(apPlanes, aLines, 16, 16, 0));
    // Lines shorter than the picture's width are refused, not read.
    int aShort[3] = {16, 4, 8};
    // The second plane needs 8 columns but has a line of 4. All planes are checked before the
    // first is turned, so the pointers must still be the caller's own.
    EXPECT_FALSE(rotator.RotateYUV420P(apPlanes, aShort, 16, 16, 1));
    EXPECT_EQ(apPlanes[0], picture.Plane(0));
}

TEST(MediaDeckFallback, Bt601TableOfSamplesToBlueGreenRed)
{
    struct SCase {
        int y, u, v;
        uint8_t b, g, r;
    };
    // Each row gives Y, U, V and then blue, green, red. With all samples at 0, blue and red clamp
    // to 0, but low U and V raise green, which ends at 135.
    const SCase cases[] = {
        {16, 128, 128, 0, 0, 0},         // black
        {235, 128, 128, 255, 255, 255},  // white
        {126, 128, 128, 128, 128, 128},  // mid grey
        {81, 90, 240, 0, 0, 255},        // red
        {145, 54, 34, 1, 255, 0},        // green
        {41, 240, 110, 255, 0, 0},       // blue
        {0, 0, 0, 0, 135, 0},            // below the range: clamped
        {255, 255, 255, 255, 125, 255},  // above it
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "YUV " << c.y << " " << c.u << " " << c.v);
        const SBgrPixel pixel = ConvertBt601Pixel(c.y, c.u, c.v);
        // The values must match exactly, so even a change in rounding shows, as in the blue of 1
        // in the green row.
        EXPECT_EQ(pixel.blue, c.b);
        EXPECT_EQ(pixel.green, c.g);
        EXPECT_EQ(pixel.red, c.r);
    }
}

// Without a scaler a 320x240 picture is drawn unscaled into the top left
// of a 640x480 client area; the rest is black and nothing beyond the
// picture's planes is read.
TEST(MediaDeckFallback, ASmallerPictureFillsItsCornerAndTheRestIsBlack)
{
    CTestPicture picture(320, 240);
    picture.Fill(81, 90, 240);
    CDibBitmap bitmap;
    ASSERT_TRUE(bitmap.SetSize(640, 480));
    // The bitmap starts with a value that is neither black nor red, so the black area has to be
    // written by the converter.
    std::memset(bitmap.Bits(), 0xAB, bitmap.Header().biSizeImage);
    CPictureConverter converter;
    converter.DisableScalerForTesting();
    converter.Transform(picture.Frame(), 0, false, bitmap, nullptr);
    EXPECT_FALSE(converter.HasScaler());
    int red = 0;
    int black = 0;
    for (int32_t y = 0; y < 480; ++y)
        for (int32_t x = 0; x < 640; ++x) {
            const uint8_t* p = bitmap.TopDownRow(y) + 3 * x;
            const bool inside = x < 320 && y < 240;
            // Red is 0, 0, 255 in the bitmap's byte order. Adding the conditions counts the right
            // pixels: 76800 inside the picture and 230400 around it.
            red += inside && p[0] == 0 && p[1] == 0 && p[2] == 255;
            black += !inside && p[0] == 0 && p[1] == 0 && p[2] == 0;
        }
    EXPECT_EQ(red, 320 * 240);
    EXPECT_EQ(black, 640 * 480 - 320 * 240);
    // A layout the conversion does not know leaves the bitmap black.
    CTestPicture other(320, 240, 0, 0, AV_PIX_FMT_YUV422P);
    // The picture is white and the bitmap still holds the red corner, so an all-black result shows
    // both that nothing was converted and that the old picture was cleared.
    other.Fill(235, 128, 128);
    converter.Transform(other.Frame(), 0, false, bitmap, nullptr);
    EXPECT_EQ(BitmapArea(bitmap, 0, 0, 640, 480), std::string(640 * 480 * 3, '\0'));
}

// The two fields of an interlaced picture are scaled apart into alternate
// rows: a white top field and a black bottom field stay white and black
// lines when the picture is stretched to twice its height. A progressive
// picture builds another scaler.
TEST(MediaDeckFields, FieldsLandInAlternateRowsAndProgressiveRebuildsTheScaler)
{
    CTestPicture picture(64, 64);
    picture.Fill(0, 128, 128);
    // Even rows belong to the top field and are white, odd rows are black. Neutral chroma keeps
    // both free of colour.
    for (int32_t r = 0; r < 64; ++r)
        std::memset(picture.Plane(0) + static_cast<size_t>(r) * 64, r % 2 == 0 ? 235 : 16, 64);
    picture.Frame().interlaced_frame = 1;
    picture.Frame().top_field_first = 1;
    CDibBitmap bitmap;
    // At twice the height each field of 32 rows fills 64 of the 128 rows. Scaling the frame as a
    // whole would mix the fields into grey.
    ASSERT_TRUE(bitmap.SetSize(64, 128));
    CPictureConverter converter;
    converter.Transform(picture.Frame(), 0, false, bitmap, nullptr);
    ASSERT_TRUE(converter.HasScaler());
    EXPECT_EQ(converter.ScalerBuilds(), 1);
    int wrong = 0;
    for (int32_t y = 0; y < 128; ++y)
        for (int32_t x = 0; x < 64; ++x) {
            const uint8_t* p = bitmap.TopDownRow(y) + 3 * x;
            const bool white = y % 2 == 0;
            // Scaling and conversion may be off by up to 8 levels from pure white or black.
            wrong += white ? (p[0] < 247 || p[1] < 247 || p[2] < 247) : (p[0] > 8 || p[1] > 8 || p[2] > 8);
        }
    EXPECT_EQ(wrong, 0);
    // The same kind of picture again must reuse the scaler, so the count stays at 1.
    converter.Transform(picture.Frame(), 0, false, bitmap, nullptr);
    EXPECT_EQ(converter.ScalerBuilds(), 1);
    picture.Frame().interlaced_frame = 0;
    converter.Transform(picture.Frame(), 0, false, bitmap, nullptr);
    EXPECT_EQ(converter.ScalerBuilds(), 2);
}

TEST(MediaDeckConverter, SizesAreToldOnChangeAndOtherLayoutsAreNotTurned)
{
    CDibBitmap bitmap;
    ASSERT_TRUE(bitmap.SetSize(320, 240));
    CPictureConverter converter;
    SSizeLog log;
    // -1 stands for no picture seen yet.
    EXPECT_EQ(converter.VideoWidth(), -1);
    EXPECT_EQ(converter.VideoHeight(), -1);
    CTestPicture picture(64, 48);
    picture.Fill(128, 128, 128);
    converter.Transform(picture.Frame(), 1, false, bitmap, log.Handler());
    // The second call has the same turned size, so the handler must not be called again.
    converter.Transform(picture.Frame(), 1, false, bitmap, log.Handler());
    EXPECT_EQ(converter.VideoWidth(), 48);
    EXPECT_EQ(converter.VideoHeight(), 64);
    // MJPEG's full-range layout is turned like the other 4:2:0 one.
    CTestPicture jpeg(64, 48, 0, 0, AV_PIX_FMT_YUVJ420P);
    jpeg.Fill(128, 128, 128);
    converter.Transform(jpeg.Frame(), 1, false, bitmap, log.Handler());
    CTestPicture planar422(64, 48, 0, 0, AV_PIX_FMT_YUV422P);
    planar422.Fill(128, 128, 128);
    converter.Transform(planar422.Frame(), 1, false, bitmap, log.Handler());
    // One turn was asked for, but a 4:2:2 picture keeps its orientation, so its sides are not
    // swapped.
    EXPECT_EQ(converter.VideoWidth(), 64);
    EXPECT_EQ(converter.VideoHeight(), 48);
    // Four pictures leave two entries, since a size is told only when it differs from the one
    // before.
    const std::vector<std::pair<int32_t, int32_t>> expected = {{48, 64}, {64, 48}};
    EXPECT_EQ(log.sizes, expected);
    // An empty client area converts nothing and tells nothing.
    CDibBitmap empty;
    CPictureConverter fresh;
    // The bitmap was never given a size, which stands for an empty client area. The log is the one
    // used above, so it must still have its two entries.
    fresh.Transform(picture.Frame(), 0, false, empty, log.Handler());
    EXPECT_EQ(fresh.VideoWidth(), -1);
    EXPECT_EQ(log.sizes.size(), 2u);
}

// The picture area against ffmpeg's own bicubic scaler, and the black
// bands of the letterbox probed on the bitmap.
TEST(Interop_ffmpeg, ScaledAndLetterboxedPicturesMatchFfmpegsScaler)
{
    REQUIRE_TOOL("ffmpeg");
    CScratchFolder folder;
    struct SCase {
        int32_t width, height, clientWidth, clientHeight;
        bool bKeep;
        int32_t left, top, areaWidth, areaHeight;
    };
    // 640x480 in 400x400 keeps 4:3 as 400x300, with 50 rows above. 1920x480 is 4:1, taken as 2:1,
    // so 300 rows give 600 columns with 100 on each side. The last case stretches to the whole
    // client area.
    const SCase cases[] = {
        {640, 480, 400, 400, true, 0, 50, 400, 300},
        {1920, 480, 800, 300, true, 100, 0, 600, 300},
        {640, 480, 400, 400, false, 0, 0, 400, 400},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " in " << c.clientWidth << "x" << c.clientHeight);
        std::string rawPath;
        const std::string raw = MakeRawPicture(folder, "testsrc2", c.width, c.height, "yuv420p", &rawPath);
        CTestPicture picture(c.width, c.height, (c.width + 63) & ~63, ((c.width / 2) + 63) & ~63);
        ASSERT_TRUE(picture.LoadRaw(raw));
        CDibBitmap bitmap;
        ASSERT_TRUE(bitmap.SetSize(c.clientWidth, c.clientHeight));
        // Grey bytes are put in first, so bands the converter did not blacken would fail the
        // checks below.
        std::memset(bitmap.Bits(), 0x7F, bitmap.Header().biSizeImage);
        CPictureConverter converter;
        converter.Transform(picture.Frame(), 0, c.bKeep, bitmap, nullptr);
        // ffmpeg scales straight to the expected area without bands, so only that part of the
        // bitmap is compared.
        const std::string reference =
            ReferenceBgr(rawPath, c.width, c.height, "yuv420p",
                         "scale=" + std::to_string(c.areaWidth) + ":" + std::to_string(c.areaHeight) + ":flags=bicubic");
        ASSERT_FALSE(reference.empty());
        // For 8-bit samples 40 dB is a root mean square error of about 2.5 levels: rounding
        // passes, while a shifted or wrongly shaped picture should not.
        EXPECT_GE(Psnr(BitmapArea(bitmap, c.left, c.top, c.areaWidth, c.areaHeight), reference), 40.0);
        // The bands around the area are black.
        const std::string black(static_cast<size_t>(c.clientWidth) * 3, '\0');
        // The bands are equal on both sides, so each row is checked together with its mirror row
        // at the bottom. A case with no band skips the loop.
        for (int32_t y = 0; y < c.top; ++y) {
            EXPECT_EQ(BitmapArea(bitmap, 0, y, c.clientWidth, 1), black) << "row " << y;
            EXPECT_EQ(BitmapArea(bitmap, 0, c.clientHeight - 1 - y, c.clientWidth, 1), black) << "row " << c.clientHeight - 1 - y;
        }
        for (int32_t x = 0; x < c.left; ++x) {
            EXPECT_EQ(BitmapArea(bitmap, x, 0, 1, c.clientHeight), std::string(static_cast<size_t>(c.clientHeight) * 3, '\0'));
            EXPECT_EQ(BitmapArea(bitmap, c.clientWidth - 1 - x, 0, 1, c.clientHeight),
                      std::string(static_cast<size_t>(c.clientHeight) * 3, '\0'));
        }
    }
}

// Quarter and half turns against ffmpeg's transpose and flips, for the
// decoder's 4:2:0 layout and MJPEG's full-range one.
TEST(Interop_ffmpeg, TurnedPicturesMatchFfmpegsTransposeAndFlips)
{
    REQUIRE_TOOL("ffmpeg");
    CScratchFolder folder;
    struct SCase {
        int32_t width, height, turns;
        const char* format;
        const char* filters;
    };
    // In ffmpeg transpose=1 is a quarter turn clockwise and transpose=2 one counterclockwise,
    // which is three turns here. Both flips together make half a turn.
    const SCase cases[] = {
        {640, 480, 1, "yuv420p", "transpose=1"},
        {704, 576, 2, "yuv420p", "hflip,vflip"},
        {640, 480, 3, "yuv420p", "transpose=2"},
        {640, 480, 1, "yuvj420p", "transpose=1"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " " << c.width << "x" << c.height << " turns " << c.turns);
        std::string rawPath;
        const std::string raw = MakeRawPicture(folder, "testsrc2", c.width, c.height, c.format, &rawPath);
        // The frame must carry the layout the raw file was made in, because full-range samples
        // read as limited range would come out with other colours.
        const AVPixelFormat format = std::string(c.format) == "yuvj420p" ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
        // For the 704-wide picture the chroma line is rounded up from 352 to 384 bytes, so padded
        // lines go through the whole conversion too.
        CTestPicture picture(c.width, c.height, c.width, ((c.width / 2) + 63) & ~63, format);
        ASSERT_TRUE(picture.LoadRaw(raw));
        const bool bSwap = c.turns % 2 == 1;
        const int32_t outWidth = bSwap ? c.height : c.width;
        const int32_t outHeight = bSwap ? c.width : c.height;
        CDibBitmap bitmap;
        // The bitmap has exactly the turned size, so nothing is scaled and the comparison covers
        // the turn and the colours alone.
        ASSERT_TRUE(bitmap.SetSize(outWidth, outHeight));
        CPictureConverter converter;
        SSizeLog log;
        converter.Transform(picture.Frame(), c.turns, false, bitmap, log.Handler());
        // A single picture must report its size once, and as the turned size.
        ASSERT_EQ(log.sizes.size(), 1u);
        EXPECT_EQ(log.sizes[0].first, outWidth);
        EXPECT_EQ(log.sizes[0].second, outHeight);
        EXPECT_EQ(converter.VideoWidth(), outWidth);
        EXPECT_EQ(converter.VideoHeight(), outHeight);
        const std::string reference = ReferenceBgr(rawPath, c.width, c.height, c.format, c.filters);
        ASSERT_FALSE(reference.empty());
        EXPECT_GE(Psnr(BitmapArea(bitmap, 0, 0, outWidth, outHeight), reference), 40.0);
    }
}
