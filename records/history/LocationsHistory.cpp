/*
 * Buffers device locations, appends them as text lines to a log file that can change with the
 * local day, and reads such files back for a list or a search. LogLocation puts a location into
 * m_entries, and WriteEntry brings it to the file, at once or in a later
 * WriteMultipleLocationsToFile pass. Outside list mode the entries are a queue that empties as it
 * is written; in list mode they stay as a listing. Logging and export work under the object's own
 * lock, opening and writing the log under m_fileLock.
 */
#include "records/history/LocationsHistory.h"

#include <algorithm>

#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/BufferedConnectionReader.h"
#include "core/io/FileConnection.h"
#include "records/history/LocationSearchFile.h"
#include "core/io/FileWrappers.h"
#include "core/io/IMediaRecorderConfiguration.h"
#include "core/log/LogLevel.h"
#include "core/text/FormatText.h"
#include "records/history/DatedHistoryFolder.h"

namespace {

// Folder kind of the recorder configuration's dated folders for locations.
constexpr int kLocationsFolderKind = 1;

} // namespace

CLocationsHistory::CLocationsHistory()
{
    m_entries.reserve(10);
    m_currentDate.Clear();
}

CLocationsHistory::~CLocationsHistory()
{
    // Reports losses that no later location has summed up yet. Entries still buffered are not
    // written here, so WriteMultipleLocationsToFile must run first if they are to be kept.
    EndDropEpisode();
    m_pSearchReader.reset();
    if (m_pSearchConnection != nullptr)
        m_pSearchConnection->Release();
    m_file.Close();
}

void CLocationsHistory::LogUnwritable(const SLocationHistoryEntry& entry)
{
    LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_WARNING,
                          "Location of device %d dropped: its time %llu has no local date that can be written",
                          entry.Location.DeviceID, static_cast<unsigned long long>(entry.Time));
}

// Sums up a run of dropped locations in one warning, written when the next location finds room or
// the history ends, so a full buffer does not flood the log.
void CLocationsHistory::EndDropEpisode()
{
    if (m_iDroppedCount <= 0)
        return;
    LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_WARNING,
                          "Locations buffer was full (%d entries): %d locations were lost", m_iEntryLimit,
                          m_iDroppedCount);
    m_iDroppedCount = 0;
}

int32_t CLocationsHistory::NextSequence()
{
    // Wraps instead of overflowing after 2^31 entries.
    m_iSequence = static_cast<int32_t>(static_cast<uint32_t>(m_iSequence) + 1u);
    return m_iSequence;
}

void CLocationsHistory::TrimAfterSwitch()
{
    if (m_bListMode && m_entries.size() > 1)
        m_entries.erase(m_entries.begin(), m_entries.end() - 1);
}

int32_t CLocationsHistory::LogLocation(const SDeviceLocation& location, bool bWriteNow)
{
    CTraceScope scope("LH::LL");
    CMutualExclusionLock lock(*this, kInfiniteWait);
    int32_t iSize = static_cast<int32_t>(m_entries.size());
    STraceVariable sizeVariable;
    InitTraceVariable(&sizeVariable, "iSize", &iSize, TraceInt32);
    AddTraceVariable(&scope, &sizeVariable);
    // The limit does not apply to list mode, and a negative one means none. With a limit of 3 and
    // three entries waiting, the location is counted as lost before it takes a number, and -1
    // tells the caller.
    if (!m_bListMode && m_iEntryLimit >= 0 && iSize >= m_iEntryLimit) {
        ++m_iDroppedCount;
        return -1;
    }
    EndDropEpisode();

    SLocationHistoryEntry entry;
    entry.Sequence = NextSequence();
    entry.Time = GetSystemFileTime();
    entry.Location = location;

    if (!m_bListMode && bWriteNow) {
        // Entries left by failed writes go first, so the file stays in order.
        m_entries.push_back(entry);
        // WriteEntry takes the file lock while the object's lock is held here, so code holding the
        // file lock must not wait for the object's lock, or two threads could block each other.
        while (!m_entries.empty()) {
            bool bSwitched = false;
            const EWriteResult result = WriteEntry(m_entries.front(), bSwitched);
            if (result == WriteRetry)
                break;
            // Such an entry would fail each time and hold up those behind it, so it is logged and
            // then removed like a written one.
            if (result == WriteNever)
                LogUnwritable(m_entries.front());
            m_entries.erase(m_entries.begin());
        }
    } else {
        m_entries.push_back(entry);
        if (bWriteNow) {
            bool bSwitched = false;
            if (WriteEntry(entry, bSwitched) == WriteNever)
                LogUnwritable(entry);
            if (bSwitched)
                TrimAfterSwitch();
        }
    }
    iSize = static_cast<int32_t>(m_entries.size());
    return iSize;
}

