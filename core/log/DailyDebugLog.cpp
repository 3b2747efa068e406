/*
 * Collects log text in a memory buffer and writes it to one file per day. The Log methods filter
 * by level and append; CheckSize and AfterLog ask for early flushes, while scheduler tasks flush
 * periodically and at the day's end, when the file closes and the date moves on. m_appendLock
 * covers appending, m_saveLock the file and a running save, m_stateLock the settings, and
 * m_dayEndLock the rescheduling. Detach clears the buffer pointer under both the append and the
 * save lock, so holding either is enough to use it. ScheduleNextLogFlush(false) sets the date that
 * names the file.
 */
#include "core/log/DailyDebugLog.h"

#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <string>

#include "core/AutoDeleteObject.h"
#include "core/IScheduler.h"
#include "core/TraceScope.h"
#include "core/io/FileAccess.h"
#include "core/io/FileWrappers.h"
#include "core/io/IMediaRecorderConfiguration.h"
#include "core/io/NativePath.h"
#include "core/io/SafeStreamBuffer.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/text/FormatText.h"
#include "core/text/UTF8.h"

namespace {

constexpr int kFormatBlockSize = 1024;
// Leaves two bytes for the line end: 1022 bytes of text plus \r and \n fill the 1024-byte block.
constexpr int kMaxFormattedLength = kFormatBlockSize - 2;
constexpr int kStorageFolderKind = 1;
constexpr int64_t kMicrosecondsPerSecond = 1000000;
// 00:00:01 of the next day, counted from midnight of this one.
constexpr int kDayEndSeconds = 86401;
// The second task key tells the tasks of one log apart; the first is the log's address. FlushTask
// treats a key other than kImmediateKey as a day end.
constexpr uintptr_t kDayEndKey = 1;
constexpr uintptr_t kImmediateKey = 0;
constexpr uintptr_t kPeriodicKey = 2;
constexpr int64_t kDefaultFlushPeriodMicroseconds = 1000000;
// After the day's file failed to open, the periodic flush tries again only
// every this many ticks.
constexpr int kTicksBetweenRetries = 10;
// How long a text waits for a running save to free room in a full buffer.
constexpr auto kFullBufferWait = std::chrono::milliseconds(500);

// Marks which thread runs a save for as long as the save lasts.
class CSaveOwner {
public:
    explicit CSaveOwner(std::atomic<std::thread::id>& owner) : m_owner(owner)
    {
        // Relaxed order is enough: a thread only compares the owner with its own id, which no
        // other thread stores.
        m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    ~CSaveOwner() { m_owner.store(std::thread::id(), std::memory_order_relaxed); }
    CSaveOwner(const CSaveOwner&) = delete;
    CSaveOwner& operator=(const CSaveOwner&) = delete;

private:
    std::atomic<std::thread::id>& m_owner;
};

} // namespace

CDailyDebugLog::CDailyDebugLog()
    : m_pLocalTime(&GetLocalDateTime),
      m_flushPeriodMicroseconds(kDefaultFlushPeriodMicroseconds),
      m_pFile(new CFileAccess())
{
    m_fileDate.Clear();
    m_pBuffer = new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>();
    m_pBuffer->AddRef();
}

CDailyDebugLog::~CDailyDebugLog()
{
    Detach();
}

bool CDailyDebugLog::SetBufferSize(int iSize)
{
    std::lock_guard<std::mutex> lock(m_appendLock);
    if (m_pBuffer == nullptr || !m_pBuffer->SetBufferSize(iSize))
        return false;
    m_iBufferSize.store(iSize, std::memory_order_relaxed);
    return true;
}

void CDailyDebugLog::SetScheduler(IScheduler* pScheduler)
{
    IScheduler* pOld = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        if (pScheduler == m_pScheduler)
            return;
        if (pScheduler != nullptr)
            pScheduler->AddRef();
        pOld = m_pScheduler;
        m_pScheduler = pScheduler;
    }
    if (pOld != nullptr)
        pOld->Release();
}

