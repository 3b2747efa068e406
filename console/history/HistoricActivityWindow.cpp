/*
 * Runs the window for one day's recordings and events of a device, and starts playback from a
 * chosen moment. Messages reach the object through a pointer stored on the window; handlers change
 * the day, device or source and then reload. Loading is driven by flags: clearing one marks its
 * data as stale, ReloadAll asks for what is missing, and SetRecordingsList or
 * HandleEventsFileArrival stores the answer and sets the flag again. The day folder ties requests
 * to answers, so a list for another day is dropped. Events are read straight from the local log or
 * downloaded first.
 */
#include "console/history/HistoricActivityWindow.h"

#include "console/common/IUserMonitor.h"
#include "console/history/MediaDownloadStatusDlg.h"
#include "core/TraceScope.h"
#include "core/text/FormatText.h"
#include "core/text/UTF8.h"
#include "platform/ui/Controls.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/Surface.h"
#include "platform/ui/Window.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/history/EventsHistory.h"
#include "records/messages/CaptureDeviceCommand.h"

namespace historic_activity {

constexpr const wchar_t* kClassName = L"CvnHistoricActivity";
constexpr const wchar_t* kTitle = L"Historic Activity";
// The frame's extended styles: an own task-bar entry and a raised edge.
constexpr DWORD kExStyleAppWindow = 0x00040000;
constexpr DWORD kExStyleWindowEdge = 0x00000100;

struct SComboItem {
    const wchar_t* wszText;
    int iData;
};
constexpr SComboItem kFilterItems[] = {{L"All Events", 0}, {L"Alarms Only", 1}};
// The numbers must equal SourceLocal, SourceServer and SourceDevice, because OnSourceSelected
// stores them unchanged in m_iEventsSource.
constexpr SComboItem kSourceItems[] = {{L"Local", 0}, {L"Server", 1}, {L"Device", 2}};

// Attaches iData to the row so that handlers need not depend on row numbers. In a sorted combo the
// new text can land anywhere, so the data goes to the index that CB_ADDSTRING returns.
void AddComboItem(HWND hCombo, const std::wstring& text, int iData)
{
    const LRESULT index = SendMessage(hCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
    if (index != CB_ERR)
        SendMessage(hCombo, CB_SETITEMDATA, static_cast<WPARAM>(index), static_cast<LPARAM>(iData));
}

}  // namespace historic_activity

CHistoricActivityWindow::CHistoricActivityWindow()
    : m_pEvents(std::make_unique<CEventsHistory>()), m_pStatus(std::make_unique<CCaptureDeviceStatus>())
{
    // Clearing has to come before SetDate, which fills in only the year, month and day of both
    // view ends.
    m_viewStart.Clear();
    m_viewEnd.Clear();
    SetViewHours();
    // Day folders and event times are local: so is the first day shown.
    SDateTime today{};
    GetLocalDateTime(today);
    SetDate(today.year, today.month, today.day);
}

CHistoricActivityWindow::~CHistoricActivityWindow()
{
    // WM_NCDESTROY comes back through WindowProc during this call, while the members still exist,
    // and sets m_hWnd to null.
    if (m_hWnd != nullptr)
        DestroyWindow(m_hWnd);
}

void CHistoricActivityWindow::SetUserMonitor(IUserMonitor* pMonitor)
{
    // The relay and the events history get the same pointer, so a change of monitor has to go
    // through here to reach them too.
    m_pMonitor = pMonitor;
    m_defaultRelay.SetUserMonitor(pMonitor);
    m_pEvents->SetLastStatusSource(pMonitor);
}

HWND CHistoricActivityWindow::Create(HWND hWndOwner)
{
    WNDCLASS windowClass;
    windowClass.lpfnWndProc = &CHistoricActivityWindow::WindowProc;
    windowClass.lpszClassName = historic_activity::kClassName;
    RegisterClass(&windowClass);  // taken by an earlier window: fine
    // The last argument travels in CREATESTRUCT to WM_CREATE, where WindowProc picks it up.
    return CreateWindowEx(historic_activity::kExStyleAppWindow | historic_activity::kExStyleWindowEdge,
                          historic_activity::kClassName, historic_activity::kTitle, WS_POPUP | WS_OVERLAPPEDWINDOW,
                          100, 100, 400, 500, hWndOwner, 0, this);
}

LRESULT CHistoricActivityWindow::WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    auto* pWindow = reinterpret_cast<CHistoricActivityWindow*>(GetWindowLongPtr(hWnd, GWLP_USERDATA));
    // Messages sent before WM_CREATE, such as WM_NCCREATE, find no pointer and take the default
    // handling. m_hWnd must be set before the message is passed on, because OnCreate uses it as
    // the parent of the controls.
    if (pWindow == nullptr && uMsg == WM_CREATE) {
        pWindow = static_cast<CHistoricActivityWindow*>(reinterpret_cast<const CREATESTRUCT*>(lParam)->lpCreateParams);
        SetWindowLongPtr(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pWindow));
        pWindow->m_hWnd = hWnd;
    }
    if (pWindow == nullptr)
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    // The last message a window gets. Dropping both links here keeps the destructor from
    // destroying the window a second time and makes IsShown answer false.
    if (uMsg == WM_NCDESTROY) {
        SetWindowLongPtr(hWnd, GWLP_USERDATA, 0);
        pWindow->m_hWnd = nullptr;
        pWindow->m_bCreated = false;
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    }
    LRESULT lResult = 0;
    if (pWindow->HandleMessage(uMsg, wParam, lParam, lResult))
        return lResult;
    return DefWindowProc(hWnd, uMsg, wParam, lParam);
}

