#pragma once
// The desktop backend for tests: real widgets on Qt's off-screen platform
// (unless the test's environment names another), with a private runtime
// folder, started once per test program on its main thread.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "platform/ui/UiBackend.h"
#include "platform/ui/Window.h"
#include "platform/ui/desktop/DesktopBackend.h"
#include "testing/RunTool.h"

// Qt goes before the program's statics do.
class CDesktopTestEnvironment : public ::testing::Environment {
public:
    void TearDown() override { UiStopBackend(); }
};

inline bool StartDesktopForTest()
{
    static const bool bStarted = [] {
        ::testing::AddGlobalTestEnvironment(new CDesktopTestEnvironment());
        const char* szPlatform = getenv("QT_QPA_PLATFORM");
        if (szPlatform == nullptr || *szPlatform == '\0')
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        char folder[] = "/tmp/corvane-xdg-XXXXXX";
        if (mkdtemp(folder) != nullptr)
            setenv("XDG_RUNTIME_DIR", folder, 1);
        RegisterDesktopBackend();
        return UiStartBackend(false).backend == EUiBackend::Desktop;
    }();
    return bStarted;
}

// Lets Qt deliver what is pending without waiting.
inline void LetQtRun()
{
    for (int i = 0; i < 5; ++i)
        DesktopRunPendingEvents();
}

// A top-level test window of a class of its own (registered on first use).
inline HWND CreateTestWindow(WNDPROC pProc, const wchar_t* wszClass, const wchar_t* wszTitle, int x, int y, int width,
                             int height)
{
    WNDCLASS windowClass;
    windowClass.lpfnWndProc = pProc;
    windowClass.lpszClassName = wszClass;
    RegisterClass(&windowClass);
    return CreateWindowEx(0, wszClass, wszTitle, WS_OVERLAPPEDWINDOW, x, y, width, height, nullptr, 0, nullptr);
}