void CDailyDebugLog::SetStorage(IMediaRecorderConfiguration* pStorage)
{
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        m_pStorage = pStorage;
    }
    // New storage ends the state that a failed open leaves behind, so the periodic flush need not
    // sit out its ticks. Without storage nothing can be written, and a text that finds the buffer
    // full is dropped without waiting.
    m_iTicksBeforeRetry.store(0);
    m_bRoomCanBeMade.store(pStorage != nullptr);
    m_bFlushRequest.store(true);
}

void CDailyDebugLog::SetBeforeFlushCallback(BeforeFlushCallback pCallback, void* pParameter)
{
    // Both change under one lock, so a save cannot pair the new function with the old parameter.
    std::lock_guard<std::mutex> lock(m_stateLock);
    m_pBeforeFlush = pCallback;
    m_pBeforeFlushParameter = pParameter;
}

void CDailyDebugLog::SetLocalTimeSource(LocalTimeSource pSource)
{
    m_pLocalTime.store(pSource != nullptr ? pSource : &GetLocalDateTime);
}

void CDailyDebugLog::SetFlushPeriod(int iMilliseconds)
{
    // Widened before multiplying, as 3000000 ms would become 3000000000 and overflow an int. 0 or
    // less keeps the periodic flush from being armed later; a task already scheduled is not
    // touched.
    m_flushPeriodMicroseconds.store(iMilliseconds > 0 ? static_cast<int64_t>(iMilliseconds) * 1000 : 0);
}

// The reference is taken under the lock, so the scheduler stays valid even if Detach or
// SetScheduler drops it right after. The caller must release a non-null result.
IScheduler* CDailyDebugLog::AcquireScheduler()
{
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (m_pScheduler != nullptr)
        m_pScheduler->AddRef();
    return m_pScheduler;
}

void CDailyDebugLog::GetNow(SDateTime& now) const
{
    now.Clear();
    m_pLocalTime.load()(now);
}

// With bNow it asks for one save soon, or saves on this thread when there is no scheduler. Without
// bNow it moves the file date to the current day and schedules the end of that day and the
// periodic flush; it can be called again, as the earlier day-end task is removed first.
void CDailyDebugLog::ScheduleNextLogFlush(bool bNow)
{
    CTraceScope scope("DDL::SNLF");
    STraceVariable nowVariable;
    InitTraceVariable(&nowVariable, "bNow", &bNow, TraceBool);
    AddTraceVariable(&scope, &nowVariable);

    const auto key = reinterpret_cast<uintptr_t>(this);
    if (bNow) {
        IScheduler* pScheduler = AcquireScheduler();
        // Cleared before anything is written: a failure that logs at level 3
        // during the flush cannot ask for another one.
        m_bFlushRequest.store(false);
        if (pScheduler == nullptr) {
            SaveLog(false);
            return;
        }
        // The task holds this reference, and FlushTask or AbortTask gives it back. If Schedule
        // refuses, it is dropped here and the flag is set again so that a later text can ask.
        AddRef();
        if (!pScheduler->Schedule(0, "flush daily log", nullptr, &FlushTask, &AbortTask, key, kImmediateKey)) {
            Release();
            m_bFlushRequest.store(true);
        }
        pScheduler->Release();
        return;
    }

    // Held across removal and scheduling. Detach takes the same lock, so it either comes first and
    // this finds no scheduler, or comes after and removes the task scheduled here.
    std::lock_guard<std::mutex> dayEnd(m_dayEndLock);
    IScheduler* pScheduler = AcquireScheduler();
    if (pScheduler != nullptr)
        pScheduler->RemoveTask2(nullptr, &FlushTask, key, kDayEndKey);
    SDateTime now;
    GetNow(now);
    {
        // The file date moves even without a scheduler, so that flushes on
        // the caller's thread have a day to write to.
        std::lock_guard<std::mutex> lock(m_stateLock);
        m_fileDate = now;
    }
    if (pScheduler == nullptr)
        return;
    if (now.IsValid()) {
        // At 23:59:50 the day has 86390 seconds behind it, so the delay is 11 seconds, or 11000000
        // microseconds.
        const int64_t delay = static_cast<int64_t>(kDayEndSeconds - now.GetSecondsOfDay()) * kMicrosecondsPerSecond;
        AddRef();
        if (!pScheduler->Schedule(delay, "flush daily log", nullptr, &FlushTask, &AbortTask, key, kDayEndKey))
            Release();
    }
    ArmPeriodicFlush(pScheduler);
    pScheduler->Release();
}

