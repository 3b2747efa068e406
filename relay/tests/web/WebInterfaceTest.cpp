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
#include <unistd.h>

#include "messaging/web/UserSessionCookiesMap.h"
#include "records/device/CaptureDeviceRules.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/MonitorIdentification.h"
#include "relay/web/WebRequest.h"
#include "relay/web/WebSessionTexts.h"
#include "relay/web/WebStaticContent.h"
#include "relay/tests/LoginTestSupport.h"
#include "testing/peers/DeviceEmulator.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

namespace web_interface_test {

namespace {

const std::string kStaticDir = std::string(CORVANE_SOURCE_DIR) + "/relay/web/static/";

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

constexpr const char* kTables = login_test::kWebUsersTables;

class WebServer {
public:
    WebServer() { EXPECT_TRUE(login_test::LoadTables(relay, kTables)); }

    std::string Url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(relay.TcpPort()) + path;
    }
    // curl with the arguments; the output (headers with -i) and exit code.
    SToolResult Curl(const std::string& arguments) const
    {
        return RunTool("timeout 20 curl -s --max-time 10 " + arguments + " 2>&1", "");
    }

    login_test::CRelay relay;
};

// "-w" output after the body: status and seconds.
struct STimed {
    int iStatus = 0;
    double seconds = 0;
    std::string output;
};

STimed Timed(const SToolResult& result)
{
    STimed timed;
    timed.output = result.output;
    const size_t mark = result.output.rfind("\n#");
    if (mark != std::string::npos)
        std::sscanf(result.output.c_str() + mark + 2, "%d %lf", &timed.iStatus, &timed.seconds);
    return timed;
}
const char kTiming[] = " -w '\\n#%{http_code} %{time_total}'";

class Interop_curl_web : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_TOOL("curl"); }

    SToolResult Get(const std::string& path, const std::string& options = "-i")
    {
        return server.Curl(options + " '" + server.Url(path) + "'");
    }
    // POST /userlogin with the form; the output with headers.
    STimed Login(const std::string& form)
    {
        return Timed(server.Curl("-i -c '" + jar + "' --data '" + form + "'" + kTiming + " " +
                                 server.Url("/userlogin")));
    }
    STimed WithCookie(const std::string& path, const std::string& options = "-i")
    {
        return Timed(Get(path, options + " -b '" + jar + "'" + kTiming));
    }


    WebServer server;
    CScratchFolder folder;
    std::string jar = folder.Native() + "/cookies";
};

TEST_F(Interop_curl_web, StaticFilesAnswerInAnyCaseWithTheirBytesAndTypes)
{
    struct SCase {
        const char* szPath;
        const char* szFile;
        const char* szType;
    };
    const SCase cases[] = {
        {"/SWFObject.js", "swfobject.js", "text/javascript"},
        // Larger than a link's send queue holds at once.
        {"/mpegts.js", "mpegts.js", "text/javascript"},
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
        ASSERT_FALSE(expected.empty());
        const SToolResult body = Get(c.szPath, "");
        EXPECT_EQ(body.exitCode, 0);
        EXPECT_TRUE(body.output == expected) << body.output.size() << " bytes, not " << expected.size();
        const SToolResult head = Get(c.szPath, "-I");
        EXPECT_NE(head.output.find("Content-Type: " + std::string(c.szType) + "\r\n"), std::string::npos)
            << head.output;
        EXPECT_NE(head.output.find("Content-Length: " + std::to_string(expected.size()) + "\r\n"),
                  std::string::npos);
        // Static content is cacheable.
        EXPECT_EQ(head.output.find("no-cache"), std::string::npos);
    }
}

TEST_F(Interop_curl_web, RawRoutesMissInOtherCasesAndUnknownPathsAre404)
{
    for (const char* szPath : {"/WebSocket", "/RECORDINGS/a.mp4", "/nothing", "/swfobject.js.bak"}) {
        SCOPED_TRACE(szPath);
        const SToolResult reply = Get(szPath);
        EXPECT_EQ(reply.output.substr(0, 22), "HTTP/1.1 404 Not Found");
    }
}

TEST_F(Interop_curl_web, ARefusedWebSocketUpgradeIsAnsweredAndClosed)
{
    // Without an answer curl would wait out its --max-time.
    const std::string upgrade = "-H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' "
                                "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' ";
    struct SCase {
        const char* szPath;
        std::string headers;
        int iStatus;
    };
    const SCase cases[] = {
        {"/websocket", "-H 'Sec-WebSocket-Protocol: chat'", 400},
        {"/websocket", "", 400},
        {"/websocket", "-H 'Sec-WebSocket-Protocol: cvn' -H 'Origin: http://evil.example'", 403},
        {"/websocket_auth", "-u admin:root -H 'Sec-WebSocket-Protocol: chat'", 400},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(c.szPath) + " " + c.headers);
        const SToolResult result = Get(c.szPath, "-i " + upgrade + c.headers + kTiming);
        EXPECT_EQ(result.exitCode, 0) << result.output;
        const STimed reply = Timed(result);
        EXPECT_EQ(reply.iStatus, c.iStatus) << reply.output;
        EXPECT_NE(reply.output.find("\r\nConnection: close\r\n"), std::string::npos) << reply.output;
    }
}

