// Web requests after the common start: the GET and POST route tables, the
// static files compiled into the program, the XML and text queries and the
// diagnostic pages.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "core/TraceScope.h"
#include "core/digest/URLParametersMap.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/text/AsciiText.h"
#include "core/text/UTF8.h"
#include "core/xml/XMLDocument.h"
#include "core/xml/XMLEscape.h"
#include "core/xml/XMLSystemNamespace.h"
#include "faultscribe/FaultScribe.h"
#include "messaging/ConnectionsSet.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/web/UserSessionCookiesMap.h"
#include "messaging/web/WebServerExtContextsMap.h"
#include "net/packets/BinaryPacketsPool.h"
#include "records/console/AccessPermissionTables.h"
#include "records/history/LastDeviceLocations.h"
#include "records/messages/DevicesSummaryMessage.h"
#include "records/messages/MessageText.h"
#include "records/messages/MonitorIdentification.h"
#include "relay/devices/CaptureDeviceChannelsMap.h"
#include "relay/guests/GuestOutput.h"
#include "relay/MessagingProtocolManagement.h"
#include "relay/web/WebRequest.h"
#include "relay/web/WebStaticContent.h"
#include "streams/MonitorChannel.h"

namespace {

constexpr char kCompanyName[] = "Corvane";
// Kept apart from the route table because the icon has a handler of its own, which does not read
// the route's content type.
constexpr char kIconType[] = "image/vnd.microsoft.icon";

// An array and not a pointer, so that sizeof gives the length of the text where it is sent.
const char kCrossDomainPolicy[] =
    "<?xml version=\"1.0\" ?>\r\n"
    "<!DOCTYPE cross-domain-policy SYSTEM \"http://www.adobe.com/xml/dtds/cross-domain-policy.dtd\">\r\n"
    "<cross-domain-policy>\r\n"
    "  <allow-access-from domain=\"*\" secure=\"false\" />\r\n"
    "  <site-control permitted-cross-domain-policies=\"all\" />\r\n"
    "  <allow-http-request-headers-from domain=\"*\" headers=\"*\" secure=\"false\"/>\r\n"
    "</cross-domain-policy>\r\n";

using SRoute = CMessagingProtocolManagement::SWebRoute;

// The caller passes the path in both forms so that it is lowered once per request and not once per
// route. Texts of the two Lower kinds must themselves be lower case, or they could not match.
bool Matches(const SRoute& route, const std::string& path, const std::string& lower)
{
    switch (route.match) {
    case SRoute::LowerExact:
        return lower == route.szPath;
    case SRoute::RawExact:
        // Case counts here: "/Recordings" matches and "/recordings" does not.
        return path == route.szPath;
    case SRoute::LowerPrefix:
        // A path shorter than the prefix compares unequal and does not throw: "/str" is no match
        // for "/stream/".
        return lower.compare(0, std::strlen(route.szPath), route.szPath) == 0;
    case SRoute::RawPrefix:
        return path.compare(0, std::strlen(route.szPath), route.szPath) == 0;
    }
    // Reached only by a match value outside the four kinds; such a route matches nothing.
    return false;
}

// Changes ASCII letters only, which is enough for the route texts.
std::string Lower(const std::string& text)
{
    std::string lower;
    ToLowerASCII(text.data(), static_cast<int>(text.size()), lower);
    return lower;
}

}  // namespace

// Compares the name exactly, case included. The routes therefore name the file apart from the
// address: "/expressinstall.swf" is matched in lower case but looks up "expressInstall.swf". The
// result points into the static table, so the caller must not free it.
const SEmbeddedFile* FindWebStaticFile(std::string_view name)
{
    for (size_t i = 0; i < g_nWebStaticFiles; ++i)
        if (name == g_aWebStaticFiles[i].szName)
            return &g_aWebStaticFiles[i];
    return nullptr;
}

