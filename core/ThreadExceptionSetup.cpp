/*
 * Swaps WinExceptionHandler in and out as the calling thread's translator, keeping the one it
 * replaced in a thread-local record. Installing, removing and freeing share that record, so they
 * must run on the thread they are meant for.
 */
#include "core/ThreadExceptionSetup.h"

#include "faultscribe/FaultScribe.h"

namespace {

// The record lives in thread-local storage, so no thread leaves one behind.
thread_local SThreadExceptionSetup t_setup;
thread_local bool t_bHasSetup = false;

} // namespace

SThreadExceptionSetup* GetThreadExceptionSetup()
{
    if (!t_bHasSetup) {
        t_setup = SThreadExceptionSetup{};
        t_bHasSetup = true;
    }
    return &t_setup;
}

bool InstallThreadExceptionTranslator(bool bInstall)
{
    SThreadExceptionSetup* pSetup = GetThreadExceptionSetup();
    const bool bWasInstalled = pSetup->bInstalled;
    // Acts only on a change of state; a second install would save WinExceptionHandler as its own
    // predecessor and lose the real one.
    if (bInstall && !bWasInstalled) {
        pSetup->previousTranslator = PlatformSetThreadExceptionTranslator(&WinExceptionHandler);
        pSetup->bInstalled = true;
    } else if (!bInstall && bWasInstalled) {
        PlatformSetThreadExceptionTranslator(pSetup->previousTranslator);
        pSetup->previousTranslator = nullptr;
        pSetup->bInstalled = false;
    }
    return bWasInstalled;
}

void FreeThreadExceptionSetup()
{
    // Tests the flag directly, since GetThreadExceptionSetup would create a record just to drop
    // it.
    if (!t_bHasSetup)
        return;
    if (t_setup.bInstalled)
        PlatformSetThreadExceptionTranslator(t_setup.previousTranslator);
    t_setup = SThreadExceptionSetup{};
    t_bHasSetup = false;
}

void SetupExceptionReporting(const char* szApplicationName, bool bInstallTranslator, bool bShowReportDialog)
{
    SetMainThreadID();
    SetWin32ExceptionAppName(szApplicationName);
    InstallThreadExceptionTranslator(bInstallTranslator);
    EnableExceptionUI(bShowReportDialog ? 1 : 0);
}
