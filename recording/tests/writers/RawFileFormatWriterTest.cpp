/*
 * Writes sets of raw video blocks and checks the data file, the index and the signature byte for
 * byte. WriteRawSet takes a writer through a whole set, from Create to Close, and the tests then
 * read the files back and compare them with the blocks that went in. The expected values are
 * worked out apart from the writer: by joining the blocks, by applying the key by hand, or by
 * running sha1sum and Python. A writer can be used for a further set once Close has ended the one
 * before.
 */
#include "recording/writers/RawFileFormatWriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/io/FileWrappers.h"
#include "core/io/MediaPacket.h"
#include "recording/MediaIndexRecord.h"
#include "recording/RecordingFileSet.h"
#include "recording/tests/WriterTestSupport.h"
#include "security/signature/RecordingSignature.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

namespace {

using CRawWriter = AutoDeleteSimpleObjectImpl<CRawFileFormatWriter>;

// The flags are those of the packet; the index stores them converted by
// MediaIndexFlagsFromPacketFlags.
struct SBlock {
    uint64_t time;
    uint32_t flags;
    std::vector<uint8_t> bytes;
};

// Nine blocks of 100, 137, 174 and so on up to 396 bytes, 2232 in total. As the sizes differ, a
// wrong offset or a swapped record shows up. Blocks 0, 4 and 8 are key frames and split points,
// block 5 carries another flag, and the start time does not fit in 32 bits.
std::vector<SBlock> SampleBlocks()
{
    std::vector<SBlock> blocks;
    for (int i = 0; i < 9; ++i) {
        std::vector<uint8_t> bytes(static_cast<size_t>(100 + i * 37));
        for (size_t j = 0; j < bytes.size(); ++j)
            bytes[j] = static_cast<uint8_t>(i * 13 + j);
        const uint32_t flags = i % 4 == 0 ? (MEDIA_FLAG_KEY_FRAME | MEDIA_FLAG_SPLIT_POINT) : (i == 5 ? 0x10u : 0u);
        blocks.push_back({5'000'000'000ULL + static_cast<uint64_t>(i) * 40'000, flags, bytes});
    }
    return blocks;
}

// Writes the blocks as one video set named name.
void WriteRawSet(const CScratchFolder& scratch, CRawWriter& writer, const std::wstring& name,
                 const std::vector<SBlock>& blocks, bool bScramble, bool bSign)
{
    ASSERT_TRUE(writer.Create(scratch.Path(name), L".H264", kIndexExtension));
    writer.SetStreamIds(3, -1, 0);
    writer.SetSign(bSign);
    // The key holds a letter outside ASCII, so the scrambling test also covers how the wide string
    // is turned into bytes. It is passed even when scrambling is off.
    writer.SetEncryption(bScramble, L"Schlüssel");
    writer.Prepare();
    ASSERT_TRUE(writer.WriteFileHeader());
    for (const SBlock& b : blocks) {
        // Has to precede each Write, which receives only the bytes.
        writer.SetCurrentBlock(MEDIA_INDEX_KIND_VIDEO, b.time, b.flags);
        EXPECT_EQ(writer.Write(b.bytes.data(), static_cast<int>(b.bytes.size())), static_cast<int>(b.bytes.size()));
    }
    EXPECT_EQ(writer.GetWriteErrors(), 0);
    writer.Close();
}

// The blocks joined without anything between them, which is what the data file holds when it is
// not scrambled.
std::vector<uint8_t> Plain(const std::vector<SBlock>& blocks)
{
    std::vector<uint8_t> all;
    for (const SBlock& b : blocks)
        all.insert(all.end(), b.bytes.begin(), b.bytes.end());
    return all;
}

// Gives each test its own folder and passes on to WriteRawSet, which stands outside the class so
// that a plain TEST can use it too. Interop_sha1sum is another name for this class, so tests under
// either name share the fixture.
class RawWriter : public ::testing::Test {
protected:
    void WriteSet(CRawWriter& writer, const std::wstring& name, const std::vector<SBlock>& blocks, bool bScramble,
                  bool bSign)
    {
        WriteRawSet(m_scratch, writer, name, blocks, bScramble, bSign);
    }

