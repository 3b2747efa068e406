#include "plugins/mediadeck/playback/InputFraming.h"

#include <gtest/gtest.h>

#include <vector>

TEST(MediaDeckInputFraming, ConsoleCodecNamesMapToFfmpegsDemuxers)
{
    EXPECT_EQ(MapInputFormatName("jpeg"), "mjpeg");
    EXPECT_EQ(MapInputFormatName("vp8"), "ivf");
    EXPECT_EQ(MapInputFormatName("vp9"), "ivf");
    EXPECT_EQ(MapInputFormatName("h264"), "h264");
    EXPECT_EQ(MapInputFormatName("flv"), "flv");
}

// The first VP8 block gets the IVF file header and its frame header, later
// blocks only their frame header; other formats get nothing, and the bytes
// come out in pieces of any size.
TEST(MediaDeckInputFraming, IvfHeadersGoBeforeTheBlocksInPiecesOfAnySize)
{
    CInputFraming framing;
    framing.Reset("vp8");
    ASSERT_TRUE(framing.IsIvf());
    framing.BeginBlock(0x0102, 0x1122334455);
    ASSERT_EQ(framing.PendingBytes(), 44);
    std::vector<uint8_t> bytes;
    uint8_t piece[5];
    while (int n = framing.TakePending(piece, sizeof(piece)))
        bytes.insert(bytes.end(), piece, piece + n);
    const std::vector<uint8_t> expected = {
        'D', 'K', 'I', 'F', 0, 0, 32, 0, 'V', 'P', '8', '0', 0, 0, 0, 0, 0x40, 0x42, 0x0F, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0x02, 0x01, 0, 0, 0x55, 0x44, 0x33, 0x22, 0x11, 0, 0, 0};
    EXPECT_EQ(bytes, expected);
    framing.BeginBlock(7, 40000);
    EXPECT_EQ(framing.PendingBytes(), 12);
    framing.Reset("vp9");
    framing.BeginBlock(7, 0);
    uint8_t header[44];
    ASSERT_EQ(framing.TakePending(header, sizeof(header)), 44);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(header) + 8, 4), "VP90");
    framing.Reset("h264");
    framing.BeginBlock(7, 0);
    EXPECT_FALSE(framing.IsIvf());
    EXPECT_EQ(framing.PendingBytes(), 0);
}
