/*
 * Checks which backend a program picks by running a separate probe and searching its printed
 * report. RunProbe gives each run an emptied environment and a temporary home, so the settings of
 * the machine that runs the tests do not sway the choice. One test walks a table of options and
 * variables, and the other runs the probe under a virtual X server to see a real display accepted.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/RunTool.h"

namespace {

// The probe's report, and what it said on its error output, in a clean
// environment with only the variables given.
std::string RunProbe(const std::string& variables, bool bHeadless, const std::string& prefix = "")
{
    // A writable array, because mkdtemp puts the folder's real name over the X characters.
    char folder[] = "/tmp/corvane-probe-XXXXXX";
    if (mkdtemp(folder) == nullptr)
        return "no folder";
    // env -i empties the environment before the given variables are set. The prefix stands in
    // front of the probe to wrap it, and 2>&1 brings the error output, where the fallback line may
    // be, into the same pipe.
    const std::string command = "env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=" + std::string(folder) +
                                " XDG_RUNTIME_DIR=" + folder + " " + variables + " " + prefix + " " +
                                CORVANE_UI_BACKEND_PROBE + (bHeadless ? " --headless" : "") + " 2>&1";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof(buffer), pipe) != nullptr)
            output += buffer;
        pclose(pipe);
    }
    rmdir(folder);
    return output;
}

constexpr const char* kFallback = "The display could not be opened";

} // namespace

TEST(DesktopChoice, TheBackendFollowsTheOptionAndTheEnvironment)
{
    struct SCase {
        const char* szVariables;
        bool bHeadless;
        const char* szReport;
        // Whether the fallback message must appear; its absence is checked as strictly as its
        // presence.
        bool bFallbackLine;
    };
    // Display 4711 has no server: Qt falls back to its off-screen platform.
    const SCase cases[] = {
        {"DISPLAY=:4711", true, "backend=headless platform=none person=0", false},
        {"", false, "backend=headless platform=none person=0", false},
        {"QT_QPA_PLATFORM=", false, "backend=headless platform=none person=0", false},
        {"QT_QPA_PLATFORM=offscreen", false, "backend=desktop platform=offscreen person=0", false},
        {"QT_QPA_PLATFORM=minimal", false, "backend=desktop platform=minimal person=0", false},
        {"DISPLAY=:4711", false, "backend=desktop platform=offscreen person=0", true},
        {"WAYLAND_DISPLAY=corvane-nowhere-0", false, "backend=desktop platform=offscreen person=0", true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(c.szVariables) + (c.bHeadless ? " --headless" : ""));
        const std::string output = RunProbe(c.szVariables, c.bHeadless);
        // The added line end stops a longer value that merely begins with the expected one from
        // passing.
        EXPECT_NE(output.find(std::string(c.szReport) + "\n"), std::string::npos) << output;
        EXPECT_EQ(output.find(kFallback) != std::string::npos, c.bFallbackLine) << output;
    }
}

TEST(Interop_xvfb_run, AReachableDisplayShowsTheWindowsToAPerson)
{
    // A missing tool is only a skip on a developer's machine, but a failure where CI is set, so
    // the check cannot drop out unnoticed there.
    if (!HasTool("xvfb-run")) {
        if (getenv("CI") != nullptr)
            FAIL() << "xvfb-run is not installed";
        GTEST_SKIP() << "xvfb-run is not installed";
    }
    // With -a, xvfb-run looks for a free display number, so parallel runs do not collide.
    const std::string output = RunProbe("", false, "xvfb-run -a");
    EXPECT_NE(output.find("backend=desktop platform=xcb person=1\n"), std::string::npos) << output;
    EXPECT_EQ(output.find(kFallback), std::string::npos) << output;
}
