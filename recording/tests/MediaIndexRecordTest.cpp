/*
 * Pins the byte layouts of media index records by writing a sample record to a memory block,
 * comparing the bytes and reading them back. The record type selects the layout and is not part of
 * a record's own bytes, so it has to be set before Write or Read. The size, header, count and
 * offset functions are checked against the same layouts, and packet flags are mapped to index
 * flags.
 */
#include "recording/MediaIndexRecord.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/io/MediaPacket.h"
#include "core/io/MemBlockPtr.h"

namespace {

// Within time, offset and size no byte value repeats, so a swapped, shifted or dropped byte
// changes the expected text.
SMediaIndexRecord Sample(int32_t type)
{
    SMediaIndexRecord r;
    r.recordType = type;
    r.kind = MEDIA_INDEX_KIND_AUDIO;
    r.time = 0x0102030405060708ULL;
    r.offset = 0x1112131415161718ULL;
    r.size = 0x21222324;
    r.flags = 3;
    return r;
}

TEST(MediaIndexRecord, LayoutsOfEveryType)
{
    struct SCase {
        // Type 2 takes 25 bytes, little-endian: time 8, offset 8, size 4, flags 4, kind 1. Type 1
        // leaves out the flags, 21 bytes. Type 0 is the kind followed by the low 32 bits of the
        // offset, 5 bytes.
        int32_t type;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {2, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12,
             0x11, 0x24, 0x23, 0x22, 0x21, 0x03, 0x00, 0x00, 0x00, 0x02}},
        {1, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x18, 0x17, 0x16,
             0x15, 0x14, 0x13, 0x12, 0x11, 0x24, 0x23, 0x22, 0x21, 0x02}},
        {0, {0x02, 0x18, 0x17, 0x16, 0x15}},
    };
    for (const SCase& c : cases) {
        CMemBlockPtr block;
        const SMediaIndexRecord r = Sample(c.type);
        ASSERT_TRUE(r.Write(block));
        // The position is the number of bytes written; the assertion stops the test before the
        // next line could copy past them.
        ASSERT_EQ(block.GetPosition(), static_cast<int>(c.bytes.size())) << c.type;
        EXPECT_EQ(std::vector<uint8_t>(block.GetData(), block.GetData() + c.bytes.size()), c.bytes) << c.type;
        ASSERT_EQ(GetMediaIndexRecordSize(c.type), static_cast<int>(c.bytes.size()));

        block.Seek(0);
        SMediaIndexRecord back;
        back.recordType = c.type;
        ASSERT_TRUE(back.Read(block));
        EXPECT_EQ(back.kind, r.kind);
        // What a layout does not store reads back as 0, and type 0 cuts the offset
        // 0x1112131415161718 down to 0x15161718.
        EXPECT_EQ(back.offset, c.type == 0 ? 0x15161718u : r.offset);
        EXPECT_EQ(back.time, c.type == 0 ? 0u : r.time);
        EXPECT_EQ(back.size, c.type == 0 ? 0u : r.size);
        EXPECT_EQ(back.flags, c.type == 2 ? 3u : 0u);
    }
}

TEST(MediaIndexRecord, HeadersAndShortReads)
{
    CMemBlockPtr block;
    SMediaIndexRecord r;
    r.recordType = 2;
    ASSERT_TRUE(r.WriteHeader(block));
    EXPECT_EQ(block.GetPosition(), 4);
    EXPECT_EQ(std::vector<uint8_t>(block.GetData(), block.GetData() + 4), (std::vector<uint8_t>{2, 0, 0, 0}));
    // Type 0 has no header: the call succeeds, writes nothing and leaves the position at 4.
    r.recordType = 0;
    ASSERT_TRUE(r.WriteHeader(block));
    EXPECT_EQ(block.GetPosition(), 4);
    r.recordType = 7;
    EXPECT_FALSE(r.Write(block));

    // The type 2 header from the first write is still at the start of the block.
    block.Seek(0);
    SMediaIndexRecord back;
    ASSERT_TRUE(back.ReadHeader(block));
    EXPECT_EQ(back.recordType, 2);
    uint8_t three[3] = {1, 2, 3};
    CMemBlockPtr tiny(three, 3);
    EXPECT_FALSE(back.ReadHeader(tiny));
    // Set again so that the result does not hang on what the failed header read left behind.
    back.recordType = 2;
    EXPECT_FALSE(back.Read(tiny));
}

TEST(MediaIndexRecord, CountsAndOffsetsFromFileSizes)
{
    // A file shorter than its header counts as empty instead of giving a negative count.
    EXPECT_EQ(GetMediaIndexRecordCount(2, 3), 0);
    EXPECT_EQ(GetMediaIndexRecordCount(2, 4), 0);
    // 103 bytes less the header leave 99, which is 3 records and 24 bytes of an incomplete fourth
    // that is not counted.
    EXPECT_EQ(GetMediaIndexRecordCount(2, 4 + 25 * 3 + 24), 3);
    EXPECT_EQ(GetMediaIndexRecordCount(1, 4 + 21 * 2), 2);
    EXPECT_EQ(GetMediaIndexRecordCount(0, 5 * 7 + 4), 7);
    // Sizes beyond 4 GiB count in 64 bits.
    EXPECT_EQ(GetMediaIndexRecordCount(2, 4 + 25LL * 200'000'000), 200'000'000);
    EXPECT_EQ(GetMediaIndexRecordOffset(2, 200'000'000), 4 + 25LL * 200'000'000);
    EXPECT_EQ(GetMediaIndexRecordOffset(0, 3), 15);
    EXPECT_EQ(GetMediaIndexHeaderSize(0), 0);
    EXPECT_EQ(GetMediaIndexHeaderSize(1), 4);
    EXPECT_EQ(GetMediaIndexRecordSize(5), 21);
}

TEST(MediaIndexRecord, FlagsFromPacketFlags)
{
    EXPECT_EQ(MediaIndexFlagsFromPacketFlags(0), 0u);
    EXPECT_EQ(MediaIndexFlagsFromPacketFlags(MEDIA_FLAG_KEY_FRAME), MEDIA_INDEX_FLAG_KEY_FRAME);
    EXPECT_EQ(MediaIndexFlagsFromPacketFlags(MEDIA_FLAG_SPLIT_POINT), MEDIA_INDEX_FLAG_SPLIT_POINT);
    // 0xE7 is every bit of a byte except 0x18, and it maps to nothing. In 0x1B the bits of 0x18
    // therefore give both index flags, and the low bits 0x03 are ignored.
    EXPECT_EQ(MediaIndexFlagsFromPacketFlags(0x1B), 3u);
    EXPECT_EQ(MediaIndexFlagsFromPacketFlags(0xE7), 0u);
}

}  // namespace
