#include "platform/ExceptionSignals.h"

#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstddef>
#include <ctime>
#include <mutex>

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
constexpr size_t kAltStackSize = 64 * 1024;
// How far below the stack's low end, or below the stack pointer, a fault
// still counts as running out of stack (guard pages, one large frame).
constexpr uintptr_t kStackOverflowReach = 1024 * 1024;
constexpr uintptr_t kStackPointerReach = 64 * 1024;

constexpr int kAnyCode = -1000000;

struct SSignalException {
    int iSignal;
    int iSignalCode;  // kAnyCode: every code not listed before
    uint32_t dwExceptionCode;
};

// First match wins.
constexpr SSignalException kSignalExceptions[] = {
#ifdef SEGV_BNDERR
    {SIGSEGV, SEGV_BNDERR, 0xC000008Cu},  // Array Bounds Exceeded
#endif
    {SIGSEGV, kAnyCode, 0xC0000005u},     // Access Violation
    {SIGBUS, BUS_ADRALN, 0x80000002u},    // Data Misalignment
    {SIGBUS, kAnyCode, 0xC0000006u},      // Page load error (a mapped file gone short)
    {SIGILL, ILL_PRVOPC, 0xC0000096u},    // Invalid instruction in machine mode
    {SIGILL, ILL_PRVREG, 0xC0000096u},
    {SIGILL, kAnyCode, 0xC000001Du},      // Illegal instruction
    {SIGFPE, FPE_INTDIV, 0xC0000094u},    // Integer divided by zero
    {SIGFPE, FPE_INTOVF, 0xC0000095u},    // Integer overflow
    {SIGFPE, FPE_FLTDIV, 0xC000008Eu},    // Float divided by zero
    {SIGFPE, FPE_FLTOVF, 0xC0000091u},    // Float overflow
    {SIGFPE, FPE_FLTUND, 0xC0000093u},    // Float underflow
    {SIGFPE, FPE_FLTRES, 0xC000008Fu},    // Inexact float result
    {SIGFPE, FPE_FLTSUB, 0xC000008Cu},    // Array Bounds Exceeded
    {SIGFPE, kAnyCode, 0xC0000090u},      // Invalid float operation
    {SIGABRT, kAnyCode, 0x40000015u},     // the code Windows gives a fatal application exit
};

thread_local PlatformExceptionTranslator t_translator = nullptr;
thread_local void* t_pAltStack = nullptr;  // ours, when we installed one
thread_local sigjmp_buf* t_pFaultExit = nullptr;
thread_local uintptr_t t_stackLow = 0;
thread_local volatile sig_atomic_t t_bInTranslator = 0;

struct sigaction g_previous[kSignalCount];
std::once_flag g_installOnce;

int IndexOfSignal(int iSignal)
{
    for (int i = 0; i < kSignalCount; ++i) {
        if (kSignals[i] == iSignal)
            return i;
    }
    return -1;
}

#if defined(__x86_64__)
uintptr_t InstructionPointer(const ucontext_t* pContext)
{
    return static_cast<uintptr_t>(pContext->uc_mcontext.gregs[REG_RIP]);
}
uintptr_t StackPointer(const ucontext_t* pContext)
{
    return static_cast<uintptr_t>(pContext->uc_mcontext.gregs[REG_RSP]);
}
#elif defined(__aarch64__)
uintptr_t InstructionPointer(const ucontext_t* pContext)
{
    return static_cast<uintptr_t>(pContext->uc_mcontext.pc);
}
uintptr_t StackPointer(const ucontext_t* pContext)
{
    return static_cast<uintptr_t>(pContext->uc_mcontext.sp);
}
#else
uintptr_t InstructionPointer(const ucontext_t*)
{
    return 0;
}
uintptr_t StackPointer(const ucontext_t*)
{
    return 0;
}
#endif

void RestoreDefault(int iSignal)
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(iSignal, &action, nullptr);
}

uint32_t ExceptionCodeOfFault(int iSignal, const siginfo_t* pInfo, const ucontext_t* pContext)
{
    const int iSignalCode = pInfo != nullptr ? pInfo->si_code : 0;
    if (iSignal == SIGSEGV && pInfo != nullptr && pContext != nullptr &&
        PlatformIsStackOverflowFault(reinterpret_cast<uintptr_t>(pInfo->si_addr), StackPointer(pContext), t_stackLow))
        return 0xC00000FDu;
    return PlatformExceptionCodeOfSignal(iSignal, iSignalCode);
}

