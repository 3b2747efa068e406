/*
 * Collects the recordings of one device from the answers of several storages into one sorted list.
 * The device filter has to be set before answers arrive, because SetMediaFiles drops entries of
 * other devices. Each answer first removes the rows of its own storage and folder and then adds
 * its new ones, and the window shows itself or hides as rows come and go. Sorting, display and
 * playback are left to the base class.
 */
#include "console/history/RecordingResultsWindow.h"

#include <algorithm>

#include "core/TraceScope.h"
#include "platform/ui/Window.h"

namespace recording_results_window {

// The column order is fixed: CellText and KeysOf in the base class pick their values by index, so
// moving a column here needs the same move there. The true flag makes columns 3 and 4 the host
// type and the source.
const SRecordingsWindowKind kKind = {
    L"CvnRecordingResults",
    L"Search Recording Results",
    RECT{0, 50, 750, 660},
    L"RecordingResultsSettings.xml",
    {
        {L"Start", L"START_N", 80, L"Start"},
        {L"End", L"END_N", 80, L"End"},
        {L"Duration", L"DURATION", 80, L"Duration"},
        {L"Host", L"HOST", 80, L"Host"},
        {L"Category", L"CATEGORY", 80, L"Category"},
        {L"Type", L"TYPE", 60, L"Type"},
        {L"Format", L"FORMAT_N", 60, L"Format"},
        {L"Video", L"VIDEO", 60, L"Video Channel"},
        {L"Audio", L"AUDIO", 60, L"Audio Channel"},
    },
    true,
    "RRW::AFTUI",
};

}  // namespace recording_results_window

CRecordingResultsWindow::CRecordingResultsWindow() : CRecordingsWindow(recording_results_window::kKind) {}

int CRecordingResultsWindow::SetMediaFiles(const SMonitorMessage& message)
{
    CTraceScope scope("RRW::SMF");
    const int32_t iHostType = message.m_iStorageHostType;
    const int32_t iSource = message.m_iStorageSource;
    const int32_t iHostDeviceID = message.m_iDeviceID;
    const std::wstring& directory = message.m_directory;
    // A storage's new answer replaces its earlier rows.
    const auto removed = std::erase_if(m_rows, [&](const SRecordingRow& row) {
        // The four fields together identify a storage's folder. A second folder of the same host
        // therefore keeps its rows when the first one answers again.
        return row.iHostType == iHostType && row.iSource == iSource && row.iHostDeviceID == iHostDeviceID &&
               row.directory == directory;
    });
    int iAdded = 0;
    for (const SMediaFileEntry& entry : message.m_mediaFiles) {
        if (!IsRecording(entry.m_iMediaType) || entry.m_iDeviceID != m_iDeviceFilter)
            continue;
        SRecordingRow row;
        row.entry = entry;
        // The duration is settled once as the row is made, so the cell and the sort key work from
        // the same number.
        row.entry.m_iDuration = DurationOf(entry);
        row.iHostType = iHostType;
        row.iSource = iSource;
        row.iHostDeviceID = iHostDeviceID;
        row.directory = directory;
        m_rows.push_back(std::move(row));
        ++iAdded;
    }
    // An answer that neither adds nor removes leaves the window alone. One that takes away the
    // last rows hides it: 3 rows removed and 0 added still gets here.
    if (iAdded > 0 || removed > 0) {
        ShowRows(true);
        if (m_hWnd != nullptr)
            ShowWindow(m_hWnd, m_rows.empty() ? SW_HIDE : SW_SHOWNORMAL);
    }
    return iAdded;
}

bool CRecordingResultsWindow::GetEntry(int iIndex, SMediaFileEntry& entry, bool& bRemote, int32_t& iHostType,
                                       int32_t& iSource, std::wstring& directory) const
{
    if (iIndex < 0 || iIndex >= GetRowCount())
        return false;
    const SRecordingRow& row = m_rows[static_cast<size_t>(iIndex)];
    entry = SMediaFileEntry();
    entry.m_iMediaType = row.entry.m_iMediaType;
    // The stored entry names the device that was recorded; the caller gets the host that holds the
    // file instead. The fields not copied here keep their defaults.
    entry.m_iDeviceID = row.iHostDeviceID;
    entry.m_name = row.entry.m_name;
    entry.m_extension = row.entry.m_extension;
    entry.m_startingTime = row.entry.m_startingTime;
    entry.m_endingTime = row.entry.m_endingTime;
    bRemote = row.IsRemote();
    iHostType = row.iHostType;
    iSource = row.iSource;
    directory = row.directory;
    return true;
}

int CRecordingResultsWindow::RemoveObsoleteItems(int32_t iHostType, int32_t iHostDeviceID)
{
    CTraceScope scope("RRW::ROI");
    const auto removed = std::erase_if(
        m_rows, [&](const SRecordingRow& row) { return row.iHostType == iHostType && row.iHostDeviceID == iHostDeviceID; });
    if (removed > 0) {
        // Erasing keeps the order of the remaining rows, so a refill is enough and no new sort is
        // needed.
        RefillListView();
        if (m_rows.empty() && m_hWnd != nullptr)
            ShowWindow(m_hWnd, SW_HIDE);
    }
    return static_cast<int>(removed);
}

void CRecordingResultsWindow::ClearResults()
{
    if (m_rows.empty())
        return;
    m_rows.clear();
    RefillListView();
    if (m_hWnd != nullptr)
        ShowWindow(m_hWnd, SW_HIDE);
}

void CRecordingResultsWindow::OnClose()
{
    CRecordingsWindow::OnClose();
    m_bSearchPending = false;
}

std::wstring CRecordingResultsWindow::MakeTitle() const
{
    // A known device with a search text gives "name - text"; without a search text the dash is
    // left out too.
    std::wstring title = DeviceName(m_iDeviceFilter);
    if (title.empty()) {
        std::wstring device;
        TryTranslate(L"DEVICE", device);
        title = device + L" " + std::to_wstring(m_iDeviceFilter);
    }
    if (!m_searchText.empty())
        title += L" - " + m_searchText;
    return title;
}