// Leaves the decision to the web extensions. Without them the answer is false.
bool CMessagingProtocolManagement::AcceptLargeHttpContent(CMessagingConnectionContext* pContext, const char* szUrl,
                                                          int64_t llLength)
{
    return m_pWebExtensions && m_pWebExtensions->DispatchAcceptLargeContent(pContext, szUrl, llLength);
}

// Splits the URL, lets the query log a user in, offers a session cookie and then walks the table.
// The first matching route answers, except that a stream or storage route may decline and let the
// walk go on. False does not mean that nothing was sent: the 403 and 404 replies return it too.
bool CMessagingProtocolManagement::RouteHttpGet(CMessagingConnectionContext* pContext, const char* szUrl,
                                                bool bSendBody, bool bHeaderLogin)
{
    using M = CMessagingProtocolManagement;
    // Built once and shared by later requests. An entry sets either pHandler, a member function,
    // or pPage, a free function; fields left out are null or zero. Where two entries match the
    // same path, the earlier one is asked first.
    static const SWebRoute kRoutes[] = {
        {"/userlogin", SRoute::LowerExact, &M::SendUserLoginPage},
        {"/userlogout", SRoute::LowerExact, &M::SendUserLogoutPage},
        {"/queries/getdevicessummary", SRoute::LowerExact, &M::SendDevicesSummary},
        {"/queries/getdevicelocations", SRoute::LowerExact, &M::SendDeviceLocations},
        {"/queries/threadstacks", SRoute::LowerExact, &M::SendThreadStacks},
        {"/queries/transfer_progress", SRoute::LowerExact, &M::SendTransferProgressPage},
        {"/debug/binarypacketspool", SRoute::LowerExact, &M::SendBinaryPacketsPoolDump},
        {"/commands/ptz", SRoute::LowerExact, &M::HandlePtzPage},
        {"/command/setportvalue", SRoute::LowerExact, &M::HandleSetPortValuePage},
        {"/command/sms", SRoute::LowerExact, &M::HandleSmsPage},
        {"/crossdomain.xml", SRoute::LowerExact, &M::SendCrossDomainPolicy},
        {"/fcs/ident", SRoute::LowerExact, &M::SendServerIdent},
        {"/favicon.ico", SRoute::LowerExact, &M::SendHttpIcon},
        {"/swfobject.js", SRoute::LowerExact, &M::SendWebStaticFile, "swfobject.js", "text/javascript"},
        {"/mpegts.js", SRoute::LowerExact, &M::SendWebStaticFile, "mpegts.js", "text/javascript"},
        {"/expressinstall.swf", SRoute::LowerExact, &M::SendWebStaticFile, "expressInstall.swf",
         "application/x-shockwave-flash"},
        {"/playfile.swf", SRoute::LowerExact, &M::SendWebStaticFile, "playfile.swf", "application/x-shockwave-flash"},
        {"/playstream.swf", SRoute::LowerExact, &M::SendWebStaticFile, "playstream.swf",
         "application/x-shockwave-flash"},
        {"/images/back.gif", SRoute::LowerExact, &M::SendWebStaticFile, "images/back.gif", "image/gif"},
        {"/images/folder.gif", SRoute::LowerExact, &M::SendWebStaticFile, "images/folder.gif", "image/gif"},
        {"/images/film.png", SRoute::LowerExact, &M::SendWebStaticFile, "images/film.png", "image/png"},
        {"/images/text.jpg", SRoute::LowerExact, &M::SendWebStaticFile, "images/text.jpg", "image/jpg"},
        {"/images/hand_point.png", SRoute::LowerExact, &M::SendWebStaticFile, "images/hand_point.png", "image/png"},
        {"/images/tape.png", SRoute::LowerExact, &M::SendWebStaticFile, "images/tape.png", "image/png"},
        {"/images/xml.jpg", SRoute::LowerExact, &M::SendWebStaticFile, "images/xml.jpg", "image/jpg"},
        {"/images/windows_small.jpg", SRoute::LowerExact, &M::SendWebStaticFile, "images/windows_small.jpg",
         "image/jpg"},
        {"/videostreams.html", SRoute::LowerExact, &M::SendVideoStreamsRoute},
        {"/user_menu", SRoute::LowerExact, &M::SendUserMenuRoute},
        {"/websocket", SRoute::RawExact, &M::AcceptWebSocketRoute},
        {"/websocket_auth", SRoute::RawExact, &M::AcceptAuthWebSocketRoute},
        {"/map", SRoute::LowerExact, nullptr, nullptr, nullptr, &SendMapPage},
        {"/client_streams", SRoute::LowerExact, nullptr, nullptr, nullptr, &SendClientStreamsPage},
        {"/edit_client_stream", SRoute::LowerExact, nullptr, nullptr, nullptr, &SendEditClientStreamPage},
        {"/delete_client_stream", SRoute::LowerExact, &M::DeleteClientStreamPage},
        {"/delete_all_client_streams", SRoute::LowerExact, &M::DeleteAllClientStreamsPage},
        {"/Recordings", SRoute::RawExact, &M::SendStorageRedirect},
        {"/Recordings/", SRoute::RawPrefix, &M::SendStorageRoute, nullptr, nullptr, nullptr, 1},
        {"/Downloads", SRoute::RawExact, &M::SendStorageRedirect},
        {"/Downloads/", SRoute::RawPrefix, &M::SendStorageRoute, nullptr, nullptr, nullptr, 3},
        {"/SoftwareUpdates", SRoute::RawExact, &M::SendStorageRedirect},
        {"/SoftwareUpdates/", SRoute::RawPrefix, &M::SendStorageRoute, nullptr, nullptr, nullptr, 2},
        {"/stream/", SRoute::LowerPrefix, &M::HandleStreamRoute},
    };
    SWebRequest request;
    request.pContext = pContext;
    request.bSendBody = bSendBody;
    // The URL must not be null, as a std::string is built from it.
    const std::string url = szUrl;
    const size_t question = url.find('?');
    // "/Map?device_id=7" splits into the path "/Map" and the query "device_id=7". Without a
    // question mark the position is npos, and substr then takes the whole URL. A second question
    // mark stays in the query.
    request.path = url.substr(0, question);
    if (question != std::string::npos)
        request.query = url.substr(question + 1);
    // The original path is kept beside this one for the routes that compare case and for the log.
    request.lower = Lower(request.path);
    // Answered before the login and the cookie below, so the status page neither logs anybody in
    // nor offers a session.
    if (request.lower == "/")
        return pContext->SendServerStatusPage(bSendBody);
    request.parameters.FromBuffer(request.query.data(), request.query.size());
    // Only this request's own reply carries the offered cookie; one that no
    // reply carried is no session.
    struct SDropCookie {
        CMessagingConnectionContext* pContext;
        CUserSessionCookiesMap* pCookies;
        std::string cookie;
        // Runs on every way out after the cookie was offered, whichever route answered. If the
        // pending cookie is still on the context, no reply took it, so its entry is removed from
        // the map. The pending value is taken first, so that it happens even when the cookie text
        // is empty.
        ~SDropCookie()
        {
            if (!pContext->TakePendingSetCookie().empty() && !cookie.empty() && pCookies != nullptr)
                pCookies->RemoveCookie(cookie);
        }
    };
    // Has to come before the offer, which takes its result, and before the routes, whose handlers
    // ask the connection for its user.
    const bool bQueryLogin = CheckForUserInQueryParameters(pContext, request.parameters);
    // The members are initialised in order, so the offer is made here, as the guard comes to life.
    // The guard must stay a named local: a temporary would withdraw the cookie before a route had
    // replied.
    SDropCookie drop{pContext, GetUserSessionCookies(), OfferSessionCookie(*this, pContext, bQueryLogin)};
    for (const SWebRoute& route : kRoutes) {
        if (!Matches(route, request.path, request.lower))
            continue;
        // The refusal has already sent its reply, so the walk must stop here; going on would add a
        // second one.
        if (RefuseCrossSiteCommand(request, route, bHeaderLogin || bQueryLogin))
            return false;
        // A declined stream or storage request goes on down the table.
        if (route.pHandler == &M::HandleStreamRoute || route.pHandler == &M::SendStorageRoute) {
            if ((this->*route.pHandler)(request, route))
                return true;
            // With no later match the walk ends in the 404 below, so a declined request still gets
            // an answer.
            continue;
        }
        // pPage is tested first because pHandler is null in the entries that have it, and calling
        // through a null member pointer is undefined.
        return route.pPage != nullptr ? route.pPage(*this, request) : (this->*route.pHandler)(request, route);
    }
    CXMLLogMessage message(L"HTTP GET page not found!");
    // Logs the path alone. The query may hold a user's credentials and is left out.
    message.AddStringParameter(L"Query", request.path);
    LogGuestMessage(*this, LOG_LEVEL_WARNING, message);
    pContext->SendHttpTextReply(404, "Not Found");
    return false;
}

