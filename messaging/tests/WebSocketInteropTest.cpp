// Real WebSocket clients against accepted links on loopback: node with the
// npm package "ws" and Debian's python3-websockets, both asking for the
// subprotocol "cvn". One session runs the handshake, cookie logins (good
// and stale), frames of every size class both ways, a ping and a clean
// close; then the upgrades that must be refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "testing/CapturingXMLLogger.h"
#include "testing/RunTool.h"
#include "testing/fake_relay/messaging/FakeWebRelay.h"
#include "testing/fake_relay/messaging/WebLinkServer.h"

namespace {

// The trailing slash matters: both fixtures append client.js or client.py directly.
const std::string kScripts = std::string(CORVANE_SOURCE_DIR) + "/messaging/tests/websocket/";

// Splits at '\n'. A final newline adds no empty line, so "a\nb\n" gives {a, b}, but a blank line
// in the middle is kept: "a\n\nb" gives {a, "", b}. Empty text gives no lines.
std::vector<std::string> ClientLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        // The unfinished last piece is already stored. Going on would set the position to npos +
        // 1, which wraps to 0, and the text would be split again without end.
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return lines;
}

// Skips, or fails in CI, when the client cannot run here.
#define REQUIRE_CLIENT(ready, what)                                           \
    do {                                                                      \
        if (!(ready)) {                                                       \
            if (std::getenv("CI") != nullptr)                                 \
                FAIL() << what << " is not installed";                        \
            GTEST_SKIP() << what << " is not installed; test skipped";        \
        }                                                                     \
    } while (0)

// Holds both checks, while a derived fixture supplies the command of one client library. Each test
// gets a fresh fixture, so the relay's call counts and the logger's lines start from nothing.
class WebSocketClients : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The offset is static and outlives the fixture. It is cleared before and after each test,
        // so one that stops halfway cannot age the cookies of the next.
        CFakeWebRelay::SetCookieClockOffset(0);
        // The edges of the three length encodings: 125 is the last that fits the second header
        // byte, 126 and 65535 bound the 16-bit form, 65536 is the first to need 64 bits.
        m_relay.SetMonitorStartFrames({125, 126, 65535, 65536});
        ASSERT_TRUE(m_server.IsListening());
    }
    void TearDown() override { CFakeWebRelay::SetCookieClockOffset(0); }

    // The client's lines; every run is bounded by timeout(1).
    virtual std::string Client() = 0;
    std::vector<std::string> Run(const std::string& arguments)
    {
        // The line goes through a shell, and stderr is merged so that a client's error shows in
        // the failure message. A stray warning therefore becomes a line too and breaks the exact
        // comparison.
        const SToolResult result = RunTool("timeout 40 " + Client() + " ws://127.0.0.1:" +
                                               std::to_string(m_server.GetPort()) + "/websocket " + arguments + " 2>&1",
                                           "");
        // EXPECT rather than ASSERT, because ASSERT can only return from a void function.
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return ClientLines(result.output);
    }

    void CheckSession()
    {
        // The stale cookie is ten minutes old when the good one is made.
        std::string stale;
        std::string cookie;
        ASSERT_TRUE(m_relay.Cookies().CreateCookie(stale, L"operator"));
        // The offset stays in force while the client runs, so the server judges both cookies by
        // the later clock.
        CFakeWebRelay::SetCookieClockOffset(CUserSessionCookiesMap::kCookieLifetime);
        ASSERT_TRUE(m_relay.Cookies().CreateCookie(cookie, L"operator"));
        const std::vector<std::string> expected{
            "protocol cvn",          "message Welcome operator", "message Fill 125",
            "message Fill 126",      "message Fill 65535",       "message Fill 65536",
            "message Welcome operator", "message Welcome operator", "message Welcome operator",
            "message Cookie-Rejected", "pong cvn-ping",           "close 1000",
        };
        EXPECT_EQ(Run("session " + cookie + " " + stale), expected);
        // Four accepted logins, each answered by a Welcome, and the rejected one. Only one of them
        // starts the monitor, which is why the Fill frames come once.
        EXPECT_EQ(m_relay.CountCalls("HandleCookieMonitorIdentification"), 5);
        EXPECT_EQ(m_relay.CountCalls("StartWebSocketMonitor"), 1);
        EXPECT_EQ(m_logger.Count("HTTP Protocol Upgrade to WebSocket"), 1);
    }

    void CheckRefusals()
    {
        EXPECT_EQ(Run("refuse chat -"), std::vector<std::string>{"refused 400"});
        EXPECT_EQ(Run("refuse cvn http://evil.example"), std::vector<std::string>{"refused 403"});
        // The port is part of an origin and is known only at run time, so it is read from the
        // server.
        EXPECT_EQ(Run("refuse cvn http://127.0.0.1:" + std::to_string(m_server.GetPort())),
                  std::vector<std::string>{"open"});
        EXPECT_EQ(Run("refuse cvn null"), std::vector<std::string>{"open"});
    }

    // The server keeps pointers to the relay and the logger, so it is declared last and destroyed
    // first.
    CFakeWebRelay m_relay;
    CCapturingXMLLogger m_logger{2};
    CWebLinkServer m_server{&m_relay, &m_logger};
};

class Interop_node : public WebSocketClients {
protected:
    void SetUp() override
    {
        REQUIRE_TOOL("node");
        // FAIL and GTEST_SKIP both return from this function, so the base SetUp is not reached and
        // the test body does not run.
        REQUIRE_CLIENT(access(CORVANE_NODE_MODULES "/ws/package.json", R_OK) == 0, "the npm package ws");
        WebSocketClients::SetUp();
    }
    // Run puts timeout in front, which would take a bare NODE_PATH=... for the program's name; env
    // makes the assignment valid there.
    std::string Client() override { return "env NODE_PATH=" CORVANE_NODE_MODULES " node " + kScripts + "client.js"; }
};

class Interop_websockets : public WebSocketClients {
protected:
    void SetUp() override
    {
        // Probes with the same interpreter path that Client uses, since another python3 on the
        // PATH may have other modules.
        REQUIRE_CLIENT(RunTool("timeout 20 /usr/bin/python3 -c 'import websockets' 2>&1", "").exitCode == 0,
                       "python3-websockets");
        WebSocketClients::SetUp();
    }
    std::string Client() override { return "/usr/bin/python3 " + kScripts + "client.py"; }
};

}  // namespace

TEST_F(Interop_node, ASessionWithCookieLoginsFramesPingAndClose)
{
    CheckSession();
}

TEST_F(Interop_node, UpgradesForAnotherSubprotocolOrAForeignOriginAreRefused)
{
    CheckRefusals();
}

// Both scripts have to print identical lines, as CheckSession compares one list for either
// library.
TEST_F(Interop_websockets, ASessionWithCookieLoginsFramesPingAndClose)
{
    CheckSession();
}

TEST_F(Interop_websockets, UpgradesForAnotherSubprotocolOrAForeignOriginAreRefused)
{
    CheckRefusals();
}

#undef REQUIRE_CLIENT