TEST_F(Interop_curl_web, HeadIsHeadersOnlyAndTheLinkServesTheNextRequest)
{
    // Both requests on one link: a body after the bodiless 404 would be
    // read as the second reply.
    const SToolResult reply =
        server.Curl("-i -I " + server.Url("/missing") + " --next -i " + server.Url("/swfobject.js") +
                    " -w '\\n#%{num_connects}'");
    const size_t second = reply.output.find("HTTP/1.1 200 OK");
    ASSERT_NE(second, std::string::npos) << reply.output;
    EXPECT_EQ(reply.output.substr(0, 22), "HTTP/1.1 404 Not Found");
    const std::string first = reply.output.substr(0, second);
    EXPECT_EQ(first.find("Not Found\r\n", first.find("\r\n\r\n")), std::string::npos) << first;
    EXPECT_NE(reply.output.find("var swfobject="), std::string::npos);
    EXPECT_EQ(reply.output.substr(reply.output.rfind('#')), "#0");  // the second reused the link
}

TEST_F(Interop_curl_web, TheRootWithAQueryIsTheStatusPageAndAPostWithAQueryMisses)
{
    const SToolResult status = Get("/?username=admin&password=root");
    EXPECT_EQ(status.output.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_NE(status.output.find("Corvane Relay Test"), std::string::npos) << status.output;
    const SToolResult post = server.Curl("-i -d 'username=admin&password=root' " + server.Url("/userlogin?x=1"));
    EXPECT_EQ(post.output.substr(0, 22), "HTTP/1.1 404 Not Found");
    const SToolResult unknown = server.Curl("-i -d 'a=1' " + server.Url("/nothing"));
    EXPECT_EQ(unknown.output.substr(0, 22), "HTTP/1.1 404 Not Found");
}

TEST_F(Interop_curl_web, BasicAndDigestLogInAndTheChallengeComesASecondLate)
{
    for (const char* szScheme : {"--basic", "--digest"}) {
        SCOPED_TRACE(szScheme);
        const STimed ok = Timed(Get("/queries/threadstacks", std::string(szScheme) + " -u admin:root" + kTiming));
        EXPECT_EQ(ok.iStatus, 200) << ok.output;
    }
    const STimed refused = Timed(Get("/queries/threadstacks", std::string("-i") + kTiming));
    EXPECT_EQ(refused.iStatus, 401);
    EXPECT_GE(refused.seconds, 1.0);
    EXPECT_NE(refused.output.find("WWW-Authenticate: Digest realm=\"user@127.0.0.1\",qop=\"auth\",nonce=\""),
              std::string::npos)
        << refused.output;
    const STimed noHost = Timed(Get("/queries/threadstacks", std::string("-i -H 'Host:'") + kTiming));
    EXPECT_NE(noHost.output.find("WWW-Authenticate: Digest realm=\"user\","), std::string::npos) << noHost.output;
}

TEST_F(Interop_curl_web, AHashedUserLogsInWithBasicNotWithDigestAndTurnsTheChallengeToBasic)
{
    ASSERT_TRUE(login_test::LoadTables(
        server.relay, "<cvn:DefaultUserAccessPermissionsTable><cvn:AccessPermissionEntry cvn:UserName=\"keeper\" "
                      "cvn:DeviceAccessLevel=\"Administrative\"/></cvn:DefaultUserAccessPermissionsTable>"));
    // Loading replaces the tables it names; the hashed entry comes after.
    CAccessPermissionTables* pTables = server.relay->GetAccessPermissionTables();
    pTables->GrowUserPasswordTable();
    pTables->SetUserPasswordEntry(pTables->GetUserPasswordEntriesCount() - 1, L"keeper", L"hidden", false);
    ASSERT_TRUE(pTables->HasHashedUserPassword());
    EXPECT_EQ(Timed(Get("/queries/threadstacks", std::string("--basic -u keeper:hidden") + kTiming)).iStatus, 200);
    const STimed digest = Timed(Get("/queries/threadstacks", std::string("-i -H 'Authorization: Digest "
                                                                         "username=\"keeper\", realm=\"user\", "
                                                                         "nonce=\"00\", uri=\"/\", response=\"0\"'") +
                                                                 kTiming));
    EXPECT_EQ(digest.iStatus, 401);
    EXPECT_NE(digest.output.find("WWW-Authenticate: Basic realm=\"user@127.0.0.1\"\r\n"), std::string::npos)
        << digest.output;
}

// The form login and the cookie jar.
class Interop_curl_login : public Interop_curl_web {};

TEST_F(Interop_curl_login, ALoginAnswersHalfASecondLateWithALaxCookieThatLogsLaterLinksIn)
{
    const STimed login = Login("username=admin&password=root");
    EXPECT_EQ(login.iStatus, 200);
    EXPECT_GE(login.seconds, 0.5);
    EXPECT_NE(login.output.find("<h1>User Login Successful</h1>"), std::string::npos) << login.output;
    EXPECT_NE(login.output.find("content='1;url=/user_menu'"), std::string::npos);
    const size_t cookie = login.output.find("Set-Cookie: usid=");
    ASSERT_NE(cookie, std::string::npos);
    const std::string line = login.output.substr(cookie, login.output.find("\r\n", cookie) - cookie);
    EXPECT_NE(line.find("; Path=/; SameSite=Lax"), std::string::npos) << line;
    EXPECT_EQ(line.find("HttpOnly"), std::string::npos);
    EXPECT_EQ(WithCookie("/queries/threadstacks").iStatus, 200);
}

TEST_F(Interop_curl_login, AWrongPasswordGetsTheFailurePageAndNoCookie)
{
    const STimed login = Login("username=admin&password=wrong&redirect=");
    EXPECT_GE(login.seconds, 0.5);
    EXPECT_NE(login.output.find("<h1>User Login Failure!</h1>"), std::string::npos) << login.output;
    EXPECT_NE(login.output.find("content='1;url='"), std::string::npos);
    EXPECT_EQ(login.output.find("Set-Cookie"), std::string::npos);
    const STimed missing = Login("username=admin");
    EXPECT_EQ(missing.iStatus, 400);
}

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
    const STimed failed = Login("username=admin&password=no&redirect=http%3A%2F%2Fx");
    EXPECT_NE(failed.output.find("content='1;url=/user_menu'"), std::string::npos) << failed.output;
}

