#pragma once
// Shared by the history tests that cross a local midnight: they run
// themselves again under faketime, the child finding its scratch folder in
// the environment, and wait in the child for the faked day to change.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "core/text/DateTime.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

inline double MonotonicSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}

// Waits (up to twenty seconds of real time) until the faked local day changes.
inline SDateTime WaitForNextDay(const SDateTime& before)
{
    const double deadline = MonotonicSeconds() + 20.0;
    SDateTime now = before;
    while (now.day == before.day && MonotonicSeconds() < deadline) {
        usleep(50000);
        GetLocalDateTime(now);
    }
    return now;
}

// Runs the test Interop_faketime.<szTest> of this program again under
// faketime from the given start, with the scratch folder in the
// environment variable szFolderVariable.
inline void RunUnderFaketime(const char* szFolderVariable, const char* szTest, const CScratchFolder& folder,
                             const char* szStart)
{
    char exe[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    std::string command = std::string(szFolderVariable) + "='" + folder.Native() + "' ";
    command += "TZ=UTC DONT_FAKE_MONOTONIC=1 ";
#ifdef CORVANE_SANITIZER_BUILD
    command += "ASAN_OPTIONS=verify_asan_link_order=0 ";
#endif
    command += "faketime '" + std::string(szStart) + "' '" + std::string(exe) + "' --gtest_filter=Interop_faketime." +
               szTest + " 2>&1";
    const SToolResult result = RunTool(command, "");
    ASSERT_EQ(result.exitCode, 0) << result.output;
}
