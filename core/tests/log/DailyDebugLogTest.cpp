/*
 * Checks the buffered daily log: which texts are taken, when a flush is asked for, which day's
 * file receives the text, and how long pending tasks keep the log alive. CDailyDebugLog gets its
 * time from g_now, its folder from CFakeStorage and its tasks from CHandScheduler, so the tests
 * decide when midnight comes, when storage fails and when a task runs. The log is set up in the
 * order scheduler, storage, ScheduleNextLogFlush. The later tests use the real scheduler and its
 * polling thread, and end with several threads logging at once.
 */
#include "core/log/DailyDebugLog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/IScheduler.h"
#include "core/Scheduler.h"
#include "core/SchedulerPollingThread.h"
#include "core/io/FileWrappers.h"
#include "core/io/IMediaRecorderConfiguration.h"
#include "core/log/XMLLogMessage.h"
#include "core/text/FormatText.h"
#include "testing/CapturingLogger.h"
#include "testing/ScratchFolder.h"

namespace {

// The UTF-8 byte-order mark. A new day file starts with it, and it must appear once, however often
// the file is opened again.
const std::string kBOM = "\xEF\xBB\xBF";

// The local time the log sees.
SDateTime g_now;

// Handed to the log as its time source. It reads a plain global without a lock, so the tests with
// threads set the time before the log exists and leave it alone afterwards.
void TestNow(SDateTime& now)
{
    now = g_now;
}

void SetNow(int year, int month, int day, int hour, int minute, int second)
{
    g_now = SDateTime{year, month, day, hour, minute, second};
}

// A scheduler that only keeps what it is given; the test runs the tasks.
class CHandScheduler : public IScheduler {
public:
    // The task pointer is not recorded; an entry is told apart by its execute function and its two
    // keys. szName is kept as a bare pointer, which works as long as the caller passes text that
    // outlives the entry.
    struct SEntry {
        int64_t delay;
        const char* szName;
        ScheduledTaskExecuteFunction pExecute;
        ScheduledTaskAbortFunction pAbort;
        uintptr_t key1;
        uintptr_t key2;
    };

    // Only counts and never deletes, as the scheduler lives on the stack or in the fixture. The
    // count starts at 0, so it shows exactly the references the log holds.
    int AddRef() override { return ++refs; }
    int Release() override { return --refs; }

    bool Schedule(int64_t delay, const char* szName, IScheduledTask*, ScheduledTaskExecuteFunction pExecute,
                  ScheduledTaskAbortFunction pAbort, uintptr_t key1, uintptr_t key2) override
    {
        entries.push_back({delay, szName, pExecute, pAbort, key1, key2});
        return true;
    }
    // Removes the first entry that matches and then calls its abort function, which is how a task
    // that will not run gives back what it holds.
    bool RemoveTask2(IScheduledTask*, ScheduledTaskExecuteFunction pExecute, uintptr_t key1, uintptr_t key2) override
    {
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].pExecute == pExecute && entries[i].key1 == key1 && entries[i].key2 == key2) {
                // The entry is copied and erased before the abort runs. The abort may release the
                // last reference to the log, and by then the queue must no longer contain the
                // task.
                const SEntry entry = entries[i];
                entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
                ++removed;
                if (entry.pAbort != nullptr)
                    entry.pAbort(this, entry.key1, entry.key2);
                return true;
            }
        }
        return false;
    }
    int RemoveTask1(IScheduledTask*, ScheduledTaskExecuteFunction) override { return 0; }
    // Takes entries from the front until none is left instead of iterating, so an abort function
    // that changes the queue does not upset the loop.
    int AbortAll() override
    {
        while (!entries.empty()) {
            const SEntry entry = entries.front();
            entries.erase(entries.begin());
            if (entry.pAbort != nullptr)
                entry.pAbort(this, entry.key1, entry.key2);
        }
        return 0;
    }
    bool FindTask2(IScheduledTask*, ScheduledTaskExecuteFunction) override { return false; }
    bool FindTask1(IScheduledTask*, ScheduledTaskExecuteFunction, uintptr_t, uintptr_t) override { return false; }
    // Does nothing: no task runs because time passes, only because a test calls RunFirst.
    int Poll() override { return SCHEDULER_POLL_IDLE; }
    bool GetTimeToNextTask(int64_t*) override { return false; }
    int CountDueTasks() override { return 0; }
    int WriteStatus(char*, int) override { return 0; }
    bool Wait(CEventObject*, uint32_t) override { return false; }
    int GetQueueLength() override { return static_cast<int>(entries.size()); }

    int Count(uintptr_t key2) const
    {
        return static_cast<int>(std::count_if(entries.begin(), entries.end(),
                                              [&](const SEntry& e) { return e.key2 == key2; }));
    }
    // The pointer leads into the vector and holds only until the next entry is added or removed,
    // so use it at once.
    const SEntry* Find(uintptr_t key2) const
    {
        for (const SEntry& e : entries)
            if (e.key2 == key2)
                return &e;
        return nullptr;
    }
    // Takes the first entry with that second key off the queue and runs
    // it; a task that asks for it goes back with the same delay.
    bool RunFirst(uintptr_t key2)
    {
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].key2 == key2) {
                // Copied because the task may schedule something while it runs, which can move the
                // vector's contents. The abort function is not called here; a task that ran has to
                // give up its reference itself.
                const SEntry entry = entries[i];
                entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
                bool bReschedule = false;
                entry.pExecute(this, entry.key1, entry.key2, &bReschedule);
                if (bReschedule)
                    entries.push_back(entry);
                return true;
            }
        }
        return false;
    }

    std::vector<SEntry> entries;
    int refs = 0;
    // Counts successful RemoveTask2 calls only; entries that ran or went through AbortAll are not
    // included.
    int removed = 0;
};