    CScratchFolder m_scratch;
};
using Interop_sha1sum = RawWriter;

TEST_F(RawWriter, BlocksBackToBackWithOneRecordEach)
{
    CRawWriter writer;
    const std::vector<SBlock> blocks = SampleBlocks();
    WriteSet(writer, L"a", blocks, false, false);
    EXPECT_EQ(ReadWholeFile(m_scratch.Path(L"a.H264")), Plain(blocks));
    const std::vector<SMediaIndexRecord> records = ReadIndexRecords(m_scratch.Path(L"a.mif"));
    ASSERT_EQ(records.size(), blocks.size() + 1);
    uint64_t offset = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        // Index times count from the first block, so the nine records run from 0 to 320'000.
        EXPECT_EQ(records[i].time, blocks[i].time - blocks[0].time) << i;
        EXPECT_EQ(records[i].offset, offset) << i;
        EXPECT_EQ(records[i].size, blocks[i].bytes.size()) << i;
        EXPECT_EQ(records[i].flags, MediaIndexFlagsFromPacketFlags(blocks[i].flags)) << i;
        EXPECT_EQ(records[i].kind, MEDIA_INDEX_KIND_VIDEO) << i;
        // Blocks follow each other without gaps: the first three offsets are 0, 100 and 237.
        offset += blocks[i].bytes.size();
    }
    // The end record repeats the last block's time and points at the end of the data, 2232, with
    // no size or flags of its own.
    const SMediaIndexRecord& end = records.back();
    EXPECT_EQ(end.kind, MEDIA_INDEX_KIND_END);
    EXPECT_EQ(end.time, blocks.back().time - blocks[0].time);
    EXPECT_EQ(end.offset, offset);
    EXPECT_EQ(end.size, 0u);
    EXPECT_EQ(end.flags, 0u);
}

TEST_F(RawWriter, SetWithNoBlockHasHeaderAndEndRecordOnly)
{
    CRawWriter writer;
    WriteSet(writer, L"empty", {}, false, false);
    const std::vector<uint8_t> index = ReadWholeFile(m_scratch.Path(L"empty.mif"));
    std::vector<uint8_t> expected = {2, 0, 0, 0};
    // The index starts with a 32-bit little-endian 2, followed by records of 25 bytes with the
    // kind in the last byte. Without blocks, the end record is zero except for that kind.
    expected.resize(4 + 25, 0);
    expected.back() = MEDIA_INDEX_KIND_END;
    EXPECT_EQ(index, expected);
    EXPECT_TRUE(ReadWholeFile(m_scratch.Path(L"empty.H264")).empty());
    EXPECT_FALSE(FileExists(m_scratch.Path(L"empty.sig")));
}

TEST_F(RawWriter, ScramblingFollowsTheFilePositionAndUndoesItself)
{
    CRawWriter writer;
    const std::vector<SBlock> blocks = SampleBlocks();
    WriteSet(writer, L"s", blocks, true, false);
    const std::vector<uint8_t> scrambled = ReadWholeFile(m_scratch.Path(L"s.H264"));
    const std::vector<uint8_t> plain = Plain(blocks);
    ASSERT_EQ(scrambled.size(), plain.size());
    // The key is used as UTF-8, where the "ü" takes two bytes, so it is 10 bytes long and not 9.
    const std::string key = "Schl\xC3\xBC" "ssel";
    // The key index comes from the position in the file and does not restart with a block. The
    // third block starts at 237, so its first byte meets key[7], not key[0].
    for (size_t n = 0; n < plain.size(); ++n)
        ASSERT_EQ(scrambled[n], plain[n] ^ static_cast<uint8_t>(key[n % key.size()])) << n;
    // The index is never scrambled.
    EXPECT_EQ(ReadWholeFile(m_scratch.Path(L"s.mif")).size(), 4u + 25 * (blocks.size() + 1));
    std::vector<uint8_t> back(scrambled);
    // XOR with the same key restores the data, so the function that scrambles also unscrambles,
    // here in place and from position 0.
    ScrambleRecordingBytes(reinterpret_cast<const uint8_t*>(key.data()), key.size(), 0, back.data(), back.data(),
                           back.size());
    EXPECT_EQ(back, plain);
}

TEST_F(RawWriter, SecondSetStartsAfresh)
{
    CRawWriter writer;
    std::vector<SBlock> blocks = SampleBlocks();
    WriteSet(writer, L"first", blocks, false, false);
    // Moves the blocks on by a minute, so a start time kept from the first set would give index
    // times of 60 seconds and more.
    for (SBlock& b : blocks)
        b.time += 60'000'000;
    blocks.resize(3);
    WriteSet(writer, L"second", blocks, false, false);
    const std::vector<SMediaIndexRecord> records = ReadIndexRecords(m_scratch.Path(L"second.mif"));
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].time, 0u);
    EXPECT_EQ(records[0].offset, 0u);
    EXPECT_EQ(records[2].time, 80'000u);
    // The three blocks left have 100 + 137 + 174 = 411 bytes, and the offset must not include the
    // data of the first set.
    EXPECT_EQ(records[3].offset, Plain(blocks).size());
}

// The digest the signature was made over, as sha1sum prints it for a file.
std::vector<uint8_t> Sha1sumDigest(const std::string& path)
{
    const SToolResult result = RunTool("sha1sum '" + path + "'", "");
    std::vector<uint8_t> digest;
    // Turns the first 40 hex digits into 20 bytes. Shorter output gives a shorter digest, which
    // the callers catch by comparing its size; testing i + 1 also copes with empty output.
    for (size_t i = 0; i + 1 < result.output.size() && i < 40; i += 2)
        digest.push_back(static_cast<uint8_t>(std::stoi(result.output.substr(i, 2), nullptr, 16)));
    return digest;
}

