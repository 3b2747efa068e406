/*
 * Checks how software packages are recognised and how a rescan builds the list of them. Three
 * probes read an image each in its own way: a binary record in a loader image, a text description
 * inside a compressed TAR, and the version strings of a Windows executable. Each returns a packed
 * version or a negative code and fills in type and platform only on success. The later tests let
 * Rescan fill a collection from a folder and then query it, so Rescan comes before ListPackages
 * and FindNewerPackage. The last test feeds damaged executables to the version reader.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/io/NativePath.h"
#include "core/text/DottedNumbers.h"
#include "core/text/UTF8.h"
#include "platform/PEVersionInfo.h"
#include "recording/tests/TransferTestSupport.h"
#include "recording/tests/WindresFixture.h"
#include "recording/transfer/SoftwareUpdatesCollection.h"
#include "testing/CapturingLogger.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

namespace {

// Builds the 16 bytes the loader probe looks for: a marker of 4, then version, type and platform
// of 4 each. The version has its highest byte first, the other two their lowest: 0x06060002
// becomes 06 06 00 02 and type 3 becomes 03 00 00 00.
std::string LoaderRecord(uint32_t version, uint32_t type, uint32_t platform)
{
    std::string record = {'\x01', '\x2F', '\x38', '\xA5'};
    for (int i = 3; i >= 0; --i)
        record.push_back(static_cast<char>((version >> (8 * i)) & 0xFF));
    for (uint32_t v : {type, platform}) {
        for (int i = 0; i < 4; ++i)
            record.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    return record;
}

struct SLoaderProbe {
    int32_t result;
    // Type and platform start at -1 so that a test can tell whether a failed probe left them
    // alone.
    int32_t type = -1;
    int32_t platform = -1;
};

// Each call overwrites the same image.ldr and uses a new collection, so nothing carries over from
// one case to the next.
SLoaderProbe ProbeLoader(const CScratchFolder& folder, const std::string& bytes)
{
    WriteFileBytes(folder.Native() + "/image.ldr", bytes);
    CSoftwareUpdatesCollection collection;
    SLoaderProbe probe{0};
    probe.result = collection.ProbeLoaderImage(folder.Path(L"image.ldr"), probe.type, probe.platform);
    return probe;
}

void ExpectProbe(const SLoaderProbe& probe, const SLoaderProbe& expected, const std::string& label)
{
    EXPECT_EQ(probe.result, expected.result) << label;
    EXPECT_EQ(probe.type, expected.type) << label;
    EXPECT_EQ(probe.platform, expected.platform) << label;
}

CSoftwareUpdatesConfiguration Folder(const std::wstring& path)
{
    CSoftwareUpdatesConfiguration configuration;
    configuration.m_rootDirectory = path;
    configuration.m_bEnableSoftwareUpdates = true;
    return configuration;
}

// Writes <dir>/<name> as a gzip-compressed TAR holding partitions.txt.
bool MakeArchive(const std::string& dir, const std::string& name, const std::string& description)
{
    Shell("rm -rf '" + dir + "/pkgsrc' && mkdir -p '" + dir + "/pkgsrc'");
    // This member comes first, so the probe has to skip it. Its header takes 512 bytes and its 700
    // bytes of content are padded to 1024, which puts the header of partitions.txt at 1536 and its
    // text at 2048.
    WriteFileBytes(dir + "/pkgsrc/firmware.bin", std::string(700, 'F'));
    WriteFileBytes(dir + "/pkgsrc/partitions.txt", description);
    return Shell("cd '" + dir + "/pkgsrc' && tar --format=gnu -czf '../" + name + "' firmware.bin partitions.txt");
}

}  // namespace

TEST(SoftwareUpdates, PackedVersions)
{
    struct SCase {
        const char* text;
        int32_t packed;
    } cases[] = {
        {"6.6.0.2", 0x06060002}, {"127.255.255.255", 0x7FFFFFFF}, {"128.0.0.0", -1},
        {"0.0.0.0", 0},          {"6.6.0", -1},                   {"6_6_0_2", -1},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(PackDottedVersion(ParseDottedQuad(c.text, static_cast<int>(std::strlen(c.text)), '.')), c.packed)
            << c.text;
}

TEST(SoftwareUpdates, LoaderMarkerAtEveryOffsetAroundBlockEdges)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    const std::string record = LoaderRecord(0x06060001, 3, 5);
    std::vector<size_t> offsets;
    // Tries 0 to 20, 1004 to 1044 and 2028 to 2068. From 1009 to 1023 the 16-byte record lies
    // across byte 1024, so a reader that takes blocks of that size must join two of them to see it
    // whole.
    for (size_t base : {size_t(0), size_t(1024), size_t(2048)}) {
        for (size_t at = base >= 20 ? base - 20 : 0; at <= base + 20; ++at)
            offsets.push_back(at);
    }
    for (size_t at : offsets) {
        // The filler byte does not occur in the marker. The last offset, 2068, ends the record at
        // 2084, so replacing never lengthens the 2600 bytes.
        std::string image(2600, '\x11');
        image.replace(at, record.size(), record);
        const SLoaderProbe probe = ProbeLoader(folder, image);
        ExpectProbe(probe, {0x06060001, 3, 5}, "offset " + std::to_string(at));
    }
}

TEST(SoftwareUpdates, LoaderImageCodes)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    // The result is the version even when type or platform is out of range: 18 and 27 are passed
    // on, 19 and 28 come back as 0. A record that lacks even its last byte counts as not found,
    // gives -2 and leaves the outputs at -1.
    struct SCase {
        const char* label;
        std::string bytes;
        int32_t result;
        int32_t type;
        int32_t platform;
    } cases[] = {
        {"record at the very end", std::string(1500, 'x') + LoaderRecord(0x01020304, 18, 27), 0x01020304, 18, 27},
        {"type and platform out of range", LoaderRecord(0x01000000, 19, 28), 0x01000000, 0, 0},
        {"record cut by the end", std::string(1500, 'x') + LoaderRecord(1, 1, 1).substr(0, 15), -2, -1, -1},
        {"no marker", std::string(5000, 'x'), -2, -1, -1},
        {"fifteen bytes", LoaderRecord(1, 1, 1).substr(0, 15), -2, -1, -1},
    };
    for (const SCase& c : cases) {
        const SLoaderProbe probe = ProbeLoader(folder, c.bytes);
        ExpectProbe(probe, {c.result, c.type, c.platform}, c.label);
    }
    CSoftwareUpdatesCollection collection;
    int32_t type = 0;
    int32_t platform = 0;
    // A file that cannot be opened gives -1, apart from the -2 for a file that was read but holds
    // no record.
    EXPECT_EQ(collection.ProbeLoaderImage(folder.Path(L"absent.ldr"), type, platform), -1);
}

TEST(SoftwareUpdates, EmptyFolderSettingGivesEmptyMap)
{
    CSoftwareUpdatesCollection collection(Folder(L""));
    collection.Rescan();
    EXPECT_EQ(collection.ListPackages(nullptr, 0), 0);
}

TEST(SoftwareUpdates, RescanKeepsNewestLoaderAndAnswersQueries)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    CCapturingLogger logger(LOG_LEVEL_STATUS);
    // Declared after the logger, so it is destroyed first and the global logger never points to a
    // destroyed object.
    CGlobalLoggerScope scope(&logger);
    const std::string dir = folder.Native();
    // Same type and platform as b.LDR but a higher version, so this one stays. Its size is 40 + 16
    // = 56 bytes, which the checks below expect.
    WriteFileBytes(dir + "/a.ldr", std::string(40, 'a') + LoaderRecord(0x06060002, 3, 5));
    WriteFileBytes(dir + "/b.LDR", LoaderRecord(0x06060001, 3, 5));
    WriteFileBytes(dir + "/c.ldr", LoaderRecord(0x02000000, 1, 14));
    // As a signed 32-bit number this version is negative, so the file is reported like one without
    // a record.
    WriteFileBytes(dir + "/negative.ldr", LoaderRecord(0x80000000, 2, 14));
    WriteFileBytes(dir + "/notes.txt", "not a package");
    CSoftwareUpdatesCollection collection(Folder(folder.Path()));
    collection.Rescan();

    SSoftwarePackageRecord records[4];
    // A null array with room for 0 asks for the total. With an array the result is the number of
    // records filled in, so room for 1 gives 1 below.
    ASSERT_EQ(collection.ListPackages(nullptr, 0), 2);
    ASSERT_EQ(collection.ListPackages(records, 4), 2);
    // Records come ordered by type, not by file name: type 1 from c.ldr is ahead of type 3 from
    // a.ldr.
    EXPECT_EQ(records[0].applicationType, 1);
    EXPECT_EQ(records[0].platform, 14);
    EXPECT_EQ(records[1].applicationType, 3);
    EXPECT_EQ(records[1].version, 0x06060002);
    EXPECT_EQ(records[1].fileName, L"a.ldr");
    EXPECT_EQ(records[1].size, 56);
    EXPECT_EQ(collection.ListPackages(records, 1), 1);

    // Filled with a marker text to show that a query without a result does not touch it.
    std::wstring folderText = L"kept";
    std::wstring name;
    int32_t size = -1;
    int32_t version = -1;
    // Newer means strictly newer: the caller already has 0x06060002, so the same version is no
    // answer. The next query fails because no package exists for platform 6, even with version 0.
    EXPECT_FALSE(collection.FindNewerPackage(3, 5, 0x06060002, folderText, name, size, version));
    EXPECT_EQ(folderText, L"kept");
    EXPECT_FALSE(collection.FindNewerPackage(3, 6, 0, folderText, name, size, version));
    EXPECT_TRUE(collection.FindNewerPackage(3, 5, 0x06060001, folderText, name, size, version));
    // The package lies directly in the root directory, so the folder text comes back empty and
    // replaces the marker.
    EXPECT_TRUE(folderText.empty());
    EXPECT_EQ(name, L"a.ldr");
    EXPECT_EQ(size, 56);
    EXPECT_EQ(version, 0x06060002);

    const std::vector<std::string> messages = logger.Messages();
    int warnings = 0;
    // Other messages may be logged as well. Only the two for files that gave no version are
    // counted, and each has to appear once.
    for (const std::string& m : messages) {
        if (m == "Failed to find software update properties for file: negative.ldr" ||
            m == "Failed to find software update properties for file: notes.txt")
            ++warnings;
    }
    EXPECT_EQ(warnings, 2);
}

TEST(Interop_tar, ArchiveDescriptions)
{
    REQUIRE_TOOL("tar");
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    const std::string longTail(120, 'z');
    // The text needs version, application and platform, each followed by a blank; a newline does
    // not count as one. A missing part gives -3, an unknown application -4, an unknown platform -5
    // and a version that cannot be packed -1. With the platform Amiga the application is known,
    // yet type stays at -1 too, so the outputs are set only when all three parts are good.
    struct SCase {
        const char* label;
        std::string description;
        int32_t result;
        int32_t type;
        int32_t platform;
    } cases[] = {
        {"short and good", "6.6.0.2 Monitor_Application Win32 \n", 0x06060002, 3, 5},
        {"longer than 100 bytes", "1.2.3.4 Server_Service Win32_64_bits " + longTail, 0x01020304, 8, 6},
        {"platform name crossing byte 100", "1.2.3.4 Server_Service " + std::string(90, 'W') + " ", -3, -1, -1},
        {"no platform", "6.6.0.1 Monitor_Application\n", -3, -1, -1},
        {"no blank after the platform", "6.6.0.1 Monitor_Application Win32", -3, -1, -1},
        {"blank first", " 6.6.0.1 Monitor_Application Win32 ", -3, -1, -1},
        {"unknown application", "6.6.0.1 Flight_Simulator Win32 ", -4, -1, -1},
        {"names are case-sensitive", "6.6.0.1 monitor_application Win32 ", -4, -1, -1},
        {"unknown platform", "6.6.0.1 Monitor_Application Amiga ", -5, -1, -1},
        {"version of three numbers", "6.6.0 Monitor_Application Win32 ", -1, -1, -1},
        {"first number 128", "128.0.0.1 Monitor_Application Win32 ", -1, -1, -1},
    };
    // The two long texts show that only the first 100 bytes count. In one, the three parts end at
    // byte 37 and the 120 letters after them do no harm. In the other, the platform starts at 23
    // and its blank follows at 113, which is too late, so the result is -3 and not -5.
    for (const SCase& c : cases) {
        ASSERT_TRUE(MakeArchive(folder.Native(), "pkg.tgz", c.description)) << c.label;
        CSoftwareUpdatesCollection collection;
        SLoaderProbe probe{0};
        probe.result = collection.ProbeArchive(folder.Path(L"pkg.tgz"), probe.type, probe.platform);
        ExpectProbe(probe, {c.result, c.type, c.platform}, c.label);
    }
    // No description member at all, and a file that is no gzip.
    Shell("cd '" + folder.Native() + "' && rm -rf pkgsrc && mkdir pkgsrc && echo x > pkgsrc/other && "
          "tar --format=gnu -czf none.tgz -C pkgsrc other");
    CSoftwareUpdatesCollection collection;
    int32_t type = 0;
    int32_t platform = 0;
    // An archive without the description gives the same -3 as an incomplete text.
    EXPECT_EQ(collection.ProbeArchive(folder.Path(L"none.tgz"), type, platform), -3);
    // This file was never written. For archives -1 therefore means either a missing file or a
    // version that cannot be packed.
    EXPECT_EQ(collection.ProbeArchive(folder.Path(L"absent.tgz"), type, platform), -1);
}

TEST(Interop_tar, RescanKeepsNewerArchiveInEitherOrder)
{
    REQUIRE_TOOL("tar");
    // The newer version sits once under the first name and once under the second, so neither
    // keeping the first file found nor keeping the last would pass both rounds.
    for (bool bNewerFirst : {true, false}) {
        CScratchFolder folder;
        ASSERT_TRUE(folder.IsValid());
        const std::string first = bNewerFirst ? "6.6.0.2" : "6.6.0.1";
        const std::string second = bNewerFirst ? "6.6.0.1" : "6.6.0.2";
        ASSERT_TRUE(MakeArchive(folder.Native(), "a.tgz", first + " Monitor_Application Win32 \n"));
        ASSERT_TRUE(MakeArchive(folder.Native(), "b.tgz", second + " Monitor_Application Win32 \n"));
        // Clears the sources MakeArchive left behind, so that the scanned folder holds only the
        // two archives.
        Shell("rm -rf '" + folder.Native() + "/pkgsrc'");
        CSoftwareUpdatesCollection collection(Folder(folder.Path()));
        collection.Rescan();
        SSoftwarePackageRecord record;
        ASSERT_EQ(collection.ListPackages(&record, 1), 1);
        EXPECT_EQ(record.version, 0x06060002);
        EXPECT_EQ(record.fileName, bNewerFirst ? L"a.tgz" : L"b.tgz");
    }
}

TEST(Interop_windres, ExecutableVersionBlocks)
{
    REQUIRE_MINGW_TOOLS();
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    const SSoftwareUpdateNames names = SSoftwareUpdateNames::Defaults();
    std::string company;
    std::string product;
    std::string monitor;
    std::string server64;
    WideToUTF8(names.companyName.c_str(), names.companyName.size(), company);
    WideToUTF8(names.productName.c_str(), names.productName.size(), product);
    // The internal name decides type and platform together: the entry at 3 stands for type 3 on
    // platform 5, the entry at 6 for type 8 on platform 6.
    WideToUTF8(names.internalNames[3].c_str(), names.internalNames[3].size(), monitor);
    WideToUTF8(names.internalNames[6].c_str(), names.internalNames[6].size(), server64);
    std::string lowerCompany = company;
    // The case with this name expects a refusal, so it depends on the real company name having at
    // least one capital letter. The cast to unsigned char is needed because tolower is undefined
    // for negative values, which bytes of UTF-8 text can be.
    for (char& ch : lowerCompany)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));

    struct SCase {
        const char* file;
        std::vector<SVersionValue> values;
        int32_t result;
        int32_t type;
        int32_t platform;
        // The first four hex digits are the language, 0409 for US English, and the last four the
        // code page, 04b0 for Unicode. The german row uses 0407, so its company is not found and
        // it gives -7 although all its values are right.
        std::string table = "040904b0";
    } cases[] = {
        {"monitor.exe",
         {{"CompanyName", company}, {"ProductName", product}, {"ProductVersion", "6.6.0.2"}, {"InternalName", monitor}},
         0x06060002, 3, 5},
        {"SERVER64.EXE",
         {{"CompanyName", company}, {"ProductName", product}, {"ProductVersion", "7.0.1.9"}, {"InternalName", server64}},
         0x07000109, 8, 6},
        {"case.exe",
         {{"CompanyName", lowerCompany}, {"ProductName", product}, {"ProductVersion", "6.6.0.2"}, {"InternalName", monitor}},
         -7, -1, -1},
        {"nocompany.exe", {{"ProductName", product}, {"ProductVersion", "6.6.0.2"}, {"InternalName", monitor}}, -7, -1, -1},
        {"product.exe",
         {{"CompanyName", company}, {"ProductName", "Other"}, {"ProductVersion", "6.6.0.2"}, {"InternalName", monitor}},
         -8, -1, -1},
        {"zero.exe",
         {{"CompanyName", company}, {"ProductName", product}, {"ProductVersion", "0.0.0.0"}, {"InternalName", monitor}},
         -2, -1, -1},
        {"high.exe",
         {{"CompanyName", company}, {"ProductName", product}, {"ProductVersion", "128.1.0.0"}, {"InternalName", monitor}},
         -2, -1, -1},
        {"commas.exe",
         {{"CompanyName", company}, {"ProductName", product}, {"ProductVersion", "6, 6, 0, 2"}, {"InternalName", monitor}},
         -2, -1, -1},
        {"nointernal.exe", {{"CompanyName", company}, {"ProductName", product}, {"ProductVersion", "6.6.0.2"}}, -9, -1, -1},
        {"stranger.exe",
         {{"CompanyName", company}, {"ProductName", product}, {"ProductVersion", "6.6.0.2"}, {"InternalName", "Stranger"}},
         -4, -1, -1},
        {"german.exe",
         {{"CompanyName", company}, {"ProductName", product}, {"ProductVersion", "6.6.0.2"}, {"InternalName", monitor}},
         -7, -1, -1, "040704b0"},
    };
    for (const SCase& c : cases) {
        ASSERT_TRUE(BuildVersionExecutable(folder.Native(), c.file, VersionScript(c.values, c.table))) << c.file;
        const std::string path = folder.Native() + "/" + c.file;
        CSoftwareUpdatesCollection collection;
        SLoaderProbe probe{0};
        std::wstring wide;
        NativeToWidePath(path.c_str(), path.size(), wide);
        probe.result = collection.ProbeExecutable(wide, probe.type, probe.platform);
        ExpectProbe(probe, {c.result, c.type, c.platform}, c.file);

        std::vector<SPEVersionString> strings;
        // The strings are compared with a second reader for each file, the refused ones too,
        // because a probe may refuse values that were read correctly.
        ASSERT_TRUE(PlatformReadFileVersionStrings(path.c_str(), strings)) << c.file;
        std::string ours;
        for (const SPEVersionString& s : strings) {
            std::string table, name, value;
            WideToUTF8(s.table.c_str(), s.table.size(), table);
            WideToUTF8(s.name.c_str(), s.name.size(), name);
            WideToUTF8(s.value.c_str(), s.value.size(), value);
            // Table, name and value go on one line in the order they were read, so a different
            // order fails as well.
            ours += table + "|" + name + "|" + value + "\n";
        }
        EXPECT_EQ(ours, PefileStrings(path)) << c.file;
    }

    // The rescan probes the capitals extension and keeps both pairs.
    Shell("cd '" + folder.Native() + "' && mkdir pkgs && mv monitor.exe SERVER64.EXE case.exe pkgs/");
    CSoftwareUpdatesCollection collection(Folder(folder.Path(L"pkgs")));
    collection.Rescan();
    // Room for three although two are expected, so that case.exe would show up if the rescan had
    // kept it.
    SSoftwarePackageRecord records[3];
    ASSERT_EQ(collection.ListPackages(records, 3), 2);
    EXPECT_EQ(records[0].fileName, L"monitor.exe");
    EXPECT_EQ(records[1].fileName, L"SERVER64.EXE");
}

TEST(Interop_windres, MalformedImagesAreRefusedWithinBounds)
{
    REQUIRE_MINGW_TOOLS();
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    ASSERT_TRUE(BuildVersionExecutable(folder.Native(), "good.exe",
                                       VersionScript({{"CompanyName", "Acme"}, {"InternalName", "X"}})));
    const std::string image = ReadFileBytes(folder.Native() + "/good.exe");
    // Makes sure that the cut at 200 bytes further down really shortens the file.
    ASSERT_GT(image.size(), 1024u);
    std::vector<SPEVersionString> strings;
    ASSERT_TRUE(PlatformReadPEVersionStrings(reinterpret_cast<const uint8_t*>(image.data()), image.size(), strings));
    std::wstring value;
    // Table and name are found in any mix of cases, and the value comes back as it was written.
    EXPECT_TRUE(PlatformFindVersionString(strings, L"040904B0", L"companyname", value));
    EXPECT_EQ(value, L"Acme");

    // Every cut of the file is read within its bytes (the sanitizer build
    // checks), and a cut before the version block gives nothing.
    for (size_t length = 0; length < image.size(); ++length) {
        // The copy is exactly as long as the cut, so a read past its end leaves the allocation and
        // the sanitizer can report it. Cutting the full image in place would hide this.
        std::vector<uint8_t> cut(image.begin(), image.begin() + static_cast<long>(length));
        strings.clear();
        PlatformReadPEVersionStrings(cut.data(), cut.size(), strings);
        // The return value does not matter here. The source has two strings, so a cut must never
        // give more.
        EXPECT_LE(strings.size(), 2u);
    }
    EXPECT_FALSE(PlatformReadPEVersionStrings(reinterpret_cast<const uint8_t*>(image.data()), 200, strings));
    // Every byte set to 0xFF, one at a time.
    size_t stillRead = 0;
    for (size_t at = 0; at < image.size(); ++at) {
        std::vector<uint8_t> bent(image.begin(), image.end());
        // The byte is bent in a new copy each time, so damage does not add up. A byte may hit a
        // length, an offset or mere text, and the reader has to get through all of them.
        bent[at] = 0xFF;
        strings.clear();
        if (PlatformReadPEVersionStrings(bent.data(), bent.size(), strings))
            ++stillRead;
    }
    // Guards the loop itself: if no bent image could be read any more, the damaged fields further
    // in would never have been reached.
    EXPECT_GT(stillRead, 0u);
}
