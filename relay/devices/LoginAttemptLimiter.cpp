/*
 * Counts failed logins in one table by address and another by user name, and works out how long
 * each key is locked. IsLocked only reads the tables; CountFailure alone adds entries and makes
 * room for them. Both take the same lock and read the time once, so address and name are judged at
 * the same moment. A successful login is not reported here: a count ends by idling or by losing
 * its entry.
 */
#include "relay/devices/LoginAttemptLimiter.h"

#include <algorithm>

#include "core/MutualExclusionLock.h"
#include "core/RawTime.h"

namespace {

// Forgotten once idle for a window after its last failure and its lock.
bool IsIdleAttemptEntry(int64_t llLastFailure, int64_t llLockedUntil, int64_t llNow)
{
    // A failure at second 100 with a lock until 104 is forgotten after second 164, not after 160.
    return llNow - std::max(llLastFailure, llLockedUntil) > CLoginAttemptLimiter::kWindow;
}

std::wstring AttemptNameKey(const std::wstring& userName)
{
    // IsLocked and CountFailure must cut the name in the same way, or a lock set for a long name
    // would not be found again.
    return userName.substr(0, CLoginAttemptLimiter::kMaxNameLength);
}

}  // namespace

void CLoginAttemptLimiter::SetNowSource(NowSource pSource)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_pNow = pSource;
}

int64_t CLoginAttemptLimiter::Now() const
{
    // The caller holds the lock, since m_pNow may be replaced at any time.
    return m_pNow != nullptr ? m_pNow() : RawTimeToMicroseconds(GetRawTime());
}

bool CLoginAttemptLimiter::IsLocked(const std::string& address, const std::wstring& userName)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    const int64_t llNow = Now();
    return (!address.empty() && IsLockedIn(m_addresses, address, llNow)) ||
           (!userName.empty() && IsLockedIn(m_users, AttemptNameKey(userName), llNow));
}

CLoginAttemptLimiter::SNewLocks CLoginAttemptLimiter::CountFailure(const std::string& address,
                                                                   const std::wstring& userName)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    const int64_t llNow = Now();
    SNewLocks locks;
    if (!address.empty())
        locks.llAddress = CountIn(m_addresses, address, llNow);
    if (!userName.empty())
        locks.llUser = CountIn(m_users, AttemptNameKey(userName), llNow);
    return locks;
}

size_t CLoginAttemptLimiter::GetEntriesCount()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_addresses.size() + m_users.size();
}

template <class TKey>
bool CLoginAttemptLimiter::IsLockedIn(const Table<TKey>& table, const TKey& key, int64_t llNow)
{
    const auto it = table.find(key);
    return it != table.end() && llNow < it->second.llLockedUntil;
}

template <class TKey>
int64_t CLoginAttemptLimiter::CountIn(Table<TKey>& table, const TKey& key, int64_t llNow)
{
    auto it = table.find(key);
    if (it == table.end()) {
        // Room is made before the insertion, so a table of 4096 entries drops to 4095 or fewer and
        // never grows past the limit.
        MakeRoom(table, llNow);
        it = table.emplace(key, SEntry()).first;
    }
    SEntry& entry = it->second;
    // Failures further apart than the window do not add up: the count starts again from zero.
    if (IsIdleAttemptEntry(entry.llLastFailure, entry.llLockedUntil, llNow))
        entry = SEntry();
    entry.llLastFailure = llNow;
    if (++entry.failures < kFreeFailures)
        return 0;
    // The fifth failure locks for 4 seconds, the next ones for 8, 16 and 32; the ninth would give
    // 64 and is cut to 60. The bound of 6 keeps the shift from overflowing as failures go on.
    const int doublings = std::min(entry.failures - kFreeFailures, 6);
    const int64_t llLock = std::min(kFirstLock << doublings, kLongestLock);
    entry.llLockedUntil = llNow + llLock;
    return llLock;
}

template <class TKey>
void CLoginAttemptLimiter::MakeRoom(Table<TKey>& table, int64_t llNow)
{
    if (table.size() < kMaxEntries)
        return;
    std::erase_if(table, [&](const auto& item) {
        return IsIdleAttemptEntry(item.second.llLastFailure, item.second.llLockedUntil, llNow);
    });
    if (table.size() < kMaxEntries)
        return;
    // All in use: the one whose last failure is oldest goes.
    const auto oldest = std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
        return a.second.llLastFailure < b.second.llLastFailure;
    });
    // The table is full at this point, so the search has found a real entry to erase.
    table.erase(oldest);
}
