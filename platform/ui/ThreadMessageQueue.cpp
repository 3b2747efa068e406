/*
 * Keeps one message queue per thread and lets other threads find it by thread ID. The thread holds
 * its queue through a thread_local holder, and a mutex-guarded registry gives shared references to
 * posters, who append under the queue's lock and ring its eventfd. The owner drains the eventfd
 * first and then takes quits, posts, paints, presents and timers. A fixed table of atomics runs
 * beside all this, so a fault handler can leave a quit code without a lock. When the thread ends,
 * the queue is unregistered and closed, and late posts through a kept reference are refused.
 */
#include "platform/ui/ThreadMessageQueue.h"

#include <semaphore.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <unordered_map>

namespace {

// Fault handlers find a thread's wake descriptor here without a lock.
struct SFatalQuitSlot {
    std::atomic<uint32_t> dwThreadID{0};
    std::atomic<int> iWakeFd{-1};
    std::atomic<int64_t> pending{0};  // kPendingBit | code
};

// Lies above the 32 bits of the code, so a stored exit code of 0 differs from no request. Code -1
// is stored as this bit plus 0xFFFFFFFF and comes back as -1 through the int32_t cast in
// TakeFatalQuit.
constexpr int64_t kPendingBit = int64_t{1} << 40;
constexpr int kFatalSlotCount = 64;
SFatalQuitSlot g_fatalSlots[kFatalSlotCount];

// Takes a free slot by swapping its thread ID from 0, so two threads cannot claim the same one.
// The descriptor is stored last: UiPostFatalQuit gives up on a negative one, so no new code can be
// wiped by the clearing of pending.
int ClaimFatalSlot(uint32_t dwThreadID, int iWakeFd)
{
    for (int i = 0; i < kFatalSlotCount; ++i) {
        uint32_t expected = 0;
        if (g_fatalSlots[i].dwThreadID.compare_exchange_strong(expected, dwThreadID)) {
            g_fatalSlots[i].pending.store(0);
            g_fatalSlots[i].iWakeFd.store(iWakeFd);
            return i;
        }
    }
    return -1;  // the queue still works; only the fault path cannot reach it
}

CPlatformMutex& RegistryMutex()
{
    static CPlatformMutex mutex;
    return mutex;
}

std::unordered_map<uint32_t, std::shared_ptr<CThreadMessageQueue>>& Registry()
{
    // Never freed, so a holder that ends during process exit still finds the map.
    static auto* pRegistry = new std::unordered_map<uint32_t, std::shared_ptr<CThreadMessageQueue>>();
    return *pRegistry;
}

void Unregister(const std::shared_ptr<CThreadMessageQueue>& pQueue)
{
    CPlatformMutex& mutex = RegistryMutex();
    mutex.Lock();
    auto it = Registry().find(pQueue->ThreadId());
    // The pointer is compared as well as the ID, because a newer queue may be registered under the
    // same ID and has to stay.
    if (it != Registry().end() && it->second == pQueue)
        Registry().erase(it);
    mutex.Unlock();
}

// The thread's own reference; its end closes the queue.
struct SQueueHolder {
    std::shared_ptr<CThreadMessageQueue> pQueue;
    ~SQueueHolder()
    {
        if (pQueue) {
            Unregister(pQueue);
            pQueue->Close();
        }
    }
};

thread_local SQueueHolder t_holder;

// Callers run this without the queue's lock, since a deleter is foreign code and may itself post.
void RunDeleters(std::vector<MSG>& messages)
{
    for (const MSG& msg : messages)
        if (msg.deleter != nullptr)
            msg.deleter(msg.lParam);
}

} // namespace

CThreadMessageQueue::CThreadMessageQueue(uint32_t dwThreadID)
    : m_dwThreadID(dwThreadID), m_iWakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    m_iFatalSlot = m_iWakeFd >= 0 ? ClaimFatalSlot(dwThreadID, m_iWakeFd) : -1;
}

CThreadMessageQueue::~CThreadMessageQueue()
{
    Close();
    if (m_iFatalSlot >= 0) {
        SFatalQuitSlot& slot = g_fatalSlots[m_iFatalSlot];
        // The descriptor is withdrawn before the ID is released. In the other order a new thread
        // could claim the slot and then have its own descriptor overwritten with -1.
        slot.iWakeFd.store(-1);
        slot.dwThreadID.store(0);
    }
    if (m_iWakeFd >= 0)
        close(m_iWakeFd);
}

bool CThreadMessageQueue::Post(const MSG& msg)
{
    m_mutex.Lock();
    const bool bTaken = !m_bClosed && m_posted.size() < kPostedMessageQuota;
    if (bTaken) {
        m_posted.push_back(msg);
        WakeLocked();
    }
    m_mutex.Unlock();
    return bTaken;
}

