// curl against accepted links on loopback whose fake relay core answers
// with the link's reply builders: methods, bodies at the size limit,
// keep-alive, header names in any case, Transfer-Encoding and ranges.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "messaging/tests/MessagingLinkTestSupport.h"
#include "net/InternetConnection.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"
#include "testing/fake_relay/messaging/FakeWebRelay.h"
#include "testing/fake_relay/messaging/WebLinkServer.h"

namespace {

bool WriteText(const std::string& path, const std::string& text)
{
    std::ofstream file(path, std::ios::binary);
    file << text;
    return static_cast<bool>(file);
}

class Interop_curl : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!HasTool("curl"))
            GTEST_SKIP() << "curl is not installed";
        ASSERT_TRUE(m_server.IsListening());
    }

    std::string Url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_server.GetPort()) + path;
    }

    // curl with the arguments; its output (headers with -i) and exit code.
    SToolResult Curl(const std::string& arguments)
    {
        return RunTool("timeout 20 curl -s --max-time 10 " + arguments + " 2>&1", "");
    }

    // The contexts the fake saw, one per call of the operation.
    std::vector<std::string> ContextsOf(const std::string& operation)
    {
        std::vector<std::string> contexts;
        for (const std::string& call : m_relay.Calls()) {
            if (call.rfind(operation + " ", 0) == 0)
                contexts.push_back(call.substr(0, call.find(' ', operation.size() + 9)));
        }
        return contexts;
    }

    CFakeWebRelay m_relay;
    CCapturingXMLLogger m_logger{2};
    CWebLinkServer m_server{&m_relay, &m_logger};
};

}  // namespace

TEST_F(Interop_curl, GetHasTheBodyAndHeadOnlyTheHeader)
{
    const SToolResult get = Curl("-i " + Url("/hello?x=1"));
    EXPECT_EQ(get.exitCode, 0) << get.output;
    EXPECT_NE(get.output.find("HTTP/1.1 200 OK"), std::string::npos) << get.output;
    EXPECT_NE(get.output.find("\r\n\r\nHello from the fake relay\n"), std::string::npos) << get.output;
    const SToolResult head = Curl("-I " + Url("/hello"));
    EXPECT_EQ(head.exitCode, 0) << head.output;
    EXPECT_NE(head.output.find("Content-Length: 26"), std::string::npos) << head.output;
    EXPECT_EQ(head.output.find("Hello from"), std::string::npos) << head.output;
    EXPECT_EQ(m_relay.WebCalls(), (std::vector<std::string>{"GET /hello?x=1", "HEAD /hello"}));
}

namespace {

// Notes the format and role of the link each GET came on.
class CFormatNotingRelay : public CFakeWebRelay {
public:
    bool HandleHttpGet(CMessagingConnectionContext* pContext, const char* szUrl, bool bSendBody) override
    {
        format = pContext->GetConnectionFormat();
        role = pContext->GetRole();
        return CFakeWebRelay::HandleHttpGet(pContext, szUrl, bSendBody);
    }
    std::atomic<EConnectionFormat> format{ConnectionFormatUnknown};
    std::atomic<EConnectionRole> role{ConnectionRoleNone};
};

}  // namespace

TEST(Interop_curl_format, AnHttpRequestIsFormat4WithTheServerRole)
{
    if (!HasTool("curl"))
        GTEST_SKIP() << "curl is not installed";
    CFormatNotingRelay relay;
    CCapturingXMLLogger logger{1};
    CWebLinkServer server{&relay, &logger};
    ASSERT_TRUE(server.IsListening());
    const SToolResult get =
        RunTool("timeout 20 curl -s -i --max-time 10 http://127.0.0.1:" + std::to_string(server.GetPort()) + "/", "");
    EXPECT_NE(get.output.find("HTTP/1.1 200 OK"), std::string::npos) << get.output;
    EXPECT_EQ(relay.format.load(), ConnectionFormatHttp);
    EXPECT_EQ(relay.role.load(), ConnectionRoleServer);
    EXPECT_EQ(logger.Count("New Default HTTP Connection"), 1);
}

