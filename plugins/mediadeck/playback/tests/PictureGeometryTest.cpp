#include "plugins/mediadeck/playback/PictureGeometry.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

TEST(MediaDeckGeometry, LetterboxStretchRotationAndEmptyWindowsAsTheTableSays)
{
    struct SCase {
        int32_t width, height, turns, clientWidth, clientHeight;
        bool bKeep;
        SPictureGeometry expected;
    };
    const SCase cases[] = {
        // 4:3 in a square: bands of 50 rows above and below.
        {640, 480, 0, 400, 400, true, {640, 480, 400, 300, 50, 0}},
        // 4:1 is taken as 2:1: width 600 and 100 columns each side.
        {1920, 480, 0, 800, 300, true, {1920, 480, 600, 300, 0, 100}},
        // Without keeping the aspect the picture fills the client area.
        {640, 480, 0, 400, 400, false, {640, 480, 400, 400, 0, 0}},
        {1920, 480, 0, 800, 300, false, {1920, 480, 800, 300, 0, 0}},
        // A quarter turn swaps the picture's sides before the letterbox.
        {640, 480, 1, 400, 400, true, {480, 640, 300, 400, 0, 50}},
        {640, 480, 2, 640, 480, true, {640, 480, 640, 480, 0, 0}},
        // A turn back by one is three forward.
        {640, 480, -1, 480, 640, false, {480, 640, 480, 640, 0, 0}},
        {640, 480, 4, 640, 480, false, {640, 480, 640, 480, 0, 0}},
        // A very tall picture is taken as 1:2.
        {100, 800, 0, 400, 400, true, {100, 800, 200, 400, 0, 100}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " turns " << c.turns << " in " << c.clientWidth << "x"
                                        << c.clientHeight << (c.bKeep ? " keep" : ""));
        SPictureGeometry g;
        ASSERT_TRUE(ComputePictureGeometry(c.width, c.height, c.turns, c.clientWidth, c.clientHeight, c.bKeep, &g));
        EXPECT_EQ(g.rotatedWidth, c.expected.rotatedWidth);
        EXPECT_EQ(g.rotatedHeight, c.expected.rotatedHeight);
        EXPECT_EQ(g.destWidth, c.expected.destWidth);
        EXPECT_EQ(g.destHeight, c.expected.destHeight);
        EXPECT_EQ(g.top, c.expected.top);
        EXPECT_EQ(g.left, c.expected.left);
    }
    SPictureGeometry g;
    EXPECT_FALSE(ComputePictureGeometry(640, 480, 0, 0, 400, true, &g));
    EXPECT_FALSE(ComputePictureGeometry(640, 480, 0, 400, 0, false, &g));
    EXPECT_FALSE(ComputePictureGeometry(0, 480, 0, 400, 400, false, &g));
}

TEST(MediaDeckGeometry, OnlyThe420PlanarLayoutsAreTurned)
{
    EXPECT_TRUE(IsRotatablePixelFormat(AV_PIX_FMT_YUV420P));
    EXPECT_TRUE(IsRotatablePixelFormat(AV_PIX_FMT_YUVJ420P));
    EXPECT_FALSE(IsRotatablePixelFormat(AV_PIX_FMT_YUV422P));
    EXPECT_FALSE(IsRotatablePixelFormat(AV_PIX_FMT_NV12));
    EXPECT_FALSE(IsRotatablePixelFormat(AV_PIX_FMT_BGR24));
    EXPECT_EQ(NormalizeQuarterTurns(-1), 3);
    EXPECT_EQ(NormalizeQuarterTurns(5), 1);
}
