/*
 * Checks a codec header tracker by feeding it H.264 and AAC packets and comparing the decoder
 * configuration it builds with expected bytes. Hand-written cases run as ordered steps on one
 * tracker, so each step starts from the state the earlier ones left. Fixture tests then cut
 * encoder output into packets, first proving that the cutting itself is right and then feeding
 * those packets to the tracker. The last two tests compare the result with the extradata that
 * ffprobe reads from a remuxed file, which ties the hand-written expectations to an independent
 * muxer.
 */
#include "streams/StreamCodecHeader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "net/packets/BinaryPacketFields.h"
#include "records/xml/SharedEnumerations.h"
#include "testing/MediaFixtures.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Both start code lengths are needed because an H.264 byte stream may separate units with either.
// The units below carry no start code themselves, so a case chooses the separator when it joins
// them.
const Bytes kStart4 = {0, 0, 0, 1};
const Bytes kStart3 = {0, 0, 1};
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x00, 0x50};
const Bytes kSps2 = {0x67, 0x42, 0xC0, 0x28, 0x95};
const Bytes kPps = {0x68, 0xCE, 0x38, 0x80};
const Bytes kSei = {0x06, 0x05, 0x01, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x21};
const Bytes kSlice = {0x41, 0x9A, 0x02};

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Builds the expected MP4 record independently of the tracker. The SPS must have at least four
// bytes, because bytes 1 to 3 are copied into the fixed part. Lengths are 16-bit, high byte first:
// kSps with kPps gives 8 + 7 + 1 + 2 + 4 = 22 bytes.
Bytes AvcRecord(const Bytes& sps, const Bytes& pps)
{
    Bytes record = {1, sps[1], sps[2], sps[3], 0xFF, 0xE1, static_cast<uint8_t>(sps.size() >> 8),
                    static_cast<uint8_t>(sps.size())};
    record.insert(record.end(), sps.begin(), sps.end());
    record.push_back(1);
    record.push_back(static_cast<uint8_t>(pps.size() >> 8));
    record.push_back(static_cast<uint8_t>(pps.size()));
    record.insert(record.end(), pps.begin(), pps.end());
    return record;
}

// A result of zero or less becomes an empty vector, the same form in which a step writes "not
// ready", so one comparison covers both states.
Bytes Header(const CStreamCodecHeader& header)
{
    const uint8_t* p = nullptr;
    const int n = header.PeekHeader(p);
    return n > 0 ? Bytes(p, p + n) : Bytes();
}

// 65536 is one more than a 16-bit length field can hold; cut to 16 bits it would read as 0. The
// filler has no zero bytes, so no start code can appear inside the unit and split it into shorter
// ones.
Bytes Oversized(uint8_t byFirst)
{
    Bytes unit(65536, 0x11);
    unit[0] = byFirst;
    unit[1] = 0x42;
    return unit;
}

// The table fills these fields by position, so a new field belongs at the end or every row must
// change with it.
struct SCodecStep {
    Bytes payload;
    uint32_t dwFlags = MEDIA_FLAG_FIRST_FRAGMENT;
    uint32_t dwNumber = 1;
    // Calls ClearReady before this step's packet is handled.
    bool bClearFirst = false;
    bool bChanged = false;  // HandlePacket's answer
    bool bMarked = false;   // codec configuration flag on the packet
    Bytes header;           // empty: not ready
};

// Steps share one tracker and run in order, so a later expectation can depend on what an earlier
// packet left behind.
struct SCodecCase {
    const char* szName;
    int iCodec;
    std::vector<SCodecStep> steps;
};

// Dynamic initialisation runs from top to bottom within a source file, so this must stay below the
// units it joins and above the table that uses it.
const Bytes kKeyFrame = Join({kStart4, kSps, kStart4, kPps, kStart4, kIdr});

