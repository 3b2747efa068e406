// The report dialog's paths, with the desktop hooks standing in for the
// message box, the main thread's message loop and the shell.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/SimpleThread.h"
#include "core/TraceScope.h"
#include "faultscribe/FaultScribe.h"
#include "faultscribe/tests/FaultScribeTestSupport.h"
#include "faultscribe/tests/ReportFolder.h"
#include "platform/ReportHooks.h"

namespace {

// Atomic because the hooks can run on a worker thread while the test body reads or sets these
// values on its own.
std::atomic<int> g_iAnswer{kReportAnswerNo};
std::atomic<int> g_iQuitsPosted{0};

// The hooks may run in a fault handler: plain write() only.
void Say(const char* szFirst, const char* szSecond)
{
    std::string text = std::string("[") + szFirst + szSecond + "]";
    (void)!write(STDERR_FILENO, text.data(), text.size());
}

int AnswerBox(const char* szText, const char* szCaption)
{
    Say(szCaption, (std::string(": ") + szText).c_str());
    return g_iAnswer.load();
}

// Leaves "[quit <thread> <code>]" in the output for the tests' patterns and counts the call, so a
// test can check both what was posted and how often.
int RecordQuit(uint32_t dwThreadID, int iExitCode)
{
    Say("quit ", (std::to_string(dwThreadID) + " " + std::to_string(iExitCode)).c_str());
    ++g_iQuitsPosted;
    return 1;
}

bool RecordOpen(const char* szTarget)
{
    Say("open ", (std::to_string(strlen(szTarget)) + " " + szTarget).c_str());
    return true;
}

// Makes the calling thread the main thread and turns the dialog on. Without bWithQuit the quit
// hook is null, which stands for a program with no message loop to tell.
void InstallHooks(int iAnswer, bool bWithQuit)
{
    g_iAnswer = iAnswer;
    PlatformSetReportHooks({&AnswerBox, bWithQuit ? &RecordQuit : nullptr, &RecordOpen});
    SetMainThreadID();
    EnableExceptionUI(1);
}

// The compiler cannot see that it is null.
volatile int* volatile g_pNull = nullptr;

// no_sanitize keeps a sanitizer build from adding its own null check here, so the read reaches the
// memory fault the test is about.
__attribute__((no_sanitize("undefined"), noinline)) int DereferenceNull()
{
    return *g_pNull;
}

// Faults inside an open trace scope, so the report has the frame "RD::Fault" to list.
class CFaultingThread : public CSimpleThread {
public:
    int ThreadMain(uintptr_t) override
    {
        CTraceScope scope("RD::Fault");
        return DereferenceNull();
    }
};

} // namespace

class ReportDialogDeathTest : public CReportFolderTest {};

TEST_F(ReportDialogDeathTest, WorkerErrorPostsTheQuitAndReturns)
{
    // The block runs in a child process and speaks through its exit code: 3 when its checks held,
    // 4 when they did not. The report files it writes are read by the parent afterwards.
    EXPECT_EXIT(
        {
            UseRoot();
            SetWin32ExceptionAppName("Dialog Test");
            InstallHooks(kReportAnswerNo, true);
            const uint32_t dwMainID = SetMainThreadID();
            int results[2] = {};
            std::thread([&] {
                results[0] = FatalProgramError("first");
                results[1] = FatalProgramError("second");
            }).join();
            Say("main ", std::to_string(dwMainID).c_str());
            std::exit(results[0] == 1 && results[1] == 1 && g_iQuitsPosted == 2 ? 3 : 4);
        },
        testing::ExitedWithCode(3),
        "first\r\n.*\\[Program Error: An error has happened\\. Send error report\\?\\]"
        "\\[open [0-9]+ /[^]]+/Exception_[0-9_]+\\.txt\\]\\[quit ([0-9]+) 1\\].*second\r\n.*\\[quit [0-9]+ 1\\]"
        "\\[main [0-9]+\\]$");
    // Two reports in the same second: the second gets a name of its own.
    const std::vector<std::string> files = ReportFiles();
    ASSERT_EQ(files.size(), 2u);
    std::vector<std::string> texts;
    for (const std::string& file : files) {
        EXPECT_TRUE(IsDatedReportPath(file)) << file;
        const std::string report = ReadReport(file);
        // Keeps the part before the first line that starts with "0x", since addresses differ from
        // run to run.
        texts.push_back(report.substr(0, report.find("\r\n0x")));
    }
    // Sorted by text, so the comparison does not depend on which file name comes first.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"Dialog Test 6.6.0.0\r\nfirst", "Dialog Test 6.6.0.0\r\nsecond"}));
}

TEST_F(ReportDialogDeathTest, WorkerFaultLeavesThroughTheThreadEntry)
{
    EXPECT_EXIT(
        {
            UseRoot();
            InstallHooks(kReportAnswerNo, true);
            CTraceScope scope("RD::Main");
            CFaultingThread thread;
            thread.Start("faulting", 0);
            int iExitCode = 0;
            thread.Join(&iExitCode);
            // The thread freed its state: only the main thread is left.
            const bool bFreed = ThreadsReport().find("Application Threads (1)") != std::string::npos;
            std::exit(iExitCode == 1 && g_iQuitsPosted == 1 && bFreed ? 3 : 4);
        },
        testing::ExitedWithCode(3), "Access Violation in 0x[0-9A-F]{16}\r\nRD::Fault\r\nWin32 Thread Main.*\\[quit ");
    EXPECT_EQ(ReportFiles().size(), 1u);
}

TEST_F(ReportDialogDeathTest, WithoutAMessageLoopTheProcessEnds)
{
    // With no quit hook the error call itself must end the process with 1; the exit with 4 is
    // reached if it returns.
    EXPECT_EXIT(
        {
            UseRoot();
            InstallHooks(kReportAnswerNo, false);
            std::thread([] { FatalProgramError("nobody to tell"); }).join();
            std::exit(4);
        },
        testing::ExitedWithCode(1), "nobody to tell\r\n.*\\[open ");
}

TEST_F(ReportDialogDeathTest, YesMailsTheReportAndTheMainThreadEnds)
{
    EXPECT_EXIT(
        {
            UseRoot();
            SetWin32ExceptionAppName("Mail Test");
            InstallHooks(kReportAnswerYes, true);
            FatalProgramError(std::string(5000, '-').c_str());  // fills the report
            std::exit(4);
        },
        testing::ExitedWithCode(1),
        OutputMatches([](const std::string& output) {
            // "[open <length> <link>]": the link stays within 8192 bytes with its NUL.
            const size_t start = output.find("[open ");
            // The error is raised on the main thread here, so a posted quit counts as a failure.
            if (start == std::string::npos || output.find("[quit") != std::string::npos)
                return false;
            // "[open " is six characters, so the number starts at start + 6. The link begins after
            // the next space, and taking exactly that many characters leaves out the closing
            // bracket.
            const size_t length = std::strtoul(output.c_str() + start + 6, nullptr, 10);
            const std::string link = output.substr(output.find(' ', start + 6) + 1, length);
            const std::string head = "mailto:support@corvane.example?subject=crash%20report&body=Mail%20Test%206%2E6%2E0%2E0%0D%0A%2D%2D";
            // The most that fits is 8192 - 1 = 8191. A '-' becomes the three bytes "%2D", so a
            // link ending on a whole escape can fall a little short, and 8188 is still accepted.
            // After the head nothing but escapes may follow.
            return length >= 8188 && length <= 8191 && link.rfind(head, 0) == 0 &&
                   link.find_first_not_of("%0123456789ABCDEF", head.size()) == std::string::npos;
        }));
}
