#pragma once
// The session cookies ("usid") of users logged in through the web pages:
// made at login, resolved by later requests and WebSocket logins while in
// use, forgotten at logout or after kCookieLifetime without use (by a
// clean-up task on the relay core's scheduler).
#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "core/MutualExclusion.h"
#include "core/ScheduledTaskMethod.h"

class IScheduler;

class CUserSessionCookiesMap {
public:
    // The current UTC time in microseconds since 1601.
    using NowSource = uint64_t (*)();

    static constexpr int64_t kCookieLifetime = 600000000;
    static constexpr int64_t kCleanupPeriod = 60000000;
    static constexpr int kCookieBytes = 10;

    CUserSessionCookiesMap();
    ~CUserSessionCookiesMap();
    CUserSessionCookiesMap(const CUserSessionCookiesMap&) = delete;
    CUserSessionCookiesMap& operator=(const CUserSessionCookiesMap&) = delete;

    // GetSystemTimeMicroseconds by default; null restores it.
    void SetNowSource(NowSource pSource);

    // False only when no random bytes can be had.
    bool CreateCookie(std::string& cookie, const std::wstring& userName);
    // A cookie in use gives its user and is used again now; a stale one is
    // forgotten.
    bool ResolveCookie(const std::string& cookie, std::wstring& userName);
    void RemoveCookie(const std::string& cookie);
    int GetCount();

    // The "cookies cleanup" task, every kCleanupPeriod on that scheduler.
    bool ScheduleCleanup(IScheduler* pScheduler);
    void CancelCleanup(IScheduler* pScheduler);

private:
    struct SEntry {
        uint64_t qwLastUse = 0;
        std::wstring userName;
    };

    uint64_t Now() const;
    void RunCleanup(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);

    std::atomic<NowSource> m_pNow{nullptr};
    CMutualExclusion m_csMap;
    std::map<std::string, SEntry> m_mapCookies;
    CScheduledTaskMethod<CUserSessionCookiesMap> m_taskCleanup;
    IScheduler* m_pScheduler = nullptr;  // counted while the task is scheduled
};
