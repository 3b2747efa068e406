// WebSocket on an accepted link over a memory connection, with the fake
// relay core's "/websocket" upgrade and cookie login: the accept value, the
// upgrade rules, frame sizes both ways, frames cut anywhere, payloads above
// the limit, control frames, the JSON messages and the keep-alive.
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/MutualExclusionLock.h"
#include "messaging/tests/MessagingLinkTestSupport.h"
#include "messaging/tests/WebSocketTestSupport.h"
#include "messaging/web/WebSocketHandshake.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/MemoryConnection.h"
#include "testing/fake_relay/messaging/FakeWebRelay.h"
#include "testing/fake_relay/messaging/WebLinkServer.h"

namespace {

// Compared byte for byte, spaces included. The user is the one NewCookie makes its cookies for.
const std::string kWelcome = "{ \"MessageType\":\"Welcome\", \"User\":\"operator\" }";
const std::string kRejected = "{ \"MessageType\":\"Cookie-Rejected\" }";

class WebSocketLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The offset is static and so shared by all relays in the process. It is reset before and
        // after each test, so that a test which moves the clock cannot make another test's cookies
        // stale.
        CFakeWebRelay::SetCookieClockOffset(0);
        m_link->StartTcpClientProtocol(&m_relay, &m_connection, true, "", "127.0.0.5", 4000, false, &m_logger,
                                       nullptr, ConnectionFormatUnknown, false);
    }
    void TearDown() override
    {
        CFakeWebRelay::SetCookieClockOffset(0);
        m_link->ReleaseResources();
        m_relay.AbortSchedulers();
    }
    // Feeds the input and runs one pass under the main lock. The result is that of DetectProtocol,
    // which is false once a close frame has ended the link.
    bool Read(const std::string& input)
    {
        if (!input.empty())
            m_connection.AddInput(input);
        CMutualExclusionLock lock(m_link->MainLock(), kInfiniteWait);
        return m_link->DetectProtocol();
    }
    // Upgrades the link; true when the 101 came.
    bool Upgrade(const std::string& extraHeaders = "")
    {
        // The answer is taken out of the connection here, so that later reads of the output start
        // with the frames.
        Read(UpgradeRequest("/websocket", extraHeaders));
        return m_connection.TakeOutput().rfind("HTTP/1.1 101 Switching Protocols\r\n", 0) == 0;
    }
    // Made in the relay's own cookie map, the one a login on this fixture's link is checked
    // against.
    std::string NewCookie()
    {
        std::string cookie;
        EXPECT_TRUE(m_relay.Cookies().CreateCookie(cookie, L"operator"));
        return cookie;
    }
    // Empties the output as it parses it, so each call returns only what was sent since the last
    // one.
    std::vector<std::string> Payloads()
    {
        std::vector<std::string> payloads;
        for (const SServerFrame& frame : ParseServerFrames(m_connection.TakeOutput()))
            payloads.push_back(frame.payload);
        return payloads;
    }

    // The link is declared last and so destroyed first, before the relay, logger and connection it
    // was given pointers to.
    CFakeWebRelay m_relay;
    CCapturingXMLLogger m_logger{1};
    CMemoryConnection m_connection;
    LinkPtr m_link = NewLink();
};

}  // namespace

