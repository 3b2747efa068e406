/*
 * Runs callbacks once their delay has passed, on whichever thread calls Poll, GetTimeToNextTask or
 * Wait. Schedule puts an entry into the heap, and these three take due ones off through
 * RunDueTasks. Removal only marks an entry; it leaves the heap when it reaches the top or when
 * CompactIfDue rebuilds the heap, and m_iNumInvalidItems counts the marked ones still inside. One
 * lock guards the heap, the serial, the counter and the waiting event, and it is released around
 * callbacks so that they can call the scheduler again.
 */
#include "core/Scheduler.h"

#include <algorithm>

#include "core/EventObject.h"
#include "core/RawTime.h"
#include "core/TraceScope.h"
#include "core/log/LogLevel.h"
#include "core/text/ByteOrder.h"
#include "core/text/FormatText.h"

namespace {

constexpr int kInitialHeapCapacity = 50;
// Below this many entries removed ones are left for the runs to drop.
constexpr int kMinCompactionCount = 10;

inline const char* NameText(const char* szName)
{
    return szName != nullptr ? szName : "";
}

// A null argument matches nothing, so a search for a function alone does not hit entries that
// merely have no task.
inline bool Matches(const SJobEntry& entry, IScheduledTask* pTask, ScheduledTaskExecuteFunction pExecute)
{
    return (pTask != nullptr && entry.pTask == pTask) || (pExecute != nullptr && entry.pExecute == pExecute);
}

// Whether the serial was given out after lastSerial, up to currentSerial.
// Unsigned differences keep this right across the wrap of the counter.
inline bool IssuedSince(uint32_t serial, uint32_t lastSerial, uint32_t currentSerial)
{
    // With lastSerial 0xFFFFFFFE and currentSerial 1, serial 0 has offset 2 of 3 and counts as
    // new; serial 0xFFFFFFFD has offset 0xFFFFFFFF and counts as old.
    const uint32_t offset = serial - lastSerial;
    return offset != 0 && offset <= currentSerial - lastSerial;
}

} // namespace

CScheduler::CScheduler() : m_heap(kInitialHeapCapacity)
{
    m_stopwatch.Start();
}

CScheduler::~CScheduler()
{
    AbortAll();
}

// Name, task and functions are kept as plain pointers, so they must stay valid while the entry is
// pending or running. Task and function may both be given; both are then called, the task first.
bool CScheduler::Schedule(int64_t delayMicroseconds, const char* szName, IScheduledTask* pTask,
                          ScheduledTaskExecuteFunction pExecute, ScheduledTaskAbortFunction pAbort, uintptr_t key1,
                          uintptr_t key2)
{
    CTraceScope scope("SCH::Sch");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    SJobEntry entry;
    entry.delay = delayMicroseconds;
    entry.dueTime = m_stopwatch.GetRawAfter(delayMicroseconds);
    entry.szName = szName;
    entry.pTask = pTask;
    entry.pExecute = pExecute;
    entry.pAbort = pAbort;
    entry.key1 = key1;
    entry.key2 = key2;
    // Raised under the lock, so entries with the same due time keep the order of their Schedule
    // calls, and RemoveMatching can tell old entries from new.
    entry.serial = ++m_dwSerial;
    entry.state = JOB_ENTRY_VALID;
    // A waiter's time-out ends no later than the old first entry; only a
    // new first entry needs to wake it.
    if (m_heap.Push(entry) == 0 && m_pWaitingEvent != nullptr)
        m_pWaitingEvent->Set();
    return true;
}

// Searches in array order, so the first match found need not be the first due. The index holds
// only until the heap changes or the lock is released. Passing the current serial as lastSerial
// excludes nothing.
int CScheduler::FindEntry(const SEntryFilter& filter, uint32_t lastSerial) const
{
    for (int i = 0; i < m_heap.GetCount(); ++i) {
        const SJobEntry& entry = m_heap[i];
        if (entry.state != JOB_ENTRY_VALID || IssuedSince(entry.serial, lastSerial, m_dwSerial))
            continue;
        if (!filter.bEveryEntry && !Matches(entry, filter.pTask, filter.pExecute))
            continue;
        if (filter.bWithKeys && (entry.key1 != filter.key1 || entry.key2 != filter.key2))
            continue;
        return i;
    }
    return -1;
}

