/*
 * Ends child processes through the fatal-error, state and exception entry points and checks what
 * they leave behind. EXPECT_EXIT matches its pattern against the child's standard error and
 * requires exit code 1. The report files outlive the child, so the parent then reads them from the
 * test's root folder. Settings made inside the EXPECT_EXIT block change only the child, which
 * keeps the tests independent of one another.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/EventObject.h"
#include "core/TraceScope.h"
#include "core/log/TextLogger.h"
#include "faultscribe/FaultScribe.h"
#include "faultscribe/tests/ReportFolder.h"
#include "platform/ExceptionSignals.h"

namespace {

// Marks what reaches the exceptions log on standard output.
class CMarkingLog : public ITextLogger {
public:
    // The counts are constant because the one instance is static and is never freed through its
    // references.
    int AddRef() override { return 1; }
    int Release() override { return 1; }
    // Level 3 is the level at which the report and the folder failures are logged.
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
        // Written to standard error, where EXPECT_EXIT looks. The marks at both ends let a pattern
        // show where one message stops and the next begins.
        fprintf(stderr, "[log %d] ", iLevel);
        vfprintf(stderr, szFormat, args);
        fprintf(stderr, " [end]");
    }
};

[[noreturn]] void CallWithException(uint32_t dwCode, uintptr_t address)
{
    // A hand-made record with only the code and the address filled in; the context is null, so no
    // real fault is needed to test the naming.
    EXCEPTION_RECORD record{dwCode, 0, nullptr, reinterpret_cast<void*>(address)};
    EXCEPTION_POINTERS pointers{&record, nullptr};
    WinExceptionHandler(dwCode, &pointers);
    std::abort();  // not reached
}

} // namespace

// Not static and never inlined: the back-trace names it.
__attribute__((noinline)) void RaiseFatalErrorForReportTest(const char* szText)
{
    FatalProgramError(szText);
    std::abort();  // not reached; keeps the call from becoming a jump
}

// GoogleTest runs suites whose names end in DeathTest before the others, so that fewer threads are
// running when it forks.
class FatalReportDeathTest : public CReportFolderTest {};

TEST_F(FatalReportDeathTest, ErrorReportGoesToADatedFile)
{
    // The expected order is the name and version, the error text, then the frames from the
    // innermost outwards. The variable is printed with digit grouping, so 1234 appears as 1,234.
    const char* const kChain = "Fatal Test 6\\.6\\.0\\.0\r\nSomething impossible\r\nFT::Inner\r\nFT::Outer iStage=1,234\r\n";
    EXPECT_EXIT(
        {
            UseRoot("/");  // a trailing separator adds no empty folder
            SetWin32ExceptionAppName("Fatal Test");
            CTraceScope outer("FT::Outer");
            int iStage = 1234;
            STraceVariable stage;
            InitTraceVariable(&stage, "iStage", &iStage, TraceInt32);
            AddTraceVariable(&outer, &stage);
            CTraceScope inner("FT::Inner");
            RaiseFatalErrorForReportTest("Something impossible");
        },
        testing::ExitedWithCode(1), std::string(kChain) + "(0x[0-9A-F]{16}( - [^\r]+)?\r\n)+$");

    const std::vector<std::string> files = ReportFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(IsDatedReportPath(files[0])) << files[0];
    const std::string report = ReadReport(files[0]);
    // The same form as on standard error, but anchored at the start too: nothing may come before
    // the header in the file.
    EXPECT_TRUE(SearchRegex(report, std::string("^") + kChain + "(0x[0-9A-F]{16}( - [^\r]+)?\r\n)+$")) << report;
    // The pattern accepts back-trace lines without a symbol, so the function's name is looked for
    // separately.
    EXPECT_NE(report.find("RaiseFatalErrorForReportTest"), std::string::npos) << report;
}

TEST_F(FatalReportDeathTest, ReportAndFolderFailuresGoToTheExceptionsLog)
{
    // Static, so the logger outlives the block in which only its address is handed over.
    static CMarkingLog log;
    EXPECT_EXIT(
        {
            std::ofstream(m_root + "/blocked") << "a file where a folder must go";
            UseRoot("/blocked/reports");
            SetWin32ExceptionAppName("Logged");
            SetExceptionsLog(&log);
            FatalProgramError("to the log");
        },
        testing::ExitedWithCode(1),
        "\\[log 3\\] Logged 6\\.6\\.0\\.0\r\nto the log\r\n(0x[^\r]*\r\n)+ \\[end\\]"
        "\\[log 3\\] Error creating directory " + m_root + "/blocked/reports: \\(20\\) Not a directory \\[end\\]");
    // "blocked" is a plain file, so creating a folder below it fails with error 20 (ENOTDIR). It
    // stays the only entry because no report could be made; the text still reached the log, ahead
    // of the folder error.
    EXPECT_EQ(ReportFiles(), std::vector<std::string>{"blocked"});
}

namespace {

// Two workers each hold one scope open while this thread makes the state report, which gives three
// registered threads with known frames.
[[noreturn]] void StateOfThreeThreads()
{
    SetWin32ExceptionAppName("State Test");
    CEventObject ready[2], never;
    std::thread workers[2];
    for (int i = 0; i < 2; ++i) {
        workers[i] = std::thread([&ready, &never, i] {
            CTraceScope scope(i == 0 ? "W::Zero" : "W::One");
            ready[i].Set();
            // Never signalled: the worker must stay inside its scope until the process ends, or
            // its frame would be gone from the report.
            never.Wait(0xFFFFFFFFu);
        });
    }
    // Both workers must have opened their scopes before the report starts, or the count could be
    // below 3.
    ready[0].Wait(0xFFFFFFFFu);
    ready[1].Wait(0xFFFFFFFFu);
    FatalProgramState("Stuck");
    std::abort();
}

} // namespace

TEST_F(FatalReportDeathTest, StateReportsAllThreads)
{
    // Sections follow the order of thread ids, which differs between runs, so each of the three
    // may show any of the names. TSM::PASR is the reporting thread's own scope.
    const char* const kReport =
        "State Test 6\\.6\\.0\\.0\r\nStuck\r\nState Test: Application Threads \\(3\\)\r\n===============\r\n"
        "(Thread [0-9]+\r\n(TSM::PASR|W::Zero|W::One)\r\n===============\r\n){3}$";
    EXPECT_EXIT(
        {
            UseRoot();
            StateOfThreeThreads();
        },
        testing::ExitedWithCode(1), kReport);
    const std::vector<std::string> files = ReportFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(SearchRegex(ReadReport(files[0]), std::string("^") + kReport));
}

TEST_F(FatalReportDeathTest, StateReportWithoutThreadsHasOnlyTheHeader)
{
    // The child gives up its own cell first, so the registry is empty and not even the
    // "Application Threads" line appears. The closing $ proves that nothing follows the header.
    EXPECT_EXIT(
        {
            UseRoot();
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
            UseRoot();
            SetWin32ExceptionAppName("Cut");
            const std::string text(5000, 'z');
            CTraceScope scope("FT::Long");
            FatalProgramError(text.c_str());
        },
        testing::ExitedWithCode(1), "Cut 6\\.6\\.0\\.0\r\nzzzz");
    // The text fills the report; no chain or back-trace fits after it.
    const std::vector<std::string> files = ReportFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(ReadReport(files[0]), "Cut 6.6.0.0\r\n" + std::string(4095 - 13, 'z'));
}

TEST_F(FatalReportDeathTest, ExceptionNames)
{
    // Set in the parent this time, so all four children inherit the same root folder.
    UseRoot();
    // The address is padded to 16 hexadecimal digits. In the patterns for address 0 below, "0x0+"
    // stands for the whole row of zeros.
    EXPECT_EXIT(CallWithException(0xC0000005u, 0x1234ABCDu), testing::ExitedWithCode(1),
                "\r\nAccess Violation in 0x000000001234ABCD\r\n");
    EXPECT_EXIT(CallWithException(0xC0000094u, 0x10), testing::ExitedWithCode(1),
                "\r\nInteger divided by zero in 0x0000000000000010\r\n");
    EXPECT_EXIT(CallWithException(0xC00000FDu, 0), testing::ExitedWithCode(1), "\r\nStack overflow in 0x0+\r\n");
    // A code without a name of its own must still produce a report, under the general text.
    EXPECT_EXIT(CallWithException(0x12345678u, 0), testing::ExitedWithCode(1), "\r\nUnknown exception in 0x0+\r\n");
}