TEST(WebSocketHandshake, TheAcceptValueAndSha1AreTheStandardsOwn)
{
    // The sample key and accept value of RFC 6455.
    EXPECT_EQ(ComputeWebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(Sha1HexString("abc", 3), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    // The wide overload must give the same digest as the narrow one, so the text is not hashed as
    // raw wchar_t bytes.
    EXPECT_EQ(Sha1HexString(std::wstring(L"abc")), "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

TEST(WebSocketHandshake, OnlyAnOriginOfAnotherHttpSiteIsRefused)
{
    struct SCase {
        const char* szOrigin;
        const char* szHost;
        bool bAllowed;
    };
    const SCase cases[] = {
        {"", "127.0.0.1:8080", true},
        {"null", "127.0.0.1:8080", true},
        {"file://", "127.0.0.1:8080", true},
        {"capacitor://localhost", "127.0.0.1:8080", true},
        {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
        {"HTTP://Relay.Example:8080", "relay.example:8080", true},
        {"http://relay.example", "relay.example:80", true},
        {"https://relay.example", "relay.example", true},
        {"https://[::1]:8443", "[::1]:8443", true},
        {"http://evil.example:8080", "127.0.0.1:8080", false},
        {"http://127.0.0.1:8081", "127.0.0.1:8080", false},
        {"https://relay.example", "relay.example:80", false},
        {"http://relay.example", "", false},
        {"http://relay.example:x", "relay.example", false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(c.szOrigin) + " / " + c.szHost);
        EXPECT_EQ(IsWebSocketOriginAllowed(c.szOrigin, c.szHost), c.bAllowed);
    }
}

TEST_F(WebSocketLink, TheUpgradeIsGivenOnlyForWhatTheRulesAllowAndARefusalIsAnsweredAndClosed)
{
    struct SCase {
        std::string request;
        int iAnswer;  // 101 upgraded
    };
    // The subprotocol has to be exactly "cvn": another name, a list containing it and an empty
    // value all give 400. Connection, in contrast, is read as a list, so "keep-alive, Upgrade"
    // passes and "keep-alive" alone does not. A foreign origin has an answer of its own, 403.
    const SCase cases[] = {
        {UpgradeRequest("/websocket", ""), 101},
        {UpgradeRequest("/websocket", "Origin: null\r\n"), 101},
        {UpgradeRequest("/websocket", "Origin: http://127.0.0.1:8080\r\n"), 101},
        {UpgradeRequest("/websocket", "Origin: http://evil.example\r\n"), 403},
        {UpgradeRequest("/websocket", "", "chat"), 400},
        {UpgradeRequest("/websocket", "", "cvn, chat"), 400},
        {UpgradeRequest("/websocket", "", ""), 400},
        {UpgradeRequest("/websocket", "", "cvn", "WebSocket"), 400},
        {"GET /websocket HTTP/1.1\r\nConnection: keep-alive\r\nUpgrade: websocket\r\nSec-WebSocket-Key: a\r\n"
         "Sec-WebSocket-Protocol: cvn\r\n\r\n",
         400},
        {"GET /websocket HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: a\r\n"
         "Sec-WebSocket-Protocol: cvn\r\n\r\n",
         101},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.request);
        const bool bUpgraded = c.iAnswer == 101;
        // Every case gets a relay, connection and link of its own, because a link that was
        // upgraded or refused cannot take the next request as a new one would.
        CFakeWebRelay relay;
        CMemoryConnection connection;
        auto link = NewLink();
        link->StartTcpClientProtocol(&relay, &connection, true, "", "127.0.0.5", 4000, false, &m_logger, nullptr,
                                     ConnectionFormatUnknown, false);
        connection.AddInput(c.request);
        {
            CMutualExclusionLock lock(link->MainLock(), kInfiniteWait);
            link->DetectProtocol();
        }
        const std::string answer = connection.TakeOutput();
        // The space after the number makes sure the whole status code is compared.
        EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.iAnswer) + " ", 0), 0u) << answer;
        EXPECT_EQ(link->GetConnectionFormat(), bUpgraded ? ConnectionFormatWebSocket : ConnectionFormatHttp);
        if (bUpgraded) {
            // After the upgrade the link no longer offers the host of the HTTP request.
            EXPECT_EQ(link->GetHttpHost(), nullptr);
            // The blank line is part of the search, so this must be the last header and is
            // followed directly by frames.
            EXPECT_NE(answer.find("\r\nSec-WebSocket-Protocol: cvn\r\n\r\n"), std::string::npos);
        } else {
            // The client is told, and the link does not stay open for it.
            EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
            // This request would be upgraded on a new link. After the refusal it must get no
            // answer at all.
            connection.AddInput(UpgradeRequest("/websocket", ""));
            {
                CMutualExclusionLock lock(link->MainLock(), kInfiniteWait);
                link->DetectProtocol();
            }
            EXPECT_EQ(connection.TakeOutput(), "");
            // The disconnect is checked after two polls, and must have happened exactly once.
            link->PollConnection();
            link->PollConnection();
            EXPECT_EQ(connection.GetDisconnectCount(), 1);
        }
        link->ReleaseResources();
        relay.AbortSchedulers();
    }
    // All cases log to the fixture's logger; four of the ten expect 101.
    EXPECT_EQ(m_logger.Count("HTTP Protocol Upgrade to WebSocket"), 4);
}

TEST_F(WebSocketLink, TheAuthenticatedUpgradeNeedsALiveSessionCookie)
{
    const std::string cookie = NewCookie();
    // The session cookie is not the first in the header, so it has to be found behind another name
    // and value.
    Read(UpgradeRequest("/websocket_auth", "Cookie: lang=en; usid=" + cookie + "\r\n"));
    EXPECT_EQ(m_connection.TakeOutput().rfind("HTTP/1.1 101 ", 0), 0u);
    CFakeWebRelay relay;
    CMemoryConnection connection;
    auto link = NewLink();
    link->StartTcpClientProtocol(&relay, &connection, true, "", "127.0.0.5", 4000, false, &m_logger, nullptr,
                                 ConnectionFormatUnknown, false);
    // This value has the form of a real cookie, 16 characters ending in "==", but was never handed
    // out, so the login itself fails and not the parsing.
    connection.AddInput(UpgradeRequest("/websocket_auth", "Cookie: usid=AAAAAAAAAAAAAA==\r\n"));
    {
        CMutualExclusionLock lock(link->MainLock(), kInfiniteWait);
        link->DetectProtocol();
    }
    EXPECT_EQ(connection.TakeOutput().rfind("HTTP/1.1 403 ", 0), 0u);
    link->ReleaseResources();
    relay.AbortSchedulers();
}

TEST_F(WebSocketLink, FramesOfEverySizeClassGoBothWays)
{
    ASSERT_TRUE(Upgrade());
    const std::string cookie = NewCookie();
    struct SCase {
        size_t size;
        int iClientHeader;  // masked
        int iServerHeader;
    };
    // The sizes sit on both sides of each change in the length field. The header is 2 bytes, plus
    // 0, 2 or 8 for an extended length, plus 4 for the client's mask: 125 gives 2 + 4 = 6, 126 and
    // 65535 give 2 + 2 + 4 = 8, and 65536 gives 2 + 8 + 4 = 14. The server does not mask, so its
    // headers are 4 bytes shorter.
    const SCase cases[] = {{125, 6, 2}, {126, 8, 4}, {65535, 8, 4}, {65536, 14, 10}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.size);
        // The login message is padded to exactly the wanted size, which the next check confirms
        // through the frame's length.
        const std::string frame = WebSocketFrame(1, CookieLogin(cookie, c.size));
        EXPECT_EQ(frame.size(), c.size + static_cast<size_t>(c.iClientHeader));
        Read(frame);
        EXPECT_EQ(Payloads(), std::vector<std::string>{kWelcome});
        const std::string text(c.size, 'x');
        ASSERT_TRUE(m_link->SendWebSocketFrame(1, text.data(), static_cast<int>(text.size())));
        const std::vector<SServerFrame> sent = ParseServerFrames(m_connection.TakeOutput());
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].iHeaderLength, c.iServerHeader);
        EXPECT_FALSE(sent[0].bMasked);
        EXPECT_EQ(sent[0].payload, text);
    }
    EXPECT_EQ(m_relay.CountCalls("HandleCookieMonitorIdentification"), 4);
    // All four logins were handled, but the monitor is started only by the first one.
    EXPECT_EQ(m_relay.CountCalls("StartWebSocketMonitor"), 1);
    EXPECT_TRUE(m_link->IsWebMonitorRegistered());
}

