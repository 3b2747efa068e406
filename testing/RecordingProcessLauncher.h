#pragma once
// Takes the place of the process launcher while it lives: every start is
// recorded (program and arguments) and reported as done; nothing runs.
#include <string>
#include <utility>
#include <vector>

#include "platform/ProcessLauncher.h"

class CRecordingLauncher final : public IProcessLauncher {
public:
    CRecordingLauncher() { PlatformSetProcessLauncherForTesting(this); }
    ~CRecordingLauncher() { PlatformSetProcessLauncherForTesting(nullptr); }
    CRecordingLauncher(const CRecordingLauncher&) = delete;
    CRecordingLauncher& operator=(const CRecordingLauncher&) = delete;

    bool Launch(const std::string& program, const std::vector<std::string>& arguments) override
    {
        calls.push_back({program, arguments});
        return true;
    }
    std::vector<std::pair<std::string, std::vector<std::string>>> calls;
};
