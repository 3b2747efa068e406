#include "net/SocketTrafficListener.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/InlineSlotsAllocator.h"
#include "core/MutualExclusionLock.h"
#include "core/RawTime.h"
#include "core/TraceScope.h"
#include "core/io/FileWrappers.h"
#include "core/log/LogLevel.h"

#include <cerrno>

namespace {

// Record state flags.
constexpr uint32_t kInputPending = 1;
constexpr uint32_t kOutputPending = 2;
constexpr uint32_t kErrorPending = 4;
constexpr uint32_t kInWait = 8;  // armed in the wait set
constexpr uint32_t kPending = kInputPending | kOutputPending | kErrorPending;

// Ready reports taken from the wait set in one pass, kept on the stack.
constexpr int kStackEntries = 125;

// A report names the socket and the arming it belongs to: a report of an
// earlier arming, or of a record removed meanwhile, is not served.
uint64_t ReportData(SOCKET s, uint32_t dwArm)
{
    return static_cast<uint64_t>(static_cast<uint32_t>(s)) << 32 | dwArm;
}

} // namespace

struct SSocketHandlerRecord;

namespace {

// The pass a thread is serving, while its handlers run. Sockets that its
// handlers register (an accepted link) wait for the pass to end before they
// are armed: their owner finishes setting them up (the accepted link's
// connected event) before another thread can serve them.
struct SServingPass {
    const CSocketTrafficListener* pListener;
    std::vector<SSocketHandlerRecord*> added;  // each with a reference
    SServingPass* pOuter;
};

thread_local SServingPass* t_pServingPass = nullptr;

class CServingPassScope {
public:
    explicit CServingPassScope(SServingPass& pass) : m_pass(pass) { t_pServingPass = &pass; }
    ~CServingPassScope() { t_pServingPass = m_pass.pOuter; }
    CServingPassScope(const CServingPassScope&) = delete;
    CServingPassScope& operator=(const CServingPassScope&) = delete;

private:
    SServingPass& m_pass;
};

} // namespace

struct SSocketHandlerRecord : public virtual ISticky {
    SSocketHandlerRecord(ISocketTrafficHandler* pHandlerIn, SOCKET key, uint32_t dwPass)
        : pHandler(pHandlerIn), socket(key), dwLastPass(dwPass)
    {
        pHandler->AddRef();
    }
    ~SSocketHandlerRecord() override { pHandler->Release(); }

    ISocketTrafficHandler* const pHandler;
    const SOCKET socket;  // the key it was registered under, which is what is waited on
    // The thread serving a pending record owns these; the atomics make the
    // hand-back to the idle state visible to the next preparing thread.
    std::atomic<uint32_t> dwLastPass;
    std::atomic<uint32_t> dwStateFlags{0};
    // Set when unregistered: from then on a pass does nothing more for it.
    std::atomic<bool> bRemoved{false};
    // Under the registry lock.
    bool bInSet = false;        // added to the wait set
    uint32_t dwArm = 0;         // the current arming, see ReportData
    uint32_t dwArmedEvents = 0; // what it is armed for, while kInWait
    int iIdleIndex = -1;        // place in the idle list, -1 when not in it
    bool bFailed = false;       // in the failed list
    bool bHeld = false;         // registered during a pass of its thread, armed when it ends
};

using SRecord = SSocketHandlerRecord;

// The records of one kind ready in one pass, each with a reference; room
// for three inside.
class CSocketTrafficListener::CServedList {
public:
    using Allocator = TInlineSlotsAllocator<SRecord*, 1, InlineSlotBytesForPointers(3)>;

    explicit CServedList(uint32_t dwKind) : m_dwKind(dwKind), m_records(Allocator(&m_store)) { m_records.reserve(3); }
    ~CServedList()
    {
        for (SRecord* pRecord : m_records)
            pRecord->Release();
    }
    CServedList(const CServedList&) = delete;
    CServedList& operator=(const CServedList&) = delete;

    // With the registry lock held.
    void Add(SRecord* pRecord)
    {
        pRecord->AddRef();
        pRecord->dwStateFlags.fetch_or(m_dwKind, std::memory_order_relaxed);
        m_records.push_back(pRecord);
    }
    // Oldest served first; ties in no particular order.
    void Sort()
    {
        std::sort(m_records.begin(), m_records.end(), [](SRecord* a, SRecord* b) {
            return static_cast<int32_t>(a->dwLastPass.load(std::memory_order_relaxed) -
                                        b->dwLastPass.load(std::memory_order_relaxed)) < 0;
        });
    }
    void SetLastPass(uint32_t dwPass)
    {
        for (SRecord* pRecord : m_records)
            pRecord->dwLastPass.store(dwPass, std::memory_order_relaxed);
    }
    // Runs the step for every record that is still registered, then hands
    // the record's flag back (which may make it idle for other threads).
    template <class Step>
    void Serve(Step step)
    {
        for (SRecord* pRecord : m_records) {
            if (!pRecord->bRemoved.load(std::memory_order_acquire))
                step(pRecord->pHandler);
            pRecord->dwStateFlags.fetch_and(~m_dwKind, std::memory_order_release);
        }
    }