// Makes one pass over the entries buffered at the start and returns their count, not the number
// written. The object's lock is held to pick or erase entries and released during each write, so a
// thread that just buffers a location need not wait for the disk.
int32_t CLocationsHistory::WriteMultipleLocationsToFile(bool bErase)
{
    CTraceScope scope("LH::WMLTF");
    CMutualExclusionLock lock(*this, kInfiniteWait);
    int32_t iNumEntries = static_cast<int32_t>(m_entries.size());
    STraceVariable countVariable;
    InitTraceVariable(&countVariable, "iNumEntries", &iNumEntries, TraceInt32);
    AddTraceVariable(&scope, &countVariable);
    lock.Unlock();
    if (iNumEntries == 0)
        return 0;

    // Written entries, and those that can never be written, are done; the
    // first entry that failed otherwise and those after it stay. Entries are
    // found by their running number, so an immediate write that removes
    // entries meanwhile cannot make this pass skip or repeat one.
    auto after = [this](int32_t iSequence) {
        // Relies on the entries standing in ascending order of Sequence. With 7, 8 and 9 buffered
        // and 7 done it finds 8; if 8 has been removed meanwhile, it finds 9.
        return std::upper_bound(m_entries.begin(), m_entries.end(), iSequence,
                                [](int32_t s, const SLocationHistoryEntry& e) { return s < e.Sequence; });
    };
    bool bAny = false;
    int32_t iLastDone = 0;
    for (int32_t i = 0; i < iNumEntries; ++i) {
        lock.Relock(kInfiniteWait);
        const auto next = bAny ? after(iLastDone) : m_entries.begin();
        if (next == m_entries.end())
            break;
        const SLocationHistoryEntry entry = *next;
        lock.Unlock();
        bool bSwitched = false;
        const EWriteResult result = WriteEntry(entry, bSwitched);
        if (bSwitched && m_bListMode) {
            // Only the last entry stays listed, so the pass ends here.
            lock.Relock(kInfiniteWait);
            TrimAfterSwitch();
            lock.Unlock();
            if (result == WriteNever)
                LogUnwritable(entry);
            return iNumEntries;
        }
        if (result == WriteRetry)
            break;
        if (result == WriteNever)
            LogUnwritable(entry);
        bAny = true;
        iLastDone = entry.Sequence;
    }
    // Without a finished entry iLastDone has no meaning. Entries added during the pass have higher
    // numbers and stay. With bErase false nothing is erased here, and a later pass starts from the
    // first entry again.
    if (bErase && bAny) {
        lock.Relock(kInfiniteWait);
        m_entries.erase(m_entries.begin(), after(iLastDone));
        lock.Unlock();
    }
    return iNumEntries;
}

// True only for a line written in full; an entry to be retried and one that can never be written
// both give false. The list is trimmed after WriteEntry has released the file lock, in keeping
// with the order in which LogLocation takes the two locks.
bool CLocationsHistory::WriteLocationEntryToFile(const SLocationHistoryEntry& entry, bool& bSwitchedFile)
{
    const bool bWritten = WriteEntry(entry, bSwitchedFile) == WriteDone;
    if (bSwitchedFile && m_bListMode) {
        CMutualExclusionLock lock(*this, kInfiniteWait);
        TrimAfterSwitch();
    }
    return bWritten;
}

