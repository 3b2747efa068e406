// The snapshot files registry: its order, its searches in each direction,
// its bound on the files and their deletion.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "console/live/SnapshotFilesMap.h"
#include "testing/ScratchFolder.h"

namespace snapshot_files_map_test {

// The tests fill a CSnapshotFilesMap and compare its search results and count with what was added;
// all but the stress test also look at the disk, because the registry deletes the files it is
// given. Touch writes a small file and returns the wide path that goes to AddFile, and Exists asks
// the disk about such a path. Both narrow the path one character at a time, so names must stay
// ASCII. Each scratch folder is declared before its registry and so outlives it, which lets the
// registry's destructor still find its files.
bool Exists(const std::wstring& path)
{
    struct stat info;
    return stat(std::string(path.begin(), path.end()).c_str(), &info) == 0;
}

std::wstring Touch(const CScratchFolder& scratch, const std::wstring& name)
{
    const std::wstring path = scratch.Path(name);
    std::ofstream(std::string(path.begin(), path.end())) << "jpeg";
    return path;
}

// Drops the paths but keeps the order, so one comparison with a list of times checks both the
// content and the sorting of a search.
std::vector<uint64_t> TimesOf(const std::vector<SSnapshotFileTime>& found)
{
    std::vector<uint64_t> times;
    for (const SSnapshotFileTime& file : found)
        times.push_back(file.qwTime);
    return times;
}

// One search and its answer: the arguments for FindSnapshots and the times it must give, oldest
// first.
struct SFindCase {
    const char* szName;
    int iDirection;
    uint64_t qwTime;
    int iCount;
    std::vector<uint64_t> expected;
};

TEST(SnapshotFilesMap, FindsTheChannelsFilesInEachDirectionInAscendingOrder)
{
    CScratchFolder scratch;
    CSnapshotFilesMap registry;
    // Device 1 channel 0 at 10, 20 ... 100, among another device's and
    // another channel's files at the same times.
    for (uint64_t t = 10; t <= 100; t += 10) {
        // Time, device and channel form the key together, so three files at one time are all kept.
        // The letter in the name shows later whose file a search returned.
        registry.AddFile(t, 1, 0, Touch(scratch, L"a" + std::to_wstring(t)));
        registry.AddFile(t, 2, 0, Touch(scratch, L"b" + std::to_wstring(t)));
        registry.AddFile(t, 1, 1, Touch(scratch, L"c" + std::to_wstring(t)));
    }
    // Both keyed directions leave out the key itself: from 50, direction 1 starts at 60 and
    // direction 2 stops at 40. Direction 2 takes the files nearest the key, hence 20, 30, 40 and
    // not 10, 20, 30. Directions 0 and 3 ignore the time, as the keys 999 and 0 show.
    const std::vector<SFindCase> cases = {
        {"0: the oldest", 0, 999, 3, {10, 20, 30}},
        {"1: after the key", 1, 50, 3, {60, 70, 80}},
        {"1: after the newest, none", 1, 100, 3, {}},
        {"2: before an existing time, strictly", 2, 50, 3, {20, 30, 40}},
        {"2: before a time between files", 2, 55, 2, {40, 50}},
        {"2: before the oldest, none", 2, 10, 3, {}},
        {"3: the newest four of ten, oldest first", 3, 0, 4, {70, 80, 90, 100}},
        {"3: more than there are", 3, 0, 50, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
        {"5: no such direction", 5, 50, 3, {}},
        {"-1: no such direction", -1, 50, 3, {}},
        {"count 0", 3, 0, 0, {}},
        {"count -1", 0, 0, -1, {}},
    };
    for (const SFindCase& c : cases) {
        SCOPED_TRACE(c.szName);
        // The stale entry must be gone after each search, so the cases that expect nothing also
        // prove that the vector is emptied when the direction or the count is refused.
        std::vector<SSnapshotFileTime> found = {SSnapshotFileTime{7, L"stale"}};
        registry.FindSnapshots(c.qwTime, 1, 0, c.iDirection, c.iCount, found);
        EXPECT_EQ(TimesOf(found), c.expected);
        for (const SSnapshotFileTime& file : found)
            EXPECT_EQ(file.path, scratch.Path(L"a" + std::to_wstring(file.qwTime)));
    }
}

TEST(SnapshotFilesMap, TheFileBeyondTheLimitDeletesTheOldestFileAndItsEntry)
{
    CScratchFolder scratch;
    CSnapshotFilesMap registry;
    std::vector<std::wstring> paths;
    for (int i = 0; i < CSnapshotFilesMap::kMaximumFiles; ++i) {
        paths.push_back(Touch(scratch, L"s" + std::to_wstring(i)));
        registry.AddFile(1000 + static_cast<uint64_t>(i), 3, 0, paths.back());
    }
    EXPECT_EQ(registry.GetCount(), 512);
    EXPECT_TRUE(Exists(paths[0]));
    // The registry holds times 1000 to 1511, exactly its limit. This 513th file pushes out time
    // 1000 and its file, so the oldest entry left is 1001.
    registry.AddFile(5000, 3, 0, Touch(scratch, L"last"));
    EXPECT_EQ(registry.GetCount(), 512);
    EXPECT_FALSE(Exists(paths[0]));
    EXPECT_TRUE(Exists(paths[1]));
    std::vector<SSnapshotFileTime> found;
    registry.FindSnapshots(0, 3, 0, CSnapshotFilesMap::DirectionOldest, 1, found);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].qwTime, 1001u);
}

