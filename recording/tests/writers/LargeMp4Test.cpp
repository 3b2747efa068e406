/*
 * Writes an MP4 file of more than 4 GiB and checks that it uses the 64-bit forms of its boxes and
 * still plays. One generated group of H.264 frames is fed again and again with rising times until
 * the data position is far enough, then the set is closed. The box headers are read straight from
 * the file, and ffprobe and ffmpeg then confirm the packet count, the positions and a seek to the
 * last group.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/text/ByteOrder.h"
#include "recording/RecordingFileSet.h"
#include "recording/tests/WriterFixtureSupport.h"
#include "recording/writers/MP4FileFormatWriter.h"
#include "records/xml/SharedEnumerations.h"
#include "testing/ScratchFolder.h"

namespace {

constexpr uint64_t kFourGiB = uint64_t{1} << 32;

// Counts the blocks open to ordinary users, in units of f_frsize. A failed call gives 0, which
// makes the test skip.
uint64_t FreeBytes(const std::string& folder)
{
    struct statvfs info {};
    if (statvfs(folder.c_str(), &info) != 0)
        return 0;
    return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

// Up to size bytes from the offset; fewer at the end of the file.
std::vector<uint8_t> ReadAt(const std::string& path, uint64_t qwOffset, size_t size)
{
    std::vector<uint8_t> bytes(size);
    FILE* pFile = std::fopen(path.c_str(), "rb");
    if (pFile == nullptr)
        return {};
    // A seek beyond the end succeeds and the read then returns nothing, so that case gives an
    // empty vector just as a failed seek does.
    if (fseeko(pFile, static_cast<off_t>(qwOffset), SEEK_SET) != 0)
        bytes.clear();
    else
        bytes.resize(std::fread(bytes.data(), 1, size, pFile));
    std::fclose(pFile);
    return bytes;
}

// Decodes one frame and returns the "MD5=" line of ffmpeg. Error output is merged in, so a failure
// shows up as text without that prefix.
std::string FirstFrameMd5(const std::string& arguments)
{
    return RunTool("ffmpeg -nostdin -v error " + arguments + " -frames:v 1 -f md5 - 2>&1", "").output;
}

// A group of large lossless frames repeated with rising times past 4 GiB.
TEST(Labeled_large, Mp4PastFourGiBUsesLargeBoxesAndPlays)
{
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    CScratchFolder scratch;
    ASSERT_TRUE(scratch.IsValid());
    // The loop below writes at least 4 GiB + 64 MiB, about 4.36 GB, on top of the fixture.
    if (FreeBytes(scratch.Native()) < 10'000'000'000ULL)
        GTEST_SKIP() << "needs 10 GB free in " << scratch.Native();
    CMediaFixture video;
    ASSERT_TRUE(video.MakeLargeH264(scratch.Native(), 20, 1280, 720, 5)) << video.Error();
    // The length of one group at 25 frames per second; 20 frames last 800'000 microseconds.
    const uint64_t qwGroup = video.Frames().size() * 40'000ULL;
    // Declared before the writer, which is handed its address, so it is destroyed after the
    // writer.
    CCodecHeaderRelay relay;
    relay.Feed(1, CodecH264, video);

    AutoDeleteSimpleObjectImpl<CMP4FileFormatWriter> writer;
    ASSERT_TRUE(writer.Create(scratch.Path(L"large"), L".mp4", kIndexExtension));
    writer.SetRelayServices(&relay);
    writer.SetStreamIds(3, -1, 0);
    SVideoChannelParameters parameters;
    parameters.CompressionAlgorithm = CodecH264;
    parameters.Width = 1280;
    parameters.Height = 720;
    parameters.FrameRate = 25;
    writer.SetParameters(parameters, SAudioChannelParameters());
    writer.Prepare();
    ASSERT_TRUE(writer.WriteFileHeader());
    const uint64_t qwStart = 5'000'000'000ULL;
    int iFed = 0;
    uint64_t qwLastGroup = 0;
    // Going 64 MiB past the limit makes the last group start, not just end, beyond 4 GiB, provided
    // that one group is smaller than 64 MiB.
    for (uint64_t qwAt = qwStart; writer.GetDataPosition() < kFourGiB + (uint64_t{64} << 20); qwAt += qwGroup) {
        qwLastGroup = qwAt - qwStart;
        const std::vector<SFedBlock> blocks = FixtureBlocks(&video, nullptr, qwAt);
        FeedBlocks(writer, blocks);
        iFed += static_cast<int>(blocks.size());
        // Ends the test at the first failed write; the loop depends on the data position growing.
        ASSERT_EQ(writer.GetWriteErrors(), 0);
    }
    writer.Close();
    const std::string path = scratch.Native() + "/large.mp4";

    // "ftyp", then "mdat" in the 64-bit form over the placeholder before it.
    const std::vector<uint8_t> head = ReadAt(path, 0, 48);
    // The test below keeps "ftyp" under 32 bytes, so 48 bytes are enough for it and the 16-byte
    // "mdat" header.
    ASSERT_EQ(head.size(), 48u);
    const uint32_t ftyp = ReadU32BE(head.data());
    ASSERT_LT(ftyp, 32u);
    // A size field of 1 means that the real size follows the type as a 64-bit number.
    EXPECT_EQ(ReadU32BE(&head[ftyp]), 1u);
    EXPECT_EQ(std::string(head.begin() + ftyp + 4, head.begin() + ftyp + 8), "mdat");
    const uint64_t qwMdat = (static_cast<uint64_t>(ReadU32BE(&head[ftyp + 8])) << 32) | ReadU32BE(&head[ftyp + 12]);
    EXPECT_GT(qwMdat, kFourGiB);
    // The size of "mdat" counts its own header, so adding it to the length of "ftyp" gives the
    // start of the next box.
    const std::vector<uint8_t> movie = ReadAt(path, ftyp + qwMdat, 1 << 20);
    const std::string text(movie.begin(), movie.end());
    ASSERT_GT(text.size(), 8u);
    EXPECT_EQ(text.substr(4, 4), "moov");
    // "co64" holds 64-bit chunk offsets and "stco" 32-bit ones, which could not reach chunks
    // beyond 4 GiB.
    EXPECT_NE(text.find("co64"), std::string::npos);
    EXPECT_EQ(text.find("stco"), std::string::npos);

    const SProbe probe = ProbeFile(path);
    ASSERT_EQ(probe.packets.size(), static_cast<size_t>(iFed)) << probe.output.substr(0, 1000);
    EXPECT_GT(probe.packets.back().pos, static_cast<long long>(kFourGiB));
    // The last group starts beyond 4 GiB; its first frame decodes as the
    // fixture's first frame.
    char seek[32];
    // Times are multiples of 40'000 microseconds, so three decimals are exact: 800'000 becomes
    // "0.800".
    std::snprintf(seek, sizeof(seek), "%.3f", static_cast<double>(qwLastGroup) / 1e6);
    const std::string expected = FirstFrameMd5("-f h264 -i '" + video.Path() + "'");
    // Without this check, two runs failing with the same message would compare as equal.
    ASSERT_EQ(expected.rfind("MD5=", 0), 0u) << expected;
    EXPECT_EQ(FirstFrameMd5("-ss " + std::string(seek) + " -i '" + path + "'"), expected);
}

}  // namespace
