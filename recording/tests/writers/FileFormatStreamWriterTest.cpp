/*
 * Drives the time ordering of the base stream writer through a small subclass that records what
 * comes out. Feed sets a block's kind, time and flags, then Write passes the bytes to
 * WriteInterleaved, which may hold them before they reach the overridden WriteDataPacket; Close
 * flushes what is still held before the set ends. The tests compare the recorded packets, or the
 * index records read back from disk, with what was fed. Times are in microseconds, so 40'000 is
 * one video frame at 25 per second.
 */
#include "recording/writers/FileFormatStreamWriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/io/MediaPacket.h"
#include "recording/MediaIndexRecord.h"
#include "recording/tests/WriterTestSupport.h"
#include "testing/ScratchFolder.h"

namespace {

// Owns a copy of the bytes, because the pointer given to WriteDataPacket need not stay valid after
// the call, while the checks run later.
struct SWrittenPacket {
    int kind;
    uint64_t time;
    uint32_t flags;
    std::vector<uint8_t> bytes;
};

// An interleaving writer that keeps what reaches WriteDataPacket and writes
// it as raw blocks, so the index shows the order too.
class CRecordingTestWriter : public CFileFormatStreamWriter {
public:
    int Write(const void* pData, int iLength) override
    {
        // The first block of a set fixes the start time that the index times are counted from. A
        // block fed later with a smaller time does not move it.
        if (m_bStart) {
            m_qwStartTime = m_qwCurrentTime;
            m_bStart = false;
        }
        WriteInterleaved(static_cast<const uint8_t*>(pData), iLength);
        return iLength;
    }
    void WriteDataPacket(const uint8_t* pData, int iLength, int iKind, uint64_t qwTime, uint32_t dwFlags) override
    {
        written.push_back({iKind, qwTime, dwFlags, std::vector<uint8_t>(pData, pData + iLength)});
        // The record goes before the data. No offset is passed here, and the tests expect a record
        // to hold the position where its block begins, such as 0 for the first block of a set.
        WriteIndexRecord(iKind, dwFlags, 0, qwTime, static_cast<uint32_t>(iLength));
        WriteMediaData(pData, iLength);
        ++m_iBlocks;
    }
    bool WriteFileHeader() override { return true; }
    void Close() override
    {
        // The base Close ends the set, so held packets have to go out first to land in front of
        // the end record.
        FlushPendingPackets();
        CFileFormatStreamWriter::Close();
        // Arms Write again, so that the next set made with this writer takes its start time from
        // its own first block.
        m_bStart = true;
    }

