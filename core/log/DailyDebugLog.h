#pragma once
// The console's log of the day: every message at level 1 and above goes into
// "DebugLog_YYYY_MM_DD.txt" in the dated storage folder of that day. Logging
// threads only copy into a ring buffer; a flush task on the scheduler writes
// the file (when the buffer is half full, after an error, and every second
// while anything waits), and a task at 00:00:01 closes the day's file and
// re-arms itself. Without a scheduler a flush runs on the thread that asked
// for it. A text that finds the buffer full while the file can be written
// makes room first (a save on its own thread, or a short wait for the one
// running) rather than being dropped, and Detach writes what is left.
// The day's file, once opened, is held (IOpenFileHolder) until the day ends
// or the log is detached, so that clean-ups of the storage folders keep it.
// Create it as AutoDeleteThreadObjectImpl<CDailyDebugLog>.
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "core/io/OpenFileHolder.h"
#include "core/log/TextLogger.h"
#include "core/log/XMLLogger.h"
#include "core/text/DateTime.h"

class CFileAccess;
class CSafeStreamBuffer;
class IMediaRecorderConfiguration;
class IScheduler;

class CDailyDebugLog : public IXMLLogger, public ITextLogger, public IOpenFileHolder {
public:
    using BeforeFlushCallback = void (*)(ITextLogger* pLog, void* pParameter);
    using LocalTimeSource = void (*)(SDateTime& now);

    CDailyDebugLog();
    ~CDailyDebugLog() override;
    CDailyDebugLog(const CDailyDebugLog&) = delete;
    CDailyDebugLog& operator=(const CDailyDebugLog&) = delete;

    // Gives the buffer storage of that size, keeping what it holds.
    bool SetBufferSize(int iSize);
    // Keeps a reference to the scheduler.
    void SetScheduler(IScheduler* pScheduler);
    // Not counted; allows flush requests from then on.
    void SetStorage(IMediaRecorderConfiguration* pStorage);
    // Runs at every day end before the last bytes of the day are written.
    void SetBeforeFlushCallback(BeforeFlushCallback pCallback, void* pParameter);
    // Where the local date and time come from (GetLocalDateTime by default).
    void SetLocalTimeSource(LocalTimeSource pSource);
    // How often buffered text is written while the log runs (1000 ms by
    // default; 0 stops it). Takes effect when the day-end task is armed.
    void SetFlushPeriod(int iMilliseconds);

    // bNow: a flush at once (on the scheduler, or here without one).
    // Otherwise: the file date becomes today and the day-end task is armed
    // for 00:00:01 of the next day, and the periodic flush when it is not.
    void ScheduleNextLogFlush(bool bNow);
    // Writes the buffered bytes into the file of the file date; at a day end
    // also closes the file and arms the next day-end task.
    void SaveLog(bool bDayEnd);
    // The storage settings changed: the file reopens where they now point.
    void HandleConfigurationChange();

    // False when the text was dropped (no room, or detached).
    bool AppendText(const char* pText, int iLength, bool bAddLineEnd);
    bool AppendFormat(const char* szFormat, ...);
    // Texts of 1 to 1022 bytes, each followed by CR LF.
    bool AppendFormatV(const char* szFormat, va_list args);

    // Removes its tasks, writes what is buffered into the file when it is
    // open, and drops scheduler, buffer and file; logging has no effect
    // afterwards.
    void Detach();

    int GetLogLevel() override;
    void LogMessage(int iLevel, CXMLLogMessage* pMessage) override;
    void LogText(int iLevel, const char* szText) override;
    void LogFormat(int iLevel, const char* szFormat, ...) override;
    void LogFormatV(int iLevel, const char* szFormat, va_list args) override;

    // IOpenFileHolder: the day's file from its opening to the day end (a
    // reopen after a configuration change keeps holding it) or Detach.
    bool HoldsFile(const std::wstring& path) override;

private:
    static void FlushTask(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    static void ConfigurationTask(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    static void PeriodicTask(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    static void AbortTask(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2);

    // The scheduler with a reference of the caller's, or null.
    IScheduler* AcquireScheduler();
    void GetNow(SDateTime& now) const;
    // An immediate flush, unless one is pending or requests are off.
    void RequestFlush();
    void CheckSize();
    void AfterLog(int iLevel);
    void ApplyConfigurationChange();
    void ArmPeriodicFlush(IScheduler* pScheduler);
    // One tick: false when the log is detached and the task should end.
    bool RunPeriodicFlush(IScheduler* pScheduler);
    // Takes the save lock for SaveLocked, then wakes texts waiting for room.
    void SaveUnlocked(bool bDayEnd);
    // The body of SaveLog; the save lock is held.
    void SaveLocked(bool bDayEnd);
    bool OpenDayFile();
    void ReleaseHeldFile();
    // A block of that size; with the buffer full, room is made first when a
    // save can make it (see the class comment). The append lock is held.
    void* ReserveBlock(std::unique_lock<std::mutex>& lock, int iSize);
    void NotifyRoomFreed();

    std::atomic<bool> m_bFlushRequest{false};
    std::atomic<int> m_iBufferSize{0};
    const int m_iLevel = 1;

    // Guards the scheduler, storage, callback, file date and held file.
    mutable std::mutex m_stateLock;
    IScheduler* m_pScheduler = nullptr;
    IMediaRecorderConfiguration* m_pStorage = nullptr;
    BeforeFlushCallback m_pBeforeFlush = nullptr;
    void* m_pBeforeFlushParameter = nullptr;
    SDateTime m_fileDate{};
    // The identity of the held day's file.
    bool m_bHoldsFile = false;
    uint64_t m_qwHeldDevice = 0;
    uint64_t m_qwHeldInode = 0;
    std::atomic<LocalTimeSource> m_pLocalTime;
    std::atomic<int64_t> m_flushPeriodMicroseconds;
    std::atomic<bool> m_bPeriodicArmed{false};
    // Ticks the periodic flush skips after the day's file failed to open, so
    // that a broken storage folder does not log its failure every second.
    std::atomic<int> m_iTicksBeforeRetry{0};

    // Held across one append's reservation, copy and commit, so that two
    // texts never share a block; also guards the buffer pointer.
    std::mutex m_appendLock;
    CSafeStreamBuffer* m_pBuffer = nullptr;
    // Signalled (with the append lock) when a save has freed buffer room.
    std::condition_variable m_roomFreed;

    // One save at a time; the file belongs to it. The owner is kept so that
    // a save that logs (and would flush again) on its own thread returns.
    std::mutex m_saveLock;
    std::atomic<std::thread::id> m_saveOwner{};
    std::unique_ptr<CFileAccess> m_pFile;
    // A save can be expected to free buffer room: storage is set and the
    // last save did not fail to reach the file.
    std::atomic<bool> m_bRoomCanBeMade{false};

    // Keeps removing and arming the day-end task one step.
    std::mutex m_dayEndLock;
};
