/*
 * Collects device events in a list, appends them as text lines to a dated log file, reads such
 * files back and edits comments in them. LogEvent adds to the end of m_entries; WritePending
 * carries entries on through WriteEntry, and m_iWrittenCount tells how many leading entries are
 * dealt with. m_uiListGeneration rises when entries are removed or renumbered, so that a holder of
 * old positions can notice. Locks held together are taken in the order writer, list (the object
 * itself), file, and WritePending releases the list lock during each file write.
 */
#include "records/history/EventsHistory.h"

#include <algorithm>
#include <climits>

#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/AtomicSave.h"
#include "core/io/BufferedConnectionReader.h"
#include "core/io/FileConnection.h"
#include "core/io/FileWrappers.h"
#include "core/io/IMediaRecorderConfiguration.h"
#include "core/log/LogLevel.h"
#include "core/text/FormatText.h"
#include "records/history/DatedHistoryFolder.h"

namespace {

// Folder kind of the recorder configuration's dated folders for events.
constexpr int kEventsFolderKind = 1;
constexpr uint64_t kTicksPerSecond = 10000000ull;

} // namespace

CEventsHistory::CEventsHistory()
{
    m_currentDate.Clear();
}

CEventsHistory::~CEventsHistory()
{
    m_file.Close();
}

// An entry that cannot be formatted matches nothing, not even itself, so a comment edit that
// depends on the match is refused.
bool CEventsHistory::SameLogLine(const SEventHistoryEntry& a, const SEventHistoryEntry& b)
{
    // Compared as written: the file keeps only the text form of an event.
    std::string lineA;
    std::string lineB;
    return FormatLogLine(a, lineA) && FormatLogLine(b, lineB) && lineA == lineB;
}

void CEventsHistory::LogUnwritable(const SEventHistoryEntry& entry)
{
    LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_WARNING,
                          "Event %d of device %d not written: its time %llu has no local date that can be written",
                          static_cast<int>(entry.Event.m_eType), entry.Event.m_iDeviceID,
                          static_cast<unsigned long long>(entry.Time));
}

int32_t CEventsHistory::NextSequence()
{
    // Wraps instead of overflowing after 2^31 entries.
    m_iSequence = static_cast<int32_t>(static_cast<uint32_t>(m_iSequence) + 1u);
    return m_iSequence;
}

// The caller holds the list lock. The generation has to rise because a number that named one entry
// may now name another.
void CEventsHistory::Renumber()
{
    ++m_uiListGeneration;
    m_iSequence = 0;
    for (SEventHistoryEntry& entry : m_entries)
        entry.Sequence = NextSequence();
}

int32_t CEventsHistory::GetCount()
{
    CMutualExclusionLock lock(*this, kInfiniteWait);
    return static_cast<int32_t>(m_entries.size());
}

int32_t CEventsHistory::LogEvent(const SCaptureDeviceEvent& event, bool bWriteNow, bool& bSwitchedFile)
{
    CTraceScope scope("EH::LE");
    bSwitchedFile = false;
    CMutualExclusionLock lock(*this, kInfiniteWait);
    const int32_t iCount = static_cast<int32_t>(m_entries.size());
    // The limit applies only outside list mode, and a negative limit means none. A refused event
    // takes no sequence number.
    if (!m_bListMode && m_iEntryLimit >= 0 && iCount >= m_iEntryLimit)
        return -1;
    const uint64_t now = GetSystemFileTime();
    if (iCount > 0) {
        const SEventHistoryEntry& last = m_entries.back();
        // Local and UTC times share their second boundaries.
        if (last.Event == event && last.Time / kTicksPerSecond == now / kTicksPerSecond)
            return -1;
    }
    SEventHistoryEntry entry;
    entry.Sequence = NextSequence();
    entry.Time = now;
    entry.Event = event;
    m_entries.push_back(entry);
    if (!bWriteNow)
        return iCount;
    // The list lock must go before the writer lock is taken: other methods take the writer lock
    // first, and the opposite order here could deadlock with them.
    lock.Unlock();

    // Entries still waiting for the flush task go first, so the file keeps
    // the order of the list and the written count stays a prefix.
    CMutualExclusionLock writer(m_writerLock, kInfiniteWait);
    // No upper end: entries that other threads add while this call is writing are written by it
    // too.
    int32_t iEnd = INT32_MAX;
    WritePending(iEnd, bSwitchedFile);
    return bSwitchedFile ? 0 : iCount;
}