// Takes its parameters from the body, where GET takes them from the query, and lets them log a
// user in before the table is walked. It makes no cookie offer of its own.
bool CMessagingProtocolManagement::RouteHttpPost(CMessagingConnectionContext* pContext, const char* szUrl,
                                                 const uint8_t* pBody, int64_t llLength, bool bHeaderLogin)
{
    using M = CMessagingProtocolManagement;
    static const SWebRoute kRoutes[] = {
        {"/userlogin", SRoute::LowerExact, &M::HandleUserLoginPageData},
        {"/commands/ptz", SRoute::LowerExact, &M::HandlePtzPage},
        {"/command/setportvalue", SRoute::LowerExact, &M::HandleSetPortValuePage},
        {"/command/sms", SRoute::LowerExact, &M::HandleSmsPage},
        {"/command/record", SRoute::LowerExact, &M::HandleRecordPage},
        {"/set_client_stream", SRoute::LowerExact, &M::HandleSetClientStreamPage},
        {"/fcm", SRoute::LowerExact, &M::HandleFcmRoute},
    };
    SWebRequest request;
    request.pContext = pContext;
    request.path = szUrl;
    // A POST's URL is not split: a query makes every route miss.
    request.lower = Lower(request.path);
    // An absent or empty body leaves the parameters empty; the route is still called and has to
    // cope with missing values.
    if (pBody != nullptr && llLength > 0)
        request.parameters.FromBuffer(reinterpret_cast<const char*>(pBody), static_cast<size_t>(llLength));
    const bool bFormLogin = CheckForUserInQueryParameters(pContext, request.parameters);
    for (const SWebRoute& route : kRoutes) {
        if (!Matches(route, request.path, request.lower))
            continue;
        if (RefuseCrossSiteCommand(request, route, bHeaderLogin || bFormLogin))
            return false;
        // Every entry of this table sets pHandler, so pPage is not looked at. A route with only a
        // page function would need the test that the GET path makes.
        return (this->*route.pHandler)(request, route);
    }
    pContext->SendHttpTextReply(404, "Not Found");
    CXMLLogMessage message(L"HTTP POST page not found!");
    message.AddStringParameter(L"Query", request.path);
    LogGuestMessage(*this, LOG_LEVEL_WARNING, message);
    return false;
}