TEST_F(WebSocketLink, FramesThatCameWithTheUpgradeAreReadWithIt)
{
    const std::string cookie = NewCookie();
    // Request and frames arrive as one input and there is no second pass, so the bytes behind the
    // request's blank line must be kept and read as frames at once.
    Read(UpgradeRequest("/websocket", "") + WebSocketFrame(9, "p") + WebSocketFrame(1, CookieLogin(cookie)));
    const std::string output = m_connection.TakeOutput();
    ASSERT_EQ(output.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << output;
    std::vector<std::string> payloads;
    // The frames start 4 bytes after the position found, behind the blank line that ends the 101
    // response.
    for (const SServerFrame& frame : ParseServerFrames(output.substr(output.find("\r\n\r\n") + 4)))
        payloads.push_back(frame.payload);
    // The first payload is the pong echoing the ping, the second the answer to the login, in the
    // order of the frames sent.
    EXPECT_EQ(payloads, (std::vector<std::string>{"p", kWelcome}));
}

TEST_F(WebSocketLink, FramesCutAtAnyByteAreAssembledFirst)
{
    const std::string cookie = NewCookie();
    // An unmasked frame too: clients that skip masking are still heard.
    const std::string input = WebSocketFrame(1, CookieLogin(cookie)) + WebSocketFrame(9, "p") +
                              WebSocketFrame(1, CookieLogin("unknown"), false) +
                              WebSocketFrame(1, CookieLogin(cookie, 300));
    // One answer for each of the four frames. The unmasked one carries an unknown cookie, so its
    // rejection proves that it was read and understood.
    const std::vector<std::string> expected{kWelcome, "p", kRejected, kWelcome};
    // Both ends are included: a cut at 0 or at the full size leaves one piece empty and the other
    // whole. The cuts in between fall inside headers, masks and payloads.
    for (size_t cut = 0; cut <= input.size(); ++cut) {
        SCOPED_TRACE(cut);
        CFakeWebRelay::SetCookieClockOffset(0);
        auto link = NewLink();
        CMemoryConnection connection;
        // The link and connection are new for each cut, but the relay is the fixture's, since the
        // cookie is known only there.
        link->StartTcpClientProtocol(&m_relay, &connection, true, "", "127.0.0.5", 4000, false, &m_logger, nullptr,
                                     ConnectionFormatUnknown, false);
        // Not processed on its own: the first pass below reads the upgrade together with whatever
        // the first piece holds.
        connection.AddInput(UpgradeRequest("/websocket", ""));
        for (const std::string& piece : {input.substr(0, cut), input.substr(cut)}) {
            connection.AddInput(piece);
            CMutualExclusionLock lock(link->MainLock(), kInfiniteWait);
            link->DetectProtocol();
        }
        std::vector<std::string> payloads;
        for (const SServerFrame& frame : ParseServerFrames(connection.TakeOutput()))
            payloads.push_back(frame.payload);
        // The answers must not depend on where the input was cut.
        EXPECT_EQ(payloads, expected);
        link->ReleaseResources();
    }
}

TEST_F(WebSocketLink, LargeFramesCutAtRandomPlacesAreAssembled)
{
    ASSERT_TRUE(Upgrade());
    const std::string cookie = NewCookie();
    // Both payloads are above 65535 bytes, so both frames use the 8-byte length.
    const std::string input = WebSocketFrame(1, CookieLogin(cookie, 65536)) + WebSocketFrame(1, CookieLogin(cookie, 70000));
    // A fixed seed gives the same cuts on every run, so a failure can be repeated.
    std::mt19937 random(20261217);
    size_t at = 0;
    while (at < input.size()) {
        // Pieces have 1 to 9000 bytes; the minimum keeps the last one from running past the end of
        // the input.
        const size_t piece = std::min(input.size() - at, static_cast<size_t>(1 + random() % 9000));
        Read(input.substr(at, piece));
        at += piece;
    }
    EXPECT_EQ(Payloads(), (std::vector<std::string>{kWelcome, kWelcome}));
}

TEST_F(WebSocketLink, APayloadAboveTheLimitIsSkippedAndTheNextFrameHandled)
{
    ASSERT_TRUE(Upgrade());
    const std::string cookie = NewCookie();
    // 2 * 1048576 = 2097152 bytes, the number the log is searched for below.
    const std::string big = WebSocketFrame(2, std::string(2 * 1048576, 'b'));
    const std::string next = WebSocketFrame(1, CookieLogin(cookie));
    // The payload comes in 21 reads, so the link has to remember between passes how much is left
    // to skip.
    for (size_t at = 0; at < big.size(); at += 100000)
        Read(big.substr(at, 100000));
    // Answered only if skipping stopped exactly at the end of the large payload; one byte off and
    // this header would be misread.
    Read(next);
    EXPECT_EQ(Payloads(), std::vector<std::string>{kWelcome});
    // Logged once for the message, not once for every read that skipped a part of it.
    EXPECT_EQ(m_logger.Count("Web Socket message too long"), 1);
    EXPECT_EQ(m_logger.Count("2097152"), 1);
    EXPECT_EQ(m_connection.GetDisconnectCount(), 0);
    // The limit is a setting.
    m_link->SetWebSocketPayloadLimit(100);
    // The first login is 101 bytes long, one above the new limit, and is skipped. The single
    // welcome below belongs to the shorter one behind it.
    Read(WebSocketFrame(1, CookieLogin(cookie, 101)) + next);
    EXPECT_EQ(Payloads(), std::vector<std::string>{kWelcome});
}

TEST_F(WebSocketLink, PingsArePongedAndACloseIsAnsweredAndEndsTheLink)
{
    ASSERT_TRUE(Upgrade());
    const std::string cookie = NewCookie();
    // A control frame is never a JSON message, whatever it carries.
    Read(WebSocketFrame(9, CookieLogin(cookie)) + WebSocketFrame(10, "unasked pong"));
    std::vector<SServerFrame> sent = ParseServerFrames(m_connection.TakeOutput());
    // Only the ping has an answer; a pong nobody asked for is dropped without one.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].iOpcode, 10);
    EXPECT_EQ(sent[0].payload, CookieLogin(cookie));
    // The ping carried a valid login, but it was echoed and never handed to the relay.
    EXPECT_EQ(m_relay.CountCalls("HandleCookieMonitorIdentification"), 0);
    // The bytes 0x03 0xE8 are close code 1000 in network order, with "bye" as the reason. The
    // login behind the close must not be handled, and the pass reports that the link has ended.
    EXPECT_FALSE(Read(WebSocketFrame(8, std::string("\x03\xE8", 2) + "bye") + WebSocketFrame(1, CookieLogin(cookie))));
    sent = ParseServerFrames(m_connection.TakeOutput());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].iOpcode, 8);
    // The answering close repeats the code but not the reason.
    EXPECT_EQ(sent[0].payload, std::string("\x03\xE8", 2));
    EXPECT_EQ(m_connection.GetDisconnectCount(), 1);
    EXPECT_EQ(m_relay.CountCalls("HandleCookieMonitorIdentification"), 0);
}

