/*
 * Checks the queries about the running Linux system: version names and text, volume id, library
 * loading and the number of running copies of the program. The volume id test works on a cache
 * that outlives a single call, so it sets the cache before and after use. The counting test runs
 * as three processes. The test itself starts a copy of the program through SpawnSelf, that copy
 * starts a second one, and an environment variable tells each which part to play; results come
 * back as exit codes through WaitFor.
 */
#include "core/text/SystemInfo.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

extern char** environ;

TEST(SystemInfo, WindowsVersionTable)
{
    EXPECT_EQ(FindOSVersionIndex(10, 0), 7);
    EXPECT_EQ(FindOSVersionIndex(6, 1), 4);
    // The table has no 5.3, which gives -1. The name lookup answers -1 with null, so a failed
    // search can be passed straight on to it.
    EXPECT_EQ(FindOSVersionIndex(5, 3), -1);
    EXPECT_STREQ(GetOSVersionName(FindOSVersionIndex(6, 1)), "7/Server 2008 R2");
    EXPECT_STREQ(GetOSVersionName(0), "2000");
    EXPECT_EQ(GetOSVersionName(8), nullptr);
    EXPECT_EQ(GetOSVersionName(-1), nullptr);
}

TEST(SystemInfo, VersionTextNamesTheKernel)
{
    utsname name{};
    ASSERT_EQ(uname(&name), 0);
    char buffer[600];
    const int length = GetOSVersionText(buffer, sizeof(buffer));
    ASSERT_GT(length, 0);
    EXPECT_EQ(std::string(buffer), std::string(name.sysname) + " " + name.release + " " + name.machine);
    EXPECT_EQ(static_cast<size_t>(length), strlen(buffer));
    EXPECT_NE(buffer[length - 1], ' ');

    // Cut texts stay terminated inside the buffer.
    for (size_t size = 1; size < static_cast<size_t>(length) + 1; ++size) {
        // The last size tried equals the text length, which has room for the characters but not
        // for the terminator, so it must fail too. The x filling shows whether the byte just past
        // the given size was touched.
        char small[600];
        memset(small, 'x', sizeof(small));
        EXPECT_EQ(GetOSVersionText(small, size), -1) << size;
        EXPECT_LT(strnlen(small, size), size);
        EXPECT_EQ(small[size], 'x');
    }
    EXPECT_EQ(GetOSVersionText(nullptr, 10), -1);
    EXPECT_EQ(GetPlatformKind(), 3);
    EXPECT_TRUE(IsVistaOrLater());
    EXPECT_EQ(IsWow64(), false);  // a 64-bit build
    EXPECT_GE(GetProcessorCount(), 1);
    EXPECT_GT(GetTotalPhysicalMemory(), 0u);
    EXPECT_EQ(StartWinsock(), 0);
    EXPECT_FALSE(PlatformHookFalse());
}

TEST(SystemInfo, VolumeIdText)
{
    // The high 16 bits come first, and each half is padded to four digits.
    EXPECT_EQ(FormatVolumeSerial(0x1A2B3C4Du), "1A2B-3C4D");
    EXPECT_EQ(FormatVolumeSerial(0x0000000Fu), "0000-000F");

    // The cache may hold a value from an earlier call, so it is reset first. A miss must also
    // clear the caller's stale text.
    SetCachedVolumeIdText("");
    std::string text = "stale";
    EXPECT_FALSE(GetCachedVolumeIdText(text));
    EXPECT_TRUE(text.empty());

    std::ifstream file("/etc/machine-id");
    std::string machineId;
    // Where the file is absent or too short, this part is left out. The id is its first eight
    // characters in upper case with a dash in the middle: 1a2b3c4d... gives 1A2B-3C4D.
    if (file >> machineId && machineId.size() >= 8) {
        std::string expected = machineId.substr(0, 4) + "-" + machineId.substr(4, 4);
        for (char& ch : expected)
            ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        ASSERT_TRUE(GetVolumeIdText(text));
        EXPECT_EQ(text, expected);
        // The lookup above has to leave its result in the cache.
        EXPECT_TRUE(GetCachedVolumeIdText(text));
        EXPECT_EQ(text, expected);
    }
    // The cache wins over the system.
    SetCachedVolumeIdText("ABCD-0001");
    ASSERT_TRUE(GetVolumeIdText(text));
    EXPECT_EQ(text, "ABCD-0001");
    SetCachedVolumeIdText("");
}

