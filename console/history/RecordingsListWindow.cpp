/*
 * Shows the recordings of a single media files list, each new list taking the place of the last.
 * SetMediaFiles copies the list's storage, folder and device along with its rows, and
 * IsShowingList and MakeTitle work from those copies. The base class sorts and shows the rows and
 * asks for the title afterwards, so the title can rely on the first row being the first one on
 * screen.
 */
#include "console/history/RecordingsListWindow.h"

#include "core/TraceScope.h"

namespace recordings_list_window {

// Columns are addressed by index in the base class, so their order must match CellText and KeysOf
// there. The false flag makes columns 3 and 4 the recorded device's name and id.
const SRecordingsWindowKind kKind = {
    L"CvnRecordingsList",
    L"Recordings List",
    RECT{0, 50, 890, 660},
    L"RecordingsListSettings.xml",
    {
        {L"Start", L"START_N", 80, L"Start"},
        {L"End", L"END_N", 80, L"End"},
        {L"Duration", L"DURATION", 80, L"Duration"},
        {L"Device", L"DEVICE", 150, L"Device"},
        {L"Device ID", L"DEVICE_ID", 150, L"Device ID"},
        {L"Type", L"TYPE", 60, L"Type"},
        {L"Format", L"FORMAT_N", 60, L"Format"},
        {L"Video", L"VIDEO", 60, L"Video Channel"},
        {L"Audio", L"AUDIO", 60, L"Audio Channel"},
    },
    false,
    "RLW::AFTUI",
};

}  // namespace recordings_list_window

CRecordingsListWindow::CRecordingsListWindow() : CRecordingsWindow(recordings_list_window::kKind) {}

int CRecordingsListWindow::SetMediaFiles(const SMonitorMessage& message)
{
    CTraceScope scope("RLW::SMF");
    int iTaken = 0;
    for (const SMediaFileEntry& entry : message.m_mediaFiles) {
        if (!IsRecording(entry.m_iMediaType))
            continue;
        // The old list is dropped only when the first recording turns up. A list of 5 other files
        // never gets here, so rows and parameters stay as they were and still belong together.
        if (iTaken == 0) {
            CTraceScope parameters("RLW::SRPFM");
            m_rows.clear();
            m_iDeviceID = message.m_iDeviceID;
            m_iStorageHostType = message.m_iStorageHostType;
            m_iStorageSource = message.m_iStorageSource;
            m_directory = message.m_directory;
        }
        SRecordingRow row;
        row.entry = entry;
        row.entry.m_iDuration = DurationOf(entry);
        row.iHostType = m_iStorageHostType;
        row.iSource = m_iStorageSource;
        row.iHostDeviceID = m_iDeviceID;
        row.directory = m_directory;
        m_rows.push_back(std::move(row));
        ++iTaken;
    }
    if (iTaken > 0)
        ShowRows(true);
    return iTaken;
}

bool CRecordingsListWindow::IsShowingList(const SMonitorMessage& message) const
{
    // The four values are those of the last list that had a recording in it; before the first such
    // list they are 0 and an empty folder.
    return message.m_iDeviceID == m_iDeviceID && message.m_iStorageHostType == m_iStorageHostType &&
           message.m_iStorageSource == m_iStorageSource && message.m_directory == m_directory;
}

const SMediaFileEntry* CRecordingsListWindow::GetEntry(int iIndex) const
{
    if (iIndex < 0 || iIndex >= GetRowCount())
        return nullptr;
    // The pointer goes into m_rows, so it is good only until the rows are next sorted, replaced or
    // cleared.
    return &m_rows[static_cast<size_t>(iIndex)].entry;
}

std::wstring CRecordingsListWindow::MakeTitle() const
{
    if (m_rows.empty() || m_iStorageHostType == 0 || m_iStorageSource == 0)
        return L"Recordings List";
    static const wchar_t* const kHostNames[] = {L"Undefined", L"Device", L"Node", L"Monitor"};
    static const wchar_t* const kSourceNames[] = {L"Undefined", L"Recording", L"Software Update", L"Downloads"};
    // The index is checked against 1 to 3 before the table is read, so an unknown type becomes
    // "Undefined" instead of reading past the end.
    std::wstring host = m_iStorageHostType > 0 && m_iStorageHostType <= 3 ? kHostNames[m_iStorageHostType]
                                                                           : kHostNames[0];
    std::wstring source = m_iStorageSource > 0 && m_iStorageSource <= 3 ? kSourceNames[m_iStorageSource]
                                                                         : kSourceNames[0];
    // Only a device host is named individually. Host type 2 with source 1 and no translation gives
    // "Node Recording" plus the date.
    if (m_iStorageHostType == 1) {
        host = DeviceName(m_iDeviceID);
        if (host.empty())
            host = Translated(L"DEVICE", L"Device");
    }
    if (m_iStorageSource == 1)
        TryTranslate(L"RECORDINGS", source);
    else if (m_iStorageSource == 3)
        TryTranslate(L"DOWNLOADS", source);
    std::wstring title = host + L" " + source;
    const std::wstring& start = m_rows.front().entry.m_startingTime;
    // Keeps the date part: "2024-05-01 13:45:10" is cut at position 10 to "2024-05-01". A text
    // without a space is used whole, as find then returns npos.
    if (!start.empty())
        title += L" " + start.substr(0, start.find(L' '));
    return title;
}
