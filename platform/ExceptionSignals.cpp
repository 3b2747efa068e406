#include "platform/ExceptionSignals.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <cstddef>
#include <mutex>

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
constexpr size_t kAltStackSize = 64 * 1024;

thread_local PlatformExceptionTranslator t_translator = nullptr;
thread_local void* t_pAltStack = nullptr;  // ours, when we installed one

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
void* FaultingInstruction(const ucontext_t* pContext)
{
    return reinterpret_cast<void*>(pContext->uc_mcontext.gregs[REG_RIP]);
}
#elif defined(__aarch64__)
void* FaultingInstruction(const ucontext_t* pContext)
{
    return reinterpret_cast<void*>(pContext->uc_mcontext.pc);
}
#else
void* FaultingInstruction(const ucontext_t*)
{
    return nullptr;
}
#endif

void RestoreDefault(int iSignal)
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(iSignal, &action, nullptr);
}

void OnFaultSignal(int iSignal, siginfo_t* pInfo, void* pContext)
{
    if (const PlatformExceptionTranslator translator = t_translator) {
        EXCEPTION_RECORD record{PlatformExceptionCodeOfSignal(iSignal, pInfo != nullptr ? pInfo->si_code : 0), 0,
                                nullptr,
                                pContext != nullptr ? FaultingInstruction(static_cast<const ucontext_t*>(pContext)) : nullptr};
        EXCEPTION_POINTERS pointers{&record, pContext};
        translator(record.ExceptionCode, &pointers);
        // Returning re-runs the faulting instruction (or abort raises again)
        // and the default action ends the process.
        RestoreDefault(iSignal);
        return;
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
    RestoreDefault(iSignal);
}

void InstallHandlers()
{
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

} // namespace

PlatformExceptionTranslator PlatformSetThreadExceptionTranslator(PlatformExceptionTranslator translator)
{
    const PlatformExceptionTranslator previous = t_translator;
    if (translator != nullptr) {
        std::call_once(g_installOnce, InstallHandlers);
        EnsureAltStack();
    }
    t_translator = translator;
    if (translator == nullptr)
        FreeAltStack();
    return previous;
}

uint32_t PlatformExceptionCodeOfSignal(int iSignal, int iSignalCode)
{
    switch (iSignal) {
    case SIGSEGV:
        return 0xC0000005u;
    case SIGBUS:
        return iSignalCode == BUS_ADRALN ? 0x80000002u : 0xC0000006u;
    case SIGILL:
        return iSignalCode == ILL_PRVOPC || iSignalCode == ILL_PRVREG ? 0xC0000096u : 0xC000001Du;
    case SIGFPE:
        switch (iSignalCode) {
        case FPE_INTDIV:
            return 0xC0000094u;
        case FPE_INTOVF:
            return 0xC0000095u;
        case FPE_FLTDIV:
            return 0xC000008Eu;
        case FPE_FLTOVF:
            return 0xC0000091u;
        case FPE_FLTUND:
            return 0xC0000093u;
        case FPE_FLTRES:
            return 0xC000008Fu;
        case FPE_FLTSUB:
            return 0xC000008Cu;
        default:
            return 0xC0000090u;
        }
    case SIGABRT:
        return 0x40000015u;  // the code Windows gives a fatal application exit
    default:
        return 0;
    }
}
