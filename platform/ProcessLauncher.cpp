#include "platform/ProcessLauncher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

class CForkLauncher final : public IProcessLauncher {
public:
    bool Launch(const std::string& program, const std::vector<std::string>& arguments) override
    {
        // Everything the child needs is made before the fork: after it only
        // async-signal-safe calls are allowed.
        std::vector<std::string> args;
        args.push_back(program);
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0)
            return false;
        const pid_t child = fork();
        if (child < 0) {
            close(pipeFds[0]);
            close(pipeFds[1]);
            return false;
        }
        if (child == 0) {
            // The middle process: a new session, then the real child, whose
            // exec failure goes back through the pipe.
            close(pipeFds[0]);
            setsid();
            const pid_t grandChild = fork();
            if (grandChild == 0) {
                execv(program.c_str(), argv.data());
                const int error = errno;
                (void)!write(pipeFds[1], &error, sizeof(error));
                _exit(127);
            }
            _exit(grandChild < 0 ? 1 : 0);
        }
        close(pipeFds[1]);
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        int error = 0;
        ssize_t n;
        while ((n = read(pipeFds[0], &error, sizeof(error))) < 0 && errno == EINTR) {
        }
        close(pipeFds[0]);
        // The pipe closes on a successful exec without any bytes.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
    }
};

CForkLauncher g_forkLauncher;
std::atomic<IProcessLauncher*> g_pTestLauncher{nullptr};

}  // namespace

IProcessLauncher& PlatformGetProcessLauncher()
{
    IProcessLauncher* pLauncher = g_pTestLauncher.load(std::memory_order_acquire);
    return pLauncher != nullptr ? *pLauncher : g_forkLauncher;
}

void PlatformSetProcessLauncherForTesting(IProcessLauncher* pLauncher)
{
    g_pTestLauncher.store(pLauncher, std::memory_order_release);
}

bool PlatformMakeOwnerExecutable(const std::string& path)
{
    return chmod(path.c_str(), S_IRWXU) == 0;
}