// Writes entries from m_iWrittenCount up to iEnd or the end of the list. The caller holds the
// writer lock, without which two threads could write out of order. iEnd is adjusted whenever
// entries are taken from the front, so that it still marks the same place for the caller.
void CEventsHistory::WritePending(int32_t& iEnd, bool& bSwitchedFile)
{
    CMutualExclusionLock lock(*this, kInfiniteWait);
    uint64_t generation = m_uiListGeneration;
    while (m_iWrittenCount < iEnd && static_cast<size_t>(m_iWrittenCount) < m_entries.size()) {
        // A copy, because the vector may grow or be cleared once the lock is released.
        const SEventHistoryEntry entry = m_entries[static_cast<size_t>(m_iWrittenCount)];
        // Counted before the lock is released, so that a method changing the list meanwhile
        // already treats this entry as written. A retry takes the step back.
        ++m_iWrittenCount;
        lock.Unlock();
        bool bSwitched = false;
        const EWriteResult result = WriteEntry(entry, bSwitched);
        lock.Relock(kInfiniteWait);
        // The list was changed during the write, so neither the count nor iEnd describes it any
        // more. The zero keeps WriteMonitorEventsToFile from removing entries of the new list.
        if (generation != m_uiListGeneration) {
            iEnd = 0;
            return;
        }
        if (result == WriteRetry) {
            m_iWrittenCount = std::max(0, m_iWrittenCount - 1);
            return;
        }
        // The count stays advanced for an entry that can never be written, so the loop passes over
        // it and the log message is what remains of the failure.
        if (result == WriteNever)
            LogUnwritable(entry);
        if (bSwitched) {
            bSwitchedFile = true;
            const int32_t c = m_iWrittenCount;
            // The entry just written is the first of the new file, so those before it leave the
            // list. With c = 3 and iEnd = 5, two entries go, the count becomes 1 and iEnd 3, and
            // Renumber starts again from 1.
            if (c > 1) {
                m_entries.erase(m_entries.begin(), m_entries.begin() + (c - 1));
                m_iWrittenCount = 1;
                if (iEnd != INT32_MAX)
                    iEnd -= c - 1;
            }
            Renumber();
            // This change of generation is the loop's own and must not look like interference in
            // the next round.
            generation = m_uiListGeneration;
        }
    }
}

void CEventsHistory::WriteMonitorEventsToFile()
{
    CTraceScope scope("EH::WMETF");
    CMutualExclusionLock writer(m_writerLock, kInfiniteWait);
    // The end is fixed before writing starts: events logged meanwhile lie behind it and wait for
    // the next call.
    int32_t iEnd = GetCount();
    bool bSwitched = false;
    WritePending(iEnd, bSwitched);
    CMutualExclusionLock lock(*this, kInfiniteWait);
    // In list mode the entries stay for display. Otherwise the list is only a queue, and its front
    // is removed below.
    if (m_bListMode)
        return;
    const size_t n = std::min(static_cast<size_t>(std::max(iEnd, 0)), m_entries.size());
    m_entries.erase(m_entries.begin(), m_entries.begin() + static_cast<std::ptrdiff_t>(n));
    m_iWrittenCount = 0;
    if (n > 0)
        ++m_uiListGeneration;
}

bool CEventsHistory::WriteLogEntryToFile(const SEventHistoryEntry& entry, bool& bSwitchedFile)
{
    return WriteEntry(entry, bSwitchedFile) == WriteDone;
}