    template <class Step>
    void ForEach(Step step)
    {
        for (SRecord* pRecord : m_records)
            step(pRecord);
    }

private:
    const uint32_t m_dwKind;
    Allocator::Store m_store;
    std::vector<SRecord*, Allocator> m_records;
};

CSocketTrafficListener::CSocketTrafficListener()
    : m_readMask(EPOLLIN), m_writeMask(EPOLLOUT), m_waitSet(PlatformCreateWaitSet())
{
    if (m_waitSet < 0) {
        m_iLastSocketError.store(PlatformGetSocketError(), std::memory_order_relaxed);
        LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_ERROR, "Failed to %s: socket error %d = %S",
                              "create the socket wait set", m_iLastSocketError.load(),
                              GetWin32ErrorText(m_iLastSocketError.load()).c_str());
    }
}

CSocketTrafficListener::~CSocketTrafficListener()
{
    std::map<SOCKET, SSocketHandlerRecord*> handlers;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        handlers.swap(m_handlers);
    }
    for (auto& item : handlers) {
        item.second->bRemoved.store(true, std::memory_order_release);
        item.second->Release();
    }
    if (m_waitSet >= 0)
        PlatformCloseSocket(m_waitSet);
}

void CSocketTrafficListener::AddToIdleList(SRecord* pRecord)
{
    if (pRecord->iIdleIndex >= 0)
        return;
    pRecord->iIdleIndex = static_cast<int>(m_idle.size());
    m_idle.push_back(pRecord);
}

void CSocketTrafficListener::TakeFromIdleList(SRecord* pRecord)
{
    const int iIndex = pRecord->iIdleIndex;
    if (iIndex < 0)
        return;
    SRecord* pLast = m_idle.back();
    m_idle[static_cast<size_t>(iIndex)] = pLast;
    pLast->iIdleIndex = iIndex;
    m_idle.pop_back();
    pRecord->iIdleIndex = -1;
}

void CSocketTrafficListener::TakeFromFailedList(SRecord* pRecord)
{
    if (!pRecord->bFailed)
        return;
    m_failed.erase(std::find(m_failed.begin(), m_failed.end(), pRecord));
    pRecord->bFailed = false;
}

void CSocketTrafficListener::Disarm(SRecord* pRecord)
{
    if ((pRecord->dwStateFlags.load(std::memory_order_relaxed) & kInWait) != 0) {
        pRecord->dwStateFlags.fetch_and(~kInWait, std::memory_order_relaxed);
        --m_iArmed;
    }
    // Out of the set: a socket left in it would still report errors and
    // hang-ups, which a handler that wants nothing must not get.
    if (pRecord->bInSet) {
        PlatformControlWaitSet(m_waitSet, EPOLL_CTL_DEL, pRecord->socket, 0, 0);
        pRecord->bInSet = false;
    }
}

void CSocketTrafficListener::Arm(SRecord* pRecord)
{
    if (pRecord->bRemoved.load(std::memory_order_relaxed) || pRecord->bHeld ||
        (pRecord->dwStateFlags.load(std::memory_order_acquire) & kPending) != 0 || pRecord->bFailed)
        return;  // a pending record is asked again when its thread hands it back
    const int iWanted = pRecord->pHandler->GetWaitEvents();
    if ((iWanted & SOCKET_WAIT_BOTH) == 0) {
        Disarm(pRecord);
        AddToIdleList(pRecord);
        return;
    }
    TakeFromIdleList(pRecord);
    const uint32_t dwEvents = ((iWanted & SOCKET_WAIT_INPUT) != 0 ? m_readMask : 0) |
                              ((iWanted & SOCKET_WAIT_OUTPUT) != 0 ? m_writeMask : 0);
    const bool bArmed = (pRecord->dwStateFlags.load(std::memory_order_relaxed) & kInWait) != 0;
    if (bArmed && pRecord->dwArmedEvents == dwEvents)
        return;
    const uint32_t dwArm = ++m_dwArmNumber;
    const uint64_t qwData = ReportData(pRecord->socket, dwArm);
    bool bDone = m_waitSet >= 0 && PlatformControlWaitSet(m_waitSet, pRecord->bInSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD,
                                                          pRecord->socket, dwEvents | EPOLLONESHOT, qwData);
    if (!bDone && m_waitSet >= 0) {
        // The set may have lost a socket that was closed behind its back, or
        // hold one it was not told of.
        const int iError = PlatformGetSocketError();
        if (iError == ENOENT || iError == EEXIST)
            bDone = PlatformControlWaitSet(m_waitSet, iError == ENOENT ? EPOLL_CTL_ADD : EPOLL_CTL_MOD,
                                           pRecord->socket, dwEvents | EPOLLONESHOT, qwData);
    }
    if (!bDone) {
        // As poll() reports a socket it cannot wait on: an error at the next pass.
        if (bArmed) {
            pRecord->dwStateFlags.fetch_and(~kInWait, std::memory_order_relaxed);
            --m_iArmed;
        }
        pRecord->bInSet = false;
        pRecord->bFailed = true;
        m_failed.push_back(pRecord);
        return;
    }
    pRecord->bInSet = true;
    pRecord->dwArm = dwArm;
    pRecord->dwArmedEvents = dwEvents;
    if (!bArmed) {
        pRecord->dwStateFlags.fetch_or(kInWait, std::memory_order_relaxed);
        ++m_iArmed;
    }
}

