#pragma once
// Per-thread set-up of the structured-exception translator, which turns a
// hardware fault on the thread into FaultScribe's fatal report.
#include "platform/ExceptionSignals.h"

struct SThreadExceptionSetup {
    PlatformExceptionTranslator previousTranslator = nullptr;
    bool bInstalled = false;
};

// The calling thread's record; made on the thread's first call.
SThreadExceptionSetup* GetThreadExceptionSetup();

// true: installs WinExceptionHandler unless installed; false: puts back the
// translator it replaced. Returns whether it was installed before the call.
bool InstallThreadExceptionTranslator(bool bInstall);

// Puts the previous translator back and drops the record; thread entries and
// the main function call it last.
void FreeThreadExceptionSetup();

// The start-up call of a program on its main thread.
void SetupExceptionReporting(const char* szApplicationName, bool bInstallTranslator, bool bShowReportDialog);