CEventsHistory::EWriteResult CEventsHistory::WriteEntry(const SEventHistoryEntry& entry, bool& bSwitchedFile)
{
    CTraceScope scope("EH::WLETF");
    bSwitchedFile = false;
    // A time without a writable date, or an event without a text form, can
    // never be written: it must not hold up the entries after it.
    SDateTime local{};
    std::string line;
    // Formatting comes before the file lock and before any change to the file or m_currentDate, so
    // an unwritable entry cannot cause a day switch.
    if (!FileTimeToLocalDateTime(entry.Time, local) || !local.IsValid() || !FormatLogLine(entry, line))
        return WriteNever;
    CMutualExclusionLock fileLock(m_fileLock, kInfiniteWait);
    // The flag blocks further attempts until SetRootDirectory or HandleConfigurationChange resets
    // it.
    if (m_bFileError)
        return WriteRetry;
    // A zero year means no date has been set yet, so the first open does not count as a switch.
    // The test is for a different day, not a later one: an entry dated the day before also changes
    // the file.
    const bool bNewDay = m_bSwitchFilesByDay && m_currentDate.year != 0 && !SameDay(local, m_currentDate);
    // A history that does not switch by day still needs its file opened.
    bool bOpen = !m_file.IsOpen() || bNewDay;
    STraceVariable openVariable;
    InitTraceVariable(&openVariable, "bSwitchFiles", &bOpen, TraceBool);
    AddTraceVariable(&scope, &openVariable);
    // This has to precede OpenFileLocked, which builds the folder and the file name from
    // m_currentDate.
    m_currentDate = local;
    if (bOpen) {
        m_file.Close();
        if (!OpenFileLocked(false))
            return WriteRetry;
        bSwitchedFile = bNewDay;
    }
    // The position is kept for cutting back: if 30 of 80 bytes arrive at offset 1000, the file is
    // set to 1000 bytes again and the retry writes the whole line there.
    const int64_t llBefore = m_file.Tell();
    const int iWritten = m_file.Write(line.data(), static_cast<int>(line.size()));
    if (iWritten == static_cast<int>(line.size()))
        return WriteDone;
    // A partial line would spoil the line after it: cut it off.
    if (iWritten > 0 && llBefore >= 0) {
        m_file.SetSize(llBefore);
        m_file.Seek(llBefore);
    }
    return WriteRetry;
}

bool CEventsHistory::OpenEventsLogFile()
{
    CMutualExclusionLock lock(*this, kInfiniteWait);
    CMutualExclusionLock fileLock(m_fileLock, kInfiniteWait);
    return OpenFileLocked(true);
}

// The caller holds the file lock, and with bLoad the list lock too, since loading appends to
// m_entries. An invalid date or a missing root fails without setting m_bFileError, so a later
// write can try again; a folder or file that cannot be opened sets it.
bool CEventsHistory::OpenFileLocked(bool bLoad)
{
    CTraceScope scope("EH::OELF");
    if (!m_currentDate.IsValid())
        return false;
    std::wstring folder;
    if (m_pRecorderConfiguration != nullptr) {
        if (!GetConfiguredDayFolder(*m_pRecorderConfiguration, kEventsFolderKind, m_currentDate, m_iFileDeviceID, folder)) {
            m_bFileError = true;
            return false;
        }
    } else {
        if (m_rootFolder.empty())
            return false;
        // Without a recorder configuration the folders are built here, for March 2024 as 2024 and
        // below it one starting with "03 ". ReadEventsLogFileOfDay composes the same layout for
        // its root, so the two must change together.
        folder = m_rootFolder;
        AddTrailingBackslash(folder);
        folder += FormatWString(L"%04d", m_currentDate.year);
        if (!CreateDirectoryLogged(folder)) {
            m_bFileError = true;
            return false;
        }
        folder += FormatWString(L"%c%02d %ls", GetPathSeparator(), m_currentDate.month,
                                GetMonthName(m_currentDate.month));
        if (!CreateDirectoryLogged(folder)) {
            m_bFileError = true;
            return false;
        }
    }
    AddTrailingBackslash(folder);
    AppendEventsLogFileName(m_currentDate, m_iFileDeviceID, folder);
    if (!m_file.Open(folder, FILE_ACCESS_OPEN_ALWAYS, true)) {
        m_bFileError = true;
        return false;
    }
    m_filePath = folder;
    // A writer's day switch starts a new day's list with its own entry; only
    // an explicit open loads what the file holds.
    if (bLoad && m_bListMode) {
        bool bWhole = false;
        LoadFromFile(bWhole);
    }
    // WriteEntry writes at the current position, and neither a fresh open nor the buffered reader
    // can be relied on to leave that at the end.
    m_file.Seek(m_file.GetSize());
    return true;
}