void CDailyDebugLog::ArmPeriodicFlush(IScheduler* pScheduler)
{
    const int64_t period = m_flushPeriodMicroseconds.load();
    // The exchange lets one caller win, so day ends that come here again do not add a second
    // periodic task. The period is tested first, so a period of 0 leaves the flag clear.
    if (period <= 0 || m_bPeriodicArmed.exchange(true))
        return;
    AddRef();
    if (!pScheduler->Schedule(period, "flush daily log", nullptr, &PeriodicTask, &AbortTask,
                              reinterpret_cast<uintptr_t>(this), kPeriodicKey)) {
        m_bPeriodicArmed.store(false);
        Release();
    }
}

void CDailyDebugLog::PeriodicTask(IScheduler* pScheduler, uintptr_t key1, uintptr_t /*key2*/, bool* pbReschedule)
{
    auto* pLog = reinterpret_cast<CDailyDebugLog*>(key1);
    // Re-armed with the same period, the task keeps its reference.
    const bool bAgain = pLog->RunPeriodicFlush(pScheduler) && pbReschedule != nullptr;
    if (pbReschedule != nullptr)
        *pbReschedule = bAgain;
    if (!bAgain) {
        // The flag goes first, because Release may destroy the log.
        pLog->m_bPeriodicArmed.store(false);
        pLog->Release();
    }
}

bool CDailyDebugLog::RunPeriodicFlush(IScheduler* pScheduler)
{
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        // Detached, or moved to another scheduler.
        if (m_pScheduler != pScheduler)
            return false;
    }
    // After a failed open the counter is 10: ten ticks only count down and the eleventh tries to
    // save.
    if (m_iTicksBeforeRetry.load() > 0) {
        m_iTicksBeforeRetry.fetch_sub(1);
        return true;
    }
    {
        // Nothing new: no write and no sync to disk.
        std::lock_guard<std::mutex> save(m_saveLock);
        if (m_pBuffer == nullptr || m_pBuffer->GetUsedSize() == 0)
            return true;
    }
    SaveUnlocked(false);
    return true;
}

void CDailyDebugLog::FlushTask(IScheduler* /*pScheduler*/, uintptr_t key1, uintptr_t key2, bool* pbReschedule)
{
    auto* pLog = reinterpret_cast<CDailyDebugLog*>(key1);
    if (pbReschedule != nullptr)
        *pbReschedule = false;
    pLog->SaveLog(key2 != kImmediateKey);
    pLog->Release();
}

void CDailyDebugLog::ConfigurationTask(IScheduler* /*pScheduler*/, uintptr_t key1, uintptr_t /*key2*/,
                                       bool* pbReschedule)
{
    auto* pLog = reinterpret_cast<CDailyDebugLog*>(key1);
    if (pbReschedule != nullptr)
        *pbReschedule = false;
    pLog->ApplyConfigurationChange();
    pLog->Release();
}

void CDailyDebugLog::AbortTask(IScheduler* /*pScheduler*/, uintptr_t key1, uintptr_t key2)
{
    auto* pLog = reinterpret_cast<CDailyDebugLog*>(key1);
    if (key2 == kPeriodicKey)
        pLog->m_bPeriodicArmed.store(false);
    pLog->Release();
}

void CDailyDebugLog::SaveLog(bool bDayEnd)
{
    CTraceScope scope("DDL::SL");
    // A save that logs on its own thread lands here again: the running save
    // writes those bytes too.
    if (m_saveOwner.load(std::memory_order_relaxed) == std::this_thread::get_id())
        return;
    SaveUnlocked(bDayEnd);
}

