#include "platform/ui/UiBackend.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/ReportHooks.h"
#include "platform/ui/Responder.h"
#include "platform/ui/ThreadMessageQueue.h"

namespace {

SUiBackendChoice g_choice;
std::once_flag g_chosen;

bool IsSet(const char* szName)
{
    const char* szValue = getenv(szName);
    return szValue != nullptr && *szValue != '\0';
}

// The platform's headless answer: no box, so no mail link is opened.
int AnswerNoBox(const char*, const char*)
{
    return kReportAnswerNo;
}

} // namespace

SUiBackendChoice UiStartBackend(bool bHeadlessRequested)
{
    std::call_once(g_chosen, [bHeadlessRequested] {
        g_choice.bHeadlessRequested = bHeadlessRequested;
        g_choice.bDisplayPresent = IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY");
        PlatformSetReportHooks({&AnswerNoBox, &UiPostFatalQuit, nullptr});
        UiCreateThreadMessageQueue();
        if (g_choice.bDisplayPresent && !bHeadlessRequested) {
            static const char kLine[] = "A display is present, but no desktop backend exists: running headless\n";
            UiLog(kUiAnswerLogLevel, std::wstring(kLine, kLine + sizeof(kLine) - 2));
            (void)!write(STDERR_FILENO, kLine, sizeof(kLine) - 1);
        }
    });
    return g_choice;
}

bool UiIsHeadless()
{
    // The only backend so far; a desktop one will be chosen in the start.
    return true;
}