// The "changed" and "marked" columns are independent. A repeated key frame is marked but changes
// nothing, and an SPS too short to use still marks its packet. In the NewSps case the second
// packet brings kSps2 without a PPS, so the old record is dropped and the header is empty; the
// third changes nothing; the fourth brings kPps and completes the record for kSps2. Audio steps
// are not marked, and a ready audio configuration is replaced only by packet number 0.
const SCodecCase kCodecCases[] = {
    {"KeyFrameBuildsRecordOnceAndRepeatChangesNothing",
     CodecH264,
     {{kKeyFrame, MEDIA_FLAG_FIRST_FRAGMENT, 1, false, true, true, AvcRecord(kSps, kPps)},
      {kKeyFrame, MEDIA_FLAG_FIRST_FRAGMENT, 2, false, false, true, AvcRecord(kSps, kPps)},
      {Join({kStart4, kSlice}), MEDIA_FLAG_FIRST_FRAGMENT, 3, false, false, false, AvcRecord(kSps, kPps)}}},
    {"ThreeByteStartCodesEndThePictureParameterSet",
     CodecH264,
     {{Join({kStart4, kSps, kStart4, kPps, kStart3, kSei, kStart3, kIdr}), MEDIA_FLAG_FIRST_FRAGMENT, 1, false, true,
       true, AvcRecord(kSps, kPps)}}},
    {"PayloadWithoutLeadingStartCodeParsesFromFirstByte",
     CodecH264,
     {{Join({kSps, kStart4, kPps, kStart3, kIdr}), MEDIA_FLAG_FIRST_FRAGMENT, 1, false, true, true,
       AvcRecord(kSps, kPps)}}},
    {"NewSpsWaitsForItsOwnPps",
     CodecH264,
     {{kKeyFrame, MEDIA_FLAG_FIRST_FRAGMENT, 1, false, true, true, AvcRecord(kSps, kPps)},
      {Join({kStart4, kSps2, kStart4, kIdr}), MEDIA_FLAG_FIRST_FRAGMENT, 2, false, true, true, {}},
      {Join({kStart4, kIdr}), MEDIA_FLAG_FIRST_FRAGMENT, 3, false, false, false, {}},
      {Join({kStart4, kPps, kStart4, kIdr}), MEDIA_FLAG_FIRST_FRAGMENT, 4, false, true, true,
       AvcRecord(kSps2, kPps)}}},
    {"SpsUnderFourBytesIsIgnored",
     CodecH264,
     {{Join({kStart4, Bytes{0x67, 0x42, 0xC0}, kStart4, kPps, kStart4, kIdr}), MEDIA_FLAG_FIRST_FRAGMENT, 1, false,
       false, true, {}}}},
    {"SpsOverRecordLengthIsIgnored",
     CodecH264,
     {{Join({kStart4, Oversized(0x67), kStart4, kPps}), MEDIA_FLAG_FIRST_FRAGMENT, 1, false, false, true, {}}}},
    {"PpsOverRecordLengthIsIgnored",
     CodecH264,
     {{Join({kStart4, kSps, kStart4, Oversized(0x68)}), MEDIA_FLAG_FIRST_FRAGMENT, 1, false, false, true, {}}}},
    {"VideoPacketWithoutFrameStartIsNotExamined",
     CodecH264,
     {{kKeyFrame, MEDIA_FLAG_LAST_FRAGMENT, 1, false, false, false, {}}}},
    {"ClearedRecordIsReadyAgainAtNextFrameStart",
     CodecH264,
     {{kKeyFrame, MEDIA_FLAG_FIRST_FRAGMENT, 1, false, true, true, AvcRecord(kSps, kPps)},
      {Join({kStart4, kSlice}), MEDIA_FLAG_FIRST_FRAGMENT, 2, true, true, false, AvcRecord(kSps, kPps)}}},
    {"OtherCodecsAreIgnored", CodecJPEG, {{kKeyFrame, MEDIA_FLAG_FIRST_FRAGMENT, 0, false, false, false, {}}}},
    {"AdtsAt44kStereo", CodecAAC, {{{0xFF, 0xF1, 0x50, 0x80, 0x2E}, 0, 5, false, true, false, {0x12, 0x10}}}},
    {"AdtsAt16kMono", CodecAAC, {{{0xFF, 0xF1, 0x60, 0x40, 0x2E}, 0, 5, false, true, false, {0x14, 0x08}}}},
    {"PacketZeroReplacesAudioConfigurationOthersDoNot",
     CodecAAC,
     {{{0xFF, 0xF1, 0x50, 0x80, 0x2E}, 0, 5, false, true, false, {0x12, 0x10}},
      {{0xFF, 0xF1, 0x60, 0x40, 0x2E}, 0, 6, false, false, false, {0x12, 0x10}},
      {{0xFF, 0xF1, 0x60, 0x40, 0x2E}, 0, 0, false, true, false, {0x14, 0x08}}}},
    {"ClearedAudioConfigurationIsTakenFromAnyPacket",
     CodecAAC,
     {{{0xFF, 0xF1, 0x50, 0x80, 0x2E}, 0, 5, false, true, false, {0x12, 0x10}},
      {{0xFF, 0xF1, 0x60, 0x40, 0x2E}, 0, 6, true, true, false, {0x14, 0x08}}}},
    {"AudioWithoutSyncWordOrTooShortChangesNothing",
     CodecAAC,
     {{{0xFF, 0xF1, 0x50}, 0, 0, false, false, false, {}},
      {{0xFF, 0xE1, 0x50, 0x80, 0x2E}, 0, 0, false, false, false, {}},
      {{0xFE, 0xF1, 0x50, 0x80, 0x2E}, 0, 0, false, false, false, {}}}},
};

