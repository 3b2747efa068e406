#pragma once
// What the shell's tests share: the headless window layer, a window that
// only collects what is posted to it, a scratch data folder that the
// console's folders go to, and whole files read and written by wide path.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/PlatformSystemInfo.h"
#include "platform/ui/MessageLoop.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/Window.h"
#include "testing/ProcessThreads.h"
#include "testing/ScratchFolder.h"

inline void StartHeadlessUi()
{
    UiStartBackend(true);
}

// A top-level window whose procedure does nothing.
inline HWND CreateCollectingWindow()
{
    StartHeadlessUi();
    WNDCLASS windowClass;
    windowClass.lpfnWndProc = &DefWindowProc;
    windowClass.lpszClassName = L"ShellTestCollector";
    RegisterClass(&windowClass);
    return CreateWindowEx(0, L"ShellTestCollector", L"Collector", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, 0,
                          nullptr);
}

// The messages waiting for the window, taken off its queue (their payloads
// are the caller's: FreePosted frees them as their deleters say).
inline std::vector<MSG> TakePosted(HWND hWnd)
{
    std::vector<MSG> taken;
    MSG msg;
    while (PeekMessage(&msg, hWnd, 0, 0, PM_REMOVE))
        if (msg.message != WM_TIMER && msg.message != WM_PAINT)
            taken.push_back(msg);
    return taken;
}

inline void FreePosted(const std::vector<MSG>& messages)
{
    for (const MSG& msg : messages)
        if (msg.deleter != nullptr)
            msg.deleter(msg.lParam);
}

// What a loop would still have taken: a dead window's payloads are freed
// by the dispatch.
inline void DrainThreadQueue()
{
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessage(&msg);
}

// XDG folders of a test's own for the time of one test.
class CScratchXdgFolders {
public:
    CScratchXdgFolders()
    {
        Keep("XDG_DATA_HOME");
        Keep("XDG_CONFIG_HOME");
        setenv("XDG_DATA_HOME", (m_folder.Native() + "/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_folder.Native() + "/config").c_str(), 1);
    }
    ~CScratchXdgFolders()
    {
        for (const auto& [name, value] : m_saved) {
            if (value.first)
                setenv(name.c_str(), value.second.c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    std::wstring DataPath(const std::wstring& name) const { return m_folder.Path(L"data/" + name); }

private:
    void Keep(const char* szName)
    {
        const char* szValue = std::getenv(szName);
        m_saved.push_back({szName, {szValue != nullptr, szValue != nullptr ? szValue : ""}});
    }

    CScratchFolder m_folder;
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> m_saved;
};

// Polls until the condition holds or the time is up.
inline bool WaitUntil(const std::function<bool()>& condition, int iLimitMs = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iLimitMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        PlatformSleepMilliseconds(2);
    }
    return true;
}

// The test's paths are ASCII: a wide path narrowed unit by unit.
inline std::string Native(const std::wstring& path)
{
    return std::string(path.begin(), path.end());
}

inline std::string ReadFile(const std::wstring& path)
{
    std::ifstream in(Native(path), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const std::wstring& path, const std::string& content)
{
    std::ofstream(Native(path), std::ios::binary) << content;
}