bool CEventsHistory::InitializeCurrentLog()
{
    CMutualExclusionLock writer(m_writerLock, kInfiniteWait);
    CMutualExclusionLock lock(*this, kInfiniteWait);
    CMutualExclusionLock fileLock(m_fileLock, kInfiniteWait);
    m_file.Close();
    m_iSequence = 0;
    m_bListMode = true;
    // The date must be set before the open, which refuses an invalid one and names the file by it.
    GetLocalDateTime(m_currentDate);
    return OpenFileLocked(true);
}

// Reading goes on from the file's current position, not from its start, and what it finds is added
// behind the entries already listed.
int32_t CEventsHistory::AddEventsFromFile()
{
    CMutualExclusionLock lock(*this, kInfiniteWait);
    CMutualExclusionLock fileLock(m_fileLock, kInfiniteWait);
    bool bWhole = false;
    return LoadFromFile(bWhole);
}

// Appends the entries found from the current position on; the caller holds the list and file
// locks. bWhole tells whether complete lines reached the end of the file. A last line without its
// line ending, or one the reader does not take, stops the loop and leaves it false.
int32_t CEventsHistory::LoadFromFile(bool& bWhole)
{
    CTraceScope scope("EH::AEFF");
    bWhole = false;
    if (!m_file.IsOpen())
        return 0;
    const int64_t llStart = m_file.Tell();
    const int64_t llSize = m_file.GetSize();
    if (llStart < 0 || llSize < 0)
        return 0;
    if (llStart >= llSize) {
        bWhole = true;
        return 0;
    }
    auto* pConnection = new AutoDeleteSimpleObjectImpl<CFileConnection>();
    pConnection->AddRef();
    pConnection->SetFile(&m_file);
    int32_t iAdded = 0;
    int64_t llConsumed = llStart;
    {
        // The inner block ends the reader's life before the connection's reference is released
        // below.
        CBufferedConnectionReader reader(pConnection, kLoadBufferSize);
        std::string line;
        for (;;) {
            line.clear();
            const int iResult = reader.ReadStringEndingWith(line, "\r\n", false, kLoadMaxLineLength);
            if (iResult != READER_TEXT_FOUND)
                break;
            reader.Skip(2, true);
            // The line comes without its ending, so two bytes are added for it: two lines of 58
            // characters account for a file of 120 bytes.
            llConsumed += static_cast<int64_t>(line.size()) + 2;
            SEventHistoryEntry entry;
            if (!ParseLogEntryFromTextLine(line.data(), static_cast<int>(line.size()), entry))
                continue;
            // Numbers go only to lines that parse, so counting from 0 the entry numbered n stands
            // at position n - 1. SetCommentLocked relies on this.
            entry.Sequence = NextSequence();
            m_entries.push_back(entry);
            // The entry comes from the file; without this count WritePending would append it a
            // second time.
            ++m_iWrittenCount;
            ++iAdded;
        }
    }
    pConnection->Release();
    bWhole = llConsumed >= llSize;
    return iAdded;
}

bool CEventsHistory::ReadEventsLogFile(const std::wstring& path)
{
    CTraceScope scope("EH::RELF");
    CMutualExclusionLock writer(m_writerLock, kInfiniteWait);
    CMutualExclusionLock lock(*this, kInfiniteWait);
    CMutualExclusionLock fileLock(m_fileLock, kInfiniteWait);
    m_file.Close();
    if (!m_file.Open(path, FILE_ACCESS_READ, true))
        return false;
    // The list is emptied only after the open has succeeded, so a path that cannot be opened
    // leaves the entries as they were, although the previous file is closed by then.
    m_entries.clear();
    ++m_uiListGeneration;
    m_iSequence = 0;
    m_iWrittenCount = 0;
    m_bListMode = true;
    m_filePath = path;
    bool bWhole = false;
    LoadFromFile(bWhole);
    // With the file closed, SetCommentLocked refuses edits until another call opens one.
    m_file.Close();
    return true;
}