std::atomic<uint64_t> g_qwNow{13000000000000000ull};
uint64_t SteppedNow() { return g_qwNow.load(); }

TEST_F(Interop_curl_login, TheCookieLastsSixHundredSecondsFromItsLastUse)
{
    server.relay->GetUserSessionCookies()->SetNowSource(&SteppedNow);
    ASSERT_EQ(Login("username=admin&password=root").iStatus, 200);
    g_qwNow += 599000000ull;
    EXPECT_EQ(WithCookie("/queries/threadstacks").iStatus, 200);
    g_qwNow += 601000000ull;
    EXPECT_EQ(WithCookie("/queries/threadstacks").iStatus, 401);
    server.relay->GetUserSessionCookies()->SetNowSource(nullptr);
}

TEST_F(Interop_curl_login, LogoutEmptiesTheCookieAndAPaddedNameLogsInTrimmed)
{
    ASSERT_EQ(Login("username=%20admin%09&password=root").iStatus, 200);
    const std::string kept = ReadFile(jar);
    const STimed logout = WithCookie("/userlogout?redirect=%2Fuserlogin");
    EXPECT_EQ(logout.iStatus, 200);
    EXPECT_NE(logout.output.find("Set-Cookie: usid=; Path=/; SameSite=Lax\r\n"), std::string::npos) << logout.output;
    EXPECT_NE(logout.output.find("<h1>Goodbye admin</h1>"), std::string::npos);
    EXPECT_NE(logout.output.find("content='1;url=/userlogin'"), std::string::npos);
    // The old cookie is forgotten on the server too.
    std::ofstream(jar, std::ios::binary) << kept;
    EXPECT_EQ(WithCookie("/queries/threadstacks").iStatus, 401);
}

// The cookie value of a login's Set-Cookie line.
std::string CookieOf(const std::string& reply)
{
    const size_t at = reply.find("Set-Cookie: usid=");
    if (at == std::string::npos)
        return std::string();
    const size_t start = at + 17;
    return reply.substr(start, reply.find(';', start) - start);
}

TEST_F(Interop_curl_web, DiagnosticsAreForAdministratorsOnly)
{
    for (const char* szPath : {"/queries/threadstacks", "/debug/binarypacketspool"}) {
        SCOPED_TRACE(szPath);
        EXPECT_EQ(Timed(Get(szPath, std::string("-i") + kTiming)).iStatus, 401);
        EXPECT_EQ(Timed(Get(szPath, std::string("-i --basic -u viewer:secret") + kTiming)).iStatus, 401);
        const STimed admin = Timed(Get(std::string(szPath) + "?username=admin&password=root", std::string("-i") + kTiming));
        EXPECT_EQ(admin.iStatus, 200);
    }
    const SToolResult pool = Get("/debug/binarypacketspool", "--basic -u admin:root");
    EXPECT_NE(pool.output.find("<h1>Binary Packets Pool Dump</h1>"), std::string::npos);
    EXPECT_NE(pool.output.find("Used: "), std::string::npos) << pool.output;
}