// The second key tells the log's tasks apart: a flush wanted now, the one just past midnight and
// the repeating one. A configuration change is queued under the immediate key too, so tests that
// need to tell those two apart look at the name.
constexpr uintptr_t kImmediate = 0;
constexpr uintptr_t kDayEnd = 1;
constexpr uintptr_t kPeriodic = 2;

// Dated folders as the recorder configuration lays them out.
class CFakeStorage : public IMediaRecorderConfiguration {
public:
    // Gives the folder for a date, for example 2026, then 12 with the month's name, then 16, and
    // creates it on disk. It returns false when no root is set or when a test asks for a failure.
    bool GetDatedFolderCreate(int iFolderKind, const SDateTime& date, uint32_t dwDeviceID, std::wstring& relative,
                              std::wstring& full) override
    {
        // Counted before anything can fail, so calls is the number of attempts and not of folders
        // made.
        ++calls;
        EXPECT_EQ(iFolderKind, 1);
        EXPECT_EQ(dwDeviceID, 0u);
        // Runs before the failure check, so a test can log from the middle of a flush and then let
        // the same step fail.
        if (onCall)
            onCall();
        if (root.empty() || fail)
            return false;
        relative = FormatWString(L"%04d%c%02d %ls%c%02d", date.year, L'/', date.month, GetMonthName(date.month), L'/',
                                 date.day);
        full = root + L"/" + relative;
        return CreateDirectoryPath(full);
    }

    std::wstring root;
    bool fail = false;
    int calls = 0;
    std::function<void()> onCall;
};

// Builds the expected path on its own and not from what the storage returned, so a log that
// ignored the storage's answer or named the file wrongly would be noticed.
std::wstring DayFilePath(const std::wstring& root, int year, int month, int day)
{
    return root + FormatWString(L"/%04d/%02d %ls/%02d/DebugLog_%04d_%02d_%02d.txt", year, month, GetMonthName(month),
                                day, year, month, day);
}

// Opened in binary so the \r\n line ends arrive as written. A file that is not there gives
// "<missing>", which differs from an empty file. The path is narrowed one character at a time and
// so has to be ASCII.
std::string ReadFileText(const std::wstring& path)
{
    std::ifstream in(std::string(path.begin(), path.end()), std::ios::binary);
    if (!in)
        return "<missing>";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Lets a test see when the last reference is gone.
class CWatchedLog : public CDailyDebugLog {
public:
    // The flag belongs to the test and has to outlive the log, since the destructor writes to it.
    explicit CWatchedLog(bool* pbDestroyed) : m_pbDestroyed(pbDestroyed) {}
    ~CWatchedLog() override { *m_pbDestroyed = true; }

private:
    bool* m_pbDestroyed;
};

class DailyDebugLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch.IsValid());
        SetNow(2026, 12, 16, 14, 3, 7);
        log = new AutoDeleteThreadObjectImpl<CDailyDebugLog>();
        // The fixture's own reference. Queued tasks hold further ones, so the log lives until both
        // the test and the tasks have let go.
        log->AddRef();
        log->SetLocalTimeSource(&TestNow);
        // 4096 bytes sets the numbers the tests below count with: a flush is asked for above half
        // of it, 2048.
        ASSERT_TRUE(log->SetBufferSize(4096));
        storage.root = RootA();
    }
    void TearDown() override
    {
        // Detach lets go of the scheduler, AbortAll frees the references of tasks still queued,
        // and Release drops the fixture's own. The scheduler count has to be back at 0 after that,
        // or the log kept a reference it should have returned.
        log->Detach();
        // What a scheduler going away does with tasks that never ran.
        scheduler.AbortAll();
        log->Release();
        EXPECT_EQ(scheduler.refs, 0);
    }

    // The order of the shell's start.
    void Start(bool bWithScheduler)
    {
        // Without a scheduler the log flushes on the calling thread, which the tests with
        // Start(false) rely on.
        if (bWithScheduler)
            log->SetScheduler(&scheduler);
        log->SetStorage(&storage);
        log->ScheduleNextLogFlush(false);
    }

    std::wstring RootA() const { return scratch.Path(L"a"); }
    std::wstring RootB() const { return scratch.Path(L"b"); }
    // Fixed to 16 December 2026, whatever g_now says, so after a change of day it still reads the
    // old file.
    std::string Today(const std::wstring& root) const { return ReadFileText(DayFilePath(root, 2026, 12, 16)); }

    CScratchFolder scratch;
    CHandScheduler scheduler;
    CFakeStorage storage;
    CDailyDebugLog* log = nullptr;
};

