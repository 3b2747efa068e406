/*
 * Runs a frame window with a list of recordings above an audio player pane, the common base of two
 * windows that differ by their kind table and a few overrides. A derived class fills m_rows and
 * calls ShowRows, which sorts, refills the list view and sets the title. List item i stands for
 * m_rows[i], so a change to the rows must be followed by a refill. The list view's notifications
 * pass through the splitter to the frame, which drives the player and tells the main window. The
 * end of a recording comes back as a posted message that starts the next one.
 */
#include "console/history/RecordingsWindow.h"

#include "console/common/IUserMonitor.h"
#include "console/live/VisualAudioFilePlayerWindow.h"
#include "core/TraceScope.h"
#include "core/text/DateTime.h"
#include "core/text/NumberText.h"
#include "core/xml/LanguageTexts.h"
#include "core/xml/XMLDocument.h"
#include "core/xml/XMLElement.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/ListView.h"
#include "platform/ui/Resources.h"
#include "platform/ui/Splitter.h"
#include "platform/ui/Window.h"

namespace recordings_window {

// The frame's extended styles: an own task-bar entry and a raised edge.
constexpr DWORD kExStyleAppWindow = 0x00040000;
constexpr DWORD kExStyleWindowEdge = 0x00000100;

// The layer's splitter keeps its panes' notifications; the frame needs the
// list view's, as a WTL splitter forwards them.
WNDPROC g_splitterProc = nullptr;

// Takes the last 8 characters, so "2024-05-01 13:45:10" shows as "13:45:10". A text of 8 or fewer
// is shown as it is.
std::wstring TimeOfDayText(const std::wstring& text)
{
    return text.size() > 8 ? text.substr(text.size() - 8) : text;
}

// Channels count from 0 inside and from 1 on screen, so 0 shows as "1"; a negative channel shows
// as blank. Widening before the addition keeps the largest int32_t from overflowing.
std::wstring ChannelText(int32_t iChannel)
{
    return iChannel >= 0 ? std::to_wstring(static_cast<int64_t>(iChannel) + 1) : std::wstring();
}

std::wstring TypeText(int32_t iType)
{
    const wchar_t* wszName = GetMediaFileTypeName(iType);
    std::wstring name = wszName != nullptr ? wszName : L"";
    static const std::wstring kSuffix = L" File";
    // Cuts the ending, so "Audio File" becomes "Audio". The minimum of 6 is one more than the
    // suffix's 5 characters: it keeps the subtraction from going below zero and never leaves an
    // empty name.
    if (name.size() >= 6 && name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
        name.resize(name.size() - kSuffix.size());
    return name;
}

}  // namespace recordings_window

CRecordingsWindow::CRecordingsWindow(const SRecordingsWindowKind& kind)
    : m_kind(kind), m_pPlayer(std::make_unique<CVisualAudioFilePlayerWindow>())
{
    // The monitor is not known yet at this point; OnCreate sets the owner again with the monitor
    // the window has by then.
    m_pPlayer->SetOwner(nullptr, this);
}

CRecordingsWindow::~CRecordingsWindow()
{
    // The window goes first, because its messages can still reach the player while it is being
    // destroyed; only after that may the player object go.
    DestroyListWindow();
    m_pPlayer.reset();
}

HWND CRecordingsWindow::Create(HWND hWndOwner)
{
    WNDCLASS windowClass;
    windowClass.lpfnWndProc = &CRecordingsWindow::WindowProc;
    windowClass.lpszClassName = m_kind.wszClassName;
    RegisterClass(&windowClass);  // taken by an earlier window: fine
    const RECT& rect = m_kind.rect;
    // The kind's rectangle holds edges, not a size: 0, 50, 750, 660 makes a window 750 wide and
    // 610 high. The last argument hands this object to WindowProc.
    return CreateWindowEx(recordings_window::kExStyleAppWindow | recordings_window::kExStyleWindowEdge,
                          m_kind.wszClassName, m_kind.wszTitle, WS_POPUP | WS_OVERLAPPEDWINDOW, rect.left, rect.top,
                          rect.right - rect.left, rect.bottom - rect.top, hWndOwner, 0, this);
}

void CRecordingsWindow::DestroyListWindow()
{
    if (m_hWnd != nullptr)
        DestroyWindow(m_hWnd);
    // When a window existed, WM_NCDESTROY has already cleared this flag and the handles during
    // DestroyWindow.
    m_bCreated = false;
}

LRESULT CRecordingsWindow::WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    auto* pWindow = reinterpret_cast<CRecordingsWindow*>(GetWindowLongPtr(hWnd, GWLP_USERDATA));
    // The object is attached at WM_CREATE, so messages sent earlier in the creation find no object
    // and get the default handling. The handle is stored here because OnCreate needs it before
    // CreateWindowEx has returned.
    if (pWindow == nullptr && uMsg == WM_CREATE) {
        pWindow = static_cast<CRecordingsWindow*>(reinterpret_cast<const CREATESTRUCT*>(lParam)->lpCreateParams);
        SetWindowLongPtr(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pWindow));
        pWindow->m_hWnd = hWnd;
        pWindow->m_postTarget.store(hWnd);
    }
    if (pWindow == nullptr)
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    // This is the last message a window gets. Detaching here stops any use of the dead handles,
    // and clearing the post target makes a late playback end do nothing.
    if (uMsg == WM_NCDESTROY) {
        SetWindowLongPtr(hWnd, GWLP_USERDATA, 0);
        pWindow->m_postTarget.store(nullptr);
        pWindow->m_hWnd = nullptr;
        pWindow->m_hWndList = nullptr;
        pWindow->m_hWndSplitter = nullptr;
        pWindow->m_bCreated = false;
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    }
    LRESULT lResult = 0;
    if (pWindow->HandleMessage(uMsg, wParam, lParam, lResult))
        return lResult;
    return DefWindowProc(hWnd, uMsg, wParam, lParam);
}