// Returns true when it has refused and replied, so the caller must send nothing more. A link on
// another site to "/command/sms" that relies on the cookie gets a 403; the same request with its
// own credentials passes, and so does "/map", which is no command.
bool CMessagingProtocolManagement::RefuseCrossSiteCommand(SWebRequest& request, const SWebRoute& route,
                                                          bool bOwnLogin)
{
    using M = CMessagingProtocolManagement;
    // The list holds handlers and not addresses, so one entry covers the GET and the POST route of
    // a command. A new handler that changes something must be added here, or a link from another
    // site can trigger it.
    static const decltype(SWebRoute::pHandler) kCommands[] = {
        &M::HandlePtzPage,  &M::HandleSetPortValuePage,    &M::HandleSmsPage,
        &M::HandleRecordPage, &M::HandleSetClientStreamPage, &M::DeleteClientStreamPage,
        &M::DeleteAllClientStreamsPage,
    };
    // The browser sends the session cookie (and keeps the link's user) for
    // a link or form of any site; credentials of the request itself are
    // the sender's own.
    if (bOwnLogin || std::find(std::begin(kCommands), std::end(kCommands), route.pHandler) == std::end(kCommands) ||
        !request.pContext->IsCrossSiteHttpRequest())
        return false;
    CXMLLogMessage message(L"HTTP command from another site refused");
    message.AddStringParameter(L"Query", request.path);
    LogGuestMessage(*this, LOG_LEVEL_WARNING, message);
    request.pContext->SendHttpTextReply(403, "Forbidden");
    return true;
}