// A device emulator on its own link: camera 1 unnamed with a disabled
// microphone, camera 2 "Yard" with an enabled unnamed one, one client
// stream.
class Interop_curl_pages : public Interop_curl_web {
protected:
    static constexpr int32_t kDevice = 7;
    void SetUp() override
    {
        Interop_curl_web::SetUp();
        ASSERT_TRUE(login_test::LoadTables(server.relay, std::string(kTables) +
                                                             "<cvn:DefaultDeviceAccessLevel>Aware</cvn:DefaultDeviceAccessLevel>"));
        CMonitorIdentification owner;
        owner.m_userName = L"admin";
        owner.m_password = L"root";
        ASSERT_TRUE(device.Connect(server.relay.TcpPort()));
        ASSERT_TRUE(device.CompleteHandshake(owner, 3000));
        ASSERT_TRUE(device.LogIn());
        CCaptureDeviceStatus status;
        status.DeviceID = kDevice;
        status.Name = L"Front <door>";
        status.VideoChannels.resize(2);
        status.VideoChannels[0].AudioChannel = 0;
        status.VideoChannels[1].Name = L"Yard";
        status.VideoChannels[1].AudioChannel = 1;
        status.AudioChannels.resize(2);
        status.AudioChannels[0].Enable = false;
        // The device records camera 2 with microphone 2 itself.
        status.Recordings.Add({5, kDevice, 1, 1, true});
        ASSERT_TRUE(device.SendRecord(status));
        rules.DeviceID = kDevice;
        rules.MediaStreams.OutputStreams.resize(1);
        rules.MediaStreams.OutputStreams[0].Name = L"Out <1>";
        ASSERT_TRUE(device.SendRecord(rules));
        CCaptureDeviceStatus known;
        ASSERT_TRUE(relay_test::WaitFor([&] { return server.relay->GetDeviceStatus(kDevice, known); }));
        ASSERT_TRUE(relay_test::WaitFor([&] {
            CCaptureDeviceRules kept;
            return server.relay->GetDeviceRules(kDevice, kept) && kept.MediaStreams.OutputStreams.size() == 1;
        }));
    }
    // The command types the device received since the last call.
    std::string SentTypes()
    {
        device.Link().WaitQuiet(150, 1500);
        const std::vector<SPeerMessage> messages = device.Link().Messages();
        std::string types;
        for (; m_iSeen < messages.size(); ++m_iSeen) {
            SCaptureDeviceCommand command;
            if (messages[m_iSeen].Read(L"cvn:CaptureDeviceCommand", command))
                types += std::to_string(static_cast<int>(command.m_eType)) + ";";
        }
        return types;
    }
    // A request written as path and query, or as "POST path body".
    STimed Send(const std::string& options, const std::string& request)
    {
        if (request.compare(0, 5, "POST ") != 0)
            return Timed(Get(request, options + kTiming));
        const size_t space = request.find(' ', 5);
        return Timed(server.Curl(options + kTiming + " --data '" + request.substr(space + 1) + "' " +
                                 server.Url(request.substr(5, space - 5))));
    }
    // Sends the rules again without streams.
    void ClearStreams()
    {
        rules.MediaStreams.OutputStreams.clear();
        ASSERT_TRUE(device.SendRecord(rules));
        ASSERT_TRUE(relay_test::WaitFor([&] {
            CCaptureDeviceRules kept;
            return server.relay->GetDeviceRules(kDevice, kept) && kept.MediaStreams.OutputStreams.empty();
        }));
    }

    CDeviceEmulator device{kDevice, L"pw"};
    CCaptureDeviceRules rules;
    size_t m_iSeen = 0;
};

TEST_F(Interop_curl_pages, TheAnonymousListOffersTheLoginAndLinksWithoutCredentials)
{
    const std::string page = Get("/videostreams.html", "--basic -u admin:root").output;
    EXPECT_NE(page.find("You are not logged in."), std::string::npos) << page;
    EXPECT_NE(page.find("<LI>Front &lt;door&gt;<UL>"), std::string::npos);
    EXPECT_NE(page.find("<a href=\"/stream/device_7_camera_1.html\">Camera 1</a>"), std::string::npos);
    EXPECT_EQ(page.find("device_7_camera_1_mic_1"), std::string::npos);  // its microphone is off
    EXPECT_NE(page.find("<a href=\"/stream/device_7_camera_2_mic_2.html\">Yard + Mic 2</a>"), std::string::npos);
    EXPECT_EQ(page.find("username="), std::string::npos);
}

TEST_F(Interop_curl_pages, TheUserMenuNamesTheUserAndItsLinksCarryNoPassword)
{
    const std::string page = Get("/user_menu?username=admin&password=root", "").output;
    EXPECT_NE(page.find("You are logged in as admin."), std::string::npos) << page;
    EXPECT_NE(page.find("<a href=\"/stream/device_7_camera_1.html?username=admin\">Camera 1</a>"),
              std::string::npos);
    EXPECT_NE(page.find("<LI><a href='client_streams?device_id=7'>Client Streams</a></LI>"), std::string::npos);
    EXPECT_EQ(page.find("password"), std::string::npos);
    const STimed anonymous = Timed(Get("/user_menu", std::string("-i") + kTiming));
    EXPECT_EQ(anonymous.iStatus, 401);
    EXPECT_GE(anonymous.seconds, 1.0);
}

TEST_F(Interop_curl_pages, TheLogoutButtonsWayEndsLoggedOutAndDropsAQuotedHost)
{
    // One link: the user, then the reserved pair the logout button sends.
    const std::string url = server.Url("/user_menu");
    const std::string plain =
        server.Curl("-u admin:root " + url + " --next -u byebye:nopasswd " + url).output;
    EXPECT_NE(plain.find("<H1>Logout successful!</H1>"), std::string::npos) << plain;
    EXPECT_NE(plain.find("url=http://byebye:nopass1@127.0.0.1:" + std::to_string(server.relay.TcpPort()) +
                         "/videostreams.html'"),
              std::string::npos);
    const std::string quoted = server.Curl("-u admin:root " + url + " --next -u byebye:nopasswd -H 'Host: a\"b' " +
                                           url)
                                   .output;
    EXPECT_NE(quoted.find("url=http://byebye:nopass1@/videostreams.html'"), std::string::npos) << quoted;
    // A browser sends back the session cookie the first page gave it: the
    // logout still ends the session.
    const std::string cookies = " -b '" + jar + "' -c '" + jar + "' ";
    const std::string browser =
        server.Curl(cookies + "-u admin:root " + url + " --next" + cookies + "-u byebye:nopasswd " + url).output;
    EXPECT_NE(browser.find("<H1>Logout successful!</H1>"), std::string::npos) << browser;
}