LRESULT CRecordingsWindow::SplitterProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    // List view notifications go to the list's parent, the splitter, so they are passed one level
    // up to the frame. Everything else goes on to the splitter's own procedure.
    if (uMsg == WM_NOTIFY || uMsg == WM_COMMAND)
        return SendMessage(GetParent(hWnd), uMsg, wParam, lParam);
    return recordings_window::g_splitterProc(hWnd, uMsg, wParam, lParam);
}

bool CRecordingsWindow::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult)
{
    lResult = 0;
    switch (uMsg) {
    case WM_CREATE:
        OnCreate();
        return true;
    // Reporting the message as handled keeps DefWindowProc from destroying the window; it is only
    // hidden and can be shown again with its rows.
    case WM_CLOSE:
        OnClose();
        return true;
    case WM_SIZE:
        m_layout.OnSize(m_hWnd, wParam);
        return true;
    case WM_NOTIFY:
        if (const auto* pHeader = reinterpret_cast<const NMHDR*>(lParam);
            pHeader != nullptr && pHeader->idFrom == static_cast<UINT_PTR>(kListViewID))
            OnNotify(*pHeader);
        return true;
    case WM_CONTEXTMENU:
        OnContextMenu(POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
        return true;
    case kPlayNextMessage:
        PlayNext();
        return true;
    default:
        return false;
    }
}

void CRecordingsWindow::OnCreate()
{
    RECT client{};
    GetClientRect(m_hWnd, &client);
    m_hWndSplitter = CreateSplitterWindow(m_hWnd, client, false);
    // The original procedure is saved before it is replaced, and only from the first splitter.
    // SplitterProc calls through it, so it must be set before the next line takes effect.
    if (recordings_window::g_splitterProc == nullptr)
        recordings_window::g_splitterProc = reinterpret_cast<WNDPROC>(GetWindowLongPtr(m_hWndSplitter, GWLP_WNDPROC));
    SetWindowLongPtr(m_hWndSplitter, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CRecordingsWindow::SplitterProc));
    m_layout.m_hWndClient = m_hWndSplitter;

    m_hWndList = CreateWindowEx(0, WC_LISTVIEW, L"",
                                WS_CHILD | WS_VISIBLE | LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS, 0, 0, 0, 0,
                                m_hWndSplitter, kListViewID, nullptr);
    SendMessage(m_hWndList, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
    for (int i = 0; i < recordings_order::kColumns; ++i) {
        const SRecordingsColumn& column = m_kind.columns[i];
        std::wstring header = Translated(column.wszKey, column.wszHeader);
        LVCOLUMN lvColumn;
        // LVCF_SUBITEM ties each column to its index, which is the number a header click reports
        // back to OnColumnClick.
        lvColumn.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
        lvColumn.fmt = LVCFMT_CENTER;
        lvColumn.cx = column.iWidth;
        lvColumn.pszText = header.data();
        lvColumn.iSubItem = i;
        SendMessage(m_hWndList, LVM_INSERTCOLUMNW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&lvColumn));
    }

    m_pPlayer->SetOwner(m_pMonitor, this);
    // The size is only a placeholder; the splitter places the pane once it is shown.
    m_pPlayer->Create(m_hWndSplitter, RECT{0, 0, 10, 10});
    if (const HICON hIcon = LoadIcon(nullptr, MAKEINTRESOURCE(kIconID)))
        SendMessage(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(hIcon));

    SplitterSetPanes(m_hWndSplitter, m_hWndList, m_pPlayer->GetHandle());
    // The window opens with the list alone. The position set next applies when PlayEntry brings
    // the player pane up.
    SplitterSetSinglePaneMode(m_hWndSplitter, SPLIT_PANE_TOP);
    SplitterSetPosPct(m_hWndSplitter, kListPanePercent);
    m_layout.UpdateLayout(m_hWnd);
    CenterWindow(m_hWnd, GetParent(m_hWnd));
    m_bCreated = true;
}