// GoogleTest finds this by argument lookup and prints the case name in failures instead of a dump
// of the object's bytes.
void PrintTo(const SCodecCase& c, std::ostream* os)
{
    *os << c.szName;
}

class CodecHeaderCaseTest : public testing::TestWithParam<SCodecCase> {};

TEST_P(CodecHeaderCaseTest, HeaderFollowsThePackets)
{
    const SCodecCase& c = GetParam();
    CStreamCodecHeader header;
    header.SetCodec(c.iCodec);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const SCodecStep& step = c.steps[i];
        if (step.bClearFirst) {
            header.ClearReady();
            EXPECT_FALSE(header.IsReady());
        }
        SMediaPacket record;
        // JPEG also goes in as media type 1, so that case shows the codec, not the media type,
        // making the tracker ignore the packet.
        record.iMediaType = c.iCodec == CodecAAC ? 2 : 1;
        record.dwPacketIndex = step.dwNumber;
        record.dwFlags = step.dwFlags;
        record.pPayload = step.payload.data();
        record.iPayloadLength = static_cast<int>(step.payload.size());
        SBinaryPacketFields packet;
        // The packet starts with the step's own flags, and no step passes the configuration flag,
        // so finding it afterwards means HandlePacket set it.
        packet.m_dwFlags = step.dwFlags;
        EXPECT_EQ(header.HandlePacket(record, &packet), step.bChanged);
        EXPECT_EQ((packet.m_dwFlags & MEDIA_FLAG_CODEC_CONFIG) != 0, step.bMarked);
        EXPECT_EQ(header.IsReady(), !step.header.empty());
        EXPECT_EQ(Header(header), step.header);
        CMemBlockPtr copy;
        // This has to stop the test on a mismatch, because the comparison below reads as many
        // bytes from the copy as the step expects.
        ASSERT_EQ(header.CopyHeader(copy), static_cast<int>(step.header.size()));
        if (!step.header.empty()) {
            EXPECT_EQ(Bytes(copy.GetData(), copy.GetData() + step.header.size()), step.header);
        }
    }
}

// Test names must be unique and made of letters, digits and underscores, so szName has to follow
// that rule.
INSTANTIATE_TEST_SUITE_P(Cases, CodecHeaderCaseTest, testing::ValuesIn(kCodecCases),
                         [](const testing::TestParamInfo<SCodecCase>& info) { return info.param.szName; });

// The binary packet is optional: without one there is nothing to mark, but the record is still
// built and the change still reported.
TEST(StreamCodecHeaderTest, HandlesPacketWithoutBinaryPacket)
{
    CStreamCodecHeader header;
    header.SetCodec(CodecH264);
    SMediaPacket record;
    record.dwFlags = MEDIA_FLAG_FIRST_FRAGMENT;
    record.pPayload = kKeyFrame.data();
    record.iPayloadLength = static_cast<int>(kKeyFrame.size());
    EXPECT_TRUE(header.HandlePacket(record, nullptr));
    EXPECT_EQ(Header(header), AvcRecord(kSps, kPps));
}

// For AAC the two-byte configuration is counted in MP4HSize while HSize stays 0.
TEST(StreamCodecHeaderTest, StatusTextShowsReadyAndRecordLength)
{
    CStreamCodecHeader header;
    header.SetCodec(CodecAAC);
    char text[128];
    const int iLength = header.WriteStatus(L"Recording", text, sizeof(text));
    EXPECT_STREQ(text, "Recording-Encoder: HReady=0 HSize=0 MP4HSize=0; ");
    // The returned length leaves out the terminating zero.
    EXPECT_EQ(iLength, static_cast<int>(std::strlen(text)));
    const uint8_t adts[] = {0xFF, 0xF1, 0x50, 0x80, 0x2E};
    SMediaPacket record;
    record.pPayload = adts;
    record.iPayloadLength = sizeof(adts);
    header.HandlePacket(record, nullptr);
    header.WriteStatus(L"Broadcast", text, sizeof(text));
    EXPECT_STREQ(text, "Broadcast-Encoder: HReady=1 HSize=0 MP4HSize=2; ");
    // The full text has 48 characters, so a 20-byte buffer cannot hold it, and the answer is -1
    // rather than a shortened length.
    EXPECT_EQ(header.WriteStatus(L"Broadcast", text, 20), -1);
}

