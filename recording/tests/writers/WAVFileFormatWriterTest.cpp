/*
 * Writes sets of 16-bit PCM audio and checks the 44-byte WAVE header, the index offsets, the
 * scrambling, the room left and the signature. ToneBlocks makes the samples and WriteWavSet feeds
 * them through a whole set, working out each block's time from its size. The data size is known
 * only at the end, so the header on disk can be right only after Close. Soxi and a Python script
 * check the result independently of the writer.
 */
#include "recording/writers/WAVFileFormatWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/io/FileAccess.h"
#include "core/text/ByteOrder.h"
#include "recording/MediaIndexRecord.h"
#include "recording/RecordingFileSet.h"
#include "recording/tests/WriterTestSupport.h"
#include "security/signature/RecordingSignature.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

namespace {

using CWavWriter = AutoDeleteSimpleObjectImpl<CWAVFileFormatWriter>;

// 16-bit samples of a 440 Hz tone, little-endian, in blocks of iBlockBytes.
std::vector<std::vector<uint8_t>> ToneBlocks(int iRate, int iChannels, int iTotalBytes, int iBlockBytes)
{
    std::vector<uint8_t> all(static_cast<size_t>(iTotalBytes));
    for (int i = 0; i + 1 < iTotalBytes; i += 2) {
        // A frame is one sample per channel, so with two channels the bytes 0 to 3 belong to frame
        // 0 and both channels get the same value.
        const int frame = i / (2 * iChannels);
        const int16_t v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * frame / iRate));
        WriteU16LE(static_cast<uint16_t>(v), all.data() + i);
    }
    std::vector<std::vector<uint8_t>> blocks;
    // The last block takes what remains: 8820 bytes in blocks of 1000 give eight full ones and one
    // of 820. iBlockBytes must be above zero for the loop to end.
    for (int at = 0; at < iTotalBytes; at += iBlockBytes)
        blocks.emplace_back(all.begin() + at, all.begin() + std::min(iTotalBytes, at + iBlockBytes));
    return blocks;
}

void WriteWavSet(const CScratchFolder& scratch, CWavWriter& writer, const std::wstring& name, int iRate,
                 int iChannels, const std::vector<std::vector<uint8_t>>& blocks, bool bScramble = false,
                 bool bSign = false)
{
    {
        ASSERT_TRUE(writer.Create(scratch.Path(name), kWaveExtension, kIndexExtension));
        writer.SetStreamIds(2, 0, -1);
        SAudioChannelParameters audio;
        audio.CompressionAlgorithm = 4;
        audio.SampleRate = iRate;
        audio.NumberOfChannels = iChannels;
        // Counted in bytes; the header gives it as 16 bits.
        audio.ChannelSampleSize = 2;
        writer.SetParameters(SVideoChannelParameters(), audio);
        writer.SetEncryption(bScramble, L"wave key");
        writer.SetSign(bSign);
        writer.Prepare();
        ASSERT_TRUE(writer.WriteFileHeader());
        uint64_t t = 3'000'000;
        for (const auto& b : blocks) {
            writer.SetCurrentBlock(MEDIA_INDEX_KIND_AUDIO, t, 0);
            EXPECT_EQ(writer.Write(b.data(), static_cast<int>(b.size())), static_cast<int>(b.size()));
            // Moves on by the playing time of the block: 640 bytes of mono at 8000 Hz give
            // 1'000'000 * 640 / 16000 = 40'000. Fractions of a microsecond are dropped.
            t += 1'000'000ULL * b.size() / (2 * iChannels * iRate);
        }
        writer.Close();
    }
}

// Passes on to WriteWavSet, which stands outside the class so that the Python test can call it.
// Interop_soxi is another name for the same fixture.
class WavWriter : public ::testing::Test {
protected:
    void WriteSet(CWavWriter& writer, const std::wstring& name, int iRate, int iChannels,
                  const std::vector<std::vector<uint8_t>>& blocks, bool bScramble = false, bool bSign = false)
    {
        WriteWavSet(m_scratch, writer, name, iRate, iChannels, blocks, bScramble, bSign);
    }

    CScratchFolder m_scratch;
};
using Interop_soxi = WavWriter;

