/*
 * Answers joystick position queries and, during a capture, runs a thread for that joystick which
 * turns its events into posted window messages. Fixed records, each behind its own mutex, hold the
 * shared state; axes stay raw there and are mapped only when reported. Events come from an opened
 * device or from injected calls, and both pass through ApplyEvent. A release must signal the
 * reader, let go of the mutex and join the thread before it closes the descriptors still open.
 */
#include "platform/ui/Joystick.h"

#include <fcntl.h>
#include <linux/joystick.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/Mutex.h"
#include "platform/Thread.h"
#include "platform/ui/UiClock.h"
#include "platform/ui/Window.h"

namespace {

constexpr UINT kJoystickCount = 16;
constexpr UINT kJoystickMinPeriod = 10;
constexpr UINT kJoystickMaxPeriod = 1000;
constexpr int kJoystickAxes = 3;
constexpr UINT kJoystickCentre = 32768;

struct SJoystickAxes {
    int32_t raw[kJoystickAxes] = {};
    UINT buttons = 0;
};

// The mutex guards what callers and the reader both change. hWnd and iWakeFd are set before the
// reader starts and cleared only after it is joined.
struct SJoystick {
    CPlatformMutex mutex;
    std::string path;
    bool bInjected = false;
    UINT uThreshold = 0;
    SJoystickAxes axes;
    // The capture.
    bool bCaptured = false;
    HWND hWnd = nullptr;
    UINT uPeriod = kJoystickMinPeriod;
    bool bChanged = true;
    bool bStop = false;
    int iDeviceFd = -1;
    int iWakeFd = -1;
    SPlatformThreadHandle reader;
    // Whether this capture has posted yet; until it has, lastPostAt is not consulted and no period
    // is waited out.
    bool bPosted = false;
    uint64_t lastPostAt = 0;
    UINT lastX = kJoystickCentre;
    UINT lastY = kJoystickCentre;
    UINT lastZ = kJoystickCentre;
};

class CJoystickLock {
public:
    explicit CJoystickLock(CPlatformMutex& mutex) : m_mutex(mutex) { m_mutex.Lock(); }
    ~CJoystickLock() { m_mutex.Unlock(); }
    CJoystickLock(const CJoystickLock&) = delete;
    CJoystickLock& operator=(const CJoystickLock&) = delete;

private:
    CPlatformMutex& m_mutex;
};

// Null for an id of 16 or more. The array is never freed, so a record's address stays valid for a
// reader thread that holds it.
SJoystick* Joystick(UINT uJoyID)
{
    static auto* pJoysticks = new SJoystick[kJoystickCount];
    return uJoyID < kJoystickCount ? &pJoysticks[uJoyID] : nullptr;
}

std::string DevicePathLocked(const SJoystick& joystick, UINT uJoyID)
{
    return joystick.path.empty() ? "/dev/input/js" + std::to_string(uJoyID) : joystick.path;
}

// -32767..32767 to 0..65535, rounded, so the centre is 32768.
UINT MapAxis(int32_t raw)
{
    // A raw -32768 is clamped to -32767 and maps to 0. The sum needs 64 bits: for 32767 it is
    // 65534 * 65535 + 32767, beyond 32 bits, and the division gives 65535.
    const int64_t clamped = std::clamp<int64_t>(raw, -32767, 32767);
    return static_cast<UINT>(((clamped + 32767) * 65535 + 32767) / 65534);
}

void ApplyEvent(SJoystickAxes* pAxes, uint8_t type, uint8_t number, int16_t value)
{
    // The device marks the state it reports on opening with JS_EVENT_INIT; with the bit masked
    // off, those records set axes and buttons like later ones. Axes from number 3 and buttons from
    // number 4 are ignored.
    type &= static_cast<uint8_t>(~JS_EVENT_INIT);
    if (type == JS_EVENT_AXIS && number < kJoystickAxes) {
        pAxes->raw[number] = value;
    } else if (type == JS_EVENT_BUTTON && number < 4) {
        const UINT bit = 1u << number;
        pAxes->buttons = value != 0 ? (pAxes->buttons | bit) : (pAxes->buttons & ~bit);
    }
}

// Reads every whole record waiting; false when the device has gone.
bool ReadEvents(int iFd, SJoystickAxes* pAxes, CPlatformMutex* pMutex)
{
    js_event events[64];
    for (;;) {
        const ssize_t got = read(iFd, events, sizeof(events));
        // On a non-blocking descriptor EAGAIN only means that nothing is waiting, so the device
        // still counts as present.
        if (got < 0)
            return errno == EAGAIN || errno == EINTR;
        if (got == 0)
            return false;
        // The reader passes the mutex, so it is held while records are applied but not during the
        // read. joyGetPos passes null because it already holds it.
        if (pMutex != nullptr)
            pMutex->Lock();
        for (size_t i = 0; i < static_cast<size_t>(got) / sizeof(js_event); ++i)
            ApplyEvent(pAxes, events[i].type, events[i].number, events[i].value);
        if (pMutex != nullptr)
            pMutex->Unlock();
        // A part record left by a writer is dropped with the rest of its read.
        if (static_cast<size_t>(got) < sizeof(events))
            return true;
    }
}

UINT Distance(UINT a, UINT b)
{
    return a > b ? a - b : b - a;
}

// Under the joystick's mutex: the posts now due, and the milliseconds to
// the next look (-1: none needed).
int PostDueLocked(SJoystick& joystick)
{
    const uint64_t now = UiNowMilliseconds();
    // With a period of 50, a post at 1000 and a look at 1020, this returns 30 and posts nothing;
    // moves in between merge into the next report.
    if (joystick.bPosted && now - joystick.lastPostAt < joystick.uPeriod)
        return static_cast<int>(joystick.uPeriod - (now - joystick.lastPostAt));
    const UINT x = MapAxis(joystick.axes.raw[0]);
    const UINT y = MapAxis(joystick.axes.raw[1]);
    const UINT z = MapAxis(joystick.axes.raw[2]);
    const UINT threshold = joystick.uThreshold;
    bool bPosted = false;
    // With a threshold of 100 and lastX at 32768, an x of 32868 stays quiet and 32869 posts. The
    // last values change only on a post, so a slow drift adds up until it passes the threshold.
    if (!joystick.bChanged || Distance(x, joystick.lastX) > threshold || Distance(y, joystick.lastY) > threshold) {
        PostMessage(joystick.hWnd, MM_JOY1MOVE, joystick.axes.buttons, MAKELPARAM(static_cast<int32_t>(x), static_cast<int32_t>(y)));
        joystick.lastX = x;
        joystick.lastY = y;
        bPosted = true;
    }
    if (!joystick.bChanged || Distance(z, joystick.lastZ) > threshold) {
        PostMessage(joystick.hWnd, MM_JOY1ZMOVE, joystick.axes.buttons, static_cast<LPARAM>(z));
        joystick.lastZ = z;
        bPosted = true;
    }
    if (bPosted) {
        joystick.bPosted = true;
        joystick.lastPostAt = now;
    }
    // Change-only reporting looks again at the next period, as does the
    // report of every period.
    return static_cast<int>(joystick.uPeriod);
}

// Each turn posts what is due under the mutex, then sleeps in poll without it until the next look,
// a device event or a wake. bStop is checked first, so nothing is posted once a release has set
// it.
int JoystickReader(void* pArgument)
{
    PlatformSetCurrentThreadName("Joystick");
    SJoystick& joystick = *static_cast<SJoystick*>(pArgument);
    for (;;) {
        int iDeviceFd = -1;
        int timeout = 0;
        {
            CJoystickLock lock(joystick.mutex);
            if (joystick.bStop)
                return 0;
            timeout = PostDueLocked(joystick);
            iDeviceFd = joystick.iDeviceFd;
        }
        // After the device is lost its descriptor is -1 and only the wake descriptor is polled;
        // the thread lives on until the release.
        pollfd fds[2] = {{joystick.iWakeFd, POLLIN, 0}, {iDeviceFd, POLLIN, 0}};
        poll(fds, iDeviceFd >= 0 ? 2 : 1, timeout);
        // Reading sets the eventfd's counter back to zero; left unread, it would make each later
        // poll return at once.
        if (fds[0].revents & POLLIN) {
            uint64_t value = 0;
            [[maybe_unused]] const ssize_t got = read(joystick.iWakeFd, &value, sizeof(value));
        }
        if (iDeviceFd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            // The reader alone changes the descriptor while captured.
            if (!ReadEvents(iDeviceFd, &joystick.axes, &joystick.mutex)) {
                CJoystickLock lock(joystick.mutex);
                close(joystick.iDeviceFd);
                joystick.iDeviceFd = -1;
            }
        }
    }
}

// Wakes that come before the reader's next read add up in the counter and are taken as one.
// iWakeFd must be open, so callers hold the mutex and check bCaptured first.
void WakeReader(const SJoystick& joystick)
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(joystick.iWakeFd, &one, sizeof(one));
}

} // namespace