SRecord* CSocketTrafficListener::FindRecord(ISocketTrafficHandler* pHandler, bool bSearchAll)
{
    auto it = m_handlers.find(pHandler->GetSocket());
    if (it != m_handlers.end() && it->second->pHandler == pHandler)
        return it->second;
    if (!bSearchAll)
        return nullptr;
    // The handler may have let go of its socket number already.
    it = std::find_if(m_handlers.begin(), m_handlers.end(),
                      [pHandler](const auto& item) { return item.second->pHandler == pHandler; });
    return it != m_handlers.end() ? it->second : nullptr;
}

void CSocketTrafficListener::AddHandler(ISocketTrafficHandler* pHandler)
{
    if (pHandler == nullptr)
        return;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    const SOCKET s = pHandler->GetSocket();
    if (s == INVALID_SOCKET || m_handlers.count(s) != 0)
        return;
    SRecord* pRecord = new AutoDeleteThreadObjectImpl<SRecord>(pHandler, s, m_dwPassNumber);
    pRecord->AddRef();
    m_handlers.emplace(s, pRecord);
    for (SServingPass* pPass = t_pServingPass; pPass != nullptr; pPass = pPass->pOuter) {
        if (pPass->pListener == this) {
            pRecord->bHeld = true;
            pRecord->AddRef();
            pPass->added.push_back(pRecord);
            return;
        }
    }
    // Armed at once, so that a thread already waiting sees it.
    Arm(pRecord);
}

void CSocketTrafficListener::RemoveHandler(ISocketTrafficHandler* pHandler)
{
    if (pHandler == nullptr)
        return;
    SRecord* pRecord = nullptr;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        pRecord = FindRecord(pHandler, true);
        if (pRecord == nullptr)
            return;
        pRecord->bRemoved.store(true, std::memory_order_release);
        Disarm(pRecord);
        TakeFromIdleList(pRecord);
        TakeFromFailedList(pRecord);
        m_handlers.erase(pRecord->socket);
    }
    // Outside the lock: the last reference may end the handler, whose
    // destructor may call back.
    pRecord->Release();
}

void CSocketTrafficListener::UpdateWaitEvents(ISocketTrafficHandler* pHandler)
{
    if (pHandler == nullptr)
        return;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // A handler that no longer has its socket has nothing to wait for.
    if (SRecord* pRecord = FindRecord(pHandler, false))
        Arm(pRecord);
}

int CSocketTrafficListener::GetHandlerCount()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return static_cast<int>(m_handlers.size());
}

int64_t CSocketTrafficListener::GetWaitedTime()
{
    return m_waitedTime.exchange(0, std::memory_order_relaxed);
}

