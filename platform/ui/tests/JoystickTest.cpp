/*
 * Checks the joystick layer by feeding it axis and button events and comparing the messages that
 * reach a test window. Events come either as records through a FIFO or by direct injection. Each
 * test picks the source, captures the joystick for a window, pumps this thread's queue so the
 * window's handler can record posts, and releases the capture before the source is changed back.
 * Waiting is measured in real time while the fake clock stands still, which separates a slow
 * delivery from a post held back by the period.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/joystick.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/ui/Joystick.h"
#include "platform/ui/UiClock.h"
#include "platform/ui/tests/JoystickFifo.h"
#include "platform/ui/tests/UiTestWindow.h"

namespace {

// One recorded message. For a move, lParam packs x in the low word and y in the high word, and
// wParam holds the buttons that are down.
struct SJoystickPost {
    UINT uMsg;
    WPARAM wParam;
    LPARAM lParam;
};

// Pumps for the time given (real time; the layer's clock may stand still).
void PumpJoystickPosts(int milliseconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < until) {
        CUiTestWindows::Pump();
        // Sleeps until the queue is woken, but 5 ms at most, so the deadline is still checked when
        // no message comes.
        pollfd fd{UiCurrentThreadQueue(true)->WakeDescriptor(), POLLIN, 0};
        poll(&fd, 1, 5);
    }
    // Takes what arrived during the last wait, and makes a call with 0 milliseconds still pump
    // once.
    CUiTestWindows::Pump();
}

// Pumps until the count of posts is reached or the limit has passed.
void PumpUntil(const std::vector<SJoystickPost>& posts, size_t count, int limitMilliseconds)
{
    // The limit is only a ceiling for slow machines. A count of 0 returns at once, so a caller
    // expecting silence must pump for a while itself.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMilliseconds);
    while (posts.size() < count && std::chrono::steady_clock::now() < until)
        PumpJoystickPosts(5);
}

// The events are js_event values in the order time, value, type, number; the time is not passed on
// to the FIFO.
struct SJoystickCase {
    const char* szName;
    std::vector<js_event> events;
    std::vector<SJoystickPost> expected;
};

} // namespace

// Through a FIFO of js_event records, with threshold 2048, a 200 ms period
// and change-only reporting, as the camera dialog captures the stick. The
// clock stands still, so each post comes within the first period.
TEST(UiJoystick, FifoEventTable)
{
    // A raw 32767 is expected as 65535, -32767 as 0, and an untouched axis as 32768. So full right
    // gives x 65535 with y 32768, while 2000 stays under the threshold of 2048 and posts nothing.
    const SJoystickCase cases[] = {
        {"full right", {{0, 32767, JS_EVENT_AXIS, 0}}, {{MM_JOY1MOVE, 0, MAKELPARAM(65535, 32768)}}},
        {"full up with button 1", {{0, 1, JS_EVENT_BUTTON, 0}, {0, -32767, JS_EVENT_AXIS, 1}}, {{MM_JOY1MOVE, JOY_BUTTON1, MAKELPARAM(32768, 0)}}},
        {"below the threshold", {{0, 2000, JS_EVENT_AXIS, 0}, {0, -2000, JS_EVENT_AXIS, 1}}, {}},
        {"a z move", {{0, -32767, JS_EVENT_AXIS, 2}}, {{MM_JOY1ZMOVE, 0, 0}}},
        {"the device's first state", {{0, 32767, JS_EVENT_AXIS | JS_EVENT_INIT, 0}}, {{MM_JOY1MOVE, 0, MAKELPARAM(65535, 32768)}}},
    };
    for (const SJoystickCase& c : cases) {
        SCOPED_TRACE(c.szName);
        CJoystickFakeClock clock;
        CJoystickFifo fifo;
        CUiTestWindows windows;
        std::vector<SJoystickPost> posts;
        const HWND hWnd = windows.Create([&](HWND, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT*) {
            if (uMsg == MM_JOY1MOVE || uMsg == MM_JOY1ZMOVE)
                posts.push_back({uMsg, wParam, lParam});
            return false;
        });
        UiSetJoystickDevicePath(JOYSTICKID1, fifo.Path());
        JOYINFO info;
        // Before any event the position can already be read, and it is the centre.
        ASSERT_EQ(joyGetPos(JOYSTICKID1, &info), JOYERR_NOERROR);
        EXPECT_EQ(info.wXpos, 32768u);
        ASSERT_EQ(joySetThreshold(JOYSTICKID1, 2048), JOYERR_NOERROR);
        ASSERT_EQ(joySetCapture(hWnd, JOYSTICKID1, 200, true), JOYERR_NOERROR);
        // A joystick that is already captured refuses a second capture, even for the same window.
        EXPECT_EQ(joySetCapture(hWnd, JOYSTICKID1, 200, true), JOYERR_NOCANDO);
        for (const js_event& event : c.events)
            fifo.Send(event.type, event.number, event.value);
        PumpUntil(posts, c.expected.size(), 10000);
        // 300 ms is longer than the 200 ms period, so a repeat paced by real time would show up
        // here.
        PumpJoystickPosts(300);  // and nothing more comes
        ASSERT_EQ(posts.size(), c.expected.size());
        for (size_t i = 0; i < posts.size(); ++i) {
            EXPECT_EQ(posts[i].uMsg, c.expected[i].uMsg) << i;
            EXPECT_EQ(posts[i].wParam, c.expected[i].wParam) << i;
            EXPECT_EQ(posts[i].lParam, c.expected[i].lParam) << i;
        }
        ASSERT_EQ(joyReleaseCapture(JOYSTICKID1), JOYERR_NOERROR);
        // After a release, nothing more is posted.
        fifo.Send(JS_EVENT_AXIS, 0, -32767);
        // Both x and z are moved, one for each kind of message the handler records.
        fifo.Send(JS_EVENT_AXIS, 2, 32767);
        // Posts are added only while this thread pumps, so the count cannot change between the
        // sends and this line.
        const size_t before = posts.size();
        PumpJoystickPosts(300);
        EXPECT_EQ(posts.size(), before);
        // Comes before the end of the round, where the FIFO's destructor removes the path.
        UiSetJoystickDevicePath(JOYSTICKID1, "");
    }
}

// A second move within the period waits for the period's end on the clock.
TEST(UiJoystick, OnePostPerPeriod)
{
    CJoystickFakeClock clock;
    CJoystickFifo fifo;
    CUiTestWindows windows;
    std::vector<SJoystickPost> posts;
    const HWND hWnd = windows.Create([&](HWND, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT*) {
        if (uMsg == MM_JOY1MOVE)
            posts.push_back({uMsg, wParam, lParam});
        return false;
    });
    UiSetJoystickDevicePath(JOYSTICKID1, fifo.Path());
    joySetThreshold(JOYSTICKID1, 2048);
    ASSERT_EQ(joySetCapture(hWnd, JOYSTICKID1, 200, true), JOYERR_NOERROR);
    fifo.Send(JS_EVENT_AXIS, 0, 32767);
    PumpUntil(posts, 1, 10000);
    ASSERT_EQ(posts.size(), 1u);
    fifo.Send(JS_EVENT_AXIS, 0, -32767);
    // More real time than the period passes, yet the fake clock still reads 5000, so the second
    // move must be held.
    PumpJoystickPosts(300);
    EXPECT_EQ(posts.size(), 1u) << "the period has not passed on the clock";
    // Moves the clock from 5000 to 5200, exactly one period on, which is enough to let the held
    // move out.
    clock.Advance(200);
    PumpUntil(posts, 2, 10000);
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[1].lParam, MAKELPARAM(0, 32768));
    ASSERT_EQ(joyReleaseCapture(JOYSTICKID1), JOYERR_NOERROR);
    UiSetJoystickDevicePath(JOYSTICKID1, "");
}

TEST(UiJoystick, UnpluggedAndInjected)
{
    CUiTestWindows windows;
    const HWND hWnd = windows.Create([](HWND, UINT, WPARAM, LPARAM, LRESULT*) { return false; });
    UiSetJoystickDevicePath(JOYSTICKID1, "/nonexistent/js0");
    JOYINFO info;
    EXPECT_EQ(joyGetPos(JOYSTICKID1, &info), JOYERR_UNPLUGGED);
    EXPECT_EQ(joySetCapture(hWnd, JOYSTICKID1, 200, true), JOYERR_UNPLUGGED);
    // Ids start at 0, so the number of devices is the first id out of range: a bad parameter, not
    // an unplugged stick.
    EXPECT_EQ(joyGetPos(joyGetNumDevs(), &info), JOYERR_PARMS);
    // The missing window is reported ahead of the missing device.
    EXPECT_EQ(joySetCapture(nullptr, JOYSTICKID1, 200, true), JOYERR_PARMS);

    CJoystickFakeClock clock;
    std::vector<SJoystickPost> posts;
    const HWND hDialog = windows.Create([&](HWND, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT*) {
        if (uMsg == MM_JOY1MOVE || uMsg == MM_JOY1ZMOVE)
            posts.push_back({uMsg, wParam, lParam});
        return false;
    });
    // The path still names a file that does not exist; injection takes its place, so the same
    // query now succeeds.
    UiUseInjectedJoystick(JOYSTICKID1, true);
    ASSERT_EQ(joyGetPos(JOYSTICKID1, &info), JOYERR_NOERROR);
    joySetThreshold(JOYSTICKID1, 2048);
    ASSERT_EQ(joySetCapture(hDialog, JOYSTICKID1, 200, true), JOYERR_NOERROR);
    ASSERT_TRUE(UiInjectJoystickEvent(JOYSTICKID1, JS_EVENT_AXIS, 0, 32767));
    PumpUntil(posts, 1, 10000);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].uMsg, MM_JOY1MOVE);
    EXPECT_EQ(posts[0].lParam, MAKELPARAM(65535, 32768));
    // The position read directly must agree with the one posted.
    ASSERT_EQ(joyGetPos(JOYSTICKID1, &info), JOYERR_NOERROR);
    EXPECT_EQ(info.wXpos, 65535u);
    ASSERT_EQ(joyReleaseCapture(JOYSTICKID1), JOYERR_NOERROR);
    UiUseInjectedJoystick(JOYSTICKID1, false);
    UiSetJoystickDevicePath(JOYSTICKID1, "");
}

// Capture and release race against a dialog that goes: the release joins
// the reader, so nothing reaches the destroyed window.
TEST(UiJoystickStress, CaptureReleaseWhileInjecting)
{
    CUiTestWindows windows;
    UiUseInjectedJoystick(JOYSTICKID2, true);
    std::atomic<bool> bStop{false};
    std::thread injector([&] {
        // The sign flips and the size grows by 4000: 0, -4000, 8000, -12000 and so on to 32000.
        // The next, -36000, wraps to 29536, and from there the two alternate, so the axis keeps
        // changing.
        for (int16_t value = 0; !bStop; value = static_cast<int16_t>(-value + (value >= 0 ? -4000 : 4000)))
            UiInjectJoystickEvent(JOYSTICKID2, JS_EVENT_AXIS, 0, value);
    });
    int delivered = 0;
    for (int round = 0; round < 200; ++round) {
        bool bAlive = true;
        const HWND hWnd = windows.Create([&](HWND, UINT uMsg, WPARAM, LPARAM, LRESULT*) {
            if (uMsg == MM_JOY1MOVE) {
                EXPECT_TRUE(bAlive);
                ++delivered;
            }
            return false;
        });
        // With change-only reporting off, posts do not depend on a move passing the threshold.
        ASSERT_EQ(joySetCapture(hWnd, JOYSTICKID2, 10, false), JOYERR_NOERROR);
        // Pumps for 0, 1 or 2 ms in turn, so the release meets the reader at different moments.
        PumpJoystickPosts(round % 3);
        ASSERT_EQ(joyReleaseCapture(JOYSTICKID2), JOYERR_NOERROR);
        // Cleared before the window goes, so a post handled during the destruction or the pump
        // after it fails the check in the handler.
        bAlive = false;
        DestroyWindow(hWnd);
        CUiTestWindows::Pump();
    }
    // The thread is stopped and joined while injection is still on, so it never injects into a
    // joystick switched back.
    bStop = true;
    injector.join();
    UiUseInjectedJoystick(JOYSTICKID2, false);
    // The handler's check runs only on a delivery; without one the rounds would prove nothing.
    EXPECT_GT(delivered, 0);
}
