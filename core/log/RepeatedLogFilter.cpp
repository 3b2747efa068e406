/*
 * Keeps the noted key pairs in a locked set and mirrors whether it holds any in an atomic flag, so
 * forgetting takes no lock while nothing is noted.
 */
#include "core/log/RepeatedLogFilter.h"

#include "core/MutualExclusionLock.h"

bool CRepeatedLogFilter::Note(uint64_t qwKey, uint64_t qwKind)
{
    const std::pair<uint64_t, uint64_t> key(qwKey, qwKind);
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (m_keys.count(key) != 0)
        return false;
    // With a bound of 4096, the 4097th distinct key empties the set and is then stored alone.
    if (m_keys.size() >= m_maxKeys)
        m_keys.clear();
    m_keys.insert(key);
    m_bAny = true;
    return true;
}

void CRepeatedLogFilter::Forget(uint64_t qwKey, uint64_t qwKind)
{
    if (!m_bAny.load())
        return;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_keys.erase({qwKey, qwKind});
    m_bAny = !m_keys.empty();
}

void CRepeatedLogFilter::ForgetAll()
{
    if (!m_bAny.exchange(false))
        return;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_keys.clear();
}
