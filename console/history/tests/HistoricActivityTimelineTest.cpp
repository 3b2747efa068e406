// The historic activity window's layout, time-to-pixel mapping, divisions,
// zoom and paging, and what a click on the timeline sends, on the headless
// backend.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/history/tests/HistoricActivityTestSupport.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Window.h"

namespace historic_activity_timeline_test {

using namespace historic_activity_support;

// Checks the timeline's arithmetic on a window that is never painted: where controls and rows
// stand, which x a time gets, which hours a page shows and which recording a click plays. Resize
// fixes the client size that the expected pixels depend on, Choose sets the zoom, and Scroll and
// Click send the messages a user's action would cause. Results are read from the window's getters
// or from the commands left in the fake main frame. The zoom has to be chosen before scrolling,
// because it decides how many pages there are.
class HistoricActivityTimeline : public CActivityWindowFixture {
protected:
    void Resize(int iWidth, int iHeight)
    {
        MoveWindow(m_hWnd, 0, 0, iWidth, iHeight, false);
        // Recomputes the layout directly, so the getters are right at once and no messages need
        // pumping.
        m_window.UpdateTimelineGeometry();
    }
    void Scroll(UINT uCode, uint32_t uPosition = 0)
    {
        const HWND hScroll = GetDlgItem(m_hWnd, CHistoricActivityWindow::kScrollBarID);
        // A scroll bar control reports to its parent like this: the code in the low word, the
        // thumb's position in the high word and the bar's handle in lParam.
        SendMessage(m_hWnd, WM_HSCROLL, MAKEWPARAM(uCode, uPosition), reinterpret_cast<LPARAM>(hScroll));
    }
    // "start-end" of the view, in hours.
    std::string View() const
    {
        // The end of a whole day reads 24 and not 0, so a full view is "0-24".
        return std::to_string(m_window.GetViewStart().hour) + "-" + std::to_string(m_window.GetViewEnd().hour);
    }
    int ScrollPosition() const
    {
        return GetScrollPos(GetDlgItem(m_hWnd, CHistoricActivityWindow::kScrollBarID), SB_CTL);
    }
    void Click(int x, int y) { SendMessage(m_hWnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y)); }
    // The playback commands sent since the last call.
    size_t TakePlayed()
    {
        size_t n = 0;
        // Only playback commands are counted, but the whole list is cleared, so list requests sent
        // by a selection neither count nor pile up.
        for (const SCaptureDeviceCommand& command : m_owner.commands)
            n += command.m_eType == CaptureDeviceCommandInitializePlayback ? 1 : 0;
        m_owner.commands.clear();
        return n;
    }
};

TEST_F(HistoricActivityTimeline, TheControlsSitWhereTheLayoutPutsThemInAThousandBySevenHundredClient)
{
    RECT minimum{};
    // The calendar's minimum size is checked first because the layout is built on it: centred in
    // 1000 pixels, a width of 250 gives 375 to 625.
    SendMessage(GetDlgItem(m_hWnd, CHistoricActivityWindow::kCalendarID), MCM_GETMINREQRECT, 0,
                reinterpret_cast<LPARAM>(&minimum));
    ASSERT_EQ(minimum.right, 250);
    ASSERT_EQ(minimum.bottom, 180);
    Resize(1000, 700);
    struct SRow {
        int iID;
        RECT expected;
    };
    // A combo's rectangle includes the room for its dropped list, which is why they overlap: the
    // devices combo reaches down to 680 although the zoom combo begins at 320.
    const SRow rows[] = {
        {CHistoricActivityWindow::kRefreshButtonID, {20, 20, 90, 50}},
        {CHistoricActivityWindow::kCalendarID, {375, 50, 625, 230}},
        {CHistoricActivityWindow::kDevicesComboID, {400, 280, 600, 680}},
        {CHistoricActivityWindow::kZoomComboID, {425, 320, 575, 920}},
        {CHistoricActivityWindow::kEventsFilterComboID, {425, 360, 575, 440}},
        {CHistoricActivityWindow::kEventsSourceComboID, {425, 400, 575, 520}},
        {CHistoricActivityWindow::kScrollBarID, {100, 660, 980, 680}},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.iID);
        RECT placed{};
        ASSERT_TRUE(GetWindowRect(GetDlgItem(m_hWnd, row.iID), &placed));
        EXPECT_EQ(placed.left, row.expected.left);
        EXPECT_EQ(placed.top, row.expected.top);
        EXPECT_EQ(placed.right, row.expected.right);
        EXPECT_EQ(placed.bottom, row.expected.bottom);
    }
    const RECT axis = m_window.GetAxisRect();
    EXPECT_EQ(axis.left, 100);
    EXPECT_EQ(axis.top, 620);
    EXPECT_EQ(axis.right, 980);
    EXPECT_EQ(axis.bottom, 625);
    // The rows end 3 pixels above the axis. Without rows, top and bottom are the same.
    EXPECT_EQ(m_window.GetRowsBottom(), 617);
    EXPECT_EQ(m_window.GetRowsTop(), 617) << "no device, no rows";
}

