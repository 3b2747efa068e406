#pragma once
// The fake relay core with web handlers that answer as the relay core
// does, through the link's reply builders: GET and HEAD get a fixed body,
// POST is stored and acknowledged, and RTSP requests get scripted answers
// with a static SDP. Every request is written down without the link's
// address, so that tests compare plain lines.
//
// The web login is scripted over the real cookie table: "/login" asks for
// the one user's Basic or Digest credentials with a 401 and answers a good
// login with its "usid" cookie, "/logout" forgets the cookie it is sent; "/websocket" upgrades any request,
// "/websocket_auth" only one whose cookie names a user; a WebSocket cookie
// login resolves the cookie and logs the link in as its user. Web-server
// extensions are asked first, as the relay core asks them.
#include <mutex>
#include <string>
#include <vector>

#include "messaging/web/UserSessionCookiesMap.h"
#include "messaging/web/WebServerExtContextsMap.h"
#include "testing/fake_relay/messaging/FakeRelayMessaging.h"

class CFakeWebRelay : public CFakeRelayMessaging {
public:
    CFakeWebRelay();

    // The body every GET is answered with.
    void SetGetBody(std::string body);
    // "GET /x", "HEAD /x", "range <start> <length> <suffix>", "POST /x <length> <stored|skipped>",
    // "OPTIONS <url> cseq=<n>", "SETUP <url> cseq=<n> transport=<text>" ...
    std::vector<std::string> WebCalls();
    // Bodies of the POST requests, in order.
    std::vector<std::string> PostBodies();
    // Forgets every call written down, the base's too.
    void ClearWebCalls();
    // The SDP DESCRIBE answers with.
    static const char* StaticSdp();

    // The web login: the user, the password and the scheme "/login" asks
    // for (HttpAuthBasic or HttpAuthDigest).
    void SetWebLogin(const std::wstring& userName, const std::string& password, int iScheme);
    static const char* Realm() { return "Corvane"; }
    CUserSessionCookiesMap& Cookies() { return m_cookies; }
    CWebServerExtContextsMap& Extensions() { return m_extensions; }
    // Text frames of these payload sizes go to a WebSocket link when it is
    // registered as a monitor, each a JSON message padded with blanks.
    void SetMonitorStartFrames(std::vector<int> sizes);
    // The cookie table's clock runs this far ahead of the system's.
    static void SetCookieClockOffset(int64_t llMicroseconds);

    bool AcceptLargeHttpContent(CMessagingConnectionContext* pContext, const char* szUrl, int64_t llLength) override;
    bool HandleCookieMonitorIdentification(CMessagingConnectionContext* pContext, const char* szCookie) override;
    void StartWebSocketMonitor(CMessagingConnectionContext* pContext) override;
    // A closed link's extension context goes.
    bool HandleConnectionTermination(CMessagingConnectionContext* pContext) override;

    bool HandleHttpGet(CMessagingConnectionContext* pContext, const char* szUrl, bool bSendBody) override;
    bool HandleHttpPost(CMessagingConnectionContext* pContext, const char* szUrl, const uint8_t* pBody,
                        int64_t llLength) override;
    bool HandleRtspOptionsRequest(CMessagingConnectionContext* pContext, const char* szUrl) override;
    bool HandleRtspDescribeRequest(CMessagingConnectionContext* pContext, const char* szUrl) override;
    bool HandleRtspSetupRequest(CMessagingConnectionContext* pContext, const char* szUrl,
                                const char* szTransport) override;
    bool HandleRtspPlayRequest(CMessagingConnectionContext* pContext, const char* szUrl) override;
    bool HandleRtspTeardownRequest(CMessagingConnectionContext* pContext, const char* szUrl) override;
    bool HandleRtspGetParameterRequest(CMessagingConnectionContext* pContext, const char* szUrl) override;

    ~CFakeWebRelay() override;

private:
    bool ServeLogin(CMessagingConnectionContext* pContext, bool bSendBody);
    void Note(std::string line);
    void NoteRtsp(const char* szMethod, CMessagingConnectionContext* pContext, const char* szUrl,
                  const std::string& extra = std::string());

    std::mutex m_webMutex;
    std::string m_getBody;
    std::vector<std::string> m_webCalls;
    std::vector<std::string> m_postBodies;
    std::wstring m_loginUser = L"operator";
    std::string m_loginPassword = "secret";
    int m_iLoginScheme = 1;
    std::vector<int> m_monitorStartFrames;
    CUserSessionCookiesMap m_cookies;
    CWebServerExtContextsMap m_extensions;
};
