// HTTP and RTSP on a link over a memory connection: what the reader tells
// the link (RTSP format, CSeq, request URL, client), what it hands to the
// relay core, the answers to what it refuses, and the keep-alive requests.
#include <gtest/gtest.h>

#include <string>

#include "core/MutualExclusionLock.h"
#include "messaging/tests/MessagingLinkTestSupport.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/MemoryConnection.h"
#include "testing/fake_relay/messaging/FakeWebRelay.h"

namespace {

// Keeps the request's values as the handler sees them.
class CValuesRelay : public CFakeWebRelay {
public:
    // Each call overwrites `values`, so a test sees those of the latest request handled here.
    bool HandleHttpGet(CMessagingConnectionContext* pContext, const char* szUrl, bool bSendBody) override
    {
        // The leading std::string makes every + a concatenation; two plain char pointers could not
        // be added. The order is host, cookie, authorization, boundary, then "get" or "head", as
        // PagesAndTheirValues compares it.
        values = std::string(pContext->GetHttpHost()) + "|" + pContext->GetHttpCookie() + "|" +
                 pContext->GetHttpAuthorization() + "|" + pContext->GetHttpBoundary() + "|" +
                 (pContext->IsNonHeadHttpRequest() ? "get" : "head");
        // The base class still has to run: the other tests on this fixture read its WebCalls()
        // list and the answers it sends.
        return CFakeWebRelay::HandleHttpGet(pContext, szUrl, bSendBody);
    }
    std::string values;
};

class HttpLink : public ::testing::Test {
protected:
    // The link holds pointers to the relay, the connection and the logger, so it lets go of its
    // resources while all three still exist; the relay's schedulers are stopped after that.
    void TearDown() override
    {
        m_link->ReleaseResources();
        m_relay.AbortSchedulers();
    }
    // Starts the link as the accepting side with ConnectionFormatUnknown, so the first bytes
    // passed to Read() decide between HTTP and RTSP. Must come before Read().
    void Accept()
    {
        m_link->SetListenerKind(ListenerKindTcp);
        m_link->StartTcpClientProtocol(&m_relay, &m_connection, true, "", "127.0.0.5", 4000, false, &m_logger,
                                       nullptr, ConnectionFormatUnknown, false);
    }
    // One call is one read pass: the input is queued on the memory connection and DetectProtocol()
    // runs once. Tests rely on this to tell what a single read handles from what is left for a
    // poll.
    bool Read(const std::string& input)
    {
        m_connection.AddInput(input);
        // DetectProtocol() is called with the main lock held; the lock lasts until the return
        // value has been computed.
        CMutualExclusionLock lock(m_link->MainLock(), kInfiniteWait);
        return m_link->DetectProtocol();
    }

    // Members are destroyed in reverse order, so m_link goes before the connection, logger and
    // relay it was given. Keep it last.
    CValuesRelay m_relay;
    CCapturingXMLLogger m_logger{3};
    CMemoryConnection m_connection;
    LinkPtr m_link = NewLink();
};

}  // namespace

TEST_F(HttpLink, AnRtspRequestSwitchesTheLinkAndSetsItsRequestValues)
{
    Accept();
    EXPECT_TRUE(Read("DESCRIBE rtsp://host:554/stream/3.sdp RTSP/1.0\r\nCSeq: 2\r\n"
                     "User-Agent: LibVLC/3.0.18 (LIVE555 Streaming Media v2022.10.01)\r\n\r\n"));
    EXPECT_EQ(m_link->GetConnectionFormat(), ConnectionFormatRtsp);
    EXPECT_EQ(m_link->GetCSeq(), 2);
    EXPECT_EQ(m_link->GetRequestUrl(), "rtsp://host:554/stream/3.sdp");
    // The description is the URL without its scheme, host and port, the same path the relay core
    // receives below.
    EXPECT_EQ(m_link->GetPeerDescription(), L"/stream/3.sdp");
    // The User-Agent is cut at the first slash and then at the blank: "LibVLC/3.0.18 (LIVE555 ..."
    // gives "LibVLC" and "3.0.18", and the text in parentheses is dropped.
    EXPECT_EQ(m_link->GetClientName(), L"LibVLC");
    EXPECT_EQ(m_link->GetClientVersion(), L"3.0.18");
    EXPECT_TRUE(m_link->IsConnected());
    EXPECT_EQ(m_relay.WebCalls(), (std::vector<std::string>{"DESCRIBE /stream/3.sdp cseq=2"}));
    const std::string answer = m_connection.TakeOutput();
    // A find() result of 0 means the answer begins with this text, so the status line comes first
    // and the CSeq of the request is echoed right after it.
    EXPECT_EQ(answer.find("RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\n"), 0u) << answer;
    EXPECT_NE(answer.find("a=control:trackID=0"), std::string::npos);
}

