/*
 * Turns SIGTERM and SIGINT into a single WM_CLOSE for the main window. The functions share atomics
 * that hold the signalfd, the reading thread, the window and whether the close was posted.
 * UiBlockTerminationSignals has to succeed first, then UiCloseOnTerminationSignal names the window
 * and the thread; until then the descriptor query gives -1 and the handler returns at once.
 */
#include "platform/ui/TerminationSignals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>

#include "platform/Thread.h"
#include "platform/ui/Window.h"

namespace {

std::atomic<int> g_iSignalFd{-1};
std::atomic<uint32_t> g_dwReadingThread{0};
std::atomic<uintptr_t> g_hWndMain{0};
std::atomic<bool> g_bClosePosted{false};

sigset_t TerminationSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}

} // namespace

bool UiBlockTerminationSignals()
{
    const sigset_t signals = TerminationSignals();
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0)
        return false;
    if (g_iSignalFd.load() >= 0)
        return true;
    const int iFd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    // If two threads get here together, the first descriptor stored wins and the other thread
    // closes its own.
    int expected = -1;
    if (iFd >= 0 && !g_iSignalFd.compare_exchange_strong(expected, iFd))
        close(iFd);
    return g_iSignalFd.load() >= 0;
}

bool UiCloseOnTerminationSignal(HWND hWndMain)
{
    if (g_iSignalFd.load() < 0)
        return false;
    g_hWndMain.store(reinterpret_cast<uintptr_t>(hWndMain));
    g_dwReadingThread.store(PlatformGetCurrentThreadId());
    return true;
}

int UiTerminationSignalDescriptorForThisThread()
{
    const uint32_t dwThread = g_dwReadingThread.load();
    return dwThread != 0 && dwThread == PlatformGetCurrentThreadId() ? g_iSignalFd.load() : -1;
}

void UiHandleTerminationSignals()
{
    const int iFd = UiTerminationSignalDescriptorForThisThread();
    if (iFd < 0)
        return;
    signalfd_siginfo info;
    // SFD_NONBLOCK makes read fail once no signal is pending, which ends the loop. A failed
    // PostMessage leaves the flag unset, so the next signal tries again.
    while (read(iFd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
        const HWND hWndMain = reinterpret_cast<HWND>(g_hWndMain.load());
        // Only the first signal closes; one during closing changes nothing.
        if (hWndMain != nullptr && !g_bClosePosted.load() && PostMessage(hWndMain, WM_CLOSE, 0, 0))
            g_bClosePosted.store(true);
    }
}