bool CDailyDebugLog::OpenDayFile()
{
    SDateTime date;
    IMediaRecorderConfiguration* pStorage;
    {
        // Copied out so that the lock is free during the folder and file calls: one that logs here
        // may reach AcquireScheduler, which takes it too.
        std::lock_guard<std::mutex> lock(m_stateLock);
        date = m_fileDate;
        pStorage = m_pStorage;
    }
    std::wstring relative;
    std::wstring path;
    // An empty folder would put the file wherever the process happens to run.
    if (pStorage == nullptr || !pStorage->GetDatedFolderCreate(kStorageFolderKind, date, 0, relative, path) ||
        path.empty())
        return false;
    AddTrailingBackslash(path);
    path += FormatWString(L"DebugLog_%04d_%02d_%02d.txt", date.year, date.month, date.day);
    if (!m_pFile->Open(path, FILE_ACCESS_OPEN_ALWAYS, true))
        return false;
    uint64_t qwDevice = 0;
    uint64_t qwInode = 0;
    // Device and inode are what HoldsFile compares later. If they cannot be read, the file is
    // still written, but its identity is not recorded.
    if (m_pFile->GetIdentity(qwDevice, qwInode)) {
        std::lock_guard<std::mutex> lock(m_stateLock);
        m_bHoldsFile = true;
        m_qwHeldDevice = qwDevice;
        m_qwHeldInode = qwInode;
    }
    const int64_t size = m_pFile->GetSize();
    // A restart on the same day continues at the end of the existing file; only an empty one gets
    // the byte order mark, so the mark stands at the very start.
    if (size != 0)
        m_pFile->Seek(size);
    else
        WriteUTF8BOM(*m_pFile);
    return true;
}

// Runs with m_saveLock held and a CSaveOwner in place, so what this thread logs meanwhile neither
// starts nor waits for a second save. The file is opened only when there are bytes to write, so a
// day without text creates no file.
void CDailyDebugLog::SaveLocked(bool bDayEnd)
{
    BeforeFlushCallback pBeforeFlush;
    void* pParameter;
    bool bHasStorage;
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        pBeforeFlush = m_pBeforeFlush;
        pParameter = m_pBeforeFlushParameter;
        bHasStorage = m_pStorage != nullptr;
    }
    if (m_pFile == nullptr || m_pBuffer == nullptr || !bHasStorage)
        return;
    // What this save logs itself is written by it; it asks for no flush.
    m_bFlushRequest.store(false);
    // Runs before the used size is read, so text the callback appends counts toward this save and
    // the file of the day that ends.
    if (bDayEnd && pBeforeFlush != nullptr)
        pBeforeFlush(static_cast<ITextLogger*>(this), pParameter);

    // Only what is buffered now: a flood of texts from other threads cannot
    // keep the save going without end.
    int64_t remaining = m_pBuffer->GetUsedSize();
    int iSize = 0;
    void* pBlock = m_pBuffer->PeekBlockToRead(&iSize);
    while (pBlock != nullptr && iSize > 0 && remaining > 0) {
        if (!m_pFile->IsOpen()) {
            SDateTime date;
            {
                std::lock_guard<std::mutex> lock(m_stateLock);
                date = m_fileDate;
            }
            if (!date.IsValid()) {
                m_bRoomCanBeMade.store(false);
                break;
            }
            if (!OpenDayFile()) {
                // Appends stop asking until storage works again, and a full
                // buffer drops texts. A day end still moves on to the next
                // day, or the log would never roll over again.
                m_bFlushRequest.store(false);
                m_bRoomCanBeMade.store(false);
                m_iTicksBeforeRetry.store(kTicksBetweenRetries);
                if (bDayEnd)
                    ScheduleNextLogFlush(false);
                // The block has not been released, so its text stays buffered for the next
                // attempt.
                return;
            }
            m_bRoomCanBeMade.store(true);
        }
        // A failed write loses this block only.
        m_pFile->Write(pBlock, iSize);
        if (!m_pBuffer->ReleaseReadBlock(pBlock, iSize))
            break;
        remaining -= iSize;
        pBlock = m_pBuffer->PeekBlockToRead(&iSize);
    }

    if (bDayEnd) {
        m_pFile->Close();
        ReleaseHeldFile();
        // Moves m_fileDate on, so the next save with text opens the new day's file. This takes
        // m_dayEndLock while m_saveLock is held; taking them in the other order could deadlock.
        ScheduleNextLogFlush(false);
    } else if (m_pFile->IsOpen()) {
        m_pFile->Flush();
    }
    m_bFlushRequest.store(true);
}

