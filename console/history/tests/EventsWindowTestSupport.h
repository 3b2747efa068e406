/*
 * Builds an events window that tests can drive without a desktop. SetUp starts the UI, prepares
 * the log in its folder and links log, monitor and dialog by pointers, but leaves the window
 * closed. Tests then write events through Log, open the window, and pass the handle from List to
 * the row helpers. Those helpers send window messages rather than post them, so the handler has
 * run when they return. The clock is process-wide state, so two fixtures must not live at once.
 */
#pragma once
// What the events window's tests share: a stepped calendar clock, a live
// events log in a scratch folder that a fake main frame hands out, the
// events window over it, and helpers that read and drive its list.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console/history/AlarmsDlg.h"
#include "console/history/EventsHistoryView.h"
#include "console/history/UserCommentDlg.h"
#include "console/history/tests/HistoryTestSupport.h"
#include "core/io/FileWrappers.h"
#include "platform/SystemTime.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/ListView.h"
#include "platform/ui/SystemDialogs.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/tests/ScriptedResponder.h"
#include "records/history/DeviceLocation.h"
#include "records/history/EventsHistory.h"
#include "testing/ScratchFolder.h"

namespace events_window_support {

// 2013-05-01 08:00:05 UTC as FILETIME ticks (event times before 2013 are refused).
constexpr uint64_t kEventTime = (1367395205ull + 11644473600ull) * 10000000ull;

// The calendar clock stands still (one second per event) while it lives.
class CSteppedClock {
public:
    CSteppedClock()
    {
        // The time is stored before the source is installed, so a reader cannot see the initial 0
        // or the time an earlier test had reached.
        s_now.store(kEventTime);
        PlatformSetSystemFileTimeSourceForTesting(&Now);
    }
    ~CSteppedClock() { PlatformSetSystemFileTimeSourceForTesting(nullptr); }
    CSteppedClock(const CSteppedClock&) = delete;
    CSteppedClock& operator=(const CSteppedClock&) = delete;
    static void Step() { s_now.fetch_add(10000000ull); }
    static void NextDay() { s_now.fetch_add(86400ull * 10000000ull); }

private:
    static uint64_t Now() { return s_now.load(); }
    // Static because the time source is a plain function with no object argument; atomic so that
    // other threads may read the time while a test steps it.
    static inline std::atomic<uint64_t> s_now{0};
};

// The layer's calendars show this day as today.
inline void PinCalendarToday(int year, int month, int day)
{
    // The pinned day outlives this call; a test undoes it with UiSetTodayForTests(nullptr).
    SYSTEMTIME today;
    today.wYear = static_cast<uint16_t>(year);
    today.wMonth = static_cast<uint16_t>(month);
    today.wDay = static_cast<uint16_t>(day);
    UiSetTodayForTests(&today);
}

// Tries types 1 to 85 in order and takes the first of the wanted kind that has both a name and a
// text. 0 means none was found, which SetUp treats as a failure.
inline int32_t FirstType(bool bAlarm)
{
    for (int32_t t = 1; t <= 85; ++t) {
        SCaptureDeviceEvent event;
        event.m_eType = static_cast<ECaptureDeviceEventType>(t);
        std::wstring text;
        if (IsAlarmEventType(t) == bAlarm && event.GetTypeName() != nullptr && event.ToText(text))
            return t;
    }
    return 0;
}

inline SCaptureDeviceEvent Event(int32_t type, int32_t device, int64_t value)
{
    SCaptureDeviceEvent event;
    event.m_eType = static_cast<ECaptureDeviceEventType>(type);
    event.m_iDeviceID = device;
    event.m_llValue = value;
    return event;
}

// Binary mode keeps a CR at the end of a line visible to the tests. The path is narrowed one
// character at a time, which works for ASCII only. A file that cannot be opened gives no lines.
inline std::vector<std::string> FileLines(const std::wstring& path)
{
    std::ifstream in(std::string(path.begin(), path.end()), std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

inline std::wstring CellText(HWND hList, int iRow, int iColumn)
{
    wchar_t buffer[256] = {};
    LVITEM item;
    item.iSubItem = iColumn;
    item.pszText = buffer;
    item.cchTextMax = 256;
    SendMessage(hList, LVM_GETITEMTEXTW, static_cast<WPARAM>(iRow), reinterpret_cast<LPARAM>(&item));
    return buffer;
}

inline int RowCount(HWND hList)
{
    return static_cast<int>(SendMessage(hList, LVM_GETITEMCOUNT, 0, 0));
}

inline void SelectRow(HWND hList, int iRow)
{
    LVITEM item;
    item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    item.state = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessage(hList, LVM_SETITEMSTATE, static_cast<WPARAM>(iRow), reinterpret_cast<LPARAM>(&item));
}

// A double click as the list reports it, with the pointer at the point.
inline void DoubleClickAt(HWND hParent, HWND hList, POINT client)
{
    // The notification is given no row or point here, so the message position is what tells where
    // the click fell. That position is in screen coordinates, hence the conversion first.
    ClientToScreen(hList, &client);
    UiSetMessagePos(client);
    NMITEMACTIVATE notify;
    notify.hdr.hwndFrom = hList;
    notify.hdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(hList));
    notify.hdr.code = NM_DBLCLK;
    SendMessage(hParent, WM_NOTIFY, notify.hdr.idFrom, reinterpret_cast<LPARAM>(&notify));
}

// The middle of the row in the list's client coordinates, for a list that is not scrolled: row 2
// lies two and a half row heights below the header.
inline POINT RowPoint(int iRow)
{
    return POINT{20, kListViewHeaderHeight + kListViewRowHeight * iRow + kListViewRowHeight / 2};
}

// The command goes straight to the dialog, so it arrives even when the button is disabled; Enabled
// checks that separately.
inline void Click(HWND hDlg, int iID)
{
    SendMessage(hDlg, WM_COMMAND, MAKEWPARAM(static_cast<UINT>(iID), 0), reinterpret_cast<LPARAM>(GetDlgItem(hDlg, iID)));
}

inline bool Enabled(HWND hDlg, int iID)
{
    return IsWindowEnabled(GetDlgItem(hDlg, iID));
}

// Answers the save dialog with a path and notes what it was shown.
class CSaveResponder final : public CScriptedResponder {
public:
    explicit CSaveResponder(std::wstring path) : m_path(std::move(path)) {}
    SSystemDialogRequest shown;

    bool AnswerSystemDialog(SSystemDialogRequest& request) override
    {
        if (request.kind != ESystemDialog::SaveFile)
            return false;
        // Copied before the answer is filled in, so shown keeps the path the dialog proposed and
        // not m_path.
        shown = request;
        request.path = m_path;
        request.bOk = true;
        return true;
    }

private:
    std::wstring m_path;
};

// The process's time zone for a scope.
class CTimeZoneScope {
public:
    explicit CTimeZoneScope(const char* szZone)
    {
        const char* szOld = getenv("TZ");
        // An unset TZ differs from an empty one, so the flag is kept beside the text. The text is
        // copied because setenv may invalidate the pointer from getenv.
        m_bHad = szOld != nullptr;
        m_old = m_bHad ? szOld : "";
        setenv("TZ", szZone, 1);
        tzset();
    }
    ~CTimeZoneScope()
    {
        if (m_bHad)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    CTimeZoneScope(const CTimeZoneScope&) = delete;
    CTimeZoneScope& operator=(const CTimeZoneScope&) = delete;

private:
    bool m_bHad = false;
    std::string m_old;
};

class EventsWindowFixture : public ::testing::Test {
protected:
    // The headless backend unless a fixture wants another; false skips.
    virtual bool StartUi()
    {
        UiStartBackend(true);
        return true;
    }

    void SetUp() override
    {
        if (!StartUi())
            GTEST_SKIP() << "no desktop backend";
        m_iAlarm = FirstType(true);
        m_iPlain = FirstType(false);
        ASSERT_NE(m_iAlarm, 0);
        ASSERT_NE(m_iPlain, 0);
        m_live.SetRootDirectory(m_folder.Path(L"live"));
        ASSERT_TRUE(CreateDirectoryPath(m_folder.Path(L"live")));
        ASSERT_TRUE(m_live.InitializeCurrentLog()) << m_live.HasFileError() << " " << std::string(m_folder.Native());
        m_monitor.pLiveEventsHistory = &m_live;
        CCaptureDeviceStatus status;
        status.Name = L"Truck7";
        m_monitor.deviceStatuses[7] = status;
        m_live.SetLastStatusSource(&m_monitor);
        m_dialog.SetOwnerWindow(m_monitor.GetMainWindow());
        m_dialog.SetUserMonitor(&m_monitor);
    }

    // Day switches of the log, as the console runs it.
    void SwitchFilesByDay() { m_live.SetSwitchFilesByDay(true); }

    void Log(int32_t type, int32_t device, int64_t value)
    {
        bool bSwitched = false;
        // The step comes first, so the clock reads 08:00:06 for the first event and a second later
        // for the next.
        CSteppedClock::Step();
        ASSERT_GE(m_live.LogEvent(Event(type, device, value), true, bSwitched), 0);
    }

    // Online with an alarm of device 7, a plain event of 8, an alarm of 9.
    void OpenOnlineWithThree()
    {
        Log(m_iAlarm, 7, 1);
        Log(m_iPlain, 8, 2);
        Log(m_iAlarm, 9, 3);
        m_dialog.Popup();
        m_dialog.DisplayOnlineEvents();
        ASSERT_NE(m_dialog.GetWindow(), nullptr);
    }

    HWND List() { return GetDlgItem(m_dialog.GetWindow(), CAlarmsDlg::kListID); }

    // Members are destroyed in reverse order: the dialog goes first, while the monitor and the log
    // it was given still exist, and the clock goes last.
    CSteppedClock m_clock;
    CScratchFolder m_folder;
    CEventsHistory m_live;
    CFakeUserMonitor m_monitor;
    CAlarmsDlg m_dialog;
    int32_t m_iAlarm = 0;
    int32_t m_iPlain = 0;
};

}  // namespace events_window_support
