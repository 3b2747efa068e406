#pragma once
// The events log: device and server events in an ordered list, each
// appended as one text line (UTF-8, CR LF) to the file of its local day.
// Not in list mode the list is a bounded write buffer that the owner's
// flush task empties; in list mode (the console) it holds the current day.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/MutualExclusion.h"
#include "core/io/FileAccess.h"
#include "core/text/DateTime.h"
#include "records/history/EventHistoryEntry.h"

class CCaptureDeviceStatus;
class IHasLastDeviceStatus;
class IMediaRecorderConfiguration;

// Sort keys and directions.
enum : int {
    EVENTS_SORT_TIME = 1,
    EVENTS_SORT_DEVICE = 2,
    EVENTS_SORT_TYPE = 3,
    EVENTS_SORT_INDEX = 4,
    EVENTS_SORT_VALUE = 5,
};
enum : int {
    EVENTS_SORT_ASCENDING = 1,
    EVENTS_SORT_DESCENDING = 2,
};

class CEventsHistory : public CMutualExclusion {
public:
    CEventsHistory();
    ~CEventsHistory();
    CEventsHistory(const CEventsHistory&) = delete;
    CEventsHistory& operator=(const CEventsHistory&) = delete;

    // Not owned; used for display texts only.
    void SetLastStatusSource(IHasLastDeviceStatus* pSource) { m_pLastStatusSource = pSource; }
    // Not owned. Without one the root folder is used.
    void SetRecorderConfiguration(IMediaRecorderConfiguration* pConfiguration)
    {
        m_pRecorderConfiguration = pConfiguration;
    }
    void SetSwitchFilesByDay(bool bSwitch) { m_bSwitchFilesByDay = bSwitch; }
    // 0: server-wide log named after the date; 1 or more: per-device log.
    void SetFileDeviceID(int32_t iDeviceID) { m_iFileDeviceID = iDeviceID; }
    // A negative limit switches the buffer limit off.
    void SetEntryLimit(int32_t iLimit) { m_iEntryLimit = iLimit; }

    int32_t GetCount();
    // The number of entries listed before the event (0 after a day switch),
    // or -1 when it was dropped (buffer full, or the same event in the same
    // second).
    int32_t LogEvent(const SCaptureDeviceEvent& event, bool bWriteNow, bool& bSwitchedFile);
    void WriteMonitorEventsToFile();
    // Writes one entry into the file of its day, serialised with the other
    // writers; the list is not touched.
    bool WriteLogEntryToFile(const SEventHistoryEntry& entry, bool& bSwitchedFile);
    bool OpenEventsLogFile();
    bool InitializeCurrentLog();
    bool ReadEventsLogFile(const std::wstring& path);
    bool ReadEventsLogFileOfDay(const std::wstring& root, int32_t iDeviceID, int year, int month, int day);
    // Appends the entries read from the open file from its current position;
    // the number appended.
    int32_t AddEventsFromFile();
    // Rewrites the day's file (a new file renamed over it) when the comment
    // of entry number iSequence changes.
    bool SetEntryCommentAndSave(int32_t iSequence, const std::wstring& comment);
    // The same for a row that a view took from the list of that generation:
    // false, with nothing written, once the list was replaced, cleared,
    // trimmed or renumbered since, or when the file's line of that number
    // holds another event.
    bool SetEntryCommentAndSave(uint64_t uiGeneration, int32_t iSequence, const std::wstring& comment);
    // Raised whenever positions or numbers of listed entries change; a view
    // that keeps (generation, sequence) per row finds its entry again with
    // FindIndexBySequence, which gives -1 when the generation moved on or
    // the entry is gone.
    uint64_t GetListGeneration();
    int32_t FindIndexBySequence(uint64_t uiGeneration, int32_t iSequence);
    // Orders the index list; one of another length starts as 0..n-1.
    void Sort(int eskKey, int esdDirection, std::vector<int32_t>& indices);