TEST_F(HttpLink, RequestsThatCameTogetherAreAllHandledByThatRead)
{
    Accept();
    // Nothing separates "xyz" from HEAD except Content-Length: 3, so a body read one byte too long
    // or too short would spoil the next request line. GET /d has its request line but lacks the
    // empty line.
    Read("GET /a HTTP/1.1\r\n\r\nPOST /b HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyzHEAD /c HTTP/1.1\r\n\r\n"
         "GET /d HTTP/1.1\r\n");
    EXPECT_EQ(m_relay.WebCalls(), (std::vector<std::string>{"GET /a", "POST /b 3 stored", "HEAD /c"}));
    // The unfinished one waits for its end.
    Read("\r\n");
    EXPECT_EQ(m_relay.WebCalls(), (std::vector<std::string>{"GET /a", "POST /b 3 stored", "HEAD /c", "GET /d"}));
    EXPECT_EQ(m_connection.TakeOutput().find("HTTP/1.1 200 OK\r\n"), 0u);
}

TEST_F(HttpLink, AReadHandlesABoundedNumberOfBufferedRequestsAndThePollTheRest)
{
    Accept();
    std::string input;
    std::vector<std::string> calls;
    // Two requests more than one read pass may handle, so that exactly two are left over.
    for (int i = 0; i < CMessagingConnectionContext::kBufferedReadRounds + 2; ++i) {
        input += "GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
        calls.push_back("GET /" + std::to_string(i));
    }
    Read(input);
    EXPECT_EQ(m_relay.WebCalls(),
              std::vector<std::string>(calls.begin(), calls.begin() + CMessagingConnectionContext::kBufferedReadRounds));
    // No new input arrives here; the poll has to find the two requests already buffered, which no
    // further read event would announce.
    EXPECT_EQ(m_link->PollConnection(), 0);
    EXPECT_EQ(m_relay.WebCalls(), calls);
}

