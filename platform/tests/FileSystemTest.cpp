/*
 * Checks how the standard folders follow from environment variables, what a private temporary
 * folder looks like on disk, and how Unix times and file times convert. The folder tests override
 * the environment through scoped objects, so the order in which those are made and end matters.
 */
#include "platform/FileSystem.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "testing/ScopedEnvironment.h"

TEST(FileSystem, StandardFoldersFollowTheBaseDirectoryRules)
{
    CScopedEnvironment home("HOME", "/home/tester");
    {
        CScopedEnvironment data("XDG_DATA_HOME", nullptr);
        // A relative path is passed over, so the folder falls back to .config under HOME.
        CScopedEnvironment config("XDG_CONFIG_HOME", "relative/ignored");
        EXPECT_EQ(PlatformGetAppDataFolder(), "/home/tester/.local/share");
        EXPECT_EQ(PlatformGetSettingsFolder(), "/home/tester/.config");
    }
    // The trailing slash is dropped from the result.
    CScopedEnvironment data("XDG_DATA_HOME", "/data/");
    CScopedEnvironment config("XDG_CONFIG_HOME", "/conf");
    EXPECT_EQ(PlatformGetAppDataFolder(), "/data");
    EXPECT_EQ(PlatformGetSettingsFolder(), "/conf");

    CScopedEnvironment tmp("TMPDIR", "not/absolute");
    EXPECT_EQ(PlatformGetTempFolder(), "/tmp");
}

TEST(FileSystem, PrivateTemporaryFoldersAreTheUsersOnly)
{
    std::string path;
    ASSERT_TRUE(PlatformMakePrivateTempFolder("corvane-fs-", path));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    uint32_t attributes = 0;
    EXPECT_TRUE(PlatformGetFileAttributes(path.c_str(), &attributes));
    EXPECT_EQ(attributes, kPlatformFileAttributeDirectory);
    // This works only on an empty folder; the attribute query after it must then fail.
    rmdir(path.c_str());
    EXPECT_FALSE(PlatformGetFileAttributes(path.c_str(), &attributes));

    std::string program;
    ASSERT_TRUE(PlatformGetProgramPath(program));
    EXPECT_TRUE(PlatformGetFileAttributes(program.c_str(), &attributes));
    EXPECT_EQ(attributes, kPlatformFileAttributeArchive);
}

TEST(FileSystem, UnixTimesAndFileTimes)
{
    EXPECT_EQ(PlatformUnixTimeToFileTime(0, 0), 116444736000000000ULL);
    // File times count steps of 100 ns: one second is 10000000 steps and 999999999 ns adds
    // 9999999, with the last 99 ns cut off.
    EXPECT_EQ(PlatformUnixTimeToFileTime(1, 999999999), 116444736000000000ULL + 19999999);
    EXPECT_EQ(PlatformUnixTimeToFileTime(-11644473600LL, 0), 0u);
    // One second before the earliest file time is held at 0 instead of wrapping to a huge unsigned
    // number.
    EXPECT_EQ(PlatformUnixTimeToFileTime(-11644473601LL, 0), 0u);
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
    PlatformFileTimeToUnixTime(116444736000000000ULL + 15, &seconds, &nanoseconds);
    EXPECT_EQ(seconds, 0);
    EXPECT_EQ(nanoseconds, 1500u);
    PlatformFileTimeToUnixTime(0, &seconds, &nanoseconds);
    EXPECT_EQ(seconds, -11644473600LL);
}
