/*
 * Checks that a tar reader finds a member by name, reports its size and leaves the source at the
 * first data byte. Helpers build small archives in memory with full control over the header
 * fields, and a chunked reader serves them in pieces of chosen sizes. The interop tests then
 * repeat the search on gzip files made by GNU tar and Python. Most checks go through one search
 * helper, which attaches a source, looks for the name, notes the position and only then reads
 * data.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/io/GZFile.h"
#include "recording/tests/TransferTestSupport.h"
#include "recording/transfer/TarArchive.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

namespace {

// One 512-byte header with the name and an octal size field.
std::string Header(const std::string& name, const std::string& sizeField)
{
    // The name sits at offset 0 and the size at 124, with the rest left NUL. That includes the
    // checksum, so these archives only work with a reader that does not verify it. A name of 100
    // characters fills its field and has no terminator.
    std::string header(kTarBlockSize, '\0');
    std::memcpy(header.data(), name.data(), std::min<size_t>(name.size(), 100));
    std::memcpy(header.data() + 124, sizeField.data(), std::min<size_t>(sizeField.size(), 12));
    return header;
}

// Eleven octal digits and a NUL fill the 12-byte size field: 100 becomes "00000000144".
std::string OctalSize(uint64_t size)
{
    char field[16];
    std::snprintf(field, sizeof(field), "%011llo", static_cast<unsigned long long>(size));
    return field;
}

// The top bit of byte 124 marks a binary size. Its low eight bytes go big-endian into 128 to 135,
// least significant last, so 2^56 sets byte 128 to 1 and leaves the others zero.
std::string Base256Header(const std::string& name, uint64_t size)
{
    std::string header = Header(name, "");
    header[124] = static_cast<char>(0x80);
    for (int i = 0; i < 8; ++i)
        header[135 - i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    return header;
}

std::string Member(const std::string& name, const std::string& data)
{
    std::string member = Header(name, OctalSize(data.size())) + data;
    // Rounds up to whole blocks, as the next header has to start on a block boundary: 512 + 600 =
    // 1112 bytes grow to 1536, while an exact multiple stays as it is.
    member.resize((member.size() + kTarBlockSize - 1) / kTarBlockSize * kTarBlockSize, '\0');
    return member;
}

// Two zero blocks mark the end of a tar archive.
std::string EndBlocks()
{
    return std::string(2 * kTarBlockSize, '\0');
}

struct SFound {
    bool found = false;
    uint64_t size = 0;
    int64_t position = -1;
    std::string data;
};

SFound Find(IFileReader& source, const char* szName, int iDataBytes = 0)
{
    CTarArchive archive;
    archive.SetSource(&source);
    SFound result;
    result.found = archive.FindMember(szName, result.size);
    // Taken before any data is read, so on a hit this is where the member's data begins.
    result.position = source.Tell();
    if (result.found && iDataBytes > 0) {
        result.data.resize(static_cast<size_t>(iDataBytes));
        int got = 0;
        // A read may return fewer bytes than asked for, so the loop goes on until the count is
        // reached or a read gives nothing. The final resize drops the unfilled tail, which makes a
        // short member visible to the caller.
        while (got < iDataBytes) {
            const int n = archive.Read(result.data.data() + got, iDataBytes - got);
            if (n <= 0)
                break;
            got += n;
        }
        result.data.resize(static_cast<size_t>(got));
    }
    return result;
}

}  // namespace

TEST(TarArchive, FindsMembersInLayouts)
{
    const std::string name100(100, 'n');
    const std::string data600(600, 'x');
    struct SCase {
        const char* label;
        std::string archive;
        std::string wanted;
        bool found;
        uint64_t size;
        // Where the data starts: member "b" follows a header and 600 bytes padded to 1024, so its
        // own header is at 1536 and its data at 2048. The oversized cases differ: 2^63 is refused
        // as a size even though the name matches, 2^63 - 1 is a valid size whose skip overflows a
        // signed position, and 2^40 simply leads past the end of the source.
        int64_t dataAt;
    } cases[] = {
        {"octal 144 is 100 bytes", Header("partitions.txt", "00000000144") + std::string(512, 'd') + EndBlocks(),
         "partitions.txt", true, 100, 512},
        {"base-256 size", Base256Header("big", uint64_t(1) << 56), "big", true, uint64_t(1) << 56, 512},
        {"100-character name without NUL", Member(name100, "abc") + EndBlocks(), name100, true, 3, 512},
        {"after a 600-byte member", Member("a", data600) + Member("b", "bee") + EndBlocks(), "b", true, 3,
         1536 + 512},
        {"size ends at a blank", Header("s", "12 7") + std::string(512, 'd') + EndBlocks(), "s", true, 10, 512},
        {"missing member", Member("a", "1") + Member("b", "2") + EndBlocks(), "c", false, 0, -1},
        {"empty source", "", "a", false, 0, -1},
        {"truncated before the next header", Member("a", data600).substr(0, 900), "b", false, 0, -1},
        {"header cut short", Member("a", "1") + std::string(100, 'z'), "b", false, 0, -1},
        {"size of 2^63", Base256Header("a", uint64_t(1) << 63) + EndBlocks(), "a", false, 0, -1},
        {"skip past 2^63", Base256Header("a", (uint64_t(1) << 63) - 1) + EndBlocks(), "b", false, 0, -1},
        {"skip past the source", Base256Header("a", uint64_t(1) << 40) + EndBlocks(), "b", false, 0, -1},
    };
    for (const SCase& c : cases) {
        // Every read size from one byte up must give the same outcome.
        for (int chunk : {1, 7, 100, 511, 512, 513, 1 << 20}) {
            // 511, 512 and 513 fall just around the header block size, and 1 << 20 can hand over
            // these archives in one read.
            CChunkedMemoryReader source(c.archive, chunk);
            const SFound found = Find(source, c.wanted.c_str());
            EXPECT_EQ(found.found, c.found) << c.label << " chunk " << chunk;
            if (c.found) {
                EXPECT_EQ(found.size, c.size) << c.label;
                EXPECT_EQ(found.position, c.dataAt) << c.label;
            }
        }
    }
}

TEST(TarArchive, ReadsMemberDataAndNeedsSource)
{
    CChunkedMemoryReader source(Member("one", "first") + Member("two", "second member") + EndBlocks());
    const SFound found = Find(source, "two", 13);
    ASSERT_TRUE(found.found);
    EXPECT_EQ(found.data, "second member");

    CTarArchive archive;
    uint64_t size = 0;
    char buffer[4];
    // Without a source the search fails and a read gives -1, not the 0 of an end of data. Close
    // brings back that state after a source was set.
    EXPECT_FALSE(archive.FindMember("two", size));
    EXPECT_EQ(archive.Read(buffer, 4), -1);
    archive.SetSource(&source);
    archive.Close();
    EXPECT_EQ(archive.Read(buffer, 4), -1);
}

TEST(TarArchive, SizeFieldForms)
{
    // Octal digits count up to the first other character: "14x4" is octal 14, which is 12, and a
    // leading blank gives 0. Twelve digits fill the field with no terminator, so parsing has to
    // stop at the field's end. A binary size with all 64 bits set is refused.
    struct SCase {
        std::string header;
        bool valid;
        uint64_t size;
    } cases[] = {
        {Header("a", "00000000144"), true, 100},
        {Header("a", "777777777777"), true, 0777777777777ULL},
        {Header("a", ""), true, 0},
        {Header("a", " 144"), true, 0},
        {Header("a", "14x4"), true, 12},
        {Base256Header("a", 1), true, 1},
        {Base256Header("a", uint64_t(1) << 33), true, uint64_t(1) << 33},
        {Base256Header("a", ~uint64_t(0)), false, 0},
    };
    for (const SCase& c : cases) {
        uint64_t size = 0;
        EXPECT_EQ(ReadTarMemberSize(reinterpret_cast<const uint8_t*>(c.header.data()), size), c.valid);
        if (c.valid) {
            EXPECT_EQ(size, c.size);
        }
    }
}

TEST(Interop_tar, GnuArchiveThroughGzipFile)
{
    REQUIRE_TOOL("tar");
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    const std::string dir = folder.Native();
    const std::string name100(100, 'L');
    Shell("mkdir -p '" + dir + "/src'");
    WriteFileBytes(dir + "/src/first", std::string(600, 'f'));
    WriteFileBytes(dir + "/src/partitions.txt", "6.6.0.2 Monitor_Application Win32 rest\n");
    WriteFileBytes(dir + "/src/" + name100, "long name");
    WriteFileBytes(dir + "/src/last", "the end");
    // Run inside src so that the names are stored without a directory; the order on the command
    // line is the order in the archive.
    ASSERT_TRUE(Shell("cd '" + dir + "/src' && tar --format=gnu -czf ../pkg.tgz first partitions.txt " + name100 +
                      " last"));

    struct SCase {
        std::string name;
        bool found;
        std::string data;
    } cases[] = {
        {"first", true, std::string(600, 'f')},
        {"partitions.txt", true, "6.6.0.2 Monitor_Application Win32 rest\n"},
        {name100, true, "long name"},
        {"last", true, "the end"},
        {"absent", false, ""},
    };
    for (const SCase& c : cases) {
        // Opened anew for each name, so each search starts at the first header.
        CGZFile gz;
        ASSERT_TRUE(gz.Open(folder.Path(L"pkg.tgz"), 1, true));
        const SFound found = Find(gz, c.name.c_str(), static_cast<int>(c.data.size()));
        EXPECT_EQ(found.found, c.found) << c.name;
        EXPECT_EQ(found.data, c.data) << c.name;
        if (c.name == "partitions.txt") {
            // Positions count unpacked bytes: 512 + 1024 for "first", then this member's own
            // header.
            EXPECT_EQ(found.position, 1536 + 512);
        }
    }
}

TEST(Interop_tar, TruncatedArchiveEndsSearch)
{
    REQUIRE_TOOL("tar");
    REQUIRE_TOOL("gzip");
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    const std::string dir = folder.Native();
    WriteFileBytes(dir + "/a", std::string(5000, 'a'));
    WriteFileBytes(dir + "/b", "bee");
    // The header of "b" would be at 512 + 5120 = 5632, but the tar is cut at 3000 bytes.
    // Compression comes after the cut, so the gzip stream itself is complete and only the tar
    // inside ends early.
    ASSERT_TRUE(Shell("cd '" + dir + "' && tar --format=gnu -cf full.tar a b && head -c 3000 full.tar | gzip > cut.tgz"));
    CGZFile gz;
    ASSERT_TRUE(gz.Open(folder.Path(L"cut.tgz"), 1, true));
    EXPECT_FALSE(Find(gz, "b").found);
}

TEST(Interop_python3, GnuBase256HeaderGivesItsSize)
{
    REQUIRE_TOOL("python3");
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    // 2^33 is the first size that eleven octal digits cannot hold, which makes Python write the
    // binary form. The file holds just the header, so the member must be found without its data.
    const std::string path = folder.Native() + "/big.tgz";
    ASSERT_TRUE(Shell("/usr/bin/python3 -c \"import tarfile,gzip,sys\n"
                      "t=tarfile.TarInfo('huge.bin'); t.size=2**33\n"
                      "gzip.open(sys.argv[1],'wb').write(t.tobuf(tarfile.GNU_FORMAT))\" '" + path + "'"));
    CGZFile gz;
    ASSERT_TRUE(gz.Open(folder.Path(L"big.tgz"), 1, true));
    const SFound found = Find(gz, "huge.bin");
    EXPECT_TRUE(found.found);
    EXPECT_EQ(found.size, uint64_t(1) << 33);
}
