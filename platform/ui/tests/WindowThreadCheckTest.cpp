// Window calls belong to the window's own thread: the layer's check reports
// any other call from another thread, by name, and lets the calls that
// other threads may make pass.
#include "platform/ui/WindowThreadCheck.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Thread.h"
#include "platform/ui/Surface.h"
#include "platform/ui/Window.h"
#include "platform/ui/tests/UiTestWindow.h"

namespace window_thread_check_test {

// Holds one report as Record received it. The call's name is copied into a string, so a kept
// report does not depend on how long the caller's text lives.
struct SReport {
    std::string call;
    HWND hWnd = nullptr;
    uint32_t dwWindowThread = 0;
    uint32_t dwCallingThread = 0;
};

// Guards g_reports: Record runs on whichever thread made the foreign call, while the test's thread
// clears and reads the list.
std::mutex g_mutex;
std::vector<SReport> g_reports;

// Returns to its caller, unlike the default report, which ends the process. That lets a test go on
// after a foreign call and look at what was recorded.
void Record(const char* szCall, HWND hWnd, uint32_t dwWindowThread, uint32_t dwCallingThread)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    g_reports.push_back(SReport{szCall, hWnd, dwWindowThread, dwCallingThread});
}

// The check on with the recording report for the time of a test.
class WindowThreadCheck : public ::testing::Test {
protected:
    // The window is created on the test's thread, which makes that thread its owner. Both earlier
    // settings are kept for TearDown, and a failed creation ends the test before its body runs.
    void SetUp() override
    {
        g_reports.clear();
        m_bWasOn = UiSetWindowThreadChecks(true);
        m_previous = UiSetForeignWindowCallReport(&Record);
        m_hWnd = m_windows.Create({});
        ASSERT_NE(m_hWnd, nullptr);
    }
    // Puts back what SetUp found, so later tests start from the same state.
    // TurnedOffNothingIsReported relies on this when it looks at the starting value.
    void TearDown() override
    {
        UiSetForeignWindowCallReport(m_previous);
        UiSetWindowThreadChecks(m_bWasOn);
    }

    // Runs the call on a thread of its own; the reports it caused.
    static std::vector<SReport> OnAnotherThread(const std::function<void()>& call)
    {
        {
            // The lock ends with this block, before the thread starts. Held across the join it
            // would deadlock, because Record takes the same mutex on the new thread.
            std::lock_guard<std::mutex> guard(g_mutex);
            g_reports.clear();
        }
        std::thread(call).join();
        std::lock_guard<std::mutex> guard(g_mutex);
        // The copy is made while the guard still holds the mutex, and the caller then reads its
        // own list.
        return g_reports;
    }

    CUiTestWindows m_windows;
    HWND m_hWnd = nullptr;
    bool m_bWasOn = false;
    UiForeignWindowCallReport m_previous = nullptr;
};

} // namespace window_thread_check_test

using namespace window_thread_check_test;

TEST_F(WindowThreadCheck, CallsThatChangeOrAskAWindowFromAnotherThreadAreReportedByName)
{
    const HWND hWnd = m_hWnd;
    const uint32_t dwOwner = PlatformGetCurrentThreadId();
    struct SCase {
        const char* szCall;
        std::function<void()> call;
    };
    // The order matters: DestroyWindow comes before CreateWindowEx, which names the same window as
    // its parent, so a destroy that got through would spoil the case after it.
    const SCase cases[] = {
        {"SendMessage", [hWnd] { SendMessage(hWnd, WM_USER, 0, 0); }},
        {"SetWindowText", [hWnd] { SetWindowText(hWnd, L"other"); }},
        {"MoveWindow", [hWnd] { MoveWindow(hWnd, 0, 0, 10, 10, true); }},
        {"SetWindowPos", [hWnd] { SetWindowPos(hWnd, nullptr, 0, 0, 10, 10, SWP_NOZORDER); }},
        {"ShowWindow", [hWnd] { ShowWindow(hWnd, SW_HIDE); }},
        {"EnableWindow", [hWnd] { EnableWindow(hWnd, false); }},
        {"DestroyWindow", [hWnd] { DestroyWindow(hWnd); }},
        {"CreateWindowEx",
         [hWnd] {
             CreateWindowEx(0, CUiTestWindows::kClassName, L"", WS_CHILD, 0, 0, 5, 5, hWnd, 1, nullptr);
         }},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szCall);
        const std::vector<SReport> reports = OnAnotherThread(c.call);
        // Has to stop the test when the list is empty, since the next lines read element 0.
        ASSERT_FALSE(reports.empty());
        // Only the first report is compared, so a call that leads to further reports still passes.
        EXPECT_EQ(reports[0].call, c.szCall);
        EXPECT_EQ(reports[0].hWnd, hWnd);
        EXPECT_EQ(reports[0].dwWindowThread, dwOwner);
        EXPECT_NE(reports[0].dwCallingThread, dwOwner);
    }
    // None of them reached the window.
    EXPECT_TRUE(IsWindow(hWnd));
    // EnableWindow(false) and the text "other" would show here if either call had been carried
    // out.
    EXPECT_TRUE(IsWindowEnabled(hWnd));
    EXPECT_EQ(GetWindowText(hWnd), L"");
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        g_reports.clear();
    }
    // On its own thread the same calls are no fault.
    SetWindowText(hWnd, L"own");
    MoveWindow(hWnd, 0, 0, 10, 10, true);
    // Read without the lock: every worker thread has been joined by now, and no other thread adds
    // reports.
    EXPECT_TRUE(g_reports.empty());
}

