/*
 * Checks that finished recordings are readable by tools outside this code base: the writers for
 * raw, FLV, AVI, MP4 and WAV files get fixture media, and ffprobe, a decoder run or Python judges
 * the result. The tests share one path: build fixtures, feed codec headers to a relay where the
 * format needs them, open the writer, feed timed blocks, close it, and only then read the file.
 * The fed blocks are also the reference that packets, times and index entries are compared with.
 * The last test covers the signature beside each format.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/text/ByteOrder.h"
#include "recording/RecordingFileSet.h"
#include "recording/tests/InteropFfprobeFixture.h"
#include "recording/tests/WriterFixtureSupport.h"
#include "recording/tests/WriterTestSupport.h"
#include "recording/writers/AVIFileFormatWriter.h"
#include "recording/writers/FLVFileFormatWriter.h"
#include "recording/writers/MP4FileFormatWriter.h"
#include "recording/writers/RawFileFormatWriter.h"
#include "recording/writers/WAVFileFormatWriter.h"
#include "records/xml/SharedEnumerations.h"
#include "security/signature/RecordingSignature.h"
#include "testing/ScratchFolder.h"

namespace {

// Index bytes as Python's struct packs them from the fed blocks.
std::string PythonIndexHex(const std::vector<SFedBlock>& blocks)
{
    // The expected index is built by a second implementation, so an error in the writer's own
    // packing cannot cancel itself out. The blocks must not be empty, since the first and last are
    // read directly.
    std::string script = "import struct, sys\nrecs = [";
    // Running position in the data file: blocks of 100 and 50 bytes start at 0 and 100, and the
    // closing record stands at 150.
    uint64_t offset = 0;
    for (const SFedBlock& b : blocks) {
        // One tuple per block: time since the first block, offset, size, index flags and kind, in
        // the order the format string below expects.
        script += "(" + std::to_string(b.time - blocks[0].time) + "," + std::to_string(offset) + "," +
                  std::to_string(b.bytes.size()) + "," + std::to_string(MediaIndexFlagsFromPacketFlags(b.flags)) + "," +
                  std::to_string(b.kind) + "),";
        offset += b.bytes.size();
    }
    // The index ends with a record of kind 8 that has no size or flags and carries the last
    // block's time and the total byte count.
    script += "(" + std::to_string(blocks.back().time - blocks[0].time) + "," + std::to_string(offset) + ",0,0,8)]\n";
    // The '<' makes Python pack little-endian without padding, so a record takes 8 + 8 + 4 + 4 + 1
    // = 25 bytes after the 4-byte head.
    script += "sys.stdout.write((struct.pack('<I', 2) + b''.join(struct.pack('<QQIIB', *r) for r in recs)).hex())\n";
    return RunTool("/usr/bin/python3 -", script).output;
}

// High nibble first and in lower case, because the result is compared as text with Python's hex():
// 0x3A becomes "3a".
std::string Hex(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const uint8_t b : bytes) {
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 15]);
    }
    return hex;
}

TEST_F(Interop_ffprobe, RawSetsOfTheFixturesReadBackFrameForFrame)
{
    REQUIRE_TOOL("python3");
    CMediaFixture video;
    CMediaFixture audio;
    ASSERT_TRUE(MakeVideo(video, 50));
    ASSERT_TRUE(MakeAudio(audio, 44100, 2, 40));
    struct SCase {
        const CMediaFixture* pFixture;
        const wchar_t* wszName;
        const wchar_t* wszExtension;
        const char* szFormat;
    } cases[] = {{&video, L"v", L".H264", "h264"}, {&audio, L"a", L".AAC", "aac"}};
    for (const SCase& c : cases) {
        Made<CRawFileFormatWriter> writer;
        const bool bVideo = c.pFixture->IsVideo();
        // Just one of the two fixture pointers is set, as a raw set holds a single stream.
        Open(writer, c.wszName, c.wszExtension, bVideo ? c.pFixture : nullptr, bVideo ? nullptr : c.pFixture);
        const std::vector<SFedBlock> blocks =
            FixtureBlocks(bVideo ? c.pFixture : nullptr, bVideo ? nullptr : c.pFixture, kStart);
        FeedBlocks(writer, blocks);
        writer.Close();
        const std::string data = Native(std::wstring(c.wszName) + c.wszExtension);
        // A bare elementary stream has no container that names its codec, so the format is passed
        // to the probe explicitly.
        const SProbe probe = ProbeFile(data, c.szFormat);
        EXPECT_EQ(probe.packets.size(), c.pFixture->Frames().size()) << probe.output.substr(0, 1000);
        EXPECT_EQ(DecodeErrors(data, c.szFormat), "");
        // The index shares the base name of the data file and must match byte for byte, closing
        // record included.
        EXPECT_EQ(Hex(ReadWholeFile(m_scratch.Path(std::wstring(c.wszName) + L".mif"))), PythonIndexHex(blocks));
    }
}

TEST_F(Interop_ffprobe, FlvOfVideoAndAudioPlays)
{
    CMediaFixture video;
    CMediaFixture audio;
    ASSERT_TRUE(MakeVideo(video, 60));
    ASSERT_TRUE(MakeAudio(audio, 44100, 2, 100));
    m_relay.Feed(1, CodecH264, video);
    m_relay.Feed(2, CodecAAC, audio);
    Made<CFLVFileFormatWriter> writer;
    m_bSign = true;
    Open(writer, L"mixed", L".flv", &video, &audio);
    const std::vector<SFedBlock> blocks = FixtureBlocks(&video, &audio, kStart);
    FeedBlocks(writer, blocks);
    writer.Close();
    const std::vector<uint8_t> file = ReadWholeFile(m_scratch.Path(L"mixed.flv"));
    // The first tag starts at byte 13: a 9-byte file header, then the 4-byte size of a previous
    // tag that does not exist.
    ASSERT_GT(file.size(), 13u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 3), "FLV");
    // The header's stream flags: 0x04 for audio plus 0x01 for video.
    EXPECT_EQ(file[4], 0x05);
    // The tags: sequence headers first, then key frames 0x17, others 0x27.
    std::vector<uint8_t> videoCodecBytes;
    // Steps from tag to tag: an 11-byte header, the data, then a 4-byte trailing size. The data
    // size is 24 bits big-endian at bytes 1 to 3, so a tag with 100 data bytes moves the position
    // by 115.
    for (size_t at = 13; at + 11 <= file.size();) {
        const uint32_t size = (file[at + 1] << 16) | (file[at + 2] << 8) | file[at + 3];
        // Type 9 is video. The second data byte is the AVC packet type, where 0 marks the sequence
        // header and 1 a coded frame, so the count below covers frames alone. The size test makes
        // sure that this byte belongs to the tag.
        if (file[at] == 9 && size > 1 && file[at + 12] == 1)
            videoCodecBytes.push_back(file[at + 11]);
        at += 11 + size + 4;
    }
    ASSERT_EQ(videoCodecBytes.size(), video.Frames().size());
    // The high nibble is the frame type, 1 for key and 2 for inter frames; the low nibble 7 is the
    // codec id of AVC.
    for (size_t i = 0; i < videoCodecBytes.size(); ++i)
        EXPECT_EQ(videoCodecBytes[i], video.Frames()[i].bKeyFrame ? 0x17 : 0x27) << i;

    const std::string path = Native(L"mixed.flv");
    ExpectStreamsMatch(ProbeFile(path), blocks, 44100, 2);
    EXPECT_EQ(DecodeErrors(path), "");
    // FLV rewrites nothing: the plain file is what was signed.
    ExpectSignatureOfFile(L"mixed.flv");
}

// The tags of an FLV file: type, timestamp (extended byte included), the
// bytes after the header.
struct SFlvTag {
    // 8 for audio, 9 for video.
    uint8_t type;
    // Milliseconds, with all 32 bits joined.
    uint32_t time;
    std::vector<uint8_t> data;
};

// Returns the complete tags in file order and stops at one that the end of the file cuts off. It
// also checks the trailing sizes itself, so a bad one fails the calling test even when the tags
// look right.
std::vector<SFlvTag> FlvTags(const std::vector<uint8_t>& file)
{
    std::vector<SFlvTag> tags;
    for (size_t at = 13; at + 11 <= file.size();) {
        const uint32_t size = (file[at + 1] << 16) | (file[at + 2] << 8) | file[at + 3];
        if (at + 11 + size + 4 > file.size())
            break;
        // The extended byte at 7 holds the top 8 bits although it follows the lower 24. A time of
        // 16,777,221 ms is 0x01000005: bytes 4 to 6 are 00 00 05 and byte 7 is 01. The cast keeps
        // the shift by 24 out of the sign bit of an int.
        const uint32_t time = (static_cast<uint32_t>(file[at + 7]) << 24) | (file[at + 4] << 16) | (file[at + 5] << 8) |
                              file[at + 6];
        tags.push_back({file[at], time, std::vector<uint8_t>(file.begin() + at + 11, file.begin() + at + 11 + size)});
        // The trailing size counts the tag header and data but not its own four bytes.
        EXPECT_EQ(ReadU32BE(&file[at + 11 + size]), size + 11);
        at += 11 + size + 4;
    }
    return tags;
}

// Covers how blocks map to tags: several ADTS frames in one block, a header with CRC, a time
// beyond 24 bits, and PCM, which needs no sequence header.
TEST_F(Interop_ffprobe, FlvAudioTagsFromAdtsBlocksAndPcm)
{
    CMediaFixture audio;
    ASSERT_TRUE(MakeAudio(audio, 44100, 2, 5));
    m_relay.Feed(2, CodecAAC, audio);
    Made<CFLVFileFormatWriter> writer;
    Open(writer, L"aac", L".flv", nullptr, &audio);
    // Three frames in one block, then one with a CRC header.
    std::vector<uint8_t> block;
    // One write carries three frames under a single block time, so the writer has to split them
    // and work out the later times itself.
    for (size_t i = 0; i < 3; ++i) {
        const std::vector<uint8_t> f = audio.FrameBytes(i);
        block.insert(block.end(), f.begin(), f.end());
    }
    // Kind and time go to the writer ahead of each Write, which takes bytes only.
    writer.SetCurrentBlock(MEDIA_INDEX_KIND_AUDIO, kStart, 0);
    EXPECT_EQ(writer.Write(block.data(), static_cast<int>(block.size())), static_cast<int>(block.size()));
    // With a CRC the ADTS header grows from 7 to 9 bytes; the size check on tag 4 shows that all 9
    // are removed.
    const std::vector<uint8_t> crc = AdtsFrame(30, true);
    writer.SetCurrentBlock(MEDIA_INDEX_KIND_AUDIO, kStart + 100'000, 0);
    writer.Write(crc.data(), static_cast<int>(crc.size()));
    // Past 16,777,215 ms the high byte goes to the extended field.
    const std::vector<uint8_t> late = audio.FrameBytes(3);
    // Block times are in microseconds: 16,777,216,000 is 2^24 ms, the first value that no longer
    // fits the 24-bit field, and 5,000 adds 5 ms.
    writer.SetCurrentBlock(MEDIA_INDEX_KIND_AUDIO, kStart + 16'777'216'000ULL + 5'000, 0);
    writer.Write(late.data(), static_cast<int>(late.size()));
    writer.Close();
    const std::vector<SFlvTag> tags = FlvTags(ReadWholeFile(m_scratch.Path(L"aac.flv")));
    // One sequence header, three frames from the first block, the CRC frame and the late frame.
    ASSERT_EQ(tags.size(), 6u);
    // 0xAF stands for AAC, 44 kHz, 16-bit, stereo. The next byte is 0 for the decoder
    // configuration and 1 for coded frames.
    EXPECT_EQ(tags[0].data[0], 0xAF);
    EXPECT_EQ(tags[0].data[1], 0x00);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(tags[i].data[1], 0x01);
        // A frame lasts 1024 samples, so the three times are 0, 23 and 46 ms: 2 * 1,024,000,000 /
        // 44100 is 46,439 microseconds, cut to 46 ms.
        EXPECT_EQ(tags[i].time, static_cast<uint32_t>((i - 1) * 1'024'000'000LL / 44100 / 1000)) << i;
        // The 7-byte ADTS header gives way to 2 bytes of FLV audio header, so a 100-byte frame
        // makes 95 data bytes.
        EXPECT_EQ(tags[i].data.size(), 2 + audio.Frames()[i - 1].size - 7);
    }
    EXPECT_EQ(tags[4].data.size(), 2u + 30);
    EXPECT_EQ(tags[5].time, 16'777'216u + 5);

    // PCM at 22050 Hz, 16-bit mono.
    Made<CFLVFileFormatWriter> pcm;
    Open(pcm, L"pcm", L".flv", nullptr, nullptr, CodecPCM, 22050, 1);
    // 4410 bytes are 2205 samples of 16-bit mono, exactly 100 ms at 22050 Hz, which matches the
    // step of the block times below.
    const std::vector<uint8_t> samples(4410, 0);
    for (int i = 0; i < 4; ++i) {
        pcm.SetCurrentBlock(MEDIA_INDEX_KIND_AUDIO, kStart + static_cast<uint64_t>(i) * 100'000, 0);
        EXPECT_EQ(pcm.Write(samples.data(), 4410), 4410);
    }
    pcm.Close();
    const std::vector<SFlvTag> pcmTags = FlvTags(ReadWholeFile(m_scratch.Path(L"pcm.flv")));
    // One tag per block, with no configuration tag in front as AAC has.
    ASSERT_EQ(pcmTags.size(), 4u);
    // 0x3A is format 3 (little-endian PCM), rate code 2 (22 kHz), 16-bit, mono.
    EXPECT_EQ(pcmTags[0].data[0], 0x3A);
    EXPECT_EQ(pcmTags[3].time, 300u);
}

TEST_F(Interop_ffprobe, FlvWithPcmAudioAndVideoWritesBoth)
{
    CMediaFixture video;
    ASSERT_TRUE(MakeVideo(video, 25));
    m_relay.Feed(1, CodecH264, video);
    Made<CFLVFileFormatWriter> writer;
    Open(writer, L"pcmmix", L".flv", &video, nullptr, CodecPCM, 11025, 1);
    std::vector<SFedBlock> blocks = FixtureBlocks(&video, nullptr, kStart);
    // 2204 bytes are 1102 samples, just under 100 ms at 11025 Hz. The fill value differs per
    // block, so swapped or repeated blocks differ in content.
    for (int i = 0; i < 10; ++i)
        blocks.push_back({MEDIA_INDEX_KIND_AUDIO, kStart + static_cast<uint64_t>(i) * 100'000, 0,
                          std::vector<uint8_t>(2204, static_cast<uint8_t>(i))});
    // The audio was appended after all the video, so the list is merged by time here. A stable
    // sort keeps video ahead of audio where both have the same time, as at kStart.
    std::stable_sort(blocks.begin(), blocks.end(), [](const SFedBlock& a, const SFedBlock& b) { return a.time < b.time; });
    FeedBlocks(writer, blocks);
    writer.Close();
    const std::string path = Native(L"pcmmix.flv");
    const SProbe probe = ProbeFile(path);
    ASSERT_EQ(probe.streams.size(), 2u) << probe.output.substr(0, 1000);
    // The probe's stream type selects the blocks to compare, so the test does not depend on which
    // stream is listed first.
    for (size_t s = 0; s < 2; ++s)
        ExpectStreamMatches(probe, static_cast<int>(s), blocks,
                            probe.streams[s].type == "video" ? MEDIA_INDEX_KIND_VIDEO : MEDIA_INDEX_KIND_AUDIO);
    EXPECT_EQ(DecodeErrors(path), "");
}

TEST_F(Interop_ffprobe, FlvSpsChangeGivesTwoSetsThatBothPlay)
{
    CMediaFixture first;
    CMediaFixture second;
    ASSERT_TRUE(MakeVideo(first, 30, 25, "v1"));
    ASSERT_TRUE(MakeVideo(second, 30, 30, "v2"));
    m_relay.Feed(1, CodecH264, first);
    Made<CFLVFileFormatWriter> writer;
    Open(writer, L"one", L".flv", &first, nullptr);
    FeedBlocks(writer, FixtureBlocks(&first, nullptr, kStart));
    // The second stream's first key frame has another SPS: the set closes.
    m_relay.Feed(1, CodecH264, second);
    // Starts two seconds after the first stream, so a file that failed to restart its clock would
    // show up in the first packet's time below.
    std::vector<SFedBlock> rest = FixtureBlocks(&second, nullptr, kStart + 2'000'000);
    // Only the first block goes in, so that the close it causes can be seen before anything else
    // is written.
    FeedBlocks(writer, {rest[0]});
    EXPECT_FALSE(writer.IsOpen());
    Open(writer, L"two", L".flv", &second, nullptr);
    // The block that closed the first set is not fed again, yet the second file must hold all 30
    // packets. The same writer object therefore has to carry that frame over into the set it opens
    // next.
    FeedBlocks(writer, std::vector<SFedBlock>(rest.begin() + 1, rest.end()));
    writer.Close();
    for (const wchar_t* wszName : {L"one.flv", L"two.flv"}) {
        const SProbe probe = ProbeFile(Native(wszName));
        ASSERT_EQ(probe.packets.size(), 30u) << probe.output.substr(0, 1000);
        EXPECT_TRUE(probe.packets[0].bKey);
        // Each file starts again at zero. The tolerance is just above 1 ms, the resolution of FLV
        // times.
        EXPECT_NEAR(probe.packets[0].pts, 0.0, 0.0011);
        EXPECT_EQ(DecodeErrors(Native(wszName)), "");
    }
}

TEST_F(Interop_ffprobe, AviAndMp4OfVideoAndAudioPlay)
{
    CMediaFixture video;
    CMediaFixture audio;
    ASSERT_TRUE(MakeVideo(video, 50));
    ASSERT_TRUE(MakeAudio(audio, 48000, 1, 80));
    m_relay.Feed(1, CodecH264, video);
    m_relay.Feed(2, CodecAAC, audio);
    // Both containers get the same blocks and are held to the same reference.
    const std::vector<SFedBlock> blocks = FixtureBlocks(&video, &audio, kStart);
    Made<CAVIFileFormatWriter> avi;
    Open(avi, L"mixed", L".avi", &video, &audio, CodecAAC, 48000, 1);
    FeedBlocks(avi, blocks);
    avi.Close();
    Made<CMP4FileFormatWriter> mp4;
    Open(mp4, L"mixed", L".mp4", &video, &audio, CodecAAC, 48000, 1);
    FeedBlocks(mp4, blocks);
    mp4.Close();
    for (const wchar_t* wszName : {L"mixed.avi", L"mixed.mp4"}) {
        SCOPED_TRACE(std::string(wszName, wszName + wcslen(wszName)));
        const std::string path = Native(wszName);
        ExpectStreamsMatch(ProbeFile(path), blocks, 48000, 1);
        EXPECT_EQ(DecodeErrors(path), "");
    }
}

TEST_F(Interop_ffprobe, AviWithPcmAudioPlaysInEveryLayout)
{
    CMediaFixture video;
    ASSERT_TRUE(MakeVideo(video, 25));
    m_relay.Feed(1, CodecH264, video);
    const struct {
        int iRate;
        int iChannels;
    } layouts[] = {{8000, 1}, {22050, 2}, {44100, 2}};
    for (const auto& layout : layouts) {
        SCOPED_TRACE(std::to_string(layout.iRate) + " Hz, " + std::to_string(layout.iChannels) + " channels");
        CMediaFixture pcm;
        // The last argument counts units of 1024 samples, so each layout gets a little under one
        // second: 8000 / 1024 gives 7 units, or 7168 samples.
        ASSERT_TRUE(MakePcm(pcm, layout.iRate, layout.iChannels, layout.iRate / 1024));
        const std::wstring name = L"pcm" + std::to_wstring(layout.iRate);
        Made<CAVIFileFormatWriter> avi;
        // PCM has no fixture to take codec details from at this point, so rate and channel count
        // are given as plain parameters.
        Open(avi, name, L".avi", &video, nullptr, CodecPCM, layout.iRate, layout.iChannels);
        const std::vector<SFedBlock> blocks = FixtureBlocks(&video, &pcm, kStart);
        FeedBlocks(avi, blocks);
        avi.Close();
        const std::string path = Native(name + L".avi");
        ExpectStreamsMatch(ProbeFile(path), blocks, layout.iRate, layout.iChannels);
        EXPECT_EQ(DecodeErrors(path), "");
    }
}

TEST_F(Interop_ffprobe, WavOfThePcmFixtureHoldsEverySample)
{
    const struct {
        int iRate;
        int iChannels;
    } layouts[] = {{8000, 1}, {16000, 2}, {44100, 1}, {44100, 2}};
    for (const auto& layout : layouts) {
        SCOPED_TRACE(std::to_string(layout.iRate) + " Hz, " + std::to_string(layout.iChannels) + " channels");
        CMediaFixture pcm;
        ASSERT_TRUE(MakePcm(pcm, layout.iRate, layout.iChannels, 20));
        // The channel count is part of the name because 44100 Hz occurs twice and the second file
        // would replace the first.
        const std::wstring name = L"s" + std::to_wstring(layout.iRate) + L"-" + std::to_wstring(layout.iChannels);
        Made<CWAVFileFormatWriter> wav;
        Open(wav, name, L".wav", nullptr, nullptr, CodecPCM, layout.iRate, layout.iChannels);
        FeedBlocks(wav, FixtureBlocks(nullptr, &pcm, kStart));
        wav.Close();
        const std::string path = Native(name + L".wav");
        const SProbe probe = ProbeFile(path);
        ASSERT_EQ(probe.streams.size(), 1u) << probe.output.substr(0, 1000);
        EXPECT_EQ(probe.streams[0].codec, "pcm_s16le");
        EXPECT_EQ(probe.streams[0].sampleRate, layout.iRate);
        EXPECT_EQ(probe.streams[0].channels, layout.iChannels);
        // Duration is counted in samples per channel, so it stays 20,480 for mono and stereo
        // alike.
        EXPECT_EQ(probe.streams[0].durationTs, 20 * 1024);
        EXPECT_EQ(DecodeErrors(path), "");
        const std::vector<uint8_t> file = ReadWholeFile(m_scratch.Path(name + L".wav"));
        // The header is 44 bytes: 12 for RIFF, 24 for the format chunk and 8 for the data chunk
        // head. An exact size rules out trailing chunks, and the comparison below relies on it to
        // stay within the file.
        ASSERT_EQ(file.size(), 44 + pcm.Bytes().size());
        EXPECT_TRUE(std::equal(pcm.Bytes().begin(), pcm.Bytes().end(), file.begin() + 44));
    }
}

// Truncated audio deltas would give 1023 at 44.1 kHz.
TEST_F(Interop_ffprobe, Mp4AacPacketsLast1024SamplesAt44100And48000)
{
    for (const int iRate : {44100, 48000}) {
        SCOPED_TRACE(iRate);
        CMediaFixture audio;
        ASSERT_TRUE(MakeAudio(audio, iRate, 2, 200));
        // A relay of its own for each rate, so the codec header of the previous pass cannot reach
        // this file.
        CCodecHeaderRelay relay;
        relay.Feed(2, CodecAAC, audio);
        Made<CMP4FileFormatWriter> mp4;
        const std::wstring name = L"aac" + std::to_wstring(iRate);
        // Goes through the opening steps by hand: create, relay, stream ids, parameters, Prepare,
        // and the file header last, before any block is fed.
        ASSERT_TRUE(mp4.Create(m_scratch.Path(name), L".mp4", kIndexExtension));
        mp4.SetRelayServices(&relay);
        mp4.SetStreamIds(kDevice, 0, -1);
        SAudioChannelParameters parameters;
        parameters.CompressionAlgorithm = CodecAAC;
        parameters.SampleRate = iRate;
        parameters.NumberOfChannels = 2;
        parameters.ChannelSampleSize = 2;
        mp4.SetParameters(SVideoChannelParameters(), parameters);
        mp4.Prepare();
        ASSERT_TRUE(mp4.WriteFileHeader());
        FeedBlocks(mp4, FixtureBlocks(nullptr, &audio, kStart));
        mp4.Close();
        const SProbe probe = ProbeFile(Native(name + L".mp4"));
        ASSERT_EQ(probe.packets.size(), audio.Frames().size()) << probe.output.substr(0, 1000);
        // At 44100 Hz a frame lasts 23,219.95 microseconds. Taken as 23,219, it converts back to
        // 1023.96 samples, which truncation would turn into 1023, so the durations must be rounded
        // or counted in samples.
        for (size_t i = 0; i < probe.packets.size(); ++i)
            EXPECT_EQ(probe.packets[i].duration, 1024) << "packet " << i;
    }
}

// The .sig of every format verifies against the digest the writer signed;
// a changed byte of it fails.
TEST_F(Interop_ffprobe, EverySignedFormatVerifies)
{
    CMediaFixture video;
    CMediaFixture audio;
    CMediaFixture pcm;
    ASSERT_TRUE(MakeVideo(video, 30));
    ASSERT_TRUE(MakeAudio(audio, 44100, 2, 40));
    ASSERT_TRUE(MakePcm(pcm, 8000, 1, 10));
    m_relay.Feed(1, CodecH264, video);
    m_relay.Feed(2, CodecAAC, audio);
    m_bSign = true;
    const SCurvePoint key = GetRecordingSignaturePublicKey(kDefaultRecordingSigningPassPhrase);
    struct SCase {
        // Held through the base class so that one loop drives all formats. The case owns its
        // writer, which must outlive Close because the digest is asked for afterwards.
        std::unique_ptr<CFileFormatStreamWriter> writer;
        const wchar_t* wszExtension;
        bool bPcm;
    };
    SCase cases[5];
    cases[0] = {std::make_unique<Made<CRawFileFormatWriter>>(), L".H264", false};
    cases[1] = {std::make_unique<Made<CFLVFileFormatWriter>>(), L".flv", false};
    cases[2] = {std::make_unique<Made<CAVIFileFormatWriter>>(), L".avi", false};
    cases[3] = {std::make_unique<Made<CMP4FileFormatWriter>>(), L".mp4", false};
    cases[4] = {std::make_unique<Made<CWAVFileFormatWriter>>(), L".wav", true};
    for (SCase& c : cases) {
        // Skips the dot of the extension, giving names such as "signedflv". Distinct base names
        // keep the five .sig files from overwriting each other.
        const std::wstring name = std::wstring(L"signed") + (c.wszExtension + 1);
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        CFileFormatStreamWriter& writer = *c.writer;
        if (c.bPcm) {
            Open(writer, name, c.wszExtension, nullptr, nullptr, CodecPCM, 8000, 1);
            FeedBlocks(writer, FixtureBlocks(nullptr, &pcm, kStart));
        } else {
            // Comparing with a wstring compares the text, not the pointers. The raw format takes
            // video alone; the containers get both streams.
            const bool bRaw = c.wszExtension == std::wstring(L".H264");
            Open(writer, name, c.wszExtension, &video, bRaw ? nullptr : &audio);
            FeedBlocks(writer, FixtureBlocks(&video, bRaw ? nullptr : &audio, kStart));
        }
        writer.Close();
        const std::vector<uint8_t> sig = ReadWholeFile(m_scratch.Path(name + L".sig"));
        ASSERT_FALSE(sig.empty());
        uint8_t digest[kRecordingDigestSize];
        // Asked for after Close, when the signature file has been written as well.
        ASSERT_TRUE(writer.GetSignedDigest(digest));
        const std::string signature(sig.begin(), sig.end());
        EXPECT_TRUE(VerifyRecordingSignature(digest, signature, key));
        // A single flipped bit with the same signature and key, so a failure can only come from
        // the digest.
        digest[11] ^= 0x01;
        EXPECT_FALSE(VerifyRecordingSignature(digest, signature, key));
    }
}

}  // namespace
