// curl logs in through the fake relay core's login page, which asks with
// BuildHttpUnauthorizedReply and checks Basic or Digest credentials, and
// answers with the session cookie.
#include <gtest/gtest.h>

#include <string>

#include "messaging/web/HttpAuthorization.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/RunTool.h"
#include "testing/fake_relay/messaging/FakeWebRelay.h"
#include "testing/fake_relay/messaging/WebLinkServer.h"

namespace {

class Interop_curl_auth : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_TOOL("curl");
        ASSERT_TRUE(m_server.IsListening());
    }
    SToolResult Curl(const std::string& arguments)
    {
        return RunTool("timeout 20 curl -s -i --max-time 10 " + arguments + " http://127.0.0.1:" +
                           std::to_string(m_server.GetPort()) + "/login 2>&1",
                       "");
    }
    // The cookie of the last Set-Cookie line, checked against the table.
    void ExpectSessionCookie(const std::string& output)
    {
        const std::string marker = "Set-Cookie: usid=";
        const size_t at = output.rfind(marker);
        ASSERT_NE(at, std::string::npos) << output;
        const size_t end = output.find("; Path=/\r\n", at);
        ASSERT_NE(end, std::string::npos) << output;
        const std::string cookie = output.substr(at + marker.size(), end - at - marker.size());
        EXPECT_EQ(cookie.size(), 16u);
        std::wstring user;
        EXPECT_TRUE(m_relay.Cookies().ResolveCookie(cookie, user));
        EXPECT_EQ(user, L"operator");
    }

    CFakeWebRelay m_relay;
    CCapturingXMLLogger m_logger{3};
    CWebLinkServer m_server{&m_relay, &m_logger};
};

}  // namespace

TEST_F(Interop_curl_auth, DigestLogsInAfterTheChallenge)
{
    m_relay.SetWebLogin(L"operator", "secret", HttpAuthDigest);
    const SToolResult good = Curl("--digest -u operator:secret");
    EXPECT_EQ(good.exitCode, 0) << good.output;
    EXPECT_EQ(good.output.find("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"Corvane\",qop=\"auth\","
                               "nonce=\""),
              0u)
        << good.output;
    EXPECT_NE(good.output.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << good.output;
    EXPECT_NE(good.output.find("Welcome operator\n"), std::string::npos) << good.output;
    ExpectSessionCookie(good.output);
    const SToolResult bad = Curl("--digest -u operator:wrong");
    EXPECT_EQ(bad.output.find("HTTP/1.1 200"), std::string::npos) << bad.output;
    EXPECT_EQ(m_relay.Cookies().GetCount(), 1);
}

TEST_F(Interop_curl_auth, BasicLogsInAndNoCredentialsAreAskedFor)
{
    m_relay.SetWebLogin(L"operator", "secret", HttpAuthBasic);
    const SToolResult none = Curl("");
    EXPECT_EQ(none.output.find("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"Corvane\"\r\n"
                               "Content-Type: text/html\r\n"),
              0u)
        << none.output;
    const SToolResult good = Curl("-u operator:secret");
    EXPECT_EQ(good.output.find("HTTP/1.1 200 OK\r\n"), 0u) << good.output;
    ExpectSessionCookie(good.output);
    const SToolResult bad = Curl("-u operator:secret2");
    EXPECT_EQ(bad.output.find("HTTP/1.1 401 Unauthorized\r\n"), 0u) << bad.output;
    // Logout clears the browser's cookie and forgets it here.
    const size_t at = good.output.find("usid=") + 5;
    const std::string cookie = good.output.substr(at, 16);
    const SToolResult logout = RunTool("timeout 20 curl -s -i --max-time 10 -b usid=" + cookie + " http://127.0.0.1:" +
                                           std::to_string(m_server.GetPort()) + "/logout 2>&1",
                                       "");
    EXPECT_NE(logout.output.find("\r\nSet-Cookie: usid=; Path=/\r\n"), std::string::npos) << logout.output;
    std::wstring user;
    EXPECT_FALSE(m_relay.Cookies().ResolveCookie(cookie, user));
}
