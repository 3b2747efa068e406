#pragma once
// The desktop backend for tests: real widgets on Qt's off-screen platform
// (unless the test's environment names another), with a private runtime
// folder, started once per test program on its main thread.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QtCore/QCoreApplication>

#include "platform/ui/UiBackend.h"
#include "platform/ui/desktop/DesktopBackend.h"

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
        QCoreApplication::processEvents();
}
