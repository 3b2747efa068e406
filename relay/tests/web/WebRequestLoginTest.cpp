// Web logins belong to the request, not to the link: a kept-alive link's
// next request without credentials is anonymous, and a logout ends the
// cookie's user on every link it logged in. Password guessing is limited per
// source address and per user name.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>

#include "core/text/DateTime.h"
#include "messaging/web/HttpAuthorization.h"
#include "messaging/web/UserSessionCookiesMap.h"
#include "relay/devices/LoginAttemptLimiter.h"
#include "relay/tests/LoginTestSupport.h"
#include "relay/tests/WebLinkTestSupport.h"

namespace web_request_login_test {

namespace {

using guest_test::CRtspClient;
using relay_test::WaitFor;
using web_link_test::Ask;
using web_link_test::FormLogin;
using web_link_test::Get;
using web_link_test::SReply;

// No name but admin's and viewer's logs in.
const std::string kTables =
    std::string(login_test::kWebUsersTables) + "<cvn:AllowUnlistedUsers>false</cvn:AllowUnlistedUsers>";

// The Authorization line of a Basic login, or of a right Digest answer
// for a GET of the target.
std::string Authorization(int iScheme, const std::string& user, const std::string& password,
                          const std::string& target = "/")
{
    SHttpAuthorization record;
    record.iScheme = iScheme;
    record.userName = user;
    record.realm = "user@127.0.0.1";
    record.uri = target;
    record.qop = "auth";
    record.nonce = MakeDigestNonce(GetSystemTimeMicroseconds());
    std::string line;
    BuildAuthorizationHeader(record, "GET", password.c_str(), line);
    return line;
}

std::string Basic(const std::string& user, const std::string& password)
{
    return Authorization(HttpAuthBasic, user, password);
}

std::atomic<int64_t> g_llNow{100000000};
int64_t SteppedNow() { return g_llNow.load(); }

class WebRequestLogin : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(login_test::LoadTables(relay, kTables));
        ASSERT_TRUE(relay->GetUserSessionCookies()->CreateCookie(cookie, L"admin"));
        relay->GetLoginAttemptLimiter().SetNowSource(&SteppedNow);
    }
    void TearDown() override { relay->GetLoginAttemptLimiter().SetNowSource(nullptr); }

    int Port() const { return relay.TcpPort(); }

    login_test::CRelay relay{{.iLogLevel = 2}};
    std::string cookie;
};