CLocationsHistory::EWriteResult CLocationsHistory::WriteEntry(const SLocationHistoryEntry& entry, bool& bSwitchedFile)
{
    CTraceScope scope("LH::WLETF");
    bSwitchedFile = false;
    CMutualExclusionLock fileLock(m_fileLock, kInfiniteWait);
    // After a failed open, entries are put off without touching the disk until
    // HandleConfigurationChange clears the flag.
    if (m_bFileError)
        return WriteRetry;
    SDateTime local{};
    if (!FileTimeToLocalDateTime(entry.Time, local) || !local.IsValid())
        return WriteNever;
    // A history that does not switch by day still needs its file opened once.
    bool bSwitchFiles = !m_file.IsOpen() || (m_bSwitchFilesByDay && !SameDay(local, m_currentDate));
    STraceVariable switchVariable;
    InitTraceVariable(&switchVariable, "bSwitchFiles", &bSwitchFiles, TraceBool);
    AddTraceVariable(&scope, &switchVariable);
    // OpenFileLocked builds the folder and file name from this date, so it is set first. With
    // switching by day, entries of 23:59:58 and 00:00:03 land in two files, and a late entry of
    // the earlier day switches back.
    m_currentDate = local;
    if (bSwitchFiles) {
        m_file.Close();
        if (!OpenFileLocked())
            return WriteRetry;
        bSwitchedFile = true;
    }
    std::string line;
    if (!FormatLocationLine(entry, line))
        return WriteNever;
    // Kept so that a short write can be undone: if only 20 bytes of a 60-byte line get out at
    // offset 1000, the file is cut back to 1000 and the entry can be written whole later.
    const int64_t llBefore = m_file.Tell();
    const int iWritten = m_file.Write(line.data(), static_cast<int>(line.size()));
    if (iWritten == static_cast<int>(line.size()))
        return WriteDone;
    // A partial line would spoil the line after it: cut it off and try again later.
    if (iWritten > 0 && llBefore >= 0) {
        m_file.SetSize(llBefore);
        m_file.Seek(llBefore);
    }
    return WriteRetry;
}

bool CLocationsHistory::WriteLocationEntryToFile(const SLocationHistoryEntry& entry, CFileAccess& file)
{
    if (!file.IsOpen())
        return false;
    std::string line;
    if (!FormatLocationLine(entry, line))
        return false;
    return file.Write(line.data(), static_cast<int>(line.size())) == static_cast<int>(line.size());
}

bool CLocationsHistory::OpenLocationsLogFile()
{
    CMutualExclusionLock fileLock(m_fileLock, kInfiniteWait);
    return OpenFileLocked();
}

// Needs m_fileLock held and m_currentDate set, which WriteEntry does from the entry and
// SetRootDirectory from the clock. A failure to get the folder or the file sets m_bFileError,
// which stops further attempts by WriteEntry.
bool CLocationsHistory::OpenFileLocked()
{
    CTraceScope scope("LH::OLLF");
    if (!m_currentDate.IsValid())
        return false;
    std::wstring folder;
    if (m_pRecorderConfiguration != nullptr) {
        if (!GetConfiguredDayFolder(*m_pRecorderConfiguration, kLocationsFolderKind, m_currentDate, m_iFileDeviceID, folder)) {
            m_bFileError = true;
            return false;
        }
    } else {
        // A missing root is not marked as an error, so writing can begin once SetRootDirectory has
        // supplied one.
        if (m_rootFolder.empty())
            return false;
        folder = m_rootFolder;
        AddTrailingBackslash(folder);
        folder += FormatWString(L"%04d%c%02d %ls%c%02d", m_currentDate.year, GetPathSeparator(), m_currentDate.month,
                                GetMonthName(m_currentDate.month), GetPathSeparator(), m_currentDate.day);
        if (!CreateDirectoryPath(folder)) {
            m_bFileError = true;
            return false;
        }
    }
    AddTrailingBackslash(folder);
    AppendLocationsLogFileName(m_currentDate, m_iFileDeviceID, folder);
    if (!m_file.Open(folder, FILE_ACCESS_OPEN_ALWAYS, true)) {
        m_bFileError = true;
        return false;
    }
    m_filePath = folder;
    if (m_bListMode)
        LoadEntriesFromFile();
    // Lines are appended, also after a load that stopped early.
    m_file.Seek(m_file.GetSize());
    return true;
}