bool CEventsHistory::ReadEventsLogFileOfDay(const std::wstring& root, int32_t iDeviceID, int year, int month, int day)
{
    SDateTime date{};
    date.Clear();
    date.year = year;
    date.month = month;
    date.day = day;
    // The month is checked because it selects a name through GetMonthName below.
    if (month < 1 || month > 12)
        return false;
    bool bRead = false;
    if (!root.empty()) {
        std::wstring path = root;
        AddTrailingBackslash(path);
        const wchar_t separator = GetPathSeparator();
        path += FormatWString(L"%04d%c%02d %ls%cEventsLog_%04d_%02d_%02d.txt", year, separator, month,
                              GetMonthName(month), separator, year, month, day);
        if (path.size() <= 256)
            bRead = ReadEventsLogFile(path);
    }
    // Both places are tried. Each successful read replaces the list, so when both have a file the
    // entries of the configured folder remain; when only the first has one, its entries stay.
    if (m_pRecorderConfiguration != nullptr) {
        const int32_t iFolderID = m_pRecorderConfiguration->KeepsDeviceFolders() && iDeviceID > 0 ? iDeviceID : 0;
        std::wstring relative;
        std::wstring folder;
        if (m_pRecorderConfiguration->GetDatedFolderCreate(kEventsFolderKind, date, static_cast<uint32_t>(iFolderID),
                                                           relative, folder) &&
            !folder.empty()) {
            AddTrailingBackslash(folder);
            AppendEventsLogFileName(date, iFolderID, folder);
            if (ReadEventsLogFile(folder))
                bRead = true;
        }
    }
    return bRead;
}

// Takes the number as a position in the file without checking which event stands there. The
// overload with a generation also compares the line with the row the caller saw.
bool CEventsHistory::SetEntryCommentAndSave(int32_t iSequence, const std::wstring& comment)
{
    CTraceScope scope("EH::SECAS");
    // The writers wait, so no line can land in the file being replaced.
    CMutualExclusionLock writer(m_writerLock, kInfiniteWait);
    CMutualExclusionLock lock(*this, kInfiniteWait);
    CMutualExclusionLock fileLock(m_fileLock, kInfiniteWait);
    return SetCommentLocked(iSequence, comment, nullptr);
}

bool CEventsHistory::SetEntryCommentAndSave(uint64_t uiGeneration, int32_t iSequence, const std::wstring& comment)
{
    CTraceScope scope("EH::SECAS");
    CMutualExclusionLock writer(m_writerLock, kInfiniteWait);
    CMutualExclusionLock lock(*this, kInfiniteWait);
    CMutualExclusionLock fileLock(m_fileLock, kInfiniteWait);
    if (uiGeneration != m_uiListGeneration)
        return false;
    const auto listed = std::find_if(m_entries.begin(), m_entries.end(),
                                     [iSequence](const SEventHistoryEntry& entry) { return entry.Sequence == iSequence; });
    if (listed == m_entries.end())
        return false;
    // A copy, because SetCommentLocked empties m_entries, and the iterator would then point at
    // nothing valid.
    const SEventHistoryEntry expected = *listed;
    return SetCommentLocked(iSequence, comment, &expected);
}

uint64_t CEventsHistory::GetListGeneration()
{
    CMutualExclusionLock lock(*this, kInfiniteWait);
    return m_uiListGeneration;
}

int32_t CEventsHistory::FindIndexBySequence(uint64_t uiGeneration, int32_t iSequence)
{
    CMutualExclusionLock lock(*this, kInfiniteWait);
    if (uiGeneration != m_uiListGeneration || iSequence <= 0)
        return -1;
    // Within a generation the numbers rise with the position, mostly one by
    // one: look where that puts the entry first.
    if (!m_entries.empty()) {
        // If the first entry is numbered 10, number 12 is expected at index 2.
        // RemoveOtherDevicesEvents can leave gaps: with 2, 5 and 9, number 5 gives the guess 3,
        // which is out of range, and the scan finds index 1.
        const int64_t guess = static_cast<int64_t>(iSequence) - m_entries.front().Sequence;
        if (guess >= 0 && guess < static_cast<int64_t>(m_entries.size()) &&
            m_entries[static_cast<size_t>(guess)].Sequence == iSequence)
            return static_cast<int32_t>(guess);
    }
    for (size_t i = 0; i < m_entries.size(); ++i) {
        if (m_entries[i].Sequence == iSequence)
            return static_cast<int32_t>(i);
    }
    return -1;
}

