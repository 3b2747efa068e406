/*
 * Chooses once per process between a desktop backend and the headless one, then hands each thread
 * the backend it may use. A factory has to be registered before the first UiStartBackend, whose
 * calling thread becomes the GUI thread if the desktop starts. From then on g_guiThreadID decides:
 * the thread with that id gets the desktop object, the others get the shared headless one.
 * UiStopBackend, on the GUI thread, sends everyone back to headless.
 */
#include "platform/ui/UiBackend.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/ReportHooks.h"
#include "platform/Thread.h"
#include "platform/ui/HeadlessBackend.h"
#include "platform/ui/Responder.h"
#include "platform/ui/ThreadMessageQueue.h"

namespace {

SUiBackendChoice g_choice;
std::once_flag g_chosen;
UiDesktopBackendFactory g_desktopFactory = nullptr;
// Set and reset on the GUI thread; other threads compare their id first.
// Ended by UiStopBackend only: at exit the toolkit's own statics may be gone.
IUiBackend* g_pDesktop = nullptr;
std::atomic<uint32_t> g_guiThreadID{0};
// -1 means no override, 0 nobody present, and a positive value somebody present.
std::atomic<int> g_personForTests{-1};
std::atomic<bool> g_bPersonPresent{false};

bool IsSet(const char* szValue)
{
    return szValue != nullptr && *szValue != '\0';
}

// The platform's headless answer: no box, so no mail link is opened.
int AnswerNoBox(const char*, const char*)
{
    return kReportAnswerNo;
}

// Widens byte by byte, so lines passed in should be plain ASCII.
void LogAndPrint(const char* szLine)
{
    const std::string line(szLine);
    UiLog(kUiAnswerLogLevel, std::wstring(line.begin(), line.end()));
    const std::string withEnd = line + "\n";
    (void)!write(STDERR_FILENO, withEnd.data(), withEnd.size());
}

IUiBackend& Headless()
{
    // Created on first use and never deleted, so it still answers while statics are being
    // destroyed at exit.
    static CHeadlessBackend* pBackend = new CHeadlessBackend();
    return *pBackend;
}

} // namespace

void UiRegisterDesktopBackend(UiDesktopBackendFactory factory)
{
    g_desktopFactory = factory;
}

SUiEnvironment UiReadEnvironment()
{
    // Holds the pointers getenv returns, not copies, so use it before the environment is changed.
    SUiEnvironment environment;
    environment.szDisplay = getenv("DISPLAY");
    environment.szWaylandDisplay = getenv("WAYLAND_DISPLAY");
    environment.szQtPlatform = getenv("QT_QPA_PLATFORM");
    return environment;
}

EUiBackend UiChooseBackend(bool bHeadlessRequested, const SUiEnvironment& environment)
{
    if (bHeadlessRequested)
        return EUiBackend::Headless;
    if (!IsSet(environment.szDisplay) && !IsSet(environment.szWaylandDisplay) && !IsSet(environment.szQtPlatform))
        return EUiBackend::Headless;
    return EUiBackend::Desktop;
}

std::string UiQtPlatformRequest(const SUiEnvironment& environment)
{
    // A platform named by the user is Qt's to handle as it is.
    if (IsSet(environment.szQtPlatform))
        return std::string();
    // With the off-screen platform behind, a display that cannot be opened
    // leaves the program running instead of ending it in Qt's abort.
    if (IsSet(environment.szDisplay))
        return "xcb;offscreen";
    // Reached only without DISPLAY: if both are set, the request is "xcb;offscreen".
    if (IsSet(environment.szWaylandDisplay))
        return "wayland;offscreen";
    return std::string();
}

SUiBackendChoice UiStartBackend(bool bHeadlessRequested)
{
    // Later calls skip the block and return the first choice, whatever they pass in.
    std::call_once(g_chosen, [bHeadlessRequested] {
        const SUiEnvironment environment = UiReadEnvironment();
        g_choice.bHeadlessRequested = bHeadlessRequested;
        // Leaves out QT_QPA_PLATFORM: with only that set, the desktop can be chosen while this
        // stays false.
        g_choice.bDisplayPresent = IsSet(environment.szDisplay) || IsSet(environment.szWaylandDisplay);
        // The hooks and the queue come before the choice because the headless paths below return
        // early and need them too.
        PlatformSetReportHooks({&AnswerNoBox, &UiPostFatalQuit, nullptr});
        UiCreateThreadMessageQueue();
        if (UiChooseBackend(bHeadlessRequested, environment) != EUiBackend::Desktop)
            return;
        if (g_desktopFactory == nullptr) {
            LogAndPrint("A display is present, but this program has no desktop backend: running headless");
            return;
        }
        SUiDesktopStart start;
        start.platformRequest = UiQtPlatformRequest(environment);
        // Ownership passes to g_pDesktop until UiStopBackend deletes it.
        g_pDesktop = g_desktopFactory(start).release();
        if (g_pDesktop == nullptr) {
            LogAndPrint("The desktop backend did not start: running headless");
            return;
        }
        g_bPersonPresent.store(g_pDesktop->IsPersonPresent());
        // Stored after g_pDesktop is set, since a matching id is what lets UiBackendForThisThread
        // dereference the pointer.
        g_guiThreadID.store(PlatformGetCurrentThreadId());
        g_choice.backend = EUiBackend::Desktop;
    });
    return g_choice;
}

void UiStopBackend()
{
    // The id is compared first, so a foreign thread returns without reading the plain pointer.
    if (g_guiThreadID.load() != PlatformGetCurrentThreadId() || g_pDesktop == nullptr)
        return;
    // Cleared before the delete, so calls made during the backend's destruction already get the
    // headless one.
    g_guiThreadID.store(0);
    g_bPersonPresent.store(false);
    delete g_pDesktop;
    g_pDesktop = nullptr;
}

EUiBackend UiRunningBackend()
{
    return g_guiThreadID.load() != 0 ? EUiBackend::Desktop : EUiBackend::Headless;
}

bool UiIsHeadless()
{
    const int iForTests = g_personForTests.load();
    if (iForTests >= 0)
        return iForTests == 0;
    // Can be true while UiRunningBackend says Desktop, if the backend reported nobody present when
    // it started.
    return !g_bPersonPresent.load();
}

void UiSetPersonPresentForTests(int iPresent)
{
    g_personForTests.store(iPresent);
}

IUiBackend& UiBackendForThisThread()
{
    const uint32_t dwGuiThread = g_guiThreadID.load();
    if (dwGuiThread != 0 && dwGuiThread == PlatformGetCurrentThreadId())
        return *g_pDesktop;
    return Headless();
}