TEST_F(HistoricActivityTimeline, TimesMapToTheAxisClampedAtItsEnds)
{
    Resize(1000, 700);  // axis 100 to 980
    struct SRow {
        const char* szName;
        int iZoomIndex;
        uint32_t uThumb;
        SDateTime time;
        int iResult;
        int x;
    };
    // Zoom index 7 is 24 hours, 5 is ten and 0 is one. Noon is half of 880 pixels, so 100 + 440 =
    // 540; the day's last second lands just short of the end and is cut to 979. A ten-hour page
    // still counts its end, 20:00:00, as inside, one second later is after it, and the next day's
    // midnight is after the whole-day view.
    const SRow rows[] = {
        {"the day before", 7, 0, At(2024, 5, 16, 23, 59, 59), CHistoricActivityWindow::BeforeView, 100},
        {"the view start", 7, 0, At(2024, 5, 17, 0, 0, 0), CHistoricActivityWindow::InsideView, 100},
        {"noon", 7, 0, At(2024, 5, 17, 12, 0, 0), CHistoricActivityWindow::InsideView, 540},
        {"the last second", 7, 0, At(2024, 5, 17, 23, 59, 59), CHistoricActivityWindow::InsideView, 979},
        {"the next day", 7, 0, At(2024, 5, 18, 0, 0, 0), CHistoricActivityWindow::AfterView, 980},
        {"before the second page", 5, 1000, At(2024, 5, 17, 9, 59, 59), CHistoricActivityWindow::BeforeView, 100},
        {"the second page's start", 5, 1000, At(2024, 5, 17, 10, 0, 0), CHistoricActivityWindow::InsideView, 100},
        {"the second page's end", 5, 1000, At(2024, 5, 17, 20, 0, 0), CHistoricActivityWindow::InsideView, 980},
        {"after the second page", 5, 1000, At(2024, 5, 17, 20, 0, 1), CHistoricActivityWindow::AfterView, 980},
        {"an hour into one hour", 0, 0, At(2024, 5, 17, 0, 30, 0), CHistoricActivityWindow::InsideView, 540},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.szName);
        // The zoom goes first, since the same thumb position means another page under another
        // span: 1000 is the second page at ten hours and the only page at 24.
        ASSERT_TRUE(Choose(CHistoricActivityWindow::kZoomComboID, row.iZoomIndex));
        Scroll(SB_THUMBPOSITION, row.uThumb);
        // Starts at a value no row expects, so an x left unset would show.
        int x = -1;
        EXPECT_EQ(m_window.TimeToX(row.time, x), row.iResult);
        EXPECT_EQ(x, row.x);
    }
}

TEST(HistoricActivityAxis, DivisionsAreTheLargestDivisorOfTwelveAtAHundredPixelsEach)
{
    // The width divided by 100 gives the limit, and the largest divisor of 12 within it is taken:
    // 500 allows five and gives 4, 799 allows seven and gives 6, 1300 allows thirteen and gives
    // 12. Widths under 200, zero and negative ones give 1.
    const std::pair<int, int> rows[] = {{0, 1},   {99, 1},   {150, 1},  {199, 1},   {500, 4},
                                        {650, 6}, {799, 6},  {1200, 12}, {1300, 12}, {-40, 1}};
    for (const auto& [iWidth, iDivisions] : rows)
        EXPECT_EQ(CHistoricActivityWindow::CountDivisions(iWidth), iDivisions) << iWidth;
}