void CRecordingsWindow::OnClose()
{
    StopAudioPlayer();
    ShowWindow(m_hWnd, SW_HIDE);
}

void CRecordingsWindow::OnNotify(const NMHDR& header)
{
    // NMHDR is the first member of NMLISTVIEW, so the cast holds for the two LVN codes that read
    // info. The double click takes nothing from it and finds its row by the mouse position.
    const auto& info = reinterpret_cast<const NMLISTVIEW&>(header);
    switch (header.code) {
    case LVN_COLUMNCLICK:
        OnColumnClick(info.iSubItem);
        break;
    case NM_DBLCLK:
        OnDoubleClick();
        break;
    case LVN_ITEMCHANGED:
        OnItemChanged(info.iItem, info.uNewState, info.uOldState, info.uChanged);
        break;
    default:
        break;
    }
}

// The settings file.

void CRecordingsWindow::SetSettingsFolder(const std::wstring& folder)
{
    m_settingsPath = folder + L"/" + m_kind.wszSettingsFile;
}

bool CRecordingsWindow::LoadSettings()
{
    if (m_settingsPath.empty())
        return false;
    CXMLDocument document;
    const CXMLElement root = document.LoadFromFile(m_settingsPath);
    if (!root.IsValid())
        return false;
    // The present order is dropped only once the file has been read, so a missing or broken file
    // leaves it in force. A file without a list is valid and means no sorting.
    m_sortOrder.clear();
    const CXMLElement list = root.FindChild(L"SortOrderList");
    if (!list.IsValid())
        return true;
    for (CXMLElement child = list.GetFirstChild(); child.IsValid(); child = child.GetNextSibling()) {
        std::wstring name;
        if (!child.GetName(name) || name != L"SortColumnDirective")
            continue;
        std::wstring columnName;
        if (!child.GetAttribute(L"Column", columnName))
            continue;
        // Columns are stored by their fixed sort name, not by the translated header, so the order
        // survives a change of language. A name this window does not have is skipped along with
        // its directive.
        int iColumn = -1;
        for (int i = 0; i < recordings_order::kColumns && iColumn < 0; ++i)
            if (columnName == m_kind.columns[i].wszSortName)
                iColumn = i;
        if (iColumn < 0)
            continue;
        bool bDescending = false;
        // The default is set beforehand, so a directive without the attribute is meant as
        // ascending.
        child.GetAttributeBool(L"Descending", bDescending);
        m_sortOrder.push_back({iColumn, bDescending});
    }
    return true;
}

bool CRecordingsWindow::SaveSettings()
{
    if (m_settingsPath.empty())
        return false;
    CXMLDocument document;
    const CXMLElement root = document.CreateRootElement(L"RecordingsListSettings", nullptr);
    const CXMLElement list = root.AppendChild(L"SortOrderList", nullptr);
    // The order of the elements is the priority of the keys, the first one deciding first, and
    // LoadSettings reads them back in the same order.
    for (const recordings_order::SSortDirective& directive : m_sortOrder) {
        const CXMLElement element = list.AppendChild(L"SortColumnDirective", nullptr);
        if (directive.iColumn >= 0 && directive.iColumn < recordings_order::kColumns)
            element.SetAttribute(L"Column", nullptr, m_kind.columns[directive.iColumn].wszSortName);
        element.SetAttributeBool(L"Descending", nullptr, directive.bDescending);
    }
    return document.SaveToFile(m_settingsPath);
}

