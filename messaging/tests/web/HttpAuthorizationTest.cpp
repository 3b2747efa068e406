// Basic and Digest authentication: the RFC 2617 example, nonce age, the
// uri rule, the parameter separators, Basic values and challenges, the
// client's header and the 401 replies.
#include <gtest/gtest.h>

#include <string>

#include "core/MutualExclusionLock.h"
#include "core/text/DateTime.h"
#include "messaging/tests/MessagingLinkTestSupport.h"
#include "messaging/web/HttpAuthorization.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/MemoryConnection.h"
#include "testing/fake_relay/messaging/FakeWebRelay.h"

namespace {

// A Digest answer to a nonce issued llAge microseconds ago, for uri.
SHttpAuthorization DigestAnswer(int64_t llAge, const std::string& uri, const char* szPassword = "Circle Of Life")
{
    SHttpAuthorization record;
    record.iScheme = HttpAuthDigest;
    record.userName = "Mufasa";
    record.realm = "testrealm@host.com";
    record.nonce = MakeDigestNonce(GetSystemTimeMicroseconds() - static_cast<uint64_t>(llAge));
    record.uri = uri;
    record.qop = "auth";
    std::string line;
    EXPECT_TRUE(BuildAuthorizationHeader(record, "GET", szPassword, line));
    // What a server receives: the value after the header name.
    SHttpAuthorization received;
    ParseAuthorization(received, line.substr(std::string("Authorization: ").size(), line.size() - 17).c_str());
    return received;
}

}  // namespace

TEST(HttpAuthorization, TheRfcExampleGivesItsResponse)
{
    SHttpAuthorization record;
    ParseAuthorization(record, "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
                               "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", qop=auth, "
                               "nc=00000001, cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\", "
                               "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
    std::string response;
    ComputeDigestResponse(record, "GET", "Circle Of Life", response);
    EXPECT_EQ(response, "6629fae49393a05397450978507c4ef1");
    EXPECT_EQ(record.response, response);
    EXPECT_EQ(record.opaque, "5ccc069c403ebaf9f0171e9517f40e41");
    // A nonce not of this system is never fresh, whatever the response.
    EXPECT_FALSE(record.bNonceFresh);
    EXPECT_FALSE(VerifyDigest(record, "GET", "Circle Of Life", "/dir/index.html"));
}

TEST(HttpAuthorization, NoncesAreFreshForLessThanFiveMinutes)
{
    struct SCase {
        int64_t llAge;
        bool bAccepted;
    };
    const SCase cases[] = {{0, true}, {299000000, true}, {300000000, false}, {3600000000, false},
                           {-10000000, false}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.llAge);
        const SHttpAuthorization record = DigestAnswer(c.llAge, "/dir/index.html");
        EXPECT_EQ(record.bNonceFresh, c.bAccepted);
        EXPECT_EQ(VerifyDigest(record, "GET", "Circle Of Life", "/dir/index.html"), c.bAccepted);
    }
}

TEST(HttpAuthorization, AResponseCountsOnlyForItsOwnUriMethodAndPassword)
{
    const SHttpAuthorization record = DigestAnswer(0, "/dir/index.html");
    EXPECT_TRUE(VerifyDigest(record, "GET", "Circle Of Life", "/dir/index.html"));
    EXPECT_FALSE(VerifyDigest(record, "GET", "Circle Of Life", "/other.html"));
    EXPECT_FALSE(VerifyDigest(record, "POST", "Circle Of Life", "/dir/index.html"));
    EXPECT_FALSE(VerifyDigest(record, "GET", "circle of life", "/dir/index.html"));
    // Made honestly for another uri and replayed here.
    const SHttpAuthorization other = DigestAnswer(0, "/other.html");
    EXPECT_FALSE(VerifyDigest(other, "GET", "Circle Of Life", "/dir/index.html"));
    SHttpAuthorization tampered = record;
    tampered.response[0] = tampered.response[0] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(VerifyDigest(tampered, "GET", "Circle Of Life", "/dir/index.html"));
    tampered.response = record.response + "0";
    EXPECT_FALSE(VerifyDigest(tampered, "GET", "Circle Of Life", "/dir/index.html"));
}

