#pragma once
// What the plug-in list tests share: fixture plug-ins copied under the file
// names a case needs into a folder of the test's own, the calls the
// fixtures record, and the process's mappings of a file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/ScratchFolder.h"

// A built fixture: "player_full", "map_three", "provider_counting",
// "not_elf", ...
inline std::string PluginFixturePath(const std::string& fixture)
{
    return std::string(LIVE_FIXTURE_FOLDER) + fixture + ".so";
}

inline std::wstring WidePath(const std::string& path)
{
    return std::wstring(path.begin(), path.end());
}

// Copies the fixture into the folder as fileName; the copy's full path.
inline std::string PlaceFixture(const std::string& folder, const std::string& fixture, const std::string& fileName)
{
    const std::string target = folder + "/" + fileName;
    std::ifstream in(PluginFixturePath(fixture), std::ios::binary);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    EXPECT_TRUE(in.good() && out.good()) << fixture << " -> " << target;
    return target;
}

// The lines of /proc/self/maps that map the file (also once deleted).
inline std::vector<std::string> MappingsOf(const std::string& given)
{
    // The kernel shows the resolved path.
    char* szReal = realpath(given.c_str(), nullptr);
    const std::string path = szReal != nullptr ? szReal : given;
    std::free(szReal);
    std::ifstream maps("/proc/self/maps");
    std::vector<std::string> found;
    for (std::string line; std::getline(maps, line);)
        if (line.find(path) != std::string::npos)  // " (deleted)" may follow
            found.push_back(line);
    return found;
}

// How often the file is mapped from its start: once per load.
inline int LoadsOf(const std::string& path)
{
    int iLoads = 0;
    for (const std::string& line : MappingsOf(path)) {
        std::istringstream fields(line);
        std::string range, mode, offset;
        fields >> range >> mode >> offset;
        iLoads += offset.find_first_not_of('0') == std::string::npos;
    }
    return iLoads;
}

// The calls file of the fixtures for the time of one test.
class CPluginCalls {
public:
    CPluginCalls()
    {
        m_path = m_folder.Native() + "/calls.txt";
        setenv("CORVANE_PLUGIN_CALLS", m_path.c_str(), 1);
    }
    ~CPluginCalls() { unsetenv("CORVANE_PLUGIN_CALLS"); }
    CPluginCalls(const CPluginCalls&) = delete;
    CPluginCalls& operator=(const CPluginCalls&) = delete;

    // "Init /path/of/module", in the order made.
    std::vector<std::string> Lines() const
    {
        std::ifstream in(m_path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    int Count(const std::string& line) const
    {
        int iCount = 0;
        for (const std::string& made : Lines())
            iCount += made == line;
        return iCount;
    }

private:
    CScratchFolder m_folder;
    std::string m_path;
};

inline bool PathExists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Whether the condition came true within a minute; the pump, when given,
// runs between two looks.
inline bool WaitForCondition(const std::function<bool()>& condition, const std::function<void()>& pump = {})
{
    // The last answer is the result: a condition that grabs or reads asks
    // anew each time, and a second ask could undo a match.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool bMet = condition();
    while (!bMet && std::chrono::steady_clock::now() < deadline) {
        if (pump)
            pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        bMet = condition();
    }
    return bMet;
}