void CDailyDebugLog::ReleaseHeldFile()
{
    std::lock_guard<std::mutex> lock(m_stateLock);
    m_bHoldsFile = false;
}

// Compares identity, not spelling, so another path to the same file matches. A symbolic link does
// not, because lstat looks at the link itself. A failed conversion or lookup answers false.
bool CDailyDebugLog::HoldsFile(const std::wstring& path)
{
    uint64_t qwDevice;
    uint64_t qwInode;
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        if (!m_bHoldsFile)
            return false;
        qwDevice = m_qwHeldDevice;
        qwInode = m_qwHeldInode;
    }
    std::string native;
    struct stat st {};
    return WideToNativePath(path, native) && lstat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<uint64_t>(st.st_dev) == qwDevice && static_cast<uint64_t>(st.st_ino) == qwInode;
}

void CDailyDebugLog::NotifyRoomFreed()
{
    // Taken and dropped so that a text between its look at the buffer and
    // its wait cannot miss this.
    { std::lock_guard<std::mutex> lock(m_appendLock); }
    m_roomFreed.notify_all();
}

void CDailyDebugLog::SaveUnlocked(bool bDayEnd)
{
    {
        std::lock_guard<std::mutex> save(m_saveLock);
        // Declared after the lock, so it is destroyed first: the owner id is cleared before
        // another thread can take over and store its own.
        CSaveOwner owner(m_saveOwner);
        SaveLocked(bDayEnd);
    }
    // Texts waiting for room look again, and one of them may save next.
    NotifyRoomFreed();
}

void CDailyDebugLog::HandleConfigurationChange()
{
    CTraceScope scope("DDL::HCC");
    if (IScheduler* pScheduler = AcquireScheduler()) {
        AddRef();
        if (!pScheduler->Schedule(0, "config changed", nullptr, &ConfigurationTask, &AbortTask,
                                  reinterpret_cast<uintptr_t>(this), 0))
            Release();
        pScheduler->Release();
        return;
    }
    LogText(LOG_LEVEL_ERROR, "Daily debug Log: configuration change, NULL storage scheduler!");
    ApplyConfigurationChange();
}

void CDailyDebugLog::ApplyConfigurationChange()
{
    // A thread in the middle of its own save would lock itself out here, so it leaves the file
    // open. Otherwise the close makes the next write open a file in the folder the storage then
    // names.
    if (m_saveOwner.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
        std::lock_guard<std::mutex> save(m_saveLock);
        if (m_pFile != nullptr)
            m_pFile->Close();
    }
    m_iTicksBeforeRetry.store(0);
    m_bRoomCanBeMade.store(true);
    m_bFlushRequest.store(true);
    SaveLog(false);
}

// Gets room for iSize bytes, or returns null when there is none. The lock must hold m_appendLock
// on entry and holds it again on each return, but it is dropped in between, so the buffer pointer
// has to be checked after relocking. When the buffer is full, this thread first tries to save it
// itself and then waits for others to free room.
void* CDailyDebugLog::ReserveBlock(std::unique_lock<std::mutex>& lock, int iSize)
{
    // Set once for the whole loop, so repeated wake-ups do not restart the 500 ms wait.
    const auto deadline = std::chrono::steady_clock::now() + kFullBufferWait;
    void* pBlock = m_pBuffer->AllocateBlock(iSize);
    // A save that logs cannot wait for itself.
    while (pBlock == nullptr && m_bRoomCanBeMade.load() &&
           m_saveOwner.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
        // The save may log, and NotifyRoomFreed takes m_appendLock, so it cannot stay held here.
        lock.unlock();
        // Never waits for the save lock: the save running may be a day end,
        // whose summary takes locks that this caller may hold.
        if (m_saveLock.try_lock()) {
            {
                CSaveOwner owner(m_saveOwner);
                SaveLocked(false);
            }
            m_saveLock.unlock();
            NotifyRoomFreed();
        }
        lock.lock();
        if (m_pBuffer == nullptr)
            return nullptr;
        pBlock = m_pBuffer->AllocateBlock(iSize);
        if (pBlock != nullptr || !m_bRoomCanBeMade.load())
            break;
        // Another save runs, or other texts took the room again.
        if (m_roomFreed.wait_until(lock, deadline) == std::cv_status::timeout) {
            if (m_pBuffer != nullptr)
                pBlock = m_pBuffer->AllocateBlock(iSize);
            break;
        }
        if (m_pBuffer == nullptr)
            return nullptr;
        pBlock = m_pBuffer->AllocateBlock(iSize);
    }
    return pBlock;
}