TEST_F(HistoricActivityTimeline, TheScrollBarPagesThroughTheDayAtTheZoomsSpan)
{
    // Ten hours: two pages, and the hours after 20:00 on none.
    ASSERT_TRUE(Choose(CHistoricActivityWindow::kZoomComboID, 5));
    EXPECT_EQ(View(), "0-10");
    struct SStep {
        UINT uCode;
        uint32_t uPosition;
        const char* szView;
        int iScroll;
    };
    // The steps build on one another, so their order matters. Two pages share the range of 1000:
    // 499 is still the first, 500 is the second, and 1000 is held to the last. The bar then rests
    // at the page's own start, 0 or 500. Paging and thumb tracking leave the view as it was.
    const SStep tenHours[] = {
        {SB_LINELEFT, 0, "0-10", 0},        {SB_LINERIGHT, 0, "10-20", 500}, {SB_LINERIGHT, 0, "10-20", 500},
        {SB_THUMBPOSITION, 0, "0-10", 0},   {SB_THUMBPOSITION, 1000, "10-20", 500},
        {SB_PAGELEFT, 0, "10-20", 500},     {SB_THUMBTRACK, 0, "10-20", 500},
        {SB_THUMBPOSITION, 499, "0-10", 0}, {SB_THUMBPOSITION, 500, "10-20", 500},
    };
    for (const SStep& step : tenHours) {
        SCOPED_TRACE(std::to_string(step.uCode) + " " + std::to_string(step.uPosition));
        Scroll(step.uCode, step.uPosition);
        EXPECT_EQ(View(), step.szView);
        EXPECT_EQ(ScrollPosition(), step.iScroll);
    }

    // Twenty-four hours: one page whatever the thumb says.
    ASSERT_TRUE(Choose(CHistoricActivityWindow::kZoomComboID, 7));
    // With a single page, no position from end to end of the range may move the view.
    for (uint32_t uPosition = 0; uPosition <= 1000; uPosition += 50) {
        Scroll(SB_THUMBPOSITION, uPosition);
        EXPECT_EQ(View(), "0-24") << uPosition;
    }
    Scroll(SB_LINERIGHT);
    EXPECT_EQ(View(), "0-24");
    Scroll(SB_LINELEFT);
    EXPECT_EQ(View(), "0-24");

    // A longer span from a later page starts on the page that holds it.
    ASSERT_TRUE(Choose(CHistoricActivityWindow::kZoomComboID, 6));
    Scroll(SB_LINERIGHT);
    EXPECT_EQ(View(), "12-24");
    ASSERT_TRUE(Choose(CHistoricActivityWindow::kZoomComboID, 7));
    EXPECT_EQ(View(), "0-24");
    EXPECT_EQ(ScrollPosition(), 0);
    // And a shorter one keeps the start where a page begins there.
    ASSERT_TRUE(Choose(CHistoricActivityWindow::kZoomComboID, 6));
    Scroll(SB_LINERIGHT);
    ASSERT_TRUE(Choose(CHistoricActivityWindow::kZoomComboID, 2));
    // Four-hour pages make six in a day. A start at 12:00 is page 3, and 3 * 1000 / 6 puts the bar
    // at 500.
    EXPECT_EQ(View(), "12-16");
    EXPECT_EQ(ScrollPosition(), 500);
}

TEST_F(HistoricActivityTimeline, OneRowPerVideoThenAudioChannelStandsAboveTheAxisNamedOrNumbered)
{
    CCaptureDeviceStatus status;
    status.VideoChannels.resize(2);
    status.AudioChannels.resize(1);
    status.VideoChannels[0].Name = L"Gate";
    m_owner.deviceStatuses[42] = status;
    SelectDevice(42);
    Resize(1000, 700);
    std::vector<std::string> rows;
    for (const SActivityRow& row : m_window.GetRows())
        rows.push_back(std::to_string(row.iKind) + " " + std::to_string(row.iChannel) + " " +
                       std::to_string(row.iTop) + " " + Narrow(row.name));
    // Each string is kind, channel, top and name. Three rows of 21 pixels end at 617, so the first
    // begins at 617 - 63 = 554. Channels count from 0 but the default names from 1, so unnamed
    // channel 1 is "Camera 2".
    EXPECT_EQ(rows, (std::vector<std::string>{"1 0 554 Gate", "1 1 575 Camera 2", "2 0 596 Audio In 1"}));
    EXPECT_EQ(m_window.GetRowsTop(), 554);
    EXPECT_EQ(m_window.GetRowsBottom(), 617);
}

