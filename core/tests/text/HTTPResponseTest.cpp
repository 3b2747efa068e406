// HTTP answers written to a connection that records every send, and the
// split of a request path from its query.
#include "core/text/http/HTTPResponse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/digest/URLParametersMap.h"
#include "core/io/Connection.h"

namespace {

// Stands in for a network connection: it keeps a copy of each send in order and can be told to
// take less than offered, so tests can compare exact bytes and see how the senders react to a
// short write.
class CRecordingConnection : public IConnection {
public:
    // Sends after this many take one byte less than offered.
    void RefuseAfter(int iSends) { m_iAcceptedSends = iSends; }
    // One entry for each Send call, so the split between header and body is visible. Its size also
    // drives the refusal count, and clearing it starts that count again.
    std::vector<std::string> m_sends;

    void Disconnect() override {}
    int GetCurrentWriteQueueLength() override { return 0; }
    int Send(const void* pData, int iLength, IDataTransportHandler*) override
    {
        // Recorded before the refusal check, so a send that falls short still appears in the list
        // with its full data.
        m_sends.emplace_back(static_cast<const char*>(pData), static_cast<size_t>(iLength));
        // The entry just added is already counted: with a limit of 1 the first send has size 1 and
        // passes, the second has size 2 and comes back one byte short.
        if (m_iAcceptedSends >= 0 && static_cast<int>(m_sends.size()) > m_iAcceptedSends)
            return iLength - 1;
        return iLength;
    }
    int Receive(void*, int) override { return 0; }
    int GetConnectionState() override { return CONNECTION_STATE_CONNECTED; }
    int Reconnect() override { return RECONNECT_IMPOSSIBLE; }
    int GetReadQueueState() override { return READ_QUEUE_STATE_EMPTY; }
    int GetAvailableReadQueueSize() override { return 0; }
    int GetAvailableWriteQueueLength() override { return -1; }
    int GetMaxWriteQueueLength() override { return -1; }
    int64_t GetOutputQueueDelayTime() override { return 0; }

private:
    // Negative means no limit, so sends are taken whole until a test calls RefuseAfter.
    int m_iAcceptedSends = -1;
};

// Header lines expected when caching is off. They end with a line break, so the blank line closing
// the header must still be added after them.
const std::string kNoCache = "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n";

class HTTPResponse : public ::testing::Test {
protected:
    // The fixture takes one reference here and gives it back in its destructor, so the raw pointer
    // stays usable for the whole test.
    HTTPResponse() : m_pConnection(new AutoDeleteSimpleObjectImpl<CRecordingConnection>()) { m_pConnection->AddRef(); }
    ~HTTPResponse() override { m_pConnection->Release(); }
    CRecordingConnection* m_pConnection;
};

} // namespace