bool CDailyDebugLog::AppendText(const char* pText, int iLength, bool bAddLineEnd)
{
    CTraceScope scope("DDL::AT");
    const char* szState = "alloc";
    STraceVariable stateVariable;
    InitTraceVariable(&stateVariable, "szState", &szState, TraceString);
    AddTraceVariable(&scope, &stateVariable);

    // The upper limit keeps iLength + 2 from overflowing an int.
    if (iLength < 0 || (pText == nullptr && iLength > 0) || iLength > INT_MAX - 2)
        return false;
    const int iTotal = iLength + (bAddLineEnd ? 2 : 0);
    bool bAppended = false;
    {
        std::unique_lock<std::mutex> lock(m_appendLock);
        if (m_pBuffer == nullptr)
            return false;
        // An empty text with a line end still writes 2 bytes; without one nothing is reserved and
        // the result is false.
        if (auto* pBlock = iTotal > 0 ? static_cast<char*>(ReserveBlock(lock, iTotal)) : nullptr) {
            szState = "commit";
            if (iLength > 0)
                std::memcpy(pBlock, pText, static_cast<size_t>(iLength));
            if (bAddLineEnd) {
                pBlock[iLength] = '\r';
                pBlock[iLength + 1] = '\n';
            }
            bAppended = m_pBuffer->CommitWriteBlock(pBlock, iTotal, iTotal);
        }
    }
    szState = "check size";
    // Called with m_appendLock released, as CheckSize locks it itself, and also after a failed
    // append, since a full buffer is a reason to flush.
    CheckSize();
    return bAppended;
}

bool CDailyDebugLog::AppendFormat(const char* szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    const bool bAppended = AppendFormatV(szFormat, args);
    va_end(args);
    return bAppended;
}

bool CDailyDebugLog::AppendFormatV(const char* szFormat, va_list args)
{
    CTraceScope scope("DDL::ATV");
    const char* szState = "alloc";
    STraceVariable stateVariable;
    InitTraceVariable(&stateVariable, "szState", &szState, TraceString);
    AddTraceVariable(&scope, &stateVariable);

    if (szFormat == nullptr)
        return false;
    bool bAppended = false;
    {
        std::unique_lock<std::mutex> lock(m_appendLock);
        if (m_pBuffer == nullptr)
            return false;
        if (auto* pBlock = static_cast<char*>(ReserveBlock(lock, kFormatBlockSize))) {
            szState = "printf";
            // The terminating zero lands in the reserved room behind the
            // text, where the line end then goes.
            const int iLength = FormatTextV(pBlock, kMaxFormattedLength + 1, szFormat, args);
            // A result outside 1 to 1022 appends nothing, so an empty text leaves no bare line end
            // behind.
            if (iLength >= 1 && iLength <= kMaxFormattedLength) {
                szState = "commit";
                pBlock[iLength] = '\r';
                pBlock[iLength + 1] = '\n';
                bAppended = m_pBuffer->CommitWriteBlock(pBlock, iLength + 2, kFormatBlockSize);
            } else {
                // Give the block up.
                m_pBuffer->CommitWriteBlock(pBlock, 0, kFormatBlockSize);
            }
        }
    }
    szState = "check size";
    CheckSize();
    return bAppended;
}

void CDailyDebugLog::RequestFlush()
{
    // Taking the flag makes this the one pending request.
    if (m_bFlushRequest.exchange(false))
        ScheduleNextLogFlush(true);
}