void CScheduler::NotifyAborted(const SJobEntry& entry)
{
    if (entry.pTask != nullptr)
        entry.pTask->OnAbort(this, entry.key1, entry.key2);
    if (entry.pAbort != nullptr)
        entry.pAbort(this, entry.key1, entry.key2);
}

// Rebuilds only when more than half of at least 10 entries are removed: with 20 entries, 10
// removed ones stay and the 11th triggers it. So the cost of a rebuild is spread over several
// removals.
void CScheduler::CompactIfDue()
{
    CTraceScope scope("SCH::CREH");
    int iQueueLength = m_heap.GetCount();
    STraceVariable lengthVariable;
    STraceVariable invalidVariable;
    InitTraceVariable(&lengthVariable, "iQueueLength", &iQueueLength, TraceInt32);
    InitTraceVariable(&invalidVariable, "m_iNumInvalidItems", &m_iNumInvalidItems, TraceInt32);
    AddTraceVariable(&scope, &lengthVariable);
    AddTraceVariable(&scope, &invalidVariable);
    if (iQueueLength < kMinCompactionCount || m_iNumInvalidItems * 2 <= iQueueLength)
        return;
    CJobEntriesHeap fresh(std::max(iQueueLength - m_iNumInvalidItems, kInitialHeapCapacity));
    fresh.MoveValidItemsFrom(m_heap);
    m_heap.Swap(fresh);
    m_iNumInvalidItems = 0;
}

// Marks matching entries one by one and searches from the start after each, since the heap may
// have changed while the lock was released for the callback. Returns with the lock held again.
int CScheduler::RemoveMatching(CMutualExclusionLock& lock, const SEntryFilter& filter, bool bAll)
{
    // Entries that the abort callbacks (or other threads) schedule meanwhile
    // stay: a task that schedules itself again from OnAbort cannot keep
    // this loop going.
    const uint32_t lastSerial = m_dwSerial;
    int iRemoved = 0;
    for (;;) {
        const int index = FindEntry(filter, lastSerial);
        if (index < 0)
            break;
        CTraceScope scope("SCH::AE");
        SJobEntry& entry = m_heap[index];
        // Marked before the lock is released, so no other thread can run or abort this entry as
        // well.
        entry.state = JOB_ENTRY_REMOVED;
        ++m_iNumInvalidItems;
        ++iRemoved;
        // Compaction or another thread can move the array, which would leave the reference
        // dangling; the callback gets this copy.
        const SJobEntry copy = entry;
        if (!bAll)
            CompactIfDue();
        lock.Unlock();
        NotifyAborted(copy);
        lock.Relock(kInfiniteWait);
        if (!bAll)
            return iRemoved;
    }
    CompactIfDue();
    return iRemoved;
}

bool CScheduler::RemoveTask2(IScheduledTask* pTask, ScheduledTaskExecuteFunction pExecute, uintptr_t key1,
                             uintptr_t key2)
{
    CTraceScope scope("SCH::RemT2");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return RemoveMatching(lock, {pTask, pExecute, false, true, key1, key2}, false) != 0;
}

int CScheduler::RemoveTask1(IScheduledTask* pTask, ScheduledTaskExecuteFunction pExecute)
{
    CTraceScope scope("SCH::RemT1");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return RemoveMatching(lock, {pTask, pExecute, false, false, 0, 0}, true);
}

int CScheduler::RemoveAllEntries()
{
    CTraceScope scope("SCH::RemA");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return RemoveMatching(lock, {nullptr, nullptr, true, false, 0, 0}, true);
}

// Pops until the heap is empty, so entries that a callback schedules meanwhile are aborted too.
// The result is 0 whatever was aborted.
int CScheduler::AbortAll()
{
    CTraceScope scope("SCH::AbAll");
    const char* szTaskName = "undefined";
    STraceVariable nameVariable;
    InitTraceVariable(&nameVariable, "szTaskName", &szTaskName, TraceString);
    AddTraceVariable(&scope, &nameVariable);
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    while (!m_heap.IsEmpty()) {
        const SJobEntry entry = m_heap.PopTop();
        if (entry.state != JOB_ENTRY_VALID) {
            --m_iNumInvalidItems;
            continue;
        }
        szTaskName = NameText(entry.szName);
        lock.Unlock();
        NotifyAborted(entry);
        lock.Relock(kInfiniteWait);
    }
    return 0;
}