TEST_F(Interop_curl, BodiesUpToTheLimitAreStoredLargerOnesAre413AfterTheirBody)
{
    CScratchFolder folder;
    const std::string at = folder.Native() + "/4096";
    const std::string over = folder.Native() + "/4097";
    ASSERT_TRUE(WriteText(at, std::string(4096, 'a')));
    ASSERT_TRUE(WriteText(over, std::string(4097, 'b')));
    // No "Expect: 100-continue" wait: the body goes with the header.
    const SToolResult stored = Curl("-i -H 'Expect:' --data-binary @" + at + " " + Url("/upload"));
    EXPECT_NE(stored.output.find("HTTP/1.1 200 stored"), std::string::npos) << stored.output;
    const SToolResult refused = Curl("-i -H 'Expect:' --data-binary @" + over + " " + Url("/upload") +
                                     " --next -s -i " + Url("/after"));
    EXPECT_NE(refused.output.find("HTTP/1.1 413 content too large"), std::string::npos) << refused.output;
    // The refused body was read: the next request on the link is served.
    EXPECT_NE(refused.output.find("Hello from the fake relay"), std::string::npos) << refused.output;
    EXPECT_EQ(m_relay.WebCalls(), (std::vector<std::string>{"POST /upload 4096 stored", "GET /after"}));
    ASSERT_EQ(m_relay.PostBodies().size(), 1u);
    EXPECT_EQ(m_relay.PostBodies()[0], std::string(4096, 'a'));
    EXPECT_EQ(m_relay.CountCalls("AcceptLargeHttpContent"), 1);
}

TEST_F(Interop_curl, AnEmptyBodyIsDispatchedAtTheEmptyLine)
{
    const SToolResult result = Curl("-i -d '' " + Url("/empty"));
    EXPECT_NE(result.output.find("HTTP/1.1 200 stored"), std::string::npos) << result.output;
    EXPECT_EQ(m_relay.WebCalls(), (std::vector<std::string>{"POST /empty 0 skipped"}));
}

TEST_F(Interop_curl, TwoRequestsOnOneConnectionAreServedInOrder)
{
    const SToolResult result = Curl("-v " + Url("/one") + " " + Url("/two"));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("Re-using existing connection"), std::string::npos) << result.output;
    EXPECT_EQ(m_relay.WebCalls(), (std::vector<std::string>{"GET /one", "GET /two"}));
    const std::vector<std::string> contexts = ContextsOf("HandleHttpGet");
    ASSERT_EQ(contexts.size(), 2u);
    EXPECT_EQ(contexts[0], contexts[1]);
}

TEST_F(Interop_curl, LowerCaseHeaderNamesFrameTheBody)
{
    const SToolResult result =
        Curl("-i -H 'content-length: 5' --data-binary hello " + Url("/lower") + " --next -s " + Url("/next"));
    EXPECT_NE(result.output.find("HTTP/1.1 200 stored"), std::string::npos) << result.output;
    EXPECT_EQ(m_relay.WebCalls(), (std::vector<std::string>{"POST /lower 5 stored", "GET /next"}));
    ASSERT_EQ(m_relay.PostBodies().size(), 1u);
    EXPECT_EQ(m_relay.PostBodies()[0], "hello");
}

TEST_F(Interop_curl, TransferEncodingIsAnswered411AndTheLinkCloses)
{
    const SToolResult result =
        Curl("-i -H 'Transfer-Encoding: chunked' --data-binary hello " + Url("/chunked"));
    EXPECT_NE(result.output.find("Connection: close"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("HTTP/1.1 411 Length Required"), std::string::npos) << result.output;
    EXPECT_TRUE(m_relay.WebCalls().empty());
    EXPECT_EQ(m_logger.Count("HTTP request refused"), 1);
    // curl closes on "Connection: close"; the link ends with it.
    for (int i = 0; i < 300 && !m_server.Router().Links().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(m_server.Router().Links().empty());
}

TEST_F(Interop_curl, RangesReachTheHandlerAsSent)
{
    for (const char* szRange : {"100-199", "500-", "-500"}) {
        const SToolResult result = Curl(std::string("-r ") + szRange + " " + Url("/file"));
        EXPECT_EQ(result.exitCode, 0) << result.output;
    }
    EXPECT_EQ(m_relay.WebCalls(), (std::vector<std::string>{"GET /file", "range 100 100 0", "GET /file",
                                                             "range 500 0 0", "GET /file", "range 0 500 1"}));
}
