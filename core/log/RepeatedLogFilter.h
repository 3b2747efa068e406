#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>

#include "core/MutualExclusion.h"

// Lets a condition that repeats with every packet or every second be logged
// once, until the state behind it changes: a key is new when noted for the
// first time since it was forgotten. The set is bounded; past the bound it
// starts over, so a flood of keys logs again rather than grows.
class CRepeatedLogFilter {
public:
    explicit CRepeatedLogFilter(size_t maxKeys = 4096) : m_maxKeys(maxKeys) {}
    CRepeatedLogFilter(const CRepeatedLogFilter&) = delete;
    CRepeatedLogFilter& operator=(const CRepeatedLogFilter&) = delete;

    // True when the key was not noted since it (or everything) was forgotten.
    bool Note(uint64_t qwKey, uint64_t qwKind = 0);
    void Forget(uint64_t qwKey, uint64_t qwKind = 0);
    // Costs one atomic read while nothing is noted.
    void ForgetAll();

private:
    const size_t m_maxKeys;
    CMutualExclusion m_lock;
    std::set<std::pair<uint64_t, uint64_t>> m_keys;
    std::atomic<bool> m_bAny{false};
};