// Ignores the keys; FindTask1 compares them.
bool CScheduler::FindTask2(IScheduledTask* pTask, ScheduledTaskExecuteFunction pExecute)
{
    CTraceScope scope("SCH::FindT2");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return FindEntry({pTask, pExecute, false, false, 0, 0}, m_dwSerial) >= 0;
}

bool CScheduler::FindTask1(IScheduledTask* pTask, ScheduledTaskExecuteFunction pExecute, uintptr_t key1,
                           uintptr_t key2)
{
    CTraceScope scope("SCH::FindT1");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return FindEntry({pTask, pExecute, false, true, key1, key2}, m_dwSerial) >= 0;
}

// Expects the lock held and returns with it released. The two output pointers are passed together
// or both null, and they are written only when a valid entry that is not yet due stops the loop.
int CScheduler::RunDueTasks(CMutualExclusionLock& lock, bool bPoll, int64_t* pNextMicroseconds, bool* pbHasNext)
{
    CTraceScope scope(bPoll ? "SCH::Poll" : "SCH::GTTNTP");
    const char* szTaskName = "undefined";
    int iNumTasksExecuted = 0;
    bool bIsLocked = lock.IsLocked();
    STraceVariable nameVariable;
    STraceVariable countVariable;
    STraceVariable lockedVariable;
    InitTraceVariable(&nameVariable, "szTaskName", &szTaskName, TraceString);
    InitTraceVariable(&countVariable, "iNumTasksExecuted", &iNumTasksExecuted, TraceInt32);
    AddTraceVariable(&scope, &nameVariable);
    AddTraceVariable(&scope, &countVariable);
    if (bPoll) {
        InitTraceVariable(&lockedVariable, "bIsLocked", &bIsLocked, TraceBool);
        AddTraceVariable(&scope, &lockedVariable);
    }

    bool bLogged = false;
    while (bIsLocked && !m_heap.IsEmpty()) {
        SJobEntry& top = m_heap.Top();
        // Removed entries go first, or their due time could end the loop and be reported as the
        // next one.
        if (top.state != JOB_ENTRY_VALID) {
            m_heap.PopTop();
            --m_iNumInvalidItems;
            continue;
        }
        // Read anew for each entry, so tasks that fall due while others run are still taken in
        // this call.
        const int64_t now = m_stopwatch.GetElapsedRaw();
        if (top.dueTime > now) {
            if (pNextMicroseconds != nullptr) {
                *pNextMicroseconds = RawTimeToMicroseconds(top.dueTime - now);
                *pbHasNext = true;
            }
            break;
        }
        // Taken off before the unlock, so a second thread in this loop cannot run it too. Find and
        // remove calls made during the run do not see it.
        const SJobEntry entry = m_heap.PopTop();
        szTaskName = NameText(entry.szName);
        lock.Unlock();
        bIsLocked = false;

        bool bReschedule = false;
        if (entry.pTask != nullptr)
            entry.pTask->Execute(this, entry.key1, entry.key2, &bReschedule);
        if (entry.pExecute != nullptr)
            entry.pExecute(this, entry.key1, entry.key2, &bReschedule);
        // Counted from now: the next run is one delay after this one ended.
        if (bReschedule)
            Schedule(entry.delay, entry.szName, entry.pTask, entry.pExecute, entry.pAbort, entry.key1, entry.key2);

        ++iNumTasksExecuted;
        // Reports at 32, 64, 128 and so on, so a long run logs few lines.
        if (m_bLongRunLogging.load(std::memory_order_relaxed) && iNumTasksExecuted >= 32 &&
            IsPowerOfTwo(static_cast<uint64_t>(iNumTasksExecuted))) {
            ITextLogger* pLogger = g_pGlobalLogger;
            if (IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING)) {
                pLogger->LogFormat(LOG_LEVEL_WARNING, "Executing tasks (%d) Last is \"%s\".", iNumTasksExecuted,
                                   szTaskName);
                bLogged = true;
            }
        }
        // A poll does not wait for the lock: if another thread has it, the remaining tasks are
        // left for a later call.
        bIsLocked = lock.Relock(bPoll ? 0 : kInfiniteWait);
    }
    lock.Unlock();
    if (bLogged) {
        if (ITextLogger* pLogger = g_pGlobalLogger; IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
            pLogger->LogFormat(LOG_LEVEL_WARNING, "Tasks execution end (%d).", iNumTasksExecuted);
    }
    return iNumTasksExecuted;
}

