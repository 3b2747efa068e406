#pragma once
// Password guessing: failed logins counted per source address and per user
// name. After kFreeFailures failures within kWindow of each other, that
// address or name is locked for kFirstLock, twice as long after each further
// failure, at most kLongestLock. While locked, every attempt is refused
// unchecked, a right password too, so a lock cannot tell that a guess was
// right. Each table holds at most kMaxEntries; entries idle for kWindow
// after their last failure and lock are forgotten.
#include <cstdint>
#include <map>
#include <string>

#include "core/MutualExclusion.h"

class CLoginAttemptLimiter {
public:
    // Monotonic microseconds.
    using NowSource = int64_t (*)();

    static constexpr int kFreeFailures = 5;
    static constexpr int64_t kWindow = 60000000;
    static constexpr int64_t kFirstLock = 4000000;
    static constexpr int64_t kLongestLock = 60000000;
    static constexpr size_t kMaxEntries = 4096;
    // Longer user names share the entry of their first characters.
    static constexpr size_t kMaxNameLength = 128;

    // A lock that a failure started: microseconds, 0 for none.
    struct SNewLocks {
        int64_t llAddress = 0;
        int64_t llUser = 0;
    };

    CLoginAttemptLimiter() = default;
    CLoginAttemptLimiter(const CLoginAttemptLimiter&) = delete;
    CLoginAttemptLimiter& operator=(const CLoginAttemptLimiter&) = delete;

    // The raw clock by default; null restores it.
    void SetNowSource(NowSource pSource);

    // Whether attempts from the address or for the user are refused now.
    // An empty address or name is not counted.
    bool IsLocked(const std::string& address, const std::wstring& userName);
    SNewLocks CountFailure(const std::string& address, const std::wstring& userName);
    size_t GetEntriesCount();

private:
    struct SEntry {
        int failures = 0;
        int64_t llLastFailure = 0;
        int64_t llLockedUntil = 0;
    };
    template <class TKey>
    using Table = std::map<TKey, SEntry>;

    int64_t Now() const;
    template <class TKey>
    static bool IsLockedIn(const Table<TKey>& table, const TKey& key, int64_t llNow);
    template <class TKey>
    static int64_t CountIn(Table<TKey>& table, const TKey& key, int64_t llNow);
    template <class TKey>
    static void MakeRoom(Table<TKey>& table, int64_t llNow);

    NowSource m_pNow = nullptr;  // under the lock
    CMutualExclusion m_lock;
    Table<std::string> m_addresses;
    Table<std::wstring> m_users;
};