void CRecordingsWindow::UpdateColumnTexts()
{
    if (m_hWndList == nullptr)
        return;
    for (int i = 0; i < recordings_order::kColumns; ++i) {
        std::wstring header = Translated(m_kind.columns[i].wszKey, m_kind.columns[i].wszHeader);
        LVCOLUMN lvColumn;
        // Only the text is in the mask, so widths the user has dragged are kept.
        lvColumn.mask = LVCF_TEXT;
        lvColumn.pszText = header.data();
        SendMessage(m_hWndList, LVM_SETCOLUMNW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&lvColumn));
    }
}

// Texts of the main window.

std::wstring CRecordingsWindow::Translated(const wchar_t* wszKey, const wchar_t* wszDefault) const
{
    std::wstring text = wszDefault;
    TryTranslate(wszKey, text);
    return text;
}

bool CRecordingsWindow::TryTranslate(const wchar_t* wszKey, std::wstring& text) const
{
    // Without a monitor or its language texts the result is false and text is untouched, which is
    // how a default put there by the caller survives.
    const CLanguageTexts* pTexts = m_pMonitor != nullptr ? m_pMonitor->GetLanguageTexts() : nullptr;
    return pTexts != nullptr && pTexts->Translate(wszKey, text) != CLanguageTexts::TRANSLATE_NOT_FOUND;
}

std::wstring CRecordingsWindow::DeviceName(int32_t iDeviceID) const
{
    std::wstring name;
    if (m_pMonitor == nullptr || !m_pMonitor->GetDeviceName(iDeviceID, name))
        name.clear();
    return name;
}

int32_t CRecordingsWindow::DurationOf(const SMediaFileEntry& entry)
{
    // A duration given in the entry wins; 0 means it has to be worked out from the two times.
    if (entry.m_iDuration != 0)
        return entry.m_iDuration;
    SDateTime start{};
    SDateTime end{};
    start.Clear();
    end.Clear();
    // Times it cannot read give no duration rather than one from midnight.
    if (!ParseDateTimeText(entry.m_startingTime, start) || !ParseDateTimeText(entry.m_endingTime, end))
        return 0;
    // Times of day only: a recording into the next day comes out negative.
    return end.GetSecondsOfDay() - start.GetSecondsOfDay();
}

// Cells and keys.

std::wstring CRecordingsWindow::CellText(const SRecordingRow& row, int iColumn) const
{
    using namespace recordings_window;
    const SMediaFileEntry& entry = row.entry;
    // Columns 3 and 4 are the only ones that depend on the kind of window. A column added or moved
    // here must be changed in KeysOf as well, or a click on its header sorts by something else.
    switch (iColumn) {
    case 0:
        return TimeOfDayText(entry.m_startingTime);
    case 1:
        return TimeOfDayText(entry.m_endingTime);
    case 2: {
        if (entry.m_iDuration <= 0)
            return std::wstring();
        char buffer[64];
        FormatDurationShort(entry.m_iDuration, buffer, sizeof(buffer));
        const std::string text = buffer;
        return std::wstring(text.begin(), text.end());
    }
    case 3:
        if (m_kind.bResults) {
            static const wchar_t* const kHostNames[] = {L"Undefined", L"Device", L"Node", L"Monitor"};
            static const wchar_t* const kHostKeys[] = {nullptr, L"DEVICE", L"SERVER", L"LOCAL"};
            if (row.iHostType < 0 || row.iHostType > 3)
                return std::wstring();
            std::wstring text = kHostNames[row.iHostType];
            if (kHostKeys[row.iHostType] != nullptr)
                TryTranslate(kHostKeys[row.iHostType], text);
            return text;
        }
        return DeviceName(entry.m_iDeviceID);
    case 4:
        if (m_kind.bResults) {
            std::wstring text;
            // Only sources 1 and 3 have a text; the others leave the cell empty.
            if (row.iSource == 1 && TryTranslate(L"RECORDINGS", text))
                return text;
            if (row.iSource == 3 && TryTranslate(L"DOWNLOADS", text))
                return text;
            return std::wstring();
        }
        return std::to_wstring(entry.m_iDeviceID);
    case 5:
        return TypeText(entry.m_iMediaType);
    case 6:
        return !entry.m_extension.empty() && entry.m_extension[0] == L'.' ? entry.m_extension.substr(1)
                                                                            : entry.m_extension;
    case 7:
        return ChannelText(entry.m_iVideoChannel);
    case 8:
        return ChannelText(entry.m_iAudioChannel);
    default:
        return std::wstring();
    }
}

