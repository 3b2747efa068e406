/*
 * Checks that the exception translator is installed once and put back, and that a real memory
 * fault ends the process with a readable report. The install test compares function pointers and
 * raises no fault. The fault tests run in a child process, whose exit code and error output are
 * matched.
 */
#include "core/ThreadExceptionSetup.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <thread>

#include "core/SimpleThread.h"
#include "core/TraceScope.h"
#include "faultscribe/FaultScribe.h"

namespace {

int OtherTranslator(unsigned int, EXCEPTION_POINTERS*)
{
    return 0;
}

// Reads an address that is mapped without any access.
int ReadUnreadablePage()
{
    void* p = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Volatile keeps the compiler from dropping the read, which is what raises the fault.
    return *static_cast<volatile int*>(p);
}

class CFaultingThread : public CSimpleThread {
public:
    int ThreadMain(uintptr_t) override
    {
        CTraceScope scope("T::Fault");
        return ReadUnreadablePage();
    }
};

} // namespace

TEST(ThreadExceptionSetup, InstallsOnceAndRestores)
{
    std::thread([] {
        PlatformSetThreadExceptionTranslator(&OtherTranslator);
        // The result tells whether it was installed before the call. The second install must not
        // record the handler as its own predecessor, or OtherTranslator would be lost.
        EXPECT_FALSE(InstallThreadExceptionTranslator(true));
        EXPECT_TRUE(GetThreadExceptionSetup()->bInstalled);
        EXPECT_TRUE(InstallThreadExceptionTranslator(true));
        EXPECT_EQ(GetThreadExceptionSetup()->previousTranslator, &OtherTranslator);
        // Setting returns the translator it replaces, so setting the same one again reads it
        // without a change.
        EXPECT_EQ(PlatformSetThreadExceptionTranslator(&WinExceptionHandler), &WinExceptionHandler);
        EXPECT_TRUE(InstallThreadExceptionTranslator(false));
        EXPECT_FALSE(InstallThreadExceptionTranslator(false));
        EXPECT_EQ(PlatformSetThreadExceptionTranslator(nullptr), &OtherTranslator);

        InstallThreadExceptionTranslator(true);
        // Freeing while installed also restores the earlier translator, here null.
        FreeThreadExceptionSetup();
        EXPECT_EQ(PlatformSetThreadExceptionTranslator(nullptr), nullptr);
        EXPECT_FALSE(GetThreadExceptionSetup()->bInstalled);
        FreeThreadExceptionSetup();
    }).join();
}

TEST(ThreadExceptionSetupDeathTest, FaultOnANamedThreadIsAFatalReport)
{
    // This style starts the test program afresh for the child instead of going on from a bare
    // fork, which matters once threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SetWin32ExceptionAppName("Fault Test");
            CFaultingThread thread;
            thread.Start("faulting", 0);
            thread.Join();
        },
        testing::ExitedWithCode(1),
        "Fault Test 6\\.6\\.0\\.0\r\nAccess Violation in 0x[0-9A-F]{16}\r\n"
        "T::Fault\r\nWin32 Thread Main szThreadName=\"faulting\" dwThreadID=[0-9,]+\r\n");
}

TEST(ThreadExceptionSetupDeathTest, SetupOnTheMainThread)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SetupExceptionReporting("CVN Monitor Application", true, false);
            CTraceScope scope("WinMain");
            ReadUnreadablePage();
        },
        testing::ExitedWithCode(1), "CVN Monitor Application 6\\.6\\.0\\.0\r\nAccess Violation in 0x[0-9A-F]+\r\nWinMain");
}