TEST_F(WavWriter, HeaderOfSixteenThousandBytesAtEightKilohertz)
{
    CWavWriter writer;
    WriteSet(writer, L"tone", 8000, 1, ToneBlocks(8000, 1, 16000, 640));
    const std::vector<uint8_t> file = ReadWholeFile(m_scratch.Path(L"tone.WAV"));
    ASSERT_EQ(file.size(), 16044u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "RIFF");
    // The RIFF size leaves out its own 8 bytes, so it is the data plus 36.
    EXPECT_EQ(ReadU32LE(&file[4]), 16036u);
    EXPECT_EQ(std::string(file.begin() + 8, file.begin() + 16), "WAVEfmt ");
    // From byte 20 on come the format (1 is PCM), the channels, the rate, the bytes per second,
    // the bytes per frame and the bits per sample.
    EXPECT_EQ(ReadU16LE(&file[20]), 1);
    EXPECT_EQ(ReadU16LE(&file[22]), 1);
    EXPECT_EQ(ReadU32LE(&file[24]), 8000u);
    EXPECT_EQ(ReadU32LE(&file[28]), 16000u);
    EXPECT_EQ(ReadU16LE(&file[32]), 2);
    EXPECT_EQ(ReadU16LE(&file[34]), 16);
    EXPECT_EQ(ReadU32LE(&file[40]), 16000u);
    const std::vector<SMediaIndexRecord> records = ReadIndexRecords(m_scratch.Path(L"tone.mif"));
    // 16000 bytes make 25 blocks of 640, and the end record is added to them.
    ASSERT_EQ(records.size(), 16000u / 640 + 1);
    // Offsets count from the start of the file, so the first block lies behind the header.
    EXPECT_EQ(records[0].offset, 44u);
    EXPECT_EQ(records[1].offset, 44u + 640);
    EXPECT_EQ(records[1].time, 40'000u);
    EXPECT_EQ(records.back().kind, MEDIA_INDEX_KIND_END);
    EXPECT_EQ(records.back().offset, 16044u);
}

TEST_F(WavWriter, SetWithoutBlocksIsAHeaderOfNoData)
{
    CWavWriter writer;
    WriteSet(writer, L"empty", 8000, 1, {});
    const std::vector<uint8_t> file = ReadWholeFile(m_scratch.Path(L"empty.WAV"));
    ASSERT_EQ(file.size(), 44u);
    EXPECT_EQ(ReadU32LE(&file[4]), 36u);
    EXPECT_EQ(ReadU32LE(&file[40]), 0u);
    const std::vector<SMediaIndexRecord> records = ReadIndexRecords(m_scratch.Path(L"empty.mif"));
    ASSERT_EQ(records.size(), 1u);
    // The only record is the end record, and even without data it points behind the header.
    EXPECT_EQ(records[0].offset, 44u);
}

TEST_F(WavWriter, ScrambledHeaderUnscramblesToThePlainFile)
{
    const auto blocks = ToneBlocks(22050, 2, 8820, 1000);
    CWavWriter writer;
    WriteSet(writer, L"plain", 22050, 2, blocks);
    WriteSet(writer, L"scrambled", 22050, 2, blocks, true);
    std::vector<uint8_t> scrambled = ReadWholeFile(m_scratch.Path(L"scrambled.WAV"));
    const std::string key = "wave key";
    // Unscrambling starts at position 0, header included. The final header therefore has to be
    // scrambled for its place at the front, not for the position reached when the set is closed.
    ScrambleRecordingBytes(reinterpret_cast<const uint8_t*>(key.data()), key.size(), 0, scrambled.data(),
                           scrambled.data(), scrambled.size());
    EXPECT_EQ(scrambled, ReadWholeFile(m_scratch.Path(L"plain.WAV")));
}

TEST_F(WavWriter, RoomLeftFollowsTheThirtyTwoBitSizes)
{
    CWavWriter writer;
    ASSERT_TRUE(writer.Create(m_scratch.Path(L"room"), kWaveExtension, kIndexExtension));
    writer.SetStreamIds(2, 0, -1);
    writer.Prepare();
    writer.WriteFileHeader();
    // The RIFF size has 32 bits and counts 36 bytes besides the samples, so the samples can take
    // at most 4'294'967'295 - 36 bytes.
    EXPECT_EQ(writer.GetRoomLeft(), 0xFFFFFFFFull - 36);
    const std::vector<uint8_t> block(1000, 1);
    writer.SetCurrentBlock(MEDIA_INDEX_KIND_AUDIO, 0, 0);
    writer.Write(block.data(), 1000);
    EXPECT_EQ(writer.GetRoomLeft(), 0xFFFFFFFFull - 36 - 1000);
    EXPECT_GT(writer.GetRoomLeft(), CFileFormatStreamWriter::kSoftSplitMargin);
    writer.Close();
}

TEST_F(Interop_soxi, SoxiReadsRateChannelsAndSamples)
{
    REQUIRE_TOOL("soxi");
    // The block size of 1234 is no multiple of the 4 bytes of a stereo frame, so blocks end in the
    // middle of a frame and the sample count must still come out right.
    struct SCase {
        int rate;
        int channels;
        int bytes;
    } cases[] = {{8000, 1, 16000}, {44100, 2, 44100 * 4 / 2}, {16000, 2, 6400}};
    for (const SCase& c : cases) {
        CWavWriter writer;
        WriteSet(writer, L"s", c.rate, c.channels, ToneBlocks(c.rate, c.channels, c.bytes, 1234));
        const std::string path = m_scratch.Native() + "/s.WAV";
        EXPECT_EQ(RunTool("soxi -r '" + path + "'", "").output, std::to_string(c.rate) + "\n");
        EXPECT_EQ(RunTool("soxi -c '" + path + "'", "").output, std::to_string(c.channels) + "\n");
        // Soxi counts samples per channel: 88200 bytes in stereo are 22050.
        EXPECT_EQ(RunTool("soxi -s '" + path + "'", "").output, std::to_string(c.bytes / (2 * c.channels)) + "\n");
    }
}

// The digest follows the order of writing, not the layout of the file: 44 zero bytes that keep the
// place of the header, then the samples, then the final header. Scrambling is on, yet the digest
// is taken over the plain bytes.
TEST(Interop_python3, WavSignedDigestCoversZerosSamplesAndFinalHeader)
{
    REQUIRE_TOOL("python3");
    CScratchFolder m_scratch;
    const auto blocks = ToneBlocks(8000, 1, 4000, 500);
    CWavWriter writer;
    WriteWavSet(m_scratch, writer, L"signed", 8000, 1, blocks, true, true);
    std::vector<uint8_t> samples;
    for (const auto& b : blocks)
        samples.insert(samples.end(), b.begin(), b.end());
    ASSERT_EQ(WriteBufferToFile(m_scratch.Path(L"samples.raw"), samples.data(), static_cast<int>(samples.size())),
              static_cast<int>(samples.size()));
    const std::string script =
        "import hashlib, struct, sys\n"
        "s = open(sys.argv[1], 'rb').read()\n"
        "h = b'RIFF' + struct.pack('<I', len(s) + 36) + b'WAVEfmt ' + struct.pack('<IHHIIHH', 16, 1, 1, 8000, 16000, 2, 16)"
        " + b'data' + struct.pack('<I', len(s))\n"
        "sys.stdout.write(hashlib.sha1(bytes(44) + s + h).hexdigest())\n";
    const std::string hex = RunTool("/usr/bin/python3 - '" + m_scratch.Native() + "/samples.raw'", script).output;
    // The digits are cut into pairs below, so a failed script has to end the test here, with its
    // output shown.
    ASSERT_EQ(hex.size(), 40u) << hex;
    uint8_t digest[kRecordingDigestSize];
    for (size_t i = 0; i < kRecordingDigestSize; ++i)
        digest[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    const std::vector<uint8_t> sig = ReadWholeFile(m_scratch.Path(L"signed.sig"));
    const SCurvePoint key = GetRecordingSignaturePublicKey(kDefaultRecordingSigningPassPhrase);
    EXPECT_TRUE(VerifyRecordingSignature(digest, std::string(sig.begin(), sig.end()), key));
    // A single changed bit in the digest has to make the signature fail.
    digest[0] ^= 1;
    EXPECT_FALSE(VerifyRecordingSignature(digest, std::string(sig.begin(), sig.end()), key));
}

}  // namespace
