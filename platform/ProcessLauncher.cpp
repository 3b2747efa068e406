/*
 * Builds an argument vector and hands it to PlatformSpawnDetached, behind an interface whose
 * instance can be swapped through one atomic pointer. The pointer is not owned, so a test launcher
 * must live until null is set again.
 */
#include "platform/ProcessLauncher.h"

#include <sys/stat.h>

#include <atomic>

#include "platform/ReportHooks.h"

namespace {

class CForkLauncher final : public IProcessLauncher {
public:
    bool Launch(const std::string& program, const std::vector<std::string>& arguments) override
    {
        std::vector<std::string> args;
        args.push_back(program);
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        // Pointers are taken after args is complete: adding to it later could move the strings and
        // leave argv dangling.
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        return PlatformSpawnDetached(program.c_str(), argv.data());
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
