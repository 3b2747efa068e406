// The web interface against curl, xmllint and md5sum on loopback: the
// route tables, the static files, the queries, the logins (Basic, Digest,
// the form and its cookie) and the diagnostics.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "messaging/web/UserSessionCookiesMap.h"
#include "relay/WebSessionTexts.h"
#include "relay/WebStaticContent.h"
#include "relay/tests/LoginTestSupport.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

namespace {

// The path ends in a slash so that names such as "images/back.gif" can be appended as they are;
// the files compared are those of the source tree.
const std::string kStaticDir = std::string(CORVANE_SOURCE_DIR) + "/relay/web/static/";

// Returns the bytes unchanged through a binary stream. A path that cannot be opened gives an empty
// string and no error, so a caller that compares against the result must first check that it is
// not empty.
std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// admin (Administrative) and viewer (Passive) with plain passwords.
constexpr char kTables[] =
    "<cvn:UserPasswordTable>"
    "<cvn:UserPasswordEntry cvn:UserName=\"admin\" cvn:Password=\"root\"/>"
    "<cvn:UserPasswordEntry cvn:UserName=\"viewer\" cvn:Password=\"secret\"/>"
    "</cvn:UserPasswordTable>"
    "<cvn:DefaultUserAccessPermissionsTable>"
    "<cvn:AccessPermissionEntry cvn:UserName=\"admin\" cvn:DeviceAccessLevel=\"Administrative\"/>"
    "<cvn:AccessPermissionEntry cvn:UserName=\"viewer\" cvn:DeviceAccessLevel=\"Passive\"/>"
    "</cvn:DefaultUserAccessPermissionsTable>";

// Owns one relay with the two users of kTables loaded and builds the curl commands aimed at it.
// The relay is public because some tests change its tables or its cookie clock directly.
class WebServer {
public:
    // A constructor cannot hold the fatal ASSERT form, which returns from the function, so a
    // failed load is recorded and the test goes on to run.
    WebServer() { EXPECT_TRUE(login_test::LoadTables(relay, kTables)); }

    std::string Url(const std::string& path) const
    {
        // The port is asked of the running relay each time, so no test depends on a fixed number.
        return "http://127.0.0.1:" + std::to_string(relay.TcpPort()) + path;
    }
    // curl with the arguments; the output (headers with -i) and exit code.
    SToolResult Curl(const std::string& arguments) const
    {
        // The string is run by a shell, which is why callers quote their arguments. The outer
        // timeout of 20 seconds ends a curl that outlives its own limit of 10; both leave room for
        // the answers that the relay delays by a second or less.
        return RunTool("timeout 20 curl -s --max-time 10 " + arguments + " 2>&1", "");
    }

    login_test::CRelay relay;
};

// The framework builds a new fixture for each test, so every test has its own relay and no login,
// table or cookie carries over.
class Interop_curl_web : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_TOOL("curl"); }

    // The options decide what the output holds: the default gives headers and body, "" the body
    // alone, and "-I" sends a HEAD request.
    SToolResult Get(const std::string& path, const std::string& options = "-i")
    {
        // The single quotes keep the shell from acting on the ? and & of a query.
        return server.Curl(options + " '" + server.Url(path) + "'");
    }

    WebServer server;
};

// "-w" output after the body: status and seconds.
struct STimed {
    // Stays 0 when the output holds no timing mark, so a status check fails instead of passing on
    // a stale value.
    int iStatus = 0;
    double seconds = 0;
    std::string output;
};

// Reads the line that kTiming makes curl add. Output ending in "\n#401 1.004" gives iStatus 401
// and seconds 1.004, while the headers and body stay in output for further checks.
STimed Timed(const SToolResult& result)
{
    STimed timed;
    timed.output = result.output;
    // The last mark is taken, since a body may itself have a line that starts with #.
    const size_t mark = result.output.rfind("\n#");
    if (mark != std::string::npos)
        std::sscanf(result.output.c_str() + mark + 2, "%d %lf", &timed.iStatus, &timed.seconds);
    return timed;
}
// The leading space lets it follow any option. The doubled backslash leaves \n for curl to expand,
// and the single quotes protect it from the shell.
const char kTiming[] = " -w '\\n#%{http_code} %{time_total}'";