TEST_F(HistoricActivityTimeline, AClickAsksTheLaneUnderItForTheRecordingThere)
{
    SetChannels(42, 1, 0);
    SelectDevice(42);
    Resize(1000, 700);
    ASSERT_EQ(m_window.GetRows().size(), 1u);
    const int iTop = m_window.GetRows()[0].iTop;
    ASSERT_EQ(iTop, 596);
    const wchar_t* kFrom = L"2024/05/17 06:00:00";
    const wchar_t* kTo = L"2024/05/17 18:00:00";
    m_window.SetRecordingsList(0, 3, kDay, {Entry(42, 0, -1, kFrom, kTo, L"console clip")});
    // The entry names device 9, yet the clip is found for 42, because a device's list takes on the
    // id of the device that sent it.
    m_window.SetRecordingsList(42, 1, kDay, {Entry(9, 0, -1, kFrom, kTo, L"device clip")});
    m_window.AddServer(8);
    m_window.AddServer(3);
    // Server 3 has the smaller id but only another channel's recording, so the search has to go on
    // to server 8.
    m_window.SetRecordingsList(3, 2, kDay, {Entry(42, 1, -1, kFrom, kTo, L"other channel")});
    m_window.SetRecordingsList(8, 2, kDay, {Entry(42, 0, -1, kFrom, kTo, L"server clip")});
    struct SRow {
        int x;
        int y;
        const char* szSent;  // "role id name position", empty for nothing
    };
    // The offset within the row picks the source: 0 to 6 the console, 7 to 13 the servers, 14 to
    // 20 the device. At x 540 the moment is 12:00, six hours or 21600 seconds into the clip. One
    // pixel is about 98 seconds, so 321 gives 21698 seconds of the day and a position of 98.
    const SRow rows[] = {
        {540, iTop, "3 0 console clip 21600"},
        {540, iTop + 6, "3 0 console clip 21600"},
        {540, iTop + 7, "2 8 server clip 21600"},
        {540, iTop + 13, "2 8 server clip 21600"},
        {540, iTop + 14, "1 42 device clip 21600"},
        {540, iTop + 20, "1 42 device clip 21600"},
        {100, iTop + 20, ""},  // 00:00, before the recording
        {320, iTop, ""},  // 06:00 is its start: strict
        {321, iTop, "3 0 console clip 98"},
        {540, iTop + 21, ""},  // below the rows
        {540, iTop - 1, ""},
        {99, iTop, ""},
        {981, iTop, ""},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(std::to_string(row.x) + "," + std::to_string(row.y));
        // Selecting the device and adding servers have sent list requests, which must not be taken
        // for the click's.
        m_owner.commands.clear();
        Click(row.x, row.y);
        std::string sent;
        // Several commands would be joined into one string and fail the comparison, so this also
        // checks that a click sends at most one.
        for (const SCaptureDeviceCommand& command : m_owner.commands) {
            EXPECT_EQ(command.m_eType, CaptureDeviceCommandInitializePlayback);
            sent += std::to_string(command.GetMachineRole()) + " " + std::to_string(command.m_iDeviceID) + " " +
                    Narrow(command.m_name) + " " + std::to_string(command.m_llPosition);
        }
        EXPECT_EQ(sent, row.szSent);
    }
    // Two servers with the recording: the smaller id only.
    m_window.SetRecordingsList(3, 2, kDay, {Entry(42, 0, -1, kFrom, kTo, L"first server")});
    m_owner.commands.clear();
    Click(540, iTop + 10);
    ASSERT_EQ(m_owner.commands.size(), 1u);
    EXPECT_EQ(m_owner.commands[0].m_iDeviceID, 3);
    EXPECT_EQ(m_owner.commands[0].m_name, L"first server");
}

TEST_F(HistoricActivityTimeline, ClicksWithoutRowsOrWithoutAnAxisWidthAreIgnored)
{
    SelectDevice(42);
    Resize(1000, 700);
    // The recording covers the day and more on both sides, so a click that found a row and a
    // moment would certainly play. Silence can then only come from the missing rows.
    const wchar_t* kFrom = L"2024/05/16 00:00:00";
    const wchar_t* kTo = L"2024/05/18 00:00:00";
    m_window.SetRecordingsList(42, 1, kDay, {Entry(42, 0, -1, kFrom, kTo, L"device clip")});
    ASSERT_TRUE(m_window.GetRows().empty());
    TakePlayed();
    for (int y = m_window.GetRowsTop() - 25; y <= m_window.GetRowsBottom() + 25; ++y)
        Click(540, y);
    EXPECT_EQ(TakePlayed(), 0u) << "no rows";

    // Channels, but a client so narrow that the axis ends meet.
    SetChannels(42, 1, 0);
    // Choosing the device again makes the window take its rows from the new status.
    ASSERT_TRUE(Choose(CHistoricActivityWindow::kDevicesComboID, 42));
    m_window.SetRecordingsList(42, 1, kDay, {Entry(42, 0, -1, kFrom, kTo, L"device clip")});
    // The axis starts at 100 and ends 20 pixels before the right edge, so a client of 120 leaves
    // it no width and no x can be turned into a time.
    Resize(120, 700);
    ASSERT_EQ(m_window.GetAxisRect().left, m_window.GetAxisRect().right);
    ASSERT_EQ(m_window.GetRows().size(), 1u);
    TakePlayed();
    for (int y = m_window.GetRows()[0].iTop; y < m_window.GetRowsBottom(); ++y)
        Click(100, y);
    EXPECT_EQ(TakePlayed(), 0u) << "no moment on a zero-width axis";
    // The same window wide again plays.
    Resize(1000, 700);
    // An offset of 15 lies in the device's lane. The click plays, which shows that the width alone
    // had stopped the earlier ones.
    Click(540, m_window.GetRows()[0].iTop + 15);
    EXPECT_EQ(TakePlayed(), 1u);
}

}  // namespace historic_activity_timeline_test
