/*
 * Checks which file names count as recordings, logs or transfer lists, and how the remover uses
 * that to free a volume. Some tests replace the disk query by global numbers, so the free space
 * can be set at will; another fills a real tmpfs and watches the free space grow. A remover needs
 * its configuration before it runs, while the logger, the files in use and the open file holder
 * are optional helpers. The files in use and the holder both protect files that would otherwise be
 * deleted.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "core/AutoDeleteObject.h"
#include "core/io/FileWrappers.h"
#include "core/log/DailyDebugLog.h"
#include "recording/FileNameClassifiers.h"
#include "recording/MediaRecorderConfiguration.h"
#include "recording/OldFilesRemover.h"
#include "recording/RecordingFileSet.h"
#include "recording/RecordingFilesInUse.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/ScratchFolder.h"

namespace {

// The table fixes the rules by example: the prefixes are case-sensitive, leading zeros are
// dropped, so 0007 gives 7, and a matching name that carries no device number reports 0. In
// snapshot names the two-digit time must be complete, and letters in the place of the number are
// no match.
TEST(FileNameClassifiers, PrefixClassifiersAndTheirNumbers)
{
    using Classifier = bool (*)(const std::wstring&, int32_t&);
    struct SCase {
        Classifier classify;
        const wchar_t* wszName;
        bool bMatch;
        int32_t number;
    } cases[] = {
        {ClassifyLocationsLogFileName, L"LocationsLog_2014.txt", true, 0},
        {ClassifyLocationsLogFileName, L"ServerLocations.gz", true, 0},
        {ClassifyLocationsLogFileName, L"DeviceLocations_42_x.gz", true, 42},
        {ClassifyLocationsLogFileName, L"DeviceLocations_.gz", true, 0},
        {ClassifyLocationsLogFileName, L"deviceLocations_42", false, 0},
        {ClassifyEventsLogFileName, L"EventsLog_1", true, 0},
        {ClassifyEventsLogFileName, L"ServerEvents", true, 0},
        {ClassifyEventsLogFileName, L"DeviceEvents_0007.xml", true, 7},
        {ClassifyEventsLogFileName, L"Events", false, 0},
        {ClassifyDebugLogFileName, L"DebugLog_x", true, 0},
        {ClassifyDebugLogFileName, L"ServerLog.txt", true, 0},
        {ClassifyDebugLogFileName, L"DeviceLog_15.txt", true, 15},
        {ClassifyDebugLogFileName, L"Exception_3.txt", true, 0},
        {ClassifyDebugLogFileName, L"Log_3.txt", false, 0},
        {ClassifyTransfersListFileName, L"transfers_list_12.xml", true, 12},
        {ClassifyTransfersListFileName, L"Transfers_list_12.xml", false, 0},
        {ClassifySnapshotFileName, L"10_20_30_0007_1.flv", true, 7},
        {ClassifySnapshotFileName, L"10_20_30_0007_1", true, 7},
        {ClassifySnapshotFileName, L"10_20_30_0007_1_2.mfd", true, 7},
        {ClassifySnapshotFileName, L"StillImage_12_30_45_0007_1.jpg", true, 7},
        {ClassifySnapshotFileName, L"StillImage_12_30_45_", false, 0},
        {ClassifySnapshotFileName, L"Motion_33_1.jpg", true, 33},
        {ClassifySnapshotFileName, L"Cam_Image_9.jpg", true, 9},
        {ClassifySnapshotFileName, L"10_20_30_Gate_Front.flv", false, 0},
        {ClassifySnapshotFileName, L"1_20_30_0007_1.flv", false, 0},
        {ClassifySnapshotFileName, L"10_20_30_.jpg", false, 0},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(c.wszName, c.wszName + wcslen(c.wszName)));
        // No row expects -1, so a classifier that matches without writing the number fails, even
        // where 0 is expected.
        int32_t number = -1;
        EXPECT_EQ(c.classify(c.wszName, number), c.bMatch);
        // On a mismatch the number is left unchecked, so callers should not rely on it.
        if (c.bMatch) {
            EXPECT_EQ(number, c.number);
        }
    }
}

TEST(FileNameClassifiers, DiagnosticAndRemovableNames)
{
    // The two verdicts are independent. Fourteen digits before .bin are diagnostic and removable,
    // thirteen are removable alone, and a letter among them makes the name neither. A recording
    // name without an extension is not removable, although the snapshot classifier accepts it.
    const struct {
        const wchar_t* wszName;
        bool bDiagnostic;
        bool bRemovable;
    } cases[] = {
        {L"DIAG_1.log", true, true},          {L"DIAG1.log", false, false},
        {L"DIAG_1.LOG", false, false},        {L"20140105103000.bin", true, true},
        {L"2014010510300.bin", false, true}, {L"2014010510300x.bin", false, false},
        {L"dmlog_1.dml", true, true},         {L"dmlog_.dml", false, false},
        {L"10_20_30_0007_1.flv", false, true}, {L"/a/b/10_20_30_0007_1.mif.partial", false, true},
        {L"10_20_30_0007_1", false, false},   {L"10_20_30_Gate_1.flv", false, false},
        {L".flv", false, false},              {L"DeviceLog_7.txt", false, true},
        {L"EventsLog_2014.xml", false, true}, {L"LocationsLog_1.gz", false, true},
        {L"transfers_list_3.xml", false, true}, {L"notes.txt", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.wszName, c.wszName + wcslen(c.wszName)));
        const std::wstring name(c.wszName);
        // The diagnostic check gets the bare name, the removable check the whole path. Without a
        // slash, rfind gives npos, and adding 1 wraps to 0, which keeps the full name.
        EXPECT_EQ(IsDiagnosticFileName(name.substr(name.rfind(L'/') + 1)), c.bDiagnostic);
        EXPECT_EQ(IsRemovableFileName(name), c.bRemovable);
    }
}

// The injected volume: total and free, the free part growing with every
// deletion as the remover queries again.
uint64_t g_qwTotal = 0;
uint64_t g_qwFree = 0;
int g_iQueries = 0;
// Reports the globals as they stand. Deleting files does not change them, so a run that starts
// below the low mark goes on until nothing removable is left.
bool FakeDisk(const std::wstring&, uint64_t& total, uint64_t& free)
{
    ++g_iQueries;
    total = g_qwTotal;
    free = g_qwFree;
    return true;
}

// The recordings root is the scratch folder's "rec".
void RootTheRecordingsAtRec(const CScratchFolder& scratch, CMediaRecorderConfiguration& configuration)
{
    SMediaRecorderSettings settings;
    settings.RootDirectory = scratch.Path(L"rec");
    configuration.SetSettings(settings);
}

TEST(OldFilesRemover, MarksFromTotalAndSplitThreshold)
{
    constexpr uint64_t GB = 1'000'000'000ULL;
    // With a total of 100 GB the low mark is 5 GB. The high mark is 10 GB when the split threshold
    // is zero or negative, otherwise the low mark plus the threshold, 5 + 2 = 7 GB, held at 70 GB
    // where 5 + 96 would give 101.
    const struct {
        int64_t llSplit;
        uint64_t qwLow;
        uint64_t qwHigh;
    } cases[] = {{0, 5 * GB, 10 * GB}, {2 * GB, 5 * GB, 7 * GB}, {96 * GB, 5 * GB, 70 * GB}, {-1, 5 * GB, 10 * GB}};
    for (const auto& c : cases) {
        uint64_t qwLow = 0;
        uint64_t qwHigh = 0;
        COldFilesRemover::ComputeMarks(100 * GB, c.llSplit, qwLow, qwHigh);
        EXPECT_EQ(qwLow, c.qwLow) << c.llSplit;
        EXPECT_EQ(qwHigh, c.qwHigh) << c.llSplit;
    }

    CScratchFolder scratch;
    CMediaRecorderConfiguration configuration;
    RootTheRecordingsAtRec(scratch, configuration);
    const std::string folder = scratch.Native() + "/rec/2014/01 January/05";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/10_00_00_0001_1.flv") << "x";
    COldFilesRemover remover;
    remover.SetConfiguration(&configuration);
    remover.SetDiskQuery(&FakeDisk);
    // The run uses the high mark of the marks above.
    g_qwTotal = 100 * GB;
    // 6 GB free lies between the marks of 5 and 10 GB. A run starts deleting below the low mark,
    // so this one succeeds without touching the file.
    g_qwFree = 6 * GB;
    EXPECT_TRUE(remover.RemoveOldFiles());
    EXPECT_EQ(remover.GetHighMark(), 10 * GB);
    EXPECT_EQ(remover.GetFilesDeleted(), 0);
    // Marks that leave no room between them.
    g_qwTotal = 1;
    g_qwFree = 0;
    // Here the run reports failure and deletes nothing, although no space is free.
    EXPECT_FALSE(remover.RemoveOldFiles());
    EXPECT_EQ(remover.GetFilesDeleted(), 0);
    g_qwTotal = 100 * GB;
    // 4 GB is below the low mark, so the single file goes. The run still returns true, although
    // the faked free space never reaches the high mark.
    g_qwFree = 4 * GB;
    EXPECT_TRUE(remover.RemoveOldFiles());
    EXPECT_EQ(remover.GetFilesDeleted(), 1);
    // Emptied dated folders are removed with their files, up to but not including the root.
    EXPECT_FALSE(std::filesystem::exists(scratch.Native() + "/rec/2014"));
    EXPECT_TRUE(std::filesystem::exists(scratch.Native() + "/rec"));
    COldFilesRemover unconfigured;
    // Without a configuration there is no root to work under, so both calls must end without
    // deleting.
    EXPECT_FALSE(unconfigured.RemoveOldFiles());
    EXPECT_EQ(unconfigured.RemoveAllFiles(L"", StorageFolderRecording), 0);
}

class CFakeFilesInUse : public IRecordingFilesInUse {
public:
    bool IsFileOfOpenSet(const std::wstring& path) override
    {
        const std::wstring name = path.substr(path.rfind(L'/') + 1);
        // The dot closes the base name: 11_00_00_0001_1 covers its .flv and .mfd files, but not
        // those of 11_00_00_0001_12.
        return name.rfind(m_base + L".", 0) == 0;
    }
    std::wstring m_base = L"none";
};

TEST(OldFilesRemover, RemoveAllFilesStaysUnderTheRootAndSparesOpenSets)
{
    CScratchFolder scratch;
    CMediaRecorderConfiguration configuration;
    RootTheRecordingsAtRec(scratch, configuration);
    const std::string root = scratch.Native() + "/rec";
    std::filesystem::create_directories(root + "/2014/01 January/05");
    std::filesystem::create_directories(scratch.Native() + "/x");
    std::ofstream(scratch.Native() + "/x/keep.txt") << "x";
    std::ofstream(root + "/2014/01 January/05/10_00_00_0001_1.flv") << "x";
    std::ofstream(root + "/2014/01 January/05/11_00_00_0001_1.flv") << "x";
    std::ofstream(root + "/2014/01 January/05/11_00_00_0001_1.mfd") << "x";
    // The link leads out of the recordings root to the file that must survive, so following it
    // would show up as a lost keep.txt.
    std::filesystem::create_directory_symlink(scratch.Native() + "/x", root + "/2014/link");
    COldFilesRemover remover;
    CFakeFilesInUse inUse;
    inUse.m_base = L"11_00_00_0001_1";
    remover.SetConfiguration(&configuration);
    remover.SetFilesInUse(&inUse);
    // A relative climb and a leading slash are both refused, and the count of 0 is the sign of it.
    EXPECT_EQ(remover.RemoveAllFiles(L"../x", StorageFolderRecording), 0);
    EXPECT_EQ(remover.RemoveAllFiles(L"/x", StorageFolderRecording), 0);
    EXPECT_TRUE(std::filesystem::exists(scratch.Native() + "/x/keep.txt"));
    // The link goes as a file; the open set's two files stay, and so do
    // their folders.
    EXPECT_EQ(remover.RemoveAllFiles(L"2014", StorageFolderRecording), 2);
    EXPECT_TRUE(std::filesystem::exists(scratch.Native() + "/x/keep.txt"));
    EXPECT_FALSE(std::filesystem::is_symlink(root + "/2014/link"));
    EXPECT_TRUE(std::filesystem::exists(root + "/2014/01 January/05/11_00_00_0001_1.mfd"));
    EXPECT_FALSE(std::filesystem::exists(root + "/2014/01 January/05/10_00_00_0001_1.flv"));
    inUse.m_base = L"none";
    // Folders count as well: the two files of the set no longer in use, then 05, 01 January and
    // 2014 make 5. The root itself is kept.
    EXPECT_EQ(remover.RemoveAllFiles(L"", StorageFolderRecording), 5);
    EXPECT_TRUE(std::filesystem::exists(root));
    EXPECT_TRUE(std::filesystem::is_empty(root));
}

// On a tmpfs of 64 MiB in a mount namespace of its own (the wrapper script
// makes it): real free space, real deletions.
class Labeled_mountns : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_scratch.IsValid());
        m_mount = m_scratch.Native() + "/volume";
        ASSERT_EQ(mkdir(m_mount.c_str(), 0700), 0);
        ASSERT_EQ(mount("tmpfs", m_mount.c_str(), "tmpfs", 0, "size=64m"), 0) << "run through RunInMountns.sh";
    }
    void TearDown() override { umount2(m_mount.c_str(), MNT_DETACH); }
    // Creates the parent folders too, so a test can lay out a dated tree by its file names alone.
    // The file is closed on return, so its size shows in the free space.
    void File(const std::string& relative, size_t size)
    {
        const std::filesystem::path path = m_mount + "/" + relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        const std::string block(size, 'r');
        out << block;
    }
    bool Exists(const std::string& relative) const
    {
        std::error_code error;
        // Looks at the entry itself and not at a link's target, so a deleted link is told apart
        // from a missing target. The error code keeps a missing path from throwing.
        return std::filesystem::exists(std::filesystem::symlink_status(m_mount + "/" + relative, error));
    }
    uint64_t FreeBytes() const
    {
        uint64_t total = 0;
        uint64_t free = 0;
        GetDiskFreeSpace(std::wstring(m_mount.begin(), m_mount.end()), total, free);
        return free;
    }

    CScratchFolder m_scratch;
    std::string m_mount;
};

// Builds dated trees under three roots, fills the volume below its low mark and lets the remover
// run twice, the second time with names allowed in file names. The log of the first run gives the
// order of the deletions.
TEST_F(Labeled_mountns, OldestDatedFoldersGoFirstAcrossRootsUntilTheHighMark)
{
    constexpr size_t MB = 1 << 20;
    // 2014 under the recordings root, its device folder and the downloads
    // root; 2015 only under the recordings root.
    File("rec/2014/01 January/05/10_00_00_0001_1.flv", MB);
    File("rec/2014/01 January/05/10_00_00_0001_1.mfd", 100);
    File("rec/2014/01 January/05/11_00_00_Gate_Front.flv", MB);
    File("rec/2014/01 January/06/12_00_00_0001_1.flv", MB);
    File("rec/2014/01 January/06/12_00_00_0001_1.mif", 100);
    File("rec/Device 7/2014/02 February/01/09_00_00_0007_1.flv", MB);
    File("dl/2014/03 March/01/DeviceLog_7.txt", MB);
    for (int day = 1; day <= 9; ++day)
        for (int n = 0; n < 4; ++n)
            File("rec/2015/01 January/0" + std::to_string(day) + "/1" + std::to_string(n) + "_00_00_0001_1.flv", MB);
    File("outside/whole.txt", 100);
    // A link named as a recording goes as a file; its target stays.
    std::filesystem::create_directory_symlink(m_mount + "/outside",
                                              m_mount + "/rec/2014/01 January/06/13_00_00_0001_1.flv");
    // Fills the volume to below its low mark; never removable (no extension).
    const uint64_t qwFree = FreeBytes();
    // Keeps the subtraction below from wrapping around and leaves room for a filler of more than 1
    // MiB.
    ASSERT_GT(qwFree, 3 * MB);
    File("rec/filler", qwFree - 2 * MB);
    // A twentieth of 64 MiB is 3.2 MiB, the low mark; about 2 MiB free is below it, so the run has
    // to delete.
    ASSERT_LT(FreeBytes(), 64 * MB / 20);

    CMediaRecorderConfiguration configuration;
    SMediaRecorderSettings settings;
    // One root ends in a slash and the other does not; the remover has to cope with both.
    settings.RootDirectory = std::wstring(m_mount.begin(), m_mount.end()) + L"/rec/";
    settings.DownloadsRootDirectory = std::wstring(m_mount.begin(), m_mount.end()) + L"/dl";
    configuration.SetSettings(settings);
    struct : IRecordingFilesInUse {
        bool IsFileOfOpenSet(const std::wstring& path) override
        {
            // The slash and the dot enclose the base name, so both files of this set are protected
            // and no similar name is.
            return path.find(L"/12_00_00_0001_1.") != std::wstring::npos;
        }
    } inUse;
    CCapturingXMLLogger logger(1);
    COldFilesRemover remover;
    remover.SetConfiguration(&configuration);
    remover.SetLogger(&logger);
    remover.SetFilesInUse(&inUse);
    ASSERT_TRUE(remover.RemoveOldFiles());
    EXPECT_GE(FreeBytes(), remover.GetHighMark());

    // The order of the deletions: every 2014 file, of all three roots,
    // before the first 2015 one.
    std::vector<std::string> deleted;
    for (const std::string& line : logger.Lines())
        if (line.find("Old file remover deleted file") != std::string::npos)
            deleted.push_back(line);
    ASSERT_GE(deleted.size(), 5u);
    // The size stands for "not found yet", which also makes the loop below keep the first hit and
    // ignore later ones.
    size_t first2015 = deleted.size();
    for (size_t i = 0; i < deleted.size(); ++i)
        if (deleted[i].find("/2015/") != std::string::npos && first2015 == deleted.size())
            first2015 = i;
    // The five are the flv and mfd of 10_00_00, the link, the recording of Device 7 and the device
    // log. The lettered set and the set in use are passed over.
    EXPECT_EQ(first2015, 5u);
    for (size_t i = 0; i < first2015 && i < deleted.size(); ++i)
        EXPECT_NE(deleted[i].find("/2014/"), std::string::npos) << deleted[i];
    EXPECT_NE(deleted[0].find("01 January/05/10_00_00_0001_1.flv"), std::string::npos) << deleted[0];
    // It stopped at the high mark: most of 2015 is still there.
    EXPECT_LT(deleted.size(), 5u + 36u);
    // The newest file is the last candidate, so it survives if the run stops in time. The 2014
    // files give back about 3 MiB, which leaves the rest to the first files of 2015.
    EXPECT_TRUE(Exists("rec/2015/01 January/09/13_00_00_0001_1.flv"));

    EXPECT_FALSE(Exists("dl/2014"));
    EXPECT_FALSE(Exists("rec/Device 7/2014"));
    // The device folder is a root of its own: its dated tree goes, the folder stays.
    EXPECT_TRUE(Exists("rec/Device 7"));
    EXPECT_FALSE(Exists("rec/2014/01 January/05/10_00_00_0001_1.mfd"));
    // Gate_Front has letters where the number belongs, so while names in files are off it does not
    // count as a recording.
    EXPECT_TRUE(Exists("rec/2014/01 January/05/11_00_00_Gate_Front.flv"));
    EXPECT_TRUE(Exists("rec/2014/01 January/06/12_00_00_0001_1.flv"));
    EXPECT_TRUE(Exists("rec/2014/01 January/06/12_00_00_0001_1.mif"));
    EXPECT_FALSE(Exists("rec/2014/01 January/06/13_00_00_0001_1.flv"));
    EXPECT_TRUE(Exists("outside/whole.txt"));
    EXPECT_TRUE(Exists("rec/filler"));

    // With names in files, the lettered set goes too.
    settings.UseNamesInFiles = true;
    configuration.SetSettings(settings);
    std::filesystem::remove(m_mount + "/rec/filler");
    // The free space is measured before the new filler is written, so the volume is again left
    // with about 2 MiB, below the low mark.
    File("rec/filler", FreeBytes() - 2 * MB);
    COldFilesRemover withNames;
    withNames.SetConfiguration(&configuration);
    withNames.SetFilesInUse(&inUse);
    ASSERT_TRUE(withNames.RemoveOldFiles());
    EXPECT_FALSE(Exists("rec/2014/01 January/05/11_00_00_Gate_Front.flv"));
    // The lettered set was the last thing in this day folder, so the folder goes with it.
    EXPECT_FALSE(Exists("rec/2014/01 January/05"));
}

void DayOfTheHeldLog(SDateTime& now)
{
    // A fixed clock gives the day file a known folder and name, whatever day the test runs.
    now = SDateTime{2014, 1, 5, 12, 0, 0};
}

std::string WholeFile(const std::string& path)
{
    // Binary mode keeps the byte order mark and the line ends as they are on disk, so they can be
    // compared exactly.
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A disk that stays full makes a run take every removable file. The day's
// debug log is one of them by its name, but while the log holds it, it stays
// with its folders, and the log goes on writing into it.
TEST(OldFilesRemover, TheDailyLogsDayFileStaysWhileTheLogHoldsIt)
{
    CScratchFolder scratch;
    CMediaRecorderConfiguration configuration;
    RootTheRecordingsAtRec(scratch, configuration);
    const std::string older = scratch.Native() + "/rec/2014/01 January/04";
    std::filesystem::create_directories(older);
    std::ofstream(older + "/DebugLog_2014_01_04.txt") << "x";
    const std::string dayFile = scratch.Native() + "/rec/2014/01 January/05/DebugLog_2014_01_05.txt";

    // Without a scheduler the log writes on this thread.
    CDailyDebugLog* pLog = new AutoDeleteThreadObjectImpl<CDailyDebugLog>();
    // Holds a reference for the test. It is given back at the very end, since the remover still
    // has the pointer as its open file holder during the last run.
    pLog->AddRef();
    pLog->SetLocalTimeSource(&DayOfTheHeldLog);
    ASSERT_TRUE(pLog->SetBufferSize(4096));
    pLog->SetStorage(&configuration);
    pLog->ScheduleNextLogFlush(false);
    pLog->LogText(1, "version line");
    pLog->SaveLog(false);
    ASSERT_TRUE(std::filesystem::exists(dayFile));
    // The doubled slash names the same file, so the answer must not depend on the exact spelling
    // of the path.
    EXPECT_TRUE(pLog->HoldsFile(scratch.Path(L"rec") + L"//2014/01 January/05/DebugLog_2014_01_05.txt"));
    // The log of an earlier day follows the same naming, yet it is not the file being written, so
    // it is free to go.
    EXPECT_FALSE(pLog->HoldsFile(scratch.Path(L"rec/2014/01 January/04/DebugLog_2014_01_04.txt")));

    COldFilesRemover remover;
    remover.SetConfiguration(&configuration);
    remover.SetDiskQuery(&FakeDisk);
    remover.SetOpenFileHolder(pLog);
    g_qwTotal = 100'000'000'000ULL;
    // 1 GB free of 100 GB is below the low mark of 5 GB and stays so in both runs, which therefore
    // take whatever is removable and not held.
    g_qwFree = 1'000'000'000ULL;
    remover.RemoveOldFiles();
    EXPECT_FALSE(std::filesystem::exists(older));
    EXPECT_TRUE(std::filesystem::exists(dayFile));
    pLog->LogText(1, "later line");
    pLog->SaveLog(false);
    // One byte order mark at the start and both lines behind it show that the second save went on
    // in the same file. Had the file been deleted in between, the first line would be missing
    // here.
    EXPECT_EQ(WholeFile(dayFile), "\xEF\xBB\xBFversion line\r\nlater line\r\n");

    // A detached log holds nothing any more: the next run takes the file.
    pLog->Detach();
    // The same remover and the same disk figures as before, so the detached log is the one thing
    // that changed.
    remover.RemoveOldFiles();
    EXPECT_FALSE(std::filesystem::exists(dayFile));
    pLog->Release();
}

}  // namespace