// Several request paths differ in case from the file on disk, such as "/SWFObject.js" for
// swfobject.js, and must still give the same bytes and type.
TEST_F(Interop_curl_web, StaticFilesAnswerInAnyCaseWithTheirBytesAndTypes)
{
    struct SCase {
        const char* szPath;
        const char* szFile;
        const char* szType;
    };
    const SCase cases[] = {
        {"/SWFObject.js", "swfobject.js", "text/javascript"},
        {"/expressInstall.swf", "expressInstall.swf", "application/x-shockwave-flash"},
        {"/playfile.swf", "playfile.swf", "application/x-shockwave-flash"},
        {"/PlayStream.swf", "playstream.swf", "application/x-shockwave-flash"},
        {"/images/back.gif", "images/back.gif", "image/gif"},
        {"/images/folder.gif", "images/folder.gif", "image/gif"},
        {"/images/film.png", "images/film.png", "image/png"},
        {"/images/TEXT.jpg", "images/text.jpg", "image/jpg"},
        {"/images/hand_point.png", "images/hand_point.png", "image/png"},
        {"/images/tape.png", "images/tape.png", "image/png"},
        {"/images/xml.jpg", "images/xml.jpg", "image/jpg"},
        {"/images/windows_small.jpg", "images/windows_small.jpg", "image/jpg"},
        {"/favicon.ico", "favicon.ico", "image/vnd.microsoft.icon"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szPath);
        const std::string expected = ReadFile(kStaticDir + c.szFile);
        // An unreadable file would read as empty and could match an empty reply, so the comparison
        // starts only from real content.
        ASSERT_FALSE(expected.empty());
        // With no options curl prints the body alone, so the whole output can be compared with the
        // file.
        const SToolResult body = Get(c.szPath, "");
        EXPECT_EQ(body.exitCode, 0);
        // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not the binary
        // content.
        EXPECT_TRUE(body.output == expected) << body.output.size() << " bytes, not " << expected.size();
        const SToolResult head = Get(c.szPath, "-I");
        EXPECT_NE(head.output.find("Content-Type: " + std::string(c.szType) + "\r\n"), std::string::npos)
            << head.output;
        // The HEAD reply must announce the full size of the file although no body follows it.
        EXPECT_NE(head.output.find("Content-Length: " + std::to_string(expected.size()) + "\r\n"),
                  std::string::npos);
        // Static content is cacheable.
        EXPECT_EQ(head.output.find("no-cache"), std::string::npos);
    }
}

// "/swfobject.js.bak" begins with the name of a served file, so the case also shows that a static
// name has to match whole and not just as a prefix.
TEST_F(Interop_curl_web, RawRoutesMissInOtherCasesAndUnknownPathsAre404)
{
    for (const char* szPath : {"/WebSocket", "/RECORDINGS/a.mp4", "/nothing", "/swfobject.js.bak"}) {
        SCOPED_TRACE(szPath);
        const SToolResult reply = Get(szPath);
        // 22 is the length of the expected status line, which leaves the header lines out of the
        // comparison.
        EXPECT_EQ(reply.output.substr(0, 22), "HTTP/1.1 404 Not Found");
    }
}

TEST_F(Interop_curl_web, HeadIsHeadersOnlyAndTheLinkServesTheNextRequest)
{
    // Both requests on one link: a body after the bodiless 404 would be
    // read as the second reply.
    const SToolResult reply =
        server.Curl("-i -I " + server.Url("/missing") + " --next -i " + server.Url("/swfobject.js") +
                    " -w '\\n#%{num_connects}'");
    // The first request is answered with 404 and the second with 200, so the 200 status line marks
    // where the second reply begins and all before it belongs to the first.
    const size_t second = reply.output.find("HTTP/1.1 200 OK");
    ASSERT_NE(second, std::string::npos) << reply.output;
    EXPECT_EQ(reply.output.substr(0, 22), "HTTP/1.1 404 Not Found");
    const std::string first = reply.output.substr(0, second);
    // The status line itself contains "Not Found", so the search begins at the blank line that
    // ends the headers; a hit after that point would be a body.
    EXPECT_EQ(first.find("Not Found\r\n", first.find("\r\n\r\n")), std::string::npos) << first;
    EXPECT_NE(reply.output.find("var swfobject="), std::string::npos);
    EXPECT_EQ(reply.output.substr(reply.output.rfind('#')), "#0");  // the second reused the link
}

