/*
 * Answers web requests on top of the base fake with small canned replies, so HTTP, RTSP and
 * WebSocket paths can be tested end to end. A handler first calls the base, which keeps its own
 * call log, then writes a line to a second log and replies through the connection context. GET and
 * POST are offered to the extensions in between, and a request they claim goes no further. Login
 * creates a cookie in m_cookies, which the WebSocket paths later resolve to a user and logout
 * removes. m_webMutex guards the web log and the scripted values, and is released before anything
 * is sent.
 */
#include "testing/fake_relay/messaging/FakeWebRelay.h"

#include <atomic>
#include <cstring>

#include "core/text/DateTime.h"
#include "core/text/UTF8.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/TextOrEmpty.h"
#include "messaging/web/HttpAuthorization.h"
#include "records/messages/MonitorIdentification.h"

namespace {

// Every SETUP puts this same number on its context, so tests can expect a fixed session, but it
// doesn't tell two connections apart.
constexpr int32_t kRtspSession = 12345678;

// One offset for the whole process, since the cookie store is given a plain function that has no
// fake to ask. Atomic because a test may move it while another thread reads the time.
std::atomic<int64_t> g_llCookieClockOffset{0};

// A negative offset works too: the cast wraps it, and the unsigned sum wraps back, so -5 gives the
// system time less 5.
uint64_t CookieClock()
{
    return GetSystemTimeMicroseconds() + static_cast<uint64_t>(g_llCookieClockOffset.load());
}

// The value of one name in a Cookie header ("a=1; usid=X").
std::string CookieValue(const std::string& header, const std::string& name)
{
    // With "a=1; usid=X" and the name "usid", the first pair "a=1" doesn't match, at moves to 4,
    // the blank is skipped, and "usid=X" yields "X". The first match wins, and a value may itself
    // contain '='. A missing name and an empty value both give an empty string.
    size_t at = 0;
    while (at < header.size()) {
        while (at < header.size() && (header[at] == ' ' || header[at] == ';'))
            ++at;
        const size_t end = header.find(';', at);
        const std::string pair = header.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const size_t equals = pair.find('=');
        if (equals != std::string::npos && pair.compare(0, equals, name) == 0 && equals == name.size())
            return pair.substr(equals + 1);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return std::string();
}

// Cuts the query off, so "/login?x=1" is matched as "/login"; without a '?' find gives npos and
// the whole text is kept.
std::string Path(const char* szUrl)
{
    const std::string url = TextOrEmpty(szUrl);
    return url.substr(0, url.find('?'));
}

}  // namespace

CFakeWebRelay::CFakeWebRelay() : m_getBody("Hello from the fake relay\n")
{
    // The clock is set before the cleanup is scheduled, so the cleanup doesn't start on another
    // time source. The destructor cancels what is scheduled here.
    m_cookies.SetNowSource(&CookieClock);
    m_cookies.ScheduleCleanup(MainScheduler());
}

const char* CFakeWebRelay::StaticSdp()
{
    // Payload type 96 links the m=, rtpmap and fmtp lines, so changing it means changing all
    // three.
    return "v=0\r\n"
           "o=- 0 0 IN IP4 127.0.0.1\r\n"
           "s=Corvane\r\n"
           "c=IN IP4 0.0.0.0\r\n"
           "t=0 0\r\n"
           "m=video 0 RTP/AVP 96\r\n"
           "a=rtpmap:96 H264/90000\r\n"
           "a=fmtp:96 packetization-mode=1\r\n"
           "a=control:trackID=0\r\n";
}

void CFakeWebRelay::SetGetBody(std::string body)
{
    std::lock_guard<std::mutex> lock(m_webMutex);
    m_getBody = std::move(body);
}

std::vector<std::string> CFakeWebRelay::WebCalls()
{
    std::lock_guard<std::mutex> lock(m_webMutex);
    return m_webCalls;
}

std::vector<std::string> CFakeWebRelay::PostBodies()
{
    std::lock_guard<std::mutex> lock(m_webMutex);
    return m_postBodies;
}

void CFakeWebRelay::ClearWebCalls()
{
    // Called before m_webMutex is taken, so the two logs are not cleared as one step; a request
    // running meanwhile may show up in only one of them.
    ClearCalls();
    std::lock_guard<std::mutex> lock(m_webMutex);
    m_webCalls.clear();
    m_postBodies.clear();
}

void CFakeWebRelay::Note(std::string line)
{
    std::lock_guard<std::mutex> lock(m_webMutex);
    m_webCalls.push_back(std::move(line));
}

void CFakeWebRelay::NoteRtsp(const char* szMethod, CMessagingConnectionContext* pContext, const char* szUrl,
                             const std::string& extra)
{
    // Gives lines such as "PLAY /cam cseq=4"; extra is appended as is, so it brings its own
    // leading blank.
    Note(std::string(szMethod) + " " + TextOrEmpty(szUrl) + " cseq=" + std::to_string(pContext->GetCSeq()) + extra);
}

bool CFakeWebRelay::HandleHttpGet(CMessagingConnectionContext* pContext, const char* szUrl, bool bSendBody)
{
    // The base's answer is dropped here, so a scripted one doesn't change the reply.
    CFakeRelayMessaging::HandleHttpGet(pContext, szUrl, bSendBody);
    // Comes before Note, so a request claimed by an extension is missing from WebCalls().
    if (m_extensions.DispatchGet(pContext, szUrl, bSendBody))
        return true;
    Note(std::string(bSendBody ? "GET " : "HEAD ") + TextOrEmpty(szUrl));
    const std::string path = Path(szUrl);
    if (path == "/login")
        return ServeLogin(pContext, bSendBody);
    if (path == "/logout") {
        m_cookies.RemoveCookie(CookieValue(TextOrEmpty(pContext->GetHttpCookie()), "usid"));
        const std::string reply = "HTTP/1.1 200 OK\r\nSet-Cookie: usid=; Path=/\r\nContent-Length: 0\r\n\r\n";
        return pContext->SendMessage(reply.data(), static_cast<int>(reply.size()), nullptr);
    }
    if (path == "/websocket" || path == "/websocket_auth") {
        std::wstring user;
        if (path == "/websocket_auth") {
            const char* szCookie = pContext->GetHttpCookie();
            // An unresolved cookie ends in a 403 before any upgrade; plain "/websocket" skips this
            // check and sets no identity.
            if (!m_cookies.ResolveCookie(CookieValue(TextOrEmpty(szCookie), "usid"), user))
                return pContext->SendHttpTextReply(403, "Forbidden");
            CMonitorIdentification identification;
            identification.m_userName = user;
            pContext->SetMonitorIdentification(&identification);
        }
        return pContext->AcceptWebSocketUpgrade();
    }
    int64_t llStart = 0;
    int64_t llLength = 0;
    bool bSuffix = false;
    // The range is only logged, as in "range 5 10 0"; the full body is still handed to
    // SendHttpContent below.
    if (pContext->GetHttpRange(llStart, llLength, bSuffix))
        Note("range " + std::to_string(llStart) + " " + std::to_string(llLength) + " " + (bSuffix ? "1" : "0"));
    std::string body;
    {
        std::lock_guard<std::mutex> lock(m_webMutex);
        body = m_getBody;
    }
    return pContext->SendHttpContent("text/plain", true, body.data(), static_cast<int64_t>(body.size()), bSendBody);
}

bool CFakeWebRelay::HandleHttpPost(CMessagingConnectionContext* pContext, const char* szUrl, const uint8_t* pBody,
                                   int64_t llLength)
{
    CFakeRelayMessaging::HandleHttpPost(pContext, szUrl, pBody, llLength);
    if (m_extensions.DispatchPost(pContext, szUrl, pBody, llLength))
        return true;
    Note("POST " + TextOrEmpty(szUrl) + " " + std::to_string(llLength) + (pBody != nullptr ? " stored" : " skipped"));
    {
        std::lock_guard<std::mutex> lock(m_webMutex);
        // A skipped body is stored as an empty string, which keeps the entries in step with the
        // POST lines; the line's "stored" or "skipped" tells it from a body that was really empty.
        m_postBodies.emplace_back(pBody != nullptr ? std::string(reinterpret_cast<const char*>(pBody),
                                                                 static_cast<size_t>(llLength))
                                                   : std::string());
    }
    return pContext->SendHttpTextReply(200, "stored");
}

bool CFakeWebRelay::HandleRtspOptionsRequest(CMessagingConnectionContext* pContext, const char* szUrl)
{
    CFakeRelayMessaging::HandleRtspOptionsRequest(pContext, szUrl);
    NoteRtsp("OPTIONS", pContext, szUrl);
    return pContext->SendRtspReply("Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n");
}

bool CFakeWebRelay::HandleRtspDescribeRequest(CMessagingConnectionContext* pContext, const char* szUrl)
{
    CFakeRelayMessaging::HandleRtspDescribeRequest(pContext, szUrl);
    NoteRtsp("DESCRIBE", pContext, szUrl);
    const char* szSdp = StaticSdp();
    return pContext->SendRtspContent("RTSP/1.0 200 OK", "application/sdp", szSdp,
                                     static_cast<int>(std::strlen(szSdp)));
}

bool CFakeWebRelay::HandleRtspSetupRequest(CMessagingConnectionContext* pContext, const char* szUrl,
                                           const char* szTransport)
{
    CFakeRelayMessaging::HandleRtspSetupRequest(pContext, szUrl, szTransport);
    NoteRtsp("SETUP", pContext, szUrl, " transport=" + TextOrEmpty(szTransport));
    pContext->SetRtspSession(kRtspSession);
    // The client's own transport text is echoed, with nothing negotiated or added.
    return pContext->SendRtspReply(("Transport: " + TextOrEmpty(szTransport) + "\r\n").c_str());
}

bool CFakeWebRelay::HandleRtspPlayRequest(CMessagingConnectionContext* pContext, const char* szUrl)
{
    CFakeRelayMessaging::HandleRtspPlayRequest(pContext, szUrl);
    NoteRtsp("PLAY", pContext, szUrl);
    return pContext->SendRtspReply("Range: npt=0.000-\r\n");
}

bool CFakeWebRelay::HandleRtspTeardownRequest(CMessagingConnectionContext* pContext, const char* szUrl)
{
    CFakeRelayMessaging::HandleRtspTeardownRequest(pContext, szUrl);
    NoteRtsp("TEARDOWN", pContext, szUrl);
    return pContext->SendRtspReply("");
}

bool CFakeWebRelay::HandleRtspGetParameterRequest(CMessagingConnectionContext* pContext, const char* szUrl)
{
    CFakeRelayMessaging::HandleRtspGetParameterRequest(pContext, szUrl);
    NoteRtsp("GET_PARAMETER", pContext, szUrl);
    return pContext->SendRtspReply("");
}

CFakeWebRelay::~CFakeWebRelay()
{
    // Done in the destructor body, while m_cookies and the base's main scheduler both still exist.
    m_cookies.CancelCleanup(MainScheduler());
}

void CFakeWebRelay::SetCookieClockOffset(int64_t llMicroseconds)
{
    // Stays in force for later fakes too, until it is set again.
    g_llCookieClockOffset = llMicroseconds;
}

void CFakeWebRelay::SetWebLogin(const std::wstring& userName, const std::string& password, int iScheme)
{
    // All three change under one lock, so ServeLogin can't see a new user with an old password.
    std::lock_guard<std::mutex> lock(m_webMutex);
    m_loginUser = userName;
    m_loginPassword = password;
    m_iLoginScheme = iScheme;
}

void CFakeWebRelay::SetMonitorStartFrames(std::vector<int> sizes)
{
    std::lock_guard<std::mutex> lock(m_webMutex);
    m_monitorStartFrames = std::move(sizes);
}

bool CFakeWebRelay::ServeLogin(CMessagingConnectionContext* pContext, bool bSendBody)
{
    std::wstring user;
    std::string password;
    int iScheme;
    {
        std::lock_guard<std::mutex> lock(m_webMutex);
        user = m_loginUser;
        password = m_loginPassword;
        iScheme = m_iLoginScheme;
    }
    // Scheme and user must match before the password is looked at. Basic compares the password
    // directly; otherwise the digest is verified, which covers the request method, hence the
    // choice between GET and HEAD.
    SHttpAuthorization record;
    ParseAuthorization(record, pContext->GetHttpAuthorization());
    bool bGood = record.iScheme == iScheme && record.userName == MakeUTF8String(user);
    if (bGood && iScheme == HttpAuthBasic)
        bGood = record.response == password;
    else if (bGood)
        bGood = VerifyDigest(record, bSendBody ? "GET" : "HEAD", password.c_str(), pContext->GetRequestUrl().c_str());
    std::string reply;
    if (!bGood) {
        Note("LOGIN refused");
        if (!BuildHttpUnauthorizedReply(Realm(), iScheme, "text/html", "<html><body>Unauthorized</body></html>",
                                        reply))
            return false;
        return pContext->SendMessage(reply.data(), static_cast<int>(reply.size()), nullptr);
    }
    std::string cookie;
    if (!m_cookies.CreateCookie(cookie, user))
        return false;
    // A good login leaves two web lines, "GET /login" and then "LOGIN ann".
    Note("LOGIN " + record.userName);
    const std::string body = "Welcome " + record.userName + "\n";
    // Content-Length counts the body even when HEAD leaves it out: for user "ann", "Welcome ann\n"
    // gives 12 either way.
    reply = "HTTP/1.1 200 OK\r\nSet-Cookie: usid=" + cookie + "; Path=/\r\nContent-Type: text/plain\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + (bSendBody ? body : std::string());
    return pContext->SendMessage(reply.data(), static_cast<int>(reply.size()), nullptr);
}

bool CFakeWebRelay::AcceptLargeHttpContent(CMessagingConnectionContext* pContext, const char* szUrl,
                                           int64_t llLength)
{
    // Both sides are asked every time, so the base logs the call even if an extension accepts; one
    // yes is enough.
    const bool bAnswer = CFakeRelayMessaging::AcceptLargeHttpContent(pContext, szUrl, llLength);
    return m_extensions.DispatchAcceptLargeContent(pContext, szUrl, llLength) || bAnswer;
}

bool CFakeWebRelay::HandleCookieMonitorIdentification(CMessagingConnectionContext* pContext, const char* szCookie)
{
    CFakeRelayMessaging::HandleCookieMonitorIdentification(pContext, szCookie);
    std::wstring user;
    // szCookie is the bare cookie value here, not a whole header, so CookieValue isn't needed. On
    // failure the context's identity is left alone.
    if (!m_cookies.ResolveCookie(TextOrEmpty(szCookie), user))
        return false;
    CMonitorIdentification identification;
    identification.m_userName = user;
    pContext->SetMonitorIdentification(&identification);
    return true;
}

void CFakeWebRelay::StartWebSocketMonitor(CMessagingConnectionContext* pContext)
{
    CFakeRelayMessaging::StartWebSocketMonitor(pContext);
    std::vector<int> sizes;
    {
        std::lock_guard<std::mutex> lock(m_webMutex);
        sizes = m_monitorStartFrames;
    }
    for (const int iSize : sizes) {
        std::string text = "{ \"MessageType\":\"Fill\" }";
        // The text is 24 characters long, so a size of 100 adds 76 blanks, while a size of 10
        // still sends 24. Blanks after the closing brace keep the JSON valid.
        if (static_cast<int>(text.size()) < iSize)
            text.append(static_cast<size_t>(iSize) - text.size(), ' ');
        pContext->SendWebSocketFrame(1, text.data(), static_cast<int>(text.size()));
    }
}

bool CFakeWebRelay::HandleConnectionTermination(CMessagingConnectionContext* pContext)
{
    // The extensions drop their state for this context before the base handles its end.
    m_extensions.RemoveExtensionContext(pContext);
    return CFakeRelayMessaging::HandleConnectionTermination(pContext);
}
