/*
 * Gives each thread a heap cell holding its innermost open trace frame and lists the cells by
 * thread id, so that reports can walk other threads' frames. GetAllocExVarsStorage creates and
 * registers the calling thread's cell on first use; FreeThreadExVarsStorage takes it back. Cells
 * are freed under the registry lock, which walkers also hold. Fork handlers keep that lock and the
 * list usable in a child process.
 */
#include "faultscribe/ThreadRegistry.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>

#include "faultscribe/FaultScribe.h"
#include "platform/Thread.h"

namespace {

thread_local STraceFrame** t_ppCell = nullptr;
// Used when no cell can be allocated: the thread then keeps its frames but
// is not registered.
thread_local STraceFrame* t_pFallbackCell = nullptr;

void FreeOrRetire(std::vector<STraceFrame**>& retired, STraceFrame** ppCell)
{
    // A null cell has no open frame left to write to it, so it can go at once; any other is kept
    // allocated.
    if (LoadCell(ppCell) == nullptr) {
        delete ppCell;
        return;
    }
    try {
        retired.push_back(ppCell);
    } catch (...) {
        // Lost to the open frame that still points at it.
    }
}

void ForkPrepare()
{
    GetThreadRegistry().Lock();
}

void ForkParent()
{
    GetThreadRegistry().Unlock();
}

void ForkChild()
{
    // The fallback cell was never registered in the parent, so it is passed as null and stays
    // unregistered in the child.
    STraceFrame** ppCell = (t_ppCell == &t_pFallbackCell) ? nullptr : t_ppCell;
    GetThreadRegistry().OnForkChild(static_cast<uint32_t>(syscall(SYS_gettid)), ppCell);
}

} // namespace

CThreadRegistry::CThreadRegistry() = default;

void CThreadRegistry::Register(uint32_t dwThreadID, STraceFrame** ppCell)
{
    Lock();
    try {
        auto [it, bInserted] = m_entries.try_emplace(dwThreadID, ppCell);
        // The id already had an entry. A different cell there belongs to an ended thread; the same
        // cell needs no change.
        if (!bInserted && it->second != ppCell) {
            FreeOrRetire(m_retiredCells, it->second);
            it->second = ppCell;
        }
    } catch (...) {
        // No memory: the thread stays unregistered.
    }
    Unlock();
}

void CThreadRegistry::Unregister(uint32_t dwThreadID, STraceFrame** ppCell)
{
    Lock();
    auto it = m_entries.find(dwThreadID);
    // The id may be missing or belong to another cell by now, so the entry is then searched by
    // cell. Another thread's entry is never erased, and the cell is released even if no entry is
    // found.
    if (it == m_entries.end() || it->second != ppCell) {
        for (it = m_entries.begin(); it != m_entries.end() && it->second != ppCell; ++it) {
        }
    }
    if (it != m_entries.end())
        m_entries.erase(it);
    FreeOrRetire(m_retiredCells, ppCell);
    Unlock();
}

void CThreadRegistry::OnForkChild(uint32_t dwThreadID, STraceFrame** ppCell)
{
    // ForkPrepare took the lock before the fork, so the map was copied between changes, not in the
    // middle of one.
    m_mutex.ReinitialiseAfterFork();
    // The other threads' cells stay allocated: their frames were copied too.
    m_entries.clear();
    if (ppCell == nullptr)
        return;
    try {
        m_entries[dwThreadID] = ppCell;
    } catch (...) {
    }
}

CThreadRegistry& GetThreadRegistry()
{
    // Never destroyed: threads may still register or report during exit.
    static CThreadRegistry* const s_pRegistry = [] {
        CThreadRegistry* pRegistry = new CThreadRegistry();
        pthread_atfork(ForkPrepare, ForkParent, ForkChild);
        return pRegistry;
    }();
    return *s_pRegistry;
}

STraceFrame** GetCurrentThreadCell()
{
    return t_ppCell;
}

extern "C" STraceFrame** GetAllocExVarsStorage(void)
{
    if (t_ppCell != nullptr)
        return t_ppCell;
    STraceFrame** ppCell = new (std::nothrow) STraceFrame*(nullptr);
    if (ppCell == nullptr) {
        // Remembered like a real cell, so later calls return it without trying to allocate again.
        t_ppCell = &t_pFallbackCell;
        return t_ppCell;
    }
    t_ppCell = ppCell;
    GetThreadRegistry().Register(PlatformGetCurrentThreadId(), ppCell);
    return ppCell;
}

extern "C" void FreeThreadExVarsStorage(void)
{
    STraceFrame** ppCell = t_ppCell;
    if (ppCell == nullptr)
        return;
    // Cleared first, so the thread no longer reaches a cell that may be deleted; a later
    // GetAllocExVarsStorage starts a new one.
    t_ppCell = nullptr;
    if (ppCell == &t_pFallbackCell)
        return;
    GetThreadRegistry().Unregister(PlatformGetCurrentThreadId(), ppCell);
}