// Reloads the file, changes one comment and writes the whole file anew. The caller holds all three
// locks. When pExpected is given, the reloaded line must equal it before anything is changed.
bool CEventsHistory::SetCommentLocked(int32_t iSequence, const std::wstring& comment,
                                      const SEventHistoryEntry* pExpected)
{
    if (!m_file.IsOpen() || iSequence <= 0)
        return false;
    const std::vector<SEventHistoryEntry> before = m_entries;
    const int32_t iSequenceBefore = m_iSequence;
    const int32_t iWrittenBefore = m_iWrittenCount;
    m_entries.clear();
    m_iSequence = 0;
    m_iWrittenCount = 0;
    bool bWhole = false;
    if (m_file.Seek(0))
        LoadFromFile(bWhole);
    m_iWrittenCount = static_cast<int32_t>(m_entries.size());
    m_file.Seek(m_file.GetSize());
    // Sequence 3 is index 2 after the reload, so the list needs at least as many entries as the
    // number says.
    const bool bInRange = m_entries.size() >= static_cast<size_t>(iSequence);
    if (pExpected != nullptr && !(bInRange && SameLogLine(m_entries[static_cast<size_t>(iSequence) - 1], *pExpected))) {
        // The file does not match the row: leave the list as the views know it.
        m_entries = before;
        m_iSequence = iSequenceBefore;
        m_iWrittenCount = iWrittenBefore;
        return false;
    }
    // Positions keep their numbers when the file gave back the same list.
    const bool bSameList = m_entries.size() == before.size() &&
                           std::equal(before.begin(), before.end(), m_entries.begin(),
                                      [](const SEventHistoryEntry& a, const SEventHistoryEntry& b) {
                                          return a.Sequence == b.Sequence && a.Time == b.Time;
                                      });
    // An unchanged generation lets views go on using their positions; it rises even if the edit
    // itself fails further down.
    if (!bSameList)
        ++m_uiListGeneration;
    if (!bInRange)
        return false;
    SEventHistoryEntry& edited = m_entries[static_cast<size_t>(iSequence) - 1];
    // An unchanged comment succeeds without rewriting, even when the file was not read to its end.
    if (edited.Event.m_comment == comment)
        return true;
    // Rewriting a file that was not read to its end would lose its tail.
    if (!bWhole)
        return false;
    const std::wstring previous = edited.Event.m_comment;
    edited.Event.m_comment = comment;
    const bool bSaved = SaveFileAtomically(m_filePath, [this](IFileWriter& out) {
        std::string line;
        for (const SEventHistoryEntry& entry : m_entries) {
            if (!FormatLogLine(entry, line))
                return false;
            if (out.Write(line.data(), static_cast<int>(line.size())) != static_cast<int>(line.size()))
                return false;
        }
        return true;
    });
    if (!bSaved) {
        // The file still holds the old comment, so the list goes back to it too.
        edited.Event.m_comment = previous;
        return false;
    }
    // The old handle points at the replaced file.
    m_file.Close();
    if (!m_file.Open(m_filePath, FILE_ACCESS_OPEN_ALWAYS, true)) {
        m_bFileError = true;
        // The comment is already saved, so the answer stays true; the flag reports the failed
        // reopening and holds back later writes.
        return true;
    }
    m_file.Seek(m_file.GetSize());
    return true;
}

// The set is added to, not emptied first, so the devices of several histories can be gathered in
// one.
void CEventsHistory::CollectDeviceIds(std::set<int32_t>& devices)
{
    CMutualExclusionLock lock(*this, kInfiniteWait);
    for (const SEventHistoryEntry& entry : m_entries)
        devices.insert(entry.Event.m_iDeviceID);
}

int32_t CEventsHistory::GetDeviceEventsCount(int32_t iDeviceID)
{
    CMutualExclusionLock lock(*this, kInfiniteWait);
    return static_cast<int32_t>(std::count_if(m_entries.begin(), m_entries.end(), [iDeviceID](const auto& entry) {
        return entry.Event.m_iDeviceID == iDeviceID;
    }));
}

void CEventsHistory::RemoveOtherDevicesEvents(int32_t iDeviceID)
{
    CMutualExclusionLock lock(*this, kInfiniteWait);
    // Written entries stay a prefix of the list.
    int32_t iWritten = 0;
    std::vector<SEventHistoryEntry> kept;
    for (size_t i = 0; i < m_entries.size(); ++i) {
        if (m_entries[i].Event.m_iDeviceID != iDeviceID)
            continue;
        // Of five entries with three written, keeping positions 0, 2 and 4 leaves three entries
        // with two written. Sequence numbers are kept and may then have gaps.
        if (static_cast<int32_t>(i) < m_iWrittenCount)
            ++iWritten;
        kept.push_back(m_entries[i]);
    }
    m_entries.swap(kept);
    m_iWrittenCount = iWritten;
    ++m_uiListGeneration;
}