bool CThreadMessageQueue::PostMouseMove(const MSG& msg)
{
    m_mutex.Lock();
    bool bTaken = false;
    // Only the last entry is replaced, so moves keep their order relative to clicks: move, move,
    // button, move leaves three entries. No wake is needed, as the replaced entry already gave
    // one, and this works even at the quota.
    if (!m_bClosed && !m_posted.empty() && m_posted.back().hwnd == msg.hwnd && m_posted.back().message == msg.message) {
        m_posted.back() = msg;
        bTaken = true;
    } else if (!m_bClosed && m_posted.size() < kPostedMessageQuota) {
        m_posted.push_back(msg);
        WakeLocked();
        bTaken = true;
    }
    m_mutex.Unlock();
    return bTaken;
}

void CThreadMessageQueue::Close()
{
    // Payloads are moved aside and freed after the unlock, so a deleter that posts here meets a
    // closed queue and not a held lock. A second Close, as from the destructor, finds nothing left
    // to free.
    std::vector<MSG> dropped;
    m_mutex.Lock();
    m_bClosed = true;
    dropped.assign(m_posted.begin(), m_posted.end());
    m_posted.clear();
    m_paintRequests.clear();
    m_presentRequests.clear();
    m_mutex.Unlock();
    RunDeleters(dropped);
}

bool CThreadMessageQueue::Matches(const MSG& msg, HWND hWndFilter, UINT uMin, UINT uMax)
{
    if (hWndFilter != nullptr && msg.hwnd != hWndFilter)
        return false;
    if (uMin == 0 && uMax == 0)
        return true;
    return msg.message >= uMin && msg.message <= uMax;
}

bool CThreadMessageQueue::TakePosted(HWND hWndFilter, UINT uMin, UINT uMax, bool bRemove, MSG* pMsg)
{
    bool bFound = false;
    m_mutex.Lock();
    for (auto it = m_posted.begin(); it != m_posted.end(); ++it) {
        if (!Matches(*it, hWndFilter, uMin, uMax))
            continue;
        *pMsg = *it;
        // A peek leaves the entry queued. The erase invalidates the iterator, so the loop has to
        // end right after it.
        if (bRemove)
            m_posted.erase(it);
        bFound = true;
        break;
    }
    m_mutex.Unlock();
    return bFound;
}

void CThreadMessageQueue::RequestQuit(int iExitCode, bool bBeforePosted)
{
    m_mutex.Lock();
    // A waiting early quit keeps its priority, while the code is the newest one: a request (7,
    // true) followed by (0, false) leaves an early quit with code 0.
    m_bQuitBeforePosted = bBeforePosted || (m_bQuit && m_bQuitBeforePosted);
    m_bQuit = true;
    m_iQuitCode = iExitCode;
    WakeLocked();
    m_mutex.Unlock();
}

bool CThreadMessageQueue::TakeQuit(bool bRemove, bool bOnlyBeforePosted, int* piExitCode)
{
    m_mutex.Lock();
    // With bOnlyBeforePosted an ordinary quit stays pending, so a caller can ask once before the
    // posted messages and again after them.
    const bool bQuit = m_bQuit && (m_bQuitBeforePosted || !bOnlyBeforePosted);
    if (bQuit) {
        *piExitCode = m_iQuitCode;
        if (bRemove) {
            m_bQuit = false;
            m_bQuitBeforePosted = false;
        }
    }
    m_mutex.Unlock();
    return bQuit;
}

bool CThreadMessageQueue::TakeFatalQuit(int* piExitCode)
{
    if (m_iFatalSlot < 0)
        return false;
    // The exchange reads and clears in one step, so one stored code is taken once even if a
    // handler writes at the same moment.
    const int64_t pending = g_fatalSlots[m_iFatalSlot].pending.exchange(0);
    if ((pending & kPendingBit) == 0)
        return false;
    *piExitCode = static_cast<int>(static_cast<int32_t>(pending & 0xFFFFFFFF));
    return true;
}

void CThreadMessageQueue::RequestPaint(HWND hWnd)
{
    m_mutex.Lock();
    if (!m_bClosed) {
        // Requests are not merged: two for the same window are taken one after the other.
        m_paintRequests.push_back(hWnd);
        WakeLocked();
    }
    m_mutex.Unlock();
}

bool CThreadMessageQueue::TakePaintRequest(HWND hWndFilter, HWND* phWnd)
{
    bool bFound = false;
    m_mutex.Lock();
    for (auto it = m_paintRequests.begin(); it != m_paintRequests.end(); ++it) {
        if (hWndFilter != nullptr && *it != hWndFilter)
            continue;
        *phWnd = *it;
        m_paintRequests.erase(it);
        bFound = true;
        break;
    }
    m_mutex.Unlock();
    return bFound;
}