void OnFaultSignal(int iSignal, siginfo_t* pInfo, void* pContext)
{
    if (const PlatformExceptionTranslator translator = t_translator) {
        // SA_NODEFER lets a fault inside the report come back here.
        if (t_bInTranslator != 0)
            _exit(1);
        t_bInTranslator = 1;
        const ucontext_t* pUContext = static_cast<const ucontext_t*>(pContext);
        EXCEPTION_RECORD record{ExceptionCodeOfFault(iSignal, pInfo, pUContext), 0, nullptr,
                                pUContext != nullptr ? reinterpret_cast<void*>(InstructionPointer(pUContext)) : nullptr};
        EXCEPTION_POINTERS pointers{&record, pContext};
        translator(record.ExceptionCode, &pointers);
        t_bInTranslator = 0;
        if (sigjmp_buf* pExit = t_pFaultExit) {
            t_pFaultExit = nullptr;
            siglongjmp(*pExit, 1);
        }
        _exit(1);
    }
    const int index = IndexOfSignal(iSignal);
    const struct sigaction& previous = g_previous[index];
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(iSignal, pInfo, pContext);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
        previous.sa_handler(iSignal);
        return;
    }
    // Returning re-runs the faulting instruction (or abort raises again)
    // and the default action ends the process.
    RestoreDefault(iSignal);
}

void InstallHandlers()
{
    // What the handler needs later must not load or allocate then: the
    // first back-trace loads the unwinder, the first local time reads the
    // time zone.
    void* frames[4];
    backtrace(frames, 4);
    tzset();
    for (int i = 0; i < kSignalCount; ++i) {
        struct sigaction action {};
        action.sa_sigaction = OnFaultSignal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        sigaction(kSignals[i], &action, &g_previous[i]);
    }
}

void EnsureAltStack()
{
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0)
        return;  // the thread has one already (the sanitizers set their own)
    void* pStack = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pStack == MAP_FAILED)
        return;
    stack_t altStack{};
    altStack.ss_sp = pStack;
    altStack.ss_size = kAltStackSize;
    if (sigaltstack(&altStack, nullptr) != 0) {
        munmap(pStack, kAltStackSize);
        return;
    }
    t_pAltStack = pStack;
}

void FreeAltStack()
{
    if (t_pAltStack == nullptr)
        return;
    stack_t disable{};
    disable.ss_flags = SS_DISABLE;
    if (sigaltstack(&disable, nullptr) == 0)
        munmap(t_pAltStack, kAltStackSize);
    t_pAltStack = nullptr;
}

// The low end of the calling thread's stack, read now because the handler
// cannot ask for it.
uintptr_t ReadStackLow()
{
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0)
        return 0;
    void* pLow = nullptr;
    size_t size = 0;
    const int iResult = pthread_attr_getstack(&attributes, &pLow, &size);
    pthread_attr_destroy(&attributes);
    return iResult == 0 ? reinterpret_cast<uintptr_t>(pLow) : 0;
}

} // namespace

PlatformExceptionTranslator PlatformSetThreadExceptionTranslator(PlatformExceptionTranslator translator)
{
    const PlatformExceptionTranslator previous = t_translator;
    if (translator != nullptr) {
        std::call_once(g_installOnce, InstallHandlers);
        EnsureAltStack();
        if (t_stackLow == 0)
            t_stackLow = ReadStackLow();
    }
    t_translator = translator;
    if (translator == nullptr)
        FreeAltStack();
    return previous;
}

void PlatformSetThreadFaultExit(sigjmp_buf* pExit)
{
    t_pFaultExit = pExit;
}

uint32_t PlatformExceptionCodeOfSignal(int iSignal, int iSignalCode)
{
    for (const SSignalException& entry : kSignalExceptions) {
        if (entry.iSignal == iSignal && (entry.iSignalCode == iSignalCode || entry.iSignalCode == kAnyCode))
            return entry.dwExceptionCode;
    }
    return 0;
}

bool PlatformIsStackOverflowFault(uintptr_t faultAddress, uintptr_t stackPointer, uintptr_t stackLow)
{
    // Below a known stack, only while the stack pointer itself is at its low
    // end: another mapping may lie just below a thread's stack, and a fault
    // there with the stack far from used up is an access violation.
    if (stackLow != 0)
        return faultAddress < stackLow + 4096 && faultAddress + kStackOverflowReach >= stackLow &&
               stackPointer < stackLow + kStackPointerReach;
    return stackPointer != 0 && faultAddress < stackPointer + 256 && faultAddress + kStackPointerReach >= stackPointer;
}