// Feeds every packet of a fixture to a tracker, as a stream does.
void FeedFixture(CStreamCodecHeader& header, const std::vector<SMediaPacket>& packets,
                 std::vector<uint32_t>* pMarked = nullptr)
{
    for (const SMediaPacket& record : packets) {
        // A fresh packet for each record keeps a mark from one packet from being counted again for
        // the next.
        SBinaryPacketFields packet;
        packet.m_dwFlags = record.dwFlags;
        header.HandlePacket(record, &packet);
        if (pMarked != nullptr && (packet.m_dwFlags & MEDIA_FLAG_CODEC_CONFIG) != 0)
            pMarked->push_back(record.dwPacketIndex);
    }
}

// Rebuilds the stream from its packets and checks each flag against the known frame borders. With
// 30 frames and a key frame every 25, frames 0 and 25 are the key frames.
TEST(MediaFixtureTest, VideoFramesAreCutIntoFlaggedFragments)
{
    REQUIRE_TOOL("ffmpeg");
    CScratchFolder folder;
    CMediaFixture fixture;
    ASSERT_TRUE(fixture.MakeH264(folder.Native(), 30)) << fixture.Error();
    ASSERT_EQ(fixture.Frames().size(), 30u);
    for (size_t i = 0; i < fixture.Frames().size(); ++i) {
        const SMediaFixtureFrame& frame = fixture.Frames()[i];
        EXPECT_EQ(frame.bKeyFrame, i % 25 == 0) << i;
        EXPECT_EQ(frame.bParameterSets, i % 25 == 0) << i;
        EXPECT_EQ(frame.qwTime, i * 40000) << i;
    }
    SMediaCutOptions options;
    // A start other than zero shows that numbering follows the option.
    options.dwFirstPacket = 7;
    options.bMarkParameterSets = true;
    const std::vector<SMediaPacket> packets = fixture.CutIntoPackets(options);
    Bytes joined;
    size_t frame = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        const SMediaPacket& p = packets[i];
        EXPECT_EQ(p.dwPacketIndex, 7 + i);
        EXPECT_EQ(p.iMediaType, 1);
        EXPECT_LE(p.iPayloadLength, 1000);
        const bool bFirst = (p.dwFlags & MEDIA_FLAG_FIRST_FRAGMENT) != 0;
        // The first packet opens frame 0, so only later first fragments move the index on.
        if (bFirst && i > 0)
            ++frame;
        // Stops before the lookups below could read past the last frame.
        ASSERT_LT(frame, fixture.Frames().size());
        // Compared before the payload is appended: the packet starts a frame exactly when the
        // bytes so far end at that frame's offset. The last-fragment check comes after the append
        // for the same reason, since it needs the end position.
        EXPECT_EQ(bFirst, joined.size() == fixture.Frames()[frame].offset) << i;
        EXPECT_EQ((p.dwFlags & MEDIA_FLAG_KEY_FRAME) != 0, fixture.Frames()[frame].bKeyFrame) << i;
        EXPECT_EQ((p.dwFlags & MEDIA_FLAG_CODEC_CONFIG) != 0, bFirst && fixture.Frames()[frame].bParameterSets) << i;
        EXPECT_EQ(p.qwTimestamp, fixture.Frames()[frame].qwTime);
        joined.insert(joined.end(), p.pPayload, p.pPayload + p.iPayloadLength);
        EXPECT_EQ((p.dwFlags & MEDIA_FLAG_LAST_FRAGMENT) != 0,
                  joined.size() == fixture.Frames()[frame].offset + fixture.Frames()[frame].size)
            << i;
    }
    // The index stops at the last frame, so one more than it is the number of frames seen.
    EXPECT_EQ(frame + 1, fixture.Frames().size());
    EXPECT_EQ(joined, fixture.Bytes());
}

