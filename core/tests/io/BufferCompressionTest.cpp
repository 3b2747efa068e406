/*
 * Checks DeflateBuffer and InflateToBuffer against each other and against zlib itself. Deflating
 * writes into room the caller provides, and the size argument carries that room in and the packed
 * length out. Inflating grows a memory block as needed, up to a limit, and reports the length
 * apart from the block's size. Further tests cover too little room, buffers packed one after
 * another, the limit and damaged or shortened streams.
 */
#include "core/io/BufferCompression.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <vector>

#include "core/io/MemBlockPtr.h"

namespace {

std::string Deflated(const std::string& data)
{
    // The spare 64 bytes leave room for the zlib header and checksum when a short text hardly
    // shrinks.
    std::vector<char> out(data.size() + 64);
    int size = static_cast<int>(out.size());
    EXPECT_EQ(DeflateBuffer(out.data(), size, data.data(), static_cast<int>(data.size())), 0);
    return std::string(out.data(), static_cast<size_t>(size));
}

std::string MessageText(int size)
{
    std::string text;
    // Numbers the messages 0, 919, 838 and so on, so the text packs well without being one
    // repeated string.
    for (int i = 0; static_cast<int>(text.size()) < size; ++i)
        text += "message " + std::to_string(i * 7919 % 1000) + ";";
    // Cuts the last message to reach the exact size.
    text.resize(static_cast<size_t>(size));
    return text;
}

} // namespace

TEST(BufferCompression, RoundTripInTheZlibFormat)
{
    const std::string data = MessageText(5000);
    const std::string packed = Deflated(data);
    ASSERT_GE(packed.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x78);
    EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x01);  // level 1
    uLongf size = data.size();
    std::string check(data.size(), '\0');
    // zlib's own uncompress reads the result, which shows that the format is standard and not just
    // readable by InflateToBuffer.
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(check.data()), &size,
                         reinterpret_cast<const Bytef*>(packed.data()), packed.size()),
              Z_OK);
    EXPECT_EQ(check, data);

    CMemBlockPtr block;
    int outputSize = -1;
    EXPECT_EQ(InflateToBuffer(packed.data(), static_cast<int>(packed.size()), block, outputSize), 0);
    ASSERT_EQ(outputSize, 5000);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block.GetData()), 5000), data);
}

TEST(BufferCompression, DeflateReportsTooSmallRoom)
{
    const std::string data = MessageText(1000);
    char out[2];
    int size = 2;
    // Two bytes are already used up by the zlib header, while the 20 tried next run out within the
    // data. Both report 1.
    EXPECT_EQ(DeflateBuffer(out, size, data.data(), static_cast<int>(data.size())), 1);
    std::vector<char> small(20);
    size = 20;
    EXPECT_EQ(DeflateBuffer(small.data(), size, data.data(), static_cast<int>(data.size())), 1);
    EXPECT_NE(DeflateBuffer(out, size, data.data(), -1), 0);
}

// Buffer after buffer, also after one that ran out of room, each comes out
// as a compression of its own from the first byte: the same bytes as
// zlib's one-shot compression at level 1.
TEST(BufferCompression, EachBufferIsCompressedOnItsOwn)
{
    std::vector<std::string> inputs = {MessageText(5000), MessageText(17), std::string(3000, 'x'), MessageText(9000)};
    char tiny[8];
    int tinySize = sizeof(tiny);
    // Fails on purpose before the first good call; nothing of the abandoned stream may turn up in
    // the next output.
    ASSERT_EQ(DeflateBuffer(tiny, tinySize, inputs[0].data(), static_cast<int>(inputs[0].size())), 1);
    // The second round makes the first input follow the last one as well, so each buffer is also
    // packed after a different predecessor.
    for (int round = 0; round < 2; ++round) {
        for (const std::string& data : inputs) {
            // compressBound gives the largest size the packed data can take, so compress2 cannot
            // run out of room.
            uLongf expectedSize = compressBound(static_cast<uLong>(data.size()));
            std::string expected(expectedSize, '\0');
            ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(expected.data()), &expectedSize,
                                reinterpret_cast<const Bytef*>(data.data()), data.size(), 1),
                      Z_OK);
            expected.resize(expectedSize);
            EXPECT_EQ(Deflated(data), expected) << data.size() << " bytes, round " << round;
        }
    }
}

