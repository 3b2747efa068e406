/*
 * Pins down small values that the container writers compute, calling their static functions
 * directly with no recording written. It covers how an H.264 block splits into units, the FLV byte
 * describing PCM, AVI four-character codes, MP4 display sizes and the length of MP4 descriptor
 * sizes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording/writers/AVIFileFormatWriter.h"
#include "recording/writers/FLVFileFormatWriter.h"
#include "recording/writers/H264Units.h"
#include "recording/writers/MP4FileFormatWriter.h"
#include "records/xml/SharedEnumerations.h"

namespace {

// The units point into the block, so their bytes are copied out for comparison by value.
std::vector<std::vector<uint8_t>> Units(const std::vector<uint8_t>& block)
{
    std::vector<SH264Unit> units;
    SplitH264Units(block.data(), static_cast<int>(block.size()), units);
    std::vector<std::vector<uint8_t>> out;
    for (const SH264Unit& u : units)
        out.emplace_back(u.pData, u.pData + u.iLength);
    return out;
}

TEST(H264Units, SplitAtThreeAndFourByteStartCodes)
{
    struct SCase {
        const char* name;
        std::vector<uint8_t> block;
        std::vector<std::vector<uint8_t>> units;
    } cases[] = {
        {"SPS, PPS, SEI and IDR as x264 writes them",
         {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x06, 4, 5, 0, 0, 1, 0x65, 6, 7, 8},
         {{0x67, 1, 2}, {0x68, 3}, {0x06, 4, 5}, {0x65, 6, 7, 8}}},
        {"one slice", {0, 0, 0, 1, 0x41, 9, 9}, {{0x41, 9, 9}}},
        {"trailing zeros belong to no unit", {0, 0, 1, 0x09, 0xF0, 0, 0, 0, 0, 1, 0x41, 1, 0, 0}, {{0x09, 0xF0}, {0x41, 1}}},
        {"bytes before the first start code are left out", {7, 7, 0, 0, 1, 0x65, 1}, {{0x65, 1}}},
        {"emulation prevention stays inside", {0, 0, 1, 0x65, 0, 0, 3, 1, 2}, {{0x65, 0, 0, 3, 1, 2}}},
        {"no start code: one unit", {0x65, 1, 2, 3}, {{0x65, 1, 2, 3}}},
        {"start codes only", {0, 0, 0, 1, 0, 0, 1}, {}},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(Units(c.block), c.units) << c.name;
    std::vector<SH264Unit> units;
    // An empty block gives no units, unlike a non-empty one without start codes, which counts as
    // one unit.
    SplitH264Units(nullptr, 0, units);
    EXPECT_TRUE(units.empty());
    // Both pointers skip a four-byte start code. The low five bits of the first byte give the
    // type: 0x67 is 7, a parameter set, and 0x41 is 1, a slice.
    SH264Unit sps{cases[0].block.data() + 4, 3};
    SH264Unit slice{cases[1].block.data() + 4, 3};
    EXPECT_TRUE(IsH264UnitCarriedElsewhere(sps));
    EXPECT_FALSE(IsH264UnitCarriedElsewhere(slice));
}

TEST(ContainerFields, FlvPcmCodecBytes)
{
    // The byte holds format 3 in the high four bits, then two rate bits, one for 16-bit samples
    // and one for stereo. 22050 Hz has rate code 2, so 0x30 + 8 + 2 = 0x3A; rates FLV has no code
    // for get rate bits 0.
    EXPECT_EQ(CFLVFileFormatWriter::PCMCodecByte(22050, 2, 1), 0x3A);
    EXPECT_EQ(CFLVFileFormatWriter::PCMCodecByte(44100, 2, 2), 0x3F);
    EXPECT_EQ(CFLVFileFormatWriter::PCMCodecByte(11025, 1, 1), 0x34);
    EXPECT_EQ(CFLVFileFormatWriter::PCMCodecByte(8000, 2, 1), 0x32);
    EXPECT_EQ(CFLVFileFormatWriter::PCMCodecByte(16000, 2, 1), 0x32);
    EXPECT_EQ(CFLVFileFormatWriter::PCMCodecByte(48000, 2, 1), 0x32);
}

TEST(ContainerFields, AviStreamCodecCodes)
{
    const struct {
        int32_t codec;
        const char* code;
    } cases[] = {{CodecH264, "H264"}, {CodecJPEG, "JPEG"}, {CodecHEVC, "HEVC"}, {CodecPCMA, "PCMA"},
                 {CodecVP8, "VP8 "}, {CodecAAC, "AAC "}, {CodecPCM, "PCM "}, {3, "    "}, {77, "    "}};
    for (const auto& c : cases) {
        // Exactly four characters without a terminator; short names are padded with blanks and
        // unknown codecs give four blanks.
        char code[4];
        CAVIFileFormatWriter::StreamCodecCode(c.codec, code);
        EXPECT_EQ(std::string(code, 4), c.code) << c.codec;
    }
}

TEST(ContainerFields, Mp4PresentationSizes)
{
    const struct {
        int width, height;
        uint32_t w, h;
    } cases[] = {{1920, 1080, 1920, 1080}, {1280, 360, 1280, 720}, {640, 2000, 1280, 2000},
                 {0, 720, 0, 0},          {1280, 0, 0, 0},        {60000, 1, 60000, 32768}};
    for (const auto& c : cases) {
        // Starting at 99 shows that zero sizes are really written. A side much shorter than the
        // other is doubled until the shape is reasonable: 360 becomes 720 beside 1280, and 1
        // doubles fifteen times to 32768 beside 60000. If either side is 0, both results are 0.
        uint32_t w = 99;
        uint32_t h = 99;
        CMP4FileFormatWriter::PresentationSize(c.width, c.height, w, h);
        EXPECT_EQ(w, c.w) << c.width << "x" << c.height;
        EXPECT_EQ(h, c.h) << c.width << "x" << c.height;
    }
}

TEST(ContainerFields, Mp4DescriptorLengthBytes)
{
    // Each byte carries seven bits of the length, so the count steps up at 2^7 = 128 and 2^14 =
    // 16384.
    EXPECT_EQ(CMP4FileFormatWriter::DescriptorLengthBytes(0), 1);
    EXPECT_EQ(CMP4FileFormatWriter::DescriptorLengthBytes(127), 1);
    EXPECT_EQ(CMP4FileFormatWriter::DescriptorLengthBytes(128), 2);
    EXPECT_EQ(CMP4FileFormatWriter::DescriptorLengthBytes(16383), 2);
    EXPECT_EQ(CMP4FileFormatWriter::DescriptorLengthBytes(16384), 3);
}

}  // namespace