// An AAC frame holds 1024 samples, which at 16000 Hz last 0.064 s, so frame i starts at i * 64000
// microseconds.
TEST(MediaFixtureTest, AudioFramesTakeTheirTimeFromTheSampleCount)
{
    REQUIRE_TOOL("ffmpeg");
    CScratchFolder folder;
    CMediaFixture fixture;
    ASSERT_TRUE(fixture.MakeAac(folder.Native(), 16000, 1, 20)) << fixture.Error();
    ASSERT_GE(fixture.Frames().size(), 20u);
    const std::vector<SMediaPacket> packets = fixture.CutIntoPackets();
    ASSERT_EQ(packets.size(), fixture.Frames().size());
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].qwTimestamp, i * 64000) << i;
        EXPECT_EQ(packets[i].iMediaType, 2);
        // Each audio frame travels whole in one packet, which is therefore both the first and the
        // last fragment.
        EXPECT_EQ(packets[i].dwFlags, MEDIA_FLAG_FIRST_FRAGMENT | MEDIA_FLAG_LAST_FRAGMENT) << i;
        EXPECT_EQ(packets[i].pPayload[0], 0xFF);
    }
}

// The same video is cut twice. The first cut lets the fixture mark the parameter sets and gives
// the expected numbers; the second leaves them unmarked, so the marks collected there come from
// the tracker alone.
TEST(StreamCodecHeaderTest, MarksExactlyTheFrameStartsWithParameterSets)
{
    REQUIRE_TOOL("ffmpeg");
    CScratchFolder folder;
    CMediaFixture fixture;
    ASSERT_TRUE(fixture.MakeH264(folder.Native(), 51)) << fixture.Error();
    SMediaCutOptions options;
    options.bMarkParameterSets = true;
    std::vector<uint32_t> expected;
    for (const SMediaPacket& p : fixture.CutIntoPackets(options))
        if ((p.dwFlags & MEDIA_FLAG_CODEC_CONFIG) != 0)
            expected.push_back(p.dwPacketIndex);
    // In 51 frames, key frames fall at 0, 25 and 50.
    ASSERT_EQ(expected.size(), 3u);
    CStreamCodecHeader header;
    header.SetCodec(CodecH264);
    std::vector<uint32_t> marked;
    FeedFixture(header, fixture.CutIntoPackets(), &marked);
    EXPECT_EQ(marked, expected);
    EXPECT_TRUE(header.IsReady());
}

// Remuxing makes ffmpeg write its own record from the same stream, and the tracker's record must
// match it byte for byte.
TEST(Interop_ffprobe, AvcRecordEqualsMp4Extradata)
{
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    CScratchFolder folder;
    CMediaFixture fixture;
    ASSERT_TRUE(fixture.MakeH264(folder.Native(), 30)) << fixture.Error();
    std::string error;
    const std::string mp4 = folder.Native() + "/x.mp4";
    ASSERT_TRUE(RemuxWithFfmpeg(fixture.Path(), mp4, &error)) << error;
    Bytes extradata;
    ASSERT_TRUE(ProbeExtradata(mp4, extradata));

    CStreamCodecHeader header;
    header.SetCodec(CodecH264);
    FeedFixture(header, fixture.CutIntoPackets());
    ASSERT_TRUE(header.IsReady());
    EXPECT_EQ(Header(header), extradata);
    // Baseline: the record ends with the PPS, no high-profile bytes.
    EXPECT_EQ(extradata[1], 66);
}

TEST(Interop_ffprobe, AudioSpecificConfigEqualsM4aExtradata)
{
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    struct SAudioCase {
        int iRate;
        int iChannels;
        Bytes config;
    };
    // 0x12 0x10 splits into bits 00010 0100 0010 000: object type 2, rate index 4, two channels.
    // 0x14 0x08 gives type 2, rate index 8, one channel.
    const SAudioCase cases[] = {{44100, 2, {0x12, 0x10}}, {16000, 1, {0x14, 0x08}}};
    for (const SAudioCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.iRate) + " Hz");
        CScratchFolder folder;
        CMediaFixture fixture;
        ASSERT_TRUE(fixture.MakeAac(folder.Native(), c.iRate, c.iChannels, 10)) << fixture.Error();
        std::string error;
        const std::string m4a = folder.Native() + "/x.m4a";
        ASSERT_TRUE(RemuxWithFfmpeg(fixture.Path(), m4a, &error)) << error;
        Bytes extradata;
        ASSERT_TRUE(ProbeExtradata(m4a, extradata));

        CStreamCodecHeader header;
        header.SetCodec(CodecAAC);
        FeedFixture(header, fixture.CutIntoPackets());
        // Comparing with both values also confirms the constants used in the hand-written AAC
        // cases.
        EXPECT_EQ(Header(header), extradata);
        EXPECT_EQ(Header(header), c.config);
    }
}

}  // namespace
