/*
 * Checks how the user interface backend is picked and that the report hooks work once it has
 * started. The first test starts the headless backend for the process, then sends a message box
 * and a quit through the hooks. The second only evaluates the choice for made-up environments, so
 * it starts nothing.
 */
#include "platform/ui/UiBackend.h"

#include <gtest/gtest.h>

#include "platform/ReportHooks.h"
#include "platform/Thread.h"
#include "platform/ui/MessageLoop.h"
#include "platform/ui/ThreadMessageQueue.h"

TEST(UiBackend, HeadlessIsChosenOnceAndTheReportHooksReachTheLoop)
{
    const SUiBackendChoice choice = UiStartBackend(true);
    EXPECT_EQ(choice.backend, EUiBackend::Headless);
    EXPECT_TRUE(choice.bHeadlessRequested);
    EXPECT_TRUE(UiIsHeadless());
    EXPECT_TRUE(UiStartBackend(false).bHeadlessRequested);  // the first choice holds

    // The report's box is answered No without a responder, and its quit
    // ends this thread's loop with the code.
    EXPECT_EQ(PlatformReportMessageBox("Send the report?", "CVN"), kReportAnswerNo);
    // Comes before the quit is posted, so that the quit has a queue on this thread to land in.
    ASSERT_TRUE(UiCreateThreadMessageQueue());
    EXPECT_NE(PlatformPostQuitToThread(PlatformGetCurrentThreadId(), 1), 0);
    MSG msg;
    // GetMessage returns false for WM_QUIT, and wParam carries the exit code posted above.
    EXPECT_FALSE(GetMessage(&msg, nullptr, 0, 0));
    EXPECT_EQ(msg.wParam, 1u);
    PlatformSetReportHooks({});
    UiDestroyThreadMessageQueue();
}

TEST(UiBackend, TheChoiceFollowsTheCommandLineAndTheDisplayVariables)
{
    struct SCase {
        bool bHeadless;
        const char* szDisplay;
        const char* szWayland;
        const char* szPlatform;
        EUiBackend expected;
        const char* szRequest;
    };
    // Empty variables count as unset, and DISPLAY wins when both displays are present. A named
    // platform alone is enough for the desktop backend, and it leaves the request empty so the
    // person's own choice stands. The request depends on the environment only: the first row is
    // headless and still gives "xcb;offscreen".
    const SCase cases[] = {
        {true, ":0", nullptr, nullptr, EUiBackend::Headless, "xcb;offscreen"},
        {true, nullptr, nullptr, "offscreen", EUiBackend::Headless, ""},
        {false, nullptr, nullptr, nullptr, EUiBackend::Headless, ""},
        {false, "", "", "", EUiBackend::Headless, ""},
        {false, ":0", nullptr, nullptr, EUiBackend::Desktop, "xcb;offscreen"},
        {false, nullptr, "wayland-0", nullptr, EUiBackend::Desktop, "wayland;offscreen"},
        {false, ":0", "wayland-0", nullptr, EUiBackend::Desktop, "xcb;offscreen"},
        {false, nullptr, nullptr, "offscreen", EUiBackend::Desktop, ""},
        {false, ":0", nullptr, "xcb", EUiBackend::Desktop, ""},
    };
    for (const SCase& c : cases) {
        SUiEnvironment environment;
        environment.szDisplay = c.szDisplay;
        environment.szWaylandDisplay = c.szWayland;
        environment.szQtPlatform = c.szPlatform;
        // A null pointer must not reach std::string, so unset variables show as "-".
        SCOPED_TRACE(std::string(c.szDisplay ? c.szDisplay : "-") + " " + (c.szWayland ? c.szWayland : "-") + " " +
                     (c.szPlatform ? c.szPlatform : "-"));
        EXPECT_EQ(UiChooseBackend(c.bHeadless, environment), c.expected);
        EXPECT_EQ(UiQtPlatformRequest(environment), c.szRequest);
    }
}
