#pragma once
// The pending entries of a scheduler: a binary min-heap on the due time.
// Entries that are due at the same tick come out in the order they were
// scheduled, so deferred hand-offs keep their order.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/IScheduledTask.h"

enum : uint32_t {
    JOB_ENTRY_VALID = 1,
    JOB_ENTRY_REMOVED = 2,
};

struct SJobEntry {
    int64_t delay;    // microseconds, as scheduled; used again on re-arming
    int64_t dueTime;  // raw stopwatch ticks
    const char* szName;
    IScheduledTask* pTask;
    ScheduledTaskExecuteFunction pExecute;
    ScheduledTaskAbortFunction pAbort;
    uintptr_t key1;
    uintptr_t key2;
    uint32_t serial;
    uint32_t state;  // JOB_ENTRY_VALID or JOB_ENTRY_REMOVED
};

class CJobEntriesHeap {
public:
    explicit CJobEntriesHeap(int capacity = 50);

    int GetCount() const { return static_cast<int>(m_entries.size()); }
    bool IsEmpty() const { return m_entries.empty(); }
    // Entries in array order; index 0 is the first due.
    SJobEntry& operator[](int index) { return m_entries[static_cast<size_t>(index)]; }
    const SJobEntry& operator[](int index) const { return m_entries[static_cast<size_t>(index)]; }
    SJobEntry& Top() { return m_entries.front(); }

    // Returns the index where the entry landed (0 when it is now first).
    int Push(const SJobEntry& entry);
    // Takes the first entry off; the heap must not be empty.
    SJobEntry PopTop();
    // Empties the other heap into this one; its valid entries arrive in due
    // order, its removed ones are dropped.
    void MoveValidItemsFrom(CJobEntriesHeap& other);
    void Swap(CJobEntriesHeap& other) { m_entries.swap(other.m_entries); }

    // One line per valid entry in array order, as far as whole lines fit;
    // the buffer stays terminated. Returns the bytes written.
    int PrintQueue(char* buffer, int size) const;

private:
    static bool IsEarlier(const SJobEntry& a, const SJobEntry& b);
    size_t SiftUp(size_t index);
    void SiftDown(size_t index);

    std::vector<SJobEntry> m_entries;
};
