/*
 * Checks when window timers tick, in what order against other messages, and what stops them. Most
 * tests install a fake clock, move it by hand and then take messages, so due times are exact and
 * no test waits; the last one runs on the real clock. Ticks are observed as WM_TIMER, either in a
 * window's handler or straight from the queue.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <vector>

#include "platform/ui/MessageLoop.h"
#include "platform/ui/UiClock.h"
#include "platform/ui/tests/UiTestWindow.h"

namespace {

// Installs itself as the clock for its lifetime. The tests declare it before the windows, so the
// windows and their timers are gone before it is uninstalled.
class CFakeUiClock : public IUiClock {
public:
    CFakeUiClock() { UiSetClock(this); }
    ~CFakeUiClock() override { UiSetClock(nullptr); }
    uint64_t NowMilliseconds() override { return m_now.load(); }
    void Set(uint64_t now) { m_now = now; }

private:
    std::atomic<uint64_t> m_now{0};
};

struct STimerAction {
    // Compared for equality with the stepped time, so it must be a multiple of the case's step or
    // the action is not run.
    uint64_t at;
    UINT_PTR uID;
    UINT uElapse;  // 0 kills the timer
};

struct STimerExpectation {
    UINT_PTR uID;
    int iTicks;
    uint64_t firstTickAt;  // 0 when there is none
};

struct STimerCase {
    const char* szName;
    std::vector<STimerAction> actions;
    uint64_t step;
    uint64_t end;
    std::vector<STimerExpectation> expected;
};

} // namespace

TEST(UiTimer, FakeClockTable)
{
    // Setting a timer again restarts it: set at 0 and again at 50, the 100 ms timer first ticks at
    // 150, and its next tick at 250 lies past the end of 200. In the stall the clock jumps from 0
    // to 5000, and the 50 periods missed give one tick, not 50.
    const STimerCase cases[] = {
        {"3000 ms and 300 ms timers over 9 s", {{0, 4321, 3000}, {0, 4322, 300}}, 10, 9000, {{4321, 3, 3000}, {4322, 30, 300}}},
        {"a 100 ms timer set again at 50 ms", {{0, 4323, 100}, {50, 4323, 100}}, 10, 200, {{4323, 1, 150}}},
        {"a kill before the due time", {{0, 4323, 100}, {90, 4323, 0}}, 10, 1000, {{4323, 0, 0}}},
        {"a 5 s stall", {{0, 7, 100}}, 5000, 5000, {{7, 1, 5000}}},
    };
    for (const STimerCase& c : cases) {
        SCOPED_TRACE(c.szName);
        CFakeUiClock clock;
        CUiTestWindows windows;
        std::map<UINT_PTR, std::vector<uint64_t>> ticks;
        const HWND hWnd = windows.Create([&](HWND, UINT uMsg, WPARAM wParam, LPARAM, LRESULT*) {
            if (uMsg == WM_TIMER)
                ticks[wParam].push_back(clock.NowMilliseconds());
            return uMsg == WM_TIMER;
        });
        for (uint64_t now = 0; now <= c.end; now += c.step) {
            // Clock first, then actions, then messages: a tick is recorded with the time it came
            // due, and a kill takes effect before that step's messages are taken.
            clock.Set(now);
            for (const STimerAction& action : c.actions) {
                if (action.at != now)
                    continue;
                if (action.uElapse == 0)
                    EXPECT_TRUE(KillTimer(hWnd, action.uID));
                else
                    EXPECT_NE(SetTimer(hWnd, action.uID, action.uElapse), 0u);
            }
            CUiTestWindows::Pump();
        }
        for (const STimerExpectation& e : c.expected) {
            EXPECT_EQ(static_cast<int>(ticks[e.uID].size()), e.iTicks) << "timer " << e.uID;
            if (e.firstTickAt != 0 && !ticks[e.uID].empty()) {
                EXPECT_EQ(ticks[e.uID].front(), e.firstTickAt) << "timer " << e.uID;
            }
        }
    }
}

TEST(UiTimer, TimerTicksComeAfterPostedMessages)
{
    CFakeUiClock clock;
    CUiTestWindows windows;
    std::vector<UINT> order;
    const HWND hWnd = windows.Create([&](HWND, UINT uMsg, WPARAM, LPARAM, LRESULT*) {
        if (uMsg == WM_TIMER || uMsg == WM_USER + 1)
            order.push_back(uMsg);
        return false;
    });
    SetTimer(hWnd, 1, 100);
    // The tick is already due when the two messages are posted, yet it is delivered after them.
    clock.Set(100);
    PostMessage(hWnd, WM_USER + 1, 0, 0);
    PostMessage(hWnd, WM_USER + 1, 0, 0);
    CUiTestWindows::Pump();
    EXPECT_EQ(order, (std::vector<UINT>{WM_USER + 1, WM_USER + 1, WM_TIMER}));
}

TEST(UiTimer, KillDropsATickAlreadyTakenAndDestroyEndsTheTimers)
{
    CFakeUiClock clock;
    CUiTestWindows windows;
    int iTicks = 0;
    const HWND hWnd = windows.Create([&](HWND, UINT uMsg, WPARAM, LPARAM, LRESULT*) {
        iTicks += uMsg == WM_TIMER;
        return false;
    });
    SetTimer(hWnd, 1, 100);
    clock.Set(100);
    MSG msg;
    // Takes the tick out of the queue without dispatching it, so the kill below comes between the
    // two.
    ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    ASSERT_EQ(msg.message, WM_TIMER);
    KillTimer(hWnd, 1);
    DispatchMessage(&msg);
    EXPECT_EQ(iTicks, 0);

    SetTimer(hWnd, 2, 100);
    DestroyWindow(hWnd);
    // Timer 2 was set at 100 and due at 200, so at 1000 it would have ticked had the window lived.
    clock.Set(1000);
    EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(SetTimer(hWnd, 3, 100), 0u);
}

TEST(UiTimer, OnTheRealClockA100MsTimerNeverFiresEarly)
{
    CUiTestWindows windows;
    const HWND hWnd = windows.Create(nullptr);
    for (int i = 0; i < 3; ++i) {
        // Read before the timer is set, so the measured time cannot come out shorter than the real
        // wait. Later rounds set the same timer again, which must start a full interval.
        const auto start = std::chrono::steady_clock::now();
        SetTimer(hWnd, 1, 100);
        MSG msg;
        ASSERT_TRUE(GetMessage(&msg, nullptr, 0, 0));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(msg.message, WM_TIMER);
        EXPECT_GE(elapsed, std::chrono::milliseconds(100));
    }
}