void CThreadMessageQueue::RequestPresent(HWND hWnd)
{
    m_mutex.Lock();
    if (!m_bClosed) {
        m_presentRequests.push_back(hWnd);
        WakeLocked();
    }
    m_mutex.Unlock();
}

bool CThreadMessageQueue::TakePresentRequest(HWND* phWnd)
{
    m_mutex.Lock();
    const bool bFound = !m_presentRequests.empty();
    if (bFound) {
        *phWnd = m_presentRequests.front();
        m_presentRequests.pop_front();
    }
    m_mutex.Unlock();
    return bFound;
}

// Call it on the owner thread, because the timers are read without the lock. Present requests wake
// the wait but do not count as input here.
bool CThreadMessageQueue::HasInput(uint64_t now) const
{
    if (m_iFatalSlot >= 0 && (g_fatalSlots[m_iFatalSlot].pending.load() & kPendingBit) != 0)
        return true;
    m_mutex.Lock();
    const bool bQueued = m_bQuit || !m_posted.empty() || !m_paintRequests.empty();
    m_mutex.Unlock();
    return bQueued || MillisecondsToNextTimer(now) == 0;
}

// A timer with the same window and ID is restarted with the new period, not added twice. No wake
// is sent, since the caller is the thread that would wait.
void CThreadMessageQueue::SetTimer(HWND hWnd, UINT_PTR uID, UINT uElapse, uint64_t now)
{
    const uint64_t due = now + uElapse;
    for (STimer& timer : m_timers) {
        if (timer.hWnd == hWnd && timer.uID == uID) {
            timer.uElapse = uElapse;
            timer.due = due;
            return;
        }
    }
    m_timers.push_back({hWnd, uID, uElapse, due});
}

bool CThreadMessageQueue::KillTimer(HWND hWnd, UINT_PTR uID)
{
    const auto it = std::find_if(m_timers.begin(), m_timers.end(),
                                 [&](const STimer& timer) { return timer.hWnd == hWnd && timer.uID == uID; });
    if (it == m_timers.end())
        return false;
    m_timers.erase(it);
    return true;
}

bool CThreadMessageQueue::HasTimer(HWND hWnd, UINT_PTR uID) const
{
    return std::any_of(m_timers.begin(), m_timers.end(),
                       [&](const STimer& timer) { return timer.hWnd == hWnd && timer.uID == uID; });
}

void CThreadMessageQueue::KillTimersOf(HWND hWnd)
{
    std::erase_if(m_timers, [&](const STimer& timer) { return timer.hWnd == hWnd; });
}

bool CThreadMessageQueue::TakeDueTimer(HWND hWndFilter, uint64_t now, bool bRemove, MSG* pMsg)
{
    STimer* pDue = nullptr;
    for (STimer& timer : m_timers) {
        if (timer.due > now || (hWndFilter != nullptr && timer.hWnd != hWndFilter))
            continue;
        // The strict comparison gives equal due times to the timer that was added first.
        if (pDue == nullptr || timer.due < pDue->due)
            pDue = &timer;
    }
    if (pDue == nullptr)
        return false;
    *pMsg = MSG{};
    pMsg->hwnd = pDue->hWnd;
    pMsg->message = WM_TIMER;
    pMsg->wParam = pDue->uID;
    // Counts from now and not from the missed time: a 100 ms timer due at 1000 and taken at 1350
    // is next due at 1450. Without bRemove it stays due.
    if (bRemove)
        pDue->due = now + pDue->uElapse;
    return true;
}

int64_t CThreadMessageQueue::MillisecondsToNextTimer(uint64_t now) const
{
    int64_t next = -1;
    for (const STimer& timer : m_timers) {
        // An overdue timer gives 0, which also keeps the unsigned subtraction from wrapping.
        const int64_t wait = timer.due > now ? static_cast<int64_t>(timer.due - now) : 0;
        if (next < 0 || wait < next)
            next = wait;
    }
    return next;
}

// The caller holds m_mutex. The flag limits a burst of posts to one write until DrainWake clears
// it.
void CThreadMessageQueue::WakeLocked()
{
    if (m_bWakePending || m_iWakeFd < 0)
        return;
    m_bWakePending = true;
    const uint64_t one = 1;
    (void)!write(m_iWakeFd, &one, sizeof(one));
}

void CThreadMessageQueue::DrainWake()
{
    if (m_iWakeFd < 0)
        return;
    // The read and the flag change under one lock. Otherwise a post between them would see the
    // flag set, skip its write and leave the thread asleep with a message queued.
    m_mutex.Lock();
    uint64_t count = 0;
    (void)!read(m_iWakeFd, &count, sizeof(count));
    m_bWakePending = false;
    m_mutex.Unlock();
}

