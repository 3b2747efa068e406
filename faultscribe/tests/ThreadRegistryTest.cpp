/*
 * Checks the registry that gives each thread a cell for its chain of open trace frames, and the
 * reports written from it. A cell appears on first use, through GetAllocExVarsStorage or an opened
 * scope, and goes when its thread calls FreeThreadExVarsStorage. A thread that ends without that
 * call leaves its entry behind. The registry is shared by the whole process, so the fixture frees
 * the test thread's cell around each test, and the case that leaves entries for good runs in a
 * child process.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/EventObject.h"
#include "core/TraceScope.h"
#include "faultscribe/FaultScribe.h"
#include "faultscribe/tests/FaultScribeTestSupport.h"
#include "platform/Thread.h"

namespace {

std::string MainReport()
{
    char buffer[4096];
    const int length = WriteMainThreadStateReport(buffer, sizeof(buffer));
    return std::string(buffer, length > 0 ? static_cast<size_t>(length) : 0);
}

// Each test starts with no thread registered and a known name.
class ThreadRegistry : public testing::Test {
protected:
    void SetUp() override
    {
        // Frees the calling thread's cell, not those of other threads, so a worker in these tests
        // has to free its own before it ends or later counts would include it.
        FreeThreadExVarsStorage();
        SetWin32ExceptionAppName("Registry Test");
    }
    void TearDown() override { FreeThreadExVarsStorage(); }
};

} // namespace

TEST_F(ThreadRegistry, OneCellPerThread)
{
    STraceFrame** ppCell = GetAllocExVarsStorage();
    ASSERT_NE(ppCell, nullptr);
    // A second call on the same thread must give the same cell, and a new cell starts with an
    // empty chain.
    EXPECT_EQ(GetAllocExVarsStorage(), ppCell);
    EXPECT_EQ(*ppCell, nullptr);

    // The two events hold the worker between registering and freeing, so both threads are in the
    // registry while the report is written.
    CEventObject registered, release;
    STraceFrame** ppOtherCell = nullptr;
    uint32_t dwOtherID = 0;
    std::thread other([&] {
        ppOtherCell = GetAllocExVarsStorage();
        dwOtherID = PlatformGetCurrentThreadId();
        CTraceScope scope("Other::Run");
        // Set after the cell, the ID and the scope are in place; the test thread reads them once
        // its wait returns.
        registered.Set();
        release.Wait(0xFFFFFFFFu);
        // Closed by hand, because the scope's destructor would run after the cell is freed.
        scope.Leave();
        FreeThreadExVarsStorage();
    });
    registered.Wait(0xFFFFFFFFu);
    EXPECT_NE(ppOtherCell, ppCell);

    const std::string report = ThreadsReport();
    EXPECT_EQ(report.find("Registry Test: Application Threads (2)\r\n===============\r\n"), 0u) << report;
    EXPECT_NE(report.find("Thread " + std::to_string(dwOtherID) + "\r\nOther::Run\r\n===============\r\n"),
              std::string::npos)
        << report;
    // The test opens no frame on this thread, yet its section lists TSM::PASR, a frame that is
    // open while the report is being written.
    EXPECT_NE(report.find("Thread " + std::to_string(PlatformGetCurrentThreadId()) + "\r\nTSM::PASR\r\n"),
              std::string::npos)
        << report;
    release.Set();
    other.join();
    EXPECT_EQ(ThreadsReport().find("Registry Test: Application Threads (1)"), 0u);
}

TEST_F(ThreadRegistry, NoRegistryAfterTheLastThreadLeaves)
{
    GetAllocExVarsStorage();
    FreeThreadExVarsStorage();
    char buffer[256];
    // With the last cell gone there is no registry, and both reports give length 0 rather than a
    // heading with no threads.
    EXPECT_EQ(WriteThreadsStateReport(buffer, sizeof(buffer)), 0);
    EXPECT_EQ(WriteMainThreadStateReport(buffer, sizeof(buffer)), 0);
    // Reporting registers nobody; freeing again does nothing.
    EXPECT_EQ(WriteThreadsStateReport(buffer, sizeof(buffer)), 0);
    FreeThreadExVarsStorage();
    // Freeing must also do nothing on a thread that never had a cell.
    std::thread([] { FreeThreadExVarsStorage(); }).join();

    // A thread that opens frames again gets a new cell.
    STraceFrame** ppCell = GetAllocExVarsStorage();
    EXPECT_NE(ppCell, nullptr);
    EXPECT_EQ(ThreadsReport().find("Registry Test: Application Threads (1)"), 0u);
}

// Root's cell is freed under it, so Again starts a new chain with no outer frame. Again closes
// first, then Root closes although its cell is gone.
TEST_F(ThreadRegistry, FreeingWithAFrameOpenKeepsTheFrameWorking)
{
    std::thread([] {
        {
            CTraceScope root("Root");
            FreeThreadExVarsStorage();  // before the frame closes
            CTraceScope again("Again");  // in a new cell
            EXPECT_EQ(again.pOuter, nullptr);
        }
        FreeThreadExVarsStorage();
    }).join();
    // Registers the test thread so that there is a report to read; a count of 1 then shows that
    // the worker left nothing behind.
    GetAllocExVarsStorage();
    EXPECT_EQ(ThreadsReport().find("Registry Test: Application Threads (1)"), 0u);
}

TEST_F(ThreadRegistry, MainThreadSection)
{
    uint32_t dwMainID = 0;
    // Names a thread as main that never registers and has ended, so its ID cannot be found.
    std::thread([&] { dwMainID = SetMainThreadID(); }).join();
    // Without some registered thread the report would be empty instead of saying that the ID was
    // not found.
    GetAllocExVarsStorage();
    EXPECT_EQ(MainReport(), "Main(?) thread ID " + std::to_string(dwMainID) + " not found.");

    EXPECT_EQ(SetMainThreadID(), PlatformGetCurrentThreadId());
    CTraceScope scope("WinMain");
    EXPECT_EQ(MainReport(), "Thread " + std::to_string(PlatformGetCurrentThreadId()) +
                                "\r\nWinMain\r\n===============\r\n");
}

TEST_F(ThreadRegistry, SmallBuffersCutTheReport)
{
    CTraceScope scope("Small");
    char buffer[64];
    // The length has to stay below the size, leaving room for the NUL: at most 63 for a size of
    // 64. For size 0 the limit is 1, so the length must be 0.
    for (int size = 0; size <= 64; ++size) {
        const int length = WriteThreadsStateReport(buffer, size);
        ASSERT_GE(length, 0);
        ASSERT_LT(length, size > 0 ? size : 1);
    }
    EXPECT_EQ(WriteThreadsStateReport(nullptr, 100), 0);
}

TEST_F(ThreadRegistry, Settings)
{
    GetAllocExVarsStorage();
    // A null name leaves the earlier one in place.
    SetWin32ExceptionAppName(nullptr);
    EXPECT_EQ(ThreadsReport().find("Registry Test: "), 0u);
    // Names are cut to 255 bytes, so 300 letters come back as 255.
    const std::string longName(300, 'n');
    SetWin32ExceptionAppName(longName.c_str());
    EXPECT_EQ(ThreadsReport().find(std::string(255, 'n') + ": Application Threads"), 0u);
    // A cut never leaves half a UTF-8 sequence: 254 bytes and a two-byte letter.
    const std::string utf8Name = std::string(254, 'a') + "\xC3\xA4";
    SetWin32ExceptionAppName(utf8Name.c_str());
    EXPECT_EQ(ThreadsReport().find(std::string(254, 'a') + ": Application Threads"), 0u);

    // The value is kept in eight bits and returned: 256 is 0x100 and gives 0, while 0x1FF gives
    // 0xFF.
    EXPECT_EQ(EnableExceptionUI(256), 0);
    EXPECT_EQ(EnableExceptionUI(0x1FF), 0xFF);
    EXPECT_EQ(EnableExceptionUI(0), 0);
    SetRootExceptionFilesFolder(std::wstring(300, L'r').c_str());
    SetRootExceptionFilesFolder(nullptr);
    EXPECT_EQ(SetExceptionsLog(nullptr), nullptr);
}

TEST(ThreadRegistryDeathTest, EntriesOfEndedThreadsAreReportedSafely)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a child process: the dead thread's entry stays for good.
    EXPECT_EXIT(
        {
            uint32_t dwDeadID = 0;
            std::thread([&] {
                // Static, so the frame outlives its thread and its name must still appear in the
                // report.
                static STraceFrame frame;  // left linked in the cell
                PushTraceFrame(&frame, "Dead::Frame");
                dwDeadID = PlatformGetCurrentThreadId();
            }).join();
            std::thread([] {
                // Its stack is gone: a chain pointing there must read safely.
                STraceFrame stackFrame;
                PushTraceFrame(&stackFrame, "Gone::Frame");
            }).join();
            const std::string report = ThreadsReport();
            const bool bOk = report.find("Application Threads (3)") != std::string::npos &&
                             report.find("Dead::Frame") != std::string::npos &&
                             report.find("Thread " + std::to_string(dwDeadID)) != std::string::npos;
            std::exit(bOk ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
}

// A child of fork() takes over the forking thread's entry and can still
// register and report, even while other threads of the parent were registered.
TEST_F(ThreadRegistry, ForkChildKeepsWorking)
{
    CTraceScope scope("TRT::Fork");
    CEventObject started;
    CEventObject stop;
    // Stays registered with a frame open across the fork, so the child inherits an entry whose
    // thread it does not have.
    std::thread other([&] {
        CTraceScope inner("TRT::Other");
        started.Set();
        stop.Wait(kPlatformInfinite);
        FreeThreadExVarsStorage();
    });
    ASSERT_TRUE(started.Wait(5000));

    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // Registers and frees a thread inside the child, which would hang if a registry lock were
        // left held by the fork.
        std::thread late([] {
            CTraceScope lateScope("TRT::Late");
            FreeThreadExVarsStorage();
        });
        late.join();
        const std::string report = ThreadsReport();
        // _exit skips the exit handlers copied from the parent. 3 means the forking thread's entry
        // was lost, 4 that the other thread is still listed.
        if (report.find("TRT::Fork") == std::string::npos)
            _exit(3);
        // The parent's other thread does not exist here.
        _exit(report.find("TRT::Other") == std::string::npos ? 0 : 4);
    }
    int status = 0;
    pid_t done = 0;
    // Polls 500 times with 10 ms between, about five seconds, so that a hung child fails the test
    // instead of blocking it.
    for (int i = 0; i < 500 && done == 0; ++i) {
        done = waitpid(child, &status, WNOHANG);
        if (done == 0)
            usleep(10000);
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    // Done before the checks below, because an ASSERT returns at once and destroying a thread that
    // is still joinable ends the program.
    stop.Set();
    other.join();
    ASSERT_NE(done, 0) << "the child hung";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
