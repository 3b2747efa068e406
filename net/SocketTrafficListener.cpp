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
#include "core/io/MemBlockPtr.h"
#include "core/log/LogLevel.h"
#include "platform/Thread.h"

#include <cerrno>

namespace {

// Record state flags.
constexpr uint32_t kInputPending = 1;
constexpr uint32_t kOutputPending = 2;
constexpr uint32_t kErrorPending = 4;
constexpr uint32_t kInWait = 8;

constexpr uint32_t kNoThread = 0xFFFFFFFFu;
// Poll entries (and their records) kept on the stack.
constexpr size_t kStackEntries = 125;

} // namespace

struct SSocketHandlerRecord : public virtual ISticky {
    SSocketHandlerRecord(ISocketTrafficHandler* pHandlerIn, SOCKET key, uint32_t dwPass)
        : pHandler(pHandlerIn), socket(key), dwLastPass(dwPass)
    {
        pHandler->AddRef();
    }
    ~SSocketHandlerRecord() override { pHandler->Release(); }

    ISocketTrafficHandler* const pHandler;
    const SOCKET socket;  // the key it was registered under, which is what is polled
    // The thread serving a pending record owns these; the atomics make the
    // hand-back to the idle state visible to the next preparing thread.
    std::atomic<uint32_t> dwLastPass;
    std::atomic<uint32_t> dwStateFlags{0};
    std::atomic<uint32_t> dwWaitingThread{kNoThread};
    // Set when unregistered: from then on a pass does nothing more for it.
    std::atomic<bool> bRemoved{false};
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

private:
    const uint32_t m_dwKind;
    Allocator::Store m_store;
    std::vector<SRecord*, Allocator> m_records;
};

CSocketTrafficListener::CSocketTrafficListener() : m_readMask(POLLIN), m_writeMask(POLLOUT) {}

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
}

void CSocketTrafficListener::RemoveHandler(ISocketTrafficHandler* pHandler)
{
    if (pHandler == nullptr)
        return;
    SRecord* pRecord = nullptr;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        auto it = m_handlers.find(pHandler->GetSocket());
        if (it == m_handlers.end() || it->second->pHandler != pHandler) {
            // The handler may have let go of its socket number already.
            it = std::find_if(m_handlers.begin(), m_handlers.end(),
                              [pHandler](const auto& item) { return item.second->pHandler == pHandler; });
        }
        if (it == m_handlers.end())
            return;
        pRecord = it->second;
        pRecord->bRemoved.store(true, std::memory_order_release);
        m_handlers.erase(it);
    }
    // Outside the lock: the last reference may end the handler, whose
    // destructor may call back.
    pRecord->Release();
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

void CSocketTrafficListener::UnmarkPolledFor(uint32_t dwThreadID)
{
    CTraceScope scope("SHM::UPF");
    for (auto& item : m_handlers) {
        SRecord* pRecord = item.second;
        if ((pRecord->dwStateFlags.load(std::memory_order_relaxed) & kInWait) != 0 &&
            pRecord->dwWaitingThread.load(std::memory_order_relaxed) == dwThreadID) {
            pRecord->dwWaitingThread.store(kNoThread, std::memory_order_relaxed);
            pRecord->dwStateFlags.fetch_and(~kInWait, std::memory_order_release);
        }
    }
}