UINT joyGetNumDevs()
{
    return kJoystickCount;
}

MMRESULT joyGetPos(UINT uJoyID, JOYINFO* pInfo)
{
    SJoystick* pJoystick = Joystick(uJoyID);
    if (pJoystick == nullptr || pInfo == nullptr)
        return JOYERR_PARMS;
    SJoystickAxes axes;
    {
        CJoystickLock lock(pJoystick->mutex);
        // During a capture the reader keeps the axes current, and an injected joystick has no
        // device, so the stored values are the answer in both cases.
        if (pJoystick->bCaptured || pJoystick->bInjected) {
            axes = pJoystick->axes;
        } else {
            const int iFd = open(DevicePathLocked(*pJoystick, uJoyID).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (iFd < 0)
                return JOYERR_UNPLUGGED;
            // The device tells its state at once on opening.
            ReadEvents(iFd, &pJoystick->axes, nullptr);
            close(iFd);
            axes = pJoystick->axes;
        }
    }
    pInfo->wXpos = MapAxis(axes.raw[0]);
    pInfo->wYpos = MapAxis(axes.raw[1]);
    pInfo->wZpos = MapAxis(axes.raw[2]);
    pInfo->wButtons = axes.buttons;
    return JOYERR_NOERROR;
}

MMRESULT joySetThreshold(UINT uJoyID, UINT uThreshold)
{
    SJoystick* pJoystick = Joystick(uJoyID);
    if (pJoystick == nullptr)
        return JOYERR_PARMS;
    CJoystickLock lock(pJoystick->mutex);
    pJoystick->uThreshold = uThreshold;
    return JOYERR_NOERROR;
}

// Opens the descriptors before it touches the record, so a failure there leaves the record as it
// was. An injected joystick gets no device descriptor, only the wake one.
MMRESULT joySetCapture(HWND hWnd, UINT uJoyID, UINT uPeriod, bool fChanged)
{
    SJoystick* pJoystick = Joystick(uJoyID);
    if (pJoystick == nullptr || !IsWindow(hWnd))
        return JOYERR_PARMS;
    CJoystickLock lock(pJoystick->mutex);
    if (pJoystick->bCaptured)
        return JOYERR_NOCANDO;
    int iDeviceFd = -1;
    if (!pJoystick->bInjected) {
        iDeviceFd = open(DevicePathLocked(*pJoystick, uJoyID).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (iDeviceFd < 0)
            return JOYERR_UNPLUGGED;
    }
    const int iWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (iWakeFd < 0) {
        if (iDeviceFd >= 0)
            close(iDeviceFd);
        return JOYERR_NOCANDO;
    }
    pJoystick->hWnd = hWnd;
    pJoystick->uPeriod = std::clamp(uPeriod, kJoystickMinPeriod, kJoystickMaxPeriod);
    pJoystick->bChanged = fChanged;
    pJoystick->bStop = false;
    pJoystick->bPosted = false;
    // Change-only reporting measures its first move from the centre, so a stick at rest there
    // posts nothing when the capture starts.
    pJoystick->lastX = pJoystick->lastY = pJoystick->lastZ = kJoystickCentre;
    pJoystick->iDeviceFd = iDeviceFd;
    pJoystick->iWakeFd = iWakeFd;
    // The mutex is still held here, so the new reader waits at its first lock until bCaptured is
    // set and this call returns.
    if (PlatformStartThread(0, &JoystickReader, pJoystick, &pJoystick->reader) != 0) {
        if (iDeviceFd >= 0)
            close(iDeviceFd);
        close(iWakeFd);
        pJoystick->iDeviceFd = pJoystick->iWakeFd = -1;
        return JOYERR_NOCANDO;
    }
    pJoystick->bCaptured = true;
    return JOYERR_NOERROR;
}

MMRESULT joyReleaseCapture(UINT uJoyID)
{
    SJoystick* pJoystick = Joystick(uJoyID);
    if (pJoystick == nullptr)
        return JOYERR_PARMS;
    pJoystick->mutex.Lock();
    if (!pJoystick->bCaptured) {
        pJoystick->mutex.Unlock();
        return JOYERR_NOERROR;
    }
    pJoystick->bStop = true;
    WakeReader(*pJoystick);
    // The reader needs the mutex to see bStop; joining while holding it would leave both threads
    // waiting for ever.
    pJoystick->mutex.Unlock();
    PlatformJoinThread(&pJoystick->reader, nullptr);
    CJoystickLock lock(pJoystick->mutex);
    if (pJoystick->iDeviceFd >= 0)
        close(pJoystick->iDeviceFd);
    close(pJoystick->iWakeFd);
    pJoystick->iDeviceFd = pJoystick->iWakeFd = -1;
    pJoystick->bCaptured = false;
    pJoystick->hWnd = nullptr;
    return JOYERR_NOERROR;
}

// The path counts from the next open; a running capture keeps its descriptor. An empty path
// selects /dev/input/js<N> again.
void UiSetJoystickDevicePath(UINT uJoyID, const std::string& path)
{
    if (SJoystick* pJoystick = Joystick(uJoyID)) {
        CJoystickLock lock(pJoystick->mutex);
        pJoystick->path = path;
        pJoystick->axes = SJoystickAxes{};
    }
}

void UiUseInjectedJoystick(UINT uJoyID, bool bInjected)
{
    if (SJoystick* pJoystick = Joystick(uJoyID)) {
        CJoystickLock lock(pJoystick->mutex);
        pJoystick->bInjected = bInjected;
        pJoystick->axes = SJoystickAxes{};
    }
}

bool UiInjectJoystickEvent(UINT uJoyID, uint8_t type, uint8_t number, int16_t value)
{
    SJoystick* pJoystick = Joystick(uJoyID);
    if (pJoystick == nullptr)
        return false;
    CJoystickLock lock(pJoystick->mutex);
    if (!pJoystick->bInjected)
        return false;
    // The wake makes the reader look at once, yet the period still holds: an event that comes too
    // early only shortens its sleep to the time left.
    ApplyEvent(&pJoystick->axes, type, number, value);
    if (pJoystick->bCaptured)
        WakeReader(*pJoystick);
    return true;
}