TEST(HttpAuthorization, AnAbsoluteTargetIsNamedByItselfAndByItsPath)
{
    struct SCase {
        const char* szUri;
        const char* szTarget;
        bool bNames;
    };
    const SCase cases[] = {
        {"rtsp://127.0.0.1:8554/live/1", "rtsp://127.0.0.1:8554/live/1", true},
        {"/live/1", "rtsp://127.0.0.1:8554/live/1", true},
        {"/", "rtsp://127.0.0.1:8554", true},
        {"/live/2", "rtsp://127.0.0.1:8554/live/1", false},
        {"rtsp://other:8554/live/1", "rtsp://127.0.0.1:8554/live/1", false},
        {"/a?b=1", "/a?b=1", true},
        {"/a", "/a?b=1", false},
        {"http://host/a", "/a", false},
        {"", "", false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(c.szUri) + " for " + c.szTarget);
        EXPECT_EQ(DigestUriNamesTarget(c.szUri, c.szTarget), c.bNames);
    }
}

TEST(HttpAuthorization, CommasWithAndWithoutBlanksSeparateAlike)
{
    const char* const values[] = {
        "Digest username=\"u\",realm=\"r\",nonce=\"n\",uri=\"/x\",qop=auth,nc=00000001,cnonce=\"c\",response=\"abc\"",
        "Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"/x\", qop=auth, nc=00000001, cnonce=\"c\", "
        "response=\"abc\"",
        "Digest username=\"u\" ,\trealm=\"r\",\r\n nonce=\"n\" , uri=\"/x\",qop=\"auth\", nc=00000001,cnonce=c, "
        "response=abc",
    };
    for (const char* szValue : values) {
        SCOPED_TRACE(szValue);
        SHttpAuthorization record;
        ParseAuthorization(record, szValue);
        EXPECT_EQ(record.iScheme, HttpAuthDigest);
        EXPECT_EQ(record.userName, "u");
        EXPECT_EQ(record.realm, "r");
        EXPECT_EQ(record.nonce, "n");
        EXPECT_EQ(record.uri, "/x");
        EXPECT_EQ(record.qop, "auth");
        EXPECT_EQ(record.nc, "00000001");
        EXPECT_EQ(record.cnonce, "c");
        EXPECT_EQ(record.response, "abc");
    }
}

TEST(HttpAuthorization, BasicValuesAndChallenges)
{
    struct SCase {
        const char* szValue;
        int iScheme;
        const char* szUser;
        const char* szPassword;
        const char* szRealm;
    };
    const SCase cases[] = {
        {"Basic dXNlcjpwYXNz", HttpAuthBasic, "user", "pass", ""},  // user:pass
        {"Basic OnB3OmV4dHJh", HttpAuthBasic, "", "pw:extra", ""},  // :pw:extra
        {"Basic bm9jb2xvbg==", HttpAuthBasic, "", "", ""},          // nocolon
        {"Basic dXNlcjpwYXNz, ignored", HttpAuthBasic, "user", "pass", ""},
        {"Basic realm=\"Corvane\"", HttpAuthBasic, "", "", "Corvane"},
        {"basic dXNlcjpwYXNz", HttpAuthNone, "", "", ""},
        {"Bearer dXNlcjpwYXNz", HttpAuthNone, "", "", ""},
        {"Digest", HttpAuthNone, "", "", ""},
        {"", HttpAuthNone, "", "", ""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szValue);
        SHttpAuthorization record;
        ParseAuthorization(record, c.szValue);
        EXPECT_EQ(record.iScheme, c.iScheme);
        EXPECT_EQ(record.userName, c.szUser);
        EXPECT_EQ(record.response, c.szPassword);
        EXPECT_EQ(record.realm, c.szRealm);
    }
    SHttpAuthorization basic;
    basic.iScheme = HttpAuthBasic;
    basic.userName = "Aladdin";
    std::string line;
    EXPECT_TRUE(BuildAuthorizationHeader(basic, "GET", "open sesame", line));
    EXPECT_EQ(line, "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n");
    SHttpAuthorization none;
    EXPECT_FALSE(BuildAuthorizationHeader(none, "GET", "x", line));
    EXPECT_EQ(line, "");
}