// True means that the message is done and lResult is its answer; false sends it on to
// DefWindowProc.
bool CHistoricActivityWindow::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult)
{
    lResult = 0;
    switch (uMsg) {
    case WM_CREATE:
        OnCreate();
        return true;
    case WM_CLOSE:
        // The operator only hides it; it lives as long as the main window.
        ShowWindow(m_hWnd, SW_HIDE);
        return true;
    case WM_SIZE:
        OnSize(wParam);
        return true;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        // BeginPaint also marks the area as painted; without it Windows would keep sending
        // WM_PAINT.
        if (HDC hDC = BeginPaint(m_hWnd, &paint)) {
            OnPaint(hDC);
            EndPaint(m_hWnd, &paint);
        }
        return true;
    }
    case WM_HSCROLL:
        if (reinterpret_cast<HWND>(lParam) == GetDlgItem(m_hWnd, kScrollBarID))
            OnHScroll(LOWORD(wParam), HIWORD(wParam));
        return true;
    case WM_LBUTTONDOWN:
        // Each coordinate is a signed 16-bit half of lParam: 0xFFFF is -1, not 65535.
        HandleTimelineClick(static_cast<int16_t>(lParam & 0xFFFF), static_cast<int16_t>((lParam >> 16) & 0xFFFF));
        return true;
    case WM_LBUTTONUP:
        return true;
    case WM_NOTIFY: {
        const auto* pHeader = reinterpret_cast<const NMHDR*>(lParam);
        // The sender and code are checked first, since lParam points to an NMSELCHANGE only for
        // this kind of notification.
        if (pHeader != nullptr && pHeader->idFrom == kCalendarID && pHeader->code == MCN_SELECT)
            OnDateSelected(reinterpret_cast<const NMSELCHANGE*>(lParam)->stSelStart);
        return true;
    }
    case WM_COMMAND:
        OnCommand(static_cast<int>(LOWORD(wParam)), HIWORD(wParam));
        return true;
    default:
        return false;
    }
}

