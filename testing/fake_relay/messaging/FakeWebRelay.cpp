#include "testing/fake_relay/messaging/FakeWebRelay.h"

#include <cstring>

#include "messaging/MessagingConnectionContext.h"

namespace {

constexpr int32_t kRtspSession = 12345678;

std::string Text(const char* sz)
{
    return sz != nullptr ? sz : "";
}

}  // namespace

CFakeWebRelay::CFakeWebRelay() : m_getBody("Hello from the fake relay\n") {}

const char* CFakeWebRelay::StaticSdp()
{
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
    Note(std::string(szMethod) + " " + Text(szUrl) + " cseq=" + std::to_string(pContext->GetCSeq()) + extra);
}

bool CFakeWebRelay::HandleHttpGet(CMessagingConnectionContext* pContext, const char* szUrl, bool bSendBody)
{
    CFakeRelayMessaging::HandleHttpGet(pContext, szUrl, bSendBody);
    Note(std::string(bSendBody ? "GET " : "HEAD ") + Text(szUrl));
    int64_t llStart = 0;
    int64_t llLength = 0;
    bool bSuffix = false;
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
    Note("POST " + Text(szUrl) + " " + std::to_string(llLength) + (pBody != nullptr ? " stored" : " skipped"));
    {
        std::lock_guard<std::mutex> lock(m_webMutex);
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
    NoteRtsp("SETUP", pContext, szUrl, " transport=" + Text(szTransport));
    pContext->SetRtspSession(kRtspSession);
    return pContext->SendRtspReply(("Transport: " + Text(szTransport) + "\r\n").c_str());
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
