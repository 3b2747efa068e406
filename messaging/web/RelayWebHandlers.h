#pragma once
// What the web protocol readers of a link (HTTP, RTSP, RTMP, cookies) hand
// to the relay core, which answers through the link's reply builders. The
// texts are valid during the call only.
#include <cstdint>
#include <string>

#include "core/Sticky.h"

class CMessagingConnectionContext;
struct SRtmpChunkReader;
struct SSocialNetwork1Parameters;

class IRelayWebHandlers : public virtual ISticky {
public:
    // A GET (bSendBody) or HEAD request; szUrl holds the path with its query.
    virtual bool HandleHttpGet(CMessagingConnectionContext* pContext, const char* szUrl, bool bSendBody) = 0;
    // pBody is null when the body was not kept.
    virtual bool HandleHttpPost(CMessagingConnectionContext* pContext, const char* szUrl, const uint8_t* pBody,
                                int64_t llLength) = 0;
    // Whether a web-server extension takes a POST body too large to keep.
    virtual bool AcceptLargeHttpContent(CMessagingConnectionContext* pContext, const char* szUrl,
                                        int64_t llLength) = 0;

    virtual bool HandleRtspOptionsRequest(CMessagingConnectionContext* pContext, const char* szUrl) = 0;
    virtual bool HandleRtspDescribeRequest(CMessagingConnectionContext* pContext, const char* szUrl) = 0;
    virtual bool HandleRtspSetupRequest(CMessagingConnectionContext* pContext, const char* szUrl,
                                        const char* szTransport) = 0;
    virtual bool HandleRtspPlayRequest(CMessagingConnectionContext* pContext, const char* szUrl) = 0;
    virtual bool HandleRtspTeardownRequest(CMessagingConnectionContext* pContext, const char* szUrl) = 0;
    virtual bool HandleRtspGetParameterRequest(CMessagingConnectionContext* pContext, const char* szUrl) = 0;
    virtual bool HandleRtspSetParameterRequest(CMessagingConnectionContext* pContext, const char* szUrl) = 0;
    // The data of an interleaved frame a player sent on an RTSP link (its
    // RTCP over TCP), at most CHttpRequestReader::kMaxKeptFrame bytes of it.
    virtual void HandleRtspInterleavedData(CMessagingConnectionContext*, int /*iChannel*/, const uint8_t*, int) {}
    // A status line received on an outgoing RTSP link, with its Transport
    // and its Session id (up to any ";"; empty when the reply has none).
    virtual bool HandleRtspServerReply(CMessagingConnectionContext* pContext, int iStatusCode,
                                       const char* szTransport, const char* szSession) = 0;

    // One complete RTMP message; false lets the reader go on.
    virtual bool HandleRtmpPacket(CMessagingConnectionContext* pContext, SRtmpChunkReader& reader) = 0;

    // The outgoing link of format 3 or 5 is open; false when the link has
    // no guest monitor.
    virtual bool HandleRtmpClientConnect(CMessagingConnectionContext* pContext) = 0;
    virtual bool HandleRtspClientConnect(CMessagingConnectionContext* pContext) = 0;

    virtual bool SendSocialNetwork1WebRequest(CMessagingConnectionContext* pContext,
                                              SSocialNetwork1Parameters* pParameters) = 0;
    virtual void HandleSocialNetwork1WebReply(CMessagingConnectionContext* pContext, const uint8_t* pBody,
                                              int iLength, SSocialNetwork1Parameters* pParameters) = 0;

    // Logs the link in as the cookie's user; false for an unknown or stale
    // cookie.
    virtual bool HandleCookieMonitorIdentification(CMessagingConnectionContext* pContext,
                                                   const char* szCookie) = 0;
    // Registers a cookie-logged-in WebSocket link as a monitor.
    virtual void StartWebSocketMonitor(CMessagingConnectionContext* pContext) = 0;

    // The server status page: the application's name and how long the
    // relay core has run (whole seconds).
    virtual std::wstring GetApplicationName() = 0;
    virtual int64_t GetRunningTime() = 0;
};