void CHistoricActivityWindow::OnCreate()
{
    using historic_activity::AddComboItem;
    const DWORD dwChild = WS_CHILD | WS_VISIBLE;
    CreateWindowEx(0, WC_BUTTON, L"Refresh", dwChild | BS_PUSHBUTTON, 20, 20, 70, 30, m_hWnd, kRefreshButtonID,
                   nullptr);
    const HWND hCalendar = CreateWindowEx(0, MONTHCAL_CLASS, L"", dwChild | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, 0, 0, 0,
                                          0, m_hWnd, kCalendarID, nullptr);
    RECT minimum{};
    // The calendar names the smallest size that shows a full month in its current font, and the
    // control is made exactly that large.
    SendMessage(hCalendar, MCM_GETMINREQRECT, 0, reinterpret_cast<LPARAM>(&minimum));
    SetWindowPos(hCalendar, HWND_TOP, 0, 0, minimum.right - minimum.left, minimum.bottom - minimum.top,
                 SWP_SHOWWINDOW);
    CreateWindowEx(0, WC_COMBOBOX, L"", dwChild | CBS_DROPDOWNLIST | CBS_SORT, 0, 0, 0, 0, m_hWnd, kDevicesComboID,
                   nullptr);
    const HWND hZoom = CreateWindowEx(0, WC_COMBOBOX, L"", dwChild | CBS_DROPDOWNLIST, 0, 0, 0, 0, m_hWnd,
                                      kZoomComboID, nullptr);
    const HWND hFilter = CreateWindowEx(0, WC_COMBOBOX, L"", dwChild | CBS_DROPDOWNLIST, 0, 0, 0, 0, m_hWnd,
                                        kEventsFilterComboID, nullptr);
    const HWND hSource = CreateWindowEx(0, WC_COMBOBOX, L"", dwChild | CBS_DROPDOWNLIST, 0, 0, 0, 0, m_hWnd,
                                        kEventsSourceComboID, nullptr);
    const HWND hScroll = CreateWindowEx(0, WC_SCROLLBAR, L"", dwChild | SBS_HORZ, 0, 0, 0, 0, m_hWnd, kScrollBarID,
                                        nullptr);
    // The data is the index into kZoomHours, not the number of hours: the last row, "24 Hours",
    // carries 7.
    for (int i = 0; i < kZoomRows; ++i)
        AddComboItem(hZoom, i == 0 ? std::wstring(L"One Hour") : FormatWString(L"%d Hours", kZoomHours[i]), i);
    // This combo is not sorted, so its row number equals the zoom index. CB_SETCURSEL sends no
    // CBN_SELCHANGE, so none of the selections made here starts a reload.
    SendMessage(hZoom, CB_SETCURSEL, static_cast<WPARAM>(m_iZoomIndex), 0);
    for (const auto& item : historic_activity::kFilterItems)
        AddComboItem(hFilter, item.wszText, item.iData);
    SendMessage(hFilter, CB_SETCURSEL, 0, 0);
    for (const auto& item : historic_activity::kSourceItems)
        AddComboItem(hSource, item.wszText, item.iData);
    SendMessage(hSource, CB_SETCURSEL, 0, 0);
    SetScrollRange(hScroll, SB_CTL, 0, kScrollRange, false);
    SetScrollPos(hScroll, SB_CTL, 0, false);
    m_bCreated = true;
}

void CHistoricActivityWindow::OnCommand(int iID, UINT uCode)
{
    // Notification codes have a meaning only together with the kind of control, so the button is
    // tested apart from the combos.
    if (iID == kRefreshButtonID && uCode == BN_CLICKED) {
        OnRefresh();
        return;
    }
    if (uCode != CBN_SELCHANGE)
        return;
    switch (iID) {
    case kDevicesComboID:
        OnDeviceSelected();
        break;
    case kEventsFilterComboID:
        OnEventsFilterSelected();
        break;
    case kZoomComboID:
        OnZoomSelected();
        break;
    case kEventsSourceComboID:
        OnSourceSelected();
        break;
    default:
        break;
    }
}

// Gives the data of the selected row, or -1 when nothing is selected; the handlers take a negative
// value as "change nothing".
int CHistoricActivityWindow::ComboSelectionData(int iID) const
{
    const HWND hCombo = GetDlgItem(m_hWnd, iID);
    const LRESULT index = SendMessage(hCombo, CB_GETCURSEL, 0, 0);
    if (index == CB_ERR)
        return -1;
    return static_cast<int>(SendMessage(hCombo, CB_GETITEMDATA, static_cast<WPARAM>(index), 0));
}

bool CHistoricActivityWindow::IsShown() const
{
    return m_hWnd != nullptr && IsWindowVisible(m_hWnd);
}