TEST(SystemInfo, Libraries)
{
    void* pModule = LoadLibraryByPath(L"libm.so.6");
    ASSERT_NE(pModule, nullptr);
    EXPECT_NE(GetLibraryProcAddress(pModule, "sqrt"), nullptr);
    FreeLibraryIfLoaded(pModule);
    FreeLibraryIfLoaded(nullptr);
    // The path goes beyond ASCII, so its conversion from wide characters runs before the load
    // fails.
    EXPECT_EQ(LoadLibraryByPath(L"/no/such/\U0001F600.so"), nullptr);
    EXPECT_EQ(LoadLibraryByPath(nullptr), nullptr);
}

namespace {

constexpr const char* kRoleVariable = "CORVANE_INSTANCE_COUNT_ROLE";

// Starts the program with a filter that selects just the counting test. A negative stdinFd leaves
// standard input inherited. The role is set in the caller's own environment, which the child
// receives through environ, and it stays set there afterwards. Returns -1 when the start fails.
pid_t SpawnSelf(const std::string& program, const char* szRole, int stdinFd)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
    setenv(kRoleVariable, szRole, 1);
    std::string filter = "--gtest_filter=SystemInfo.CountsTheRunningCopiesOfTheProgram";
    char* const argv[] = {const_cast<char*>(program.c_str()), filter.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int WaitFor(pid_t pid)
{
    int iStatus = 0;
    // A child ended by a signal, such as its alarm, gives -1 and so cannot pass for exit code 0.
    if (waitpid(pid, &iStatus, 0) != pid || !WIFEXITED(iStatus))
        return -1;
    return WEXITSTATUS(iStatus);
}

} // namespace

// Other copies of the test program may run at the same time, so the count
// is taken in a copy of the program made for this test alone.
TEST(SystemInfo, CountsTheRunningCopiesOfTheProgram)
{
    const char* szRole = getenv(kRoleVariable);
    if (szRole != nullptr && strcmp(szRole, "second") == 0) {
        alarm(60);  // never outlive a broken test
        char ch;
        // Blocks until the first copy closes its write end, which keeps this process alive while
        // it is being counted.
        while (read(STDIN_FILENO, &ch, 1) > 0) {
        }
        _exit(0);
    }
    if (szRole != nullptr && strcmp(szRole, "first") == 0) {
        alarm(60);
        const int alone = CountProcessInstances();
        // Close-on-exec: only the second's standard input keeps the read end,
        // and the write end stays here alone.
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0)
            _exit(10);
        // Resolves to the copied file, so the second process runs the same program as this one and
        // not the original test binary.
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        const pid_t second = SpawnSelf(self, "second", pipeFds[0]);
        close(pipeFds[0]);
        const int together = CountProcessInstances();
        // Ends the input of the second copy, which then exits. It has to come after the count of
        // both and before the wait, which would otherwise last until the alarm.
        close(pipeFds[1]);
        const int secondResult = WaitFor(second);
        const int after = CountProcessInstances();
        // The exit code is the verdict, and a failure carries the counts: 1 alone and 1 together
        // gives 20 + 4 + 1 = 25.
        _exit(alone == 1 && together == 2 && secondResult == 0 && after == 1 ? 0 : 20 + alone * 4 + together);
    }

    std::string folder = (std::filesystem::temp_directory_path() / "corvane-count-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs the string's own buffer.
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    const std::filesystem::path copy = std::filesystem::path(folder) / "copy_of_tests";
    std::filesystem::copy_file("/proc/self/exe", copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    const pid_t first = SpawnSelf(copy.string(), "first", -1);
    // Without this the role would remain in the test process, and a repeated run would take the
    // branch of the first copy and exit.
    unsetenv(kRoleVariable);
    ASSERT_GT(first, 0);
    EXPECT_EQ(WaitFor(first), 0);
    std::filesystem::remove_all(folder);
}
