#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>

#include "core/EventObject.h"
#include "core/TraceScope.h"
#include "core/log/TextLogger.h"
#include "faultscribe/FaultScribe.h"
#include "platform/ExceptionSignals.h"

namespace {

// Marks what reaches the exceptions log on standard output.
class CMarkingLog : public ITextLogger {
public:
    int AddRef() override { return 1; }
    int Release() override { return 1; }
    int GetLogLevel() override { return 3; }
    void LogText(int, const char*) override {}
    void LogFormat(int iLevel, const char* szFormat, ...) override
    {
        va_list args;
        va_start(args, szFormat);
        LogFormatV(iLevel, szFormat, args);
        va_end(args);
    }
    void LogFormatV(int iLevel, const char* szFormat, va_list args) override
    {
        fprintf(stderr, "[log %d] ", iLevel);
        vfprintf(stderr, szFormat, args);
        fprintf(stderr, " [end]");
    }
};

[[noreturn]] void CallWithException(uint32_t dwCode, uintptr_t address)
{
    EXCEPTION_RECORD record{dwCode, 0, nullptr, reinterpret_cast<void*>(address)};
    EXCEPTION_POINTERS pointers{&record, nullptr};
    WinExceptionHandler(dwCode, &pointers);
    std::abort();  // not reached
}

} // namespace

class FatalReportDeathTest : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FatalReportDeathTest, ErrorReportsTheCallingThread)
{
    EXPECT_EXIT(
        {
            SetWin32ExceptionAppName("Fatal Test");
            CTraceScope outer("FT::Outer");
            int iStage = 1234;
            STraceVariable stage;
            InitTraceVariable(&stage, "iStage", &iStage, TraceInt32);
            AddTraceVariable(&outer, &stage);
            CTraceScope inner("FT::Inner");
            FatalProgramError("Something impossible");
        },
        testing::ExitedWithCode(1),
        "Fatal Test 6\\.6\\.0\\.0\r\nSomething impossible\r\nFT::Inner\r\nFT::Outer iStage=1,234\r\n");
}

TEST_F(FatalReportDeathTest, ReportGoesToTheExceptionsLog)
{
    static CMarkingLog log;
    EXPECT_EXIT(
        {
            SetWin32ExceptionAppName("Logged");
            SetExceptionsLog(&log);
            FatalProgramError("to the log");
        },
        testing::ExitedWithCode(1), "\\[log 3\\] Logged 6\\.6\\.0\\.0\r\nto the log\r\n \\[end\\]");
}

namespace {

[[noreturn]] void StateOfThreeThreads()
{
    SetWin32ExceptionAppName("State Test");
    CEventObject ready[2], never;
    std::thread workers[2];
    for (int i = 0; i < 2; ++i) {
        workers[i] = std::thread([&ready, &never, i] {
            CTraceScope scope(i == 0 ? "W::Zero" : "W::One");
            ready[i].Set();
            never.Wait(0xFFFFFFFFu);
        });
    }
    ready[0].Wait(0xFFFFFFFFu);
    ready[1].Wait(0xFFFFFFFFu);
    FatalProgramState("Stuck");
    std::abort();
}

} // namespace

TEST_F(FatalReportDeathTest, StateReportsAllThreads)
{
    EXPECT_EXIT(StateOfThreeThreads(), testing::ExitedWithCode(1),
                "State Test 6\\.6\\.0\\.0\r\nStuck\r\nState Test: Application Threads \\(3\\)\r\n===============\r\n"
                "(Thread [0-9]+\r\n(TSM::PASR|W::Zero|W::One)\r\n===============\r\n){3}$");
}

TEST_F(FatalReportDeathTest, StateReportWithoutThreadsHasOnlyTheHeader)
{
    EXPECT_EXIT(
        {
            SetWin32ExceptionAppName("Empty");
            FreeThreadExVarsStorage();
            FatalProgramState("Nothing registered");
            std::abort();
        },
        testing::ExitedWithCode(1), "Empty 6\\.6\\.0\\.0\r\nNothing registered\r\n$");
}

TEST_F(FatalReportDeathTest, LongTextIsCutInsideTheHeader)
{
    EXPECT_EXIT(
        {
            SetWin32ExceptionAppName("Cut");
            const std::string text(5000, 'z');
            CTraceScope scope("FT::Long");
            FatalProgramError(text.c_str());
        },
        testing::ExitedWithCode(1), "Cut 6\\.6\\.0\\.0\r\nzzzz");
}

TEST_F(FatalReportDeathTest, ExceptionNames)
{
    EXPECT_EXIT(CallWithException(0xC0000005u, 0x1234ABCDu), testing::ExitedWithCode(1),
                "\r\nAccess Violation in 0x000000001234ABCD\r\n");
    EXPECT_EXIT(CallWithException(0xC0000094u, 0x10), testing::ExitedWithCode(1),
                "\r\nInteger divided by zero in 0x0000000000000010\r\n");
    EXPECT_EXIT(CallWithException(0xC00000FDu, 0), testing::ExitedWithCode(1), "\r\nStack overflow in 0x0+\r\n");
    EXPECT_EXIT(CallWithException(0x12345678u, 0), testing::ExitedWithCode(1), "\r\nUnknown exception in 0x0+\r\n");
}
