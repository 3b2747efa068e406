#pragma once
// Hardware faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) handed to a
// per-thread translator in the form of a structured exception: the Windows
// exception code and the address of the faulting instruction. The handlers
// run on an alternate stack of the thread, so a stack overflow reaches them.
#include <setjmp.h>

#include <cstdint>

struct EXCEPTION_RECORD {
    uint32_t ExceptionCode;
    uint32_t ExceptionFlags;
    EXCEPTION_RECORD* ExceptionRecord;
    void* ExceptionAddress;
};

struct EXCEPTION_POINTERS {
    EXCEPTION_RECORD* ExceptionRecord;
    void* ContextRecord;  // the signal's ucontext_t
};

using PlatformExceptionTranslator = int (*)(unsigned int uCode, EXCEPTION_POINTERS* pPointers);

// Sets the calling thread's translator and returns the one it replaces. A
// translator gets the thread an alternate signal stack; setting null frees
// the stack again. A thread without a translator sees the handling that was
// in place before ours.
//
// A handler that returned would run the faulting instruction again, so when
// the translator returns the thread leaves through its fault exit (below)
// when it has one, and otherwise the process ends with exit code 1. A fault
// while the translator runs ends the process with exit code 1 at once.
PlatformExceptionTranslator PlatformSetThreadExceptionTranslator(PlatformExceptionTranslator translator);

// The calling thread's way out after a fault whose translator returned: the
// handler jumps there with the value 1. The buffer must stay valid while it
// is set; null removes it.
void PlatformSetThreadFaultExit(sigjmp_buf* pExit);

// The exception code that stands for a signal and its si_code (SIGSEGV is
// 0xC0000005, SIGFPE with FPE_INTDIV 0xC0000094, ...).
uint32_t PlatformExceptionCodeOfSignal(int iSignal, int iSignalCode);

// Stack overflow (0xC00000FD): a SIGSEGV whose address lies at the low end
// of the thread's stack (the guard pages below it) while the interrupted
// code's stack pointer is there too, or, when the stack is unknown
// (stackLow 0), just below the stack pointer.
bool PlatformIsStackOverflowFault(uintptr_t faultAddress, uintptr_t stackPointer, uintptr_t stackLow);