TEST_F(DailyDebugLog, LinesByLevelAndKindWithoutDiskAccessUntilTheFlushRuns)
{
    Start(true);
    log->LogText(0, "ignored");
    log->LogText(1, "one");
    log->LogFormat(2, "%s=%d %S", "two", 2, L"wide");
    CXMLLogMessage message(L"Connected");
    message.AddIntParameter(L"Port", 5000);
    log->LogMessage(1, &message);
    log->LogMessage(0, &message);
    // Levels 1 and 2 are only buffered, and level 0 is dropped, for plain texts and messages
    // alike. None of them asks for a flush.
    EXPECT_EQ(scheduler.Count(kImmediate), 0);

    log->LogText(3, "failed");
    log->LogText(3, "failed again");
    // One pending request, and nothing touched the disk on the logging thread.
    EXPECT_EQ(scheduler.Count(kImmediate), 1);
    EXPECT_STREQ(scheduler.Find(kImmediate)->szName, "flush daily log");
    EXPECT_EQ(scheduler.Find(kImmediate)->delay, 0);
    EXPECT_EQ(storage.calls, 0);
    EXPECT_EQ(Today(RootA()), "<missing>");

    ASSERT_TRUE(scheduler.RunFirst(kImmediate));
    // The message line carries the time 14:03:07 from SetUp, while plain and formatted texts get
    // none. The texts come out in the order they were logged, even though one late flush wrote
    // them all.
    EXPECT_EQ(Today(RootA()), kBOM + "one\r\ntwo=2 wide\r\n14:03:07 Connected Port=\"5000\"\r\nfailed\r\nfailed again\r\n");
    // The flush allows the next request.
    log->LogText(3, "later");
    EXPECT_EQ(scheduler.Count(kImmediate), 1);
}

TEST_F(DailyDebugLog, FormattedTextsUpTo1022BytesFit)
{
    Start(true);
    // The two sides of the limit for formatted text. A text that is too long is refused whole, not
    // shortened, and so is one that formats to nothing; neither leaves a trace in the file.
    const std::string fits(1022, 'x');
    const std::string tooLong(1023, 'y');
    EXPECT_TRUE(log->AppendFormat("%s", fits.c_str()));
    EXPECT_FALSE(log->AppendFormat("%s", tooLong.c_str()));
    EXPECT_FALSE(log->AppendFormat("%s", ""));
    EXPECT_FALSE(log->AppendFormat(nullptr));
    // AppendText takes a length and a flag for the line end, so it is not bound by the 1022 bytes.
    // A null text or a negative length is refused.
    EXPECT_TRUE(log->AppendText("tail", 4, true));
    EXPECT_FALSE(log->AppendText(nullptr, 3, true));
    EXPECT_FALSE(log->AppendText("x", -1, false));
    log->SaveLog(false);
    EXPECT_EQ(Today(RootA()), kBOM + fits + "\r\ntail\r\n");
}

TEST_F(DailyDebugLog, MoreThanHalfTheBufferAsksForOneFlush)
{
    Start(true);
    const std::string half(2048, 'h');
    EXPECT_TRUE(log->AppendText(half.data(), 2048, false));
    // Exactly half is not enough; the next byte, number 2049, is what asks for the flush.
    EXPECT_EQ(scheduler.Count(kImmediate), 0);
    EXPECT_TRUE(log->AppendText("1", 1, false));  // the 2049th byte
    EXPECT_EQ(scheduler.Count(kImmediate), 1);
    EXPECT_TRUE(log->AppendText("2", 1, false));
    log->LogText(3, "error");
    // One request is already waiting, so neither more bytes nor an error adds another. The single
    // run below then writes everything gathered until that moment.
    EXPECT_EQ(scheduler.Count(kImmediate), 1);
    ASSERT_TRUE(scheduler.RunFirst(kImmediate));
    EXPECT_EQ(Today(RootA()), kBOM + half + "12error\r\n");
}

TEST_F(DailyDebugLog, NothingAsksForAFlushBeforeTheStorageIsSet)
{
    const std::string big(3000, 'b');
    log->SetScheduler(&scheduler);
    EXPECT_TRUE(log->AppendText(big.data(), 3000, false));
    log->LogText(3, "error");
    // Both triggers are met, 3000 bytes and a level 3 text, but without storage a flush would have
    // nowhere to write. The text waits in the buffer and is written once the storage is set.
    EXPECT_EQ(scheduler.Count(kImmediate), 0);
    log->SaveLog(false);  // no storage: nothing happens
    EXPECT_EQ(storage.calls, 0);

    log->SetStorage(&storage);
    log->ScheduleNextLogFlush(false);
    log->SaveLog(false);
    EXPECT_EQ(Today(RootA()), kBOM + big + "error\r\n");
}

