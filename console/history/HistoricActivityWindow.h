#pragma once
// "Historic Activity": for one device and one local day, what the console,
// every server and the device recorded, as bars per channel in three
// lanes, and the day's events as labelled markers above them. The span
// zooms from 1 to 24 hours and pages through the day; a click on a bar
// asks its holder for playback from the clicked moment. Everything runs on
// the main window's thread, so the containers need no locks.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "console/history/ActivityRelay.h"
#include "console/history/ActivityRow.h"
#include "core/text/DateTime.h"
#include "platform/ui/Gdi.h"
#include "platform/ui/WindowTypes.h"
#include "records/messages/MonitorMessage.h"

class CCaptureDeviceStatus;
class CEventsHistory;
class CLanguageTexts;
class IUserMonitor;

class CHistoricActivityWindow {
public:
    // Child controls.
    enum : int {
        kRefreshButtonID = 5953,
        kCalendarID = 1111,
        kDevicesComboID = 2222,
        kZoomComboID = 3333,
        kEventsFilterComboID = 2233,
        kEventsSourceComboID = 3344,
        kScrollBarID = 4444,
    };
    // Machine roles of the requests and the lists.
    enum : int32_t {
        RoleDevice = 1,
        RoleServer = 2,
        RoleLocal = 3,
    };
    enum : int {
        SourceLocal = 0,
        SourceServer = 1,
        SourceDevice = 2,
    };
    // TimeToX's answers.
    enum : int {
        BeforeView = 1,
        AfterView = 2,
        InsideView = 3,
    };
    static constexpr int kZoomRows = 8;
    static constexpr int kZoomHours[kZoomRows] = {1, 2, 4, 6, 8, 10, 12, 24};
    static constexpr int kRowHeight = 21;
    static constexpr int kLaneHeight = 7;
    static constexpr int kScrollRange = 1000;
    static constexpr COLORREF kBackgroundColour = RGB(0, 0, 0);
    static constexpr COLORREF kLabelColour = RGB(255, 255, 0);
    static constexpr COLORREF kAxisColour = RGB(0, 0, 255);
    static constexpr COLORREF kTickColour = RGB(0, 255, 0);
    static constexpr COLORREF kTickTextColour = RGB(0, 255, 255);
    static constexpr COLORREF kLineColour = RGB(255, 255, 255);
    static constexpr COLORREF kMonitorColour = RGB(255, 0, 136);
    static constexpr COLORREF kServerColour = RGB(255, 136, 136);
    static constexpr COLORREF kDeviceColour = RGB(255, 136, 0);
    static constexpr COLORREF kEventColour = RGB(255, 0, 0);

    CHistoricActivityWindow();
    ~CHistoricActivityWindow();
    CHistoricActivityWindow(const CHistoricActivityWindow&) = delete;
    CHistoricActivityWindow& operator=(const CHistoricActivityWindow&) = delete;

    // Given by the main window after construction; not owned.
    void SetUserMonitor(IUserMonitor* pMonitor);
    void SetLanguageTexts(CLanguageTexts* pTexts) { m_pLanguageTexts = pTexts; }
    void SetReceiveToken(int32_t iToken) { m_iReceiveToken = iToken; }
    void SetEventsLogFolder(const std::wstring& folder) { m_eventsLogFolder = folder; }
    // The relay core's side; by default the user monitor's relay core.
    void SetRelay(IActivityRelay* pRelay) { m_pRelay = pRelay != nullptr ? pRelay : &m_defaultRelay; }

    // Hidden, owned by the main window, at (100,100)-(500,600).
    HWND Create(HWND hWndOwner);
    HWND GetWindow() const { return m_hWnd; }

    // From the main window.
    void ReloadAll();
    void SetRecordingsList(int32_t iSourceID, int32_t iMachineRole, const std::wstring& directory,
                           const std::vector<SMediaFileEntry>& entries);
    void AddServer(int32_t iServerID);
    void RemoveServer(int32_t iServerID);
    void AddDevice(int32_t iDeviceID);
    void RemoveDevice(int32_t iDeviceID);

    // The day shown; the flags of what arrived for the old one are cleared.
    void SetDate(int year, int month, int day);
    // Sends "Initialize Playback" for the first entry of the list that
    // belongs to the selected device and the row and holds the moment
    // strictly inside; false when none does.
    bool PlayRecordingAt(const SDateTime& clicked, const std::vector<SMediaFileEntry>& entries, int32_t iSourceID,
                         int32_t iMachineRole, int iRowKind, int32_t iChannel);
    // BeforeView with the axis left, AfterView with the axis right, else
    // InsideView and the x of the moment.
    int TimeToX(const SDateTime& time, int& x) const;
    // A press on the timeline at client coordinates.
    void HandleTimelineClick(int x, int y);
    // The largest divisor of 12 not above a division per 100 pixels.
    static int CountDivisions(int iAxisWidth);
    // The local file name a peer's address text may go into: every
    // character outside [0-9A-Za-z._-] becomes '_'.
    static std::wstring SafeFileNamePart(const std::wstring& text);