TEST_F(HTTPResponse, OKWithAndWithoutCaching)
{
    EXPECT_TRUE(SendHTTPOK("text/plain", true, "abc", 3, m_pConnection));
    EXPECT_TRUE(SendHTTPOK("text/plain", false, "abc", 3, m_pConnection));
    // Two answers of two sends each: the header goes out first and the body follows as a send of
    // its own.
    ASSERT_EQ(m_pConnection->m_sends.size(), 4u);
    EXPECT_EQ(m_pConnection->m_sends[0], "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\n");
    EXPECT_EQ(m_pConnection->m_sends[1], "abc");
    EXPECT_EQ(m_pConnection->m_sends[2],
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n" + kNoCache + "\r\n");
    EXPECT_EQ(m_pConnection->m_sends[3], "abc");
}

TEST_F(HTTPResponse, NullBodySendsTheHeaderAlone)
{
    // Without body data the stated length of 17 is still announced, though no body is sent.
    EXPECT_TRUE(SendHTTPResponse(404, "Not Found", "text/html", true, nullptr, 17, m_pConnection));
    // A length of 0 also stops the body send, even with a body pointer given.
    EXPECT_TRUE(SendHTTPResponse(204, "No Content", "text/html", true, "x", 0, m_pConnection));
    ASSERT_EQ(m_pConnection->m_sends.size(), 2u);
    EXPECT_EQ(m_pConnection->m_sends[0],
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 17\r\n\r\n");
    EXPECT_EQ(m_pConnection->m_sends[1],
              "HTTP/1.1 204 No Content\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(HTTPResponse, RefusedHeaders)
{
    // 199 characters fit, 200 do not.
    const std::string fixed = "HTTP/1.1 200 OK\r\nContent-Type: \r\nContent-Length: 1\r\n\r\n";
    // The fixed parts take 54 characters, which leaves 145 for the type. The count holds only
    // while the content length passed below has one digit.
    const std::string fits(199 - fixed.size(), 'a');
    EXPECT_TRUE(SendHTTPHeader(200, "OK", fits.c_str(), true, 1, m_pConnection));
    ASSERT_EQ(m_pConnection->m_sends.size(), 1u);
    EXPECT_EQ(m_pConnection->m_sends[0].size(), 199u);
    const std::string tooLong = fits + "a";
    EXPECT_FALSE(SendHTTPHeader(200, "OK", tooLong.c_str(), true, 1, m_pConnection));
    // Nothing that could end the header line gets through.
    EXPECT_FALSE(SendHTTPHeader(200, "OK", "text/html\r\nSet-Cookie: a=1", true, 1, m_pConnection));
    EXPECT_FALSE(SendHTTPHeader(200, "OK\r\nX: y", "text/html", true, 1, m_pConnection));
    EXPECT_FALSE(SendHTTPHeader(200, "OK", "text/html", true, -1, m_pConnection));
    EXPECT_FALSE(SendHTTPHeader(200, nullptr, "text/html", true, 1, m_pConnection));
    EXPECT_FALSE(SendHTTPHeader(200, "OK", "text/html", true, 1, nullptr));
    // Still the one header from the accepted call: each refused call returned before it sent
    // anything.
    EXPECT_EQ(m_pConnection->m_sends.size(), 1u);
}

TEST_F(HTTPResponse, ShortSendsAreFailures)
{
    // Refuses from the very first send, which is the header.
    m_pConnection->RefuseAfter(0);
    EXPECT_FALSE(SendHTTPOK("text/plain", true, "abc", 3, m_pConnection));
    // No body after a header that was not taken.
    EXPECT_EQ(m_pConnection->m_sends.size(), 1u);
    // Emptying the list resets the count that RefuseAfter is compared with. Left in place, the old
    // entry would make the next header fail instead of its body.
    m_pConnection->m_sends.clear();
    m_pConnection->RefuseAfter(1);
    EXPECT_FALSE(SendHTTPOK("text/plain", true, "abc", 3, m_pConnection));
    EXPECT_EQ(m_pConnection->m_sends.size(), 2u);
    m_pConnection->m_sends.clear();
    m_pConnection->RefuseAfter(1);
    EXPECT_FALSE(SendSOAPResponse("<e/>", m_pConnection));
    m_pConnection->m_sends.clear();
    m_pConnection->RefuseAfter(0);
    // An empty body leaves only the header to send, so a short header send alone must make the
    // call fail.
    EXPECT_FALSE(SendSOAPResponse("", m_pConnection));
}

TEST_F(HTTPResponse, RedirectPage)
{
    EXPECT_TRUE(SendHTTPRedirectPage(m_pConnection, 3, "/list?from=20&x=1"));
    ASSERT_EQ(m_pConnection->m_sends.size(), 2u);
    // The "&" of the URL is written as an entity because it stands inside an attribute, and the
    // browser turns it back when it follows the link.
    const std::string page =
        "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>Redirect</title>"
        "<meta http-equiv='refresh' content='3; url=/list?from=20&amp;x=1'/></head>"
        "<body><p>Redirecting</p></body></html>";
    // The length is that of the page after escaping, not of the URL that was passed in. The page
    // is also marked as not to be cached.
    EXPECT_EQ(m_pConnection->m_sends[0], "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                             std::to_string(page.size()) + "\r\n" + kNoCache + "\r\n");
    EXPECT_EQ(m_pConnection->m_sends[1], page);
}

TEST_F(HTTPResponse, RedirectURLCannotBreakOutOfThePage)
{
    struct SCase {
        const char* szURL;
        const char* szInPage;
    };
    // Each expected piece ends with the closing quote of the attribute, so it also shows that
    // nothing of the URL follows it unescaped. A colon before any slash would name a scheme and is
    // encoded unless the scheme is http or https in any letter case; in "/p:q" it comes after a
    // slash and stays.
    const SCase cases[] = {
        {"/a'/><script>x</script>", "url=/a%27/%3E%3Cscript%3Ex%3C/script%3E'"},
        {"/a\"b c\\d", "url=/a%22b%20c%5Cd'"},
        {"javascript:alert(1)", "url=javascript%3Aalert(1)'"},
        {"JavaScript:alert(1)", "url=JavaScript%3Aalert(1)'"},
        {"http://127.0.0.1/x", "url=http://127.0.0.1/x'"},
        {"HTTPS://h/x", "url=HTTPS://h/x'"},
        {"/p:q", "url=/p:q'"},
        {"/\xC3\xA9", "url=/%C3%A9'"},
    };
    for (const SCase& c : cases) {
        m_pConnection->m_sends.clear();
        ASSERT_TRUE(SendHTTPRedirectPage(m_pConnection, 0, c.szURL));
        ASSERT_EQ(m_pConnection->m_sends.size(), 2u);
        EXPECT_NE(m_pConnection->m_sends[1].find(c.szInPage), std::string::npos)
            << c.szURL << " -> " << m_pConnection->m_sends[1];
    }
}

TEST_F(HTTPResponse, SOAPResponse)
{
    const std::string body = "<s:Envelope/>";
    EXPECT_TRUE(SendSOAPResponse(body, m_pConnection));
    ASSERT_EQ(m_pConnection->m_sends.size(), 2u);
    // The body "<s:Envelope/>" has 13 characters. The action line comes last, right before the
    // blank line that ends the header.
    EXPECT_EQ(m_pConnection->m_sends[0],
              "HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: 13\r\n"
              "SOAPAction: \"http://www.w3.org/2003/05/soap-envelope\"\r\n\r\n");
    EXPECT_EQ(m_pConnection->m_sends[1], body);
    m_pConnection->m_sends.clear();
    EXPECT_TRUE(SendSOAPResponse("", m_pConnection));
    EXPECT_EQ(m_pConnection->m_sends.size(), 1u);
}

TEST(SplitURLQuery, PathAndParameters)
{
    CURLParametersMap parameters;
    std::string path;
    // Returns a reference to the caller's path string, checked here by its address.
    EXPECT_EQ(&SplitURLQuery("/list?from=20&x=1", path, parameters), &path);
    EXPECT_EQ(path, "/list");
    std::string value;
    EXPECT_TRUE(parameters.GetValue("from", value));
    EXPECT_EQ(value, "20");
    EXPECT_TRUE(parameters.GetValue("x", value));
    EXPECT_EQ(value, "1");

    CURLParametersMap none;
    SplitURLQuery("/list", path, none);
    EXPECT_EQ(path, "/list");
    EXPECT_FALSE(none.GetValue("from", value));

    CURLParametersMap second;
    // Only the first question mark splits path from query, so the second one stays in the value of
    // "b".
    SplitURLQuery("/a?b=1?c=2", path, second);
    EXPECT_EQ(path, "/a");
    EXPECT_TRUE(second.GetValue("b", value));
    EXPECT_EQ(value, "1?c=2");
    // The path held "/a" from the call before, so an empty URL must overwrite it and not leave it
    // alone.
    SplitURLQuery("", path, second);
    EXPECT_EQ(path, "");
}
