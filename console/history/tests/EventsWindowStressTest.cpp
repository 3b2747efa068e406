// The events window and pane on the GUI thread while the relay core's
// thread logs into the live history, clears it and crosses day switches:
// rows are read call by call, and stale ones name nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "console/history/tests/EventsWindowTestSupport.h"

namespace events_window_stress_test {

using namespace events_window_support;
using EventsWindowStress = EventsWindowFixture;

TEST_F(EventsWindowStress, RowsStayWithTheirEntriesWhileTheRelayThreadLogsTenThousandEvents)
{
    SwitchFilesByDay();
    OpenOnlineWithThree();
    CEventsHistoryView pane;
    const HWND hPane = CreateWindowEx(0, WC_LISTVIEW, L"", WS_CHILD | WS_VISIBLE | LVS_REPORT, 0, 0, 700, 300,
                                      m_monitor.GetMainWindow(), CEventsHistoryView::kListID, nullptr);
    ASSERT_NE(hPane, nullptr);
    pane.SetList(hPane);
    pane.SetEventsHistory(&m_live);
    pane.SetUserMonitor(&m_monitor);
    pane.InitColumns();
    pane.AddAllEvents();

    constexpr int kEvents = 10000;
    std::atomic<bool> bDone{false};
    std::thread relay([&] {
        for (int i = 0; i < kEvents; ++i) {
            bool bSwitched = false;
            CSteppedClock::Step();
            if (i % 2500 == 1249)
                CSteppedClock::NextDay();
            m_live.LogEvent(Event(i % 3 == 0 ? m_iAlarm : m_iPlain, 7 + i % 3, i), true, bSwitched);
            if (i % 1000 == 999)
                m_live.Clear();
        }
        bDone = true;
    });
    int iRounds = 0;
    while (!bDone.load() || iRounds < 5) {
        m_dialog.AddLatestEvents();
        const int32_t iCount = m_live.GetCount();
        if (iCount > 0)
            pane.AddEventRecord(iCount - 1, 0);
        if (iRounds % 7 == 0)
            pane.OnColumnClick(iRounds % 5);
        SelectRow(List(), 0);
        DoubleClickAt(m_dialog.GetWindow(), List(), RowPoint(0));
        POINT point = RowPoint(1);
        ClientToScreen(hPane, &point);
        UiSetMessagePos(point);
        pane.OnItemDoubleClick();
        ++iRounds;
    }
    relay.join();
    // Every replay named a device of the log, at a time of its day.
    for (const std::string& call : m_monitor.Calls()) {
        if (call.rfind("RequestAbstractMediaPlayback ", 0) != 0)
            continue;
        const int iDevice = std::stoi(call.substr(29));
        EXPECT_TRUE(iDevice >= 7 && iDevice <= 9) << call;
    }
    // After the last event the window shows the history as it stands.
    m_dialog.AddLatestEvents();
    int iAlarms = 0;
    for (int32_t i = 0; i < m_live.GetCount(); ++i)
        iAlarms += m_live.IsEntryAlarm(i) ? 1 : 0;
    EXPECT_EQ(RowCount(List()), iAlarms);
    DestroyWindow(hPane);
}

}  // namespace events_window_stress_test
