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
    ASSERT_TRUE(UiCreateThreadMessageQueue());
    EXPECT_NE(PlatformPostQuitToThread(PlatformGetCurrentThreadId(), 1), 0);
    MSG msg;
    EXPECT_FALSE(GetMessage(&msg, nullptr, 0, 0));
    EXPECT_EQ(msg.wParam, 1u);
    PlatformSetReportHooks({});
    UiDestroyThreadMessageQueue();
}
