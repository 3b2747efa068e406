/*
 * Keeps a table, guarded by m_csMap, from random cookie text to a user name and a last-use time.
 * Creating and resolving a cookie both stamp that time, so the lifetime slides with use. An
 * expired entry goes when it is next looked up or in the periodic sweep, whichever comes first.
 * The sweep is a scheduler task bound to this object, so a reference to the scheduler is held
 * until the task is cancelled, at the latest in the destructor.
 */
#include "messaging/web/UserSessionCookiesMap.h"

#include <utility>

#include "core/IScheduler.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/text/Base64.h"
#include "core/text/DateTime.h"
#include "platform/SecureRandom.h"

namespace {

// A new cookie that happens to equal one in use is drawn again: it must
// never name another user.
constexpr int kCreateAttempts = 4;

}  // namespace

CUserSessionCookiesMap::CUserSessionCookiesMap() : m_taskCleanup(this, &CUserSessionCookiesMap::RunCleanup) {}

CUserSessionCookiesMap::~CUserSessionCookiesMap()
{
    // m_taskCleanup calls back into this object, so it has to leave the scheduler before the
    // members are destroyed.
    CancelCleanup(m_pScheduler);
}

void CUserSessionCookiesMap::SetNowSource(NowSource pSource)
{
    m_pNow = pSource;
}

uint64_t CUserSessionCookiesMap::Now() const
{
    // Loaded once, so the pointer tested for null is the one called even if SetNowSource runs in
    // between.
    const NowSource pSource = m_pNow.load();
    return pSource != nullptr ? pSource() : GetSystemTimeMicroseconds();
}

bool CUserSessionCookiesMap::CreateCookie(std::string& cookie, const std::wstring& userName)
{
    CTraceScope trace("SCM::CC");
    for (int iAttempt = 0; iAttempt < kCreateAttempts; ++iAttempt) {
        uint8_t abRandom[kCookieBytes];
        if (!PlatformGetRandomBytes(abRandom, sizeof(abRandom)))
            return false;
        char szText[32] = "";
        const size_t length = Base64Encode(abRandom, sizeof(abRandom), szText, sizeof(szText));
        std::string text(szText, length);
        CMutualExclusionLock lock(m_csMap, kInfiniteWait);
        // emplace leaves an existing entry untouched and reports false, which sends the loop to a
        // new draw.
        if (m_mapCookies.emplace(text, SEntry{Now(), userName}).second) {
            cookie = std::move(text);
            return true;
        }
    }
    return false;
}

bool CUserSessionCookiesMap::ResolveCookie(const std::string& cookie, std::wstring& userName)
{
    CTraceScope trace("SCM::RC");
    CMutualExclusionLock lock(m_csMap, kInfiniteWait);
    const auto found = m_mapCookies.find(cookie);
    if (found == m_mapCookies.end())
        return false;
    const uint64_t qwNow = Now();
    // Adding to the last use, not subtracting it from now, avoids an unsigned wrap if the clock
    // was set back. A cookie last used at 1000000000 still resolves at 1599999999 and is stale at
    // 1600000000, the same limit RunCleanup applies.
    if (found->second.qwLastUse + static_cast<uint64_t>(kCookieLifetime) > qwNow) {
        userName = found->second.userName;
        found->second.qwLastUse = qwNow;
        return true;
    }
    m_mapCookies.erase(found);
    return false;
}

void CUserSessionCookiesMap::RemoveCookie(const std::string& cookie)
{
    CMutualExclusionLock lock(m_csMap, kInfiniteWait);
    m_mapCookies.erase(cookie);
}

int CUserSessionCookiesMap::GetCount()
{
    CMutualExclusionLock lock(m_csMap, kInfiniteWait);
    return static_cast<int>(m_mapCookies.size());
}

bool CUserSessionCookiesMap::ScheduleCleanup(IScheduler* pScheduler)
{
    if (pScheduler == nullptr)
        return false;
    // Drops the task and the reference of an earlier schedule first, so that calling this again
    // does not leave two of them.
    CancelCleanup(m_pScheduler);
    pScheduler->AddRef();
    m_pScheduler = pScheduler;
    return pScheduler->Schedule(kCleanupPeriod, "cookies cleanup", &m_taskCleanup, nullptr, nullptr, 0, 0);
}

void CUserSessionCookiesMap::CancelCleanup(IScheduler* pScheduler)
{
    if (pScheduler == nullptr)
        return;
    pScheduler->RemoveTask1(&m_taskCleanup, nullptr);
    // Only the scheduler counted by ScheduleCleanup is released; a different one passed in keeps
    // its count. The member is cleared in the same step, so a later cancel cannot release it
    // twice.
    if (pScheduler == m_pScheduler)
        std::exchange(m_pScheduler, nullptr)->Release();
}

void CUserSessionCookiesMap::RunCleanup(IScheduler*, uintptr_t, uintptr_t, bool* pbReschedule)
{
    CTraceScope trace("SCM::TTFEC");
    {
        CMutualExclusionLock lock(m_csMap, kInfiniteWait);
        const uint64_t qwNow = Now();
        // erase returns the entry after the removed one, so the loop advances by itself only when
        // it keeps an entry.
        for (auto it = m_mapCookies.begin(); it != m_mapCookies.end();) {
            if (it->second.qwLastUse + static_cast<uint64_t>(kCookieLifetime) <= qwNow)
                it = m_mapCookies.erase(it);
            else
                ++it;
        }
    }
    *pbReschedule = true;
}
