/*
 * Launches a small shell script that writes its first argument to a file named by its second,
 * which shows that the arguments arrive as given. The same launch is tried before and after the
 * script is made executable, and once with a path that does not exist.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/FileSystem.h"
#include "platform/ProcessLauncher.h"

TEST(ProcessLauncher, ExecsProgramDirectlyAndReportsFailure)
{
    std::string folder;
    ASSERT_TRUE(PlatformMakePrivateTempFolder("corvane-launch-", folder));
    const std::string program = folder + "/setup.sh";
    const std::string mark = folder + "/ran";
    {
        // The block closes the file before the launch; Linux refuses to execute a file that is
        // still open for writing.
        std::ofstream out(program);
        out << "#!/bin/sh\necho \"$1\" > \"$2\"\n";
    }
    // Without the execute bit the exec fails, and that is reported.
    EXPECT_FALSE(PlatformGetProcessLauncher().Launch(program, {"one", mark}));
    ASSERT_TRUE(PlatformMakeOwnerExecutable(program));
    struct stat st {};
    ASSERT_EQ(stat(program.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(0700));
    EXPECT_TRUE(PlatformGetProcessLauncher().Launch(program, {"one", mark}));
    // The program runs detached; wait for its mark, bounded.
    std::string text;
    // At most 400 waits of 25 ms, ten seconds. The shell creates the file before echo fills it, so
    // an empty read means try again.
    for (int i = 0; i < 400 && text.empty(); ++i) {
        std::ifstream in(mark);
        std::getline(in, text);
        if (text.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(text, "one");
    EXPECT_FALSE(PlatformGetProcessLauncher().Launch(folder + "/absent", {}));
    unlink(mark.c_str());
    unlink(program.c_str());
    rmdir(folder.c_str());
}