    // State, for the main window and tests.
    const std::wstring& GetDayFolder() const { return m_dayFolder; }
    int32_t GetSelectedDevice() const { return m_iSelectedDevice; }
    int GetStartHour() const { return m_iStartHour; }
    int GetZoomIndex() const { return m_iZoomIndex; }
    int GetZoomHours() const { return kZoomHours[m_iZoomIndex]; }
    const SDateTime& GetViewStart() const { return m_viewStart; }
    const SDateTime& GetViewEnd() const { return m_viewEnd; }
    bool AreEventsLoaded() const { return m_bEventsLoaded; }
    CEventsHistory& GetEventsHistory() { return *m_pEvents; }
    const std::vector<SMediaFileEntry>& GetDeviceRecordings() const { return m_deviceRecordings; }
    const std::vector<SActivityRow>& GetRows() const { return m_rows; }
    RECT GetAxisRect() const { return m_axis; }
    int GetRowsTop() const { return m_iRowsTop; }
    int GetRowsBottom() const { return m_iRowsBottom; }
    RECT GetScrollBarRect() const { return m_scrollBar; }
    // The rows and the axis as the next paint places them.
    void UpdateTimelineGeometry();

private:
    struct SServerRecordings {
        bool bReceived = false;
        std::vector<SMediaFileEntry> recordings;
    };

    static LRESULT WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
    bool HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult);
    void OnCreate();
    void OnCommand(int iID, UINT uCode);
    void OnDateSelected(const SYSTEMTIME& date);
    void OnRefresh();
    void OnDeviceSelected();
    void OnEventsFilterSelected();
    void OnSourceSelected();
    int ComboSelectionData(int iID) const;
    bool IsShown() const;
    void Invalidate();

    // Requests and events (HistoricActivityWindow.cpp).
    void SendRecordingsRequest(int32_t iMachineRole, int32_t iID);
    void RequestMonitorRecordings();
    void RequestDeviceRecordings();
    void RequestServerRecordings(int32_t iServerID);
    void RequestMissingServerRecordings();
    void RefillDevicesCombo();
    void UpdateEventsHistory();
    void DownloadEventsFile();
    static void EventsFileArrived(const std::wstring& path, void* pContext, int iTag);
    void HandleEventsFileArrival(const std::wstring& path);

    // The timeline (HistoricActivityWindow_Timeline.cpp).
    void OnSize(WPARAM sizeType);
    void OnPaint(HDC hDC);
    void OnHScroll(UINT uCode, uint32_t uPosition);
    void OnZoomSelected();
    void SetPage(int iPage);
    void BuildChannelRows();
    void DrawTimeAxis(HDC hDC);
    void DrawChannelRows(HDC hDC);
    void DrawLegend(HDC hDC);
    void DrawRecordings(HDC hDC, const std::vector<SMediaFileEntry>& entries, int iLaneOffset, COLORREF colour);
    void DrawEvents(HDC hDC);
    void SetViewHours();

    HWND m_hWnd = nullptr;
    IUserMonitor* m_pMonitor = nullptr;
    CLanguageTexts* m_pLanguageTexts = nullptr;
    CActivityRelay m_defaultRelay;
    IActivityRelay* m_pRelay = &m_defaultRelay;
    int32_t m_iReceiveToken = 1;
    std::wstring m_eventsLogFolder;

    std::unique_ptr<CEventsHistory> m_pEvents;
    std::unique_ptr<CCaptureDeviceStatus> m_pStatus;
    std::vector<SMediaFileEntry> m_monitorRecordings;
    std::vector<SMediaFileEntry> m_deviceRecordings;
    std::map<int32_t, SServerRecordings> m_servers;
    std::set<int32_t> m_connectedDevices;
    std::vector<SActivityRow> m_rows;

    int m_year = 0;
    int m_month = 0;
    int m_day = 0;
    std::wstring m_dayFolder;
    int32_t m_iSelectedDevice = 0;
    int m_iStartHour = 0;
    int m_iZoomIndex = kZoomRows - 1;
    SDateTime m_viewStart{};
    SDateTime m_viewEnd{};
    int m_iEventsFilter = 0;
    int m_iEventsSource = SourceLocal;
    bool m_bCreated = false;
    bool m_bEventsLoaded = false;
    bool m_bMonitorListReceived = false;
    bool m_bDeviceListReceived = false;
    bool m_bDevicesListCurrent = true;

    // The layout's geometry, client coordinates.
    RECT m_client{};
    RECT m_devicesCombo{};
    RECT m_zoomCombo{};
    RECT m_filterCombo{};
    RECT m_sourceCombo{};
    RECT m_scrollBar{};
    RECT m_axis{};
    int m_iRowsTop = 0;
    int m_iRowsBottom = 0;
};
