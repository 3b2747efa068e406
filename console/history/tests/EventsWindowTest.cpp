// The events window and the events pane over a real events log in a
// scratch folder: the modes and their buttons, comments written back into
// the log, export, replay from a row, and rows that went stale under the
// relay core's threads.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "console/history/tests/EventsWindowTestSupport.h"

namespace events_window_test {

using namespace events_window_support;
using EventsWindow = EventsWindowFixture;

// The parts build on each other: the log, the filter, the selection and the monitor's settings
// carry over from one to the next, so moving a part changes what the later ones start from.
TEST_F(EventsWindow, ModesFiltersAndButtons)
{
    // Without a history only "Close" is enabled.
    m_dialog.Popup();
    const HWND hDlg = m_dialog.GetWindow();
    ASSERT_NE(hDlg, nullptr);
    for (int iID : {CAlarmsDlg::kCommentID, CAlarmsDlg::kExportID, CAlarmsDlg::kClearID, CAlarmsDlg::kLocationID})
        EXPECT_FALSE(Enabled(hDlg, iID)) << iID;
    EXPECT_TRUE(Enabled(hDlg, CAlarmsDlg::kCloseID));

    Log(m_iAlarm, 7, 1);
    Log(m_iPlain, 8, 2);
    Log(m_iAlarm, 9, 3);
    m_dialog.DisplayOnlineEvents();
    EXPECT_EQ(GetDlgItemText(hDlg, CAlarmsDlg::kSourceTextID), L"online");
    // Index 1 of the filter box is "Alarms only" and 0 is "All". Of the three events the plain one
    // of device 8 is left out, which gives two rows.
    EXPECT_EQ(SendDlgItemMessage(hDlg, CAlarmsDlg::kFilterID, CB_GETCURSEL, 0, 0), 1);
    ASSERT_EQ(RowCount(List()), 2);  // alarms only, newest first
    // Device 9 has no name to show and appears by its number; device 7 appears by its name.
    EXPECT_EQ(CellText(List(), 0, 1), L"9");
    EXPECT_EQ(CellText(List(), 1, 1), L"Truck7");
    // No row is selected yet, so there is nothing to comment on, while export and clear do not
    // need a selection.
    EXPECT_FALSE(Enabled(hDlg, CAlarmsDlg::kCommentID));
    EXPECT_TRUE(Enabled(hDlg, CAlarmsDlg::kExportID));
    EXPECT_TRUE(Enabled(hDlg, CAlarmsDlg::kClearID));

    // A selection allows a comment; Location needs a map viewer and a fix.
    struct SLocationCase {
        bool bViewer;
        uint32_t uiFlags;
        bool bEnabled;
    };
    // A valid height is not a fix: with the viewer present, the button stays off for HeightValid
    // and comes on for PositionValid. The first case has the position but no viewer.
    for (const SLocationCase& c : {SLocationCase{false, SDeviceLocation::PositionValid, false},
                                   SLocationCase{true, SDeviceLocation::HeightValid, false},
                                   SLocationCase{true, SDeviceLocation::PositionValid, true}}) {
        m_monitor.bHasSelectedMapViewer = c.bViewer;
        SDeviceLocation location;
        location.DeviceID = 7;
        location.Flags = c.uiFlags;
        m_monitor.deviceLocations[7] = location;
        // Row 1 is still selected from the round before, so going through row 0 makes a real
        // change of selection, on which the buttons are set again with the new monitor values.
        SelectRow(List(), 0);
        SelectRow(List(), 1);
        EXPECT_TRUE(Enabled(hDlg, CAlarmsDlg::kCommentID));
        EXPECT_EQ(Enabled(hDlg, CAlarmsDlg::kLocationID), c.bEnabled) << c.uiFlags;
    }
    Click(hDlg, CAlarmsDlg::kLocationID);
    EXPECT_EQ(m_monitor.Count("ShowLiveLocationFrame 7"), 1);

    // "All" shows every event.
    SendDlgItemMessage(hDlg, CAlarmsDlg::kFilterID, CB_SETCURSEL, 0, 0);
    // CB_SETCURSEL does not send CBN_SELCHANGE by itself, so the notification a user's choice
    // would cause is sent by hand.
    SendMessage(hDlg, WM_COMMAND, MAKEWPARAM(CAlarmsDlg::kFilterID, CBN_SELCHANGE), 0);
    EXPECT_EQ(RowCount(List()), 3);

    // A file gives "All" and its path; no comment, clear or location there.
    const std::wstring path = m_live.GetFilePath();
    // The file is the live log itself, so the same three events come back, now through the file
    // mode.
    m_dialog.DisplayEventsFromFile(path);
    EXPECT_EQ(GetDlgItemText(hDlg, CAlarmsDlg::kSourceTextID), path);
    EXPECT_EQ(m_dialog.GetFilter(), CAlarmsDlg::kFilterAll);
    EXPECT_EQ(RowCount(List()), 3);
    SelectRow(List(), 0);
    EXPECT_FALSE(Enabled(hDlg, CAlarmsDlg::kCommentID));
    EXPECT_TRUE(Enabled(hDlg, CAlarmsDlg::kExportID));
    EXPECT_FALSE(Enabled(hDlg, CAlarmsDlg::kClearID));
    EXPECT_FALSE(Enabled(hDlg, CAlarmsDlg::kLocationID));

    // A second file keeps the filter; an unreadable one keeps the rows.
    SendDlgItemMessage(hDlg, CAlarmsDlg::kFilterID, CB_SETCURSEL, 1, 0);
    SendMessage(hDlg, WM_COMMAND, MAKEWPARAM(CAlarmsDlg::kFilterID, CBN_SELCHANGE), 0);
    m_dialog.DisplayEventsFromFile(path);
    EXPECT_EQ(m_dialog.GetFilter(), CAlarmsDlg::kFilterAlarms);
    EXPECT_EQ(RowCount(List()), 2);
    const std::wstring missing = m_folder.Path(L"none.txt");
    m_dialog.DisplayEventsFromFile(missing);
    EXPECT_EQ(GetDlgItemText(hDlg, CAlarmsDlg::kSourceTextID), missing);
    EXPECT_EQ(RowCount(List()), 2);

    // Back online: "Alarms only" again.
    m_dialog.DisplayOnlineEvents();
    EXPECT_EQ(m_dialog.GetFilter(), CAlarmsDlg::kFilterAlarms);
    EXPECT_TRUE(m_dialog.IsOnline());
}

TEST_F(EventsWindow, ClearThenTheNextEventIsTheOnlyRowAndReopeningRebuildsTheWholeList)
{
    OpenOnlineWithThree();
    Click(m_dialog.GetWindow(), CAlarmsDlg::kClearID);
    EXPECT_EQ(RowCount(List()), 0);
    EXPECT_EQ(m_live.GetCount(), 0);
    Log(m_iAlarm, 7, 4);
    // Logging alone does not touch the rows; the window takes new entries in when AddLatestEvents
    // is called.
    m_dialog.AddLatestEvents();
    ASSERT_EQ(RowCount(List()), 1);
    EXPECT_EQ(CellText(List(), 0, 1), L"Truck7");

    // Logged without AddLatestEvents before the window closes, so its row has to come from the
    // rebuild on opening: devices 7 and 9 make two rows.
    Log(m_iAlarm, 9, 5);
    Click(m_dialog.GetWindow(), CAlarmsDlg::kCloseID);
    EXPECT_EQ(m_dialog.GetWindow(), nullptr);
    m_dialog.Popup();
    m_dialog.DisplayOnlineEvents();
    EXPECT_EQ(RowCount(List()), 2);
}

TEST_F(EventsWindow, ACommentRewritesOnlyItsLineAndCancelChangesNothing)
{
    OpenOnlineWithThree();
    const std::wstring path = m_live.GetFilePath();
    const std::vector<std::string> before = FileLines(path);
    ASSERT_EQ(before.size(), 3u);
    SelectRow(List(), 1);  // device 7's alarm, the first line
    {
        // The responder must hold the script before the click, because the click runs the dialog
        // to its end before it returns.
        CScriptedResponder responder;
        responder.ExpectDialogRun(CEditUserCommentDlg::kDialogID, [](HWND hDlg) {
            SetDlgItemText(hDlg, CEditUserCommentDlg::kCommentEditID, L"typed then dropped");
            SendMessage(hDlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        });
        Click(m_dialog.GetWindow(), CAlarmsDlg::kCommentID);
    }
    EXPECT_EQ(FileLines(path), before);
    {
        CScriptedResponder responder;
        responder.ExpectDialogRun(CEditUserCommentDlg::kDialogID, [](HWND hDlg) {
            SetDlgItemText(hDlg, CEditUserCommentDlg::kCommentEditID, L"checked on site");
            SendMessage(hDlg, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        });
        Click(m_dialog.GetWindow(), CAlarmsDlg::kCommentID);
    }
    const std::vector<std::string> after = FileLines(path);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_NE(after[0], before[0]);
    EXPECT_NE(after[0].find("checked on site"), std::string::npos) << after[0];
    EXPECT_EQ(after[1], before[1]);
    EXPECT_EQ(after[2], before[2]);
    EXPECT_EQ(CellText(List(), 1, 5), L"checked on site");
}

TEST_F(EventsWindow, ACommentOrDoubleClickOnAStaleRowDoesNothing)
{
    OpenOnlineWithThree();
    const std::wstring path = m_live.GetFilePath();
    SelectRow(List(), 1);

    // The list cleared and refilled by another thread after the fill.
    // More entries than before: the count alone does not tell.
    std::thread([this] {
        // Row 1 stood for entry 0. After the clear there are four entries, so index 0 exists again
        // but is another event, of device 9; an index check would let it through. Joining makes
        // the change complete before the window is used.
        m_live.Clear();
        for (int i = 0; i < 4; ++i)
            Log(m_iAlarm, 9, 6 + i);
    }).join();
    const std::vector<std::string> before = FileLines(path);
    DoubleClickAt(m_dialog.GetWindow(), List(), RowPoint(1));
    EXPECT_TRUE(m_monitor.Calls().empty());
    Click(m_dialog.GetWindow(), CAlarmsDlg::kCommentID);  // no dialog is asked for
    EXPECT_EQ(FileLines(path), before);

    // The next new event refills the list from the new entries.
    m_dialog.AddLatestEvents();
    ASSERT_EQ(RowCount(List()), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(CellText(List(), i, 1), L"9") << i;

    // A change while the comment dialog is open refuses the comment.
    SelectRow(List(), 1);
    {
        CScriptedResponder responder;
        responder.ExpectDialogRun(CEditUserCommentDlg::kDialogID, [this](HWND hDlg) {
            std::thread([this] {
                m_live.Clear();
                Log(m_iAlarm, 7, 8);
            }).join();
            SetDlgItemText(hDlg, CEditUserCommentDlg::kCommentEditID, L"on the wrong line");
            SendMessage(hDlg, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        });
        const std::vector<std::string> open = FileLines(path);
        Click(m_dialog.GetWindow(), CAlarmsDlg::kCommentID);
        const std::vector<std::string> now = FileLines(path);
        // Clear empties the list but leaves the file's lines, so the one alarm logged in the
        // dialog makes the file one line longer: 7 lines become 8.
        ASSERT_EQ(now.size(), open.size() + 1);
        for (const std::string& line : now)
            EXPECT_EQ(line.find("on the wrong line"), std::string::npos) << line;
    }
}

TEST_F(EventsWindow, ADaySwitchWhileTheCommentDialogIsOpenLeavesBothDaysFilesAsTheyWere)
{
    // Set before the first event, so that the log starts in a file of its day and NextDay gives
    // the next event another one.
    SwitchFilesByDay();
    OpenOnlineWithThree();
    // Kept now because GetFilePath names the new file after the switch.
    const std::wstring firstDay = m_live.GetFilePath();
    const std::vector<std::string> firstLines = FileLines(firstDay);
    SelectRow(List(), 1);  // device 7's alarm, number 1 of its day
    std::wstring nextDay;
    {
        CScriptedResponder responder;
        responder.ExpectDialogRun(CEditUserCommentDlg::kDialogID, [&](HWND hDlg) {
            // The relay core's thread logs past midnight: the new day's list
            // starts again at number 1, with device 9's alarm.
            std::thread([this] {
                CSteppedClock::NextDay();
                Log(m_iAlarm, 9, 8);
            }).join();
            nextDay = m_live.GetFilePath();
            SetDlgItemText(hDlg, CEditUserCommentDlg::kCommentEditID, L"on the wrong line");
            SendMessage(hDlg, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        });
        Click(m_dialog.GetWindow(), CAlarmsDlg::kCommentID);
    }
    // If the path had not changed, the checks below would not cover a day switch at all.
    ASSERT_NE(nextDay, firstDay);
    EXPECT_EQ(FileLines(firstDay), firstLines);
    const std::vector<std::string> nextLines = FileLines(nextDay);
    ASSERT_EQ(nextLines.size(), 1u);
    // The old row and the new alarm are both number 1 of their day, so going by the number alone
    // would put the comment on this line.
    EXPECT_EQ(nextLines[0].find("on the wrong line"), std::string::npos) << nextLines[0];
    // The old row names no entry of the new day either.
    DoubleClickAt(m_dialog.GetWindow(), List(), RowPoint(1));
    EXPECT_TRUE(m_monitor.Calls().empty());
    // The next refill shows the new day.
    m_dialog.AddLatestEvents();
    ASSERT_EQ(RowCount(List()), 1);
    EXPECT_EQ(CellText(List(), 0, 1), L"9");
}

TEST_F(EventsWindow, ExportWritesTheShownKindOfLinesOrSaysItFailed)
{
    OpenOnlineWithThree();
    const std::vector<std::string> log = FileLines(m_live.GetFilePath());
    struct SCase {
        int iFilter;
        std::vector<std::string> expected;
    };
    for (const SCase& c : {SCase{0, log}, SCase{1, {log[0], log[2]}}}) {
        const std::wstring target = m_folder.Path(L"export" + std::to_wstring(c.iFilter) + L".txt");
        SendDlgItemMessage(m_dialog.GetWindow(), CAlarmsDlg::kFilterID, CB_SETCURSEL, static_cast<WPARAM>(c.iFilter), 0);
        SendMessage(m_dialog.GetWindow(), WM_COMMAND, MAKEWPARAM(CAlarmsDlg::kFilterID, CBN_SELCHANGE), 0);
        // Answers the file dialog with the target and keeps what the dialog was asked for in
        // shown.
        CSaveResponder responder(target);
        responder.ExpectBox(L"Export Events", L"Export Success", IDOK);
        Click(m_dialog.GetWindow(), CAlarmsDlg::kExportID);
        EXPECT_EQ(FileLines(target), c.expected) << c.iFilter;
        EXPECT_EQ(responder.shown.defaultExtension, L"txt");
        EXPECT_EQ(responder.shown.flags, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT);
    }
    // A folder that cannot be written.
    const std::wstring locked = m_folder.Path(L"locked");
    ASSERT_TRUE(CreateDirectoryPath(locked));
    // Mode 0500 lets the owner list and enter the folder but not create files in it.
    chmod(std::string(locked.begin(), locked.end()).c_str(), 0500);
    std::wstring refused = locked + L"/events.txt";
    // Root writes into read-only folders: a path under a file fails for all.
    if (access(std::string(locked.begin(), locked.end()).c_str(), W_OK) == 0)
        refused = m_live.GetFilePath() + L"/events.txt";
    CSaveResponder responder(refused);
    responder.ExpectBox(L"Export Events", L"Export Failure", IDOK);
    Click(m_dialog.GetWindow(), CAlarmsDlg::kExportID);
}

TEST_F(EventsWindow, ADoubleClickReplaysTheDeviceFromTheEventsLocalTimeInBothViewsAndModes)
{
    // The sign in Etc names is reversed: Etc/GMT-2 is two hours ahead of UTC, so 08:00:06 UTC
    // becomes 10:00:06 local time. The fixed zone keeps the expected string right whatever zone
    // the machine is set to.
    const CTimeZoneScope zone("Etc/GMT-2");
    OpenOnlineWithThree();
    CEventsHistoryView pane;
    const HWND hPane = CreateWindowEx(0, WC_LISTVIEW, L"", WS_CHILD | WS_VISIBLE | LVS_REPORT, 0, 0, 700, 300,
                                      m_monitor.GetMainWindow(), CEventsHistoryView::kListID,
                                      nullptr);
    ASSERT_NE(hPane, nullptr);
    pane.SetList(hPane);
    pane.SetEventsHistory(&m_live);
    pane.SetUserMonitor(&m_monitor);
    pane.InitColumns();
    ASSERT_EQ(pane.AddAllEvents(), 3);
    // Device 7's alarm came at 08:00:06 UTC.
    const std::string expected = "RequestAbstractMediaPlayback 7 '2013/05/01 10:00:06' 0 -1 -1";
    // The window shows alarms 9 and 7, so device 7 is row 1; the pane shows all three events, and
    // there it is row 2.
    DoubleClickAt(m_dialog.GetWindow(), List(), RowPoint(1));
    EXPECT_EQ(m_monitor.Count(expected), 1);
    POINT point = RowPoint(2);
    // OnItemDoubleClick gets no point and works from the last message position, which is in screen
    // coordinates, so the row's point is converted first.
    ClientToScreen(hPane, &point);
    UiSetMessagePos(point);
    pane.OnItemDoubleClick();
    EXPECT_EQ(m_monitor.Count(expected), 2);
    // Beside the rows nothing happens.
    m_monitor.ClearCalls();
    // Row 5 lies below the window's two rows, and row 6 further down lies below the pane's three.
    DoubleClickAt(m_dialog.GetWindow(), List(), RowPoint(5));
    point = RowPoint(6);
    ClientToScreen(hPane, &point);
    UiSetMessagePos(point);
    pane.OnItemDoubleClick();
    EXPECT_TRUE(m_monitor.Calls().empty());
    // File mode too.
    m_dialog.DisplayEventsFromFile(m_live.GetFilePath());
    // File mode shows all three events, so device 7 is at row 2 here. The calls were cleared
    // above, hence 1.
    DoubleClickAt(m_dialog.GetWindow(), List(), RowPoint(2));
    EXPECT_EQ(m_monitor.Count(expected), 1);
    DestroyWindow(hPane);
}

TEST_F(EventsWindow, ThePaneSortsAddsOnTopAndItsClearHeaderEmptiesTheLiveHistoryForTheWindowToo)
{
    OpenOnlineWithThree();
    CEventsHistoryView pane;
    const HWND hPane = CreateWindowEx(0, WC_LISTVIEW, L"", WS_CHILD | WS_VISIBLE | LVS_REPORT, 0, 0, 700, 300,
                                      m_monitor.GetMainWindow(), CEventsHistoryView::kListID,
                                      nullptr);
    pane.SetList(hPane);
    pane.SetEventsHistory(&m_live);
    pane.SetUserMonitor(&m_monitor);
    pane.InitColumns();
    const std::vector<std::pair<std::wstring, int>> columns = {
        {L"Time", 150}, {L"Device", 150}, {L"Type", 200}, {L"Index", 80}, {L"Value", 80}, {L"Clear", 50}};
    for (size_t i = 0; i < columns.size(); ++i) {
        // LVM_GETCOLUMN writes the title into the caller's buffer, so pszText and cchTextMax must
        // describe title before the message is sent.
        wchar_t title[64] = {};
        LVCOLUMN column;
        column.mask = LVCF_TEXT | LVCF_WIDTH;
        column.pszText = title;
        column.cchTextMax = 64;
        ASSERT_TRUE(SendMessage(hPane, LVM_GETCOLUMNW, i, reinterpret_cast<LPARAM>(&column)));
        EXPECT_EQ(title, columns[i].first);
        EXPECT_EQ(column.cx, columns[i].second) << i;
    }
    EXPECT_EQ(pane.AddAllEvents(), 3);
    auto devices = [&] {
        std::wstring order;
        for (int i = 0; i < RowCount(hPane); ++i)
            order += CellText(hPane, i, 1) + L",";
        return order;
    };
    EXPECT_EQ(devices(), L"9,8,Truck7,");
    pane.OnColumnClick(0);  // direction 2 -> 1: oldest first
    EXPECT_EQ(devices(), L"Truck7,8,9,");
    pane.OnColumnClick(0);
    EXPECT_EQ(devices(), L"9,8,Truck7,");
    pane.OnColumnClick(1);  // the direction keeps toggling: ascending
    EXPECT_EQ(pane.GetSortDirection(), EVENTS_SORT_ASCENDING);
    // Sorting by the shown text would give 8,9,Truck7, as digits come before letters; the expected
    // order is 7, 8, 9, whatever name is shown.
    EXPECT_EQ(devices(), L"Truck7,8,9,");
    // A new event comes in at the top.
    Log(m_iPlain, 8, 9);
    // The newest entry has the last index. It goes to row 0 although the sort is ascending, so the
    // row passed in wins over the sort order.
    EXPECT_TRUE(pane.AddEventRecord(m_live.GetCount() - 1, 0));
    EXPECT_EQ(devices(), L"8,Truck7,8,9,");

    // The "Clear" header empties the live history; the window sees it.
    EXPECT_TRUE(pane.OnColumnClick(CEventsHistoryView::kClearColumn));
    EXPECT_EQ(RowCount(hPane), 0);
    EXPECT_EQ(m_live.GetCount(), 0);
    // The window shares m_live with the pane and finds it empty when it next updates.
    m_dialog.AddLatestEvents();
    EXPECT_EQ(RowCount(List()), 0);
    // The six columns have indexes 0 to 5, so 6 is the first one that does not exist.
    EXPECT_FALSE(pane.OnColumnClick(6));
    DestroyWindow(hPane);
}

}  // namespace events_window_test
