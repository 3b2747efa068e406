/*
 * Checks how nested modal loops end and how CMessageLoop calls its filters and idle handlers.
 * CNestedModals opens three levels by posting to a host window whose handler runs each modal loop,
 * so every level sits on the call stack inside the one before. The test's action runs once the
 * third level is reached and posts what ends them. The order of the ends is then compared with the
 * expected list.
 */
#include "platform/ui/MessageLoop.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/Thread.h"
#include "platform/ui/tests/UiTestWindow.h"

namespace {

constexpr UINT kOpenLevel = WM_USER + 1;  // wParam: the level to open
constexpr UINT kEndLevel = WM_USER + 2;   // wParam: the level to end

// Three nested modal loops over three windows; the innermost runs the
// test's action once it is open.
class CNestedModals {
public:
    explicit CNestedModals(std::function<void()> innermostOpened) : m_innermostOpened(std::move(innermostOpened))
    {
        // The handler captures this, so the object must stay where it was built while its windows
        // exist.
        m_hWndHost = m_windows.Create([this](HWND, UINT uMsg, WPARAM wParam, LPARAM, LRESULT*) {
            if (uMsg == kOpenLevel) {
                const size_t level = wParam;
                if (level + 1 < 3)
                    PostMessage(m_hWndHost, kOpenLevel, level + 1, 0);
                else
                    m_innermostOpened();
                // The entry is added only after RunModalLoop returns, so m_ends lists the levels
                // in the order they ended, not the order they opened.
                m_ends.push_back({level, RunModalLoop(m_dialogs[level])});
                return true;
            }
            if (uMsg == kEndLevel) {
                // The result tells the levels apart: level 2 ends with 102, level 0 with 100.
                EndModal(m_dialogs[wParam], static_cast<INT_PTR>(100 + wParam));
                return true;
            }
            return false;
        });
        for (HWND& hWnd : m_dialogs)
            hWnd = m_windows.Create(nullptr, m_hWndHost, WS_POPUP);
    }

    // Runs the outer loop; the code of its WM_QUIT.
    WPARAM Run()
    {
        PostMessage(m_hWndHost, kOpenLevel, 0, 0);
        MSG msg;
        while (GetMessage(&msg, nullptr, 0, 0))
            DispatchMessage(&msg);
        return msg.wParam;
    }

    HWND Host() const { return m_hWndHost; }
    std::vector<std::pair<size_t, INT_PTR>> m_ends;

private:
    CUiTestWindows m_windows;
    HWND m_hWndHost = nullptr;
    HWND m_dialogs[3] = {};
    std::function<void()> m_innermostOpened;
};

} // namespace

TEST(UiModalLoop, NestedLoopsEndInTheirEndModalOrder)
{
    // The action needs the object it is passed to, so it goes through a pointer that must be set
    // before Run.
    CNestedModals* pModals = nullptr;
    CNestedModals modals([&] {
        for (WPARAM level : {2, 1, 0})
            PostMessage(pModals->Host(), kEndLevel, level, 0);
        // The quit waits behind the three posted messages, so it ends the outer loop in Run and
        // not one of the modal loops.
        PostQuitMessage(0);
    });
    pModals = &modals;
    EXPECT_EQ(modals.Run(), 0u);
    EXPECT_EQ(modals.m_ends, (std::vector<std::pair<size_t, INT_PTR>>{{2, 102}, {1, 101}, {0, 100}}));
}

TEST(UiModalLoop, AnOuterEndModalWaitsForTheInnerLoops)
{
    CNestedModals* pModals = nullptr;
    CNestedModals modals([&] {
        // Level 0 is told to end first, but its loop lies beneath levels 1 and 2 on the stack. It
        // can return only after both, and still has its result 100, so the list is the same as
        // with the order 2, 1, 0.
        for (WPARAM level : {0, 2, 1})
            PostMessage(pModals->Host(), kEndLevel, level, 0);
        PostQuitMessage(0);
    });
    pModals = &modals;
    modals.Run();
    EXPECT_EQ(modals.m_ends, (std::vector<std::pair<size_t, INT_PTR>>{{2, 102}, {1, 101}, {0, 100}}));
}

