#pragma once
// The desktop backend for a test of another folder, without Qt's headers:
// real widgets on Qt's off-screen platform (unless the environment names
// another) with the runtime folder given, which becomes private. Each test
// program chooses its backend once.
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "platform/ui/UiBackend.h"
#include "platform/ui/desktop/DesktopBackend.h"

inline bool StartOffscreenDesktop(const std::string& runtimeFolder)
{
    const char* szPlatform = getenv("QT_QPA_PLATFORM");
    if (szPlatform == nullptr || *szPlatform == '\0')
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_RUNTIME_DIR", runtimeFolder.c_str(), 1);
    chmod(runtimeFolder.c_str(), 0700);
    RegisterDesktopBackend();
    return UiStartBackend(false).backend == EUiBackend::Desktop;
}