// The query is part of what picks the route: "/" with one still gives the status page, while a
// POST to "/userlogin", which works without a query, is a 404 as soon as one is added.
TEST_F(Interop_curl_web, TheRootWithAQueryIsTheStatusPageAndAPostWithAQueryMisses)
{
    const SToolResult status = Get("/?username=admin&password=root");
    EXPECT_EQ(status.output.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_NE(status.output.find("Corvane Relay Test"), std::string::npos) << status.output;
    // The -d option turns the request into a POST; the credentials are right, so the 404 comes
    // from the path and not from a refused login.
    const SToolResult post = server.Curl("-i -d 'username=admin&password=root' " + server.Url("/userlogin?x=1"));
    EXPECT_EQ(post.output.substr(0, 22), "HTTP/1.1 404 Not Found");
    const SToolResult unknown = server.Curl("-i -d 'a=1' " + server.Url("/nothing"));
    EXPECT_EQ(unknown.output.substr(0, 22), "HTTP/1.1 404 Not Found");
}

// Covers both schemes with a plain password, then the reply to a request without credentials,
// whose delay and realm are checked.
TEST_F(Interop_curl_web, BasicAndDigestLogInAndTheChallengeComesASecondLate)
{
    for (const char* szScheme : {"--basic", "--digest"}) {
        SCOPED_TRACE(szScheme);
        // With --digest curl first asks without credentials and answers the challenge it gets, so
        // the status printed is that of the last request.
        const STimed ok = Timed(Get("/queries/threadstacks", std::string(szScheme) + " -u admin:root" + kTiming));
        EXPECT_EQ(ok.iStatus, 200) << ok.output;
    }
    const STimed refused = Timed(Get("/queries/threadstacks", std::string("-i") + kTiming));
    EXPECT_EQ(refused.iStatus, 401);
    // The total time includes the wait before the 401, so a challenge sent at once would fail
    // here.
    EXPECT_GE(refused.seconds, 1.0);
    // The realm carries the host the client asked for, without the port.
    EXPECT_NE(refused.output.find("WWW-Authenticate: Digest realm=\"user@127.0.0.1\",qop=\"auth\",nonce=\""),
              std::string::npos)
        << refused.output;
    // An empty "Host:" makes curl leave the header out; with no host to name, the realm is just
    // "user".
    const STimed noHost = Timed(Get("/queries/threadstacks", std::string("-i -H 'Host:'") + kTiming));
    EXPECT_NE(noHost.output.find("WWW-Authenticate: Digest realm=\"user\","), std::string::npos) << noHost.output;
}

// One hashed password in the table changes the scheme offered. Basic carries the password itself,
// which can be hashed and compared, whereas a Digest response has to be recomputed from the
// password or a digest of it.
TEST_F(Interop_curl_web, AHashedUserLogsInWithBasicNotWithDigestAndTurnsTheChallengeToBasic)
{
    ASSERT_TRUE(login_test::LoadTables(
        server.relay, "<cvn:DefaultUserAccessPermissionsTable><cvn:AccessPermissionEntry cvn:UserName=\"keeper\" "
                      "cvn:DeviceAccessLevel=\"Administrative\"/></cvn:DefaultUserAccessPermissionsTable>"));
    // Loading replaces the tables it names; the hashed entry comes after.
    CAccessPermissionTables* pTables = server.relay->GetAccessPermissionTables();
    // Growing adds the entry that the next line fills, which is why the index is the new count
    // less one.
    pTables->GrowUserPasswordTable();
    pTables->SetUserPasswordEntry(pTables->GetUserPasswordEntriesCount() - 1, L"keeper", L"hidden", false);
    // The rest of the test depends on the entry being held as a hash, so this is checked before
    // any request is made.
    ASSERT_TRUE(pTables->HasHashedUserPassword());
    EXPECT_EQ(Timed(Get("/queries/threadstacks", std::string("--basic -u keeper:hidden") + kTiming)).iStatus, 200);
    // The header is written by hand because curl sends a Digest answer only after a Digest
    // challenge, and this relay now offers Basic.
    const STimed digest = Timed(Get("/queries/threadstacks", std::string("-i -H 'Authorization: Digest "
                                                                         "username=\"keeper\", realm=\"user\", "
                                                                         "nonce=\"00\", uri=\"/\", response=\"0\"'") +
                                                                 kTiming));
    EXPECT_EQ(digest.iStatus, 401);
    EXPECT_NE(digest.output.find("WWW-Authenticate: Basic realm=\"user@127.0.0.1\"\r\n"), std::string::npos)
        << digest.output;
}

// Adds a cookie jar file in a scratch folder to the curl fixture. Login writes the jar and
// WithCookie reads it, so a test has to log in before it asks with the cookie.
class Interop_curl_login : public Interop_curl_web {
protected:
    void SetUp() override
    {
        Interop_curl_web::SetUp();
        jar = folder.Native() + "/cookies";
    }
    // POST /userlogin with the form; the output with headers.
    STimed Login(const std::string& form)
    {
        // The -c option stores the cookies of the reply in the jar. The form is sent as given, so
        // values with special characters must already be URL-encoded.
        return Timed(server.Curl("-i -c '" + jar + "' --data '" + form + "'" + kTiming + " " +
                                 server.Url("/userlogin")));
    }
    // Sends the cookies of the jar with -b. As there is no -c, curl does not write the jar back,
    // and even a reply that empties the cookie leaves the file as it was.
    STimed WithCookie(const std::string& path, const std::string& options = "-i")
    {
        return Timed(Get(path, options + " -b '" + jar + "'" + kTiming));
    }

    CScratchFolder folder;
    std::string jar;
};

// The form login is checked in its parts: the delay, the page, the redirect and the cookie, and
// last that the cookie alone is enough.
TEST_F(Interop_curl_login, ALoginAnswersHalfASecondLateWithALaxCookieThatLogsLaterLinksIn)
{
    const STimed login = Login("username=admin&password=root");
    EXPECT_EQ(login.iStatus, 200);
    EXPECT_GE(login.seconds, 0.5);
    EXPECT_NE(login.output.find("<h1>User Login Successful</h1>"), std::string::npos) << login.output;
    // The page moves on after one second, and with no redirect in the form the target is
    // "/user_menu".
    EXPECT_NE(login.output.find("content='1;url=/user_menu'"), std::string::npos);
    const size_t cookie = login.output.find("Set-Cookie: usid=");
    ASSERT_NE(cookie, std::string::npos);
    // Cuts out just the Set-Cookie line, so that the attribute checks below cannot match text
    // elsewhere in the reply.
    const std::string line = login.output.substr(cookie, login.output.find("\r\n", cookie) - cookie);
    EXPECT_NE(line.find("; Path=/; SameSite=Lax"), std::string::npos) << line;
    EXPECT_EQ(line.find("HttpOnly"), std::string::npos);
    // This is another run of curl and so a new connection: the login is carried by the cookie and
    // not by the link it was made on.
    EXPECT_EQ(WithCookie("/queries/threadstacks").iStatus, 200);
}

// A failed login is delayed like a good one and sets no cookie. The empty redirect in the form
// comes back as an empty target, unlike an absent one, which becomes "/user_menu".
TEST_F(Interop_curl_login, AWrongPasswordGetsTheFailurePageAndNoCookie)
{
    const STimed login = Login("username=admin&password=wrong&redirect=");
    EXPECT_GE(login.seconds, 0.5);
    EXPECT_NE(login.output.find("<h1>User Login Failure!</h1>"), std::string::npos) << login.output;
    EXPECT_NE(login.output.find("content='1;url='"), std::string::npos);
    EXPECT_EQ(login.output.find("Set-Cookie"), std::string::npos);
    // A form without the password field is a bad request, not a failed login.
    const STimed missing = Login("username=admin");
    EXPECT_EQ(missing.iStatus, 400);
}

// A redirect that passes the check is decoded and put in the page; one that does not pass is
// replaced by "/user_menu", and the login itself still succeeds.
TEST_F(Interop_curl_login, RedirectsStayOnThisServer)
{
    struct SCase {
        const char* szForm;  // URL-encoded
        const char* szTarget;
    };
    const SCase cases[] = {
        {"pages%2Fa.html", "pages/a.html"},  {"%2Fvideostreams.html%3Fa%3D1", "/videostreams.html?a=1"},
        {"http%3A%2F%2Fx", "/user_menu"},    {"%2F%2Fx", "/user_menu"},
        {"%2F%5Cx", "/user_menu"},           {"%2Fa%0D%0Ab", "/user_menu"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szForm);
        const STimed login = Login(std::string("username=admin&password=root&redirect=") + c.szForm);
        EXPECT_NE(login.output.find(std::string("content='1;url=") + c.szTarget + "'"), std::string::npos)
            << login.output;
    }
    // The failure page puts its redirect through the same check.
    const STimed failed = Login("username=admin&password=no&redirect=http%3A%2F%2Fx");
    EXPECT_NE(failed.output.find("content='1;url=/user_menu'"), std::string::npos) << failed.output;
}

// Time for the cookie map in microseconds, moved by hand so that ten minutes pass at once. It is
// atomic because the relay may read it while the test steps it.
std::atomic<uint64_t> g_qwNow{13000000000000000ull};
uint64_t SteppedNow() { return g_qwNow.load(); }

// The limit is probed from both sides: 599 seconds after the login the cookie still works, and 601
// seconds after that use it is refused.
TEST_F(Interop_curl_login, TheCookieLastsSixHundredSecondsFromItsLastUse)
{
    // Set before the login so that the cookie is stamped by the same clock that later judges its
    // age.
    server.relay->GetUserSessionCookies()->SetNowSource(&SteppedNow);
    ASSERT_EQ(Login("username=admin&password=root").iStatus, 200);
    g_qwNow += 599000000ull;
    EXPECT_EQ(WithCookie("/queries/threadstacks").iStatus, 200);
    g_qwNow += 601000000ull;
    EXPECT_EQ(WithCookie("/queries/threadstacks").iStatus, 401);
    server.relay->GetUserSessionCookies()->SetNowSource(nullptr);
}

// The form's name decodes to a space, "admin" and a tab; the farewell page shows it trimmed.
TEST_F(Interop_curl_login, LogoutEmptiesTheCookieAndAPaddedNameLogsInTrimmed)
{
    ASSERT_EQ(Login("username=%20admin%09&password=root").iStatus, 200);
    // The jar is saved before the logout so that the same cookie can be presented again
    // afterwards.
    const std::string kept = ReadFile(jar);
    const STimed logout = WithCookie("/userlogout?redirect=%2Fuserlogin");
    EXPECT_EQ(logout.iStatus, 200);
    // The cookie is emptied under the same path it was set with, since a browser would treat
    // another path as another cookie.
    EXPECT_NE(logout.output.find("Set-Cookie: usid=; Path=/; SameSite=Lax\r\n"), std::string::npos) << logout.output;
    EXPECT_NE(logout.output.find("<h1>Goodbye admin</h1>"), std::string::npos);
    EXPECT_NE(logout.output.find("content='1;url=/userlogin'"), std::string::npos);
    // The old cookie is forgotten on the server too.
    std::ofstream(jar, std::ios::binary) << kept;
    // The cookie sent is the one that worked before the logout, so a 401 shows that the session
    // was dropped on the server and not just in the client.
    EXPECT_EQ(WithCookie("/queries/threadstacks").iStatus, 401);
}

TEST_F(Interop_curl_web, DiagnosticsAreForAdministratorsOnly)
{
    for (const char* szPath : {"/queries/threadstacks", "/debug/binarypacketspool"}) {
        SCOPED_TRACE(szPath);
        EXPECT_EQ(Timed(Get(szPath, std::string("-i") + kTiming)).iStatus, 401);
        // The viewer's password is right but the level is Passive, and the answer is the same 401
        // as for no login at all.
        EXPECT_EQ(Timed(Get(szPath, std::string("-i --basic -u viewer:secret") + kTiming)).iStatus, 401);
        // The credentials may also come in the query, with no header or cookie.
        const STimed admin = Timed(Get(std::string(szPath) + "?username=admin&password=root", std::string("-i") + kTiming));
        EXPECT_EQ(admin.iStatus, 200);
    }
    const SToolResult pool = Get("/debug/binarypacketspool", "--basic -u admin:root");
    EXPECT_NE(pool.output.find("<h1>Binary Packets Pool Dump</h1>"), std::string::npos);
    EXPECT_NE(pool.output.find("Used: "), std::string::npos) << pool.output;
}

TEST(WebRedirects, OnlyPathsOfThisServerAreKept)
{
    const std::pair<const char*, bool> cases[] = {
        {"/user_menu", true}, {"a/b.html", true}, {"/a?x=http://y", true}, {"", false},
        {"http://x", false}, {"javascript:alert(1)", false}, {"//x", false}, {"/\\x", false},
        {"/a\nb", false},     {"/a\x7f", false},
    };
    for (const auto& [szTarget, bKept] : cases)
        EXPECT_EQ(IsLocalRedirect(szTarget), bKept) << szTarget;
}

// Compares the content built into the program with the source tree by checksum, and checks the
// leading bytes of the movies.
TEST(Interop_md5sum_web, TheScriptIsTheVendoredFileWithoutItsModuleLine)
{
    REQUIRE_TOOL("md5sum");
    const SEmbeddedFile* pScript = FindWebStaticFile("swfobject.js");
    ASSERT_NE(pScript, nullptr);
    // Built from pointer and length, so the content may hold zero bytes and needs no terminator.
    const std::string script(reinterpret_cast<const char*>(pScript->pData), pScript->nLength);
    const SToolResult served = RunTool("md5sum", script);
    const SToolResult vendored = RunTool("md5sum '" + kStaticDir + "swfobject.js'", "");
    // md5sum prints 32 hex digits and then a name, which differs between standard input and a
    // path, so just the digits are compared.
    EXPECT_EQ(served.output.substr(0, 32), vendored.output.substr(0, 32));
    EXPECT_EQ(script.find("module.exports"), std::string::npos);
    const SEmbeddedFile* pMovie = FindWebStaticFile("expressInstall.swf");
    ASSERT_NE(pMovie, nullptr);
    // A compressed SWF file starts with "CWS" and a version byte: 6 for this movie and 9 for the
    // two players below.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pMovie->pData), 4), std::string("CWS\x06", 4));
    for (const char* szPlayer : {"playfile.swf", "playstream.swf"})
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(FindWebStaticFile(szPlayer)->pData), 4),
                  std::string("CWS\x09", 4));
}

