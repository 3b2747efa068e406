#pragma once
// What a fatal report asks of the desktop: the report dialog's message box,
// the quit of the main thread's message loop, and the shell's "open" of the
// report file or of a mail link. A UI layer (or a test) installs hooks;
// without them the box answers No, no quit can be posted, and the shell
// opens only in a desktop session (with xdg-open).
//
// libfaultscribe.so carries its own copy of this code. It finds the
// program's table by its exported name (programs link with -rdynamic, as
// their back-traces need) and uses its own empty table when the program
// exports none.
#include <cstdint>

constexpr int kReportAnswerYes = 6;  // IDYES
constexpr int kReportAnswerNo = 7;   // IDNO

// Hooks may run inside a fault handler, on the faulting thread: they must
// be async-signal-safe (no allocation, no locks the thread may hold).
struct SPlatformReportHooks {
    // Yes/No box without owner window; kReportAnswerYes or another answer.
    int (*messageBox)(const char* szText, const char* szCaption);
    // Posts WM_QUIT with the exit code to the thread's message loop;
    // nonzero when it was posted.
    int (*postQuit)(uint32_t dwThreadID, int iExitCode);
    // Opens a file path or a link with the desktop's default program; true
    // when that program was started.
    bool (*shellOpen)(const char* szTarget);
};

// Replaces the whole table; null members take the defaults.
void PlatformSetReportHooks(const SPlatformReportHooks& hooks);

int PlatformReportMessageBox(const char* szText, const char* szCaption);
int PlatformPostQuitToThread(uint32_t dwThreadID, int iExitCode);
bool PlatformShellOpen(const char* szTarget);

// Starts the program detached (a grandchild, so no zombie is left) with
// only the calls a fault handler may make; true when its exec worked. The
// default shellOpen and the process launcher start programs through it.
bool PlatformSpawnDetached(const char* szProgram, char* const argv[]);
