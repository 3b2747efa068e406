/*
 * Runs CMediaRecorder's operations on recording sets, mostly against real files: summaries, name
 * parsing, classification, renaming, deletion, unscrambling and the collection of device ids.
 * CSetsFolder provides a scratch folder and writes sets of files that share a base name, while
 * SInUse stands for a recorder that still holds a set open. The tests that change files call an
 * operation and then look at which files exist and what they hold, because a refused or failed
 * call must leave the set as it was. One fixture mounts a small volume and needs the right to do
 * so.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/io/FileWrappers.h"
#include "recording/RecordingFilesInUse.h"
#include "recording/MediaRecorder.h"
#include "recording/RecordingSets.h"
#include "recording/tests/PlaybackTestSupport.h"
#include "records/console/DevicePermission.h"

namespace {

constexpr uint64_t kSecond = 10000000;  // FILETIME ticks
// An arbitrary fixed moment. The tests depend on the distance between two such times or on its
// conversion to local time, not on the value itself.
constexpr uint64_t kSomeTime = 133600000000000000ull;

class CSetsFolder {
public:
    std::wstring Path(const std::wstring& name = L"") const { return m_scratch.Path(name); }
    bool Exists(const std::wstring& name) const { return FileExists(Path(name)); }
    std::string Read(const std::wstring& name) const { return ReadFileBytesOf(Path(name)); }
    // A set of one frame whose index was created at c and written at w.
    void Set(const std::wstring& name, uint64_t c, uint64_t w, const SSetOptions& o = SSetOptions())
    {
        // The set has to be written before its times are set, because writing the index afterwards
        // would move its last write time again.
        WriteSet(Path(), name, EvenFrames({20}), o);
        const std::wstring index = Path(name + L".mif");
        // The null pointer leaves the access time alone; only creation and last write are
        // replaced.
        SetFileTimes(index, &c, nullptr, &w);
    }

    CScratchFolder m_scratch;
};

struct SInUse : IRecordingFilesInUse {
    bool IsFileOfOpenSet(const std::wstring& path) override { return path.find(busy) != std::wstring::npos; }
    // The default must be a text that occurs in no tested path. An empty string would be found at
    // position 0 of each path and mark every set as busy.
    std::wstring busy = L"<nothing>";
};

TEST(RecordingSetSummary, TimesDeviceAndChannels)
{
    CSetsFolder f;
    SSetOptions noDevice;
    // Device 0 in the description sends the summary to the base name instead: 10_20_30_0007_2
    // gives device 7 and video channel 2 - 1 = 1.
    noDevice.iDevice = 0;
    f.Set(L"same", kSomeTime, kSomeTime);
    f.Set(L"hour", kSomeTime, kSomeTime + 3600 * kSecond);
    f.Set(L"long", kSomeTime, kSomeTime + 86400 * kSecond);
    f.Set(L"10_20_30_0007_2", kSomeTime, kSomeTime, noDevice);

    SDateTime write;
    // The expected text goes through the same conversion to local time, so the test does not
    // depend on the machine's time zone.
    ASSERT_TRUE(FileTimeToLocalDateTime(kSomeTime, write));
    std::wstring writeText;
    DateTimeToWString(write, writeText);
    // The distance between creation and last write decides the duration. With 3600 seconds between
    // them the end is the start plus one hour, 10:20:30 to 11:20:30. With none, the duration stays
    // as passed in and the end is the write time. A full day, 86400 seconds, gives duration 0.
    struct SCase {
        const wchar_t* name;
        int32_t iDuration;
        std::wstring end;
        int32_t iDevice;
        int32_t iVideo;
    } cases[] = {
        {L"same", 77, writeText, 7, 0},
        {L"hour", 3600, L"2026/05/17 11:20:30", 7, 0},
        {L"long", 0, L"", 7, 0},
        {L"10_20_30_0007_2", 77, writeText, 7, 1},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)));
        SMediaFileSummary s;
        s.iDuration = 77;  // equal times leave it as given
        ASSERT_TRUE(CMediaRecorder::GetMediaFileSummary(f.Path(c.name), s));
        EXPECT_EQ(s.iMediaFileType, 2);
        EXPECT_EQ(s.iDuration, c.iDuration);
        // The row for a full day leaves its end time empty, which here means that the end is not
        // checked.
        if (!c.end.empty()) {
            EXPECT_EQ(s.endTime, c.end);
        }
        EXPECT_EQ(s.iDeviceID, c.iDevice);
        EXPECT_EQ(s.iVideoChannel, c.iVideo);
        EXPECT_EQ(s.iAudioChannel, -1);
        EXPECT_EQ(s.extension, L".H264");
        EXPECT_EQ(s.startTime, L"2026/05/17 10:20:30");
    }
    SMediaFileSummary s;
    EXPECT_FALSE(CMediaRecorder::GetMediaFileSummary(f.Path(L"missing"), s));
}

TEST(RecordingSetNames, BaseNamesOfTheNumbersForm)
{
    // A name parses only with all five parts and nothing after them: a two-digit hour, digits
    // alone in the device part, and a channel that is not empty. The device may have more than
    // four digits, but 99999999999 does not fit 32 bits and is refused. The channel in the name
    // counts from 1 and comes back counted from 0.
    struct SCase {
        const wchar_t* name;
        bool bParses;
        int32_t h, m, s, device, channel;
    } cases[] = {
        {L"10_20_30_0007_2", true, 10, 20, 30, 7, 1},
        {L"23_59_01_12345_1", true, 23, 59, 1, 12345, 0},
        {L"1_20_30_0007_2", false, 0, 0, 0, 0, 0},
        {L"10_20_30_00a7_2", false, 0, 0, 0, 0, 0},
        {L"10_20_30_0007", false, 0, 0, 0, 0, 0},
        {L"10_20_30_0007_2_1", false, 0, 0, 0, 0, 0},
        {L"10_20_30_0007_", false, 0, 0, 0, 0, 0},
        {L"10_20_30_99999999999_1", false, 0, 0, 0, 0, 0},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)));
        // The start values differ from the results expected of the names that parse, so an output
        // the call forgot to set would show up.
        int32_t h = -1, m = -1, s = -1, device = -1, channel = -9;
        EXPECT_EQ(CMediaRecorder::GetMediaInfoFromBaseFileName(c.name, h, m, s, device, channel), c.bParses);
        if (c.bParses) {
            EXPECT_EQ(std::vector<int32_t>({h, m, s, device, channel}),
                      std::vector<int32_t>({c.h, c.m, c.s, c.device, c.channel}));
        }
    }
}

TEST(RecordingSetNames, StorageFilesAreClassifiedForAccessChecks)
{
    CSetsFolder f;
    // The description carries device 9, and both member paths of this set in the table must lead
    // to it.
    f.Set(L"10_20_30_0009_1", kSomeTime, kSomeTime, [] {
        SSetOptions o;
        o.iDevice = 9;
        return o;
    }());
    // The paths under /r are never created, so the text files are judged by name alone. For
    // transfers, locations, events and device logs the trailing number is the device. LocationsLog
    // and Exception give device 0, so the 1 in Exception_1 is not taken for one. A media file
    // needs its set: other.H264 has none and stays unknown.
    struct SCase {
        std::wstring path;
        bool bKnown;
        int32_t iDevice;
        int32_t iFeature;
    } cases[] = {
        {L"/r/transfers_list_12.txt", true, 12, DevicePermissionViewFileTransfers},
        {L"/r/DeviceLocations_5.txt", true, 5, DevicePermissionViewLocation},
        {L"/r/LocationsLog_2026_05_17.txt", true, 0, DevicePermissionViewLocation},
        {L"/r/DeviceEvents_6.txt", true, 6, DevicePermissionViewEvents},
        {L"/r/DeviceLog_4.txt", true, 4, DevicePermissionViewLog},
        {L"/r/Exception_1.txt", true, 0, DevicePermissionViewLog},
        {L"/r/notes.txt", false, 0, 0},
        {L"/r/eventslog_1.txt", false, 0, 0},
        {f.Path(L"10_20_30_0009_1.H264"), true, 9, DevicePermissionPlayback},
        {f.Path(L"10_20_30_0009_1.mif"), true, 9, DevicePermissionPlayback},
        {f.Path(L"other.H264"), false, 0, 0},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.path));
        int32_t iDevice = -1, iFeature = -1;
        EXPECT_EQ(CMediaRecorder::ClassifyStorageFile(c.path, iDevice, iFeature), c.bKnown);
        if (c.bKnown) {
            EXPECT_EQ(iDevice, c.iDevice);
            EXPECT_EQ(iFeature, c.iFeature);
        }
    }
}

// The names a deletion covers for a set with .H264 data. MakeMembers creates each of them, so a
// name added to the deletion list belongs here too.
const wchar_t* const kMembers[] = {L".mfd", L".index", L".mif", L".mif.partial", L".H264", L".H264.partial",
                                   L".header", L".sig", L".WAV"};

// Starts with a real set and adds only the members it lacks. Overwriting the description with "m"
// would take away the data extension that renaming and deleting need to find the data file.
void MakeMembers(CSetsFolder& f, const std::wstring& base)
{
    f.Set(base, kSomeTime, kSomeTime);
    for (const wchar_t* m : kMembers)
        if (!f.Exists(base + m))
            WriteBytes(f.Path(base + m), "m");
}

TEST(RecordingSetManagement, RenameAndDeleteTakeTheirMemberLists)
{
    CSetsFolder f;
    MakeMembers(f, L"a");
    // The null pointer at the end means that no check for sets in use takes place.
    ASSERT_TRUE(CMediaRecorder::RenameMediaFiles(f.Path(), L"", L"a", L"b", nullptr));
    // The partial files of a download are no members of a rename.
    for (const wchar_t* m : kMembers) {
        const bool bPartial = std::wstring(m).find(L".partial") != std::wstring::npos;
        EXPECT_EQ(f.Exists(std::wstring(L"b") + m), !bPartial) << m;
        EXPECT_EQ(f.Exists(std::wstring(L"a") + m), bPartial) << m;
    }
    // The rename left the partial files under the old name, so set b has none to delete. Set c
    // below is deleted straight after it is made and covers all nine members.
    ASSERT_TRUE(CMediaRecorder::DeleteMediaFiles(f.Path(), L"", L"b", nullptr));
    for (const wchar_t* m : kMembers)
        EXPECT_FALSE(f.Exists(std::wstring(L"b") + m)) << m;
    MakeMembers(f, L"c");
    ASSERT_TRUE(CMediaRecorder::DeleteMediaFiles(f.Path(), L"", L"c", nullptr));
    for (const wchar_t* m : kMembers)
        EXPECT_FALSE(f.Exists(std::wstring(L"c") + m)) << m;
    // A name without a description is one file.
    WriteBytes(f.Path(L"lone.txt"), "x");
    // This name would be a member if lone.txt were treated as a base name. It has to survive,
    // which shows that only the exact file was removed.
    WriteBytes(f.Path(L"lone.txt.mif"), "x");
    EXPECT_TRUE(CMediaRecorder::DeleteMediaFiles(f.Path(), L"", L"lone.txt", nullptr));
    EXPECT_FALSE(f.Exists(L"lone.txt"));
    EXPECT_TRUE(f.Exists(L"lone.txt.mif"));
    EXPECT_FALSE(CMediaRecorder::RenameMediaFiles(f.Path(), L"", L"nothing", L"d", nullptr));
}

TEST(RecordingSetManagement, NamesThatLeaveTheFolderAndSetsBeingRecordedAreRefused)
{
    CSetsFolder f;
    ASSERT_TRUE(CreateDirectoryLogged(f.Path(L"sub")));
    MakeMembers(f, L"sub/a");
    SSetOptions escaping;
    // Appended to the base sub/e, this extension leads by its path text to the file escape in the
    // scratch folder's root. That file exists, so a call that followed it would have something to
    // rename or overwrite.
    escaping.extension = L"/../../escape";
    escaping.key = "k";
    WriteBytes(f.Path(L"sub/e.mfd"), DescriptionText(escaping));
    WriteBytes(f.Path(L"escape"), "keep");
    SInUse inUse;
    // The text ends in a dot so that it matches the members of set a and nothing else in the
    // folder.
    inUse.busy = L"/sub/a.";
    // The names are chosen so that the target exists: ../sub seen from sub is sub itself, and
    // ../escape is a real file. A refusal therefore comes from the path, not from a file that
    // could not be found. Only the two recorded cases pass inUse, and their names are otherwise
    // valid.
    struct SCase {
        const char* szName;
        std::function<bool()> run;
    } cases[] = {
        {"rename: folder", [&] { return CMediaRecorder::RenameMediaFiles(f.Path(L"sub"), L"../sub", L"a", L"b", nullptr); }},
        {"rename: old name", [&] { return CMediaRecorder::RenameMediaFiles(f.Path(), L"", L"sub/a", L"b", nullptr); }},
        {"rename: new name", [&] { return CMediaRecorder::RenameMediaFiles(f.Path(), L"sub", L"a", L"../b", nullptr); }},
        {"rename: extension", [&] { return CMediaRecorder::RenameMediaFiles(f.Path(), L"sub", L"e", L"b", nullptr); }},
        {"delete: folder", [&] { return CMediaRecorder::DeleteMediaFiles(f.Path(L"sub"), L"../sub", L"a", nullptr); }},
        {"delete: name", [&] { return CMediaRecorder::DeleteMediaFiles(f.Path(L"sub"), L"", L"../escape", nullptr); }},
        {"decrypt: extension", [&] { return CMediaRecorder::DecryptMediaFile(f.Path(L"sub/e.mfd"), L"k", nullptr); }},
        {"rename: recorded", [&] { return CMediaRecorder::RenameMediaFiles(f.Path(), L"sub", L"a", L"b", &inUse); }},
        {"delete: recorded", [&] { return CMediaRecorder::DeleteMediaFiles(f.Path(), L"sub", L"a", &inUse); }},
    };
    // All cases share one folder. Since each must change nothing, the checks after a call also
    // confirm the starting state of the next.
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        EXPECT_FALSE(c.run());
        EXPECT_TRUE(f.Exists(L"sub/a.mfd"));
        EXPECT_TRUE(f.Exists(L"sub/a.H264"));
        EXPECT_EQ(f.Read(L"escape"), "keep");
    }
    // Unscrambling a set being recorded is refused too.
    SSetOptions scrambled;
    scrambled.key = "key";
    WriteSet(f.Path(L"sub"), L"s", EvenFrames({50}), scrambled);
    const std::string before = f.Read(L"sub/s.H264");
    inUse.busy = L"/sub/s.";
    // The key is the right one, so only the set being in use can make this call fail.
    EXPECT_FALSE(CMediaRecorder::DecryptMediaFile(f.Path(L"sub/s.mfd"), L"key", &inUse));
    EXPECT_EQ(f.Read(L"sub/s.H264"), before);
}

TEST(RecordingSetManagement, UnscramblingInPlace)
{
    CSetsFolder f;
    // Two frames of different size, so unscrambling has to carry the key position across the whole
    // data file.
    const std::vector<SSetFrame> frames = EvenFrames({5000, 3000});
    SSetOptions plain;
    WriteSet(f.Path(), L"p", frames, plain);
    const std::string plainData = f.Read(L"p.H264");
    // A set that is not scrambled succeeds with an empty key or with a key it does not need, and
    // its data stays as it was.
    EXPECT_TRUE(CMediaRecorder::DecryptMediaFile(f.Path(L"p.mif"), L"", nullptr));
    EXPECT_TRUE(CMediaRecorder::DecryptMediaFile(f.Path(L"p.mfd"), L"key", nullptr));
    EXPECT_EQ(f.Read(L"p.H264"), plainData);

    SSetOptions scrambled;
    scrambled.key = "k\xC3\xA9y";
    WriteSet(f.Path(), L"s", frames, scrambled);
    const std::string scrambledData = f.Read(L"s.H264");
    EXPECT_NE(scrambledData, plainData);
    // A scrambled set needs its key. The empty one is refused before the data changes, so the
    // right key still works afterwards.
    EXPECT_FALSE(CMediaRecorder::DecryptMediaFile(f.Path(L"s.H264"), L"", nullptr));
    EXPECT_EQ(f.Read(L"s.H264"), scrambledData);
    // The set was written with the key's UTF-8 bytes, while the call takes wide text; the two
    // match only if the text is converted to UTF-8. The path may name the data file as well as the
    // .mif or .mfd.
    ASSERT_TRUE(CMediaRecorder::DecryptMediaFile(f.Path(L"s.H264"), L"k\u00E9y", nullptr));
    EXPECT_EQ(f.Read(L"s.H264"), plainData);
    EXPECT_FALSE(f.Exists(L"s.H264.decrypt"));
    // The description must switch to the unscrambled state together with the data. Left at its old
    // value, it would let the next run apply the XOR again and garble plain data.
    EXPECT_NE(f.Read(L"s.mfd").find("False"), std::string::npos);
    // Now plain: a second run touches nothing.
    EXPECT_TRUE(CMediaRecorder::DecryptMediaFile(f.Path(L"s.mfd"), L"other", nullptr));
    // The wrong key above succeeds without effect because the description already says that the
    // data is plain.
    EXPECT_EQ(f.Read(L"s.H264"), plainData);
}

// On a small tmpfs of its own: the volume fills up while the plain copy is
// written, and the scrambled original must survive.
class Labeled_mountnsUnscramble : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_mount = Narrow(m_folder.Path(L"volume"));
        ASSERT_EQ(mkdir(m_mount.c_str(), 0700), 0);
        // Mounting needs privileges that an ordinary test run lacks, hence the hint in the failure
        // message.
        ASSERT_EQ(mount("tmpfs", m_mount.c_str(), "tmpfs", 0, "size=1m"), 0) << "run through RunInMountns.sh";
    }
    // Runs before m_folder is destroyed, so the volume is detached from the scratch folder by
    // then. MNT_DETACH lets the unmount go ahead even if a file on the volume is still open.
    void TearDown() override { umount2(m_mount.c_str(), MNT_DETACH); }

    CSetsFolder m_folder;
    std::string m_mount;
};

TEST_F(Labeled_mountnsUnscramble, AFullVolumeKeepsTheScrambledOriginal)
{
    // Widening one char at a time is correct for an ASCII path, which the scratch folder is
    // expected to have.
    const std::wstring volume(m_mount.begin(), m_mount.end());
    SSetOptions scrambled;
    scrambled.key = "key";
    // The data takes 600000 bytes and fits the volume of 1048576. A plain copy beside it would
    // need 1200000, so the copy runs out of space partway.
    WriteSet(volume, L"s", EvenFrames({300000, 300000}), scrambled);
    const std::string before = m_folder.Read(L"volume/s.H264");
    ASSERT_EQ(before.size(), 600000u);
    EXPECT_FALSE(CMediaRecorder::DecryptMediaFile(volume + L"/s.mfd", L"key", nullptr));
    EXPECT_EQ(m_folder.Read(L"volume/s.H264"), before);
    // The unfinished copy must be removed, and the description must still say that the data is
    // scrambled, or the original could no longer be read with its key.
    EXPECT_FALSE(m_folder.Exists(L"volume/s.H264.decrypt"));
    EXPECT_NE(m_folder.Read(L"volume/s.mfd").find("True"), std::string::npos);
}

TEST(RecordingSetDevices, ThePeriodWalkStopsAtTheFirstDayThatYieldsInADeviceFolder)
{
    CSetsFolder f;
    const std::wstring root = f.Path(L"rec");
    // Two layouts are walked: days below a device's own folder, and days directly below the year
    // and month. In the device folder one day that yields an id is enough, so day 17 with device
    // 13 is left out.
    const std::wstring dev = root + L"/Device 12/2026/05 May";
    const std::wstring plainDay = root + L"/2026/05 May/16";
    for (const std::wstring& folder : {dev + L"/16", dev + L"/17", plainDay, root + L"/2026/06 June/01"})
        ASSERT_TRUE(CreateDirectoryPath(folder));
    SSetOptions o;
    o.iDevice = 12;
    WriteSet(dev + L"/16", L"10_00_00_0012_1", EvenFrames({5}), o);
    o.iDevice = 13;
    WriteSet(dev + L"/17", L"10_00_00_0013_1", EvenFrames({5}), o);  // not read
    o.iDevice = 0;
    WriteSet(plainDay, L"10_00_00_0021_1", EvenFrames({5}), o);  // device from the name
    WriteBytes(plainDay + L"/DeviceEvents_22.txt", "");
    // Device 0 stands for no device, so this name must not add an id.
    WriteBytes(plainDay + L"/DeviceLocations_0.txt", "");
    o.iDevice = 30;
    WriteSet(root + L"/2026/06 June/01", L"10_00_00_0030_1", EvenFrames({5}), o);  // after the period

    std::set<int32_t> devices;
    // Device 12 comes from the device folder, 21 from a base name and 22 from an events file.
    // Device 30 lies in June, after the period ends.
    CMediaRecorder::CollectDeviceIdsForPeriod(root, SDateTime{2026, 5, 1, 0, 0, 0}, SDateTime{2026, 5, 31, 0, 0, 0}, 0, devices);
    EXPECT_EQ(devices, (std::set<int32_t>{12, 21, 22}));
    std::set<int32_t> one;
    // One day's folder read on its own gives the two ids found there and returns their number.
    EXPECT_EQ(CMediaRecorder::CollectDeviceIdsFromFolder(plainDay, one), 2);
    EXPECT_EQ(one, (std::set<int32_t>{21, 22}));
}

}  // namespace