void CHistoricActivityWindow::Invalidate()
{
    if (m_hWnd != nullptr)
        InvalidateRect(m_hWnd, nullptr, false);
}

// Changes the day without asking for anything, so it also works before the window exists, as in
// the constructor. The hours of the view stay as they are.
void CHistoricActivityWindow::SetDate(int year, int month, int day)
{
    m_year = year;
    m_month = month;
    m_day = day;
    for (SDateTime* pView : {&m_viewStart, &m_viewEnd}) {
        pView->year = year;
        pView->month = month;
        pView->day = day;
    }
    // For 7 May 2024 this gives "2024/05 ", the month's name and "/07". The text goes out with the
    // requests and is compared with the folder in each answer, so both sides must form it alike.
    m_dayFolder = FormatWString(L"%04d/%02d %ls/%02d", year, month, GetMonthName(month), day);
    m_bMonitorListReceived = false;
    m_bDeviceListReceived = false;
    m_bEventsLoaded = false;
    for (auto& [iID, server] : m_servers)
        server.bReceived = false;
}

void CHistoricActivityWindow::OnDateSelected(const SYSTEMTIME& date)
{
    // While the window is hidden only the flags are cleared, and the next ReloadAll fetches the
    // new day.
    SetDate(date.wYear, date.wMonth, date.wDay);
    if (IsShown())
        ReloadAll();
}

void CHistoricActivityWindow::ReloadAll()
{
    // Events come first: a local read clears m_bDevicesListCurrent, and RefillDevicesCombo at the
    // end needs that to take in the device numbers just read. The recordings requests only send;
    // their answers come in through SetRecordingsList.
    UpdateEventsHistory();
    RequestMonitorRecordings();
    RequestDeviceRecordings();
    RequestMissingServerRecordings();
    RefillDevicesCombo();
}

void CHistoricActivityWindow::OnRefresh()
{
    // ReloadAll skips whatever is flagged as present, so a forced reload has to clear every flag
    // first.
    m_bEventsLoaded = false;
    m_bMonitorListReceived = false;
    for (auto& [iID, server] : m_servers)
        server.bReceived = false;
    m_bDeviceListReceived = false;
    m_bDevicesListCurrent = false;
    ReloadAll();
}

void CHistoricActivityWindow::OnDeviceSelected()
{
    const int iData = ComboSelectionData(kDevicesComboID);
    if (iData < 0)
        return;
    m_iSelectedDevice = iData;
    // Reset comes first so that nothing of the previous device remains when there is no monitor to
    // ask.
    m_pStatus->Reset();
    if (m_pMonitor != nullptr)
        m_pMonitor->GetLastDeviceStatus(m_iSelectedDevice, *m_pStatus);
    // Only the device's own list is tied to the selection. The monitor and server lists cover
    // several devices and are filtered by device number when used, so they stay valid.
    m_bDeviceListReceived = false;
    if (IsShown())
        ReloadAll();
    Invalidate();
}

void CHistoricActivityWindow::OnEventsFilterSelected()
{
    const int iData = ComboSelectionData(kEventsFilterComboID);
    if (iData < 0)
        return;
    m_iEventsFilter = iData;
    // The filter needs no new data, only a repaint.
    Invalidate();
}

void CHistoricActivityWindow::OnSourceSelected()
{
    const int iData = ComboSelectionData(kEventsSourceComboID);
    if (iData < 0)
        return;
    m_iEventsSource = iData;
    m_bEventsLoaded = false;
    UpdateEventsHistory();
    // A local read is finished by now. A download is still under way, and HandleEventsFileArrival
    // repaints when it ends.
    if (m_bEventsLoaded)
        Invalidate();
}

// Recordings lists.

void CHistoricActivityWindow::SendRecordingsRequest(int32_t iMachineRole, int32_t iID)
{
    if (m_pMonitor == nullptr)
        return;
    // One command serves the three roles: iID is the device or server asked, and 0 for the local
    // machine.
    SCaptureDeviceCommand command;
    command.m_eType = CaptureDeviceCommandGetRecordingsList;
    command.m_iReceiveToken = m_iReceiveToken;
    command.m_directory = m_dayFolder;
    command.SetMachineRole(iMachineRole);
    command.m_iDeviceID = iID;
    m_pMonitor->SendCommand(command);
}

