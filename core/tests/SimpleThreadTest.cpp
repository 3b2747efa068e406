/*
 * Starts real threads and checks what a thread object gives back: its name and id, its exit code,
 * its part of the state reports and what a failed start leaves. Most bodies are lambdas wrapped in
 * a thread class. Where a test must look at a live thread, the body waits on an event that the
 * test sets before Join. What a body writes into the test's locals is read after a wait or a Join,
 * which orders the two threads.
 */
#include "core/SimpleThread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "core/EventObject.h"
#include "core/SimpleThreadDelegate.h"
#include "core/TraceScope.h"
#include "testing/CapturingLogger.h"
#include "faultscribe/FaultScribe.h"

namespace {

// Inserts from the right, so the positions still to come stay valid: 1234567 has 7 digits and gets
// commas at 4 and then 1, giving "1,234,567". Three digits or fewer start at i <= 0 and stay as
// they are.
std::string Grouped(uint32_t value)
{
    std::string digits = std::to_string(value);
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3)
        digits.insert(static_cast<size_t>(i), ",");
    return digits;
}

// Runs a given function as its body.
template <class F>
class CTestThread : public CSimpleThread {
public:
    explicit CTestThread(F body) : m_body(body) {}
    int ThreadMain(uintptr_t param) override { return m_body(param); }

private:
    F m_body;
};

// Deduces F, since the type of a lambda cannot be written out. The caller owns the object and
// deletes it after Join.
template <class F>
CTestThread<F>* MakeThread(F body)
{
    return new CTestThread<F>(body);
}

std::string ThreadsReport()
{
    char buffer[16384];
    const int length = WriteThreadsStateReport(buffer, sizeof(buffer));
    return std::string(buffer, length > 0 ? static_cast<size_t>(length) : 0);
}

} // namespace

TEST(SimpleThread, StateTextShowsTheFullNameAndId)
{
    const std::string name = "A thread with a name of forty characters";
    ASSERT_EQ(name.size(), 40u);
    CEventObject ready, release;
    char osName[32] = {};
    auto body = [&](uintptr_t) {
        pthread_getname_np(pthread_self(), osName, sizeof(osName));
        CTraceScope scope("T::Body");
        ready.Set();
        release.Wait(0xFFFFFFFFu);
        return 0;
    };
    CTestThread<decltype(body)> thread(body);
    uint32_t dwThreadID = 0;
    ASSERT_TRUE(thread.Start(name.c_str(), 0, &dwThreadID));
    // Before ready is set, osName may be unwritten and T::Body may not be on the thread's chain
    // yet.
    ready.Wait(0xFFFFFFFFu);
    EXPECT_EQ(thread.GetThreadID(), dwThreadID);
    // Linux keeps 15 characters and a terminator of a thread name, here "A thread with a", while
    // the report shows all 40.
    EXPECT_EQ(std::string(osName), name.substr(0, 15));

    char buffer[512];
    const int length = thread.WriteStateReport(buffer, sizeof(buffer));
    // The root line comes last, after the inner frames. It groups the id, which the first line
    // leaves plain: 12,345 against 12345.
    const std::string rootLine =
        "Win32 Thread Main szThreadName=\"" + name + "\" dwThreadID=" + Grouped(dwThreadID) + "\r\n";
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)),
              "Thread " + std::to_string(dwThreadID) + "\r\nT::Body\r\n" + rootLine);
    EXPECT_NE(ThreadsReport().find("Thread " + std::to_string(dwThreadID) + "\r\nT::Body\r\n" + rootLine),
              std::string::npos);
    release.Set();
    EXPECT_TRUE(thread.Join());
}

TEST(SimpleThread, ExitCodesAndRegistry)
{
    auto* pSeven = MakeThread([](uintptr_t param) { return static_cast<int>(param); });
    ASSERT_TRUE(pSeven->Start("seven", 7));
    int iExitCode = 0;
    ASSERT_TRUE(pSeven->Join(&iExitCode));
    EXPECT_EQ(iExitCode, 7);
    EXPECT_FALSE(pSeven->Join());  // nothing left to wait for
    delete pSeven;

    // The return type is spelled out because a body that just throws would deduce void, which
    // ThreadMain cannot return.
    auto* pThrows = MakeThread([](uintptr_t) -> int {
        CTraceScope scope("T::Throw");
        throw std::runtime_error("body failed");
    });
    uint32_t dwThreadID = 0;
    ASSERT_TRUE(pThrows->Start("thrower", 0, &dwThreadID));
    ASSERT_TRUE(pThrows->Join(&iExitCode));
    // iExitCode still held 7 from the first thread, so this Join must have stored the 1.
    EXPECT_EQ(iExitCode, 1);
    // The line end in the search text keeps id 12 from matching a line for id 123.
    EXPECT_EQ(ThreadsReport().find("Thread " + std::to_string(dwThreadID) + "\r\n"), std::string::npos);
    delete pThrows;
}