// One handler for the static routes: the file and the content type come from the matched entry, so
// a further file needs just another line in the table.
bool CMessagingProtocolManagement::SendWebStaticFile(SWebRequest& request, const SWebRoute& route)
{
    const SEmbeddedFile* pFile = FindWebStaticFile(route.szFile);
    if (pFile == nullptr)
        return false;
    return request.pContext->SendHttpContent(route.szContentType, true, pFile->pData,
                                             static_cast<int64_t>(pFile->nLength), request.bSendBody);
}

// Names its file itself, as its route entry carries neither file nor type.
bool CMessagingProtocolManagement::SendHttpIcon(SWebRequest& request, const SWebRoute&)
{
    CTraceScope trace("MPM::SHTTPIc");
    // No component sets a web icon file: the built-in icon is served.
    const SEmbeddedFile* pFile = FindWebStaticFile("favicon.ico");
    if (pFile == nullptr)
        return false;
    return request.pContext->SendHttpContent(kIconType, true, pFile->pData, static_cast<int64_t>(pFile->nLength),
                                             request.bSendBody);
}

// The XML counterpart of the devices page, filled by the same call with the same context and
// access tables, so the two list the same devices for a user.
bool CMessagingProtocolManagement::SendDevicesSummary(SWebRequest& request, const SWebRoute&)
{
    SDevicesSummaryMessage summary;
    // Without a device map an empty summary is sent, not an error.
    if (m_pDevices)
        m_pDevices->FillDevicesSummary(summary, request.pContext, m_pAccessTables.get());
    std::string text;
    BuildMessageText(summary, text);
    return request.pContext->SendHttpContent("text/xml", false, text.data(), static_cast<int64_t>(text.size()),
                                             request.bSendBody);
}

// Feeds the polling script of the map page, which looks for the Message element and the summary
// below it.
bool CMessagingProtocolManagement::SendDeviceLocations(SWebRequest& request, const SWebRoute&)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:Message", GetSystemXMLNamespaceURI());
    // The summary is written only when the access tables exist, since it is filtered by them.
    // Otherwise the reply is the bare root element, and the map page reports a missing summary.
    if (m_pDeviceLocations && m_pAccessTables)
        m_pDeviceLocations->WriteLocationsSummary(this, request.pContext, *m_pAccessTables, root);
    std::string text;
    document.ToUTF8Text(text);
    return request.pContext->SendHttpContent("text/xml", false, text.data(), static_cast<int64_t>(text.size()),
                                             request.bSendBody);
}

// Looks at the user's default access level, not at the level for one device, because the pages it
// guards concern the whole server. A missing channel or missing tables count as no administrator.
bool CMessagingProtocolManagement::IsWebAdministrator(CMessagingConnectionContext* pContext)
{
    CStickyPtr<IMonitorChannel> holder;
    auto* pChannel = dynamic_cast<CMonitorChannel*>(pContext->GetMonitorChannel(holder));
    return pChannel != nullptr && m_pAccessTables &&
           pChannel->GetDefaultAccessLevel(*m_pAccessTables) == AccessLevelAdministrative;
}

