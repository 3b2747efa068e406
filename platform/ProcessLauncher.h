#pragma once
// Starting other programs without waiting for them: the program file is run
// directly (no shell, no elevation exists). Tests put a launcher of their
// own in place.
#include <string>
#include <vector>

class IProcessLauncher {
public:
    // True when the program was started.
    virtual bool Launch(const std::string& program, const std::vector<std::string>& arguments) = 0;

protected:
    ~IProcessLauncher() = default;
};

// The launcher in use: fork and exec of the program, detached from this
// process so that it outlives it and leaves no zombie.
IProcessLauncher& PlatformGetProcessLauncher();
// Null restores the real one.
void PlatformSetProcessLauncherForTesting(IProcessLauncher* pLauncher);

// Mode 0700: only the owner may read, write and run the file.
bool PlatformMakeOwnerExecutable(const std::string& path);