// Over real sockets: what the peer reads before the link closes is what
// the standard asks for.
namespace {

class WebSocketFrameRules : public ::testing::Test {
protected:
    // If the server could not open its port, the fixture stops here, and no client tries to
    // connect.
    void SetUp() override { ASSERT_TRUE(server.IsListening()); }

    CFakeWebRelay relay;
    CCapturingXMLLogger logger{2};
    // Declared last, so it is destroyed before the relay and the logger whose addresses it holds.
    CWebLinkServer server{&relay, &logger};
};

}  // namespace

TEST_F(WebSocketFrameRules, FramesOutsideTheStandardFailTheLinkWithCode1002)
{
    // Clears the top bit of the first byte, which marks a final frame: a ping's 0x89 becomes 0x09.
    // Control frames may not be fragmented, so this alone makes them invalid.
    auto fragmented = [](int iOpcode, const std::string& payload) {
        std::string frame = WebSocketFrame(iOpcode, payload);
        frame[0] = static_cast<char>(frame[0] & 0x7F);
        return frame;
    };
    struct SCase {
        const char* szName;
        std::string frame;
    };
    // A 64-bit length must have its top bit clear, which 2^63 and 2^64-1 break. Control payloads
    // may have at most 125 bytes, so 126 is the first bad size; the close gets there with a 2-byte
    // code and 124 bytes of reason.
    const SCase cases[] = {
        {"length 2^63", WebSocketFrame(2, "", true, 1ULL << 63) + std::string(70000, 'z')},
        {"length 2^64-1", WebSocketFrame(1, "", true, UINT64_MAX) + std::string(70000, 'z')},
        {"ping of 126 bytes", WebSocketFrame(9, std::string(126, 'p'))},
        {"ping of 200 bytes", WebSocketFrame(9, std::string(200, 'p'))},
        {"ping of 65536 bytes", WebSocketFrame(9, std::string(65536, 'p'))},
        {"pong of 126 bytes", WebSocketFrame(10, std::string(126, 'p'))},
        {"close of 126 bytes", WebSocketFrame(8, std::string("\x03\xE8", 2) + std::string(124, 'c'))},
        {"fragmented ping", fragmented(9, "p")},
        {"fragmented close", fragmented(8, std::string("\x03\xE8", 2))},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        // A new connection for each case, as every bad frame ends the link.
        CRawWebSocketClient client(server.GetPort());
        ASSERT_TRUE(client.Upgrade(UpgradeRequest("/websocket", "")));
        // A ping first: the link answers until the bad frame.
        ASSERT_TRUE(client.Send(WebSocketFrame(9, "before") + c.frame + WebSocketFrame(9, "after")));
        SServerFrame frame;
        ASSERT_TRUE(client.ReadFrame(frame));
        EXPECT_EQ(frame.iOpcode, 10);
        EXPECT_EQ(frame.payload, "before");
        EXPECT_TRUE(client.ReadFrame(frame, 3000));
        EXPECT_EQ(frame.iOpcode, 8);
        EXPECT_TRUE(frame.bFinal);
        // 0x03EA is 1002, the close code for a protocol error.
        EXPECT_EQ(frame.payload, std::string("\x03\xEA", 2));
        EXPECT_TRUE(client.WaitClosed(3000));
        // The ping "after" was sent along with the bad frame and must not be answered: nothing may
        // follow the close.
        EXPECT_FALSE(client.ReadFrame(frame, 0)) << "sent after the close: opcode " << frame.iOpcode;
    }
    EXPECT_EQ(logger.Count("WebSocket frame breaks the protocol"), static_cast<int>(std::size(cases)));
    // The two huge lengths are above the payload limit as well, but they count as broken frames
    // and not as messages to skip.
    EXPECT_EQ(logger.Count("Web Socket message too long"), 0);
}

