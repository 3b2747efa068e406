#pragma once
// The WebEngine host for tests: the desktop backend off screen, a private
// page folder, and a parent window with a host inside it whose events are
// written down. As root the engine runs without its sandbox (tests and CI
// only).
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/BrowserHost.h"
#include "platform/ui/MessageLoop.h"
#include "platform/ui/ThreadMessageQueue.h"
#include "platform/ui/Window.h"
#include "platform/ui/browser/WebEngineBrowserHost.h"
#include "platform/ui/desktop/tests/DesktopTestSupport.h"

inline const std::string& BrowserTestPageFolder()
{
    static const std::string s_folder = [] {
        char folder[] = "/tmp/corvane-pages-XXXXXX";
        return std::string(mkdtemp(folder) != nullptr ? folder : "");
    }();
    return s_folder;
}

inline void WriteBrowserTestFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline SWebEngineBrowserSettings BrowserTestSettings()
{
    SWebEngineBrowserSettings settings;
    settings.pageFolder = BrowserTestPageFolder();
    // Generous for a loaded machine; the timeout test sets its own.
    settings.scriptCallTimeoutMs = 30000;
    settings.emptyDocumentTimeoutMs = 30000;
    return settings;
}

// The page folder goes at the program's end, after the backend.
class CBrowserTestEnvironment : public ::testing::Environment {
public:
    void TearDown() override
    {
        if (!BrowserTestPageFolder().empty())
            nftw(BrowserTestPageFolder().c_str(), &RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }

private:
    static int RemoveEntry(const char* szPath, const struct stat*, int, struct FTW*)
    {
        remove(szPath);
        return 0;
    }
};

inline bool StartBrowserForTest()
{
    static const bool bStarted = [] {
        ::testing::AddGlobalTestEnvironment(new CBrowserTestEnvironment());
        if (geteuid() == 0)
            setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
        RegisterWebEngineBrowserHost(BrowserTestSettings());
        return StartDesktopForTest();
    }();
    return bStarted;
}

// True while the test's pump dispatches a layer message.
inline bool& BrowserTestInLayerDispatch()
{
    static bool s_bInside = false;
    return s_bInside;
}

// Runs the layer's messages and Qt's events until the condition holds;
// false when the time is up first.
inline bool PumpBrowserUntil(const std::function<bool()>& done, int iTimeoutMs = 30000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        MSG msg;
        while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
            BrowserTestInLayerDispatch() = true;
            DispatchMessage(&msg);
            BrowserTestInLayerDispatch() = false;
        }
        DesktopRunPendingEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline void PumpBrowserFor(int iMilliseconds)
{
    PumpBrowserUntil([] { return false; }, iMilliseconds);
}

// Each event as a line; a download complete says whether the layer's
// queue delivered it.
class CBrowserTestEvents final : public IBrowserHostEvents {
public:
    std::vector<std::wstring> heard;
    bool bCancelNavigation = false;
    bool bInsideHostCall = false;  // the test's own flag around a host call

    bool OnBeforeNavigate(const std::wstring& url) override
    {
        heard.push_back(L"BeforeNavigate " + url);
        return bCancelNavigation;
    }
    void OnDocumentComplete(const std::wstring& url) override { heard.push_back(L"DocumentComplete " + url); }
    void OnDownloadBegin() override { heard.push_back(L"DownloadBegin"); }
    void OnProgressChange(int32_t, int32_t progressMax) override
    {
        heard.push_back(L"Progress of " + std::to_wstring(progressMax));
    }
    void OnDownloadComplete() override
    {
        heard.push_back(BrowserTestInLayerDispatch() ? L"DownloadComplete" : L"DownloadComplete outside the queue");
    }
    void OnNavigateComplete(const std::wstring& url, bool bTopLevel) override
    {
        heard.push_back(std::wstring(bTopLevel ? L"NavigateComplete " : L"FrameNavigateComplete ") + url);
    }
    void OnStatusTextChange(const std::wstring& text) override { heard.push_back(L"Status " + text); }
    void OnTitleChange(const std::wstring& text) override
    {
        heard.push_back(L"Title " + text + (bInsideHostCall ? L" inside the call" : L""));
    }

    size_t Count(const std::wstring& line) const
    {
        size_t n = 0;
        for (const std::wstring& entry : heard)
            n += entry == line ? 1 : 0;
        return n;
    }
    size_t IndexOf(const std::wstring& prefix) const
    {
        for (size_t i = 0; i < heard.size(); ++i)
            if (heard[i].rfind(prefix, 0) == 0)
                return i;
        return heard.size();
    }
    bool Heard(const std::wstring& line) const { return Count(line) > 0; }
};

inline LRESULT BrowserTestParentProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProc(hWnd, uMsg, wParam, lParam);
}

class BrowserHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!StartBrowserForTest())
            GTEST_SKIP() << "no desktop backend";
        m_hParent = CreateTestWindow(&BrowserTestParentProc, L"CorvaneBrowserTestParent", L"Map", 0, 0, 640, 360);
        ASSERT_NE(m_hParent, nullptr);
        ShowWindow(m_hParent, SW_SHOW);
        m_pHost = UiCreateBrowserHost();
        m_pHost->SetEvents(&m_events);
    }
    void TearDown() override
    {
        if (m_pHost)
            m_pHost->Destroy();
        m_pHost.reset();
        if (m_hParent != nullptr)
            DestroyWindow(m_hParent);
        RegisterWebEngineBrowserHost(BrowserTestSettings());
        LetQtRun();
    }

    // Creates the host and writes the page; true once its download
    // complete came.
    bool ShowPage(const std::string& html, const RECT& rect = RECT{0, 0, 640, 360})
    {
        if (!m_pHost->Create(m_hParent, rect, 555))
            return false;
        m_pHost->Write(std::wstring(html.begin(), html.end()));
        return PumpBrowserUntil([&] { return m_events.IndexOf(L"DownloadComplete") < m_events.heard.size(); });
    }

    bool WaitForTitle(const std::wstring& title, int iTimeoutMs = 30000)
    {
        return PumpBrowserUntil([&] { return m_events.Heard(L"Title " + title); }, iTimeoutMs);
    }

    HWND m_hParent = nullptr;
    CBrowserTestEvents m_events;
    std::unique_ptr<IBrowserHost> m_pHost;
};
