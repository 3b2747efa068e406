/*
 * Raises real processor faults and checks that they come out as Windows-style exception codes,
 * beside table checks of two helpers that take plain numbers. A caught fault runs on a fresh
 * thread that registers a translator and a jump buffer; the translator notes the fault in
 * thread-local state, control lands in the buffer, and the note is copied out before the thread
 * ends. The death tests leave out the buffer or the translator and check how the process ends.
 */
#include "platform/ExceptionSignals.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace {

struct SFaultSeen {
    uint32_t dwCode = 0;
    void* pAddress = nullptr;
};

// A fresh thread starts with code 0, so what an earlier fault left cannot pass for a new one.
thread_local SFaultSeen t_seen;

int RecordingTranslator(unsigned int uCode, EXCEPTION_POINTERS* pPointers)
{
    t_seen.dwCode = uCode;
    t_seen.pAddress = pPointers->ExceptionRecord->ExceptionAddress;
    return 0;
}

// The compiler cannot see that it is null.
volatile int* volatile g_pNull = nullptr;

// The sanitizer is kept out so that it does not report the null read before the processor faults.
__attribute__((no_sanitize("undefined"), noinline)) int ReadNull()
{
    return *g_pNull;
}

volatile int g_iZero = 0;

__attribute__((no_sanitize("undefined"), noinline)) int DivideByZero()
{
    return 7 / g_iZero;
}

volatile bool g_bStopRecursion = false;  // never set

__attribute__((no_sanitize("undefined"), noinline)) int Recurse(int depth)
{
    if (g_bStopRecursion)
        return depth;
    // Each call takes at least these 256 bytes of stack, and reading the volatile frame after the
    // recursive call keeps the compiler from turning the recursion into a loop.
    volatile char frame[256];
    frame[0] = static_cast<char>(depth);
    return Recurse(depth + 1) + frame[0];
}

// Runs the faulting function on a thread of its own with the recording
// translator and a fault exit; what the translator saw.
SFaultSeen FaultOnThread(int (*fault)())
{
    SFaultSeen seen;
    bool bLanded = false;
    std::thread([&] {
        PlatformSetThreadExceptionTranslator(&RecordingTranslator);
        sigjmp_buf faultExit;
        // The nonzero second argument saves the signal mask, so a siglongjmp out of a handler
        // restores it and the signal does not stay blocked on this thread.
        if (sigsetjmp(faultExit, 1) == 0) {
            PlatformSetThreadFaultExit(&faultExit);
            fault();
            // Reached only when the fault did not happen; bLanded then stays false and the check
            // after the join fails.
            PlatformSetThreadFaultExit(nullptr);
        } else {
            bLanded = true;
        }
        PlatformSetThreadExceptionTranslator(nullptr);
        seen = t_seen;
    }).join();
    EXPECT_TRUE(bLanded);
    return seen;
}

} // namespace