TEST_F(WebSocketFrameRules, ControlFramesUpToTheirLimitAreStillAnswered)
{
    CRawWebSocketClient client(server.GetPort());
    ASSERT_TRUE(client.Upgrade(UpgradeRequest("/websocket", "")));
    // 125 bytes is the most a control frame may carry, so these frames are just inside the rule
    // tested above.
    const std::string longest(125, 'p');
    // A pong of the limit is taken silently.
    ASSERT_TRUE(client.Send(WebSocketFrame(9, longest) + WebSocketFrame(10, longest) + WebSocketFrame(9, "")));
    SServerFrame frame;
    ASSERT_TRUE(client.ReadFrame(frame));
    EXPECT_EQ(frame.iOpcode, 10);
    EXPECT_EQ(frame.payload, longest);
    // The next frame is already the empty answer to the last ping, so the pong in between produced
    // nothing.
    ASSERT_TRUE(client.ReadFrame(frame));
    EXPECT_EQ(frame.iOpcode, 10);
    EXPECT_EQ(frame.payload, "");
    // Still open.
    ASSERT_TRUE(client.Send(WebSocketFrame(9, "open")));
    ASSERT_TRUE(client.ReadFrame(frame));
    EXPECT_EQ(frame.iOpcode, 10);
    EXPECT_EQ(frame.payload, "open");
    EXPECT_EQ(logger.Count("WebSocket frame breaks the protocol"), 0);
}