TEST_F(WindowThreadCheck, PostingDrawingInvalidatingAndReadingTheClientSizePassFromAnyThread)
{
    const HWND hWnd = m_hWnd;
    RECT client{};
    bool bDrawn = false;
    // Capturing by reference works because OnAnotherThread joins the thread before it returns, so
    // client and bDrawn outlive the call and can be read afterwards.
    const std::vector<SReport> reports = OnAnotherThread([&] {
        EXPECT_TRUE(IsWindow(hWnd));
        EXPECT_NE(GetWindowThreadId(hWnd), 0u);
        EXPECT_TRUE(PostMessage(hWnd, WM_USER, 0, 0));
        if (HDC hDC = GetDC(hWnd)) {
            SSurfacePixels pixels;
            bDrawn = GetSurfacePixels(hDC, &pixels) && pixels.width == 300;
            ReleaseDC(hWnd, hDC);
        }
        EXPECT_TRUE(InvalidateRect(hWnd, nullptr, false));
        EXPECT_TRUE(GetClientRect(hWnd, &client));
    });
    // The streamed text is evaluated only when the expectation fails, and then the list has a
    // first element.
    EXPECT_TRUE(reports.empty()) << reports.front().call;
    EXPECT_TRUE(bDrawn);
    // A decode thread sizes its pictures by it.
    EXPECT_EQ(client.right, 300);
    EXPECT_EQ(client.bottom, 200);
    MSG msg;
    // Empties the owner's queue, including the WM_USER message posted above, before the window is
    // moved.
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessage(&msg);
    // A move on the window's thread is what other threads read next.
    MoveWindow(hWnd, 0, 0, 120, 80, false);
    OnAnotherThread([&] { EXPECT_TRUE(GetClientRect(hWnd, &client)); });
    EXPECT_EQ(client.right, 120);
    EXPECT_EQ(client.bottom, 80);
    DestroyWindow(hWnd);
    // Once the window is destroyed the call has to fail, not hand out the last size of 120 by 80.
    OnAnotherThread([&] { EXPECT_FALSE(GetClientRect(hWnd, &client)); });
}

TEST_F(WindowThreadCheck, TurnedOffNothingIsReported)
{
    // Overrides the value SetUp chose while Record stays installed, so an empty list means that
    // the check itself was silent.
    UiSetWindowThreadChecks(false);
    const HWND hWnd = m_hWnd;
    EXPECT_TRUE(OnAnotherThread([hWnd] { SetWindowText(hWnd, L"other"); }).empty());
    // Debug builds check from the start.
#ifdef NDEBUG
    EXPECT_FALSE(m_bWasOn);
#else
    // m_bWasOn is the state before SetUp turned the check on.
    EXPECT_TRUE(m_bWasOn);
#endif
}

TEST(WindowThreadCheckDeathTest, TheDefaultReportNamesTheCallAndEndsTheProcess)
{
    // In this style the child process runs the test binary again from its start up to the death
    // test, which suits a statement that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child process, so the settings it changes need no restoring here.
    // The null report selects the default one, and the pattern leaves the window and both thread
    // numbers open because they differ between runs.
    EXPECT_DEATH(
        {
            UiSetWindowThreadChecks(true);
            UiSetForeignWindowCallReport(nullptr);
            CUiTestWindows windows;
            const HWND hWnd = windows.Create({});
            std::thread([hWnd] { ShowWindow(hWnd, SW_HIDE); }).join();
        },
        "ShowWindow on window .* of thread [0-9]+ from thread [0-9]+: window calls belong to the window's thread");
}