TEST(SimpleThread, ThreadExitUnwindsThroughTheEntry)
{
    auto body = [](uintptr_t) -> int {
        CTraceScope scope("T::Exit");
        // With glibc this unwinds the stack and so runs the destructor of scope; the 5 arrives as
        // the exit code.
        pthread_exit(reinterpret_cast<void*>(5));
    };
    CTestThread<decltype(body)> thread(body);
    uint32_t dwThreadID = 0;
    ASSERT_TRUE(thread.Start("exiting", 0, &dwThreadID));
    int iExitCode = 0;
    ASSERT_TRUE(thread.Join(&iExitCode));
    EXPECT_EQ(iExitCode, 5);
    EXPECT_EQ(ThreadsReport().find("Thread " + std::to_string(dwThreadID) + "\r\n"), std::string::npos);
}

TEST(SimpleThread, FailedStartIsLoggedAndLeavesNothing)
{
    CCapturingLogger logger(LOG_LEVEL_ERROR);
    CGlobalLoggerScope scope(&logger);
    bool bRan = false;
    auto body = [&](uintptr_t) {
        bRan = true;
        return 0;
    };
    CTestThread<decltype(body)> thread(body);
    PlatformFailThreadStartsForTesting(EAGAIN);
    uint32_t dwThreadID = 99;
    const bool bStarted = thread.Start("Beep", 0, &dwThreadID);
    // Switched off before the checks, so that the ASSERT below cannot leave the test with later
    // starts still failing.
    PlatformFailThreadStartsForTesting(0);
    EXPECT_FALSE(bStarted);
    EXPECT_FALSE(bRan);
    EXPECT_EQ(dwThreadID, 0u);
    EXPECT_EQ(thread.GetLastError(), EAGAIN);
    const auto messages = logger.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Error creating thread \"Beep\": (11) Resource temporarily unavailable");
    EXPECT_EQ(thread.WriteStateReport(nullptr, 0), 0);

    // The object can be started again afterwards.
    ASSERT_TRUE(thread.Start("Beep", 0));
    EXPECT_TRUE(thread.Join());
    EXPECT_TRUE(bRan);
}

TEST(SimpleThread, NeverStartedWritesNothing)
{
    auto body = [](uintptr_t) { return 0; };
    CTestThread<decltype(body)> thread(body);
    char buffer[64];
    EXPECT_EQ(thread.WriteStateReport(buffer, sizeof(buffer)), 0);
    EXPECT_FALSE(thread.Join());
}

namespace {

class CWorker {
public:
    void Run(uintptr_t param) { m_param = param; }
    uintptr_t m_param = 0;
};

// Deletes its own object in its body, as a copy thread does.
class CSelfDeleting : public CSimpleThread {
public:
    explicit CSelfDeleting(CEventObject* pDone) : m_pDone(pDone) {}
    int ThreadMain(uintptr_t) override
    {
        // Copied to the stack because m_pDone is gone after the delete; from there on the body may
        // not touch a member.
        CEventObject* pDone = m_pDone;
        delete this;
        pDone->Set();
        return 0;
    }

private:
    CEventObject* m_pDone;
};

} // namespace

TEST(SimpleThread, DelegateRunsAMemberFunction)
{
    CWorker worker;
    CSimpleThreadDelegate<CWorker> thread(&worker, &CWorker::Run);
    ASSERT_TRUE(thread.Start("delegate", 42));
    // Run returns void, so the 0 expected below comes from the delegate; -1 shows that Join stored
    // it.
    int iExitCode = -1;
    ASSERT_TRUE(thread.Join(&iExitCode));
    EXPECT_EQ(iExitCode, 0);
    EXPECT_EQ(worker.m_param, 42u);
}

TEST(SimpleThread, BodyMayDeleteItsObject)
{
    CEventObject done;
    // Must be on the heap, as the body deletes it. After Start the pointer may already dangle, so
    // the test waits on its own event and not with Join.
    auto* pThread = new CSelfDeleting(&done);
    ASSERT_TRUE(pThread->Start("Copy Stream", 0));
    EXPECT_TRUE(done.Wait(0xFFFFFFFFu));
}

TEST(SimpleThread, LoweringThePriorityWorks)
{
    CEventObject release;
    // Blocks until release is set, so the thread is still running when its priority is changed.
    auto body = [&](uintptr_t) { return release.Wait(0xFFFFFFFFu) ? 0 : 1; };
    CTestThread<decltype(body)> thread(body);
    ASSERT_TRUE(thread.Start("low", 0));
    EXPECT_TRUE(thread.SetPriority(-1));
    release.Set();
    EXPECT_TRUE(thread.Join());
}