TEST_F(WebSocketLink, CookieLoginsAndTheOtherMessages)
{
    ASSERT_TRUE(Upgrade());
    const std::string cookie = NewCookie();
    // Not used by any case in the table, because a successful login would refresh it and it would
    // not be stale at the end.
    const std::string stale = NewCookie();
    struct SCase {
        std::string payload;
        std::vector<std::string> answers;
    };
    // Only a login with a cookie value gets an answer. Text that is not JSON, an array, a missing
    // type, a login without its cookie, an unknown type and the client's keep-alive are all met
    // with silence, and the link goes on to the next case.
    const SCase cases[] = {
        {CookieLogin(cookie), {kWelcome}},
        {CookieLogin(cookie), {kWelcome}},
        {CookieLogin("AAAAAAAAAAAAAA=="), {kRejected}},
        {"not json", {}},
        {"[1, 2]", {}},
        {"{\"CookieValue\":\"x\"}", {}},
        {"{\"MessageType\":\"cvn:CookieMonitorIdentification\"}", {}},
        {"{\"MessageType\":\"cvn:Unknown\"}", {}},
        {"{\"MessageType\":\"cvn:Alive\"}", {}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.payload);
        Read(WebSocketFrame(1, c.payload));
        EXPECT_EQ(Payloads(), c.answers);
    }
    // Two logins were accepted on this link, but the monitor is started once.
    EXPECT_EQ(m_relay.CountCalls("StartWebSocketMonitor"), 1);
    EXPECT_EQ(m_logger.Count("WebSocket Client is alive!"), 1);
    // Ten minutes on, the cookie not used since its making is stale.
    CFakeWebRelay::SetCookieClockOffset(CUserSessionCookiesMap::kCookieLifetime);
    Read(WebSocketFrame(1, CookieLogin(stale)));
    EXPECT_EQ(Payloads(), std::vector<std::string>{kRejected});
    // Neither a rejected cookie nor a malformed message costs the client its connection.
    EXPECT_EQ(m_connection.GetDisconnectCount(), 0);
}

