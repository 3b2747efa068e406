/*
 * Builds the events window and routes its messages to the handlers below. The rows read either the
 * monitor's live history or m_pOwnHistory, loaded from a file, and m_bOnline tells which.
 * ShowAllHistoryEvents fills the list through AddEventRecord, and AddLatestEvents goes on from
 * m_iNextEntry. Rows match the history only while the generation noted by BeginFill holds, so a
 * Stale result leads to a fresh fill. The Display methods may run without a window: OnInitDialog
 * then shows the filter and source text they left, but it adds no rows.
 */
#include "console/history/AlarmsDlg.h"

#include <iterator>
#include <vector>

#include "console/common/IUserMonitor.h"
#include "console/history/UserCommentDlg.h"
#include "core/TraceScope.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/ListView.h"
#include "platform/ui/Responder.h"
#include "platform/ui/SystemDialogs.h"
#include "platform/ui/Window.h"
#include "records/history/DeviceLocation.h"
#include "records/history/EventsHistory.h"

namespace alarms_dlg {

const SDialogTemplate& EventsTemplate()
{
    // The lambda runs once, on the first call, and later calls get the same object.
    static const SDialogTemplate dialog = [] {
        SDialogTemplate t;
        t.iID = CAlarmsDlg::kDialogID;
        t.wszCaption = L"Events";
        t.cx = 445;
        t.cy = 219;
        t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE;
        t.items = {
            {WC_STATIC, -1, L"Source:", 3, 9, 36, 8, SS_RIGHT},
            {WC_STATIC, CAlarmsDlg::kSourceTextID, L"Unknown", 42, 9, 220, 8, SS_LEFT},
            {WC_STATIC, -1, L"Filter:", 280, 9, 24, 8, SS_LEFT},
            {WC_COMBOBOX, CAlarmsDlg::kFilterID, L"", 306, 7, 132, 60, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP},
            {WC_LISTVIEW, CAlarmsDlg::kListID, L"", 7, 24, 431, 168,
             LVS_REPORT | LVS_SINGLESEL | LVS_ALIGNLEFT | WS_BORDER | WS_TABSTOP},
            {WC_BUTTON, CAlarmsDlg::kCommentID, L"Comment", 7, 198, 50, 14, BS_PUSHBUTTON | WS_TABSTOP},
            {WC_BUTTON, CAlarmsDlg::kLocationID, L"Location", 61, 198, 50, 14, BS_PUSHBUTTON | WS_TABSTOP},
            {WC_BUTTON, CAlarmsDlg::kExportID, L"Export", 115, 198, 50, 14, BS_PUSHBUTTON | WS_TABSTOP},
            {WC_BUTTON, CAlarmsDlg::kClearID, L"Clear", 169, 198, 50, 14, BS_PUSHBUTTON | WS_TABSTOP},
            {WC_BUTTON, CAlarmsDlg::kCloseID, L"Close", 388, 198, 50, 14, BS_PUSHBUTTON | WS_TABSTOP},
        };
        return t;
    }();
    return dialog;
}

// The order must match the cells CEventsHistoryRows::AddRecord writes: time in column 0, then
// device, type, source, value and comment. The sixth column is why AddEventRecord asks for the
// comment.
constexpr CEventsHistoryRows::SColumn kColumns[] = {
    {L"Time", 120}, {L"Device", 120}, {L"Type", 120}, {L"Index", 60}, {L"Value", 60}, {L"Comment", 130},
};

// Lists that keep changing under a fill are filled again, a few times.
constexpr int kFillAttempts = 8;

}  // namespace alarms_dlg

// Constructor and destructor are defined here because the header only forward-declares
// CEventsHistory, and the unique_ptr member needs the full type to delete it.
CAlarmsDlg::CAlarmsDlg() = default;

CAlarmsDlg::~CAlarmsDlg()
{
    // DestroyWindow sends WM_DESTROY back into DialogProc before it returns, so OnDestroy still
    // runs on a whole object.
    if (m_hWnd != nullptr && IsWindow(m_hWnd))
        DestroyWindow(m_hWnd);
}

