#pragma once
// A window belongs to the thread that created it (on the desktop, the GUI
// thread). Other threads may post to it, draw into it between GetDC and
// ReleaseDC, invalidate it and read its client rectangle; any other call on
// it from them is a fault. Debug builds check for it; other builds check
// once a program or a test turns the check on.
#include <cstdint>

#include "platform/ui/WindowTypes.h"

// The call's name, the window, the window's thread and the calling thread.
using UiForeignWindowCallReport = void (*)(const char* szCall, HWND hWnd, uint32_t dwWindowThread,
                                           uint32_t dwCallingThread);

bool UiWindowThreadChecksOn();
// The previous setting.
bool UiSetWindowThreadChecks(bool bOn);
// Where a found call goes from now on; null restores the default, which
// names the call on stderr and aborts. The previous one.
UiForeignWindowCallReport UiSetForeignWindowCallReport(UiForeignWindowCallReport report);