// An empty name stands for "not logged in", and the callers rely on it: the map and player pages
// choose their back link by it, and the authenticated web socket refuses.
std::wstring CMessagingProtocolManagement::GetWebUserName(CMessagingConnectionContext* pContext)
{
    CStickyPtr<IMonitorChannel> holder;
    auto* pChannel = dynamic_cast<CMonitorChannel*>(pContext->GetMonitorChannel(holder));
    CMonitorIdentification identification;
    if (pChannel == nullptr || !pChannel->GetSessionMonitorIdentification(identification))
        return std::wstring();
    // The result is a copy, so it outlives both the identification and the channel holder.
    return identification.m_userName;
}

bool CMessagingProtocolManagement::SendThreadStacks(SWebRequest& request, const SWebRoute&)
{
    // Every thread's frames and named values: administrators only.
    if (!IsWebAdministrator(request.pContext))
        return RequestAuthentication(request.pContext);
    std::vector<char> buffer(16384);
    // The report is limited to the size of the buffer. A result of zero or less is sent as an
    // empty body, so a failure does not become a negative length.
    const int iLength = WriteThreadsStateReport(buffer.data(), static_cast<int>(buffer.size()));
    return request.pContext->SendHttpContent("text/plain", false, buffer.data(), iLength > 0 ? iLength : 0,
                                             request.bSendBody);
}

// Shows how far another connection's request body has arrived. The page reloads itself every two
// seconds, also when there is nothing to show, so it can be opened before the transfer begins.
bool CMessagingProtocolManagement::SendTransferProgressPage(SWebRequest& request, const SWebRoute&)
{
    CTraceScope trace("MPM::STP");
    const int iContextId = request.parameters.GetIntValue("context_id", 0);
    int iPercent = -1;
    // Reset after a failure, because the call may have written to the variable before it gave up.
    if (iContextId != 0 && m_pConnections && !m_pConnections->GetRequestBodyProgress(iContextId, iPercent))
        iPercent = -1;
    std::string page = "<html><head><meta http-equiv='refresh' content='2'></head><body>";
    // Zero is a real value and shows as "0% Done"; only -1, for an unknown transfer, leaves the
    // page blank.
    if (iPercent >= 0)
        page += std::to_string(iPercent) + "% Done";
    page += "</body></html>";
    return request.pContext->SendHttpContent("text/html", false, page.data(), static_cast<int64_t>(page.size()),
                                             request.bSendBody);
}

bool CMessagingProtocolManagement::SendBinaryPacketsPoolDump(SWebRequest& request, const SWebRoute&)
{
    if (!IsWebAdministrator(request.pContext))
        return RequestAuthentication(request.pContext);
    static constexpr char kHead[] =
        "<html><head><title>Binary Packets Pool Dump</title></head><body><p><h1>Binary Packets Pool Dump</h1>";
    static constexpr char kTail[] = "</p></body></html>";
    std::vector<char> buffer(32768);
    std::string page = kHead;
    // Head and dump together stay within 32668 bytes, 100 less than the buffer. The tail is
    // appended to the string afterwards and takes no room from the buffer.
    const int iRoom = 32668 - static_cast<int>(page.size());
    const int iWritten = m_pPool ? m_pPool->WriteHTMLDump(buffer.data(), iRoom) : 0;
    // Exactly the reported length is appended, so the dump need not end in a zero byte.
    if (iWritten > 0)
        page.append(buffer.data(), static_cast<size_t>(iWritten));
    page += kTail;
    return request.pContext->SendHttpContent("text/html", false, page.data(), static_cast<int64_t>(page.size()),
                                             request.bSendBody);
}

bool CMessagingProtocolManagement::SendCrossDomainPolicy(SWebRequest& request, const SWebRoute&)
{
    // One less than sizeof, to leave the terminating zero out of the reply.
    return request.pContext->SendHttpContent("text/xml", true, kCrossDomainPolicy, sizeof(kCrossDomainPolicy) - 1,
                                             request.bSendBody);
}