std::shared_ptr<CThreadMessageQueue> UiCurrentThreadQueue(bool bCreate)
{
    if (!t_holder.pQueue && bCreate) {
        auto pQueue = std::make_shared<CThreadMessageQueue>(PlatformGetCurrentThreadId());
        CPlatformMutex& mutex = RegistryMutex();
        mutex.Lock();
        Registry()[pQueue->ThreadId()] = pQueue;
        mutex.Unlock();
        t_holder.pQueue = std::move(pQueue);
    }
    return t_holder.pQueue;
}

// The shared reference keeps the queue object alive even if its thread ends before the caller
// posts; Post then returns false.
std::shared_ptr<CThreadMessageQueue> UiThreadQueue(uint32_t dwThreadID)
{
    std::shared_ptr<CThreadMessageQueue> pQueue;
    CPlatformMutex& mutex = RegistryMutex();
    mutex.Lock();
    const auto it = Registry().find(dwThreadID);
    if (it != Registry().end())
        pQueue = it->second;
    mutex.Unlock();
    return pQueue;
}

bool UiCreateThreadMessageQueue()
{
    return UiCurrentThreadQueue(true) != nullptr;
}

void UiDestroyThreadMessageQueue()
{
    // Emptying the holder first leaves its destructor nothing to do at thread end. A later
    // UiCurrentThreadQueue(true) makes a fresh queue.
    std::shared_ptr<CThreadMessageQueue> pQueue = std::move(t_holder.pQueue);
    t_holder.pQueue.reset();
    if (pQueue) {
        Unregister(pQueue);
        pQueue->Close();
    }
}

namespace {

struct SMessageThreadStart {
    PlatformThreadEntry entry;
    void* pArgument;
    sem_t queueReady;
};

int MessageThreadTrampoline(void* pRaw)
{
    SMessageThreadStart* pStart = static_cast<SMessageThreadStart*>(pRaw);
    const PlatformThreadEntry entry = pStart->entry;
    void* pArgument = pStart->pArgument;
    UiCreateThreadMessageQueue();
    // The block lives on the starter's stack: no access after this post.
    sem_post(&pStart->queueReady);
    return entry(pArgument);
}

} // namespace

int UiStartMessageThread(size_t stackSize, PlatformThreadEntry entry, void* pArgument, SPlatformThreadHandle* pHandle)
{
    SMessageThreadStart start{entry, pArgument, {}};
    if (sem_init(&start.queueReady, 0, 0) != 0)
        return errno;
    const int iError = PlatformStartThread(stackSize, &MessageThreadTrampoline, &start, pHandle);
    if (iError == 0) {
        // Waits again after an interrupting signal, since leaving early would end the life of
        // start while the new thread still reads it. When the thread did not start there is nobody
        // to post, so the wait is skipped.
        while (sem_wait(&start.queueReady) != 0 && errno == EINTR) {
        }
    }
    sem_destroy(&start.queueReady);
    return iError;
}

bool PostThreadMessage(uint32_t dwThreadID, UINT uMsg, WPARAM wParam, LPARAM lParam, PayloadDeleter deleter)
{
    MSG msg;
    msg.message = uMsg;
    msg.wParam = wParam;
    msg.lParam = lParam;
    msg.deleter = deleter;
    const std::shared_ptr<CThreadMessageQueue> pQueue = UiThreadQueue(dwThreadID);
    if (pQueue && pQueue->Post(msg))
        return true;
    // Covers both a missing queue and a refused post, so the payload is freed here or belongs to
    // the queue, not both.
    if (deleter != nullptr)
        deleter(lParam);
    return false;
}

void PostQuitMessage(int iExitCode)
{
    if (const std::shared_ptr<CThreadMessageQueue> pQueue = UiCurrentThreadQueue(true))
        pQueue->RequestQuit(iExitCode, false);
}

int UiPostFatalQuit(uint32_t dwThreadID, int iExitCode)
{
    for (SFatalQuitSlot& slot : g_fatalSlots) {
        // ID 0 marks a free slot, so it is refused as a target.
        if (slot.dwThreadID.load() != dwThreadID || dwThreadID == 0)
            continue;
        const int iWakeFd = slot.iWakeFd.load();
        if (iWakeFd < 0)
            return 0;
        // The code is stored before the write, so the woken thread finds it. The write bypasses
        // WakeLocked, whose flag needs the lock.
        slot.pending.store(kPendingBit | static_cast<uint32_t>(iExitCode));
        const uint64_t one = 1;
        (void)!write(iWakeFd, &one, sizeof(one));
        return 1;
    }
    return 0;
}
