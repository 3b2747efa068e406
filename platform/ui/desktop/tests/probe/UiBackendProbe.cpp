// Starts the backend as a program does and says what it chose:
// "backend=desktop platform=offscreen person=0". With --headless it asks for
// the headless backend, as the programs' own option does.
#include <QtGui/QGuiApplication>

#include <cstdio>
#include <cstring>

#include "platform/ui/UiBackend.h"
#include "platform/ui/desktop/DesktopBackend.h"

int main(int argc, char** argv)
{
    const bool bHeadless = argc > 1 && std::strcmp(argv[1], "--headless") == 0;
    RegisterDesktopBackend();
    const SUiBackendChoice choice = UiStartBackend(bHeadless);
    const bool bDesktop = choice.backend == EUiBackend::Desktop;
    const QByteArray platform = bDesktop ? QGuiApplication::platformName().toUtf8() : QByteArray("none");
    std::printf("backend=%s platform=%s person=%d\n", bDesktop ? "desktop" : "headless", platform.constData(),
                UiIsHeadless() ? 0 : 1);
    UiStopBackend();
    return 0;
}