// A refused file would stay on disk for good; one the listed entry names
// is that entry's.
TEST(SnapshotFilesMap, ADuplicateKeyKeepsTheFirstPathAndDeletesOnlyAnotherFile)
{
    CScratchFolder scratch;
    CSnapshotFilesMap registry;
    const std::wstring first = Touch(scratch, L"first.jpg");
    registry.AddFile(10, 1, 0, first);
    registry.AddFile(10, 1, 0, first);
    EXPECT_TRUE(Exists(first));
    EXPECT_EQ(registry.GetCount(), 1);

    const std::wstring second = Touch(scratch, L"second.jpg");
    registry.AddFile(10, 1, 0, second);
    EXPECT_FALSE(Exists(second));
    EXPECT_TRUE(Exists(first));
    std::vector<SSnapshotFileTime> found;
    registry.FindSnapshots(0, 1, 0, CSnapshotFilesMap::DirectionOldest, 5, found);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, first);

    // Names repeat within a second: a refused file that another entry
    // names stays with that entry.
    const std::wstring other = Touch(scratch, L"other.jpg");
    registry.AddFile(11, 1, 0, other);
    // Key 11 already belongs to other.jpg, while the refused path belongs to key 10. Comparing it
    // with the entry at key 11 alone would delete a file still listed.
    registry.AddFile(11, 1, 0, first);
    EXPECT_TRUE(Exists(first));
    EXPECT_TRUE(Exists(other));
    EXPECT_EQ(registry.GetCount(), 2);
}

TEST(SnapshotFilesMap, DeleteFilesAndTheDestructorRemoveEveryFile)
{
    CScratchFolder scratch;
    std::vector<std::wstring> paths;
    {
        CSnapshotFilesMap registry;
        for (int i = 0; i < 5; ++i) {
            paths.push_back(Touch(scratch, L"d" + std::to_wstring(i)));
            registry.AddFile(static_cast<uint64_t>(i), i % 2, 0, paths.back());
        }
        registry.DeleteFiles();
        EXPECT_EQ(registry.GetCount(), 0);
        for (const std::wstring& path : paths)
            EXPECT_FALSE(Exists(path));
        // Only the second batch is left for the last loop. DeleteFiles is not called for it, so
        // its files can go only with the registry's destructor at the end of the block.
        paths.clear();
        for (int i = 0; i < 5; ++i) {
            paths.push_back(Touch(scratch, L"e" + std::to_wstring(i)));
            registry.AddFile(static_cast<uint64_t>(i), 1, i, paths.back());
        }
        registry.AddFile(9, 1, 0, scratch.Path(L"never-written"));  // a failure is logged, the rest go on
    }
    for (const std::wstring& path : paths)
        EXPECT_FALSE(Exists(path));
}

TEST(SnapshotFilesMapStress, FilesAddedOnOneThreadAreFoundOnAnother)
{
    CScratchFolder scratch;
    CSnapshotFilesMap registry;
    std::atomic<bool> bDone{false};
    std::thread adder([&] {
        // These paths are never created, so the entries must go even where there is no file to
        // delete. Of the 1500 distinct keys the oldest 988 are pushed out and 512 stay.
        for (int i = 0; i < 1500; ++i)
            registry.AddFile(static_cast<uint64_t>(i), 1, i % 2, scratch.Path(L"f" + std::to_wstring(i)));
        bDone = true;
    });
    int iSearches = 0;
    // Searches go on for as long as files are being added, and number at least 100 even if the
    // adder finishes first. The direction cycles through 0 to 3.
    while (!bDone.load() || iSearches < 100) {
        std::vector<SSnapshotFileTime> found;
        registry.FindSnapshots(700, 1, 0, iSearches % 4, 8, found);
        // Times within channel 0 are unique, so two equal neighbours would mean an entry returned
        // twice.
        for (size_t i = 1; i < found.size(); ++i)
            ASSERT_LT(found[i - 1].qwTime, found[i].qwTime);
        ++iSearches;
    }
    adder.join();
    EXPECT_EQ(registry.GetCount(), CSnapshotFilesMap::kMaximumFiles);
}

} // namespace snapshot_files_map_test
