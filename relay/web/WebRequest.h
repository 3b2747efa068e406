#pragma once
// A web request as the route handlers see it, and a row of the route tables.
#include <string>

#include "core/digest/URLParametersMap.h"
#include "relay/MessagingProtocolManagement.h"

// One request as the handlers see it.
struct CMessagingProtocolManagement::SWebRequest {
    CMessagingConnectionContext* pContext = nullptr;
    std::string path;   // up to the first "?"
    std::string lower;  // the path with A-Z lowered
    std::string query;
    CURLParametersMap parameters;
    bool bSendBody = true;
};

struct CMessagingProtocolManagement::SWebRoute {
    enum EMatch { LowerExact, RawExact, LowerPrefix, RawPrefix };
    const char* szPath;
    EMatch match;
    bool (CMessagingProtocolManagement::*pHandler)(SWebRequest&, const SWebRoute&);
    // The static file's name and type, for SendWebStaticFile.
    const char* szFile = nullptr;
    const char* szContentType = nullptr;
    // A page built from the relay core's public services, in place of pHandler.
    bool (*pPage)(CMessagingProtocolManagement&, SWebRequest&) = nullptr;
    // The storage folder a file route serves (1 recordings, 2 software
    // updates, 3 downloads).
    int32_t iStorageSource = 0;
};

// Client streams pages (MessagingProtocolManagement_WebClientStreams.cpp).
// A text/plain answer, headers only for a HEAD request.
bool SendPlainText(CMessagingConnectionContext* pContext, const char* szText, bool bSendBody);
// The device of a client-stream request, for an administrator: its rules,
// and its status when pStatus is given. False when the plain-text refusal
// went out instead (szUnknown for a device without those records).
bool ReadClientStreamDevice(CMessagingProtocolManagement& relay, CMessagingProtocolManagement::SWebRequest& request,
                            int iDevice, const char* szUnknown, CCaptureDeviceRules& rules,
                            CCaptureDeviceStatus* pStatus);
bool SendClientStreamsPage(CMessagingProtocolManagement& relay, CMessagingProtocolManagement::SWebRequest& request);
bool SendEditClientStreamPage(CMessagingProtocolManagement& relay,
                              CMessagingProtocolManagement::SWebRequest& request);

// The map page (MessagingProtocolManagement_WebMap.cpp), cacheable. The
// map service's script address is a setting for the process; empty
// restores the public default.
bool SendMapPage(CMessagingProtocolManagement& relay, CMessagingProtocolManagement::SWebRequest& request);
void SetWebMapScriptAddress(const std::string& address);
std::string GetWebMapScriptAddress();

// The stream player page (MessagingProtocolManagement_WebPlayer.cpp) for a
// stream name between "/stream/" (and "rtmp/") and ".html".
bool SendStreamPlayerPage(CMessagingProtocolManagement& relay, CMessagingConnectionContext* pContext,
                          const std::string& streamName, bool bRtmp, bool bSendBody);

// Text for a page: UTF-8, XML-escaped (MessagingProtocolManagement_WebPages.cpp).
std::string EscapedPageText(std::string utf8);
std::string EscapedPageText(const std::wstring& text);

// A link that logged in by the request's own query or Authorization
// header, without a session cookie in use, gets one on the request's reply
// (MessagingProtocolManagement_WebSessions.cpp). Gives the cookie made, or
// empty.
std::string OfferSessionCookie(CMessagingProtocolManagement& relay, CMessagingConnectionContext* pContext,
                               bool bQueryLogin);