// Each embedded image is piped to ffprobe, which has to decode it to report a width and height; a
// damaged file gives no such line.
TEST(Interop_ffprobe_web, EachIconDecodesAtItsSize)
{
    REQUIRE_TOOL("ffprobe");
    const std::pair<const char*, const char*> cases[] = {
        {"images/back.gif", "20,22"},  {"images/folder.gif", "20,22"},     {"images/film.png", "16,16"},
        {"images/text.jpg", "20,20"},  {"images/hand_point.png", "16,16"}, {"images/tape.png", "32,32"},
        {"images/xml.jpg", "16,16"},   {"images/windows_small.jpg", "20,20"}, {"favicon.ico", "32,32"},
    };
    for (const auto& [szName, szSize] : cases) {
        SCOPED_TRACE(szName);
        const SEmbeddedFile* pFile = FindWebStaticFile(szName);
        ASSERT_NE(pFile, nullptr);
        const SToolResult probe =
            RunTool("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 -",
                    std::string(reinterpret_cast<const char*>(pFile->pData), pFile->nLength));
        // The prefix is compared so that the line end after the size does not matter.
        EXPECT_EQ(probe.output.substr(0, std::strlen(szSize)), szSize) << probe.output;
    }
    EXPECT_EQ(FindWebStaticFile("favicon.ico")->nLength, 1078u);
}

