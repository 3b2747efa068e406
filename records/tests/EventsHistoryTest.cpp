/*
 * Tests the event history: a list of device events in memory, backed by text files that hold one
 * dated line for each event. Helpers build events, split files into lines and pin the clock, and
 * the fixture supplies a scratch root folder, a logger and a history object. Several tests log or
 * write entries, close the file, then load it into a second history and compare the two. Two modes
 * need keeping apart: a plain buffer is emptied by a flush, while list mode, entered through
 * InitializeCurrentLog, keeps entries after they are written. Comments are addressed by sequence
 * number, lookups by index, one lower.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/log/LogLevel.h"
#include "core/text/DateTime.h"
#include "core/text/FormatText.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/device/HasLastDeviceStatus.h"
#include "records/history/EventsHistory.h"
#include "records/tests/LocationsHistoryTestSupport.h"
#include "testing/CapturingLogger.h"
#include "platform/SystemTime.h"
#include "testing/ScratchFolder.h"

namespace {

// The type is cast without a check, so tests can also build numbers such as 0 or 99. Comment and
// real value keep their defaults until a test sets them.
SCaptureDeviceEvent Event(int32_t type, int32_t device, int64_t value, const std::wstring& name = L"",
                          int32_t index = 0)
{
    SCaptureDeviceEvent event;
    event.m_eType = static_cast<ECaptureDeviceEventType>(type);
    event.m_iDeviceID = device;
    event.m_iIndex = index;
    event.m_llValue = value;
    event.m_name = name;
    return event;
}

// Such an entry brings its own time, so a test that hands it to WriteLogEntryToFile picks the day
// without touching the clock.
SEventHistoryEntry EventEntry(const SCaptureDeviceEvent& event, uint64_t time)
{
    SEventHistoryEntry entry;
    entry.Time = time;
    entry.Event = event;
    return entry;
}

// Only text closed by a full line break counts: a line followed by an unfinished tail gives one
// element. A count of lines therefore also shows that the last one was finished.
std::vector<std::string> Lines(const std::string& content)
{
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t end = content.find("\r\n"); end != std::string::npos; end = content.find("\r\n", at)) {
        lines.push_back(content.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

// Passes an event through its text form and back, which gives the part of it a file can hold. A
// reloaded event has to be compared with this result, not with the one that was logged. If ToText
// fails, the result is a default event.
SCaptureDeviceEvent AsWritten(SCaptureDeviceEvent event)
{
    std::wstring text;
    SCaptureDeviceEvent read;
    if (event.ToText(text))
        read.FromText(text);
    return read;
}

// Shows whether a path still names the same file: putting a new file in its place changes the
// inode, writing into the old one does not. Each wide character is narrowed by itself, so the path
// has to be ASCII. A failed stat gives 0.
ino_t InodeOf(const std::wstring& path)
{
    struct stat st {};
    const std::string narrow(path.begin(), path.end());
    return stat(narrow.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Asks IsAlarmEventType for each number from 1 up, so the export test needs no fixed alarm type of
// its own; 0 means that none was found.
int32_t FirstAlarmType()
{
    for (int32_t t = 1; t <= 85; ++t)
        if (IsAlarmEventType(t))
            return t;
    return 0;
}

// Knows device 7 only, with the status a test puts into m_status. Lookups for other devices fail,
// which leads the history to its fallback texts, such as the bare device number.
class CFakeLastStatus : public IHasLastDeviceStatus {
public:
    bool GetLastDeviceConfiguration(int32_t, CCaptureDeviceConfiguration&) override { return false; }
    bool GetLastDeviceGeoFences(int32_t, CGeoFencesList&) override { return false; }
    bool GetLastDeviceName(int32_t, std::wstring&) override { return false; }
    bool GetLastDeviceSelfImage(int32_t, CMemBlockPtr&, std::wstring&, std::string&) override { return false; }
    bool GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& status) override
    {
        if (iDeviceID != 7)
            return false;
        status = m_status;
        return true;
    }
    // Index 1 is the one fence with a name. An event for fence 4 of the same device therefore
    // shows just its number, 5.
    bool GetLastDeviceFenceName(int32_t iDeviceID, int32_t iFenceIndex, std::wstring& name) override
    {
        if (iDeviceID != 7 || iFenceIndex != 1)
            return false;
        name = L"Yard";
        return true;
    }
    CCaptureDeviceStatus m_status;
};

// The calendar clock stands at a set time while the object lives.
class CPinnedSystemTime {
public:
    explicit CPinnedSystemTime(uint64_t fileTime)
    {
        // The time is set before the source is installed, so no reader can see a value left by an
        // earlier object.
        Set(fileTime);
        PlatformSetSystemFileTimeSourceForTesting(&Now);
    }
    // Removes the source again, or later tests would run on a clock that stands still.
    ~CPinnedSystemTime() { PlatformSetSystemFileTimeSourceForTesting(nullptr); }
    // With copies, the first one destroyed would remove the source while the others still count on
    // it.
    CPinnedSystemTime(const CPinnedSystemTime&) = delete;
    CPinnedSystemTime& operator=(const CPinnedSystemTime&) = delete;

    void Set(uint64_t fileTime) { s_now.store(fileTime); }

private:
    static uint64_t Now() { return s_now.load(); }
    // Now is a static function without an object, so the time has to be static as well, and two
    // live objects would share it. Being atomic, it can be moved while another thread reads it.
    static inline std::atomic<uint64_t> s_now{0};
};

class EventsHistoryFiles : public ::testing::Test {
protected:
    EventsHistoryFiles() : m_scope(&m_logger)
    {
        m_history.SetRootDirectory(m_folder.Path(L"root"));
        // A write fails when the root is missing, so it is made here. The year and month folders
        // below it are left to the history, which creates them when it writes.
        CreateDirectoryPath(m_folder.Path(L"root"));
    }

    // Today's file in list mode, with the events logged and written at once.
    void StartTodaysLog(int iEvents)
    {
        // From here on the history is in list mode: written entries stay listed and can be given
        // comments.
        ASSERT_TRUE(m_history.InitializeCurrentLog());
        for (int i = 0; i < iEvents; ++i) {
            // Starts as true so that the check below proves LogEvent clears the flag itself when
            // no new file is begun.
            bool bSwitched = true;
            // LogEvent returns the index of the new entry, so event i must give i, which needs an
            // empty list at the start. The rising values keep events of one second from being
            // dropped as repeats.
            ASSERT_EQ(m_history.LogEvent(Event(47, 7, 100 + i, L"probe"), true, bSwitched), i);
            EXPECT_FALSE(bSwitched);
        }
    }

    // The order of the members matters: the scope takes the logger's address, so the logger comes
    // first. Destruction runs backwards, so the history goes before the logger and the folder goes
    // last.
    CScratchFolder m_folder;
    CCapturingLogger m_logger{LOG_LEVEL_STATUS};
    CGlobalLoggerScope m_scope;
    CEventsHistory m_history;
};

} // namespace

TEST(EventsHistoryLine, FormatsAndParsesTheDatedLine)
{
    // Name and comment carry line breaks and a tab, the characters most likely to upset a format
    // with one entry to a line.
    SCaptureDeviceEvent event = Event(4, 9, 0, L"Front door\r\n2", 1);
    event.m_comment = L"tab\there";
    std::string line;
    ASSERT_TRUE(CEventsHistory::FormatLogLine(EventEntry(event, LocalFileTime(2024, 3, 5, 10, 11, 12)), line));
    // Nineteen characters of date and time, two spaces, then the first letter of the first
    // attribute make up the 22.
    ASSERT_EQ(line.substr(0, 22), "2024/03/05 10:11:12  c") << line;
    // Line breaks inside values never split the line.
    EXPECT_EQ(line.find("\r\n"), line.size() - 2);

    SEventHistoryEntry read;
    // The parser takes a line without its closing break, hence the two characters left off the
    // length.
    ASSERT_TRUE(CEventsHistory::ParseLogEntryFromTextLine(line.data(), static_cast<int>(line.size() - 2), read));
    EXPECT_EQ(read.Time, LocalFileTime(2024, 3, 5, 10, 11, 12));
    EXPECT_TRUE(read.Event == event);
    EXPECT_EQ(read.Event.m_comment, event.m_comment);

    // A time without a writable local date makes no line.
    EXPECT_FALSE(CEventsHistory::FormatLogLine(EventEntry(event, LocalFileTime(2012, 12, 31, 23, 0, 0)), line));
}

// The date alone decides. Unreadable text after a good date is still accepted, while a wrong
// separator, a time one digit short or month 13 is refused.
TEST(EventsHistoryLine, AcceptsOnlyLinesWithADateInFront)
{
    struct SCase {
        const char* line;
        bool bAccepted;
    };
    const SCase cases[] = {
        {"2024/03/05 10:11:12  cvn:DeviceID=\"3\" cvn:Type=\"Device Connected\"", true},
        {"2024/03/05 10:11:12 <<broken xml", true},
        {"2024-03-05 10:11:12  cvn:DeviceID=\"3\"", false},
        {"2024/03/05 10:11:1", false},
        {"", false},
        {"garbage garbage garbage garbage", false},
        {"2024/13/05 10:11:12  cvn:DeviceID=\"3\"", false},
    };
    for (const SCase& c : cases) {
        SEventHistoryEntry entry;
        EXPECT_EQ(CEventsHistory::ParseLogEntryFromTextLine(c.line, static_cast<int>(std::strlen(c.line)), entry),
                  c.bAccepted)
            << c.line;
    }
    SEventHistoryEntry entry;
    // The length of 30 would be enough for a date, so the refusal has to come from the null
    // pointer.
    EXPECT_FALSE(CEventsHistory::ParseLogEntryFromTextLine(nullptr, 30, entry));
}

// Device 0 selects the shared daily file, whose name holds the date. Another number selects a file
// named after the device, without a date.
TEST(EventsHistoryLine, FileNames)
{
    SDateTime date{2024, 3, 5, 0, 0, 0};
    std::wstring path = L"x/";
    CEventsHistory::AppendEventsLogFileName(date, 0, path);
    EXPECT_EQ(path, L"x/EventsLog_2024_03_05.txt");
    // The name is appended to whatever path holds, as the kept prefix above shows, so the old text
    // must go first.
    path.clear();
    CEventsHistory::AppendEventsLogFileName(date, 12, path);
    EXPECT_EQ(path, L"DeviceEvents_12.txt");
}

TEST_F(EventsHistoryFiles, WritesToTheMonthFolderOfTheRootWithoutConfiguration)
{
    m_history.SetSwitchFilesByDay(true);
    bool bSwitched = false;
    ASSERT_TRUE(
        m_history.WriteLogEntryToFile(EventEntry(Event(25, 3, 0), LocalFileTime(2024, 3, 5, 10, 0, 0)), bSwitched));
    // One second past midnight of the next day. The entry's own time, not the clock, chooses the
    // file, so this write begins a second one and reports it through bSwitched.
    ASSERT_TRUE(
        m_history.WriteLogEntryToFile(EventEntry(Event(26, 3, 0), LocalFileTime(2024, 3, 6, 0, 0, 1)), bSwitched));
    EXPECT_TRUE(bSwitched);
    m_history.CloseFile();
    // Below the root come the year and then the month as number and English name; the day appears
    // only in the file name.
    const auto first = Lines(ReadWholeFile(m_folder.Path(L"root/2024/03 March/EventsLog_2024_03_05.txt")));
    const auto second = Lines(ReadWholeFile(m_folder.Path(L"root/2024/03 March/EventsLog_2024_03_06.txt")));
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].substr(0, 21), "2024/03/05 10:00:00  ");
    EXPECT_EQ(second[0].substr(0, 21), "2024/03/06 00:00:01  ");
}

TEST_F(EventsHistoryFiles, AnUnwritableDateIsRefusedWithoutBlockingTheFile)
{
    m_history.SetSwitchFilesByDay(true);
    bool bSwitched = false;
    EXPECT_FALSE(
        m_history.WriteLogEntryToFile(EventEntry(Event(25, 3, 0), LocalFileTime(2012, 6, 1, 10, 0, 0)), bSwitched));
    // A bad date is a matter of the entry, not of the file. If it set the file error, the good
    // entry that follows would be refused too.
    EXPECT_FALSE(m_history.HasFileError());
    EXPECT_TRUE(
        m_history.WriteLogEntryToFile(EventEntry(Event(25, 3, 0), LocalFileTime(2024, 3, 5, 10, 0, 0)), bSwitched));
    m_history.CloseFile();
    EXPECT_EQ(Lines(ReadWholeFile(m_folder.Path(L"root/2024/03 March/EventsLog_2024_03_05.txt"))).size(), 1u);
}

TEST_F(EventsHistoryFiles, AMissingRootSetsFileErrorUntilTheConfigurationChanges)
{
    m_history.SetRootDirectory(m_folder.Path(L"absent"));
    bool bSwitched = false;
    const SEventHistoryEntry entry = EventEntry(Event(25, 3, 0), LocalFileTime(2024, 3, 5, 10, 0, 0));
    EXPECT_FALSE(m_history.WriteLogEntryToFile(entry, bSwitched));
    EXPECT_TRUE(m_history.HasFileError());
    // Creating the folder does not help by itself: the next write still fails, because the error
    // stays set until HandleConfigurationChange clears it.
    CreateDirectoryPath(m_folder.Path(L"absent"));
    EXPECT_FALSE(m_history.WriteLogEntryToFile(entry, bSwitched));
    m_history.HandleConfigurationChange();
    EXPECT_TRUE(m_history.WriteLogEntryToFile(entry, bSwitched));
}

TEST_F(EventsHistoryFiles, PerDeviceFilesGoToTheConfiguredDatedFolder)
{
    CFakeRecorderConfiguration configuration(m_folder.Path(L"store/"));
    m_history.SetRecorderConfiguration(&configuration);
    // A device number turns the history from the shared daily file to one file for that device.
    m_history.SetFileDeviceID(7);
    bool bSwitched = false;
    ASSERT_TRUE(
        m_history.WriteLogEntryToFile(EventEntry(Event(25, 7, 0), LocalFileTime(2024, 3, 5, 10, 0, 0)), bSwitched));
    m_history.CloseFile();
    EXPECT_EQ(configuration.m_iLastKind, 1);
    // The folders run device, year, month, day. The day needs a folder here because the file name
    // has no date to tell one day from the next.
    const std::wstring path = m_folder.Path(L"store/7/2024/03 March/05/DeviceEvents_7.txt");
    EXPECT_EQ(Lines(ReadWholeFile(path)).size(), 1u);

    // A fresh history with the same configuration finds the file from device and date alone.
    CEventsHistory reader;
    reader.SetRecorderConfiguration(&configuration);
    ASSERT_TRUE(reader.ReadEventsLogFileOfDay(L"", 7, 2024, 3, 5));
    EXPECT_EQ(reader.GetCount(), 1);
    // Device 8 has no file for that day, and the shared file of the 4th, asked for with device 0,
    // was not written either. Both reads must fail.
    EXPECT_FALSE(reader.ReadEventsLogFileOfDay(L"", 8, 2024, 3, 5));
    EXPECT_TRUE(reader.ReadEventsLogFileOfDay(m_folder.Path(L"root"), 0, 2024, 3, 4) == false);
}

TEST_F(EventsHistoryFiles, DuplicatesInTheSameSecondAndTheBufferLimitDrop)
{
    // Pinned a fifth of a second into a second of today.
    const uint64_t second = GetSystemFileTime() / kFileTimeTicksPerSecond * kFileTimeTicksPerSecond;
    CPinnedSystemTime clock(second + kFileTimeTicksPerSecond / 5);
    bool bSwitched = false;
    const SCaptureDeviceEvent event = Event(25, 3, 0);
    ASSERT_EQ(m_history.LogEvent(event, false, bSwitched), 0);
    // The last tick of the same second. Repeats are judged by the whole second, not by the time
    // passed since the first event.
    clock.Set(second + kFileTimeTicksPerSecond - 1);
    EXPECT_EQ(m_history.LogEvent(event, false, bSwitched), -1);
    EXPECT_EQ(m_history.GetCount(), 1);
    // Another event of the same second is listed; the repeat only right
    // after its twin is dropped.
    EXPECT_EQ(m_history.LogEvent(Event(25, 3, 1), false, bSwitched), 1);
    EXPECT_EQ(m_history.LogEvent(event, false, bSwitched), 2);
    EXPECT_EQ(m_history.LogEvent(event, false, bSwitched), -1);
    // The next second lists it again.
    clock.Set(second + kFileTimeTicksPerSecond);
    EXPECT_EQ(m_history.LogEvent(event, false, bSwitched), 3);
    // Listed are the event, the one with value 1, the event again, and its repeat in the next
    // second; two calls were dropped.
    ASSERT_EQ(m_history.GetCount(), 4);
    int32_t sequence = 0;
    uint64_t time = 0;
    SCaptureDeviceEvent listed;
    ASSERT_TRUE(m_history.GetEventEntry(3, sequence, time, listed));
    EXPECT_TRUE(listed == event);
    EXPECT_EQ(time, second + kFileTimeTicksPerSecond);

    m_history.Clear();
    // The clock stands still here, so the values have to differ. Otherwise the events would be
    // dropped as repeats and the limit would not be reached.
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(m_history.LogEvent(Event(25, 3, i), false, bSwitched), i);
    // Values 0 to 255 have filled the buffer to its default limit of 256. This event repeats
    // nothing, so only the limit can explain the -1.
    EXPECT_EQ(m_history.LogEvent(Event(25, 3, 1000), false, bSwitched), -1);
    EXPECT_EQ(m_history.GetCount(), 256);
}

TEST_F(EventsHistoryFiles, FlushWritesInOrderAndEmptiesTheBuffer)
{
    bool bSwitched = false;
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(m_history.LogEvent(Event(2, 3, i), false, bSwitched), i);
    // Written at once, but after the ones already waiting.
    ASSERT_EQ(m_history.LogEvent(Event(7, 3, 0), true, bSwitched), 5);
    // Without list mode a flush removes what it has written, so the count falls to 0.
    m_history.WriteMonitorEventsToFile();
    EXPECT_EQ(m_history.GetCount(), 0);
    m_history.CloseFile();

    CEventsHistory reader;
    // The path is still known after CloseFile, which lets the reader open the same file.
    ASSERT_TRUE(reader.ReadEventsLogFile(m_history.GetFilePath()));
    ASSERT_EQ(reader.GetCount(), 6);
    for (int32_t i = 0; i < 6; ++i) {
        int32_t sequence = 0;
        uint64_t time = 0;
        SCaptureDeviceEvent event;
        ASSERT_TRUE(reader.GetEventEntry(i, sequence, time, event));
        // Loaded entries are numbered from 1 in file order, so the sequence is one ahead of the
        // index.
        EXPECT_EQ(sequence, i + 1);
        EXPECT_TRUE(event == (i < 5 ? Event(2, 3, i) : Event(7, 3, 0))) << i;
    }
}

TEST_F(EventsHistoryFiles, ListModeLoadsTodaysFileAndKeepsEntries)
{
    StartTodaysLog(3);
    const std::wstring path = m_history.GetFilePath();
    EXPECT_EQ(Lines(ReadWholeFile(path)).size(), 3u);
    // The same call that empties a plain buffer must leave the list alone in list mode.
    m_history.WriteMonitorEventsToFile();
    EXPECT_EQ(m_history.GetCount(), 3);

    // A second history on the same root has logged nothing itself, so its three entries can only
    // come from today's file.
    CEventsHistory again;
    again.SetRootDirectory(m_folder.Path(L"root"));
    ASSERT_TRUE(again.InitializeCurrentLog());
    EXPECT_EQ(again.GetCount(), 3);
    EXPECT_TRUE(again.IsListMode());
}

TEST_F(EventsHistoryFiles, CommentRewriteReplacesTheFileAndLaterLinesFollow)
{
    StartTodaysLog(3);
    const std::wstring path = m_history.GetFilePath();
    const std::string before = ReadWholeFile(path);
    // Taken before any change, to tell a file that was replaced from one that was left in place.
    const ino_t inode = InodeOf(path);

    // Unchanged comment: true, and the file stays the same file.
    EXPECT_TRUE(m_history.SetEntryCommentAndSave(2, L""));
    EXPECT_EQ(InodeOf(path), inode);
    EXPECT_EQ(ReadWholeFile(path), before);

    // Sequence number 2 is the entry at index 1, the middle line of three. A real change writes a
    // new file and puts it in place of the old one, hence the new inode.
    ASSERT_TRUE(m_history.SetEntryCommentAndSave(2, L"checked\nby hand"));
    EXPECT_NE(InodeOf(path), inode);
    const auto lines = Lines(ReadWholeFile(path));
    ASSERT_EQ(lines.size(), 3u);
    // The neighbours of the changed line must come through the rewrite byte for byte.
    EXPECT_EQ(lines[0], Lines(before)[0]);
    EXPECT_EQ(lines[2], Lines(before)[2]);
    // The line break is stored as a character reference, so the entry still fills one line of the
    // file.
    EXPECT_NE(lines[1].find("checked&#10;by hand"), std::string::npos) << lines[1];

    int32_t sequence = 0;
    std::wstring comment;
    // This call takes an index and hands back the sequence number: index 1 here is the same entry
    // as number 2 above.
    ASSERT_TRUE(m_history.GetEventComment(1, sequence, comment));
    EXPECT_EQ(sequence, 2);
    EXPECT_EQ(comment, L"checked\nby hand");

    // The next line lands in the new file.
    bool bSwitched = false;
    EXPECT_EQ(m_history.LogEvent(Event(25, 3, 0), true, bSwitched), 3);
    // Had the history kept writing to the replaced file, the path would still show three lines.
    EXPECT_EQ(Lines(ReadWholeFile(path)).size(), 4u);

    // Four entries are listed by now, so 5 is one past the last number and 0 lies below the first.
    EXPECT_FALSE(m_history.SetEntryCommentAndSave(5, L"x"));
    EXPECT_FALSE(m_history.SetEntryCommentAndSave(0, L"x"));
    m_history.CloseFile();
    // Number 1 exists, but with the file closed there is nothing to save into, so the call fails.
    EXPECT_FALSE(m_history.SetEntryCommentAndSave(1, L"x"));
}

TEST_F(EventsHistoryFiles, ExportAndReloadRoundTrip)
{
    // No events are wanted here, only the switch to list mode.
    StartTodaysLog(0);
    bool bSwitched = false;
    const int32_t alarm = FirstAlarmType();
    SCaptureDeviceEvent first = Event(4, 3, 0, L"ünïcode");
    // Were type 4 an alarm, the export of alarms alone would hold two lines instead of one.
    ASSERT_FALSE(IsAlarmEventType(4));
    first.m_comment = L"two\r\nlines";
    ASSERT_EQ(m_history.LogEvent(first, false, bSwitched), 0);
    ASSERT_EQ(m_history.LogEvent(Event(alarm, 4, 6), false, bSwitched), 1);

    const std::wstring all = m_folder.Path(L"all.txt");
    ASSERT_TRUE(m_history.ExportToFile(all, false));
    ASSERT_TRUE(m_history.ExportToFile(m_folder.Path(L"alarms.txt"), true));
    EXPECT_EQ(Lines(ReadWholeFile(m_folder.Path(L"alarms.txt"))).size(), 1u);

    CEventsHistory reader;
    ASSERT_TRUE(reader.ReadEventsLogFile(all));
    ASSERT_EQ(reader.GetCount(), 2);
    for (int32_t i = 0; i < 2; ++i) {
        int32_t s1 = 0, s2 = 0;
        uint64_t t1 = 0, t2 = 0;
        SCaptureDeviceEvent e1, e2;
        ASSERT_TRUE(m_history.GetEventEntry(i, s1, t1, e1));
        ASSERT_TRUE(reader.GetEventEntry(i, s2, t2, e2));
        EXPECT_EQ(s1, s2);
        // The text holds whole seconds only, so both times are cut from 100-nanosecond ticks to
        // seconds before they are compared.
        EXPECT_EQ(t1 / 10000000, t2 / 10000000);
        // Fields that a type does not carry are not kept.
        const SCaptureDeviceEvent expected = AsWritten(e1);
        EXPECT_TRUE(expected == e2) << i;
        EXPECT_EQ(e1.m_comment, e2.m_comment);
    }
    // Entry 1 has the alarm type, entry 0 has type 4, and index 2 lies past the end, which counts
    // as no alarm.
    EXPECT_TRUE(reader.IsEntryAlarm(1));
    EXPECT_FALSE(reader.IsEntryAlarm(0));
    EXPECT_FALSE(reader.IsEntryAlarm(2));

    // A failed open or a failed write is no success.
    EXPECT_FALSE(m_history.ExportToFile(m_folder.Path(L"no/such/folder.txt"), false));
    // This Linux device can be opened, but writes to it fail for lack of space, so the error shows
    // up only after a successful open.
    EXPECT_FALSE(m_history.ExportToFile(L"/dev/full", false));

    // A missing file keeps the list.
    EXPECT_FALSE(reader.ReadEventsLogFile(m_folder.Path(L"missing.txt")));
    EXPECT_EQ(reader.GetCount(), 2);
}

TEST_F(EventsHistoryFiles, ExportsSelectedDevicesIntoANewFolder)
{
    bool bSwitched = false;
    // The remainder spreads six events over devices 0, 1 and 2, two for each. Devices 0 and 2
    // together therefore export four.
    for (int i = 0; i < 6; ++i)
        m_history.LogEvent(Event(25, i % 3, i), false, bSwitched);
    const std::wstring path = m_folder.Path(L"made/here/out.txt");
    EXPECT_EQ(m_history.ExportSelectedDevicesEvents(path, {0, 2}), 4);
    EXPECT_EQ(Lines(ReadWholeFile(path)).size(), 4u);
    const std::wstring none = m_folder.Path(L"none.txt");
    // When no event matches, the result is 0 and not even an empty file is made.
    EXPECT_EQ(m_history.ExportSelectedDevicesEvents(none, {9}), 0);
    EXPECT_FALSE(FileExists(none));

    std::set<int32_t> devices;
    m_history.CollectDeviceIds(devices);
    EXPECT_EQ(devices, (std::set<int32_t>{0, 1, 2}));
    EXPECT_EQ(m_history.GetDeviceEventsCount(1), 2);
    // Events 1 and 4 belong to device 1 and stay; the other four go.
    m_history.RemoveOtherDevicesEvents(1);
    EXPECT_EQ(m_history.GetCount(), 2);
    EXPECT_EQ(m_history.GetDeviceEventsCount(1), 2);
}

TEST_F(EventsHistoryFiles, LoadingSkipsBadLinesAndStopsAtAPartialOrLongLine)
{
    const std::string good = "2024/03/05 10:11:12  cvn:DeviceID=\"3\"\r\n";
    const std::string content = good + "2024-03-05 10:11:12  bad date\r\n" + good;
    const std::wstring path = m_folder.Path(L"cut.txt");
    // Every cut: only whole good lines are listed.
    for (size_t cut = 0; cut <= content.size(); ++cut) {
        WriteWholeFile(path, content.substr(0, cut));
        CEventsHistory reader;
        // Reading succeeds even for an empty file or one cut short; only the number of entries
        // tells the difference.
        ASSERT_TRUE(reader.ReadEventsLogFile(path));
        // The first line counts once its line break is complete, the middle one never does because
        // of its date separators, and the last one only when nothing is cut. One byte short of the
        // end still gives 1.
        const int32_t expected = (cut >= good.size() ? 1 : 0) + (cut == content.size() ? 1 : 0);
        EXPECT_EQ(reader.GetCount(), expected) << cut;
    }
    // The overlong line ends the loading, so the good line behind it is not listed. A line with a
    // bad date is merely skipped.
    WriteWholeFile(path, good + "2024/03/05 10:11:12 " + std::string(1200, 'x') + "\r\n" + good);
    CEventsHistory reader;
    ASSERT_TRUE(reader.ReadEventsLogFile(path));
    EXPECT_EQ(reader.GetCount(), 1);
}

TEST_F(EventsHistoryFiles, ReadsTheDayFileUnderTheRoot)
{
    CreateDirectoryPath(m_folder.Path(L"root/2024/03 March"));
    WriteWholeFile(m_folder.Path(L"root/2024/03 March/EventsLog_2024_03_05.txt"),
                   "2024/03/05 10:11:12  cvn:DeviceID=\"3\"\r\n");
    CEventsHistory reader;
    EXPECT_TRUE(reader.ReadEventsLogFileOfDay(m_folder.Path(L"root"), 0, 2024, 3, 5));
    EXPECT_EQ(reader.GetCount(), 1);
    // There is no file for the 6th. The read fails and leaves the entry loaded for the 5th in
    // place.
    EXPECT_FALSE(reader.ReadEventsLogFileOfDay(m_folder.Path(L"root"), 0, 2024, 3, 6));
    EXPECT_EQ(reader.GetCount(), 1);
}

TEST_F(EventsHistoryFiles, SortsAnIndexListByEachKey)
{
    bool bSwitched = false;
    m_history.LogEvent(Event(30, 2, 5, L"b", 1), false, bSwitched);
    m_history.LogEvent(Event(20, 1, 5, L"a", 3), false, bSwitched);
    m_history.LogEvent(Event(10, 3, -1, L"c", 2), false, bSwitched);
    std::vector<int32_t> order;
    // The values are 5, 5 and -1, so entry 2 leads. Entries 0 and 1 tie but do not stay in list
    // order, and descending order turns the tie around as well.
    m_history.Sort(EVENTS_SORT_VALUE, EVENTS_SORT_ASCENDING, order);
    EXPECT_EQ(order, (std::vector<int32_t>{2, 1, 0}));
    m_history.Sort(EVENTS_SORT_VALUE, EVENTS_SORT_DESCENDING, order);
    EXPECT_EQ(order, (std::vector<int32_t>{0, 1, 2}));
    m_history.Sort(EVENTS_SORT_DEVICE, EVENTS_SORT_ASCENDING, order);
    EXPECT_EQ(order, (std::vector<int32_t>{1, 0, 2}));
    m_history.Sort(EVENTS_SORT_TYPE, EVENTS_SORT_ASCENDING, order);
    EXPECT_EQ(order, (std::vector<int32_t>{2, 1, 0}));
    // The event indices are 1, 3 and 2, so from high to low the entries come as 1, 2, 0.
    m_history.Sort(EVENTS_SORT_INDEX, EVENTS_SORT_DESCENDING, order);
    EXPECT_EQ(order, (std::vector<int32_t>{1, 2, 0}));
    // An unknown key keeps the order the last sort left.
    m_history.Sort(99, EVENTS_SORT_ASCENDING, order);
    EXPECT_EQ(order, (std::vector<int32_t>{1, 2, 0}));
    // Stray indices start afresh instead of reading out of bounds.
    order = {0, 7, -1};
    m_history.Sort(EVENTS_SORT_TIME, EVENTS_SORT_ASCENDING, order);
    EXPECT_EQ(order, (std::vector<int32_t>{0, 1, 2}));
}

TEST(EventsHistoryTexts, SourceAndValueTexts)
{
    CFakeLastStatus source;
    source.m_status.AudioChannels.resize(2);
    source.m_status.AudioChannels[1].Name = L"Mic";
    source.m_status.VideoChannels.resize(1);
    source.m_status.InputPorts.resize(1);
    source.m_status.InputPorts[0].Name = L"Door";
    struct SCase {
        SCaptureDeviceEvent event;
        // Says whether the status may be used. With false, the channel shown as Mic (2) becomes a
        // plain 2.
        bool bKnown;
        const wchar_t* source;
        const wchar_t* value;
    };
    SCaptureDeviceEvent power = Event(20, 7, 0, L"", 0);
    // A fraction that is shown as a percentage with one decimal: 0.255 becomes 25.5%.
    power.m_dRealValue = 0.255;
    // Indices are shown from 1, so audio channel 1 reads Mic (2), and index 9, which has no name,
    // reads 10. For type 10 the low half of the value, 1, names the audio channel. The value of
    // type 28 counts seconds from 1970, so 86400 is one day later.
    const SCase cases[] = {
        {Event(3, 7, 1, L"", 1), true, L"Mic (2)", L"Enable"},
        {Event(3, 7, 0, L"", 1), false, L"2", L"Disable"},
        {Event(5, 7, 0, L"", 9), true, L"10", L"Close"},
        {Event(35, 7, 0, L"Side", 0), true, L"Door (1)", L"Side"},
        {Event(83, 7, 0, L"", 1), true, L"Yard (2)", L"as passed"},
        {Event(84, 7, 0, L"", 4), true, L"5", L"as passed"},
        {Event(44, 7, 40, L"Probe", 0), true, L"Probe", L"40"},
        {Event(25, 7, 0, L"", 0), true, L"", L"as passed"},
        {Event(10, 7, (int64_t{5} << 32) | 1, L"", 0), true, L"1", L"Mic (2)"},
        {Event(28, 7, 86400, L"", 0), false, L"1", L"1970/01/02 00:00:00"},
        {power, true, L"", L"25.5%"},
        {Event(1, 7, 2, L"", 0), true, L"", L"Yes"},
        {Event(99, 7, -12, L"", 0), true, L"", L"-12"},
    };
    for (const SCase& c : cases) {
        std::wstring sourceText;
        // Filled in advance to show that a type without a value text of its own leaves the
        // caller's string as it was.
        std::wstring valueText = L"as passed";
        CEventsHistory::GetEventDescription(c.event, source.m_status, c.bKnown, &source, sourceText, valueText);
        EXPECT_EQ(sourceText, c.source) << c.event.m_eType;
        EXPECT_EQ(valueText, c.value) << c.event.m_eType;
    }
}

TEST_F(EventsHistoryFiles, EntryTextsUseTheLastStatus)
{
    CFakeLastStatus source;
    source.m_status.Name = L"Truck";
    m_history.SetLastStatusSource(&source);
    bool bSwitched = false;
    m_history.LogEvent(Event(25, 7, 0), false, bSwitched);
    // The source does not know device 8, so its number stands in for the name, and type 0 has no
    // name either.
    m_history.LogEvent(Event(0, 8, 0), false, bSwitched);
    int32_t sequence = 0;
    std::wstring time, type, device, sourceText, value, comment;
    ASSERT_TRUE(m_history.GetEventEntryTexts(0, sequence, time, type, device, sourceText, value, comment));
    EXPECT_EQ(device, L"Truck");
    // Nineteen characters fit a date and time down to the second.
    EXPECT_EQ(time.size(), 19u);
    ASSERT_TRUE(m_history.GetEventEntryTexts(1, sequence, time, type, device, sourceText, value, comment));
    EXPECT_EQ(sequence, 2);
    EXPECT_EQ(device, L"8");
    EXPECT_EQ(type, L"Unknown");
    EXPECT_FALSE(m_history.GetEventEntryTexts(2, sequence, time, type, device, sourceText, value, comment));
    EXPECT_FALSE(m_history.GetEventEntryTexts(-1, sequence, time, type, device, sourceText, value, comment));
}

// The flush task writes while relay threads keep logging: every accepted
// event reaches the file once, in order.
TEST_F(EventsHistoryFiles, StressLogEventAgainstFlush)
{
    // Lifts the limit. At the default of 256, events could be refused whenever the flushing thread
    // falls behind.
    m_history.SetEntryLimit(-1);
    constexpr int kEvents = 2000;
    std::atomic<bool> bDone{false};
    // Needs no atomic: only the logging thread changes it, and it is read after that thread has
    // been joined.
    int accepted = 0;
    std::thread logger([&] {
        for (int i = 0; i < kEvents; ++i) {
            bool bSwitched = false;
            // Every fiftieth event is written at once by this thread, so both threads compete for
            // the file. The rising value also keeps events of one second from being dropped as
            // repeats.
            if (m_history.LogEvent(Event(2, 3, i), i % 50 == 0, bSwitched) >= 0)
                ++accepted;
        }
        bDone = true;
    });
    std::thread flusher([&] {
        while (!bDone)
            m_history.WriteMonitorEventsToFile();
    });
    logger.join();
    flusher.join();
    // The flushing thread may see bDone and stop while the last events still wait, so one more
    // flush is needed after both joins.
    m_history.WriteMonitorEventsToFile();
    m_history.CloseFile();
    EXPECT_EQ(accepted, kEvents);

    CEventsHistory reader;
    ASSERT_TRUE(reader.ReadEventsLogFile(m_history.GetFilePath()));
    ASSERT_EQ(reader.GetCount(), kEvents);
    for (int32_t i = 0; i < kEvents; ++i) {
        int32_t sequence = 0;
        uint64_t time = 0;
        SCaptureDeviceEvent event;
        ASSERT_TRUE(reader.GetEventEntry(i, sequence, time, event));
        // The count rules out lost or doubled events; a value equal to its position proves the
        // order.
        ASSERT_EQ(event.m_llValue, i);
    }
}

TEST_F(EventsHistoryFiles, RowsOfAnOlderGenerationFindNothingAndTheirCommentsAreRefused)
{
    // 2024-03-05 23:59:50 UTC; the day switch comes with the next day.
    const uint64_t kBefore = (1709683190ull + 11644473600ull) * 10000000ull;
    // The tick count is the seconds since 1970 plus the 11644473600 seconds from 1601 to 1970,
    // times ten million. The clock has to be pinned before the log is started, since that opens
    // the file of the current day.
    CPinnedSystemTime clock(kBefore);
    m_history.SetSwitchFilesByDay(true);
    StartTodaysLog(3);
    const std::wstring firstDay = m_history.GetFilePath();
    uint64_t generation = m_history.GetListGeneration();
    // The numbers run from 1 to 3, so 2 is found at index 1 while 4 and 0 name nothing. A
    // generation other than the current one finds nothing, even with a valid number.
    EXPECT_EQ(m_history.FindIndexBySequence(generation, 2), 1);
    EXPECT_EQ(m_history.FindIndexBySequence(generation, 4), -1);
    EXPECT_EQ(m_history.FindIndexBySequence(generation, 0), -1);
    EXPECT_EQ(m_history.FindIndexBySequence(generation + 1, 2), -1);
    // Appending keeps the generation; a comment on the same list too.
    bool bSwitched = false;
    clock.Set(kBefore + 10000000ull);
    ASSERT_EQ(m_history.LogEvent(Event(25, 3, 0), true, bSwitched), 3);
    EXPECT_EQ(m_history.GetListGeneration(), generation);
    ASSERT_TRUE(m_history.SetEntryCommentAndSave(generation, 2, L"seen"));
    EXPECT_EQ(m_history.GetListGeneration(), generation);

    // Clear: the old numbers name nothing, and a comment is refused.
    const std::string beforeClear = ReadWholeFile(firstDay);
    m_history.Clear();
    EXPECT_NE(m_history.GetListGeneration(), generation);
    EXPECT_EQ(m_history.FindIndexBySequence(generation, 2), -1);
    EXPECT_FALSE(m_history.SetEntryCommentAndSave(generation, 2, L"late"));
    EXPECT_EQ(ReadWholeFile(firstDay), beforeClear);

    // A day switch renumbers the kept entry from 1: a new generation.
    generation = m_history.GetListGeneration();
    // Thirty seconds after 23:59:50 is twenty seconds into the next day, so the next event begins
    // a new file.
    clock.Set(kBefore + 30ull * 10000000ull);
    ASSERT_EQ(m_history.LogEvent(Event(25, 4, 0), true, bSwitched), 0);
    ASSERT_TRUE(bSwitched);
    EXPECT_NE(m_history.GetListGeneration(), generation);
    const std::wstring nextDay = m_history.GetFilePath();
    ASSERT_NE(nextDay, firstDay);
    const std::string nextBefore = ReadWholeFile(nextDay);
    // Number 1 exists in the new list as well. Only the old generation keeps this comment from
    // landing on another day's entry.
    EXPECT_FALSE(m_history.SetEntryCommentAndSave(generation, 1, L"wrong day"));
    EXPECT_EQ(ReadWholeFile(nextDay), nextBefore);
    generation = m_history.GetListGeneration();
    EXPECT_EQ(m_history.FindIndexBySequence(generation, 1), 0);
    EXPECT_TRUE(m_history.SetEntryCommentAndSave(generation, 1, L"right day"));
    EXPECT_NE(ReadWholeFile(nextDay).find("right day"), std::string::npos);
}
