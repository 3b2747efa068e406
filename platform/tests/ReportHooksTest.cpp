/*
 * Checks the three report calls (message box, quit post, shell open) with no hooks, with hooks
 * installed, and with the default open starting a real program. Hooks stay installed between
 * calls, so the fixture clears them after a test. The desktop cases put a script named xdg-open in
 * a folder of their own, point PATH at it, and read back the file that the script writes.
 */
#include "platform/ReportHooks.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "testing/ScopedEnvironment.h"

namespace {

// A hook is a plain function pointer with no context argument, so RecordOpen leaves its target
// here for the test to read.
std::string g_lastOpened;

bool RecordOpen(const char* szTarget)
{
    g_lastOpened = szTarget;
    return true;
}

int AnswerYes(const char*, const char*)
{
    return kReportAnswerYes;
}

// Folds both arguments into the result so that a swap shows: 12 and 1 give 121, swapped they would
// give 22.
int PostQuit(uint32_t dwThreadID, int iExitCode)
{
    return static_cast<int>(dwThreadID) * 10 + iExitCode;
}

class ReportHooks : public testing::Test {
protected:
    void TearDown() override { PlatformSetReportHooks({}); }
};

} // namespace

TEST_F(ReportHooks, HeadlessDefaults)
{
    // Both display variables are overridden, since a desktop session running the tests may set
    // either one.
    CScopedEnvironment display("DISPLAY", nullptr);
    CScopedEnvironment wayland("WAYLAND_DISPLAY", nullptr);
    EXPECT_EQ(PlatformReportMessageBox("text", "caption"), kReportAnswerNo);
    EXPECT_EQ(PlatformPostQuitToThread(1234, 1), 0);
    EXPECT_FALSE(PlatformShellOpen("/tmp/report.txt"));
    EXPECT_FALSE(PlatformShellOpen(""));
    EXPECT_FALSE(PlatformShellOpen(nullptr));
}

TEST_F(ReportHooks, InstalledHooksAreCalled)
{
    PlatformSetReportHooks({&AnswerYes, &PostQuit, &RecordOpen});
    EXPECT_EQ(PlatformReportMessageBox("text", "caption"), kReportAnswerYes);
    EXPECT_EQ(PlatformPostQuitToThread(12, 1), 121);
    EXPECT_TRUE(PlatformShellOpen("mailto:someone"));
    EXPECT_EQ(g_lastOpened, "mailto:someone");
    // Null members take the defaults again.
    PlatformSetReportHooks({nullptr, nullptr, &RecordOpen});
    EXPECT_EQ(PlatformReportMessageBox("text", "caption"), kReportAnswerNo);
}

TEST_F(ReportHooks, DesktopOpenRunsXdgOpenFromThePath)
{
    // The process id keeps test runs at the same time out of each other's folder.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("report-hooks-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::filesystem::path script = folder / "xdg-open";
    const std::filesystem::path output = folder / "opened";
    // The script writes to a .part file and renames it, so once the output exists it is complete
    // and the wait below can't read half of it.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << output.string() << ".part' && mv '"
                          << output.string() << ".part' '" << output.string() << "'\n";
    chmod(script.c_str(), 0755);

    CScopedEnvironment display("DISPLAY", ":0");
    {
        // A display is set but no program can be found; the failure must come back as the return
        // value.
        CScopedEnvironment path("PATH", "/nonexistent");
        EXPECT_FALSE(PlatformShellOpen("/tmp/report.txt"));
    }
    // The missing folder comes first to show that the search goes on past it. The test folder
    // precedes /usr/bin so its script wins over an installed xdg-open, and the system folders stay
    // because the script calls mv.
    CScopedEnvironment path("PATH", (std::string("/nonexistent:") + folder.string() + ":/usr/bin:/bin").c_str());
    EXPECT_TRUE(PlatformShellOpen("/tmp/report file.txt"));
    // The program runs detached; wait for what it wrote.
    for (int i = 0; i < 500 && !std::filesystem::exists(output); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream file(output);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str(), "/tmp/report file.txt");
    std::filesystem::remove_all(folder);
}

TEST_F(ReportHooks, DesktopOpenStartsTheProgramWithNoSignalsBlocked)
{
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("report-mask-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::filesystem::path script = folder / "xdg-open";
    const std::filesystem::path output = folder / "mask";
    // Python leaves the mask it was started with alone (a shell may not).
    std::ofstream(script) << "#!/usr/bin/python3\nimport os\n"
                             "line = [l for l in open('/proc/self/status') if l.startswith('SigBlk')][0]\n"
                             "open('" << output.string() << ".part', 'w').write(line)\n"
                             "os.rename('" << output.string() << ".part', '" << output.string() << "')\n";
    chmod(script.c_str(), 0755);
    CScopedEnvironment display("DISPLAY", ":0");
    CScopedEnvironment path("PATH", (folder.string() + ":/usr/bin:/bin").c_str());

    // A blocked signal mask survives fork and exec, so without a reset the started program would
    // ignore requests to end by SIGTERM or SIGINT.
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    sigaddset(&termination, SIGINT);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &termination, &old);
    const bool bOpened = PlatformShellOpen("/tmp/report.txt");
    // Restored before anything is checked, so a failure can't leave this thread with the signals
    // blocked.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_TRUE(bOpened);
    for (int i = 0; i < 500 && !std::filesystem::exists(output); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream file(output);
    std::stringstream text;
    text << file.rdbuf();
    // SigBlk is a hex mask with signal n at bit n-1; an inherited mask of SIGINT (2) and SIGTERM
    // (15) would read 4002 at its end.
    EXPECT_EQ(text.str(), "SigBlk:\t0000000000000000\n");
    std::filesystem::remove_all(folder);
}
