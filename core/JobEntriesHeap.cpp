/*
 * Keeps scheduler entries in a vector arranged as a binary heap, so that the earliest due entry
 * sits at index 0. A push appends the entry and moves it up, a pop puts the last entry in front
 * and moves it down, and both rely on one comparison of due time and then serial. Removed entries
 * keep their place in the order and are left out when the heap is moved or printed. Nothing here
 * locks, so callers must serialise access.
 */
#include "core/JobEntriesHeap.h"

#include <algorithm>
#include <utility>

#include "core/TraceScope.h"
#include "core/text/FormatText.h"
#include "core/text/NumberText.h"

CJobEntriesHeap::CJobEntriesHeap(int capacity)
{
    m_entries.reserve(capacity > 0 ? static_cast<size_t>(capacity) : 1);
}

// With equal due times, serial 0xFFFFFFFF comes before 0, since their difference is -1 as a signed
// number. This holds while the two serials lie less than 2^31 apart.
bool CJobEntriesHeap::IsEarlier(const SJobEntry& a, const SJobEntry& b)
{
    if (a.dueTime != b.dueTime)
        return a.dueTime < b.dueTime;
    // Serials wrap: compare them as a difference.
    return static_cast<int32_t>(a.serial - b.serial) < 0;
}

// Index 4 has parent 1 and then 0. Stopping at the first parent that is not later works because
// the path above it is already ordered.
size_t CJobEntriesHeap::SiftUp(size_t index)
{
    while (index > 0) {
        const size_t parent = (index - 1) / 2;
        if (!IsEarlier(m_entries[index], m_entries[parent]))
            break;
        std::swap(m_entries[index], m_entries[parent]);
        index = parent;
    }
    return index;
}

void CJobEntriesHeap::SiftDown(size_t index)
{
    const size_t count = m_entries.size();
    for (;;) {
        const size_t left = 2 * index + 1;
        if (left >= count)
            break;
        // The earlier child must go up; raising the other one would put a later entry above its
        // sibling.
        size_t earliest = left;
        if (left + 1 < count && IsEarlier(m_entries[left + 1], m_entries[left]))
            earliest = left + 1;
        if (!IsEarlier(m_entries[earliest], m_entries[index]))
            break;
        std::swap(m_entries[index], m_entries[earliest]);
        index = earliest;
    }
}

int CJobEntriesHeap::Push(const SJobEntry& entry)
{
    // Grows by half its capacity, not by the library's factor.
    if (m_entries.size() == m_entries.capacity())
        m_entries.reserve(m_entries.capacity() + std::max<size_t>(m_entries.capacity() / 2, 1));
    m_entries.push_back(entry);
    return static_cast<int>(SiftUp(m_entries.size() - 1));
}

SJobEntry CJobEntriesHeap::PopTop()
{
    // With a single entry, front and back are the same, and nothing is left to sift.
    SJobEntry top = m_entries.front();
    m_entries.front() = m_entries.back();
    m_entries.pop_back();
    if (!m_entries.empty())
        SiftDown(0);
    return top;
}

void CJobEntriesHeap::MoveValidItemsFrom(CJobEntriesHeap& other)
{
    CTraceScope scope("JEH::MVIF");
    // Arriving in due order, each push stays where it lands.
    while (!other.IsEmpty()) {
        const SJobEntry entry = other.PopTop();
        if (entry.state == JOB_ENTRY_VALID)
            Push(entry);
    }
}

int CJobEntriesHeap::PrintQueue(char* buffer, int size) const
{
    CTraceScope scope("JEH::PQ");
    if (buffer == nullptr || size <= 0)
        return 0;
    buffer[0] = '\0';
    int length = 0;
    for (const SJobEntry& entry : m_entries) {
        if (entry.state != JOB_ENTRY_VALID)
            continue;
        char delayText[30];
        int delayLength;
        // From 5 seconds on, whole seconds are passed: 5900000 gives 5, while 1500000 prints as
        // 1.500 seconds.
        if (entry.delay >= 5000000)
            delayLength = FormatDurationText(entry.delay / 1000000, delayText, sizeof(delayText));
        else
            delayLength = FormatText(delayText, sizeof(delayText), "%.3f seconds",
                                     static_cast<double>(entry.delay) / 1000000.0);
        if (delayLength <= 0)
            break;
        const int lineLength = FormatText(buffer + length, static_cast<size_t>(size - length),
                                          "[%d] %s: %s [rt=%lld]\r\n", static_cast<int>(entry.serial),
                                          entry.szName != nullptr ? entry.szName : "", delayText,
                                          static_cast<long long>(entry.dueTime));
        if (lineLength < 0) {
            // Only whole lines: drop the cut one.
            buffer[length] = '\0';
            break;
        }
        length += lineLength;
    }
    return length;
}