int CScheduler::Poll()
{
    CMutualExclusionLock lock(m_lock, 0);
    if (!lock.IsLocked())
        return SCHEDULER_POLL_IDLE;
    return RunDueTasks(lock, true, nullptr, nullptr) > 0 ? SCHEDULER_POLL_RAN : SCHEDULER_POLL_IDLE;
}

// Runs the due tasks first, then gives the time until the first one left. With no entry left it
// returns false and leaves the output untouched.
bool CScheduler::GetTimeToNextTask(int64_t* pMicroseconds)
{
    CTraceScope scope("SCH::GTTNT");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    int64_t next = 0;
    bool bHasNext = false;
    RunDueTasks(lock, false, &next, &bHasNext);
    if (bHasNext && pMicroseconds != nullptr)
        *pMicroseconds = next;
    return bHasNext;
}

int CScheduler::CountDueTasks()
{
    CTraceScope scope("SCH::CDT");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    const int64_t now = m_stopwatch.GetElapsedRaw();
    int iCount = 0;
    for (int i = 0; i < m_heap.GetCount(); ++i) {
        if (m_heap[i].state == JOB_ENTRY_VALID && m_heap[i].dueTime <= now)
            ++iCount;
    }
    return iCount;
}

int CScheduler::WriteStatus(char* buffer, int size)
{
    CTraceScope scope("SCH::WS");
    if (buffer == nullptr || size <= 0)
        return 0;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    const int length = FormatText(buffer, static_cast<size_t>(size), "Job Entries Heap Time=%lld Removed=%d\r\n",
                                  static_cast<long long>(m_stopwatch.GetElapsedRaw()), m_iNumInvalidItems);
    if (length < 0) {
        buffer[0] = '\0';
        return 0;
    }
    return length + m_heap.PrintQueue(buffer + length, size - length);
}

bool CScheduler::Wait(CEventObject* pEvent, uint32_t dwMilliseconds)
{
    CTraceScope scope("SCH::Wait");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // Registered before the tasks run, so a Schedule from another thread that brings a new first
    // entry signals the event even before the wait begins.
    m_pWaitingEvent = pEvent;
    int64_t next = 0;
    bool bHasNext = false;
    RunDueTasks(lock, false, &next, &bHasNext);

    uint32_t dwLimit = dwMilliseconds;
    // Rounded down: 1500 microseconds left give a limit of 1 millisecond, and 999 give 0. The
    // smaller of this and the caller's limit counts.
    if (bHasNext) {
        // Never kInfiniteWait for a task that is merely far away.
        const int64_t milliseconds = std::min<int64_t>(next / 1000, kInfiniteWait - 1);
        if (milliseconds < dwLimit)
            dwLimit = static_cast<uint32_t>(milliseconds);
    }
    bool bSignalled = false;
    if (pEvent != nullptr) {
        bSignalled = pEvent->Wait(dwLimit);
        pEvent->Reset();
    }

    lock.Relock(kInfiniteWait);
    // Another waiting thread may have put its own event here meanwhile, and that one must stay.
    if (m_pWaitingEvent == pEvent)
        m_pWaitingEvent = nullptr;
    return bSignalled;
}

// Removed entries that are still in the heap count too.
int CScheduler::GetQueueLength()
{
    CTraceScope scope("SCH::GQL");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_heap.GetCount();
}

int CScheduler::GetNumInvalidItems()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_iNumInvalidItems;
}