TEST_F(DailyDebugLog, DayFileRollsOverAtOneSecondPastMidnight)
{
    struct SCallbackSeen {
        int calls = 0;
        ITextLogger* pLog = nullptr;
    } seen;
    // Set before Start, because arming the day end works out the delay from the current time.
    SetNow(2026, 12, 16, 23, 59, 59);
    Start(true);
    // The callback is a plain function pointer, so what it sees goes through the parameter and not
    // through a capture. It logs while the flush is under way, and that text must still land in
    // the file of the ending day.
    log->SetBeforeFlushCallback(
        [](ITextLogger* pLog, void* pParameter) {
            auto* pSeen = static_cast<SCallbackSeen*>(pParameter);
            ++pSeen->calls;
            pSeen->pLog = pLog;
            pLog->LogText(2, "summary");
        },
        &seen);
    ASSERT_EQ(scheduler.Count(kDayEnd), 1);
    // From 23:59:59 to 00:00:01 is two seconds, and delays are in microseconds.
    EXPECT_EQ(scheduler.Find(kDayEnd)->delay, 2 * 1000000LL);

    log->LogText(3, "late");
    ASSERT_TRUE(scheduler.RunFirst(kImmediate));
    SetNow(2026, 12, 17, 0, 0, 0);
    // It is already the 17th, but the day changes with the task and not with the clock, so this
    // line still goes to the file of the 16th.
    log->LogText(1, "before the task");
    SetNow(2026, 12, 17, 0, 0, 1);
    ASSERT_TRUE(scheduler.RunFirst(kDayEnd));
    // The immediate flush before did not call it either: the callback belongs to the day end
    // alone.
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.pLog, static_cast<ITextLogger*>(log));
    EXPECT_EQ(Today(RootA()), kBOM + "late\r\nbefore the task\r\nsummary\r\n");

    // Re-armed for the next night, one day ahead.
    ASSERT_EQ(scheduler.Count(kDayEnd), 1);
    EXPECT_EQ(scheduler.Find(kDayEnd)->delay, 86400 * 1000000LL);
    log->LogText(3, "new day");
    ASSERT_TRUE(scheduler.RunFirst(kImmediate));
    EXPECT_EQ(ReadFileText(DayFilePath(RootA(), 2026, 12, 17)), kBOM + "new day\r\n");
    EXPECT_EQ(Today(RootA()), kBOM + "late\r\nbefore the task\r\nsummary\r\n");
}

TEST_F(DailyDebugLog, ExistingDayFileGetsTextAppendedWithoutSecondMark)
{
    const std::wstring path = DayFilePath(RootA(), 2026, 12, 16);
    std::wstring folder = path;
    std::wstring name;
    // Strips the file name off folder, so only the directory is created and the file can be put
    // there by hand.
    SplitFileName(folder, name);
    ASSERT_TRUE(CreateDirectoryPath(folder));
    // A temporary stream, closed at the end of this statement, so the old content is on disk
    // before the log opens the file.
    std::ofstream(std::string(path.begin(), path.end()), std::ios::binary) << kBOM << "old\r\n";

    Start(true);
    log->LogText(1, "new");
    log->SaveLog(false);
    log->LogText(1, "newer");
    log->SaveLog(true);
    // Neither opening an existing file nor saving twice may write the mark again or overwrite old
    // text.
    EXPECT_EQ(Today(RootA()), kBOM + "old\r\nnew\r\nnewer\r\n");
}

TEST_F(DailyDebugLog, DateOutsideTheValidYearsOpensNoFileAndArmsNoTask)
{
    SetNow(2000, 1, 1, 12, 0, 0);
    Start(true);
    EXPECT_EQ(scheduler.Count(kDayEnd), 0);
    log->LogText(3, "kept");
    ASSERT_TRUE(scheduler.RunFirst(kImmediate));
    // The flush ran but gave up at the date, before asking for a folder. The text is not lost; it
    // stays buffered for a later flush.
    EXPECT_EQ(storage.calls, 0);

    // Once the clock is right again and the day is armed, a flush writes it.
    SetNow(2026, 12, 16, 8, 0, 0);
    log->ScheduleNextLogFlush(false);
    log->SaveLog(false);
    EXPECT_EQ(Today(RootA()), kBOM + "kept\r\n");
}