int CSocketTrafficListener::Wait(uint32_t dwTimeLimitMs)
{
    CTraceScope scope("SHM::Wait");
    const char* szState = "Lock";
    STraceVariable stateVariable;
    InitTraceVariable(&stateVariable, "szState", &szState, TraceString);
    AddTraceVariable(&scope, &stateVariable);

    const uint32_t dwThreadID = PlatformGetCurrentThreadId();
    CMutualExclusionLock lock(m_lock, dwTimeLimitMs);
    if (!lock.IsLocked())
        return SOCKET_WAIT_TIMEOUT;
    if (m_handlers.empty())
        return SOCKET_WAIT_IDLE;

    szState = "prepare for poll";
    pollfd stackEntries[kStackEntries];
    SRecord* stackRecords[kStackEntries];
    pollfd* pEntries = stackEntries;
    SRecord** ppRecords = stackRecords;
    CMemBlockPtr heapEntries;
    if (m_handlers.size() > kStackEntries) {
        const size_t count = m_handlers.size();
        if (count > static_cast<size_t>(INT_MAX) / (sizeof(pollfd) + sizeof(SRecord*)) ||
            heapEntries.Reallocate(static_cast<int>(count * (sizeof(pollfd) + sizeof(SRecord*)))) == nullptr) {
            m_iLastSocketError.store(ENOMEM, std::memory_order_relaxed);
            return SOCKET_WAIT_FAILED;
        }
        ppRecords = reinterpret_cast<SRecord**>(heapEntries.GetData());
        pEntries = reinterpret_cast<pollfd*>(heapEntries.GetData() + count * sizeof(SRecord*));
    }

    size_t count = 0;
    for (auto& item : m_handlers) {
        SRecord* pRecord = item.second;
        if (pRecord->dwStateFlags.load(std::memory_order_acquire) != 0)
            continue;  // pending for another thread or in another wait
        const int iWanted = pRecord->pHandler->GetWaitEvents();
        if ((iWanted & SOCKET_WAIT_BOTH) == 0)
            continue;
        pEntries[count].fd = pRecord->socket;
        pEntries[count].events = static_cast<short>(((iWanted & SOCKET_WAIT_INPUT) != 0 ? m_readMask : 0) |
                                                     ((iWanted & SOCKET_WAIT_OUTPUT) != 0 ? m_writeMask : 0));
        pEntries[count].revents = 0;
        pRecord->dwWaitingThread.store(dwThreadID, std::memory_order_relaxed);
        pRecord->dwStateFlags.fetch_or(kInWait, std::memory_order_relaxed);
        // Held through the poll so that a record removed meanwhile cannot
        // be mistaken for a new one at the same address.
        pRecord->AddRef();
        ppRecords[count++] = pRecord;
    }
    if (count == 0)
        return SOCKET_WAIT_IDLE;

    // Drops the polled records' references without the lock.
    struct SPolledRefs {
        SRecord** ppRecords;
        size_t count;
        ~SPolledRefs()
        {
            for (size_t i = 0; i < count; ++i)
                ppRecords[i]->Release();
        }
    };
    CServedList inputs(kInputPending);
    CServedList outputs(kOutputPending);
    CServedList errors(kErrorPending);
    SPolledRefs polledRefs{ppRecords, count};

    szState = "unlock before poll";
    lock.Unlock();
    szState = "get raw time before poll";
    const int64_t before = GetRawTime();
    szState = "poll";
    const int iTimeout = dwTimeLimitMs > static_cast<uint32_t>(INT_MAX) ? -1 : static_cast<int>(dwTimeLimitMs);
    const int iReady = PlatformPoll(pEntries, count, iTimeout);
    const int iError = iReady < 0 ? PlatformGetSocketError() : 0;

    if (iReady < 0 && iError != EINTR) {
        m_iLastSocketError.store(iError, std::memory_order_relaxed);
        LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_ERROR, "Failed to %s: socket error %d = %S", "poll", iError,
                              GetWin32ErrorText(iError).c_str());
        lock.Relock(kInfiniteWait);
        UnmarkPolledFor(dwThreadID);
        lock.Unlock();
        return SOCKET_WAIT_FAILED;
    }

    szState = "get raw time after poll";
    const int64_t after = GetRawTime();
    szState = "lock after poll";
    lock.Relock(kInfiniteWait);
    m_waitedTime.fetch_add(after - before, std::memory_order_relaxed);

    if (iReady <= 0) {
        // Time-out, or a signal cut the wait short.
        UnmarkPolledFor(dwThreadID);
        lock.Unlock();
        return SOCKET_WAIT_TIMEOUT;
    }

    const uint32_t dwPass = ++m_dwPassNumber;
    szState = "set handlers for poll result";
    for (size_t i = 0; i < count; ++i) {
        const short returned = pEntries[i].revents;
        if (returned == 0)
            continue;
        SRecord* pRecord = ppRecords[i];
        // Only for the very record that was polled: a socket closed during
        // the wait may already have its number back under another handler.
        auto it = m_handlers.find(pRecord->socket);
        if (it == m_handlers.end() || it->second != pRecord)
            continue;
        if ((returned & m_readMask) != 0)
            inputs.Add(pRecord);
        if ((returned & m_writeMask) != 0)
            outputs.Add(pRecord);
        if ((returned & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            errors.Add(pRecord);
    }
    UnmarkPolledFor(dwThreadID);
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
    szState = "handle inputs";
    inputs.Serve([](ISocketTrafficHandler* pHandler) { pHandler->ProcessInput(pHandler->HandleInput()); });
    szState = "handle errors";
    errors.Serve([](ISocketTrafficHandler* pHandler) { pHandler->HandleError(); });
    szState = "handle outputs";
    outputs.Serve([](ISocketTrafficHandler* pHandler) { pHandler->HandleOutput(); });
    return SOCKET_WAIT_SERVED;
}