TEST_F(HttpLink, ALargeBodyIsKeptWhenAnExtensionTakesIt)
{
    Accept();
    // Makes the fake relay accept the large body; the test then expects all 5000 bytes to be
    // stored and handed over in one piece.
    m_relay.SetAnswer("AcceptLargeHttpContent", true);
    Read("POST /big HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'z'));
    EXPECT_EQ(m_relay.WebCalls(), (std::vector<std::string>{"POST /big 5000 stored"}));
    ASSERT_EQ(m_relay.PostBodies().size(), 1u);
    EXPECT_EQ(m_relay.PostBodies()[0], std::string(5000, 'z'));
}

TEST_F(HttpLink, RefusedRequestsAreAnsweredAndTheLinkCloses)
{
    struct SCase {
        std::string input;
        std::string answer;
    };
    // The first two inputs have a header line over the limit that never ends, so the refusal
    // cannot wait for a line end. The same fault is answered with 431 in HTTP but 400 in RTSP.
    const SCase cases[] = {
        {"GET / HTTP/1.1\r\nX: " + std::string(1100, 'x'), "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"OPTIONS * RTSP/1.0\r\nX: " + std::string(1100, 'x'), "RTSP/1.0 400 Bad Request\r\n"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "HTTP/1.1 411 Length Required\r\n"},
        {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 400 Bad Request\r\n"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.answer);
        // Every case ends with a closed link, so each gets its own relay, connection and link. The
        // fixture's m_link is not started in this test, yet TearDown() still releases it.
        CFakeWebRelay relay;
        CMemoryConnection connection;
        auto link = NewLink();
        link->StartTcpClientProtocol(&relay, &connection, true, "", "127.0.0.5", 4000, false, &m_logger, nullptr,
                                     ConnectionFormatUnknown, false);
        connection.AddInput(c.input);
        {
            CMutualExclusionLock lock(link->MainLock(), kInfiniteWait);
            // True even though the request was refused: the link stays up for now, so that the
            // answer can go out before the poll closes it.
            EXPECT_TRUE(link->DetectProtocol());
        }
        EXPECT_EQ(connection.TakeOutput().find(c.answer), 0u);
        // What comes later is discarded, unanswered.
        connection.AddInput("GET /later HTTP/1.1\r\n\r\n");
        {
            CMutualExclusionLock lock(link->MainLock(), kInfiniteWait);
            EXPECT_TRUE(link->DetectProtocol());
        }
        EXPECT_EQ(connection.TakeOutput(), "");
        EXPECT_TRUE(relay.WebCalls().empty());
        // The poll closes it after it lingered.
        EXPECT_EQ(link->PollConnection(), 0);
        EXPECT_EQ(connection.GetDisconnectCount(), 0);
        // The first poll left the connection open; this second one disconnects it.
        link->PollConnection();
        EXPECT_EQ(connection.GetDisconnectCount(), 1);
        // TearDown() releases just m_link, so this link must be released before its local relay
        // and connection go out of scope.
        link->ReleaseResources();
    }
}

TEST_F(HttpLink, TheKeepAliveRequestsOfOutgoingLinks)
{
    // An outgoing link: the flag after the connection is false, the format is known from the
    // start, and "peer.test" becomes the Host header of the requests below.
    m_link->StartTcpClientProtocol(&m_relay, &m_connection, false, "peer.test", "127.0.0.9", 80, false, &m_logger,
                                   nullptr, ConnectionFormatHttp, false);
    EXPECT_TRUE(m_link->SendHeadKeepAlive());
    EXPECT_EQ(m_connection.TakeOutput(), "HEAD / HTTP/1.1\r\nHost: peer.test\r\n\r\n");
    // The HEAD reply announces a body that never comes.
    Read("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    int iPercent = 0;
    // If the link waited for the 1234 announced bytes, it would swallow the second reply as body
    // and report a transfer in progress.
    EXPECT_FALSE(m_link->IsHttpUploadFor(0, iPercent)) << "the reply was complete at its empty line";

    EXPECT_TRUE(m_link->SendRtspOptionsKeepAlive());
    EXPECT_TRUE(m_link->SendRtspOptionsKeepAlive());
    // The link numbers its own RTSP requests from 1. The HTTP request sent next takes no number,
    // so the ANNOUNCE further down gets CSeq 3.
    EXPECT_EQ(m_connection.TakeOutput(), "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\nOPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    EXPECT_TRUE(m_link->SendCheckStateRequest());
    EXPECT_EQ(m_connection.TakeOutput(),
              "GET /commonapi/checkstate HTTP/1.1\r\nHost: peer.test\r\nAccept: text/plain\r\n\r\n");
    EXPECT_TRUE(m_link->SendRtspContent("ANNOUNCE rtsp://peer.test/s RTSP/1.0", "application/sdp", "v=0\r\n", 5));
    EXPECT_EQ(m_connection.TakeOutput(), "ANNOUNCE rtsp://peer.test/s RTSP/1.0\r\nCSeq: 3\r\nContent-Type: "
                                         "application/sdp\r\nContent-Length: 5\r\n\r\nv=0\r\n");
}

TEST_F(HttpLink, AReplyLargerThanTheLinkTakesAtOnceGoesOutWholeAsTheLinkDrains)
{
    Accept();
    Read("GET /big HTTP/1.1\r\nHost: relay.test\r\n\r\n");
    // Drops the answer to the GET, so that `sent` holds nothing but the large reply.
    m_connection.TakeOutput();
    std::string body(300000, ' ');
    // The repeating alphabet exposes lost or misplaced pieces: 100000 is 26 * 3846 + 4, so a
    // missing piece of that size would shift the letters by four.
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>('a' + i % 26);
    // A full send queue first, then room for less than the whole reply.
    m_connection.SetWriteRoom(0);
    // Returns true although no byte can leave yet: the reply is queued in the link.
    EXPECT_TRUE(m_link->SendHttpContent("text/plain", true, body.data(), static_cast<int64_t>(body.size()), true));
    EXPECT_EQ(m_connection.TakeOutput(), "");
    m_connection.SetWriteRoom(100000);
    std::string sent;
    // The body alone is three times the write room, so it takes several turns. Turns after the
    // last byte must add nothing, or the comparison with `body` fails.
    for (int i = 0; i < 20; ++i) {
        CMutualExclusionLock lock(m_link->MainLock(), kInfiniteWait);
        m_link->OnWritable();
        sent += m_connection.TakeOutput();
    }
    const size_t head = sent.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << sent.substr(0, 200);
    EXPECT_NE(sent.find("Content-Length: 300000\r\n"), std::string::npos);
    // Compared with == inside EXPECT_TRUE so that a failure prints a byte count instead of two
    // 300000-byte strings.
    EXPECT_TRUE(sent.substr(head + 4) == body) << sent.size() - head - 4 << " body bytes";
}

TEST_F(HttpLink, PagesAndTheirValues)
{
    Accept();
    // Before the first request the host is a null pointer, not an empty string.
    EXPECT_EQ(m_link->GetHttpHost(), nullptr);
    Read("GET /x HTTP/1.1\r\nHost: relay.test\r\nCookie: usid=1\r\nAuthorization: Basic eA==\r\n"
         "Content-Type: multipart/form-data; boundary=--b\r\n\r\n");
    EXPECT_EQ(m_relay.values, "relay.test|usid=1|Basic eA==|--b|get");
    m_connection.TakeOutput();
    EXPECT_TRUE(m_link->SendHttpErrorPage("<b>", true));
    const std::string page = m_connection.TakeOutput();
    EXPECT_NE(page.find("Error: &lt;b&gt;"), std::string::npos) << page;
    EXPECT_NE(page.find("Cache-Control: no-cache"), std::string::npos);
    // The last argument false asks for the header alone, as a HEAD request needs; the delay and
    // target would appear in the page body.
    EXPECT_TRUE(m_link->SendHttpRedirectPage(2, "/next", false));
    const std::string head = m_connection.TakeOutput();
    EXPECT_EQ(head.find("<html>"), std::string::npos) << "no body for HEAD";
    EXPECT_TRUE(m_link->SendServerStatusPage(true));
    EXPECT_NE(m_connection.TakeOutput().find("<tr><th>Your address</th><td>127.0.0.5</td></tr>"), std::string::npos);
}
