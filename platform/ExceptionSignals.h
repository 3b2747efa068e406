#pragma once
// Hardware faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) handed to a
// per-thread translator in the form of a structured exception: the Windows
// exception code and the address of the faulting instruction. The handlers
// run on an alternate stack of the thread, so a stack overflow reaches them.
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
// the stack again. When the translator returns, the fault takes its default
// course (the process ends by the signal). A thread without a translator
// sees the handling that was in place before ours.
PlatformExceptionTranslator PlatformSetThreadExceptionTranslator(PlatformExceptionTranslator translator);

// The exception code that stands for a signal (SIGSEGV is 0xC0000005).
uint32_t PlatformExceptionCodeOfSignal(int iSignal, int iSignalCode);
