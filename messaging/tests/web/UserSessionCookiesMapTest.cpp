// Session cookies on an injected clock and a scheduler on the stepping raw
// clock: lifetime since last use, the clean-up run, the cookie's form and
// logout.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>

#include "core/AutoDeleteObject.h"
#include "core/Scheduler.h"
#include "messaging/web/UserSessionCookiesMap.h"
#include "testing/SteppingRawClock.h"

namespace {

std::atomic<uint64_t> g_qwNow{13000000000000000ULL};

uint64_t TestNow()
{
    return g_qwNow.load();
}

class UserSessionCookies : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
        m_pScheduler->AddRef();
        m_cookies.SetNowSource(&TestNow);
    }
    void TearDown() override
    {
        m_cookies.CancelCleanup(m_pScheduler);
        m_pScheduler->Release();
    }
    // Both clocks move together, as the system's do.
    void Advance(int64_t llMicroseconds)
    {
        g_qwNow += static_cast<uint64_t>(llMicroseconds);
        m_clock.Advance(llMicroseconds);
        m_pScheduler->Poll();
    }

    CSteppingRawClock m_clock;  // before the scheduler, whose stopwatch reads it
    CScheduler* m_pScheduler = nullptr;
    CUserSessionCookiesMap m_cookies;
};

}  // namespace

TEST_F(UserSessionCookies, UseWithinTenMinutesRefreshesAndTenMinutesOfSilenceEndsIt)
{
    std::string cookie;
    ASSERT_TRUE(m_cookies.CreateCookie(cookie, L"operator"));
    std::wstring user;
    g_qwNow += 599000000;
    ASSERT_TRUE(m_cookies.ResolveCookie(cookie, user));
    EXPECT_EQ(user, L"operator");
    // Refreshed: 599 s after that use it is still good.
    g_qwNow += 599000000;
    EXPECT_TRUE(m_cookies.ResolveCookie(cookie, user));
    g_qwNow += 600000000;
    user.clear();
    EXPECT_FALSE(m_cookies.ResolveCookie(cookie, user));
    EXPECT_EQ(user, L"");
    EXPECT_EQ(m_cookies.GetCount(), 0);
    // Gone, not just stale: rewinding the clock does not bring it back.
    g_qwNow -= 600000000;
    EXPECT_FALSE(m_cookies.ResolveCookie(cookie, user));
}

TEST_F(UserSessionCookies, TheCleanUpForgetsCookiesUnusedForTenMinutes)
{
    ASSERT_TRUE(m_cookies.ScheduleCleanup(m_pScheduler));
    std::string old;
    std::string used;
    ASSERT_TRUE(m_cookies.CreateCookie(old, L"a"));
    ASSERT_TRUE(m_cookies.CreateCookie(used, L"b"));
    std::wstring user;
    for (int iMinute = 1; iMinute <= 9; ++iMinute) {
        Advance(CUserSessionCookiesMap::kCleanupPeriod);
        EXPECT_EQ(m_cookies.GetCount(), 2) << iMinute;
    }
    ASSERT_TRUE(m_cookies.ResolveCookie(used, user));
    // The run at 600 s after creation.
    Advance(CUserSessionCookiesMap::kCleanupPeriod);
    EXPECT_EQ(m_cookies.GetCount(), 1);
    EXPECT_TRUE(m_cookies.ResolveCookie(used, user));
    EXPECT_EQ(user, L"b");
    // Re-armed: the next runs go on.
    for (int i = 0; i < 10; ++i)
        Advance(CUserSessionCookiesMap::kCleanupPeriod);
    EXPECT_EQ(m_cookies.GetCount(), 0);
    m_cookies.CancelCleanup(m_pScheduler);
    EXPECT_EQ(m_pScheduler->GetQueueLength() - m_pScheduler->GetNumInvalidItems(), 0);
}

TEST_F(UserSessionCookies, CookiesAreTenRandomBytesInBase64)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string cookie;
        ASSERT_TRUE(m_cookies.CreateCookie(cookie, L"u"));
        ASSERT_EQ(cookie.size(), 16u) << cookie;
        EXPECT_EQ(cookie.substr(14), "==") << cookie;
        EXPECT_EQ(cookie.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        seen.insert(cookie);
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(m_cookies.GetCount(), 200);
}

TEST_F(UserSessionCookies, ACookieRemovedAtLogoutNoLongerResolves)
{
    std::string cookie;
    std::string other;
    ASSERT_TRUE(m_cookies.CreateCookie(cookie, L"operator"));
    ASSERT_TRUE(m_cookies.CreateCookie(other, L"operator"));
    m_cookies.RemoveCookie(cookie);
    m_cookies.RemoveCookie("not a cookie");
    std::wstring user;
    EXPECT_FALSE(m_cookies.ResolveCookie(cookie, user));
    EXPECT_TRUE(m_cookies.ResolveCookie(other, user));
}