// Needs xmllint besides curl, and passes the body of a route through it.
class Interop_xmllint_web : public Interop_curl_web {
protected:
    void SetUp() override
    {
        Interop_curl_web::SetUp();
        REQUIRE_TOOL("xmllint");
    }
    // The route's body and whether xmllint reads it clean.
    bool Lints(const std::string& path, std::string& body)
    {
        body = Get(path, "").output;
        // With --noout xmllint prints just its complaints, and 2>&1 brings them into the output,
        // so empty output means well-formed XML. The --nonet option keeps it from fetching
        // anything.
        const SToolResult lint = RunTool("xmllint --noout --nonet - 2>&1", body);
        EXPECT_EQ(lint.output, "") << path;
        return lint.exitCode == 0;
    }
};

// Beyond being well-formed, some bodies are matched with their exact text and CRLF line ends, and
// the ident route has to name the port this relay really listens on.
TEST_F(Interop_xmllint_web, TheXmlRoutesAreWellFormed)
{
    std::string body;
    EXPECT_TRUE(Lints("/crossdomain.xml", body));
    EXPECT_NE(body.find("<allow-access-from domain=\"*\" secure=\"false\" />\r\n"), std::string::npos);
    EXPECT_TRUE(Lints("/fcs/ident", body));
    EXPECT_NE(body.find("<Team>Corvane Relay Test Server</Team>\r\n<ip>127.0.0.1:" +
                        std::to_string(server.relay.TcpPort()) + "</ip>"),
              std::string::npos)
        << body;
    EXPECT_TRUE(Lints("/queries/getdevicessummary", body));
    EXPECT_TRUE(Lints("/queries/getdevicelocations", body));
    EXPECT_NE(body.find("cvn:Message"), std::string::npos) << body;
}

}  // namespace