    // The class never clears this, so packets of several sets or cases pile up unless the test
    // empties it.
    std::vector<SWrittenPacket> written;

private:
    bool m_bStart = true;
};

using CTestWriter = AutoDeleteSimpleObjectImpl<CRecordingTestWriter>;

constexpr int kVideo = MEDIA_INDEX_KIND_VIDEO;
constexpr int kAudio = MEDIA_INDEX_KIND_AUDIO;

class WriterTimeOrdering : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_scratch.IsValid());
        Open(m_writer, L"set1", 0, 0);
    }
    // Makes a writer ready for blocks. An id of -1 leaves that stream out, as the ADTS test does
    // for video. The sample rate matters there too, because it sets the time step between the
    // frames of one block. The return type is void because ASSERT_TRUE returns from the function
    // when it fails.
    void Open(CRecordingTestWriter& writer, const std::wstring& name, int32_t iAudio, int32_t iVideo)
    {
        ASSERT_TRUE(writer.Create(m_scratch.Path(name), L".raw", L".mif"));
        writer.SetStreamIds(7, iAudio, iVideo);
        SVideoChannelParameters video;
        video.FrameRate = 25;
        SAudioChannelParameters audio;
        audio.SampleRate = 16000;
        writer.SetParameters(video, audio);
        writer.Prepare();
        writer.WriteFileHeader();
    }
    void Feed(int iKind, uint64_t qwTime, const std::vector<uint8_t>& bytes, uint32_t dwFlags = 0)
    {
        // Write receives only bytes and a length, so kind, time and flags have to be set before
        // it. It reports the full length even when the block is held back.
        m_writer.SetCurrentBlock(iKind, qwTime, dwFlags);
        EXPECT_EQ(m_writer.Write(bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
    }
    std::vector<uint8_t> Block(uint8_t tag, size_t n = 10) { return std::vector<uint8_t>(n, tag); }

    CScratchFolder m_scratch;
    CTestWriter m_writer;
};

TEST_F(WriterTimeOrdering, EarlyAudioLandsBetweenTheVideoFramesOfItsTime)
{
    // Audio runs 200 ms ahead: its packets arrive before the video of their
    // time and are held back until the video catches up.
    for (int i = 0; i < 5; ++i)
        Feed(kAudio, 1'000'000 + 200'000 + i * 64'000, Block(static_cast<uint8_t>(0xA0 + i)));
    // Video runs from 1'000'000 to 1'440'000 and audio from 1'200'000 to 1'520'000 in steps of
    // 64'000. The last two audio packets, at 1'456'000 and 1'520'000, are later than the last
    // video frame, so no video ever catches up with them.
    for (int i = 0; i < 12; ++i) {
        Feed(kVideo, 1'000'000 + i * 40'000, Block(static_cast<uint8_t>(i)), i == 0 ? uint32_t(MEDIA_FLAG_KEY_FRAME) : 0u);
        if (i == 6)
            Feed(kAudio, 1'000'000 + 200'000 + 5 * 64'000, Block(0xA5));
    }
    m_writer.Close();
    uint64_t last = 0;
    int audio = 0;
    for (const SWrittenPacket& p : m_writer.written) {
        // Equal times are allowed: the first audio packet and video frame 5 both carry 1'200'000.
        EXPECT_GE(p.time, last) << "kind " << p.kind;
        last = p.time;
        audio += p.kind == kAudio;
    }
    EXPECT_EQ(audio, 6);
    EXPECT_EQ(m_writer.written.size(), 18u);
}

TEST_F(WriterTimeOrdering, HeldPacketsAreWrittenBeforeTheEndRecord)
{
    Feed(kVideo, 100'000, Block(1), MEDIA_FLAG_KEY_FRAME);
    Feed(kAudio, 500'000, Block(0xA1));
    Feed(kAudio, 600'000, Block(0xA2));
    const std::wstring index = m_scratch.Path(L"set1.mif");
    m_writer.Close();
    const std::vector<SMediaIndexRecord> records = ReadIndexRecords(index);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[1].kind, kAudio);
    EXPECT_EQ(records[2].kind, kAudio);
    // Counted from the video frame that opened the set: 600'000 - 100'000.
    EXPECT_EQ(records[2].time, 500'000u);
    EXPECT_EQ(records[3].kind, MEDIA_INDEX_KIND_END);
    // The end record points behind the data, here three blocks of 10 bytes.
    EXPECT_EQ(records[3].offset, 30u);
}

TEST_F(WriterTimeOrdering, BlockTooLargeToHoldIsWrittenNotLost)
{
    const std::vector<uint8_t> big(1536 * 1024, 0x5A);
    // Audio held back; a 1.5 MiB key frame later than it drains it and would
    // then be held itself, which the buffer cannot.
    Feed(kAudio, 1'000'000, Block(0xA1));
    Feed(kAudio, 1'020'000, Block(0xA2));
    Feed(kVideo, 1'100'000, big, MEDIA_FLAG_KEY_FRAME);
    Feed(kVideo, 1'140'000, Block(2));
    Feed(kVideo, 1'180'000, big);
    Feed(kAudio, 1'200'000, Block(0xA3));
    m_writer.Close();
    // Kind and size do not tell the first two audio blocks apart, as both give {kAudio, 10}. If
    // they were swapped, only the time check further down would notice.
    std::vector<std::pair<int, size_t>> order;
    for (const SWrittenPacket& p : m_writer.written)
        order.push_back({p.kind, p.bytes.size()});
    const std::vector<std::pair<int, size_t>> expected = {
        {kAudio, 10}, {kAudio, 10}, {kVideo, big.size()}, {kVideo, 10}, {kVideo, big.size()}, {kAudio, 10}};
    EXPECT_EQ(order, expected);
    uint64_t last = 0;
    for (const SWrittenPacket& p : m_writer.written) {
        EXPECT_GE(p.time, last);
        last = p.time;
    }
    // The large frame has to come out in one piece with its content intact, not cut to what the
    // buffer can hold.
    EXPECT_EQ(m_writer.written[2].bytes, big);
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An ADTS header takes 7 bytes, or 9 with a CRC, so a payload of 20 gives a frame of 27 or 29
// bytes. The writer has to split a block into its frames, and the cases cover blocks where that
// walk stops early.
TEST_F(WriterTimeOrdering, AdtsFramesOfOneBlockStepByTheFrameTime)
{
    CTestWriter writer;
    Open(writer, L"audio", 0, -1);
    const uint64_t t = 5'000'000;
    struct SCase {
        const char* name;
        std::vector<uint8_t> block;
        std::vector<size_t> sizes;
    } cases[] = {
        {"two frames", Concat({AdtsFrame(20, false, 1), AdtsFrame(30, false, 2)}), {27, 37}},
        {"a frame with a CRC header", Concat({AdtsFrame(20, true, 1), AdtsFrame(5, false, 2)}), {29, 12}},
        {"no ADTS header: once, whole", std::vector<uint8_t>(40, 0x11), {40}},
        {"a cut frame is dropped", [] {
             std::vector<uint8_t> b = Concat({AdtsFrame(20, false, 1), AdtsFrame(30, false, 2)});
             // Leaves the first frame whole and 12 of the 37 bytes of the second, so its header is
             // readable but its payload is short.
             b.resize(27 + 12);
             return b;
         }(),
         {27}},
        {"a frame length below its header ends the walk",
         [] {
             std::vector<uint8_t> f = AdtsFrame(20, true, 1);
             // The frame length is a 13-bit field made of the low two bits of byte 3, byte 4 and
             // the top three bits of byte 5. With byte 4 at 1 and the rest zero it is 1 << 3 = 8.
             f[4] = 1;  // length 8 < 9
             f[5] = 0;
             return f;
         }(),
         {}},
        {"a header cut below 7 bytes", {0xFF, 0xF1, 0x50, 0x80, 0x02}, {}},
    };
    for (const SCase& c : cases) {
        writer.written.clear();
        writer.SetCurrentBlock(kAudio, t, 0);
        writer.Write(c.block.data(), static_cast<int>(c.block.size()));
        // The set is still open here: with no video stream to wait for, the frames have to be out
        // as soon as Write returns.
        ASSERT_EQ(writer.written.size(), c.sizes.size()) << c.name;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            EXPECT_EQ(writer.written[i].bytes.size(), c.sizes[i]) << c.name;
            // An AAC frame holds 1024 samples, which at 16000 Hz last 64'000 microseconds. The
            // second frame is therefore expected at 5'064'000.
            EXPECT_EQ(writer.written[i].time, t + i * (1'024'000'000 / 16000)) << c.name;
        }
    }
    writer.Close();
}

TEST_F(WriterTimeOrdering, SecondSetStartsFromAFreshStartTime)
{
    Feed(kVideo, 7'000'000, Block(1), MEDIA_FLAG_KEY_FRAME);
    Feed(kVideo, 7'040'000, Block(2));
    m_writer.Close();
    // Close clears the start time, and it stays 0 until the first block of the next set.
    EXPECT_EQ(m_writer.GetStartTime(), 0u);
    Open(m_writer, L"set2", 0, 0);
    Feed(kVideo, 9'000'000, Block(3), MEDIA_FLAG_KEY_FRAME | MEDIA_FLAG_SPLIT_POINT);
    Feed(kAudio, 9'010'000, Block(4));
    Feed(kVideo, 9'040'000, Block(5));
    m_writer.Close();
    const std::vector<SMediaIndexRecord> records = ReadIndexRecords(m_scratch.Path(L"set2.mif"));
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].time, 0u);
    EXPECT_EQ(records[0].offset, 0u);
    // The key frame and split point flags together become 3 in the index.
    EXPECT_EQ(records[0].flags, 3u);
    EXPECT_EQ(records[1].time, 10'000u);
    EXPECT_EQ(records[2].time, 40'000u);
    EXPECT_EQ(records[3].kind, MEDIA_INDEX_KIND_END);
    // The end record repeats the time of the last block, 9'040'000 - 9'000'000.
    EXPECT_EQ(records[3].time, 40'000u);
}

TEST_F(WriterTimeOrdering, StateLineShowsTheCounters)
{
    Feed(kVideo, 100, Block(1));
    char text[512];
    // Read before Close, which flushes the pending packets that the line reports on.
    const int n = m_writer.FormatState(text, sizeof(text));
    ASSERT_GT(n, 0);
    const std::string state(text, static_cast<size_t>(n));
    // rfind with position 0 matches only at the start, so this checks the prefix without searching
    // the rest.
    EXPECT_EQ(state.rfind("FFSW dev=7 vid=0 aud=0 wrterrs=0 wroteHds=0", 0), 0u) << state;
    EXPECT_NE(state.find("pendingch=1\r\n"), std::string::npos) << state;
    EXPECT_NE(state.find("Pending: "), std::string::npos) << state;
    char tiny[20];
    // A buffer too small for the line gives 0 instead of a cut text.
    EXPECT_EQ(m_writer.FormatState(tiny, sizeof(tiny)), 0);
    m_writer.Close();
}

}  // namespace