TEST(HttpAuthorization, TheClientAnswersAChallengeAndCountsTheNonce)
{
    char challenge[256];
    ASSERT_GT(BuildAuthenticateChallenge(challenge, sizeof(challenge), HttpAuthDigest, "Corvane"), 0);
    SHttpAuthorization client;
    ParseAuthorization(client, challenge);
    ASSERT_EQ(client.iScheme, HttpAuthDigest);
    EXPECT_EQ(client.realm, "Corvane");
    EXPECT_EQ(client.qop, "auth");
    EXPECT_TRUE(client.bNonceFresh);
    client.userName = "operator";
    client.uri = "/login";
    for (const char* szCount : {"00000001", "00000002"}) {
        std::string line;
        ASSERT_TRUE(BuildAuthorizationHeader(client, "GET", "secret", line));
        EXPECT_EQ(line.find("Authorization: Digest username=\"operator\", realm=\"Corvane\", qop=\"auth\", "
                            "algorithm=\"MD5\", uri=\"/login\", nonce=\""),
                  0u)
            << line;
        EXPECT_NE(line.find(std::string(", nc=") + szCount + ", cnonce=\""), std::string::npos) << line;
        EXPECT_EQ(client.cnonce.size(), 32u);
        SHttpAuthorization server;
        ParseAuthorization(server, line.substr(15, line.size() - 17).c_str());
        EXPECT_TRUE(VerifyDigest(server, "GET", "secret", "/login"));
    }
}

TEST(HttpAuthorization, UnauthorizedReplies)
{
    std::string reply;
    ASSERT_TRUE(BuildHttpUnauthorizedReply("Corvane", HttpAuthBasic, "text/html", "<p>no</p>", reply));
    EXPECT_EQ(reply, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"Corvane\"\r\n"
                     "Content-Type: text/html\r\nContent-Length: 9\r\n\r\n<p>no</p>");
    ASSERT_TRUE(BuildRtspUnauthorizedReply(7, "Corvane", HttpAuthDigest, reply));
    EXPECT_EQ(reply.find("RTSP/1.0 401 Unauthorized\r\nCSeq: 7\r\nWWW-Authenticate: Digest realm=\"Corvane\","
                         "qop=\"auth\",nonce=\""),
              0u)
        << reply;
    EXPECT_EQ(reply.size(), std::string("RTSP/1.0 401 Unauthorized\r\nCSeq: 7\r\nWWW-Authenticate: Digest realm="
                                        "\"Corvane\",qop=\"auth\",nonce=\"0123456789ABCDEF\"\r\n\r\n")
                                .size());
    EXPECT_FALSE(BuildHttpUnauthorizedReply("Corvane", HttpAuthNone, "text/html", "", reply));
    const std::string longRealm(1100, 'r');
    EXPECT_FALSE(BuildHttpUnauthorizedReply(longRealm.c_str(), HttpAuthBasic, "text/html", "", reply));
    EXPECT_FALSE(BuildRtspUnauthorizedReply(1, std::string(1250, 'r').c_str(), HttpAuthBasic, reply));
}

namespace {

// Checks the Digest login of an RTSP request as the relay core does: the
// uri against the link's request URL.
class CRtspLoginRelay : public CFakeWebRelay {
public:
    bool HandleRtspDescribeRequest(CMessagingConnectionContext* pContext, const char* szUrl) override
    {
        SHttpAuthorization record;
        ParseAuthorization(record, pContext->GetHttpAuthorization());
        accepted = VerifyDigest(record, "DESCRIBE", "secret", pContext->GetRequestUrl().c_str());
        return CFakeWebRelay::HandleRtspDescribeRequest(pContext, szUrl);
    }
    bool accepted = false;
};

}  // namespace

TEST(HttpAuthorization, AnRtspLoginWithTheFullUrlAsUriIsAccepted)
{
    for (const std::string uri : {"rtsp://127.0.0.1:8554/live/1", "/live/1", "rtsp://127.0.0.1:8554/live/2"}) {
        SCOPED_TRACE(uri);
        CRtspLoginRelay relay;
        CCapturingXMLLogger logger{3};
        CMemoryConnection connection;
        auto link = NewLink();
        link->StartTcpClientProtocol(&relay, &connection, true, "", "127.0.0.5", 4000, false, &logger, nullptr,
                                     ConnectionFormatUnknown, false);
        SHttpAuthorization client;
        client.iScheme = HttpAuthDigest;
        client.userName = "operator";
        client.realm = "Corvane";
        client.nonce = MakeDigestNonce(GetSystemTimeMicroseconds());
        client.uri = uri;
        std::string line;
        ASSERT_TRUE(BuildAuthorizationHeader(client, "DESCRIBE", "secret", line));
        connection.AddInput("DESCRIBE rtsp://127.0.0.1:8554/live/1 RTSP/1.0\r\nCSeq: 3\r\n" + line + "\r\n");
        {
            CMutualExclusionLock lock(link->MainLock(), kInfiniteWait);
            link->DetectProtocol();
        }
        EXPECT_EQ(relay.accepted, uri != "rtsp://127.0.0.1:8554/live/2");
        link->ReleaseResources();
        relay.AbortSchedulers();
    }
}