TEST_F(WebRequestLogin, ARequestWithoutCredentialsOnAKeptLinkIsAnonymous)
{
    struct SCase {
        const char* szName;
        std::string request;
        const char* szLoggedIn;
    };
    const SCase cases[] = {
        {"cookie", Get("/user_menu", "Cookie: usid=" + cookie + "\r\n"), "You are logged in as admin."},
        {"Basic", Get("/user_menu", Basic("admin", "root") + "\r\n"), "You are logged in as admin."},
        {"Digest", Get("/user_menu", Authorization(HttpAuthDigest, "admin", "root", "/user_menu") + "\r\n"),
         "You are logged in as admin."},
        {"query", Get("/user_menu?username=admin&password=root"), "You are logged in as admin."},
        {"form", FormLogin("username=admin&password=root"), "User Login Successful"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        CRtspClient link(Port());
        ASSERT_TRUE(link.IsConnected());
        const SReply logged = Ask(link, c.request);
        ASSERT_NE(logged.body.find(c.szLoggedIn), std::string::npos) << logged.head << logged.body;
        // The same link, no credentials: another user's request, as far as
        // the server can tell.
        EXPECT_EQ(Ask(link, Get("/user_menu")).iStatus, 401);
        EXPECT_EQ(Ask(link, Get("/queries/threadstacks")).iStatus, 401);
    }
}

TEST_F(WebRequestLogin, ALogoutEndsTheCookiesUserOnEveryLink)
{
    const std::string withCookie = "Cookie: usid=" + cookie + "\r\n";
    std::set<int32_t> known;
    CStickyPtr<CMessagingConnectionContext> socketContext;
    CRtspClient socket(Port());
    const SReply upgrade = Ask(socket, Get("/websocket", withCookie + web_link_test::kUpgradeHeaders));
    ASSERT_EQ(upgrade.iStatus, 101) << upgrade.head;
    ASSERT_NE(login_test::NewLink(relay, known, socketContext), nullptr);
    EXPECT_EQ(relay->GetWebUserName(socketContext.Get()), L"admin");

    CRtspClient page(Port());
    ASSERT_NE(Ask(page, Get("/user_menu", withCookie)).body.find("You are logged in as admin."), std::string::npos);

    CRtspClient other(Port());
    const SReply logout = Ask(other, Get("/userlogout", withCookie));
    EXPECT_NE(logout.body.find("<h1>Goodbye admin</h1>"), std::string::npos) << logout.body;
    EXPECT_TRUE(WaitFor([&] { return relay->GetWebUserName(socketContext.Get()).empty(); }));
    EXPECT_EQ(Ask(page, Get("/user_menu", withCookie)).iStatus, 401);
}

// A link from a loopback address of its own.
SReply AskFrom(int iPort, const char* szSource, const std::string& request)
{
    CRtspClient link(iPort, 0, szSource);
    return Ask(link, request);
}

TEST_F(WebRequestLogin, FiveFailedGuessesLockTheUserAgainstEveryLoginKindUntilTheDelayEnds)
{
    // One guess from each of five addresses: only the name adds up.
    for (const char* szSource : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"})
        ASSERT_EQ(AskFrom(Port(), szSource, Get("/", Basic("admin", "guess") + "\r\n")).iStatus, 200);
    EXPECT_EQ(relay.Logger().Count("Logins locked (user name)"), 1);
    EXPECT_EQ(relay.Logger().Count("Logins locked (remote address)"), 0);

    // The right password, by every way in and from new addresses, is
    // answered as a wrong one.
    EXPECT_EQ(AskFrom(Port(), "127.0.0.7", Get("/queries/threadstacks", Basic("admin", "root") + "\r\n")).iStatus,
              401);
    EXPECT_EQ(AskFrom(Port(), "127.0.0.8",
                      Get("/queries/threadstacks",
                          Authorization(HttpAuthDigest, "admin", "root", "/queries/threadstacks") + "\r\n"))
                  .iStatus,
              401);
    EXPECT_NE(AskFrom(Port(), "127.0.0.9", FormLogin("username=admin&password=root")).body.find("User Login Failure!"),
              std::string::npos);
    EXPECT_EQ(AskFrom(Port(), "127.0.0.10", Get("/queries/threadstacks?username=admin&password=root")).iStatus, 401);
    // Another user is not held up.
    EXPECT_NE(AskFrom(Port(), "127.0.0.7", Get("/user_menu", Basic("viewer", "secret") + "\r\n"))
                  .body.find("You are logged in as viewer."),
              std::string::npos);

    g_llNow += CLoginAttemptLimiter::kFirstLock;
    EXPECT_EQ(AskFrom(Port(), "127.0.0.7", Get("/queries/threadstacks", Basic("admin", "root") + "\r\n")).iStatus,
              200);
    // The log names the user, never a password.
    for (const std::string& line : relay.Logger().Lines())
        EXPECT_TRUE(line.find("guess") == std::string::npos && line.find("root") == std::string::npos) << line;
}

TEST_F(WebRequestLogin, FiveFailuresFromOneAddressLockItForEveryUserWithDoublingDelays)
{
    const char* kGuesser = "127.0.0.20";
    // Names no table lists guess nothing and lock nobody out.
    for (const char* szUser : {"u1", "u2", "u3", "u4", "u5", "u6"})
        ASSERT_EQ(AskFrom(Port(), kGuesser, Get("/", Basic(szUser, "x") + "\r\n")).iStatus, 200);
    EXPECT_EQ(relay.Logger().Count("Logins locked"), 0);
    // Five wrong passwords of listed users, too few for either user's lock.
    for (const char* szUser : {"admin", "viewer", "admin", "viewer", "admin"})
        ASSERT_EQ(AskFrom(Port(), kGuesser, Get("/", Basic(szUser, "x") + "\r\n")).iStatus, 200);
    EXPECT_EQ(relay.Logger().Count("Logins locked (remote address)"), 1);
    EXPECT_EQ(relay.Logger().Count("Logins locked (user name)"), 0);
    const std::string viewer = Get("/user_menu", Basic("viewer", "secret") + "\r\n");
    EXPECT_EQ(AskFrom(Port(), kGuesser, viewer).iStatus, 401);
    EXPECT_EQ(AskFrom(Port(), "127.0.0.21", viewer).iStatus, 200);

    g_llNow += CLoginAttemptLimiter::kFirstLock;
    EXPECT_EQ(AskFrom(Port(), kGuesser, viewer).iStatus, 200);
    // The next failure locks twice as long.
    ASSERT_EQ(AskFrom(Port(), kGuesser, Get("/", Basic("admin", "y") + "\r\n")).iStatus, 200);
    g_llNow += CLoginAttemptLimiter::kFirstLock;
    EXPECT_EQ(AskFrom(Port(), kGuesser, viewer).iStatus, 401);
    g_llNow += CLoginAttemptLimiter::kFirstLock;
    EXPECT_EQ(AskFrom(Port(), kGuesser, viewer).iStatus, 200);
}

}  // namespace

TEST(LoginAttemptLimiter, FailuresAddUpWithinAMinuteOfEachOtherAndTheTablesStayBounded)
{
    int64_t llNow = 0;
    static int64_t* s_pNow = nullptr;
    s_pNow = &llNow;
    CLoginAttemptLimiter limiter;
    limiter.SetNowSource([] { return *s_pNow; });
    const int64_t kSecond = 1000000;

    // Four, a quiet minute, four more: never five within a minute.
    for (int i = 0; i < 8; ++i) {
        if (i == 4)
            llNow += CLoginAttemptLimiter::kWindow + kSecond;
        EXPECT_EQ(limiter.CountFailure("10.0.0.1", L"").llAddress, 0) << i;
    }
    EXPECT_FALSE(limiter.IsLocked("10.0.0.1", L""));
    // The fifth: locked, and each failure after the lock doubles it up to a
    // minute; the minute of quiet counts from the lock's end.
    EXPECT_EQ(limiter.CountFailure("10.0.0.1", L"").llAddress, CLoginAttemptLimiter::kFirstLock);
    EXPECT_TRUE(limiter.IsLocked("10.0.0.1", L"someone"));
    EXPECT_FALSE(limiter.IsLocked("10.0.0.2", L"someone"));
    int64_t llLock = CLoginAttemptLimiter::kFirstLock;
    for (int i = 0; i < 8; ++i) {
        llNow += llLock + CLoginAttemptLimiter::kWindow;
        llLock = limiter.CountFailure("10.0.0.1", L"").llAddress;
    }
    EXPECT_EQ(llLock, CLoginAttemptLimiter::kLongestLock);

    // A flood of new addresses and names keeps each table at its cap.
    for (size_t i = 0; i < CLoginAttemptLimiter::kMaxEntries + 100; ++i)
        limiter.CountFailure("10.1." + std::to_string(i), L"user" + std::to_wstring(i));
    EXPECT_LE(limiter.GetEntriesCount(), 2 * CLoginAttemptLimiter::kMaxEntries);
    // Idle entries go when room is needed.
    llNow += CLoginAttemptLimiter::kLongestLock + CLoginAttemptLimiter::kWindow + kSecond;
    for (size_t i = 0; i < CLoginAttemptLimiter::kMaxEntries / 2; ++i)
        limiter.CountFailure("10.2." + std::to_string(i), L"other" + std::to_wstring(i));
    EXPECT_EQ(limiter.GetEntriesCount(), CLoginAttemptLimiter::kMaxEntries);
    // A long name shares the entry of its first characters.
    const std::wstring name(CLoginAttemptLimiter::kMaxNameLength, L'n');
    for (int i = 0; i < CLoginAttemptLimiter::kFreeFailures; ++i)
        limiter.CountFailure("", name + std::to_wstring(i));
    EXPECT_TRUE(limiter.IsLocked("", name + L"x"));
}

}  // namespace web_request_login_test