// Appends the parsed lines of m_file to the entries and returns how many. Reading ends at the
// first call that finds no complete line, so an unfinished last line is not taken; a line that
// cannot be parsed is skipped.
int32_t CLocationsHistory::LoadEntriesFromFile()
{
    CTraceScope scope("LH::LEFF");
    if (!m_file.IsOpen() || m_file.GetSize() <= 0)
        return 0;
    auto* pConnection = new AutoDeleteSimpleObjectImpl<CFileConnection>();
    pConnection->AddRef();
    pConnection->SetFile(&m_file);
    int32_t iAdded = 0;
    {
        CBufferedConnectionReader reader(pConnection, kLoadBufferSize);
        std::string line;
        for (;;) {
            line.clear();
            const int iResult = reader.ReadStringEndingWith(line, "\r\n", false, kLoadMaxLineLength);
            if (iResult != READER_TEXT_FOUND)
                break;
            reader.Skip(2, true);
            SLocationHistoryEntry entry;
            if (!ParseLocationLine(line.data(), static_cast<int>(line.size()), entry))
                continue;
            // Numbered from this object's own counter, whatever the line said, so that the entries
            // stay in ascending order for the search in WriteMultipleLocationsToFile.
            entry.Sequence = NextSequence();
            m_entries.push_back(entry);
            ++iAdded;
        }
    }
    pConnection->Release();
    return iAdded;
}

bool CLocationsHistory::ReadLocationsLogFile(const std::wstring& path)
{
    CTraceScope scope("LH::RLLF");
    CMutualExclusionLock fileLock(m_fileLock, kInfiniteWait);
    ResetSearch();
    if (!m_file.Open(path, FILE_ACCESS_READ, true))
        return false;
    m_filePath = path;
    m_bListMode = true;
    LoadEntriesFromFile();
    return true;
}

// Unlike ReadLocationsLogFile this loads no lines into the entries, and it turns list mode off.
bool CLocationsHistory::OpenForSearch(const std::wstring& path)
{
    CTraceScope scope("LH::OFS");
    CMutualExclusionLock fileLock(m_fileLock, kInfiniteWait);
    ResetSearch();
    if (!m_file.Open(path, FILE_ACCESS_READ, true))
        return false;
    m_filePath = path;
    m_bListMode = false;
    return true;
}

int32_t CLocationsHistory::ExportSelectedDevicesLocations(const std::wstring& path, const std::set<int32_t>& devices)
{
    CTraceScope scope("LH::ESDL");
    CMutualExclusionLock lock(*this, kInfiniteWait);
    CFileAccess file;
    int32_t iWritten = 0;
    bool bOpened = false;
    for (const SLocationHistoryEntry& entry : m_entries) {
        if (devices.count(entry.Location.DeviceID) == 0)
            continue;
        // The file is created with the first match, so an export without one leaves an existing
        // file untouched and returns 0.
        if (!bOpened) {
            std::wstring folder = path;
            std::wstring name;
            SplitFileName(folder, name);
            if (!folder.empty() && !CreateDirectoryPath(folder))
                break;
            if (!file.Open(path, FILE_ACCESS_CREATE_ALWAYS, false))
                break;
            bOpened = true;
        }
        if (!WriteLocationEntryToFile(entry, file))
            break;
        ++iWritten;
    }
    file.Close();
    return iWritten;
}