void CHistoricActivityWindow::RequestMonitorRecordings()
{
    if (!m_bMonitorListReceived)
        SendRecordingsRequest(RoleLocal, 0);
}

void CHistoricActivityWindow::RequestDeviceRecordings()
{
    // Device 0 stands for no selection, so there is nobody to ask.
    if (!m_bDeviceListReceived && m_iSelectedDevice != 0)
        SendRecordingsRequest(RoleDevice, m_iSelectedDevice);
}

void CHistoricActivityWindow::RequestServerRecordings(int32_t iServerID)
{
    SendRecordingsRequest(RoleServer, iServerID);
}

void CHistoricActivityWindow::RequestMissingServerRecordings()
{
    for (const auto& [iID, server] : m_servers)
        if (!server.bReceived)
            RequestServerRecordings(iID);
}

void CHistoricActivityWindow::SetRecordingsList(int32_t iSourceID, int32_t iMachineRole, const std::wstring& directory,
                                                const std::vector<SMediaFileEntry>& entries)
{
    // The day may have changed while the request was under way. A late list is dropped and its
    // flag stays clear, so the new day still counts as missing.
    if (directory != m_dayFolder)
        return;
    switch (iMachineRole) {
    case RoleDevice:
        // The same goes for the device: an answer from one selected earlier must not replace the
        // current device's list.
        if (m_iSelectedDevice == 0 || iSourceID != m_iSelectedDevice)
            return;
        m_deviceRecordings = entries;
        // PlayRecordingAt compares this number with the selected device, so the entries are
        // stamped with their sender's, whatever the list carried.
        for (SMediaFileEntry& entry : m_deviceRecordings)
            entry.m_iDeviceID = iSourceID;
        m_bDeviceListReceived = true;
        break;
    case RoleServer: {
        // Creates the record if this server has none yet, so a list may arrive before AddServer.
        SServerRecordings& server = m_servers[iSourceID];
        server.recordings = entries;
        server.bReceived = true;
        break;
    }
    case RoleLocal:
        m_monitorRecordings = entries;
        m_bMonitorListReceived = true;
        break;
    default:
        return;
    }
    if (IsShown())
        Invalidate();
}

void CHistoricActivityWindow::AddServer(int32_t iServerID)
{
    // A server already known keeps its recordings, but its list is requested again either way.
    m_servers.try_emplace(iServerID);
    RequestServerRecordings(iServerID);
}

void CHistoricActivityWindow::RemoveServer(int32_t iServerID)
{
    m_servers.erase(iServerID);
}

void CHistoricActivityWindow::AddDevice(int32_t iDeviceID)
{
    // The combo itself changes at the next RefillDevicesCombo; until then the cleared flag records
    // that it is out of date.
    m_connectedDevices.insert(iDeviceID);
    m_bDevicesListCurrent = false;
}

void CHistoricActivityWindow::RemoveDevice(int32_t iDeviceID)
{
    m_connectedDevices.erase(iDeviceID);
    m_bDevicesListCurrent = false;
}

