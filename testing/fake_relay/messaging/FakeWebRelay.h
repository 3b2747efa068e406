#pragma once
// The fake relay core with web handlers that answer as the relay core
// does, through the link's reply builders: GET and HEAD get a fixed body,
// POST is stored and acknowledged, and RTSP requests get scripted answers
// with a static SDP. Every request is written down without the link's
// address, so that tests compare plain lines.
#include <mutex>
#include <string>
#include <vector>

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

private:
    void Note(std::string line);
    void NoteRtsp(const char* szMethod, CMessagingConnectionContext* pContext, const char* szUrl,
                  const std::string& extra = std::string());

    std::mutex m_webMutex;
    std::string m_getBody;
    std::vector<std::string> m_webCalls;
    std::vector<std::string> m_postBodies;
};