TEST(BufferCompression, InflateGrowsTheBlockByDoubling)
{
    const std::string data = MessageText(10000);
    const std::string packed = Deflated(data);
    CMemBlockPtr block;
    int outputSize = 0;
    ASSERT_EQ(InflateToBuffer(packed.data(), static_cast<int>(packed.size()), block, outputSize), 0);
    EXPECT_EQ(outputSize, 10000);
    // The block starts at the packed size and doubles until the data fits: 3000 packed bytes would
    // go to 6000 and then 12000. The block's size can therefore exceed outputSize.
    int expected = static_cast<int>(packed.size());
    while (expected < 10000)
        expected *= 2;
    EXPECT_EQ(block.GetSize(), expected);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block.GetData()), 10000), data);
}

TEST(BufferCompression, InflateStopsAtTheSizeLimit)
{
    // 4 MiB of zeros pack into some kilobytes.
    const std::string zeros(4 << 20, '\0');
    const std::string packed = Deflated(zeros);
    ASSERT_LT(packed.size(), 32768u);
    CMemBlockPtr block;
    int outputSize = 0;
    // Without a limit argument, 4 MiB is too much: the call gives -1 and the block stays within 1
    // MiB.
    EXPECT_EQ(InflateToBuffer(packed.data(), static_cast<int>(packed.size()), block, outputSize), -1);
    EXPECT_LE(block.GetSize(), 1 << 20);
    EXPECT_EQ(InflateToBuffer(packed.data(), static_cast<int>(packed.size()), block, outputSize, 5000), -1);
    // A limit equal to the data's size is enough, so the check must not refuse a block that is
    // exactly full.
    EXPECT_EQ(InflateToBuffer(packed.data(), static_cast<int>(packed.size()), block, outputSize, 4 << 20), 0);
    EXPECT_EQ(outputSize, 4 << 20);
    // Exactly the limit fits.
    const std::string small(3000, 'a');
    const std::string smallPacked = Deflated(small);
    CMemBlockPtr exact;
    EXPECT_EQ(InflateToBuffer(smallPacked.data(), static_cast<int>(smallPacked.size()), exact, outputSize, 3000), 0);
    EXPECT_EQ(outputSize, 3000);
}

TEST(BufferCompression, InflateOfBadInput)
{
    CMemBlockPtr block;
    int outputSize = 0;
    // zlib's own error code comes through unchanged here.
    EXPECT_EQ(InflateToBuffer("not zlib at all", 15, block, outputSize), Z_DATA_ERROR);
    EXPECT_NE(InflateToBuffer("", 0, block, outputSize), 0);

    // Every cut of a stream: an error or a prefix of the data, never more.
    const std::string data = MessageText(3000);
    const std::string packed = Deflated(data);
    for (size_t cut = 0; cut < packed.size(); ++cut) {
        CMemBlockPtr out;
        const int result = InflateToBuffer(packed.data(), static_cast<int>(cut), out, outputSize);
        // A shortened stream may still count as success, so the output is compared with the start
        // of the data.
        if (result == 0) {
            ASSERT_LE(outputSize, 3000);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out.GetData()), static_cast<size_t>(outputSize)),
                      data.substr(0, static_cast<size_t>(outputSize)))
                << cut;
        }
    }
    // A stream cut before its end gives what it produced.
    CMemBlockPtr out;
    // The last four bytes of a zlib stream are its checksum. Without them all the data has still
    // been produced, and the call succeeds.
    EXPECT_EQ(InflateToBuffer(packed.data(), static_cast<int>(packed.size()) - 4, out, outputSize), 0);
}
