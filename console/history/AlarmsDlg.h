#pragma once
// The events window: the relay core's live events ("online", alarms only at
// first) or the events of one log file, newest on top. The operator
// comments on a live event, clears the live list, exports the list to a
// text file, shows the event's device on its live location frame and
// replays the device from the event's time. Runs on the main window's
// thread; new live entries come in only through AddLatestEvents.
#include <cstdint>
#include <memory>
#include <string>

#include "console/history/EventsHistoryRows.h"
#include "platform/ui/WindowTypes.h"

class CEventsHistory;
class IUserMonitor;

class CAlarmsDlg {
public:
    static constexpr int kDialogID = 303;
    enum : int {
        kSourceTextID = 1159,
        kFilterID = 1014,
        kListID = 1157,
        kCommentID = 1020,
        kLocationID = 1161,
        kExportID = 1160,
        kClearID = 1010,
        kCloseID = 1051,
    };
    enum : int {
        kFilterAll = 0,
        kFilterAlarms = 1,
    };

    CAlarmsDlg();
    ~CAlarmsDlg();
    CAlarmsDlg(const CAlarmsDlg&) = delete;
    CAlarmsDlg& operator=(const CAlarmsDlg&) = delete;

    void SetOwnerWindow(HWND hWndOwner) { m_hWndOwner = hWndOwner; }
    void SetUserMonitor(IUserMonitor* pMonitor) { m_pMonitor = pMonitor; }

    // Makes the window when it does not exist, shows it and brings it up.
    void Popup();
    void DisplayOnlineEvents();
    void DisplayEventsFromFile(const std::wstring& path);
    void AddLatestEvents();

    HWND GetWindow() const { return m_hWnd; }
    bool IsOnline() const { return m_bOnline; }
    int GetFilter() const { return m_iFilter; }

private:
    static INT_PTR DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
    INT_PTR HandleMessage(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
    void OnInitDialog(HWND hDlg);
    void OnDestroy();
    void ShowFilter();
    // The kind of rows AddRecord takes.
    CEventsHistoryRows::EAdd AddEventRecord(int32_t iIndex);
    void ShowAllHistoryEvents();
    void EnableButtons();
    void OnComment();
    void OnClear();
    void OnExport();
    void OnLocation();

    HWND m_hWnd = nullptr;
    HWND m_hWndOwner = nullptr;
    HWND m_hList = nullptr;
    HWND m_hFilter = nullptr;
    HWND m_hComment = nullptr;
    HWND m_hClear = nullptr;
    HWND m_hExport = nullptr;
    HWND m_hLocation = nullptr;
    IUserMonitor* m_pMonitor = nullptr;
    int m_iFilter = kFilterAll;
    bool m_bOnline = false;
    int32_t m_iNextEntry = 0;
    int32_t m_iSelectedDeviceID = 0;
    // File mode's own history; online the rows read the relay core's.
    std::unique_ptr<CEventsHistory> m_pOwnHistory;
    CEventsHistoryRows m_rows;
    std::wstring m_sourceText = L"Unknown";
    std::wstring m_exportFileName;
};