void CHistoricActivityWindow::RefillDevicesCombo()
{
    if (m_bDevicesListCurrent)
        return;
    // Without a window or combo the flag stays clear, so a later call still fills the list.
    const HWND hCombo = m_hWnd != nullptr ? GetDlgItem(m_hWnd, kDevicesComboID) : nullptr;
    if (hCombo == nullptr)
        return;
    SendMessage(hCombo, CB_RESETCONTENT, 0, 0);
    // The set merges devices found in events, recordings and current connections, so a device seen
    // in several places gets one row, and a disconnected one stays selectable while its data is
    // loaded.
    std::set<int32_t> ids;
    m_pEvents->CollectDeviceIds(ids);
    for (const SMediaFileEntry& entry : m_monitorRecordings)
        if (entry.m_iDeviceID > 0)
            ids.insert(entry.m_iDeviceID);
    for (const auto& [iID, server] : m_servers)
        for (const SMediaFileEntry& entry : server.recordings)
            if (entry.m_iDeviceID > 0)
                ids.insert(entry.m_iDeviceID);
    ids.insert(m_connectedDevices.begin(), m_connectedDevices.end());
    for (const int32_t iID : ids) {
        std::wstring name;
        if (m_pMonitor != nullptr)
            m_pMonitor->GetDeviceName(iID, name);
        // A device without a known name is listed by number, for example "Device 12".
        if (name.empty())
            name = L"Device " + std::to_wstring(iID);
        historic_activity::AddComboItem(hCombo, name, iID);
    }
    const int iCount = static_cast<int>(SendMessage(hCombo, CB_GETCOUNT, 0, 0));
    // Resetting the combo lost the selection, and sorting by name means that the row says nothing
    // about the number, so the selected device is searched by item data. If it is not listed, no
    // row is selected and m_iSelectedDevice keeps its value.
    for (int i = 0; i < iCount; ++i) {
        if (SendMessage(hCombo, CB_GETITEMDATA, static_cast<WPARAM>(i), 0) == m_iSelectedDevice) {
            SendMessage(hCombo, CB_SETCURSEL, static_cast<WPARAM>(i), 0);
            break;
        }
    }
    m_bDevicesListCurrent = true;
}

// Events.

void CHistoricActivityWindow::UpdateEventsHistory()
{
    CTraceScope scope("HAW::UEHO");
    // Makes repeated calls cheap: to read again, a caller must clear the flag first.
    if (m_bEventsLoaded)
        return;
    m_pEvents->Clear();
    m_pEvents->SetRecorderConfiguration(m_pMonitor != nullptr ? m_pMonitor->GetRecorderConfiguration() : nullptr);
    if (m_iEventsSource == SourceLocal) {
        m_pEvents->ReadEventsLogFileOfDay(m_eventsLogFolder, m_iSelectedDevice, m_year, m_month, m_day);
        // Set whatever the read found, so a day without events is not read again on each reload.
        m_bEventsLoaded = true;
        m_bDevicesListCurrent = false;
        return;
    }
    m_pEvents->CloseFile();
    // The flag stays clear here, because the events count as loaded only once
    // HandleEventsFileArrival has read the file.
    DownloadEventsFile();
}