TEST_F(Interop_curl_pages, TheSummaryListsOnlyDevicesSeenAtAwareLevel)
{
    EXPECT_NE(Get("/queries/getdevicessummary", "").output.find("Front &lt;door&gt;"), std::string::npos);
    ASSERT_TRUE(login_test::LoadTables(
        server.relay, std::string(kTables) + "<cvn:DefaultDeviceAccessLevel>Searchable</cvn:DefaultDeviceAccessLevel>"));
    const std::string hidden = Get("/queries/getdevicessummary", "").output;
    EXPECT_EQ(hidden.find("Front"), std::string::npos) << hidden;
    EXPECT_NE(Get("/queries/getdevicessummary", "--basic -u admin:root").output.find("Front &lt;door&gt;"),
              std::string::npos);
    EXPECT_EQ(Get("/videostreams.html", "").output.find("Front"), std::string::npos);
}

TEST_F(Interop_curl_pages, ThePlayerPageEmbedsTheStreamWithoutCredentials)
{
    const std::string admin = "--basic -u admin:root";
    std::string page = Get("/stream/device_7_camera_2_mic_2.html", admin).output;
    EXPECT_NE(page.find("<H2>Video Channel: Yard</H2><H2>Audio Channel: 2</H2>"), std::string::npos) << page;
    EXPECT_NE(page.find("flashvars.src = \"/stream/device_7_camera_2_mic_2.flv\";\r\n"), std::string::npos);
    EXPECT_NE(page.find("swfobject.embedSWF(\"/playfile.swf\""), std::string::npos);
    EXPECT_NE(page.find("<a href='/user_menu'>Devices List</a>"), std::string::npos);
    EXPECT_EQ(page.find("up="), std::string::npos);
    page = Get("/stream/rtmp/device_7_camera_1.html", admin).output;
    EXPECT_NE(page.find("flashvars.serveraddress = \"rtmp://127.0.0.1:" + std::to_string(server.relay.TcpPort()) +
                        "/live/\";\r\nflashvars.streamname = \"device_7_camera_1\";"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("swfobject.embedSWF(\"/playstream.swf\""), std::string::npos);
    // The address without ".html" is the same page.
    EXPECT_EQ(Get("/stream/rtmp/device_7_camera_1", admin).output, page);
    // Both pages play the channel's HTTP-FLV stream where the browser can,
    // and load the outside download button only where it cannot.
    for (const char* szPage : {"/stream/device_7_camera_1.html", "/stream/rtmp/device_7_camera_1.html"}) {
        SCOPED_TRACE(szPage);
        page = Get(szPage, admin).output;
        EXPECT_NE(page.find("<script src=\"/mpegts.js\" type=\"text/javascript\"></script></head>"),
                  std::string::npos);
        EXPECT_NE(page.find("mpegts.createPlayer({ type: \"flv\", isLive: true, url: "
                            "\"/stream/device_7_camera_1.flv\" });"),
                  std::string::npos);
        EXPECT_NE(page.find("<template id=\"altTemplate\"><div id=\"altContent\"><h1>CVN Video</h1>"),
                  std::string::npos);
        EXPECT_NE(page.find("alt=\"Get Adobe Flash player\" /></a></p></div></template>"), std::string::npos);
    }
    const std::pair<const char*, const char*> errors[] = {
        {"/stream/device_7.html", "Invalid parameters"},
        {"/stream/device_99_camera_1.html", "Device not found"},
    };
    for (const auto& [szPath, szError] : errors)
        EXPECT_NE(Get(szPath, admin).output.find(szError), std::string::npos) << szPath;
    EXPECT_NE(Get("/stream/device_7_camera_1.html", "").output.find("Access Denied"), std::string::npos);
}

TEST_F(Interop_curl_pages, TheLogoutButtonEndsTheCookieSessionAndLeadsToTheAnonymousPage)
{
    ASSERT_EQ(Login("username=admin&password=root").iStatus, 200);
    const std::string menu = WithCookie("/user_menu").output;
    ASSERT_NE(menu.find("You are logged in as admin."), std::string::npos) << menu;
    // Where the button's script goes.
    const std::string mark = "function changeuser(){window.location='";
    const size_t at = menu.find(mark);
    ASSERT_NE(at, std::string::npos) << menu;
    const size_t start = at + mark.size();
    const std::string target = menu.substr(start, menu.find('\'', start) - start);
    const STimed logout = WithCookie(target);
    EXPECT_NE(logout.output.find("<h1>Goodbye admin</h1>"), std::string::npos) << logout.output;
    // On to the anonymous page, not to itself again.
    EXPECT_NE(logout.output.find("content='1;url=/videostreams.html'"), std::string::npos);
    // The session is over on the server: the cookie the browser had is no
    // login any more.
    EXPECT_EQ(WithCookie("/user_menu").iStatus, 401);
}

TEST_F(Interop_curl_pages, CommandsThatAnotherSiteMakesTheBrowserSendAreRefused)
{
    ASSERT_EQ(Login("username=admin&password=root").iStatus, 200);
    const std::string self = server.Url("");
    const std::string cookie = " -b '" + jar + "'";
    const std::string crossSite = " -H 'Sec-Fetch-Site: cross-site'";
    struct SCase {
        std::string options;
        const char* szRequest;  // path and query, or "POST path body"
        int iStatus;
        const char* szSent;
    };
    const SCase cases[] = {
        {cookie + crossSite, "/commands/ptz?device_id=7&index=0&operation=move&angle=0&speed=1&time=1", 403, ""},
        {cookie + " -H 'Origin: http://other.example'", "/command/setportvalue?device_id=7&index=0&value=1", 403, ""},
        {cookie + " -H 'Referer: http://other.example/page'", "/command/sms?device_id=7&phone_number=1&message=a", 403,
         ""},
        {cookie + " -H 'Origin: null'", "/delete_client_stream?device_id=7&index=0", 403, ""},
        {cookie + " -H 'Referer: http://127.0.0.2:1/'", "/delete_all_client_streams?device_id=7", 403, ""},
        {cookie + crossSite, "POST /command/record device_id=7&video_ch=0&target=device&action=start", 403, ""},
        {cookie + " -H 'Origin: https://other.example'", "POST /set_client_stream device_id=7&stream_index=1", 403,
         ""},
        {cookie + crossSite, "POST /commands/ptz device_id=7&index=0&operation=move&angle=0&speed=1&time=1", 403, ""},
        // A link that a cookie logged in earlier keeps its user.
        {cookie + " " + server.Url("/user_menu") + " --next" + crossSite,
         "/command/setportvalue?device_id=7&index=0&value=1", 403, ""},
        // The server's own pages, a plain client and the request's own
        // credentials pass.
        {cookie + " -H 'Referer: " + self + "/user_menu' -H 'Origin: " + self + "'",
         "/command/setportvalue?device_id=7&index=0&value=1", 200, "12;"},
        {cookie + " -H 'Sec-Fetch-Site: same-origin'",
         "/commands/ptz?device_id=7&index=0&operation=move&angle=0&speed=1&time=1", 200, "21;"},
        {cookie, "/command/setportvalue?device_id=7&index=0&value=0", 200, "12;"},
        {" --basic -u admin:root" + crossSite, "/command/setportvalue?device_id=7&index=0&value=1", 200, "12;"},
        {crossSite, "/command/setportvalue?device_id=7&index=0&value=1&username=admin&password=root", 200, "12;"},
        {cookie + crossSite, "/command/setportvalue?device_id=7&index=0&value=1&username=admin&password=wrong", 403,
         ""},
        {cookie + crossSite, "/user_menu", 200, ""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.options + " " + c.szRequest);
        const STimed reply = Send(c.options, c.szRequest);
        EXPECT_EQ(reply.iStatus, c.iStatus) << reply.output;
        EXPECT_EQ(SentTypes(), c.szSent);
    }
}

TEST_F(Interop_curl_pages, AQueryLoginGetsTheCookieWithWhichAlonePagesOfItsLinksOpen)
{
    const std::string login = Get("/user_menu?username=admin&password=root", "-i -c '" + jar + "'").output;
    const std::string cookie = CookieOf(login);
    ASSERT_FALSE(cookie.empty()) << login;
    EXPECT_NE(login.find("Set-Cookie: usid=" + cookie + "; Path=/; SameSite=Lax\r\n"), std::string::npos);
    const std::string page = Get("/stream/device_7_camera_1.html", "-i -b '" + jar + "'").output;
    EXPECT_NE(page.find("swfobject.embedSWF("), std::string::npos) << page;
    EXPECT_EQ(page.find("Set-Cookie"), std::string::npos);  // the cookie in use is kept
    EXPECT_NE(CookieOf(Get("/user_menu", "-i --basic -u admin:root").output), "");
    EXPECT_EQ(Get("/videostreams.html", "-i").output.find("Set-Cookie"), std::string::npos);
}

TEST_F(Interop_curl_pages, CommandRequestsAreCheckedAndReachTheDevice)
{
    struct SCase {
        const char* szRequest;  // path and query, or "POST path body"
        int iStatus;
        const char* szSent;
    };
    const int iCookies = server.relay->GetUserSessionCookies()->GetCount();
    const SCase cases[] = {
        {"/commands/ptz?device_id=7&index=0&operation=move&angle=0&speed=1&time=1", 200, "21;"},
        {"/commands/ptz?device_id=7&index=0&operation=MOVE&angle=0&speed=0&time=1", 400, ""},
        {"/commands/ptz?device_id=7&index=0&operation=zoom&direction=In&time=500", 400, ""},
        {"/commands/ptz?device_id=7&index=0&operation=zoom&direction=out&time=500", 200, "24;"},
        {"/commands/ptz?device_id=7&operation=move&angle=0&speed=1&time=1", 400, ""},
        {"/command/setportvalue?device_id=7&index=0&value=1", 200, "12;"},
        {"/command/setportvalue?device_id=7&index=0&value=2", 400, ""},
        {"/command/sms?device_id=7&phone_number=%2B100&message=hi", 200, "61;"},
        {"/command/sms?device_id=7&phone_number=%2B100", 400, ""},
        {"POST /command/record device_id=7&video_ch=0&target=device&action=start", 200, "13;"},
        {"POST /command/record device_id=7&target=device&action=start", 400, ""},
        {"POST /command/record device_id=7&video_ch=0&target=device&action=stop", 200, ""},
        {"POST /command/record device_id=7&video_ch=1&audio_ch=1&target=device&action=stop", 200, "14;"},
        {"POST /command/record device_id=7&video_ch=1&audio_ch=1&target=server&action=stop", 200, ""},
        {"POST /command/record device_id=7&video_ch=1&audio_ch=1&target=device&action=pause", 400, ""},
        {"/commands/ptz?device_id=99&index=0&operation=move&angle=0&speed=1&time=1", 503, ""},
        {"/command/setportvalue?device_id=99&index=0&value=1", 503, ""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szRequest);
        const STimed reply = Send("--basic -u admin:root", c.szRequest);
        EXPECT_EQ(reply.iStatus, c.iStatus) << reply.output;
        EXPECT_EQ(SentTypes(), c.szSent);
    }
    // Text replies carry no cookie, so none of those logins left a session.
    EXPECT_EQ(server.relay->GetUserSessionCookies()->GetCount(), iCookies);
}

TEST_F(Interop_curl_pages, ClientStreamCommandsNeedAnAdministratorAndAnOnlineDevice)
{
    const std::string admin = "--basic -u admin:root";
    std::string page = Get("/delete_client_stream?device_id=7&index=0", admin).output;
    EXPECT_NE(page.find("content='3;url=client_streams?device_id=7'"), std::string::npos) << page;
    EXPECT_EQ(SentTypes(), "81;");
    EXPECT_EQ(Get("/delete_client_stream?device_id=7&index=1", admin).output, "Invalid media stream index");
    Get("/delete_all_client_streams?device_id=7", admin);
    EXPECT_EQ(SentTypes(), "82;");
    page = server.Curl(admin + " --data 'device_id=7&stream_index=1&enable=on&stream_name=b' " +
                       server.Url("/set_client_stream"))
               .output;
    EXPECT_NE(page.find("<title>Set Client Stream</title>"), std::string::npos) << page;
    EXPECT_EQ(SentTypes(), "80;");
    EXPECT_EQ(Get("/delete_all_client_streams?device_id=99", admin).output, "Device offline");
    EXPECT_EQ(Get("/delete_all_client_streams?device_id=0", admin).output, "Invalid device identifier");
    EXPECT_EQ(Get("/delete_all_client_streams?device_id=7", "--basic -u viewer:secret").output, "Not allowed");
    const STimed passive = Timed(Get("/command/setportvalue?device_id=7&index=0&value=1",
                                     std::string("--basic -u viewer:secret") + kTiming));
    EXPECT_EQ(passive.iStatus, 401);
    EXPECT_GE(passive.seconds, 1.0);
    EXPECT_EQ(SentTypes(), "");
}

TEST_F(Interop_curl_pages, TheClientStreamsTablesListEditAndAdd)
{
    const std::string admin = "--basic -u admin:root";
    std::string page = Get("/client_streams?device_id=7", admin).output;
    EXPECT_NE(page.find("<title>Front &lt;door&gt;: Client Streams</title>"), std::string::npos) << page;
    EXPECT_NE(page.find("<tr><td>False</td><td>Out &lt;1&gt;</td><td></td><td><button type='button' "
                        "onclick='window.location=\"edit_client_stream?device_id=7&index=0\"'>Change</button>"),
              std::string::npos);
    EXPECT_NE(page.find("<a href='edit_client_stream?device_id=7&index=1'>Add stream</a>"), std::string::npos);
    page = Get("/edit_client_stream?device_id=7&index=1", admin).output;
    EXPECT_NE(page.find("<title>Front &lt;door&gt;: Stream 2</title>"), std::string::npos) << page;
    EXPECT_NE(page.find("<option selected='true'>Camera 1</option><option>Camera 2</option>"), std::string::npos);
    EXPECT_EQ(Get("/edit_client_stream?device_id=7&index=2", admin).output, "Invalid stream index");
    EXPECT_EQ(Get("/client_streams?device_id=99", admin).output, "device not found");
    EXPECT_EQ(Get("/client_streams?device_id=7", "--basic -u viewer:secret").output, "Not allowed");
    ClearStreams();
    page = Get("/client_streams?device_id=7", admin).output;
    EXPECT_NE(page.find("<P>No client streams found.</P>"), std::string::npos);
    EXPECT_NE(page.find("<a href='edit_client_stream?device_id=7&index=0'>Add stream</a>"), std::string::npos);
}

TEST_F(Interop_curl_pages, TheMapPageNamesOnlyTheSetScriptAndNoPassword)
{
    SetWebMapScriptAddress("http://127.0.0.1:9/maps/api/js");
    const std::string page = Get("/map?device_id=7&username=admin&password=root", "-i").output;
    SetWebMapScriptAddress("");
    EXPECT_NE(page.find("<script type=\"text/javascript\" src=\"http://127.0.0.1:9/maps/api/js?sensor=true\">"),
              std::string::npos)
        << page;
    size_t scripts = 0;
    for (size_t at = page.find("src="); at != std::string::npos; at = page.find("src=", at + 1))
        ++scripts;
    EXPECT_EQ(scripts, 1u);
    EXPECT_NE(page.find("var iSessionDeviceID = 7;"), std::string::npos);
    EXPECT_NE(page.find("\"/queries/getdevicelocations?username=admin\""), std::string::npos);
    EXPECT_NE(page.find("<a href='user_menu'>Devices List</a>"), std::string::npos);
    EXPECT_EQ(page.find("root"), std::string::npos);
    EXPECT_EQ(page.find("no-cache"), std::string::npos);  // the map page is cacheable
}

// Where the first line the client printed for a JSON message starts.
size_t FirstJsonLine(const std::string& lines)
{
    size_t at = 0;
    while (lines.compare(at, 4, "XML ") == 0 && lines.find('\n', at) != std::string::npos)
        at = lines.find('\n', at) + 1;
    return at;
}

// A web monitor client: python3-websockets or node's "ws", printing the
// same lines.
class WebMonitorClient : public Interop_curl_pages {
protected:
    virtual std::string Client() = 0;
    std::string Monitor(const std::string& path, const std::string& cookie)
    {
        return RunTool("timeout 30 " + Client() + " ws://127.0.0.1:" + std::to_string(server.relay.TcpPort()) +
                           path + " '" + cookie + "' 1.5 2>&1",
                       "")
            .output;
    }
    void CheckTheCookieOpensTheAuthenticatedSocket()
    {
        const std::string cookie = CookieOf(Login("username=admin&password=root").output);
        ASSERT_FALSE(cookie.empty());
        const std::string lines = Monitor("/websocket_auth", cookie);
        // The cookie on the upgrade already made the link a monitor, so the
        // device's messages may come before the answer; the answer is the
        // first JSON message.
        const size_t json = FirstJsonLine(lines);
        EXPECT_EQ(lines.compare(json, 14, "Welcome admin\n"), 0) << lines;
        EXPECT_EQ(lines.find("Closed"), std::string::npos) << lines;
        // The device's configuration, then its status, as to any monitor.
        const size_t configuration = lines.find("XML cvn:CaptureDeviceConfig\n");
        EXPECT_NE(configuration, std::string::npos) << lines;
        EXPECT_NE(lines.find("XML cvn:CaptureDeviceStatus\n", configuration), std::string::npos) << lines;
    }
    void CheckAnExpiredCookieIsRejected()
    {
        server.relay->GetUserSessionCookies()->SetNowSource(&SteppedNow);
        const std::string cookie = CookieOf(Login("username=admin&password=root").output);
        ASSERT_FALSE(cookie.empty());
        g_qwNow += 601000000ull;
        const std::string lines = Monitor("/websocket", cookie);
        EXPECT_EQ(lines.substr(0, 16), "Cookie-Rejected ") << lines;
        server.relay->GetUserSessionCookies()->SetNowSource(nullptr);
        const STimed refused = Timed(Get("/websocket_auth", std::string("-i") + kTiming));
        EXPECT_EQ(refused.iStatus, 401);
        EXPECT_GE(refused.seconds, 1.0);
    }
};

const std::string kScripts = std::string(CORVANE_SOURCE_DIR) + "/relay/tests/scripts/";

class Interop_websockets_web : public WebMonitorClient {
protected:
    void SetUp() override
    {
        if (RunTool("/usr/bin/python3 -c 'import websockets' 2>&1", "").exitCode != 0)
            GTEST_SKIP() << "python3-websockets is not installed";
        WebMonitorClient::SetUp();
    }
    std::string Client() override { return "/usr/bin/python3 " + kScripts + "web_monitor.py"; }
};

class Interop_node_web : public WebMonitorClient {
protected:
    void SetUp() override
    {
        REQUIRE_TOOL("node");
        if (access(CORVANE_NODE_MODULES "/ws/package.json", R_OK) != 0)
            GTEST_SKIP() << "the npm package ws is not installed";
        WebMonitorClient::SetUp();
    }
    std::string Client() override
    {
        return "env NODE_PATH=" CORVANE_NODE_MODULES " node " + kScripts + "web_monitor.js";
    }
};

TEST_F(Interop_websockets_web, TheFormCookieOpensTheAuthenticatedSocketAsAMonitorOfTheDevice)
{
    CheckTheCookieOpensTheAuthenticatedSocket();
}

TEST_F(Interop_websockets_web, AnExpiredCookieIsRejectedAndTheAuthenticatedSocketWantsALogin)
{
    CheckAnExpiredCookieIsRejected();
}

TEST_F(Interop_node_web, TheFormCookieOpensTheAuthenticatedSocketAsAMonitorOfTheDevice)
{
    CheckTheCookieOpensTheAuthenticatedSocket();
}

TEST_F(Interop_node_web, AnExpiredCookieIsRejectedAndTheAuthenticatedSocketWantsALogin)
{
    CheckAnExpiredCookieIsRejected();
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

TEST(Interop_md5sum_web, TheScriptIsTheVendoredFileWithoutItsModuleLine)
{
    REQUIRE_TOOL("md5sum");
    const SEmbeddedFile* pScript = FindWebStaticFile("swfobject.js");
    ASSERT_NE(pScript, nullptr);
    const std::string script(reinterpret_cast<const char*>(pScript->pData), pScript->nLength);
    const SToolResult served = RunTool("md5sum", script);
    const SToolResult vendored = RunTool("md5sum '" + kStaticDir + "swfobject.js'", "");
    EXPECT_EQ(served.output.substr(0, 32), vendored.output.substr(0, 32));
    EXPECT_EQ(script.find("module.exports"), std::string::npos);
    const SEmbeddedFile* pMovie = FindWebStaticFile("expressInstall.swf");
    ASSERT_NE(pMovie, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pMovie->pData), 4), std::string("CWS\x06", 4));
    for (const char* szPlayer : {"playfile.swf", "playstream.swf"})
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(FindWebStaticFile(szPlayer)->pData), 4),
                  std::string("CWS\x09", 4));
}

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
        EXPECT_EQ(probe.output.substr(0, std::strlen(szSize)), szSize) << probe.output;
    }
    EXPECT_EQ(FindWebStaticFile("favicon.ico")->nLength, 1078u);
}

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
        const SToolResult lint = RunTool("xmllint --noout --nonet - 2>&1", body);
        EXPECT_EQ(lint.output, "") << path;
        return lint.exitCode == 0;
    }
};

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

}  // namespace web_interface_test