// Keys come from the raw values, not from the cell texts. Start and end sort with their date
// although only the time is shown, and 90 seconds sorts before 600 by value. A column fills either
// the number or the text; the unused half stays equal in both rows and does not count.
recordings_order::SRowKeys CRecordingsWindow::KeysOf(const SRecordingRow& row, bool bDeviceName) const
{
    using recordings_order::ToUtf16Units;
    const SMediaFileEntry& entry = row.entry;
    recordings_order::SRowKeys keys;
    keys[0].text = ToUtf16Units(entry.m_startingTime);
    keys[1].text = ToUtf16Units(entry.m_endingTime);
    keys[2].number = entry.m_iDuration;
    if (m_kind.bResults) {
        keys[3].number = row.iHostType;
        keys[4].number = row.iSource;
    } else {
        if (bDeviceName)
            keys[3].text = ToUtf16Units(DeviceName(entry.m_iDeviceID));
        keys[4].number = entry.m_iDeviceID;
    }
    keys[5].number = entry.m_iMediaType;
    keys[6].text = ToUtf16Units(entry.m_extension);
    keys[7].number = entry.m_iVideoChannel;
    keys[8].number = entry.m_iAudioChannel;
    return keys;
}

void CRecordingsWindow::Sort()
{
    if (m_sortOrder.empty())
        return;
    // The names are asked for once per row, and only when they count.
    bool bDeviceName = false;
    for (const recordings_order::SSortDirective& directive : m_sortOrder)
        bDeviceName = bDeviceName || directive.iColumn == 3;
    std::vector<recordings_order::SRowKeys> keys;
    keys.reserve(m_rows.size());
    for (const SRecordingRow& row : m_rows)
        keys.push_back(KeysOf(row, bDeviceName));
    // The result lists old positions in their new order: durations 90, 600 and 30 sorted ascending
    // give 2, 0, 1. Each position occurs once, so moving the rows out below never takes the same
    // row twice.
    const std::vector<size_t> order = recordings_order::SortOrder(keys, m_sortOrder);
    std::vector<SRecordingRow> sorted;
    sorted.reserve(m_rows.size());
    for (const size_t index : order)
        sorted.push_back(std::move(m_rows[index]));
    // Row indexes from before this point no longer fit, and neither does the list view until it is
    // refilled.
    m_rows = std::move(sorted);
}

// The list view.

void CRecordingsWindow::ShowRows(bool bUpdateTitle)
{
    // The order matters: the refill copies the rows as sorted, and a derived class may take its
    // title from the first row.
    Sort();
    RefillListView();
    if (bUpdateTitle && m_hWnd != nullptr)
        SetWindowText(m_hWnd, MakeTitle().c_str());
}

void CRecordingsWindow::RefillListView()
{
    if (m_hWndList == nullptr)
        return;
    // The recording being played belongs to a row that is about to go, so playback stops and the
    // player pane closes first.
    StopAudioPlayer();
    // Deleting the rows tells the parent nothing of the selection; the
    // main window must not keep a row that is gone.
    const bool bHadSelection = SelectedRow() >= 0;
    SendMessage(m_hWndList, LVM_DELETEALLITEMS, 0, 0);
    if (bHadSelection)
        TellUnselected();
    for (size_t i = 0; i < m_rows.size(); ++i) {
        CTraceScope scope(m_kind.szRefillTag);
        std::wstring text = CellText(m_rows[i], 0);
        LVITEM item;
        item.mask = LVIF_TEXT;
        item.iItem = static_cast<int>(i);
        item.pszText = text.data();
        const LRESULT row = SendMessage(m_hWndList, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
        // The remaining cells need the item to exist, so a row that could not be inserted gets
        // none.
        if (row < 0)
            continue;
        for (int column = 1; column < recordings_order::kColumns; ++column) {
            text = CellText(m_rows[i], column);
            LVITEM cell;
            cell.iSubItem = column;
            cell.pszText = text.data();
            SendMessage(m_hWndList, LVM_SETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&cell));
        }
    }
}