void CAlarmsDlg::Popup()
{
    // OnInitDialog sets m_hWnd while CreateDialogParam is still running, so the test after it
    // tells whether the window was made.
    if (m_hWnd == nullptr || !IsWindow(m_hWnd))
        CreateDialogParam(alarms_dlg::EventsTemplate(), m_hWndOwner, &CAlarmsDlg::DialogProc,
                          reinterpret_cast<LPARAM>(this));
    if (m_hWnd == nullptr)
        return;
    ShowWindow(m_hWnd, SW_SHOW);
    SetForegroundWindow(m_hWnd);
}

INT_PTR CAlarmsDlg::DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    // lParam is the object Popup passed. It is kept in the window's user data for later messages;
    // those that arrive before this one find null there and get 0.
    if (uMsg == WM_INITDIALOG) {
        SetWindowLongPtr(hDlg, GWLP_USERDATA, lParam);
        reinterpret_cast<CAlarmsDlg*>(lParam)->OnInitDialog(hDlg);
        return 1;
    }
    auto* pThis = reinterpret_cast<CAlarmsDlg*>(GetWindowLongPtr(hDlg, GWLP_USERDATA));
    return pThis != nullptr ? pThis->HandleMessage(hDlg, uMsg, wParam, lParam) : 0;
}

INT_PTR CAlarmsDlg::HandleMessage(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    switch (uMsg) {
    case WM_NOTIFY: {
        const auto* pHeader = reinterpret_cast<const NMHDR*>(lParam);
        if (pHeader == nullptr || pHeader->idFrom != static_cast<UINT_PTR>(kListID))
            return 0;
        if (pHeader->code == LVN_ITEMCHANGED) {
            const auto* pChange = reinterpret_cast<const NMLISTVIEW*>(lParam);
            // Moving the selection reports both the row that loses it and the row that gains it;
            // only the gain updates the buttons.
            if ((pChange->uChanged & LVIF_STATE) != 0 && (pChange->uNewState & LVIS_SELECTED) != 0)
                EnableButtons();
        } else if (pHeader->code == NM_DBLCLK) {
            // Playback goes by the row under the cursor, not by the selection.
            m_rows.RequestPlaybackAtCursor(m_hList, m_pMonitor);
        }
        return 0;
    }
    case WM_COMMAND: {
        const int iID = LOWORD(wParam);
        const UINT uCode = HIWORD(wParam);
        if (iID == kFilterID && uCode == CBN_SELCHANGE) {
            const int iSelected = static_cast<int>(SendMessage(m_hFilter, CB_GETCURSEL, 0, 0));
            // CB_GETCURSEL gives -1 when nothing is chosen, and the old filter then stays.
            // Otherwise the item's position is the filter value itself: 0 is kFilterAll, 1 is
            // kFilterAlarms.
            if (iSelected >= 0)
                m_iFilter = iSelected;
            ShowAllHistoryEvents();
            return 1;
        }
        // A button click has code 0, so other notifications, such as the combo box opening its
        // list, stop here.
        if (uCode != 0)
            return 0;
        switch (iID) {
        case kCommentID:
            OnComment();
            return 1;
        case kClearID:
            OnClear();
            return 1;
        case kExportID:
            OnExport();
            return 1;
        case kLocationID:
            OnLocation();
            return 1;
        case kCloseID:
        // Escape arrives as IDCANCEL. The window is modeless, so it is closed with DestroyWindow
        // and not EndDialog.
        case IDCANCEL:
            DestroyWindow(hDlg);
            return 1;
        default:
            return 0;
        }
    }
    case WM_CLOSE:
        DestroyWindow(hDlg);
        return 1;
    case WM_DESTROY:
        OnDestroy();
        return 0;
    default:
        return 0;
    }
}