// The folder step logs at level 3, as a failing file operation does through
// the global logger; that text must not start another flush.
TEST_F(DailyDebugLog, FlushWithoutSchedulerDoesNotReenterOnFolderFailure)
{
    storage.fail = true;
    // Without a scheduler the flush runs inside LogText, so this call comes in while that flush is
    // still active.
    storage.onCall = [&] { log->LogText(3, "folder failed"); };
    Start(false);
    log->LogText(3, "boom");
    // One attempt only: had the text from inside the flush started another, the count would be
    // higher or the calls would never end.
    EXPECT_EQ(storage.calls, 1);

    // Requests stay off until the storage is set again; the texts wait.
    log->LogText(3, "quiet");
    EXPECT_EQ(storage.calls, 1);
    storage.fail = false;
    storage.onCall = nullptr;
    // Setting the storage again, even the same one, allows requests once more. The next level 3
    // text then flushes at once and brings out the waiting texts in their order.
    log->SetStorage(&storage);
    log->LogText(3, "again");
    EXPECT_EQ(storage.calls, 2);
    EXPECT_EQ(Today(RootA()), kBOM + "boom\r\nfolder failed\r\nquiet\r\nagain\r\n");
}

TEST_F(DailyDebugLog, FlushWithoutSchedulerDoesNotReenterOnOpenFailure)
{
    // A folder where the day's file should be: opening it fails and file
    // access logs that through the global logger, which is this log.
    const std::wstring path = DayFilePath(RootA(), 2026, 12, 16);
    ASSERT_TRUE(CreateDirectoryPath(path));
    // Makes the log its own error channel: a failing open is reported into the very log that is
    // flushing. The scope ends with the test body, before TearDown releases the log.
    CGlobalLoggerScope global(log);
    Start(false);
    log->LogText(3, "boom");
    // The folder step succeeded this time and the open failed; the error text logged on the way
    // did not begin a second flush.
    EXPECT_EQ(storage.calls, 1);

    ASSERT_TRUE(RemoveDirectoryLogged(path));
    log->SetStorage(&storage);
    log->LogText(3, "again");
    const std::string text = Today(RootA());
    ASSERT_EQ(text.rfind(kBOM + "boom\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("Error opening file"), std::string::npos) << text;
    // The wording of the error depends on file access, so only the start, a known phrase and the
    // last seven characters are compared.
    EXPECT_EQ(text.substr(text.size() - 7), "again\r\n");
}

TEST_F(DailyDebugLog, DayEndWithFailingFolderStillMovesToTheNextDay)
{
    SetNow(2026, 12, 16, 23, 0, 0);
    Start(true);
    log->LogText(1, "waiting");
    storage.fail = true;
    SetNow(2026, 12, 17, 0, 0, 1);
    ASSERT_TRUE(scheduler.RunFirst(kDayEnd));
    // A failed write must not break the chain of nightly tasks; the next one is armed all the
    // same.
    ASSERT_EQ(scheduler.Count(kDayEnd), 1);
    storage.fail = false;
    log->SetStorage(&storage);
    log->LogText(3, "recovered");
    ASSERT_TRUE(scheduler.RunFirst(kImmediate));
    // The log moved on to the 17th although the 16th could not be written, so the text left over
    // goes into the new day's file and is not lost.
    EXPECT_EQ(ReadFileText(DayFilePath(RootA(), 2026, 12, 17)), kBOM + "waiting\r\nrecovered\r\n");
}

TEST_F(DailyDebugLog, ConfigurationChangeReopensInTheNewFolder)
{
    Start(true);
    log->LogText(1, "first");
    log->SaveLog(false);
    // The root changes before the log is told, but the open file stays in use until the queued
    // task runs.
    storage.root = RootB();
    log->HandleConfigurationChange();
    ASSERT_EQ(scheduler.Count(kImmediate), 1);
    EXPECT_STREQ(scheduler.Find(kImmediate)->szName, "config changed");
    log->LogText(1, "second");
    ASSERT_TRUE(scheduler.RunFirst(kImmediate));
    // The second text was logged after the change and before the task, and it belongs to the new
    // folder only: the switch does not write it to the old file first.
    EXPECT_EQ(Today(RootA()), kBOM + "first\r\n");
    EXPECT_EQ(Today(RootB()), kBOM + "second\r\n");
}

TEST_F(DailyDebugLog, ConfigurationChangeWithoutSchedulerWarnsAndReopensAtOnce)
{
    Start(false);
    log->LogText(1, "first");
    log->SaveLog(false);
    storage.root = RootB();
    // The warning still goes to the file that is open.
    log->HandleConfigurationChange();
    EXPECT_EQ(Today(RootA()),
              kBOM + "first\r\nDaily debug Log: configuration change, NULL storage scheduler!\r\n");
    // The change closed the old file; this level 3 text flushes on the spot and so opens the one
    // in the new folder.
    log->LogText(3, "second");
    EXPECT_EQ(Today(RootB()), kBOM + "second\r\n");
}

TEST_F(DailyDebugLog, DetachedLogIgnoresEverything)
{
    Start(true);
    log->LogText(1, "kept in memory only");
    EXPECT_EQ(scheduler.refs, 1);
    log->Detach();
    // The day-end task and the periodic one. No immediate flush was queued, as the only text was
    // at level 1.
    EXPECT_EQ(scheduler.removed, 2);
    EXPECT_EQ(scheduler.Count(kDayEnd), 0);
    EXPECT_EQ(scheduler.Count(kPeriodic), 0);
    EXPECT_EQ(scheduler.refs, 0);

    log->LogText(3, "after");
    CXMLLogMessage message(L"after");
    log->LogMessage(3, &message);
    EXPECT_FALSE(log->AppendText("x", 1, true));
    EXPECT_FALSE(log->AppendFormat("%d", 1));
    // After Detach even the settings are refused, and the calls below, a second Detach included,
    // have to pass without effect.
    EXPECT_FALSE(log->SetBufferSize(100));
    log->SaveLog(true);
    log->HandleConfigurationChange();
    log->Detach();
    // Detach does not open a file just to save the rest. No file was open yet, so the buffered
    // text is given up; with an open file it is written, as a later test shows.
    EXPECT_EQ(storage.calls, 0);
    EXPECT_EQ(Today(RootA()), "<missing>");
}

// The scheduler's clock stands still here: the periodic task is run by hand.
TEST_F(DailyDebugLog, BufferedLinesReachTheFileWithinASecondWhileTheLogRuns)
{
    Start(true);
    ASSERT_EQ(scheduler.Count(kPeriodic), 1);
    EXPECT_STREQ(scheduler.Find(kPeriodic)->szName, "flush daily log");
    // The range leaves the exact period open and only asks that a line waits no longer than a
    // second.
    EXPECT_GT(scheduler.Find(kPeriodic)->delay, 0);
    EXPECT_LE(scheduler.Find(kPeriodic)->delay, 1000000);
    // Re-arming the day end leaves one periodic task.
    log->ScheduleNextLogFlush(false);
    EXPECT_EQ(scheduler.Count(kPeriodic), 1);

    // Neither half the buffer nor an error: only the period writes it.
    log->LogText(1, "status");
    // A short level 1 text meets neither trigger, so without the periodic task it could stay in
    // memory for a long time.
    EXPECT_EQ(scheduler.Count(kImmediate), 0);
    ASSERT_TRUE(scheduler.RunFirst(kPeriodic));
    EXPECT_EQ(Today(RootA()), kBOM + "status\r\n");
    ASSERT_EQ(scheduler.Count(kPeriodic), 1);
    log->LogText(2, "later");
    ASSERT_TRUE(scheduler.RunFirst(kPeriodic));
    EXPECT_EQ(Today(RootA()), kBOM + "status\r\nlater\r\n");
    EXPECT_EQ(scheduler.Count(kPeriodic), 1);
}

TEST_F(DailyDebugLog, PeriodicFlushRetriesAFailingFolderOnlyEveryTenTicks)
{
    storage.fail = true;
    Start(true);
    log->LogText(1, "waiting");
    ASSERT_TRUE(scheduler.RunFirst(kPeriodic));
    // The first tick tries and fails. The ten ticks after it leave the storage alone, and the next
    // one tries again; this keeps a lasting failure from hitting the disk each second.
    EXPECT_EQ(storage.calls, 1);
    for (int tick = 0; tick < 10; ++tick)
        ASSERT_TRUE(scheduler.RunFirst(kPeriodic));
    EXPECT_EQ(storage.calls, 1);
    storage.fail = false;
    ASSERT_TRUE(scheduler.RunFirst(kPeriodic));
    EXPECT_EQ(storage.calls, 2);
    EXPECT_EQ(Today(RootA()), kBOM + "waiting\r\n");
}

TEST_F(DailyDebugLog, FullBufferMakesRoomWhileTheFileCanBeWritten)
{
    Start(true);
    const std::string most(4090, 'm');
    // 4090 of 4096 bytes are taken. The two texts below need 17 more with their line ends, so both
    // can only be accepted if the buffer is written out in between, on this thread.
    EXPECT_TRUE(log->AppendText(most.data(), 4090, false));
    // The pending flush has not run; the next texts write the buffer first.
    EXPECT_TRUE(log->AppendText("kept", 4, true));
    EXPECT_TRUE(log->AppendFormat("%s", "formatted"));
    log->SaveLog(false);
    EXPECT_EQ(Today(RootA()), kBOM + most + "kept\r\nformatted\r\n");

    // Storage that fails: the buffer stays bounded and texts are dropped,
    // after one attempt only.
    storage.fail = true;
    log->HandleConfigurationChange();
    // The flush asked for by the first text, then the change.
    ASSERT_TRUE(scheduler.RunFirst(kImmediate));
    ASSERT_TRUE(scheduler.RunFirst(kImmediate));
    // Both queued tasks have run, so from here on a storage call can only come from the appends
    // themselves.
    EXPECT_EQ(scheduler.Count(kImmediate), 0);
    const int callsBefore = storage.calls;
    EXPECT_TRUE(log->AppendText(most.data(), 4090, false));
    // 100 bytes do not fit behind 4090, so the log tries to make room, fails and drops the text.
    // The second text is dropped without another attempt, which is why the count rises by just
    // one.
    EXPECT_FALSE(log->AppendText(most.data(), 100, true));
    EXPECT_FALSE(log->AppendText(most.data(), 100, true));
    EXPECT_EQ(storage.calls, callsBefore + 1);
}

TEST_F(DailyDebugLog, DetachWritesWhatIsLeftIntoTheOpenFile)
{
    Start(true);
    log->LogText(1, "running");
    log->SaveLog(false);
    log->LogText(1, "stopping");
    log->Detach();
    EXPECT_EQ(Today(RootA()), kBOM + "running\r\nstopping\r\n");
}

TEST(DailyDebugLogReferences, TasksKeepTheLogAliveUntilTheyRunOrAreRemoved)
{
    SetNow(2026, 12, 16, 10, 0, 0);
    CScratchFolder scratch;
    CHandScheduler scheduler;
    CFakeStorage storage;
    storage.root = scratch.Path(L"r");
    bool bDestroyed = false;
    // Held through the base pointer like any log; the derived class only adds the flag that tells
    // when it is gone.
    CDailyDebugLog* pLog = new AutoDeleteThreadObjectImpl<CWatchedLog>(&bDestroyed);
    pLog->AddRef();
    pLog->SetLocalTimeSource(&TestNow);
    pLog->SetBufferSize(4096);
    pLog->SetScheduler(&scheduler);
    pLog->SetStorage(&storage);
    pLog->ScheduleNextLogFlush(false);
    // Re-arming replaces the pending day-end task and its reference.
    pLog->ScheduleNextLogFlush(false);
    EXPECT_EQ(scheduler.Count(kDayEnd), 1);
    pLog->LogText(3, "x");

    // The shell's end: last save, detach, release.
    pLog->SaveLog(true);
    // A save, even the last one, leaves the nightly task in place; only Detach takes it out.
    EXPECT_EQ(scheduler.Count(kDayEnd), 1);
    pLog->Detach();
    EXPECT_EQ(scheduler.Count(kDayEnd), 0);
    pLog->Release();
    // Detach took out the timed tasks but left the immediate flush queued. That flush owns a
    // reference, so it can still run on a valid object after the test has released its own.
    EXPECT_FALSE(bDestroyed);  // the immediate flush still holds it
    ASSERT_TRUE(scheduler.RunFirst(kImmediate));
    EXPECT_TRUE(bDestroyed);
    // The text was written by SaveLog before Detach, and the late flush must not write it a second
    // time.
    EXPECT_EQ(ReadFileText(DayFilePath(storage.root, 2026, 12, 16)), kBOM + "x\r\n");
}

TEST(DailyDebugLogReferences, RealSchedulerRunsTheFlushOnItsPollingThread)
{
    SetNow(2026, 12, 16, 10, 0, 0);
    CScratchFolder scratch;
    CFakeStorage storage;
    storage.root = scratch.Path(L"r");
    auto* pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    pScheduler->AddRef();
    bool bDestroyed = false;
    CDailyDebugLog* pLog = new AutoDeleteThreadObjectImpl<CWatchedLog>(&bDestroyed);
    pLog->AddRef();
    pLog->SetLocalTimeSource(&TestNow);
    pLog->SetBufferSize(4096);
    pLog->SetScheduler(pScheduler);
    pLog->SetStorage(&storage);
    pLog->ScheduleNextLogFlush(false);
    pLog->LogText(3, "polled");
    // The real scheduler does nothing until it is polled, so the level 3 text has not touched the
    // storage yet.
    EXPECT_EQ(storage.calls, 0);
    // One Poll on another thread runs the flush that is due. The join makes its writes visible
    // before the file is read, and no task is running when the log is detached.
    std::thread poller([&] { pScheduler->Poll(); });
    poller.join();
    EXPECT_EQ(ReadFileText(DayFilePath(storage.root, 2026, 12, 16)), kBOM + "polled\r\n");
    pLog->Detach();
    pLog->Release();
    // The flush has run and Detach removed the rest, so no task holds the log any more and this
    // Release was the last.
    EXPECT_TRUE(bDestroyed);
    pScheduler->Release();
}

TEST(DailyDebugLogReferences, PollingThreadWritesALineWhileTheLogLives)
{
    SetNow(2026, 12, 16, 10, 0, 0);
    CScratchFolder scratch;
    CFakeStorage storage;
    storage.root = scratch.Path(L"r");
    auto* pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    pScheduler->AddRef();
    auto* pThread = new AutoDeleteThreadObjectImpl<CSchedulerPollingThread>();
    pThread->AddRef();
    ASSERT_TRUE(pThread->Start("test storage", pScheduler));
    auto* pLog = new AutoDeleteThreadObjectImpl<CDailyDebugLog>();
    pLog->AddRef();
    pLog->SetLocalTimeSource(&TestNow);
    pLog->SetBufferSize(4096);
    pLog->SetScheduler(pScheduler);
    pLog->SetStorage(&storage);
    pLog->ScheduleNextLogFlush(false);

    // Level 1 and short, so only the periodic task can bring it to the file while the log stays
    // attached.
    pLog->LogText(1, "while running");
    // Generous for a loaded machine: the period is one second.
    const std::wstring path = DayFilePath(storage.root, 2026, 12, 16);
    // Looks every 20 ms and leaves as soon as the line is there; the 20 seconds only limit how
    // long a failure takes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ReadFileText(path) != kBOM + "while running\r\n" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ReadFileText(path), kBOM + "while running\r\n");

    // The log goes first, while the thread still polls, then the thread stops, and AbortAll comes
    // last, when nothing can run or be added. Releasing the scheduler earlier would leave the
    // thread working on an object given up.
    pLog->Detach();
    pLog->Release();
    pThread->Stop();
    pThread->Release();
    pScheduler->AbortAll();
    pScheduler->Release();
}

// Texts from several threads into a small buffer, flushed on the logging
// threads themselves or by a polling thread: every text reaches the file
// once, whole, in a line of its own.
class DailyDebugLogStress : public ::testing::TestWithParam<bool> {};

// Runs once per flush mode. Six threads write 500 texts of 31 bytes each with the line end, about
// 93000 bytes through a 4096-byte buffer, so flushes and appends meet again and again.
TEST_P(DailyDebugLogStress, ConcurrentTextsNeverShareABlockAndAllAreKept)
{
    SetNow(2026, 12, 16, 10, 0, 0);
    CScratchFolder scratch;
    CFakeStorage storage;
    storage.root = scratch.Path(L"r");
    auto* pLog = new AutoDeleteThreadObjectImpl<CDailyDebugLog>();
    pLog->AddRef();
    pLog->SetLocalTimeSource(&TestNow);
    pLog->SetBufferSize(4096);
    IScheduler* pScheduler = nullptr;
    CSchedulerPollingThread* pThread = nullptr;
    if (GetParam()) {
        pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
        pScheduler->AddRef();
        pThread = new AutoDeleteThreadObjectImpl<CSchedulerPollingThread>();
        pThread->AddRef();
        ASSERT_TRUE(pThread->Start("test storage", pScheduler));
        pLog->SetScheduler(pScheduler);
    }
    pLog->SetStorage(&storage);
    pLog->ScheduleNextLogFlush(false);

    constexpr int kThreads = 6;
    constexpr int kTexts = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value; by reference, all threads would read the
        // changing loop variable.
        threads.emplace_back([pLog, t] {
            for (int i = 0; i < kTexts; ++i) {
                // Mixes the two ways in, formatting by the log and ready-made text. Level 3 needs
                // i to be divisible by both 3 and 50, so it comes at 0, 150, 300 and 450 in each
                // thread.
                if (i % 3 == 0)
                    pLog->LogFormat(i % 50 == 0 ? 3 : 1, "thread %d text %04d %s", t, i, "abcdefghij");
                else
                    pLog->LogText(1, FormatString("thread %d text %04d %s", t, i, "abcdefghij").c_str());
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Called after all writers have joined, so it picks up what no flush has written yet and
    // nothing can follow it.
    pLog->SaveLog(true);
    pLog->Detach();
    pLog->Release();
    if (pThread != nullptr) {
        pThread->Stop();
        pThread->Release();
        pScheduler->AbortAll();
        pScheduler->Release();
    }

    const std::string text = ReadFileText(DayFilePath(storage.root, 2026, 12, 16));
    ASSERT_EQ(text.rfind(kBOM, 0), 0u);
    std::istringstream in(text.substr(kBOM.size()));
    std::string one;
    std::vector<int> seen(kThreads * kTexts, 0);
    // getline cuts at \n and leaves the \r, so a missing or doubled line end shows up as a wrong
    // last character or an empty line.
    while (std::getline(in, one)) {
        ASSERT_FALSE(one.empty());
        ASSERT_EQ(one.back(), '\r');
        one.pop_back();
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(one.c_str(), "thread %d text %d", &t, &i), 2) << one;
        // The line is built again from the numbers found in it and compared whole, so two texts
        // mixed together or a text cut short cannot pass.
        ASSERT_EQ(one, FormatString("thread %d text %04d %s", t, i, "abcdefghij"));
        ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kTexts) << one;
        // One counter per text: thread 2, text 7 is index 2 * 500 + 7 = 1007. The range check
        // above keeps a garbled number from writing outside the vector.
        ++seen[static_cast<size_t>(t * kTexts + i)];
    }
    // Every counter has to be exactly 1, so a lost text and a doubled one both fail. The order of
    // the lines is not checked, as the threads run freely.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kThreads * kTexts);
}

// false leaves the scheduler out and flushes on the logging threads; true adds the polling thread.
// The names make the two runs readable in the test output.
INSTANTIATE_TEST_SUITE_P(Flushes, DailyDebugLogStress, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "OnAPollingThread" : "OnTheLoggingThreads";
                         });

} // namespace
