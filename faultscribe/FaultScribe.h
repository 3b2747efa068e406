#pragma once
// The exports of libfaultscribe.so, bound by these undecorated names: the
// settings of crash reporting, each thread's trace cell and the registry of
// threads, the fatal reports and the state reports.
#include <cstdint>

struct EXCEPTION_POINTERS;
struct STraceFrame;
class ITextLogger;

#define FAULTSCRIBE_EXPORT __attribute__((visibility("default")))

extern "C" {

// Turns the report dialog on when the low byte of the flag is not zero;
// returns that low byte.
FAULTSCRIBE_EXPORT int EnableExceptionUI(int iFlag);

// Fatal report of the calling thread (with its back-trace) or of all
// threads, written to a new dated report file, standard error and the
// exceptions log. The process ends with exit code 1, except on a thread
// other than the main thread while the report dialog is on: there the quit
// goes to the main thread and the call returns the result of posting it.
FAULTSCRIBE_EXPORT int FatalProgramError(const char* szText);
FAULTSCRIBE_EXPORT int FatalProgramState(const char* szText);

// The calling thread's cell, which holds its innermost trace frame; made and
// registered on the thread's first call. Freed (and the thread unregistered)
// by FreeThreadExVarsStorage, which threads call last.
FAULTSCRIBE_EXPORT STraceFrame** GetAllocExVarsStorage(void);
FAULTSCRIBE_EXPORT void FreeThreadExVarsStorage(void);

// The log that reports go to (the caller keeps it alive while it is set;
// null unsets it). Returns the pointer given.
FAULTSCRIBE_EXPORT ITextLogger* SetExceptionsLog(ITextLogger* pLog);

// Makes the calling thread the main thread; returns its id.
FAULTSCRIBE_EXPORT uint32_t SetMainThreadID(void);

// Copies at most 259 characters; null clears the folder.
FAULTSCRIBE_EXPORT void SetRootExceptionFilesFolder(const wchar_t* wszPath);

// UTF-8; null keeps the name, a longer name is cut to 255 bytes.
FAULTSCRIBE_EXPORT void SetWin32ExceptionAppName(const char* szName);

// The structured-exception translator that threads install.
FAULTSCRIBE_EXPORT int WinExceptionHandler(unsigned int uCode, EXCEPTION_POINTERS* pPointers);

// State reports into the caller's buffer (no terminating NUL); the bytes
// written, 0 when no thread is registered.
FAULTSCRIBE_EXPORT int WriteMainThreadStateReport(char* buffer, int size);
FAULTSCRIBE_EXPORT int WriteThreadsStateReport(char* buffer, int size);

} // extern "C"
