/*
 * Checks the helpers that name a recording's files and scramble its bytes. The first tests compare
 * base names, data extensions, channel numbers and member lists with literal expected values and
 * touch no files. The scrambling tests send the bytes of SampleBytes through
 * ScrambleRecordingBytes, first against an XOR written out here, then, through files in a scratch
 * folder, against the same XOR done by a Python script. The last test writes a signature file and
 * reads it back.
 */
#include "recording/RecordingFileSet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/io/FileAccess.h"
#include "records/xml/SharedEnumerations.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

namespace {

struct SBaseNameCase {
    const char* name;
    std::wstring deviceName;
    std::wstring channelName;
    std::wstring expected;
};

TEST(RecordingFileSet, BaseNames)
{
    // Hour, minute and second are padded to two digits and the device number to at least four: 42
    // gives 0042, while 123456 keeps all six digits.
    EXPECT_EQ(MakeRecordingBaseName(9, 5, 7, 42, 2), L"09_05_07_0042_2");
    EXPECT_EQ(MakeRecordingBaseName(23, 59, 59, 123456, 1), L"23_59_59_123456_1");
    EXPECT_EQ(MakeSectionBaseName(1, 2, 3, 7, 1), L"Section_01_02_03_0007_1");

    // The prefix and suffix take 9 + 2 = 11 characters, so 108 letters bring the whole name to
    // exactly 119. The y added in the last case makes 120, and the result falls back to the form
    // with numbers.
    const std::wstring fits(119 - 11, L'x');  // "09_05_07_" + name + "_c"
    // Each replaced character becomes an underscore of its own, so the blank and the number sign
    // in "Gate #1" give two. An empty name is replaced by its number without padding: 42, not
    // 0042.
    const SBaseNameCase cases[] = {
        {"names", L"Gate", L"Front", L"09_05_07_Gate_Front"},
        {"blank, number sign and slash", L"Gate #1/North", L"Cam A", L"09_05_07_Gate__1_North_Cam_A"},
        {"punctuation and control characters", L"a.b-c\tz\x7F\x80", L"d", L"09_05_07_a_b_c_z___d"},
        {"characters from 129 up kept", L"Gär\x81ten", L"Привет", L"09_05_07_Gär\x81ten_Привет"},
        {"empty device name", L"", L"Front", L"09_05_07_42_Front"},
        {"empty channel name", L"Gate", L"", L"09_05_07_Gate_2"},
        {"exactly 119 characters", fits, L"c", L"09_05_07_" + fits + L"_c"},
        {"longer than 119 characters", fits + L"y", L"c", L"09_05_07_0042_2"},
    };
    for (const SBaseNameCase& c : cases)
        EXPECT_EQ(MakeRecordingBaseNameWithNames(9, 5, 7, 42, 2, c.deviceName, c.channelName), c.expected) << c.name;
}

struct SExtensionCase {
    int32_t iFormat;
    int32_t iVideoCodec;
    int32_t iAudioCodec;
    const wchar_t* wszExtension;
};

TEST(RecordingFileSet, DataExtensions)
{
    // A raw recording is named after its video codec, and the audio codec counts only when video
    // is -1: JPEG with AAC gives .JPEG. The FLV, AVI and MP4 rows give the container's extension
    // instead. A codec without a name leaves a lone dot.
    const SExtensionCase cases[] = {
        {RecordingFormatRaw, CodecH264, -1, L".H264"},
        {RecordingFormatRaw, CodecJPEG, CodecAAC, L".JPEG"},
        {RecordingFormatRaw, CodecHEVC, -1, L".HEVC"},
        {RecordingFormatRaw, -1, CodecAAC, L".AAC"},
        {RecordingFormatRaw, -1, CodecPCMA, L".PCMA"},
        {RecordingFormatRaw, -1, CodecPCMU, L".PCMU"},
        {RecordingFormatRaw, -1, CodecPCM, L".WAV"},
        {RecordingFormatWAV, -1, CodecPCM, L".WAV"},
        {RecordingFormatFLV, CodecH264, CodecAAC, L".flv"},
        {RecordingFormatAVI, CodecH264, CodecPCM, L".avi"},
        {RecordingFormatMP4, CodecH264, -1, L".mp4"},
        {RecordingFormatRaw, 3, -1, L"."},
        {RecordingFormatRaw, -1, 99, L"."},
    };
    for (const SExtensionCase& c : cases)
        EXPECT_EQ(GetRecordingDataExtension(c.iFormat, c.iVideoCodec, c.iAudioCodec), c.wszExtension)
            << c.iFormat << " " << c.iVideoCodec << " " << c.iAudioCodec;
}

TEST(RecordingFileSet, TypesChannelsAndTables)
{
    EXPECT_EQ(GetRecordingMediaFileType(true, false), MediaFileAudio);
    EXPECT_EQ(GetRecordingMediaFileType(false, true), MediaFileVideo);
    EXPECT_EQ(GetRecordingMediaFileType(true, true), MediaFileMixed);
    // Indexes count from 0, the result from 1. The first argument wins unless it is -1, so (-1, 3)
    // falls to the second and gives 3 + 1 = 4.
    EXPECT_EQ(GetRecordingChannelNumber(0, 3), 1);
    EXPECT_EQ(GetRecordingChannelNumber(-1, 3), 4);
    EXPECT_STREQ(FindEnumName(g_aMediaFileTypeNames, g_nMediaFileTypeNames, 3), L"Mixed File");
    EXPECT_STREQ(FindEnumName(g_aMediaFileTypeNames, g_nMediaFileTypeNames, 10), L"Modem Diagnostic Log");
    int32_t value = -1;
    EXPECT_FALSE(FindEnumValue(g_aMediaFileTypeNames, g_nMediaFileTypeNames, L"audio file", value));
    EXPECT_TRUE(FindEnumValue(g_aRecordingFormatNames, g_nRecordingFormatNames, L"MP4", value));
    EXPECT_EQ(value, RecordingFormatMP4);
}

TEST(RecordingFileSet, MemberLists)
{
    std::wstring members[12];
    // The return value is the number of names written into the array.
    ASSERT_EQ(GetRecordingSetMembers(RecordingSetDelete, L".H264", members, 12), 9);
    const std::vector<std::wstring> deleted(members, members + 9);
    EXPECT_EQ(deleted, (std::vector<std::wstring>{L".mfd", L".index", L".mif", L".mif.partial", L".H264",
                                                  L".H264.partial", L".header", L".sig", L".WAV"}));
    // Renaming leaves out the two partial names, 9 - 2 = 7, which moves the data extension up to
    // index 3 and .WAV to index 6.
    ASSERT_EQ(GetRecordingSetMembers(RecordingSetRename, L".flv", members, 12), 7);
    EXPECT_EQ(members[3], L".flv");
    EXPECT_EQ(members[6], L".WAV");
    ASSERT_EQ(GetRecordingSetMembers(RecordingSetCopyForExport, L".mp4", members, 12), 4);
    EXPECT_EQ(members[3], L".mp4");
    // The capacity caps the list, so room for 2 gives 2. An unknown kind of set gives 0.
    EXPECT_EQ(GetRecordingSetMembers(RecordingSetDelete, L".mp4", members, 2), 2);
    EXPECT_EQ(GetRecordingSetMembers(99, L".mp4", members, 12), 0);
}

// The cast wraps at 256, so the bytes run 7, 38, 69 and so on, and i = 9 gives 286 - 256 = 30.
// Since 31 is odd, the pattern repeats only after 256 bytes.
std::vector<uint8_t> SampleBytes(size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(i * 31 + 7);
    return bytes;
}

TEST(RecordingFileSet, ScramblingFollowsTheFilePosition)
{
    const std::string key = "k\xC3\xBCy7";  // UTF-8 of "küy7", 5 bytes
    const uint8_t* pKey = reinterpret_cast<const uint8_t*>(key.data());
    const std::vector<uint8_t> plain = SampleBytes(1000);
    std::vector<uint8_t> whole(plain.size());
    ScrambleRecordingBytes(pKey, key.size(), 0, plain.data(), whole.data(), plain.size());
    for (size_t n = 0; n < plain.size(); ++n)
        ASSERT_EQ(whole[n], plain[n] ^ pKey[n % key.size()]) << n;
    // Pieces scrambled at their own positions give the same bytes.
    for (const size_t split : {size_t(1), size_t(4), size_t(5), size_t(333), size_t(999)}) {
        // Source and destination are one buffer in the calls below, so this also covers scrambling
        // in place.
        std::vector<uint8_t> pieces(plain);
        ScrambleRecordingBytes(pKey, key.size(), 0, pieces.data(), pieces.data(), split);
        // The second piece passes split as its position, so its first byte meets key byte split %
        // 5, which is 3 for 333. A split at 5 would match even if the position were ignored; the
        // other splits would not.
        ScrambleRecordingBytes(pKey, key.size(), split, pieces.data() + split, pieces.data() + split,
                               plain.size() - split);
        EXPECT_EQ(pieces, whole) << split;
    }
    // XOR with the same key bytes undoes itself, so the same call at the same position
    // unscrambles.
    std::vector<uint8_t> twice(whole);
    ScrambleRecordingBytes(pKey, key.size(), 0, twice.data(), twice.data(), twice.size());
    EXPECT_EQ(twice, plain);
    std::vector<uint8_t> noKey(plain.size());
    // A key of length 0 must copy the bytes unchanged, even at a position other than 0.
    ScrambleRecordingBytes(pKey, 0, 3, plain.data(), noKey.data(), plain.size());
    EXPECT_EQ(noKey, plain);
}

TEST(Interop_python3, ScrambledFileXorsBackInPython)
{
    REQUIRE_TOOL("python3");
    CScratchFolder scratch;
    // The euro sign takes 3 bytes, so the key has 10 and the 4099 bytes end 9 bytes into a
    // repetition of it.
    const std::string key = "Secret-\xE2\x82\xAC";
    const std::vector<uint8_t> plain = SampleBytes(4099);
    std::vector<uint8_t> scrambled(plain.size());
    ScrambleRecordingBytes(reinterpret_cast<const uint8_t*>(key.data()), key.size(), 0, plain.data(),
                           scrambled.data(), plain.size());
    ASSERT_EQ(WriteBufferToFile(scratch.Path(L"s.H264"), scrambled.data(), static_cast<int>(scrambled.size())),
              static_cast<int>(scrambled.size()));
    ASSERT_EQ(WriteBufferToFile(scratch.Path(L"p.H264"), plain.data(), static_cast<int>(plain.size())),
              static_cast<int>(plain.size()));
    const std::string script =
        "import sys\n"
        "k = 'Secret-\\u20ac'.encode('utf-8')\n"
        "s = open(sys.argv[1], 'rb').read()\n"
        "p = open(sys.argv[2], 'rb').read()\n"
        "u = bytes(b ^ k[i % len(k)] for i, b in enumerate(s))\n"
        "print('same' if u == p else 'differ')\n";
    // The dash makes Python read its program from standard input, which leaves the two paths as
    // argv[1] and argv[2]. Standard error is merged in so that a traceback shows up in the failed
    // comparison.
    const SToolResult result = RunTool("/usr/bin/python3 - '" + scratch.Native() + "/s.H264' '" + scratch.Native() +
                                           "/p.H264' 2>&1",
                                       script);
    EXPECT_EQ(result.output, "same\n");
}

TEST(RecordingFileSet, SignatureFileIsTheTextAlone)
{
    CScratchFolder scratch;
    const std::wstring path = scratch.Path(L"a.sig");
    ASSERT_TRUE(WriteRecordingSignatureFile(path, "00ab:12cd"));
    CFileAccess file;
    ASSERT_TRUE(file.Open(path, FILE_ACCESS_READ, true));
    char text[32];
    // The buffer has room for 32, so a count of 9 shows that no newline or terminator follows the
    // text.
    EXPECT_EQ(file.Read(text, sizeof(text)), 9);
    EXPECT_EQ(std::string(text, 9), "00ab:12cd");
    EXPECT_FALSE(WriteRecordingSignatureFile(scratch.Path(L"missing/a.sig"), "00ab:12cd"));
}

}  // namespace