bool CEventsHistory::ExportToFile(const std::wstring& path, bool bAlarmsOnly)
{
    CTraceScope scope("EH::ETF");
    // The list lock is held to the end, so the export shows one state of the list while loggers
    // wait.
    CMutualExclusionLock lock(*this, kInfiniteWait);
    CFileAccess file;
    if (!file.Open(path, FILE_ACCESS_CREATE_ALWAYS, false))
        return false;
    bool bAll = true;
    std::string line;
    for (const SEventHistoryEntry& entry : m_entries) {
        if (bAlarmsOnly && !IsAlarmEventType(entry.Event.m_eType))
            continue;
        if (!FormatLogLine(entry, line) ||
            file.Write(line.data(), static_cast<int>(line.size())) != static_cast<int>(line.size())) {
            bAll = false;
            break;
        }
    }
    // Data may still fail to reach the file at this point, so a failed flush also makes the answer
    // false.
    if (bAll && !file.Flush())
        bAll = false;
    file.Close();
    return bAll;
}

// Answers how many lines were written, stopping at the first failure. The file is opened at the
// first matching entry, so without a match no file or folder is created and an existing one is
// left alone.
int32_t CEventsHistory::ExportSelectedDevicesEvents(const std::wstring& path, const std::set<int32_t>& devices)
{
    CTraceScope scope("EH::ESDE");
    CMutualExclusionLock lock(*this, kInfiniteWait);
    CFileAccess file;
    int32_t iWritten = 0;
    bool bOpened = false;
    std::string line;
    for (const SEventHistoryEntry& entry : m_entries) {
        if (devices.count(entry.Event.m_iDeviceID) == 0)
            continue;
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
        if (!FormatLogLine(entry, line) ||
            file.Write(line.data(), static_cast<int>(line.size())) != static_cast<int>(line.size()))
            break;
        ++iWritten;
    }
    file.Close();
    return iWritten;
}

void CEventsHistory::Clear()
{
    CMutualExclusionLock lock(*this, kInfiniteWait);
    m_entries.clear();
    // The count must return to zero with the list, or WritePending would pass over the next
    // entries as already written. m_iSequence runs on: after five entries the next one is numbered
    // 6.
    m_iWrittenCount = 0;
    ++m_uiListGeneration;
}

// Closing the file makes the next write open one under the new root. With today's date set, an
// entry of today is not reported as a day switch. While a recorder configuration is present,
// OpenFileLocked takes its folder instead of this root.
void CEventsHistory::SetRootDirectory(const std::wstring& path)
{
    CMutualExclusionLock fileLock(m_fileLock, kInfiniteWait);
    m_rootFolder = path;
    GetLocalDateTime(m_currentDate);
    m_file.Close();
    m_bFileError = false;
}

// The next write asks the configuration for its folder again. The date stays, so reopening on the
// same day is no switch.
void CEventsHistory::HandleConfigurationChange()
{
    CMutualExclusionLock fileLock(m_fileLock, kInfiniteWait);
    m_file.Close();
    m_bFileError = false;
}

// Unlike HandleConfigurationChange, this keeps the error flag; without an error the next write
// simply opens the file again.
void CEventsHistory::CloseFile()
{
    CMutualExclusionLock fileLock(m_fileLock, kInfiniteWait);
    m_file.Close();
}

void CEventsHistory::FlushFile()
{
    CMutualExclusionLock fileLock(m_fileLock, kInfiniteWait);
    if (m_file.IsOpen())
        m_file.Flush();
}

// Closing does not clear the path, so this may name a file that is no longer open.
std::wstring CEventsHistory::GetFilePath()
{
    CMutualExclusionLock fileLock(m_fileLock, kInfiniteWait);
    return m_filePath;
}

bool CEventsHistory::HasFileError()
{
    CMutualExclusionLock fileLock(m_fileLock, kInfiniteWait);
    return m_bFileError;
}