TEST(UiModalLoop, AQuitFromAnotherThreadEndsEveryLoopWithItsCodeAtTheOuterGetMessage)
{
    const uint32_t dwGuiThread = PlatformGetCurrentThreadId();
    std::thread poster;
    CNestedModals modals([&] {
        poster = std::thread([dwGuiThread] { EXPECT_TRUE(PostThreadMessage(dwGuiThread, WM_QUIT, 1, 0)); });
    });
    // Each modal loop that meets the quit returns -1 and leaves the quit for the loop around it,
    // so the code 1 arrives at the GetMessage in Run.
    EXPECT_EQ(modals.Run(), 1u);
    poster.join();
    EXPECT_EQ(modals.m_ends, (std::vector<std::pair<size_t, INT_PTR>>{{2, -1}, {1, -1}, {0, -1}}));
}

TEST(UiModalLoop, EndModalWithoutARunningLoopFails)
{
    CUiTestWindows windows;
    // The window exists, but no modal loop runs for it, so there is nothing to end.
    EXPECT_FALSE(EndModal(windows.Create(nullptr), 1));
}

namespace {

// Logs each message it is shown and consumes the one number it was given; with 0 it consumes none
// of the messages posted here. It keeps a reference to the log, which must outlive it.
class CRecordingFilter : public CMessageFilter {
public:
    CRecordingFilter(std::vector<std::string>& log, const char* szName, UINT uConsumed)
        : m_log(log), m_szName(szName), m_uConsumed(uConsumed)
    {
    }
    bool PreTranslateMessage(MSG* pMsg) override
    {
        // Leaves out messages below WM_USER, so the platform's own traffic cannot upset the
        // expected log.
        if (pMsg->message >= WM_USER)
            m_log.push_back(std::string(m_szName) + ":" + std::to_string(pMsg->message - WM_USER));
        return pMsg->message == m_uConsumed;
    }

private:
    std::vector<std::string>& m_log;
    const char* m_szName;
    UINT m_uConsumed;
};

} // namespace

TEST(UiMessageLoop, FiltersSeeMessagesLastRegisteredFirstAndConsumedOnesAreNotDispatched)
{
    CUiTestWindows windows;
    std::vector<std::string> log;
    const HWND hWnd = windows.Create([&](HWND, UINT uMsg, WPARAM, LPARAM, LRESULT*) {
        if (uMsg == WM_USER + 1 || uMsg == WM_USER + 2)
            log.push_back("dispatch:" + std::to_string(uMsg - WM_USER));
        return false;
    });
    CMessageLoop loop;
    CRecordingFilter first(log, "first", WM_USER + 2);
    CRecordingFilter second(log, "second", 0);
    // The last one added is asked first. Message 2 passes "second", is consumed by "first" and
    // never reaches the window, so the log has no "dispatch:2".
    loop.AddMessageFilter(&first);
    loop.AddMessageFilter(&second);
    UiSetThreadMessageLoop(&loop);
    EXPECT_EQ(UiGetThreadMessageLoop(), &loop);
    PostMessage(hWnd, WM_USER + 1, 0, 0);
    PostMessage(hWnd, WM_USER + 2, 0, 0);
    PostQuitMessage(4);
    EXPECT_EQ(loop.Run(), 4);
    // The loop is a local, so the thread must stop pointing to it before it goes out of scope.
    UiSetThreadMessageLoop(nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"second:1", "first:1", "dispatch:1", "second:2", "first:2"}));
}

TEST(UiMessageLoop, IdleHandlersRunAgainAfterEachDispatchedMessage)
{
    CUiTestWindows windows;
    const HWND hWnd = windows.Create(nullptr);
    // The first idle pass posts work; its dispatch leads to a second pass,
    // which ends the loop.
    struct CIdleScript : CIdleHandler {
        HWND hWnd = nullptr;
        int m_iCalls = 0;
        bool OnIdle() override
        {
            // Call 1 posts a message and call 2 quits. Since OnIdle returns false, the second call
            // has to come from the dispatch in between, which gives the count of 2.
            if (++m_iCalls == 1)
                PostMessage(hWnd, WM_USER + 1, 0, 0);
            else
                PostQuitMessage(0);
            return false;
        }
    } idle;
    idle.hWnd = hWnd;
    CMessageLoop loop;
    loop.AddIdleHandler(&idle);
    EXPECT_EQ(loop.Run(), 0);
    EXPECT_EQ(idle.m_iCalls, 2);
}
