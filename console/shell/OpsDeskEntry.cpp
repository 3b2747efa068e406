#include "console/shell/OpsDeskEntry.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "console/shell/FaultRestarts.h"
#include "console/shell/MainFrame.h"
#include "core/ThreadExceptionSetup.h"
#include "core/TraceScope.h"
#include "core/log/LogLevel.h"
#include "core/text/SystemInfo.h"
#include "faultscribe/FaultScribe.h"
#include "platform/PlatformSystemInfo.h"
#include "platform/ui/MessageLoop.h"
#include "platform/ui/Responder.h"
#include "platform/ui/TerminationSignals.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/Window.h"

namespace {

constexpr uint32_t kRecountDelayMs = 1000;
// The stopping steps after a fault may hang on a lock that a dead thread
// held; the restart goes ahead after this long in any case.
constexpr auto kFaultStopLimit = std::chrono::seconds(5);

struct SReceivedProgram {
    std::vector<std::string> argv;  // exactly as received
    std::string restarts;           // the restart times handed down
    std::vector<std::string> arguments;  // the session file first
};

void LogError(const char* szText)
{
    if (g_pGlobalLogger != nullptr)
        g_pGlobalLogger->LogText(3, szText);
    std::fprintf(stderr, "%s\n", szText);
    std::fflush(stderr);
}

// The close path's stopping steps, on a thread of their own so that the
// wait for them is bounded.
void StopFrameBounded(CMainFrame* pFrame)
{
    struct SDone {
        std::mutex mutex;
        std::condition_variable ended;
        bool bDone = false;
    };
    auto pDone = std::make_shared<SDone>();
    std::thread([pFrame, pDone] {
        pFrame->StopAfterFault();
        std::lock_guard<std::mutex> lock(pDone->mutex);
        pDone->bDone = true;
        pDone->ended.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(pDone->mutex);
    if (!pDone->ended.wait_for(lock, kFaultStopLimit, [&] { return pDone->bDone; }))
        LogError("The stopping steps after a fault did not end in time");
}

// After a fault on a worker thread: the frame's threads are stopped as far
// as they can be, its destructor never runs (the objects it frees may be
// in use by a thread that died inside them), and a new copy takes over this
// process with the command line as received.
[[noreturn]] void RestartAfterFault(CMainFrame* pFrame, const SReceivedProgram& program)
{
    const int64_t now = FaultRestartClockSeconds();
    std::vector<int64_t> recent = ParseFaultRestarts(program.restarts, now);
    const bool bRestart = MayRestartAfterFault(recent);
    if (!bRestart) {
        char szText[160];
        std::snprintf(szText, sizeof(szText),
                      "Not restarting after a fault: %zu restarts within the last %lld minutes already",
                      recent.size(), static_cast<long long>(kFaultRestartWindowSeconds / 60));
        LogError(szText);
    }
    StopFrameBounded(pFrame);
    if (!bRestart)
        _exit(1);

    recent.push_back(now);
    setenv(kFaultRestartsVariable, FormatFaultRestarts(recent).c_str(), 1);
    std::string path;
    if (!PlatformGetOwnExecutablePath(path))
        path = "/proc/self/exe";
    std::vector<char*> argv;
    for (const std::string& argument : program.argv)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    LogError("The restart after a fault failed");
    _exit(1);
}

int Run(const SReceivedProgram& program)
{
    CTraceScope trace("Run");
    CMessageLoop loop;
    UiSetThreadMessageLoop(&loop);
    auto* pFrame = new CMainFrame();
    const HWND hWnd = pFrame->CreateMainWindow();
    if (hWnd == nullptr) {
        delete pFrame;
        UiSetThreadMessageLoop(nullptr);
        return 0;
    }
    const std::wstring title = GetWindowText(hWnd);
    ShowWindow(hWnd, SW_SHOW);
    UiCloseOnTerminationSignal(hWnd);
    pFrame->ProcessCommandLine(program.arguments);
    pFrame->ApplyInitialSettings();
    const int iResult = loop.Run();
    UiSetThreadMessageLoop(nullptr);
    if (iResult != 0)
        RestartAfterFault(pFrame, program);
    delete pFrame;
    return iResult;
}

enum class EOtherCopies { Run, Closed, Refused };

// More than one copy of this executable: after a second look, the dialog
// decides, unless the command line answered it already. Without a display
// nobody could answer it (its default is "Close"), so this copy says why it
// ends, where an operator looks.
EOtherCopies CheckOtherCopies(bool bIgnoreOthers)
{
    int iCount = CountProcessInstances();
    if (iCount > 1) {
        PlatformSleepMilliseconds(kRecountDelayMs);
        iCount = CountProcessInstances();
    }
    if (iCount <= 1 || bIgnoreOthers)
        return EOtherCopies::Run;
    if (UiIsHeadless()) {
        const char* szText = "Another copy of this program is running; this copy ends (no display to ask "
                             "whether it should run beside it; --other-instance=ignore runs it with its own "
                             "session and ports)";
        LogError(szText);
        PlatformLogToSystemLog(szText);
        return EOtherCopies::Refused;
    }
    return DoModal(kOtherInstanceDialogID, nullptr) == kOtherInstanceIgnore ? EOtherCopies::Run
                                                                             : EOtherCopies::Closed;
}

} // namespace

SOpsDeskCommandLine ParseOpsDeskCommandLine(int argc, char** argv)
{
    SOpsDeskCommandLine line;
    // The option's name without its '=': misspelt forms of it are refused
    // rather than taken for a session file.
    const size_t nameLength = std::strlen(kOtherInstanceOption) - 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--headless") == 0) {
            line.bHeadless = true;
        } else if (std::strncmp(argv[i], kOtherInstanceOption, nameLength) == 0) {
            if (argv[i][nameLength] == '=' && std::strcmp(argv[i] + nameLength + 1, kOtherInstanceIgnoreValue) == 0)
                line.bIgnoreOtherInstances = true;
            else if (line.badOption.empty())
                line.badOption = argv[i];
        } else {
            line.arguments.emplace_back(argv[i]);
        }
    }
    if (!line.arguments.empty() && line.arguments.front() == "NoElevation") {
        line.bElevationForbidden = true;
        line.arguments.erase(line.arguments.begin());
    }
    return line;
}

int OpsDeskMain(int argc, char** argv)
{
    SReceivedProgram program;
    program.argv.assign(argv, argv + argc);
    // Before any thread exists: the signals wait for the GUI loop.
    UiBlockTerminationSignals();
    program.restarts = TakeFaultRestartsFromEnvironment();
    const SOpsDeskCommandLine line = ParseOpsDeskCommandLine(argc, argv);
    program.arguments = line.arguments;
    if (!line.badOption.empty()) {
        std::fprintf(stderr, "Unknown option %s (the one choice is %s%s)\n", line.badOption.c_str(),
                     kOtherInstanceOption, kOtherInstanceIgnoreValue);
        return kBadCommandLineExitCode;
    }

    StartWinsock();
    SetupExceptionReporting("CVN Monitor Application", true, true);
    int iExitCode = 0;
    {
        CTraceScope trace("WinMain");
        UiStartBackend(line.bHeadless);
        const EOtherCopies others = CheckOtherCopies(line.bIgnoreOtherInstances);
        if (others == EOtherCopies::Run)
            iExitCode = Run(program);
        else if (others == EOtherCopies::Refused)
            iExitCode = kOtherInstanceExitCode;
    }
    // After the last window: the desktop's toolkit goes last.
    UiStopBackend();
    FreeThreadExceptionSetup();
    FreeThreadExVarsStorage();
    return iExitCode;
}