TEST_F(Interop_sha1sum, SignatureIsOverThePlainDataEvenWhenScrambled)
{
    REQUIRE_TOOL("sha1sum");
    for (const bool bScramble : {false, true}) {
        CRawWriter writer;
        const std::vector<SBlock> blocks = SampleBlocks();
        WriteSet(writer, L"signed", blocks, bScramble, true);
        const std::vector<uint8_t> sig = ReadWholeFile(m_scratch.Path(L"signed.sig"));
        ASSERT_FALSE(sig.empty());
        const std::string signature(sig.begin(), sig.end());
        EXPECT_EQ(signature.find('\n'), std::string::npos);
        // sha1sum of the plain data, whatever the file on disk holds.
        const std::vector<uint8_t> plain = Plain(blocks);
        // The digest needs a file of its own, as the data file is scrambled in the second pass and
        // sha1sum would hash the wrong bytes.
        ASSERT_EQ(WriteBufferToFile(m_scratch.Path(L"plain.bin"), plain.data(), static_cast<int>(plain.size())),
                  static_cast<int>(plain.size()));
        std::vector<uint8_t> digest = Sha1sumDigest(m_scratch.Native() + "/plain.bin");
        ASSERT_EQ(digest.size(), kRecordingDigestSize);
        const SCurvePoint key = GetRecordingSignaturePublicKey(kDefaultRecordingSigningPassPhrase);
        EXPECT_TRUE(VerifyRecordingSignature(digest.data(), signature, key)) << bScramble;
        // One changed bit has to make the check fail, which proves that the signature depends on
        // the digest.
        digest[7] ^= 0x20;
        EXPECT_FALSE(VerifyRecordingSignature(digest.data(), signature, key)) << bScramble;
    }
}

TEST_F(Interop_sha1sum, SigningPassPhraseIsASetting)
{
    REQUIRE_TOOL("sha1sum");
    CRawWriter writer;
    // Set before Create, and so in force for the whole set.
    writer.SetSigningPassPhrase("another pass phrase of this set");
    const std::vector<SBlock> blocks = SampleBlocks();
    WriteSet(writer, L"own", blocks, false, true);
    const std::vector<uint8_t> sig = ReadWholeFile(m_scratch.Path(L"own.sig"));
    // Nothing is scrambled here, so the data file itself can be hashed.
    const std::vector<uint8_t> digest = Sha1sumDigest(m_scratch.Native() + "/own.H264");
    ASSERT_EQ(digest.size(), kRecordingDigestSize);
    const std::string signature(sig.begin(), sig.end());
    EXPECT_TRUE(VerifyRecordingSignature(digest.data(), signature,
                                         GetRecordingSignaturePublicKey("another pass phrase of this set")));
    // The same signature must not match the key made from the default pass phrase.
    EXPECT_FALSE(VerifyRecordingSignature(digest.data(), signature,
                                          GetRecordingSignaturePublicKey(kDefaultRecordingSigningPassPhrase)));
}

TEST(Interop_python3, RawIndexBytesEqualThoseOfPythonStruct)
{
    REQUIRE_TOOL("python3");
    CScratchFolder m_scratch;
    CRawWriter writer;
    const std::vector<SBlock> blocks = SampleBlocks();
    WriteRawSet(m_scratch, writer, L"py", blocks, false, false);
    std::string script = "import struct, sys\nrecs = [";
    uint64_t offset = 0;
    for (const SBlock& b : blocks) {
        const uint32_t flags = MediaIndexFlagsFromPacketFlags(b.flags);
        // The kinds are written as the plain numbers 1 for video and 8 for the end record, so a
        // change of the constants would be noticed.
        script += "(" + std::to_string(b.time - blocks[0].time) + "," + std::to_string(offset) + "," +
                  std::to_string(b.bytes.size()) + "," + std::to_string(flags) + ",1),";
        offset += b.bytes.size();
    }
    script += "(" + std::to_string(blocks.back().time - blocks[0].time) + "," + std::to_string(offset) + ",0,0,8)]\n";
    // The "<" turns off padding, so "QQIIB" packs to 8 + 8 + 4 + 4 + 1 = 25 bytes in the order
    // time, offset, size, flags and kind.
    script += "out = struct.pack('<I', 2) + b''.join(struct.pack('<QQIIB', *r) for r in recs)\n"
              "sys.stdout.write(out.hex())\n";
    const SToolResult result = RunTool("/usr/bin/python3 -", script);
    const std::vector<uint8_t> index = ReadWholeFile(m_scratch.Path(L"py.mif"));
    std::string hex;
    for (const uint8_t b : index) {
        // Lower-case digits, to match what hex() prints in Python.
        const char digits[] = "0123456789abcdef";
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 15]);
    }
    EXPECT_EQ(hex, result.output);
}

}  // namespace
