// Real faults on a named thread, in a child process: the report file with
// the exception, the thread's trace chain and a symbolised back-trace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/SimpleThread.h"
#include "core/TraceScope.h"
#include "faultscribe/FaultScribe.h"
#include "faultscribe/tests/ReportFolder.h"

// The compiler cannot see that it is null.
volatile int* volatile g_pNullForCrashTest = nullptr;

// Not static and never inlined: the back-trace names them.
__attribute__((no_sanitize("undefined"), noinline)) int DereferenceNullForCrashTest()
{
    return *g_pNullForCrashTest + 1;
}

volatile bool g_bStopRecursion = false;  // never set: the stack runs out

__attribute__((no_sanitize("undefined"), noinline)) int RecurseForCrashTest(int depth)
{
    if (g_bStopRecursion)
        return depth;
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    return RecurseForCrashTest(depth + 1) + frame[0];
}

namespace {

class CCrashingThread : public CSimpleThread {
public:
    explicit CCrashingThread(bool bOverflow) : m_bOverflow(bOverflow) {}

    int ThreadMain(uintptr_t) override
    {
        CTraceScope scope("Crash::Body");
        int iStage = 7;
        STraceVariable stage;
        InitTraceVariable(&stage, "iStage", &iStage, TraceInt32);
        AddTraceVariable(&scope, &stage);
        return m_bOverflow ? RecurseForCrashTest(0) : DereferenceNullForCrashTest();
    }

private:
    bool m_bOverflow;
};

[[noreturn]] void CrashOnASecondThread(bool bOverflow)
{
    SetWin32ExceptionAppName("Crash Test");
    SetMainThreadID();
    CTraceScope scope("Crash::Main");
    CCrashingThread thread(bOverflow);
    thread.Start("crasher", 0);
    thread.Join();
    std::exit(4);  // the fault must have ended the process
}

#ifdef CORVANE_SANITIZER_BUILD
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

} // namespace

class Labeled_crash : public CReportFolderTest {
protected:
    // Runs the crash in a child; true when the sanitizer reported it first
    // (the sanitizer build only), false when the report file must be there.
    bool RunCrash(bool bOverflow)
    {
        std::string output;
        EXPECT_EXIT(
            {
                UseRoot();
                CrashOnASecondThread(bOverflow);
            },
            testing::ExitedWithCode(1), OutputMatches([&output](const std::string& text) {
                output = text;
                return true;
            }));
        const bool bSanitizer = output.find("Sanitizer") != std::string::npos || output.find("runtime error") != std::string::npos;
        EXPECT_TRUE(!bSanitizer || kSanitizerBuild) << output;
        return bSanitizer && ReportFiles().empty();
    }

    void ExpectReport(const char* szException, const char* szFunction)
    {
        const std::vector<std::string> files = ReportFiles();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_TRUE(IsDatedReportPath(files[0])) << files[0];
        const std::string report = ReadReport(files[0]);
        const std::string form = std::string("^Crash Test 6\\.6\\.0\\.0\r\n") + szException +
                                 " in 0x[0-9A-F]{16}\r\n"
                                 "Crash::Body iStage=7\r\n"
                                 "Win32 Thread Main szThreadName=\"crasher\" dwThreadID=[0-9,]+\r\n"
                                 "(0x[0-9A-F]{16}( - [^\r]+)?\r\n)+$";
        EXPECT_TRUE(SearchRegex(report, form)) << report;
        EXPECT_NE(report.find(szFunction), std::string::npos) << report;
        EXPECT_EQ(report.find("Crash::Main"), std::string::npos) << report;
    }
};

TEST_F(Labeled_crash, NullDereferenceOnASecondThread)
{
    if (RunCrash(false))
        return;
    ExpectReport("Access Violation", "DereferenceNullForCrashTest");
}

TEST_F(Labeled_crash, StackOverflowOnASecondThread)
{
    if (RunCrash(true))
        return;
    ExpectReport("Stack overflow", "RecurseForCrashTest");
}
