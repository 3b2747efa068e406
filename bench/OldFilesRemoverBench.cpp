// The old-files remover freeing 100,000 small recording files in dated
// folders beside `find <root> -type f -delete` on an identical tree. The
// remover's disk query always reports an empty disk, so its marks make it
// free everything (it also removes the emptied folders, which find does
// not). Trees in a private temporary folder; best of three rounds; prints
// files per second of each and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/FileSystem.h"
#include "recording/MediaRecorderConfiguration.h"
#include "recording/OldFilesRemover.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 3;
constexpr int kFiles = 100'000;
// With 28 days a month this makes 840 files a month and 10,080 a year, so 100,000 files fill 2014
// to 2022 and end on the second day of December 2023.
constexpr int kFilesPerDay = 30;

const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};

bool EmptyDisk(const std::wstring&, uint64_t& total, uint64_t& free)
{
    total = 100'000'000'000ULL;
    free = 0;
    return true;
}

// year/mm Month/dd folders of kFilesPerDay sets, oldest first, until
// kFiles files exist.
bool MakeTree(const std::string& root)
{
    // Fails if the root already exists, so a tree starts out empty. The mkdir calls further down
    // are not checked; a folder that could not be made shows up when open fails inside it.
    if (mkdir(root.c_str(), 0700) != 0)
        return false;
    int made = 0;
    for (int year = 2014; made < kFiles; ++year) {
        const std::string y = root + "/" + std::to_string(year);
        mkdir(y.c_str(), 0700);
        for (int month = 1; month <= 12 && made < kFiles; ++month) {
            char m[64];
            std::snprintf(m, sizeof(m), "/%02d %s", month, kMonths[month - 1]);
            const std::string mPath = y + m;
            mkdir(mPath.c_str(), 0700);
            // Stops at 28 because each month has that many days, which makes every folder name a
            // real date.
            for (int day = 1; day <= 28 && made < kFiles; ++day) {
                char d[8];
                std::snprintf(d, sizeof(d), "/%02d", day);
                const std::string dPath = mPath + d;
                mkdir(dPath.c_str(), 0700);
                for (int i = 0; i < kFilesPerDay && made < kFiles; ++i, ++made) {
                    char name[48];
                    std::snprintf(name, sizeof(name), "/%02d_%02d_00_0001_1.flv", i / 60, i % 60);
                    const int fd = open((dPath + name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
                    // The text is exactly 16 bytes long; a short write counts as a failure.
                    if (fd < 0 || write(fd, "FLV recording...", 16) != 16)
                        return false;
                    close(fd);
                }
            }
        }
    }
    return true;
}

int RemoveEntry(const char* szPath, const struct stat*, int, struct FTW*)
{
    // The result is ignored and 0 returned, so that nftw carries on with the remaining entries.
    remove(szPath);
    return 0;
}

double Seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main()
{
    std::string base;
    if (!PlatformMakePrivateTempFolder("corvane-remover-bench-", base)) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    double bestRemover = 1e9;
    double bestFind = 1e9;
    bool bOk = true;
    for (int round = 0; round < kRounds && bOk; ++round) {
        const std::string ours = base + "/ours" + std::to_string(round);
        const std::string theirs = base + "/find" + std::to_string(round);
        // Each side gets a tree of its own, because both delete what they are measured on.
        bOk = MakeTree(ours) && MakeTree(theirs);
        if (!bOk)
            break;
        // Writes the new trees out to disk first, so that this work does not fall into the timed
        // part.
        sync();
        CMediaRecorderConfiguration configuration;
        SMediaRecorderSettings settings;
        // Widens byte by byte, which is right only for an ASCII path.
        settings.RootDirectory = std::wstring(ours.begin(), ours.end());
        configuration.SetSettings(settings);
        COldFilesRemover remover;
        remover.SetConfiguration(&configuration);
        remover.SetDiskQuery(&EmptyDisk);
        Clock::time_point start = Clock::now();
        remover.RemoveOldFiles();
        bestRemover = std::min(bestRemover, Seconds(start));
        // A remover that leaves files behind would look fast, so an incomplete round makes the
        // whole run fail.
        if (remover.GetFilesDeleted() != kFiles) {
            std::fprintf(stderr, "remover deleted %d of %d files\n", remover.GetFilesDeleted(), kFiles);
            bOk = false;
        }
        start = Clock::now();
        const std::string command = "find '" + theirs + "' -type f -delete";
        // The time includes starting the shell and find.
        bOk = bOk && std::system(command.c_str()) == 0;
        bestFind = std::min(bestFind, Seconds(start));
    }
    // Runs after a failed round as well. FTW_DEPTH reports a folder after its contents, so it is
    // empty when RemoveEntry gets it; FTW_PHYS keeps the walk from following symbolic links.
    nftw(base.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    if (!bOk) {
        std::fprintf(stderr, "a step failed\n");
        return 1;
    }
    std::printf("old files remover   %10.0f files/s\n", kFiles / bestRemover);
    std::printf("find -type f -delete %10.0f files/s\n", kFiles / bestFind);
    // Both sides delete the same number of files, so dividing the times gives the ratio of the
    // rates: 2 s for find and 1 s for the remover print 2.00.
    std::printf("ratio (remover/find) %10.2f\n", bestFind / bestRemover);
    return 0;
}