bool CLocationsHistory::WriteAllEntriesToFile(const std::wstring& path)
{
    CTraceScope scope("LH::WAETF");
    CMutualExclusionLock lock(*this, kInfiniteWait);
    CFileAccess file;
    if (!file.Open(path, FILE_ACCESS_OPEN_ALWAYS, false))
        return false;
    // Appended: writing from the start would mix new lines into old ones.
    bool bAll = file.Seek(file.GetSize());
    for (const SLocationHistoryEntry& entry : m_entries) {
        if (!bAll)
            break;
        bAll = WriteLocationEntryToFile(entry, file);
    }
    file.Close();
    return bAll;
}

// Takes no lock, like GetEntry and GetEntryTexts; the caller must hold the object's lock if other
// threads can add or remove entries meanwhile.
void CLocationsHistory::CollectDeviceIds(std::set<int32_t>& devices) const
{
    for (const SLocationHistoryEntry& entry : m_entries)
        devices.insert(entry.Location.DeviceID);
}

bool CLocationsHistory::GetEntry(int32_t i, uint64_t& time, SDeviceLocation& location) const
{
    if (i < 0 || static_cast<size_t>(i) >= m_entries.size())
        return false;
    time = m_entries[static_cast<size_t>(i)].Time;
    location = m_entries[static_cast<size_t>(i)].Location;
    return true;
}

bool CLocationsHistory::GetEntryTexts(int32_t i, int32_t& sequence, std::wstring& timeText, int32_t& deviceID,
                                      std::wstring& latitudeText, std::wstring& longitudeText,
                                      std::wstring& globalTimeText) const
{
    if (i < 0 || static_cast<size_t>(i) >= m_entries.size())
        return false;
    const SLocationHistoryEntry& entry = m_entries[static_cast<size_t>(i)];
    sequence = entry.Sequence;
    SDateTime local{};
    FileTimeToLocalDateTime(entry.Time, local);
    DateTimeToWString(local, timeText);
    deviceID = entry.Location.DeviceID;
    // %g keeps six significant digits: 48.123456 is shown as 48.1235.
    latitudeText = FormatWString(L"%g", entry.Location.Latitude);
    longitudeText = FormatWString(L"%g", entry.Location.Longitude);
    globalTimeText.clear();
    if ((entry.Location.Flags & SDeviceLocation::GlobalTimeValid) != 0) {
        const uint32_t t = entry.Location.GlobalTime;
        // Below the limit the value is seconds since midnight, so 45296 gives 12:34:56. Larger
        // values carry a date too and are shown with it in UTC.
        if (t < kGlobalTimeOfDayLimit) {
            globalTimeText = FormatWString(L"%02d:%02d:%02d", static_cast<int>(t / 3600), static_cast<int>(t / 60 % 60),
                                           static_cast<int>(t % 60));
        } else {
            SDateTime utc{};
            utc.FromSeconds(static_cast<int64_t>(t));
            DateTimeToWString(utc, globalTimeText);
        }
    }
    return true;
}

void CLocationsHistory::SetRootDirectory(const std::wstring& path)
{
    CMutualExclusionLock fileLock(m_fileLock, kInfiniteWait);
    if (path.empty() || path == m_rootFolder)
        return;
    m_rootFolder = path;
    GetLocalDateTime(m_currentDate);
    // WriteEntry opens a file whenever none is open, so closing is enough to send the next line to
    // the new root, unless a recorder configuration decides the folder.
    m_file.Close();
}

// Lets writing resume after an open error: the next WriteEntry works out the folder again.
void CLocationsHistory::HandleConfigurationChange()
{
    CMutualExclusionLock fileLock(m_fileLock, kInfiniteWait);
    m_file.Close();
    m_bFileError = false;
}

// Not final: the next WriteEntry opens a file again and appends to it.
void CLocationsHistory::CloseFile()
{
    CMutualExclusionLock fileLock(m_fileLock, kInfiniteWait);
    m_file.Close();
}

void CLocationsHistory::FlushFile()
{
    CMutualExclusionLock fileLock(m_fileLock, kInfiniteWait);
    if (m_file.IsOpen())
        m_file.Flush();
}