int CSocketTrafficListener::Wait(uint32_t dwTimeLimitMs)
{
    CTraceScope scope("SHM::Wait");
    const char* szState = "Lock";
    STraceVariable stateVariable;
    InitTraceVariable(&stateVariable, "szState", &szState, TraceString);
    AddTraceVariable(&scope, &stateVariable);

    CMutualExclusionLock lock(m_lock, dwTimeLimitMs);
    if (!lock.IsLocked())
        return SOCKET_WAIT_TIMEOUT;
    if (m_handlers.empty())
        return SOCKET_WAIT_IDLE;

    szState = "prepare for poll";
    // Handlers that wanted nothing may want something now. Arm may shrink
    // the list under the loop.
    for (size_t i = m_idle.size(); i-- > 0;) {
        if (i < m_idle.size())
            Arm(m_idle[i]);
    }
    if (m_iArmed == 0 && m_failed.empty())
        return SOCKET_WAIT_IDLE;
    // Sockets the set refused are reported without waiting.
    const bool bFailedWaiting = !m_failed.empty();

    szState = "unlock before poll";
    lock.Unlock();
    szState = "get raw time before poll";
    const int64_t before = GetRawTime();
    szState = "poll";
    const int iTimeout =
        bFailedWaiting ? 0 : dwTimeLimitMs > static_cast<uint32_t>(INT_MAX) ? -1 : static_cast<int>(dwTimeLimitMs);
    epoll_event reports[kStackEntries];
    const int iReady = m_waitSet >= 0 ? PlatformWaitOnSet(m_waitSet, reports, kStackEntries, iTimeout) : -1;
    const int iError = iReady < 0 ? (m_waitSet >= 0 ? PlatformGetSocketError() : EBADF) : 0;

    if (iReady < 0 && iError != EINTR) {
        m_iLastSocketError.store(iError, std::memory_order_relaxed);
        LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_ERROR, "Failed to %s: socket error %d = %S", "poll", iError,
                              GetWin32ErrorText(iError).c_str());
        return SOCKET_WAIT_FAILED;
    }

    szState = "get raw time after poll";
    const int64_t after = GetRawTime();
    szState = "lock after poll";
    lock.Relock(kInfiniteWait);
    m_waitedTime.fetch_add(after - before, std::memory_order_relaxed);

    if (iReady <= 0 && m_failed.empty()) {
        // Time-out, or a signal cut the wait short.
        return SOCKET_WAIT_TIMEOUT;
    }

    const uint32_t dwPass = ++m_dwPassNumber;
    CServedList inputs(kInputPending);
    CServedList outputs(kOutputPending);
    CServedList errors(kErrorPending);
    // Every record taken in this pass, once, with a reference, for the
    // hand-back.
    CServedList taken(0);
    szState = "set handlers for poll result";
    for (int i = 0; i < iReady; ++i) {
        const uint32_t returned = reports[i].events;
        const SOCKET s = static_cast<SOCKET>(reports[i].data.u64 >> 32);
        const uint32_t dwArm = static_cast<uint32_t>(reports[i].data.u64);
        // Only for the very arming that was reported: a socket closed during
        // the wait may already have its number back under another handler,
        // and a record re-armed meanwhile may be reported to another thread.
        auto it = m_handlers.find(s);
        if (it == m_handlers.end())
            continue;
        SRecord* pRecord = it->second;
        if (pRecord->dwArm != dwArm || (pRecord->dwStateFlags.load(std::memory_order_relaxed) & kInWait) == 0)
            continue;
        // The set disarmed it with this report.
        pRecord->dwStateFlags.fetch_and(~kInWait, std::memory_order_relaxed);
        --m_iArmed;
        taken.Add(pRecord);
        if ((returned & m_readMask) != 0)
            inputs.Add(pRecord);
        if ((returned & m_writeMask) != 0)
            outputs.Add(pRecord);
        if ((returned & (EPOLLERR | EPOLLHUP)) != 0)
            errors.Add(pRecord);
    }
    for (SRecord* pRecord : m_failed) {
        pRecord->bFailed = false;
        taken.Add(pRecord);
        errors.Add(pRecord);
    }
    m_failed.clear();
    lock.Unlock();

    szState = "sort inputs";
    inputs.Sort();
    szState = "sort outputs";
    outputs.Sort();
    szState = "sort errors";
    errors.Sort();
    szState = "set indices";
    inputs.SetLastPass(dwPass);
    outputs.SetLastPass(dwPass);
    errors.SetLastPass(dwPass);

    // A handler's own processing runs before the record is handed back, so
    // that no other thread serves the socket while it still works on it.
    SServingPass pass{this, {}, t_pServingPass};
    {
        CServingPassScope serving(pass);
        szState = "handle inputs";
        inputs.Serve([](ISocketTrafficHandler* pHandler) { pHandler->ProcessInput(pHandler->HandleInput()); });
        szState = "handle errors";
        errors.Serve([](ISocketTrafficHandler* pHandler) { pHandler->HandleError(); });
        szState = "handle outputs";
        outputs.Serve([](ISocketTrafficHandler* pHandler) { pHandler->HandleOutput(); });
    }

    szState = "hand back";
    lock.Relock(kInfiniteWait);
    taken.ForEach([this](SRecord* pRecord) { Arm(pRecord); });
    for (SRecord* pRecord : pass.added) {
        pRecord->bHeld = false;
        Arm(pRecord);
    }
    lock.Unlock();
    for (SRecord* pRecord : pass.added)
        pRecord->Release();
    return SOCKET_WAIT_SERVED;
}
