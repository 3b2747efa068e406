#pragma once
// The registry of threads that have a trace cell, ordered by thread id. It
// lives as long as the process, so creating and destroying it can never race
// with a registration or a report; "no registry" is an empty one.
#include <cstdint>
#include <map>
#include <vector>

#include "platform/Mutex.h"

struct STraceFrame;

class CThreadRegistry {
public:
    CThreadRegistry();
    CThreadRegistry(const CThreadRegistry&) = delete;
    CThreadRegistry& operator=(const CThreadRegistry&) = delete;

    // Records the cell under the thread id. An entry left behind by an ended
    // thread whose id was reused is replaced and its cell freed.
    void Register(uint32_t dwThreadID, STraceFrame** ppCell);
    // Removes the cell's entry and frees the cell; a cell whose thread still
    // has a frame open is kept (that frame writes to it when it closes).
    void Unregister(uint32_t dwThreadID, STraceFrame** ppCell);

    // Walkers hold the lock while they read the entries.
    void Lock() { m_mutex.Lock(); }
    void Unlock() { m_mutex.Unlock(); }
    int GetCount() const { return static_cast<int>(m_entries.size()); }
    const std::map<uint32_t, STraceFrame**>& GetEntries() const { return m_entries; }

    // After fork(): the lock starts afresh (the parent's thread held it), and
    // the child's only thread keeps its own entry; the others' threads do not
    // exist in the child.
    void OnForkChild(uint32_t dwThreadID, STraceFrame** ppCell);

private:
    // Recursive: the chain writer of a walk opens a frame, which registers a
    // thread that had none.
    CPlatformMutex m_mutex{true};
    std::map<uint32_t, STraceFrame**> m_entries;
    std::vector<STraceFrame**> m_retiredCells;
};

CThreadRegistry& GetThreadRegistry();

// The calling thread's cell, or null; never allocates.
STraceFrame** GetCurrentThreadCell();

// Reads a cell that another thread writes.
inline STraceFrame* LoadCell(STraceFrame** ppCell)
{
    return __atomic_load_n(ppCell, __ATOMIC_ACQUIRE);
}