int CRecordingsWindow::SelectedRow() const
{
    if (m_hWndList == nullptr)
        return -1;
    // Starting the search at -1 includes the first item. With nothing selected the message returns
    // -1 as well, so callers test for a negative value.
    return static_cast<int>(SendMessage(m_hWndList, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
}

void CRecordingsWindow::OnColumnClick(int iColumn)
{
    // Clicking Start twice sorts it ascending and then descending; a click on Host after that puts
    // Host first and keeps Start as the second key.
    recordings_order::ApplyColumnClick(m_sortOrder, iColumn);
    SaveSettings();  // a failed write changes nothing on screen
    Sort();
    RefillListView();
}

// Rows to the main window and the player.

int CRecordingsWindow::HitRow(POINT screen) const
{
    POINT point = screen;
    // The hit test wants coordinates relative to the list view, while the mouse position and the
    // context menu give screen ones.
    ScreenToClient(m_hWndList, &point);
    LVHITTESTINFO hit;
    hit.pt = point;
    const auto row = static_cast<int>(SendMessage(m_hWndList, LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
    // Besides the range this asks for a hit on the item itself, so the empty area beside or below
    // the rows counts as no row.
    if (row < 0 || row >= GetRowCount() || (hit.flags & LVHT_ONITEM) == 0)
        return -1;
    return row;
}

void CRecordingsWindow::OnDoubleClick()
{
    const DWORD pos = GetMessagePos();
    const int iRow = HitRow(POINT{GET_X_MESSAGEPOS(pos), GET_Y_MESSAGEPOS(pos)});
    if (iRow < 0 || m_pMonitor == nullptr)
        return;
    const SRecordingRow& row = m_rows[static_cast<size_t>(iRow)];
    if (row.entry.m_iMediaType == MediaFileAudio)
        return;  // audio plays in the player pane
    // The entry is copied because the results window replaces its device with the host that holds
    // the file; the stored row must keep the recorded device.
    SMediaFileEntry entry = row.entry;
    if (m_kind.bResults)
        entry.m_iDeviceID = row.iHostDeviceID;
    m_pMonitor->StartPlayback(entry, row.IsRemote(), row.iHostDeviceID, row.directory, row.iHostType, row.iSource);
}

void CRecordingsWindow::OnContextMenu(POINT screen)
{
    const int iRow = HitRow(screen);
    if (iRow < 0 || m_pMonitor == nullptr)
        return;
    if (m_kind.bResults)
        m_pMonitor->ShowRecordingResultsItemMenu(m_hWnd, iRow, screen.x, screen.y);
    else
        m_pMonitor->ShowRecordingsListItemMenu(m_hWnd, iRow, screen.x, screen.y);
}

void CRecordingsWindow::OnItemChanged(int iRow, UINT uNewState, UINT uOldState, UINT uChanged)
{
    // Other changes to an item, such as its text being set during a refill, are not about the
    // selection.
    if ((uChanged & LVIF_STATE) == 0)
        return;
    const bool bSelected = (uNewState & LVIS_SELECTED) != 0;
    const bool bWasSelected = (uOldState & LVIS_SELECTED) != 0;
    // A focus change alone neither restarts nor stops the player.
    if (bSelected && !bWasSelected) {
        // Selecting by hand loads the recording without starting it. Moving from one row to
        // another reports the old row's loss of selection too, which stops the player and tells
        // the main window.
        PlayEntry(iRow, false);
    } else if (!bSelected && bWasSelected) {
        StopAudioPlayer();
        TellUnselected();
    }
}

void CRecordingsWindow::PlayEntry(int iRow, bool bAutoPlay)
{
    if (iRow < 0 || iRow >= GetRowCount())
        return;
    const SRecordingRow& row = m_rows[static_cast<size_t>(iRow)];
    if (row.entry.m_iMediaType == MediaFileAudio) {
        // The player pane is opened for audio only; other recordings close it again in the branch
        // below, and their row is still reported as selected.
        SplitterSetSinglePaneMode(m_hWndSplitter, SPLIT_PANE_NONE);
        m_pPlayer->Reset();
        SVisualAudioRecording recording;
        recording.iStorageHostType = row.iHostType;
        recording.iStorageSource = row.iSource;
        recording.directory = row.directory;
        // Two devices are passed on: the host that holds the file and the device that was
        // recorded. They differ when a node or a monitor stores a device's recordings.
        recording.iStorageDeviceID = row.iHostDeviceID;
        recording.iRecordingDeviceID = RecordingDeviceOf(row);
        recording.name = row.entry.m_name;
        recording.mediaFileExtension = row.entry.m_extension;
        recording.startingTime = row.entry.m_startingTime;
        recording.endingTime = row.entry.m_endingTime;
        recording.bAutoPlay = bAutoPlay;
        m_pPlayer->Play(recording);
    } else {
        StopAudioPlayer();
    }
    TellSelected(iRow);
}

void CRecordingsWindow::StopAudioPlayer()
{
    // Both tests are needed because this also runs when the window has not been created or is
    // already gone.
    if (m_pPlayer->GetHandle() != nullptr)
        m_pPlayer->RequestStop();
    if (m_hWndSplitter != nullptr)
        SplitterSetSinglePaneMode(m_hWndSplitter, SPLIT_PANE_TOP);
}

void CRecordingsWindow::HandlePlaybackEnd()
{
    // Posting instead of calling lets the window's own thread do the work after the player has
    // finished its report. Without a window the end is dropped.
    if (const HWND hWnd = m_postTarget.load())
        PostMessage(hWnd, kPlayNextMessage, 0, 0);
}

void CRecordingsWindow::PlayNext()
{
    // The selection is read when the message is handled, not when playback ended, so a row picked
    // in between becomes the starting point.
    const int iSelected = SelectedRow();
    if (iSelected < 0 || iSelected >= GetRowCount())
        return;
    const SRecordingRow& current = m_rows[static_cast<size_t>(iSelected)];
    SDateTime currentStart{};
    currentStart.Clear();
    if (!ParseDateTimeText(current.entry.m_startingTime, currentStart))
        return;
    int iNext = -1;
    SDateTime nextStart{};
    for (int i = 0; i < GetRowCount(); ++i) {
        const SRecordingRow& row = m_rows[static_cast<size_t>(i)];
        // A follower must share device, both channels, host, source and folder with the current
        // row, so playback does not jump to another channel or storage.
        if (i == iSelected || row.entry.m_iDeviceID != current.entry.m_iDeviceID ||
            row.entry.m_iVideoChannel != current.entry.m_iVideoChannel ||
            row.entry.m_iAudioChannel != current.entry.m_iAudioChannel || row.iHostType != current.iHostType ||
            row.iHostDeviceID != current.iHostDeviceID || row.iSource != current.iSource ||
            row.directory != current.directory)
            continue;
        SDateTime start{};
        start.Clear();
        // Only a strictly later start qualifies, so two recordings with the same start cannot play
        // each other in a loop, and the chain ends at the latest one.
        if (!ParseDateTimeText(row.entry.m_startingTime, start) || !currentStart.IsEarlier(start))
            continue;
        // Keeps the earliest of the later starts, whatever the sort order on screen: from 10:00
        // with rows at 12:00, 09:00 and 11:00 it takes 12:00, then replaces it with 11:00.
        // nextStart is read only once iNext is set.
        if (iNext < 0 || start.IsEarlier(nextStart)) {
            iNext = i;
            nextStart = start;
        }
    }
    if (iNext < 0)
        return;
    LVITEM item;
    item.state = LVIS_SELECTED | LVIS_FOCUSED;
    item.stateMask = 15;
    SendMessage(m_hWndList, LVM_SETITEMSTATE, static_cast<WPARAM>(iNext), reinterpret_cast<LPARAM>(&item));
    // Changing the selection also leads to OnItemChanged, which loads the recording without
    // starting it. This call must therefore come after it to make the recording play by itself.
    PlayEntry(iNext, true);
}

void CRecordingsWindow::TellSelected(int iRow)
{
    if (m_pMonitor == nullptr)
        return;
    // The index passed on is a row of this window, valid until the next sort or refill; the two
    // kinds report through separate calls so the main window knows which list is meant.
    if (m_kind.bResults)
        m_pMonitor->HandleRecordingResultsItemSelected(m_hWnd, iRow);
    else
        m_pMonitor->HandleRecordingsListItemSelected(m_hWnd, iRow);
}

// Called both when the user drops the selection and from RefillListView, where deleting the items
// reports nothing by itself.
void CRecordingsWindow::TellUnselected()
{
    if (m_pMonitor == nullptr)
        return;
    if (m_kind.bResults)
        m_pMonitor->HandleRecordingResultsUnselect(m_hWnd);
    else
        m_pMonitor->HandleRecordingsListUnselect(m_hWnd);
}