// The address and port are those of this connection's local end, so the answer can differ between
// clients of a server with several addresses.
bool CMessagingProtocolManagement::SendServerIdent(SWebRequest& request, const SWebRoute&)
{
    std::string product = MakeUTF8String(GetApplicationIdentity().productName);
    std::string address = request.pContext->GetLocalAddressText();
    // Both values become XML text, where a raw "&" or "<" would break the document.
    XMLEscapeBytesInPlace(product);
    XMLEscapeBytesInPlace(address);
    const std::string text = std::string("<fcs>\r\n<Company>") + kCompanyName + "</Company>\r\n<Team>" + product +
                             "</Team>\r\n<ip>" + address + ":" +
                             std::to_string(request.pContext->GetLocalTcpPort()) + "</ip>\r\n</fcs>\r\n";
    return request.pContext->SendHttpContent("text/xml", true, text.data(), static_cast<int64_t>(text.size()),
                                             request.bSendBody);
}

// Upgrades without asking for a user, unlike the route below.
bool CMessagingProtocolManagement::AcceptWebSocketRoute(SWebRequest& request, const SWebRoute&)
{
    return request.pContext->AcceptWebSocketUpgrade();
}

bool CMessagingProtocolManagement::AcceptAuthWebSocketRoute(SWebRequest& request, const SWebRoute&)
{
    // Must come before the upgrade: once the connection speaks the web socket protocol, an HTTP
    // login request can no longer be sent.
    if (GetWebUserName(request.pContext).empty())
        return RequestAuthentication(request.pContext);
    return request.pContext->AcceptWebSocketUpgrade();
}

// Sorts the addresses under "/stream/": those that end in ".html" get the player page, the rest go
// to the stream itself. False from the stream request makes the GET router carry on down its
// table.
bool CMessagingProtocolManagement::HandleStreamRoute(SWebRequest& request, const SWebRoute&)
{
    // "/stream/[rtmp/]<name>.html": the player page for the stream.
    static constexpr char kPage[] = ".html";
    const std::string& lower = request.lower;
    // "/stream/" has 8 characters and ".html" has 5, so more than 13 means that at least one
    // character stands between them. "/stream/.html" has exactly 13 and is treated as a stream
    // request.
    if (lower.size() > 8 + 5 && lower.compare(lower.size() - 5, 5, kPage) == 0) {
        const bool bRtmp = lower.compare(8, 5, "rtmp/") == 0;
        // For "/stream/rtmp/device_5_camera_1.html", 35 characters long, the name starts at 13 and
        // is 35 - 5 - 13 = 17 long: "device_5_camera_1". The length cannot wrap below zero, as
        // "rtmp/" and ".html" cannot overlap.
        const size_t start = bRtmp ? 13 : 8;
        return SendStreamPlayerPage(*this, request.pContext, lower.substr(start, lower.size() - 5 - start), bRtmp,
                                    request.bSendBody);
    }
    // Gets the path in lower case but the query as it came, since values in the query may depend
    // on case.
    return HandleHttpStreamRequest(request.pContext, request.lower, request.query, request.bSendBody);
}

// Gives the remote end of a connection found by its number. When there is no such connection, it
// returns false and leaves both outputs as they were.
bool CMessagingProtocolManagement::GetContextServerAddress(int32_t iContextId, std::string& address, int32_t& iPort)
{
    CStickyPtr<CMessagingConnectionContext> context;
    if (FindConnectionContextById(iContextId, context) == nullptr)
        return false;
    context->GetRemoteAddressText(address);
    iPort = context->GetTcpRemotePort();
    // Zero stands for an unknown port; the server's standard port is given instead, so a
    // successful call does not hand back the zero.
    if (iPort == 0)
        iPort = kServerTcpPort;
    return true;
}
