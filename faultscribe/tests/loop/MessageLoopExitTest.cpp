// How a program's message loop ends: a fatal error on a worker thread with
// the report dialog on ends it with 1; SIGTERM or SIGINT closes the main
// window once and the program ends with 0. Each case runs this program
// again as a child that sets itself up as a console program does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "faultscribe/FaultScribe.h"
#include "platform/ui/MessageLoop.h"
#include "platform/ui/TerminationSignals.h"
#include "platform/ui/ThreadMessageQueue.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/Window.h"

extern char** environ;

namespace {

// As the first argument it makes main() act as the child instead of running the tests.
constexpr const char* kChildFlag = "--loop-child";

// Writes straight to the descriptor: stdout is a pipe in the child, and buffered text would keep
// "ready" from the parent.
void Say(const char* szLine)
{
    (void)!write(STDOUT_FILENO, szLine, strlen(szLine));
}

// Stays 0 in the "fatal" case, so that the window procedure sends no signal there.
int g_iTerminationSignal = 0;

LRESULT MainWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    switch (uMsg) {
    case WM_CLOSE:
        Say("WM_CLOSE\n");
        // A second signal while closing must change nothing.
        if (g_iTerminationSignal != 0)
            kill(getpid(), g_iTerminationSignal);
        // Destroying the window brings WM_DESTROY, whose quit message carries the 0 that the loop
        // then returns.
        DestroyWindow(hWnd);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    }
}

// The child: "fatal", "signal" (waits for the parent's signal) or "early"
// (a signal that comes before the loop runs).
int RunChild(const std::string& mode, const std::string& reportRoot, int iSignal)
{
    // Comes before the backend and the worker are started, since a new thread inherits the signal
    // mask of the one that creates it.
    UiBlockTerminationSignals();
    SetWin32ExceptionAppName("Loop Test");
    // This thread runs the loop below, so it is the one that the worker's fatal error has to
    // reach.
    SetMainThreadID();
    EnableExceptionUI(1);
    SetRootExceptionFilesFolder(std::filesystem::path(reportRoot).wstring().c_str());
    UiStartBackend(true);

    WNDCLASS windowClass;
    windowClass.lpfnWndProc = &MainWindowProc;
    windowClass.lpszClassName = L"LoopTestFrame";
    RegisterClass(&windowClass);
    const HWND hWnd = CreateWindowEx(0, L"LoopTestFrame", L"Loop Test", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                     CW_USEDEFAULT, CW_USEDEFAULT, nullptr, 0, nullptr);
    if (hWnd == nullptr)
        return 3;
    // The window is tied to the signals before any is sent: the "early" case raises its own below,
    // and the parent waits for "ready".
    UiCloseOnTerminationSignal(hWnd);
    g_iTerminationSignal = iSignal;

    // Stays empty in the signal cases, hence the joinable() check after the loop.
    std::thread worker;
    if (mode == "fatal")
        worker = std::thread([] { FatalProgramError("worker fault"); });
    else if (mode == "early")
        kill(getpid(), iSignal);
    Say("ready\n");

    CMessageLoop loop;
    UiSetThreadMessageLoop(&loop);
    const int iCode = loop.Run();
    // The loop is a local object, so the thread's pointer to it is cleared before it goes out of
    // scope.
    UiSetThreadMessageLoop(nullptr);
    if (worker.joinable())
        worker.join();
    Say(("loop ended " + std::to_string(iCode) + "\n").c_str());
    return iCode;
}

// The exit code stays -1 when the child could not be started, which matches no expected result.
struct SChildResult {
    std::string output;
    int iExitCode = -1;
};