void CDailyDebugLog::CheckSize()
{
    if (!m_bFlushRequest.load())
        return;
    int iFree;
    {
        std::lock_guard<std::mutex> lock(m_appendLock);
        if (m_pBuffer == nullptr)
            return;
        iFree = m_pBuffer->GetFreeSize();
    }
    // Asks once more than half is in use: with a size of 65536, when fewer than 32768 bytes are
    // free.
    if (iFree < m_iBufferSize.load(std::memory_order_relaxed) / 2)
        RequestFlush();
}

void CDailyDebugLog::AfterLog(int iLevel)
{
    if (iLevel >= LOG_LEVEL_ERROR)
        RequestFlush();
}

// Ends the log: stops its tasks, writes what is left if a file is open, and takes the buffer away
// so that later appends answer false. The m_dayEndLock block closes before m_saveLock is taken,
// because a day-end save locks the two the other way round.
void CDailyDebugLog::Detach()
{
    IScheduler* pScheduler;
    {
        std::lock_guard<std::mutex> dayEnd(m_dayEndLock);
        {
            std::lock_guard<std::mutex> lock(m_stateLock);
            pScheduler = m_pScheduler;
            m_pScheduler = nullptr;
        }
        if (pScheduler != nullptr) {
            pScheduler->RemoveTask2(nullptr, &FlushTask, reinterpret_cast<uintptr_t>(this), kDayEndKey);
            pScheduler->RemoveTask2(nullptr, &PeriodicTask, reinterpret_cast<uintptr_t>(this), kPeriodicKey);
        }
    }
    if (pScheduler != nullptr)
        pScheduler->Release();

    CSafeStreamBuffer* pBuffer;
    std::unique_ptr<CFileAccess> pFile;
    {
        std::lock_guard<std::mutex> save(m_saveLock);
        // The last lines of the run go where the earlier ones went; the
        // storage is not asked again (it may be gone by now).
        if (m_pFile != nullptr && m_pFile->IsOpen() &&
            m_saveOwner.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
            CSaveOwner owner(m_saveOwner);
            SaveLocked(false);
        }
        // Texts waiting in ReserveBlock stop trying for room; after the notify below they find the
        // null buffer and return.
        m_bRoomCanBeMade.store(false);
        std::lock_guard<std::mutex> lock(m_appendLock);
        pBuffer = m_pBuffer;
        m_pBuffer = nullptr;
        pFile = std::move(m_pFile);
    }
    m_roomFreed.notify_all();
    if (pBuffer != nullptr)
        pBuffer->Release();
    ReleaseHeldFile();
    // pFile closes its file here.
}

int CDailyDebugLog::GetLogLevel()
{
    return m_iLevel;
}

void CDailyDebugLog::LogMessage(int iLevel, CXMLLogMessage* pMessage)
{
    CTraceScope scope("DDL::LM");
    if (iLevel < m_iLevel || pMessage == nullptr)
        return;
    SDateTime now;
    GetNow(now);
    // Padded to two digits, as in "09:05:07 ", so the messages line up behind the time.
    std::wstring line = FormatWString(L"%02d:%02d:%02d ", now.hour, now.minute, now.second);
    LogMessageToText(pMessage->GetRoot(), line, L"\r\n");
    std::string bytes;
    WideToUTF8(line.data(), line.size(), bytes);
    if (bytes.size() <= static_cast<size_t>(INT_MAX))
        AppendText(bytes.data(), static_cast<int>(bytes.size()), false);
    AfterLog(iLevel);
}

void CDailyDebugLog::LogText(int iLevel, const char* szText)
{
    if (iLevel < m_iLevel || szText == nullptr)
        return;
    const size_t length = std::strlen(szText);
    if (length <= static_cast<size_t>(INT_MAX))
        AppendText(szText, static_cast<int>(length), true);
    AfterLog(iLevel);
}

void CDailyDebugLog::LogFormat(int iLevel, const char* szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    LogFormatV(iLevel, szFormat, args);
    va_end(args);
}

void CDailyDebugLog::LogFormatV(int iLevel, const char* szFormat, va_list args)
{
    if (iLevel < m_iLevel)
        return;
    // The call uses args up, so they must not be read again afterwards.
    AppendFormatV(szFormat, args);
    AfterLog(iLevel);
}
