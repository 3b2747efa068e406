#pragma once
// A locations log: one text line per location, in the file of the entry's
// local day (CR LF, UTF-8). Entries are buffered and written in batches by
// the owner's flush task, or written at once. Opened on an existing file
// with OpenForSearch, the same object is a cursor that finds a device's
// location at a time by bisection, keeping its place between calls.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/MutualExclusion.h"
#include "core/io/FileAccess.h"
#include "core/text/DateTime.h"
#include "records/history/LocationHistoryEntry.h"

class CBufferedConnectionReader;
class CLocationSearchFile;
class IMediaRecorderConfiguration;

// FindByTime results.
enum : int {
    LOCATION_SEARCH_NOT_HERE = 1,   // outside this file, the file ended, or reading failed
    LOCATION_SEARCH_UNCHANGED = 2,  // the location already handed out
    LOCATION_SEARCH_FOUND = 3,
};

class CLocationsHistory : public CMutualExclusion {
public:
    CLocationsHistory();
    ~CLocationsHistory();
    CLocationsHistory(const CLocationsHistory&) = delete;
    CLocationsHistory& operator=(const CLocationsHistory&) = delete;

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

    // The number of buffered entries afterwards, or -1 when the location was
    // dropped because the buffer is full.
    int32_t LogLocation(const SDeviceLocation& location, bool bWriteNow);
    // Writes the buffered entries; with bErase removes those written (and
    // those that can never be written), so the rest wait for the next pass.
    // Returns how many entries there were.
    int32_t WriteMultipleLocationsToFile(bool bErase);
    bool WriteLocationEntryToFile(const SLocationHistoryEntry& entry, bool& bSwitchedFile);
    static bool WriteLocationEntryToFile(const SLocationHistoryEntry& entry, CFileAccess& file);
    bool OpenLocationsLogFile();
    bool ReadLocationsLogFile(const std::wstring& path);
    int32_t LoadEntriesFromFile();
    bool OpenForSearch(const std::wstring& path);
    int32_t ExportSelectedDevicesLocations(const std::wstring& path, const std::set<int32_t>& devices);
    bool WriteAllEntriesToFile(const std::wstring& path);
    void CollectDeviceIds(std::set<int32_t>& devices) const;

    // These take no lock: histories read back belong to one thread.
    int32_t GetPendingEntriesCount() const { return static_cast<int32_t>(m_entries.size()); }
    bool GetEntry(int32_t i, uint64_t& time, SDeviceLocation& location) const;
    bool GetEntryTexts(int32_t i, int32_t& sequence, std::wstring& timeText, int32_t& deviceID,
                       std::wstring& latitudeText, std::wstring& longitudeText, std::wstring& globalTimeText) const;

    void SetRootDirectory(const std::wstring& path);
    void HandleConfigurationChange();
    void CloseFile();
    void FlushFile();
    const std::wstring& GetFilePath() const { return m_filePath; }
    bool HasFileError() const { return m_bFileError; }

    // Returns LOCATION_SEARCH_*; entry gets the latest entry of the device at
    // or before tvTime (UTC FILETIME ticks) with LOCATION_SEARCH_FOUND.
    int FindByTime(int32_t iDeviceID, uint64_t tvTime, SLocationHistoryEntry& entry);
    // Positioned reads the searches of this cursor have made.
    uint64_t GetSearchReadCount() const;

    static void AppendLocationsLogFileName(const SDateTime& date, int32_t iDeviceID, std::wstring& path);
    static void FormatLocationText(const SDeviceLocation& location, std::wstring& text);
    static bool ParseLocationText(const std::wstring& text, SDeviceLocation& location);
    static bool ParseLocationLine(const char* pBytes, int iLength, SLocationHistoryEntry& entry);
    // The whole line with its CR LF, as UTF-8; false for a time that has no
    // valid local date.
    static bool FormatLocationLine(const SLocationHistoryEntry& entry, std::string& line);

private:
    enum EWriteResult { WriteDone, WriteRetry, WriteNever };
    EWriteResult WriteEntry(const SLocationHistoryEntry& entry, bool& bSwitchedFile);
    // Logs and forgets an entry that can never be written.
    static void LogUnwritable(const SLocationHistoryEntry& entry);
    void EndDropEpisode();
    // With the list mutex held: after a day switch in list mode only the
    // last entry stays listed.
    void TrimAfterSwitch();
    int32_t NextSequence();
    // With the file lock held.
    bool OpenFileLocked();

    // Search cursor (the search file).
    struct SSearchLine;
    enum ELineRead { LineRead, LineEnd, LineBad };
    bool MoveSearchTo(int64_t llPosition);
    // Reads and parses the next whole line; positions are file offsets. At
    // the end a partial line stays unread.
    ELineRead ReadSearchLine(SSearchLine& line);
    // Moves to the first line that starts at or after llPosition.
    ELineRead MoveToLineAtOrAfter(int64_t llPosition, int64_t& llLineStart);
    bool CountPass();
    // Times of the lines at the ends of a range, for placing probes.
    struct SProbeTimes {
        uint64_t lowTime;
        uint64_t highTime;
    };
    // Bisects [llLow, llHigh) for the first line within the look-back
    // window before T and reads on line by line from there; with the times
    // at the ends the probes are placed by them instead.
    int Search(uint64_t T, int64_t llLow, int64_t llHigh, SLocationHistoryEntry& entry, const SProbeTimes* pTimes);
    static int64_t EstimatePosition(uint64_t target, int64_t llLow, uint64_t lowTime, int64_t llHigh,
                                    uint64_t highTime);
    int Answer(SLocationHistoryEntry& entry);
    void ForgetRun();
    void ResetSearch();

    std::vector<SLocationHistoryEntry> m_entries;
    SDateTime m_currentDate{};
    int32_t m_iSequence = 0;
    int32_t m_iEntryLimit = 256;
    int32_t m_iFileDeviceID = 0;
    IMediaRecorderConfiguration* m_pRecorderConfiguration = nullptr;
    CFileAccess m_file;
    // Guards the file and its date while the flush task writes outside the
    // list mutex. Taken after the list mutex, never before it.
    CMutualExclusion m_fileLock;
    std::wstring m_rootFolder;
    std::wstring m_filePath;
    bool m_bListMode = false;
    bool m_bFileError = false;
    bool m_bSwitchFilesByDay = false;
    // Locations lost since the buffer became full; logged when it ends.
    int32_t m_iDroppedCount = 0;

    // Search state. A: the device's latest entry seen at or before the last
    // searched time; B: the line read after it that ended that search; C: the
    // file's first line. Offsets are line starts, -1 when unknown.
    CLocationSearchFile* m_pSearchConnection = nullptr;
    std::unique_ptr<CBufferedConnectionReader> m_pSearchReader;
    SLocationHistoryEntry m_searchA;
    SLocationHistoryEntry m_searchB;
    SLocationHistoryEntry m_searchC;
    int64_t m_llAOffset = -1;
    int64_t m_llBOffset = -1;
    int64_t m_llReturnedOffset = -1;
    // The time of the last line before the end, when the end was reached.
    uint64_t m_lastLineTime = 0;
    bool m_bSearchAtEnd = false;
    // The reader stands at the end of a finished run for m_lastSearchTime:
    // after B, or at the end of the file when B is empty.
    bool m_bRunValid = false;
    uint64_t m_lastSearchTime = 0;
    int32_t m_iSearchDeviceID = 0;
    uint64_t m_uiPasses = 0;
    uint64_t m_uiPassLimit = 0;
};
