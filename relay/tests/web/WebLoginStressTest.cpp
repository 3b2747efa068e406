// Web logins on many links at once: a logout amid cookie logins leaves no
// link with the user, and guesses from several threads lock the user.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "messaging/web/UserSessionCookiesMap.h"
#include "relay/tests/LoginTestSupport.h"
#include "relay/tests/WebLinkTestSupport.h"

namespace web_login_stress_test {

using guest_test::CRtspClient;
using relay_test::WaitFor;
using web_link_test::Ask;
using web_link_test::Get;

namespace {

#ifdef CORVANE_TSAN_BUILD
constexpr int kRounds = 3;
#else
// Each round opens kLinks + 1 links and as many threads, so the count sets how many orders of
// login and logout get a try.
constexpr int kRounds = 8;
#endif
constexpr int kLinks = 6;

bool AnyLinkHolds(login_test::CRelay& relay, const std::wstring& userName)
{
    // The loop walks a list built from the connection set, not the set itself, since links may
    // come and go meanwhile.
    CMessagingContextsVector snapshot(*relay->GetConnectionsSet());
    for (CMessagingConnectionContext* pContext : snapshot.Contexts())
        if (relay->GetWebUserName(pContext) == userName)
            return true;
    return false;
}

}  // namespace

TEST(WebLoginStress, ALogoutAmidCookieLoginsOnManyLinksLeavesNoneWithTheUser)
{
    login_test::CRelay relay;
    ASSERT_TRUE(login_test::LoadTables(relay, login_test::kWebUsersTables));
    for (int r = 0; r < kRounds; ++r) {
        SCOPED_TRACE(r);
        std::string cookie;
        // The logout ends the cookie, so each round needs a fresh one.
        ASSERT_TRUE(relay->GetUserSessionCookies()->CreateCookie(cookie, L"admin"));
        const std::string withCookie = "Cookie: usid=" + cookie + "\r\n";
        std::vector<std::unique_ptr<CRtspClient>> sockets;
        // The links are opened before any thread starts, so the threads race with their requests
        // alone. They also outlive the threads: a link closed early would drop out of the check at
        // the round's end.
        for (int i = 0; i < kLinks; ++i)
            sockets.push_back(std::make_unique<CRtspClient>(relay.TcpPort()));
        // One slot per thread, sized up front, so the threads write without a lock; the last slot
        // is the logout's.
        std::vector<int> statuses(kLinks + 1);
        std::vector<std::thread> threads;
        for (int i = 0; i < kLinks; ++i)
            threads.emplace_back([&, i] {
                statuses[i] = Ask(*sockets[i], Get("/websocket", withCookie + web_link_test::kUpgradeHeaders)).iStatus;
            });
        threads.emplace_back([&] {
            CRtspClient link(relay.TcpPort());
            statuses[kLinks] = Ask(link, Get("/userlogout", withCookie)).iStatus;
        });
        for (std::thread& thread : threads)
            thread.join();
        // An upgrade is answered 101 whether it came before or after the logout; only the user on
        // the link may differ.
        for (int i = 0; i < kLinks; ++i)
            EXPECT_EQ(statuses[i], 101) << i;
        EXPECT_EQ(statuses[kLinks], 200);
        // Upgraded links keep their user for good: none may hold it now.
        EXPECT_TRUE(WaitFor([&] { return !AnyLinkHolds(relay, L"admin"); }));
    }
}

TEST(WebLoginStress, GuessesFromSeveralLinksAtOnceLockTheUser)
{
    login_test::CRelay relay{{.iLogLevel = 2}};
    ASSERT_TRUE(login_test::LoadTables(relay, login_test::kWebUsersTables));
    std::vector<std::thread> threads;
    for (int i = 0; i < kLinks; ++i)
        threads.emplace_back([&] {
            CRtspClient link(relay.TcpPort());
            for (int r = 0; r < 2; ++r)
                Ask(link, Get("/", "Authorization: Basic YWRtaW46Z3Vlc3M=\r\n"));  // admin:guess
        });
    for (std::thread& thread : threads)
        thread.join();
    // Six links with two guesses each make 12 failures for admin, well over the five that lock a
    // name, however the threads interleave.
    EXPECT_GE(relay.Logger().Count("Logins locked (user name)"), 1);
}

}  // namespace web_login_stress_test