    bool IsEntryAlarm(int32_t iIndex);
    bool GetEventEntry(int32_t iIndex, int32_t& sequence, uint64_t& time, SCaptureDeviceEvent& event);
    bool GetEventEntryTexts(int32_t iHistoryIndex, int32_t& sequence, std::wstring& timeText, std::wstring& typeText,
                            std::wstring& deviceText, std::wstring& sourceText, std::wstring& valueText,
                            std::wstring& comment);
    bool GetEventComment(int32_t iIndex, int32_t& sequence, std::wstring& comment);
    // valueText is left as passed for the types that show no value.
    static void GetEventDescription(const SCaptureDeviceEvent& event, const CCaptureDeviceStatus& status,
                                    bool bStatusKnown, IHasLastDeviceStatus* pSource, std::wstring& sourceText,
                                    std::wstring& valueText);

    void CollectDeviceIds(std::set<int32_t>& devices);
    int32_t GetDeviceEventsCount(int32_t iDeviceID);
    void RemoveOtherDevicesEvents(int32_t iDeviceID);
    // False when the file cannot be made or a line cannot be written.
    bool ExportToFile(const std::wstring& path, bool bAlarmsOnly);
    // The number of lines written; no file when no entry matches.
    int32_t ExportSelectedDevicesEvents(const std::wstring& path, const std::set<int32_t>& devices);
    void Clear();

    void SetRootDirectory(const std::wstring& path);
    void HandleConfigurationChange();
    void CloseFile();
    void FlushFile();
    std::wstring GetFilePath();
    bool HasFileError();
    bool IsListMode() const { return m_bListMode; }

    static void AppendEventsLogFileName(const SDateTime& date, int32_t iDeviceID, std::wstring& path);
    static bool ParseLogEntryFromTextLine(const char* pBytes, int iLength, SEventHistoryEntry& entry);
    // The whole line with its CR LF, as UTF-8; false for a time without a
    // writable local date or an event without a text form.
    static bool FormatLogLine(const SEventHistoryEntry& entry, std::string& line);

private:
    enum EWriteResult { WriteDone, WriteRetry, WriteNever };
    // With the writer lock held and the list mutex free. Writes the entries
    // from the written count on, in order, up to position iEnd, which is
    // lowered by the entries removed at a day switch (to 0 when the list
    // was replaced meanwhile).
    void WritePending(int32_t& iEnd, bool& bSwitchedFile);
    // With the list mutex and the file lock held; bWhole tells whether the
    // file was read to its end.
    int32_t LoadFromFile(bool& bWhole);
    // With the list mutex held.
    void Renumber();
    // With the writer lock, the list mutex and the file lock held. Reloads
    // the open file; with an expected entry, refuses when line iSequence
    // holds another event.
    bool SetCommentLocked(int32_t iSequence, const std::wstring& comment, const SEventHistoryEntry* pExpected);
    // Takes the file lock.
    EWriteResult WriteEntry(const SEventHistoryEntry& entry, bool& bSwitchedFile);
    // With the file lock held.
    bool OpenFileLocked(bool bLoad);
    bool IsIndexValid(int32_t i) const { return i >= 0 && static_cast<size_t>(i) < m_entries.size(); }
    int32_t NextSequence();
    static void LogUnwritable(const SEventHistoryEntry& entry);
    static bool SameLogLine(const SEventHistoryEntry& a, const SEventHistoryEntry& b);

    std::vector<SEventHistoryEntry> m_entries;
    IHasLastDeviceStatus* m_pLastStatusSource = nullptr;
    IMediaRecorderConfiguration* m_pRecorderConfiguration = nullptr;
    SDateTime m_currentDate{};
    int32_t m_iSequence = 0;
    int32_t m_iWrittenCount = 0;
    int32_t m_iEntryLimit = 256;
    int32_t m_iFileDeviceID = 0;
    // Raised whenever the list is replaced, shortened or renumbered, so that
    // a write pass in flight and the views do not act on stale positions.
    uint64_t m_uiListGeneration = 0;
    CFileAccess m_file;
    std::wstring m_filePath;
    std::wstring m_rootFolder;
    bool m_bFileError = false;
    bool m_bSwitchFilesByDay = false;
    bool m_bListMode = false;
    // Lock order: writer lock, then the history's mutex, then the file lock.
    // The writer lock keeps the write passes (and a comment rewrite) one at a
    // time, so lines reach the file in list order.
    CMutualExclusion m_writerLock;
    // Guards the file, its path, its date and the file error.
    CMutualExclusion m_fileLock;
};