// Replaces characters one for one, so the length stays the same: "a/b:1" becomes "a_b_1".
// Different texts can give the same result. Dots are kept, and the caller puts the text between a
// fixed prefix and ".txt".
std::wstring CHistoricActivityWindow::SafeFileNamePart(const std::wstring& text)
{
    std::wstring safe = text;
    for (wchar_t& c : safe) {
        const bool bKept = (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') ||
                           c == L'.' || c == L'_' || c == L'-';
        if (!bKept)
            c = L'_';
    }
    return safe;
}

void CHistoricActivityWindow::DownloadEventsFile()
{
    CTraceScope scope("HAW::DEF");
    if (m_pMonitor == nullptr)
        return;
    SCaptureDeviceCommand command;
    command.m_eType = CaptureDeviceCommandRequestFileContent;
    command.m_iStorageSource = 1;
    command.m_directory = m_dayFolder;
    int32_t iID = 0;
    std::wstring localName;
    if (m_iEventsSource == SourceServer) {
        if (m_servers.empty())
            return;
        // The map is ordered by number, so with several servers the one with the lowest ID is
        // asked.
        iID = m_servers.begin()->first;
        command.SetMachineRole(RoleServer);
        localName = L"ServerEvents";
        std::string address;
        // If no address is known, the name is simply "ServerEvents.txt".
        if (m_pRelay->GetRemoteAddressText(iID, address)) {
            std::wstring wideAddress;
            UTF8ToWide(address.data(), address.size(), wideAddress);
            // The peer reports this text: it must not name another folder.
            localName += L"_" + SafeFileNamePart(wideAddress);
        }
        localName += L".txt";
    } else {
        iID = m_iSelectedDevice;
        command.SetMachineRole(RoleDevice);
        localName = L"DeviceEvents_" + std::to_wstring(iID) + L".txt";
    }
    command.m_iDeviceID = iID;
    // Needs the role and device number filled in above. Asking before the dialog is made means
    // that a refusal leaves nothing to close.
    if (!m_pRelay->IsDeviceCommandAllowed(command))
        return;
    std::wstring remoteName;
    CEventsHistory::AppendEventsLogFileName(m_viewStart, 0, remoteName);

    auto* pDialog = new CMediaDownloadStatusDlg;
    pDialog->SetDownloadSource(m_pRelay->GetTransferServices());
    pDialog->SetOwner(m_pMonitor);
    pDialog->SetDownloadFile(iID, command.GetMachineRole(), 1, m_dayFolder, remoteName);
    pDialog->SetLocalName(localName);
    // The dialog keeps a plain pointer to this window, so the window must still exist when the
    // download ends.
    pDialog->SetCompletionCallback(&CHistoricActivityWindow::EventsFileArrived, this, 0);
    pDialog->SetOpenAfterDownload(true);
    // The dialog asks the main window to delete it, also after a failure.
    if (pDialog->Create(m_hWnd) == nullptr || !pDialog->SendDownloadFileRequest())
        pDialog->Close();
}

// A plain function pointer cannot carry an object, so the context passed at registration is turned
// back into the window here.
void CHistoricActivityWindow::EventsFileArrived(const std::wstring& path, void* pContext, int)
{
    static_cast<CHistoricActivityWindow*>(pContext)->HandleEventsFileArrival(path);
}

void CHistoricActivityWindow::HandleEventsFileArrival(const std::wstring& path)
{
    CTraceScope scope("HAW::HEFA");
    // The old events go first, so if the file cannot be read the history is empty and the flag
    // stays clear, and the next reload tries again.
    m_pEvents->Clear();
    if (!m_pEvents->ReadEventsLogFile(path))
        return;
    m_bEventsLoaded = true;
    // Must be cleared before the refill, which otherwise returns at once and leaves out devices
    // named only in the new file.
    m_bDevicesListCurrent = false;
    RefillDevicesCombo();
    Invalidate();
}

// Playback.

bool CHistoricActivityWindow::PlayRecordingAt(const SDateTime& clicked, const std::vector<SMediaFileEntry>& entries,
                                              int32_t iSourceID, int32_t iMachineRole, int iRowKind, int32_t iChannel)
{
    // Stops at the first match, so where recordings overlap the order of the list decides.
    for (const SMediaFileEntry& entry : entries) {
        if (entry.m_iDeviceID != m_iSelectedDevice)
            continue;
        // The channel number alone is not enough: video channel 1 and audio channel 1 are
        // different rows.
        const bool bRow = (iRowKind == SActivityRow::KindVideo && entry.m_iVideoChannel == iChannel) ||
                          (iRowKind == SActivityRow::KindAudio && entry.m_iAudioChannel == iChannel);
        if (!bRow)
            continue;
        // An entry whose start or end cannot be read has no place in time, so it is passed over
        // and the search goes on.
        SDateTime start{}, end{};
        if (!ParseDateTimeText(entry.m_startingTime, start) || !ParseDateTimeText(entry.m_endingTime, end))
            continue;
        // Both ends are excluded. For a recording from 10:00:00 to 10:05:00, a click at 10:00:00
        // finds nothing, while one at 10:02:30 gives position 150.
        if (!start.IsEarlier(clicked) || !clicked.IsEarlier(end))
            continue;
        SCaptureDeviceCommand command;
        command.m_eType = CaptureDeviceCommandInitializePlayback;
        // This is the machine that holds the file, which for a server or the local machine is not
        // the device that was recorded.
        command.m_iDeviceID = iSourceID;
        command.SetMachineRole(iMachineRole);
        command.m_directory = m_dayFolder;
        command.m_name = entry.m_name;
        // Full date-times: a recording that began the day before still
        // gives the offset into it.
        command.m_llPosition = clicked.ToSeconds() - start.ToSeconds();
        if (m_pMonitor != nullptr)
            m_pMonitor->SendCommand(command);
        // Reports that a recording was found, even when there is no monitor to send the command.
        return true;
    }
    return false;
}