// Gives each test a report folder of its own and runs this program as a child, collecting its
// output and exit code.
class Labeled_crash : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "loop-reports-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_reportRoot = pattern;
    }
    void TearDown() override
    {
        std::error_code error;
        std::filesystem::remove_all(m_reportRoot, error);
    }

    // Runs the child; when asked, sends the signal once it says "ready".
    SChildResult RunChildProgram(const char* szMode, int iSignal, bool bSendSignal)
    {
        SChildResult result;
        int pipeFds[2];
        // O_CLOEXEC closes both pipe ends in the child; the copy that dup2 makes as its standard
        // output stays open.
        if (pipe2(pipeFds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return result;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        const std::string signalText = std::to_string(iSignal);
        // Starts the same binary. The arguments are the flag, mode, report folder and signal
        // number, in the order main() reads them; with the program name that makes five.
        std::string program = "/proc/self/exe";
        std::vector<char*> argv = {program.data(), const_cast<char*>(kChildFlag), const_cast<char*>(szMode),
                                   m_reportRoot.data(), const_cast<char*>(signalText.c_str()), nullptr};
        pid_t pid = -1;
        const int iSpawn = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // While the parent held its own write end open, read() would never report the end of the
        // output.
        close(pipeFds[1]);
        if (iSpawn != 0) {
            close(pipeFds[0]);
            ADD_FAILURE() << "spawn: " << strerror(iSpawn);
            return result;
        }
        bool bSignalled = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            pollfd fd{pipeFds[0], POLLIN, 0};
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the child did not end; output so far:\n" << result.output;
                kill(pid, SIGKILL);
                break;
            }
            // Waits at most 200 ms at a time, so the 60-second deadline is checked even if the
            // child prints nothing.
            if (poll(&fd, 1, 200) <= 0)
                continue;
            char buffer[512];
            const ssize_t got = read(pipeFds[0], buffer, sizeof(buffer));
            // A result of 0 means the last write end is closed, normally because the child has
            // ended.
            if (got <= 0)
                break;
            result.output.append(buffer, static_cast<size_t>(got));
            // Searches all output so far, since "ready" may arrive split over two reads;
            // bSignalled keeps the signal from being sent again on later reads.
            if (bSendSignal && !bSignalled && result.output.find("ready\n") != std::string::npos) {
                kill(pid, iSignal);
                bSignalled = true;
            }
        }
        close(pipeFds[0]);
        int iStatus = 0;
        while (waitpid(pid, &iStatus, 0) < 0 && errno == EINTR) {
        }
        // Death by a signal becomes 128 plus its number, so a child killed with SIGKILL (9) gives
        // 137 and cannot pass for a normal 0 or 1.
        result.iExitCode = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
        return result;
    }

    // Counts matches that do not overlap by resuming behind each one. The searched text must not
    // be empty, or the position would never advance.
    static int Count(const std::string& text, const std::string& what)
    {
        int count = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
            ++count;
        return count;
    }

    std::string m_reportRoot;
};

} // namespace

TEST_F(Labeled_crash, FatalErrorOnAWorkerWithTheDialogOnEndsTheLoopWithOne)
{
    const SChildResult result = RunChildProgram("fatal", 0, false);
    EXPECT_EQ(result.iExitCode, 1) << result.output;
    EXPECT_NE(result.output.find("loop ended 1\n"), std::string::npos) << result.output;
    EXPECT_EQ(Count(result.output, "WM_CLOSE"), 0) << result.output;
    size_t reports = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_reportRoot))
        reports += entry.is_regular_file();
    // One fatal error must leave exactly one file, whatever dated folders lie above it.
    EXPECT_EQ(reports, 1u);
}

TEST_F(Labeled_crash, TerminationSignalClosesTheMainWindowOnceAndTheProgramEndsWithZero)
{
    struct SCase {
        const char* szName;
        int iSignal;
        const char* szMode;
        bool bSendSignal;
    };
    // The "early" child signals itself before its loop runs, so the parent sends nothing.
    const SCase cases[] = {
        {"SIGTERM", SIGTERM, "signal", true},
        {"SIGINT", SIGINT, "signal", true},
        {"SIGTERM before the loop runs", SIGTERM, "early", false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        const SChildResult result = RunChildProgram(c.szMode, c.iSignal, c.bSendSignal);
        EXPECT_EQ(result.iExitCode, 0) << result.output;
        // The child raises the signal again while handling WM_CLOSE, so a count of 1 shows that
        // the repeat did not close the window twice.
        EXPECT_EQ(Count(result.output, "WM_CLOSE\n"), 1) << result.output;
        EXPECT_NE(result.output.find("loop ended 0\n"), std::string::npos) << result.output;
    }
}

int main(int argc, char** argv)
{
    // Checked before gtest sees the arguments; RunChild's result, the loop's code, becomes the
    // exit code that the parent compares.
    if (argc >= 5 && std::strcmp(argv[1], kChildFlag) == 0)
        return RunChild(argv[2], argv[3], std::atoi(argv[4]));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