TEST_F(WebSocketLink, ADeviceQueuedWhileTheLinkIsStillHttpGoesOutOnceItIsAWebSocket)
{
    // A cookie on the upgrade request makes the link a monitor before the
    // 101; a device queued then must wait, not count as sent.
    m_relay.SetDeviceMessages(7, {"<m7/>"});
    const std::string request = UpgradeRequest("/websocket", "");
    // Twenty bytes end inside the request line: enough for the link to be HTTP, too few for the
    // 101 to be sent.
    Read(request.substr(0, 20));
    ASSERT_EQ(m_link->GetConnectionFormat(), ConnectionFormatHttp);
    m_link->OnWritable();
    // Nothing may reach the output yet, since a frame sent now would land in front of the 101. The
    // result is 2 here and 0 for the same call on the open WebSocket at the end.
    EXPECT_EQ(m_link->QueueDeviceToSend(7), 2);
    EXPECT_EQ(m_connection.TakeOutput(), "");
    Read(request.substr(20));
    ASSERT_EQ(m_connection.TakeOutput().rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
    // The message that waited through the upgrade goes out at the first writable event after it,
    // without being queued again.
    m_link->OnWritable();
    EXPECT_EQ(Payloads(), std::vector<std::string>{"<m7/>"});
    EXPECT_EQ(m_link->QueueDeviceToSend(7), 0);
}

TEST_F(WebSocketLink, AQuietLinkSendsTheJsonKeepAlive)
{
    ASSERT_TRUE(Upgrade());
    m_connection.SetIdle(true);
    // Taken from the link's own timeouts, so the test holds for other settings too. The loop polls
    // iFirst - 1 times, one short of the keep-alive: with 3 it would poll twice.
    const int iFirst = m_link->GetTimeouts().iFirstKeepAlive;
    for (int i = 1; i < iFirst; ++i)
        m_link->PollConnection();
    EXPECT_EQ(Payloads(), std::vector<std::string>{});
    // These two polls reach the threshold and go one past it, yet only one keep-alive may be sent.
    m_link->PollConnection();
    m_link->PollConnection();
    EXPECT_EQ(Payloads(), std::vector<std::string>{"{ \"MessageType\":\"cvn:Alive\" }"});
    // A direct call sends at once, without waiting for further quiet polls.
    EXPECT_TRUE(m_link->SendWebSocketAlive());
    EXPECT_EQ(Payloads().size(), 1u);
}

TEST(Labeled_MemoryBounds, AWebSocketHeaderClaimingATerabyteAllocatesNothing)
{
    CFakeWebRelay relay;
    CCapturingXMLLogger logger{1};
    CMemoryConnection connection;
    auto link = NewLink();
    link->StartTcpClientProtocol(&relay, &connection, true, "", "127.0.0.5", 4000, false, &logger, nullptr,
                                 ConnectionFormatUnknown, false);
    connection.AddInput(UpgradeRequest("/websocket", ""));
    // The header claims 2^40 bytes and 70000 of them follow. Unlike 2^63 this is a valid length,
    // so the link stays open and treats the frame as one that is too long.
    connection.AddInput(WebSocketFrame(2, "", true, 1ULL << 40) + std::string(70000, 'z'));
    for (int i = 0; i < 2; ++i) {
        CMutualExclusionLock lock(link->MainLock(), kInfiniteWait);
        // Both passes succeed: a payload that is mostly still to come is no error.
        EXPECT_TRUE(link->DetectProtocol());
    }
    EXPECT_EQ(link->GetWebSocketReadState(), 2);
    // 2^40 in full. A length cut to 32 bits would have come out as 0, so this also shows that the
    // whole value was kept.
    EXPECT_EQ(logger.Count("1099511627776"), 1);
    EXPECT_EQ(connection.GetDisconnectCount(), 0);
    link->ReleaseResources();
    relay.AbortSchedulers();
}
