#include "platform/ReportHooks.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// The program's table; libfaultscribe.so looks it up under this name.
extern "C" {
__attribute__((visibility("default"))) SPlatformReportHooks CorvanePlatformReportHooks = {};
}

bool PlatformSpawnDetached(const char* szProgram, char* const argv[])
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;
    const pid_t child = _Fork();
    if (child < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return false;
    }
    if (child == 0) {
        close(pipeFds[0]);
        const pid_t grandchild = _Fork();
        if (grandchild == 0) {
            // A started program gets the default mask, not the signals that
            // the GUI loop keeps blocked for itself.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execv(szProgram, argv);
            const char failed = 1;
            (void)!write(pipeFds[1], &failed, 1);
            _exit(127);
        }
        _exit(grandchild > 0 ? 0 : 1);
    }
    close(pipeFds[1]);
    int iStatus = 0;
    while (waitpid(child, &iStatus, 0) < 0 && errno == EINTR) {
    }
    // The pipe closes without a byte when the exec worked.
    char failed = 0;
    ssize_t got;
    while ((got = read(pipeFds[0], &failed, 1)) < 0 && errno == EINTR) {
    }
    close(pipeFds[0]);
    return WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0 && got == 0;
}

namespace {

SPlatformReportHooks* FindHooks()
{
    void* pTable = dlsym(RTLD_DEFAULT, "CorvanePlatformReportHooks");
    return pTable != nullptr ? static_cast<SPlatformReportHooks*>(pTable) : &CorvanePlatformReportHooks;
}

// Found at load time: a fault handler must not look it up.
SPlatformReportHooks* const g_pLoadedHooks = FindHooks();

SPlatformReportHooks* Hooks()
{
    return g_pLoadedHooks != nullptr ? g_pLoadedHooks : FindHooks();
}

template <typename T>
T Load(T* pMember)
{
    return __atomic_load_n(pMember, __ATOMIC_ACQUIRE);
}

bool IsDesktopSession()
{
    const char* szDisplay = getenv("DISPLAY");
    const char* szWayland = getenv("WAYLAND_DISPLAY");
    return (szDisplay != nullptr && *szDisplay != '\0') || (szWayland != nullptr && *szWayland != '\0');
}

// The first executable "xdg-open" along PATH, built in the caller's buffer.
bool FindXdgOpen(char* buffer, size_t size)
{
    static const char kName[] = "/xdg-open";
    const char* szPath = getenv("PATH");
    if (szPath == nullptr)
        szPath = "/usr/bin:/bin";
    while (*szPath != '\0') {
        const char* pEnd = strchr(szPath, ':');
        const size_t length = pEnd != nullptr ? static_cast<size_t>(pEnd - szPath) : strlen(szPath);
        if (length > 0 && length + sizeof(kName) <= size) {
            memcpy(buffer, szPath, length);
            memcpy(buffer + length, kName, sizeof(kName));
            if (access(buffer, X_OK) == 0)
                return true;
        }
        szPath += length;
        if (*szPath == ':')
            ++szPath;
    }
    return false;
}

// Starts xdg-open detached (a grandchild, so no zombie is left), with the
// calls a fault handler may make.
bool DefaultShellOpen(const char* szTarget)
{
    char szProgram[4096];
    if (!IsDesktopSession() || !FindXdgOpen(szProgram, sizeof(szProgram)))
        return false;
    char* const argv[] = {szProgram, const_cast<char*>(szTarget), nullptr};
    return PlatformSpawnDetached(szProgram, argv);
}

} // namespace

void PlatformSetReportHooks(const SPlatformReportHooks& hooks)
{
    SPlatformReportHooks* pTable = Hooks();
    __atomic_store_n(&pTable->messageBox, hooks.messageBox, __ATOMIC_RELEASE);
    __atomic_store_n(&pTable->postQuit, hooks.postQuit, __ATOMIC_RELEASE);
    __atomic_store_n(&pTable->shellOpen, hooks.shellOpen, __ATOMIC_RELEASE);
}

int PlatformReportMessageBox(const char* szText, const char* szCaption)
{
    if (const auto messageBox = Load(&Hooks()->messageBox))
        return messageBox(szText, szCaption);
    return kReportAnswerNo;  // headless: nobody to ask
}

int PlatformPostQuitToThread(uint32_t dwThreadID, int iExitCode)
{
    if (const auto postQuit = Load(&Hooks()->postQuit))
        return postQuit(dwThreadID, iExitCode);
    return 0;  // no message loop to post to
}

bool PlatformShellOpen(const char* szTarget)
{
    if (szTarget == nullptr || *szTarget == '\0')
        return false;
    if (const auto shellOpen = Load(&Hooks()->shellOpen))
        return shellOpen(szTarget);
    return DefaultShellOpen(szTarget);
}