TEST(ExceptionSignals, SignalsAndCodesMapToExceptionCodes)
{
    struct SCase {
        int iSignal;
        int iSignalCode;
        uint32_t dwExpected;
    };
    // SIGFPE with code 0 gets the same result as FPE_FLTINV, and SIGTERM gives 0.
    const SCase cases[] = {
        {SIGSEGV, SEGV_MAPERR, 0xC0000005u}, {SIGSEGV, SEGV_ACCERR, 0xC0000005u}, {SIGBUS, BUS_ADRALN, 0x80000002u},
        {SIGBUS, BUS_ADRERR, 0xC0000006u},   {SIGILL, ILL_ILLOPC, 0xC000001Du},   {SIGILL, ILL_PRVOPC, 0xC0000096u},
        {SIGFPE, FPE_INTDIV, 0xC0000094u},   {SIGFPE, FPE_INTOVF, 0xC0000095u},   {SIGFPE, FPE_FLTDIV, 0xC000008Eu},
        {SIGFPE, FPE_FLTOVF, 0xC0000091u},   {SIGFPE, FPE_FLTUND, 0xC0000093u},   {SIGFPE, FPE_FLTRES, 0xC000008Fu},
        {SIGFPE, FPE_FLTINV, 0xC0000090u},   {SIGFPE, FPE_FLTSUB, 0xC000008Cu},   {SIGFPE, 0, 0xC0000090u},
        {SIGABRT, SI_TKILL, 0x40000015u},    {SIGTERM, 0, 0u},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(PlatformExceptionCodeOfSignal(c.iSignal, c.iSignalCode), c.dwExpected) << c.iSignal << "/" << c.iSignalCode;
}

TEST(ExceptionSignals, StackOverflowIsAFaultAtTheStacksLowEnd)
{
    const uintptr_t low = 0x7F0000100000u;
    const uintptr_t sp = 0x7F0000180000u;  // half a megabyte of stack left
    EXPECT_TRUE(PlatformIsStackOverflowFault(low - 8, low + 24, low));                 // the guard page
    EXPECT_TRUE(PlatformIsStackOverflowFault(low - 200000, low - 200000 + 64, low));   // past it by a large frame
    EXPECT_TRUE(PlatformIsStackOverflowFault(sp - 16, sp, 0));  // stack unknown: below the stack pointer
    EXPECT_FALSE(PlatformIsStackOverflowFault(0, sp, low));     // null
    EXPECT_FALSE(PlatformIsStackOverflowFault(low + 65536, sp + 1000000, low));
    EXPECT_FALSE(PlatformIsStackOverflowFault(0x1000, 0, 0));
    // Another mapping just below the stack, read with the stack far from used up.
    EXPECT_FALSE(PlatformIsStackOverflowFault(low - 4096 - 8, sp, low));
    // Same address as in the guard page case; only the stack pointer differs, 0x80000 bytes above
    // the low end instead of 24, and that turns the answer.
    EXPECT_FALSE(PlatformIsStackOverflowFault(low - 8, sp, low));
}

TEST(ExceptionSignals, RealFaultsReachTheTranslatorAndLeaveThroughTheFaultExit)
{
    const SFaultSeen null = FaultOnThread(&ReadNull);
    EXPECT_EQ(null.dwCode, 0xC0000005u);
    EXPECT_NE(null.pAddress, nullptr);
#if defined(__x86_64__)
    // Integer division traps on x86 only.
    EXPECT_EQ(FaultOnThread(&DivideByZero).dwCode, 0xC0000094u);
#endif
    EXPECT_EQ(FaultOnThread([] { return Recurse(0); }).dwCode, 0xC00000FDu);
}

class ExceptionSignalsDeathTest : public testing::Test {
protected:
    // The threadsafe style runs the test program anew for the death statement instead of going on
    // in a bare fork, which matters once threads are in use.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ExceptionSignalsDeathTest, ReturningWithoutAFaultExitEndsTheProcessWithOne)
{
    // Exit code 4 would mean that execution went on past the fault, so it differs from the
    // expected 1.
    EXPECT_EXIT(
        {
            PlatformSetThreadExceptionTranslator(&RecordingTranslator);
            ReadNull();
            _exit(4);
        },
        testing::ExitedWithCode(1), "");
}

__attribute__((no_sanitize("undefined"))) int FaultingTranslator(unsigned int, EXCEPTION_POINTERS*)
{
    return ReadNull();
}

TEST_F(ExceptionSignalsDeathTest, AFaultInsideTheTranslatorEndsTheProcessWithOne)
{
    EXPECT_EXIT(
        {
            PlatformSetThreadExceptionTranslator(&FaultingTranslator);
            ReadNull();
            _exit(4);
        },
        testing::ExitedWithCode(1), "");
}

// The default ends the process by the signal; in the sanitizer build the
// sanitizer's own handler was in place before ours and reports instead.
bool DiedTheDefaultWay(int iStatus)
{
#ifdef CORVANE_SANITIZER_BUILD
    // Code 4 marks a statement that survived the fault, so it does not count as a death here.
    if (WIFEXITED(iStatus) && WEXITSTATUS(iStatus) != 0 && WEXITSTATUS(iStatus) != 4)
        return true;
#endif
    return WIFSIGNALED(iStatus) && WTERMSIG(iStatus) == SIGSEGV;
}

TEST_F(ExceptionSignalsDeathTest, ThreadsWithoutATranslatorKeepTheHandlingBefore)
{
    EXPECT_EXIT(
        {
            std::thread([] { PlatformSetThreadExceptionTranslator(&RecordingTranslator); }).join();
            ReadNull();
            _exit(4);
        },
        DiedTheDefaultWay, "");
}