void CAlarmsDlg::OnInitDialog(HWND hDlg)
{
    m_hWnd = hDlg;
    CenterWindow(hDlg, m_hWndOwner);
    m_hList = GetDlgItem(hDlg, kListID);
    m_hFilter = GetDlgItem(hDlg, kFilterID);
    m_hComment = GetDlgItem(hDlg, kCommentID);
    m_hClear = GetDlgItem(hDlg, kClearID);
    m_hExport = GetDlgItem(hDlg, kExportID);
    m_hLocation = GetDlgItem(hDlg, kLocationID);
    // The strings must be added in the order of the filter constants, since HandleMessage and
    // ShowFilter use the position as the filter.
    SendMessage(m_hFilter, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(L"All"));
    SendMessage(m_hFilter, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(L"Alarms only"));
    ShowFilter();
    SetDlgItemText(hDlg, kSourceTextID, m_sourceText.c_str());
    SendMessage(m_hList, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
    CEventsHistoryRows::InsertColumns(m_hList, alarms_dlg::kColumns, std::size(alarms_dlg::kColumns));
    EnableButtons();
}

void CAlarmsDlg::OnDestroy()
{
    // With the handles null, fills and AddLatestEvents return early and Popup makes a new window.
    // The source, the filter and the history stay for that window.
    m_hWnd = nullptr;
    m_hList = m_hFilter = m_hComment = m_hClear = m_hExport = m_hLocation = nullptr;
}

void CAlarmsDlg::ShowFilter()
{
    // CB_SETCURSEL sends no CBN_SELCHANGE, so this starts no fill; callers that change the filter
    // must fill the list themselves.
    if (m_hFilter != nullptr)
        SendMessage(m_hFilter, CB_SETCURSEL, static_cast<WPARAM>(m_iFilter), 0);
}

// Inserts at row 0, so adding entries 0, 1, 2 in turn shows them as 2, 1, 0. The history must not
// be null under the alarms filter; both callers check it first.
CEventsHistoryRows::EAdd CAlarmsDlg::AddEventRecord(int32_t iIndex)
{
    CTraceScope scope("AD::AER");
    CEventsHistory* pHistory = m_rows.GetHistory();
    // The answer "not an alarm" counts only if the list is still the one being shown. Missing
    // makes the caller go on to the next entry, Stale makes it fill again.
    if (m_iFilter == kFilterAlarms && !pHistory->IsEntryAlarm(iIndex))
        return m_rows.IsCurrent() ? CEventsHistoryRows::EAdd::Missing : CEventsHistoryRows::EAdd::Stale;
    if (m_iFilter != kFilterAll && m_iFilter != kFilterAlarms)
        return CEventsHistoryRows::EAdd::Missing;
    return m_rows.AddRecord(m_hList, iIndex, 0, true);
}

void CAlarmsDlg::ShowAllHistoryEvents()
{
    CTraceScope scope("AD::SAHE");
    if (m_hList == nullptr)
        return;
    m_iSelectedDeviceID = 0;
    CEventsHistory* pHistory = m_rows.GetHistory();
    bool bFilled = false;
    for (int iAttempt = 0; iAttempt < alarms_dlg::kFillAttempts && !bFilled; ++iAttempt) {
        // Each attempt starts from an empty list and a newly noted generation, so rows of a
        // broken-off attempt never mix with the next.
        m_rows.BeginFill(m_hList);
        m_iNextEntry = 0;
        // Without a history the list just stays empty, and another attempt would change nothing.
        if (pHistory == nullptr)
            break;
        // The count is read once per attempt. With 5 entries, 0 to 4 are added and m_iNextEntry
        // becomes 5, which leaves entries appended later to AddLatestEvents.
        const int32_t iCount = pHistory->GetCount();
        bFilled = true;
        for (int32_t i = 0; i < iCount && bFilled; ++i)
            bFilled = AddEventRecord(i) != CEventsHistoryRows::EAdd::Stale;
        if (bFilled)
            m_iNextEntry = iCount;
    }
    // A list still changing leaves no rows that could name another entry.
    if (!bFilled)
        m_rows.BeginFill(m_hList);
    // The fill removed the selected row, so the buttons that depend on it have to be set again.
    EnableButtons();
}

void CAlarmsDlg::DisplayOnlineEvents()
{
    CTraceScope scope("AD::DRA");
    m_pOwnHistory.reset();
    m_bOnline = true;
    m_iFilter = kFilterAlarms;
    ShowFilter();
    m_sourceText = L"online";
    if (m_hWnd != nullptr)
        SetDlgItemText(m_hWnd, kSourceTextID, m_sourceText.c_str());
    // Without a monitor the rows get no history, and the fill below leaves an empty list.
    m_rows.SetHistory(m_pMonitor != nullptr ? m_pMonitor->GetLiveEventsHistory() : nullptr);
    ShowAllHistoryEvents();
}

void CAlarmsDlg::DisplayEventsFromFile(const std::wstring& path)
{
    CTraceScope scope("AD::DEFF");
    // Only the first file, or a file opened after the live list, gets a new history and the filter
    // "All". A further file is read into the same history and keeps the operator's filter. Either
    // way the rows have a history when ReadEventsLogFile is called.
    if (m_bOnline || m_rows.GetHistory() == nullptr) {
        m_bOnline = false;
        m_iFilter = kFilterAll;
        ShowFilter();
        m_pOwnHistory = std::make_unique<CEventsHistory>();
        m_pOwnHistory->SetLastStatusSource(m_pMonitor);
        m_rows.SetHistory(m_pOwnHistory.get());
    }
    m_sourceText = path;
    if (m_hWnd != nullptr)
        SetDlgItemText(m_hWnd, kSourceTextID, m_sourceText.c_str());
    m_rows.GetHistory()->ReadEventsLogFile(path);
    ShowAllHistoryEvents();
}

void CAlarmsDlg::AddLatestEvents()
{
    CTraceScope scope("AD::ALE");
    CEventsHistory* pHistory = m_rows.GetHistory();
    if (m_hList == nullptr || pHistory == nullptr)
        return;
    const int32_t iCount = pHistory->GetCount();
    // A changed generation or a count below m_iNextEntry means the rows no longer match, so
    // everything is filled again. With m_iNextEntry 10, a count of 12 adds entries 10 and 11,
    // while a count of 4 starts over.
    if (!m_rows.IsCurrent() || iCount < m_iNextEntry) {
        ShowAllHistoryEvents();
        return;
    }
    for (int32_t i = m_iNextEntry; i < iCount; ++i) {
        if (AddEventRecord(i) == CEventsHistoryRows::EAdd::Stale) {
            // The full fill sets m_iNextEntry itself, so this must return without storing the
            // older iCount.
            ShowAllHistoryEvents();
            return;
        }
    }
    m_iNextEntry = iCount;
}

void CAlarmsDlg::EnableButtons()
{
    CTraceScope scope("AD::EB");
    if (m_hWnd == nullptr)
        return;
    CEventsHistory* pHistory = m_rows.GetHistory();
    const int iSelected = CEventsHistoryRows::GetSelectedItem(m_hList);
    const int32_t iCount = pHistory != nullptr ? pHistory->GetCount() : 0;
    bool bLocation = false;
    // No selection and no history both give -1, so an index of 0 or more also proves that pHistory
    // is not null below.
    const int32_t iIndex = m_rows.FindEntryOfItem(m_hList, iSelected);
    int32_t sequence = 0;
    uint64_t time = 0;
    SCaptureDeviceEvent event;
    if (iIndex >= 0 && pHistory->GetEventEntry(iIndex, sequence, time, event)) {
        // OnLocation uses this ID later, so it has to follow every new selection.
        m_iSelectedDeviceID = event.m_iDeviceID;
        SDeviceLocation location;
        // The order matters: the flags are tested only after GetDeviceLocation has succeeded in
        // filling location.
        bLocation = m_bOnline && m_pMonitor != nullptr && m_pMonitor->HasSelectedMapViewer() &&
                    m_pMonitor->GetDeviceLocation(m_iSelectedDeviceID, location) &&
                    (location.Flags & SDeviceLocation::PositionValid) != 0;
    }
    EnableWindow(m_hComment, iSelected >= 0 && m_bOnline);
    EnableWindow(m_hExport, iCount > 0);
    EnableWindow(m_hClear, m_bOnline && iCount > 0);
    EnableWindow(m_hLocation, bLocation);
}

void CAlarmsDlg::OnComment()
{
    CTraceScope scope("AD::OC");
    CEventsHistory* pHistory = m_rows.GetHistory();
    if (!m_bOnline || pHistory == nullptr)
        return;
    // Looks the entry up again from the row at each command, since indexes may have moved since
    // the fill.
    const int32_t iIndex = m_rows.FindEntryOfItem(m_hList, CEventsHistoryRows::GetSelectedItem(m_hList));
    int32_t sequence = 0;
    std::wstring comment;
    if (iIndex < 0 || !pHistory->GetEventComment(iIndex, sequence, comment))
        return;
    // Read under the rows' generation: the sequence is the row's entry.
    const uint64_t uiGeneration = pHistory->GetListGeneration();
    // If the list changed since the fill, the comment just read may belong to another entry, so no
    // dialog opens.
    if (!m_rows.IsCurrent())
        return;
    CEditUserCommentDlg dialog;
    dialog.SetComment(comment);
    const HWND hActive = GetActiveWindow();
    if (dialog.DoModal(hActive != nullptr ? hActive : m_hWnd) != IDOK)
        return;
    // The history refuses when its list changed while the operator typed.
    if (!pHistory->SetEntryCommentAndSave(uiGeneration, sequence, dialog.GetComment()))
        return;
    // Fills the list again so that the row shows the new comment; after a refusal the typed text
    // is dropped and the rows stay.
    ShowAllHistoryEvents();
}

void CAlarmsDlg::OnClear()
{
    if (CEventsHistory* pHistory = m_rows.GetHistory(); pHistory != nullptr)
        pHistory->Clear();
    // Comes after Clear so that the rows note the generation the emptied list has.
    m_rows.BeginFill(m_hList);
    m_iSelectedDeviceID = 0;
    m_iNextEntry = 0;
}

void CAlarmsDlg::OnExport()
{
    CEventsHistory* pHistory = m_rows.GetHistory();
    if (pHistory == nullptr)
        return;
    // Room for 1040 characters, all zero. copy writes no terminator, so at most 1039 are copied
    // and the last zero ends the string.
    std::vector<wchar_t> file(MAX_PATH * 4, L'\0');
    m_exportFileName.copy(file.data(), file.size() - 1);
    OPENFILENAME save;
    save.hwndOwner = m_hWnd;
    save.lpstrFilter = L"Text files (*.txt)\0*.txt\0All Files (*.*)\0*.*\0\0";
    save.lpstrFile = file.data();
    save.nMaxFile = static_cast<DWORD>(file.size());
    save.Flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT;
    save.lpstrDefExt = L"txt";
    // False also when the operator cancels; the remembered file name then stays as it was.
    if (!GetSaveFileName(&save))
        return;
    m_exportFileName = file.data();
    // The export follows the filter on show: under "Alarms only" just the alarms are asked for.
    const bool bDone = pHistory->ExportToFile(m_exportFileName, m_iFilter == kFilterAlarms);
    MessageBox(m_hWnd, bDone ? L"Export Success" : L"Export Failure", L"Export Events", MB_OK);
}

void CAlarmsDlg::OnLocation()
{
    if (m_pMonitor != nullptr)
        m_pMonitor->ShowLiveLocationFrame(m_iSelectedDeviceID, m_hWnd);
}
