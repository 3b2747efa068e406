#include "platform/ui/HeadlessBackend.h"

#include <poll.h>

#include "platform/ui/ThreadMessageQueue.h"

void UiPollWait(int iWakeFd, int iSignalFd, int iTimeoutMs)
{
    pollfd fds[2] = {{iWakeFd, POLLIN, 0}, {iSignalFd, POLLIN, 0}};
    poll(fds, iSignalFd >= 0 ? 2 : 1, iTimeoutMs);
}

void CHeadlessBackend::Wait(CThreadMessageQueue& queue, int iSignalFd, int iTimeoutMs)
{
    UiPollWait(queue.WakeDescriptor(), iSignalFd, iTimeoutMs);
}

RECT CHeadlessBackend::WorkArea() const
{
    // A fixed desktop, so that layouts are the same on every machine.
    return RECT{0, 0, 1920, 1080};
}
