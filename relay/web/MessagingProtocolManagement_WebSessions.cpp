// Web users: the session cookie, query and form logins with the login
// form's half-second check, the logout page, and WebSocket monitors logged
// in by cookie.
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/IScheduler.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/digest/StringMap.h"
#include "core/digest/URLParametersMap.h"
#include "core/text/TextEditing.h"
#include "core/text/UTF8.h"
#include "core/xml/XMLEscape.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/IMonitorChannel.h"
#include "messaging/PeerNodeState.h"
#include "messaging/web/UserSessionCookiesMap.h"
#include "records/device/RecordingsList.h"
#include "records/messages/MaintenanceMessage.h"
#include "records/messages/MonitorIdentification.h"
#include "relay/devices/CaptureDeviceChannelsMap.h"
#include "relay/ManagementSupport.h"
#include "relay/MessagingProtocolManagement.h"
#include "relay/web/WebRequest.h"
#include "relay/web/WebSessionTexts.h"
#include "streams/MonitorChannel.h"

namespace {

// In microseconds, so the check runs half a second after the form arrives.
constexpr int64_t kUserLoginDelay = 500000;
constexpr char kNoCacheHeaders[] =
    "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n";


// Only the redirect is escaped here. The title and heading go in as given, so a caller must escape
// variable text first, as SendUserLogoutPage does with the user name. The body is left open for
// the caller to close. The meta tag moves the browser on after one second.
std::string RefreshPage(const char* szTitle, const std::string& redirect, const std::string& heading)
{
    return std::string("<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>") +
           szTitle + "</title><style>h1 { text-align: center; }</style><meta http-equiv='REFRESH' content='1;url=" +
           EscapedPageText(redirect) + "'/></head><body><h1>" + heading + "</h1>";
}

// A 200 page that sets (or, with an empty value, empties) the cookie.
std::string CookieReply(const std::string& cookie, const std::string& page)
{
    // Returns the headers only. Content-Length already counts the bytes of the page, so the caller
    // must append that same page unchanged, or leave it out entirely for a HEAD request.
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) + "\r\n" +
           kNoCacheHeaders + "Set-Cookie: " + FormatSessionCookie(cookie) + "\r\n\r\n";
}

// The form login's check, half a second after the POST; holds the link.
struct SUserLoginDelayTask final : IScheduledTask {
    CMessagingProtocolManagement* pRelay = nullptr;
    // The reference is taken in HandleUserLoginPageData before scheduling and given back in
    // OnAbort, so the link outlives the wait even if the browser hangs up.
    CMessagingConnectionContext* pContext = nullptr;  // counted
    std::string userName;
    std::string password;
    std::string redirect;

    // Finishes the login, then goes through OnAbort for the cleanup that a run and a cancelled
    // task share. The task has deleted itself by then, so nothing may touch a member after that
    // call.
    void Execute(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool*) override
    {
        CTraceScope trace("ULDT::TA");
        pRelay->FinishUserLogin(pContext, userName, password, redirect);
        OnAbort(pScheduler, key1, key2);
    }
    void OnAbort(IScheduler*, uintptr_t, uintptr_t) override
    {
        pContext->Release();
        delete this;
    }
};

}  // namespace

bool IsLocalRedirect(const std::string& target)
{
    if (target.empty())
        return false;
    // The unsigned type matters: where plain char is signed, UTF-8 bytes from 0x80 up would be
    // negative and fail the test against 0x20. Control characters such as CR and LF are refused.
    for (unsigned char ch : target)
        if (ch < 0x20 || ch == 0x7f)
            return false;
    // Browsers read both prefixes as the start of a host name, not as a path on this server.
    if (target.compare(0, 2, "//") == 0 || target.compare(0, 2, "/\\") == 0)
        return false;
    // No scheme: a ":" before the first "/" would name one.
    const size_t colon = target.find(':');
    return colon == std::string::npos || colon > target.find('/');
}

// Serves both to set and to clear. An empty value gives "usid=; Path=/; SameSite=Lax", which
// SessionCookieOf later reads as no session. With no expiry named, the browser keeps the cookie
// for its own session only.
std::string FormatSessionCookie(const std::string& value)
{
    // Lax keeps cross-site requests from carrying the session; the page
    // reads the cookie for the WebSocket login, so no HttpOnly.
    return "usid=" + value + "; Path=/; SameSite=Lax";
}

// Logs the link in by its cookie alone: the name comes from the cookie map and no password is
// involved. A missing or unknown cookie leaves the link as it was.
void CMessagingProtocolManagement::CheckUserSessionCookie(CMessagingConnectionContext* pContext)
{
    CTraceScope trace("MPM::ChUsSeCoo");
    if (pContext == nullptr || !m_pCookies)
        return;
    const std::string cookie = SessionCookieOf(pContext);
    std::wstring userName;
    if (cookie.empty() || !m_pCookies->ResolveCookie(cookie, userName))
        return;
    CMonitorIdentification identification;
    identification.m_userName = userName;
    AcceptMonitorUser(pContext, identification);
    NoteCookieLink(pContext, cookie, userName);
}

// Cuts the link off from its earlier users on both sides. Its notes go from m_cookieLinks, so a
// later logout of those cookies no longer reaches this link, and then its channel's
// identifications are cleared.
void CMessagingProtocolManagement::ForgetEarlierWebUsers(CMessagingConnectionContext* pContext)
{
    {
        CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
        std::erase_if(m_cookieLinks, [&](const auto& link) { return link.first.second == pContext->GetSerialId(); });
    }
    CStickyPtr<IMonitorChannel> holder;
    if (auto* pChannel = dynamic_cast<CMonitorChannel*>(pContext->GetMonitorChannel(holder)))
        pChannel->ClearIdentifications();
}

void CMessagingProtocolManagement::NoteCookieLink(CMessagingConnectionContext* pContext, const std::string& cookie,
                                                  const std::wstring& userName)
{
    {
        CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
        // The key is the cookie plus the link's serial id, so one cookie can cover many links and
        // one link can hold several cookies. Noting the same pair again just replaces the name.
        m_cookieLinks[{cookie, pContext->GetSerialId()}] = userName;
    }
    // A logout that came between the cookie's check and the note above
    // did not see this link: it ends the user here.
    std::wstring known;
    if (!m_pCookies || !m_pCookies->ResolveCookie(cookie, known))
        EndCookieSession(cookie);
}

// Ends a session on every link noted for the cookie, not just the one that asked for the logout.
// Other users identified on those links stay, and the links are not closed.
void CMessagingProtocolManagement::EndCookieSession(const std::string& cookie)
{
    if (cookie.empty())
        return;
    // The cookie must go before the links are collected. NoteCookieLink works the other way round,
    // noting first and then checking the cookie, so whichever runs first, one of the two sees the
    // other's change.
    if (m_pCookies)
        m_pCookies->RemoveCookie(cookie);
    // Links are gathered under the lock and handled after it is released, so no lookup or channel
    // call below runs with m_csMembers held by this method.
    std::vector<std::pair<int32_t, std::wstring>> links;
    {
        CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
        // Keys sort by cookie, then by id, so the smallest id lands on the cookie's first entry.
        // With (A,7), (B,3), (B,9) and cookie B, the walk starts at (B,3), takes both B entries
        // and stops at the end.
        auto it = m_cookieLinks.lower_bound({cookie, std::numeric_limits<int32_t>::min()});
        while (it != m_cookieLinks.end() && it->first.first == cookie) {
            links.emplace_back(it->first.second, it->second);
            it = m_cookieLinks.erase(it);
        }
    }
    for (const auto& [iLink, userName] : links) {
        CStickyPtr<CMessagingConnectionContext> context;
        CStickyPtr<IMonitorChannel> holder;
        // The link may have closed since it was noted. Its entry is already erased, so there is
        // nothing left to do.
        if (FindConnectionContextById(iLink, context) == nullptr)
            continue;
        if (auto* pChannel = dynamic_cast<CMonitorChannel*>(context->GetMonitorChannel(holder))) {
            CMonitorIdentification identification;
            identification.m_userName = userName;
            pChannel->RemoveIdentification(identification);
        }
    }
}

// Both parameters must be present, though either may be empty. Without them it returns false
// before any login is tried.
bool CMessagingProtocolManagement::CheckForUserInQueryParameters(CMessagingConnectionContext* pContext,
                                                                 const CURLParametersMap& parameters)
{
    CTraceScope trace("MPM::CFUIQP2");
    std::string userName;
    std::string password;
    if (!parameters.GetValue("username", userName) || !parameters.GetValue("password", password))
        return false;
    CMonitorIdentification identification;
    identification.m_userName = Wide(userName);
    identification.m_password = Wide(password);
    return HandleMonitorIdentification(pContext, identification, false);
}

// The WebSocket counterpart of CheckUserSessionCookie. It takes the cookie as an argument instead
// of from the HTTP header and tells the caller whether the login held.
bool CMessagingProtocolManagement::HandleCookieMonitorIdentification(CMessagingConnectionContext* pContext,
                                                                     const char* szCookie)
{
    CTraceScope trace("MPM::HCooMoId");
    std::wstring userName;
    if (pContext == nullptr || szCookie == nullptr || !m_pCookies || !m_pCookies->ResolveCookie(szCookie, userName))
        return false;
    CMonitorIdentification identification;
    identification.m_userName = userName;
    AcceptMonitorUser(pContext, identification);
    // The link's own record names the user in its "Welcome".
    pContext->SetMonitorIdentification(&identification);
    NoteCookieLink(pContext, szCookie, userName);
    return true;
}

void CMessagingProtocolManagement::StartWebSocketMonitor(CMessagingConnectionContext* pContext)
{
    if (pContext == nullptr)
        return;
    CStickyPtr<IMonitorChannel> monitor;
    // A link without a monitor channel gets nothing, and its ready flags stay unset, so a later
    // call can still start it.
    if (pContext->GetMonitorChannel(monitor) == nullptr)
        return;
    // What a first Ready does for a monitor that is not a direct peer.
    CPeerNodeState& peer = pContext->PeerNode();
    // These flags let the start-up below run once per link. The second is tried only if the first
    // was newly set.
    if (!CPeerNodeState::SetOnce(peer.m_bReadyReceived) || !CPeerNodeState::SetOnce(peer.m_bMonitorReady))
        return;
    // Device packets (locations, media) go only to links open to them.
    pContext->SetFileDataAllowed(true);
    SMaintenanceMessage recording;
    recording.m_eType = MaintenanceMessageMediaRecordingStatus;
    GetRecordingStatus(recording.m_recordings);
    pContext->SendXmlRecord(recording, kSendOption);
    AnnounceDevicesToConnection(pContext);
}

bool CMessagingProtocolManagement::SendUserLoginPage(SWebRequest& request, const SWebRoute&)
{
    CTraceScope trace("MPM::SULP");
    std::string redirect;
    // The target is only carried along here, in a hidden field that comes back with the POST.
    // FinishUserLogin decides whether it may be used.
    request.parameters.GetValue("redirect", redirect);
    const std::string initials = EscapedPageText(MakeUTF8String(GetProductInitials()));
    const std::string page =
        "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>" + initials +
        " User Login</title><style>div.center-div { height: 100px; width: 300px; position: absolute; top: 50%; "
        "left: 50%; margin-top: -100px; margin-left: -150px; }</style></head><body><div class='center-div'><H1>" +
        initials +
        " User Login</H1><BR/><form name='input' action='userlogin' method='post'><input name='redirect' "
        "type='hidden' value='" +
        EscapedPageText(redirect) +
        "'/><table><tr><th>User:</th><td><input type='text' name='username'/></td></tr><tr><th>Password:</th><td>"
        "<input type='password' name='password'/></td></tr></table><br/><input type='submit' value='Login'/>"
        "</form></div></body></html>";
    return request.pContext->SendHttpContent("text/html", false, page.data(), static_cast<int64_t>(page.size()),
                                             request.pContext->IsNonHeadHttpRequest());
}

bool CMessagingProtocolManagement::HandleUserLoginPageData(SWebRequest& request, const SWebRoute&)
{
    CTraceScope trace("MPM::HULPD");
    std::string userName;
    std::string password;
    if (!request.parameters.GetValue("username", userName) || !request.parameters.GetValue("password", password)) {
        request.pContext->SendHttpTextReply(400, "Bad Request");
        return false;
    }
    std::string redirect;
    request.parameters.GetValue("redirect", redirect);
    TrimString(userName);
    TrimString(password);
    IScheduler* pScheduler = GetScheduler();
    if (pScheduler == nullptr)
        return false;
    auto* pTask = new SUserLoginDelayTask();
    pTask->pRelay = this;
    pTask->pContext = request.pContext;
    // Taken before Schedule, because once the task is handed over it may run and release the link
    // at any moment.
    pTask->pContext->AddRef();
    pTask->userName = userName;
    pTask->password = password;
    pTask->redirect = redirect;
    // A refused task is still owned here, so the reference and the task are given up by hand.
    // After a successful call pTask must not be touched.
    if (!pScheduler->Schedule(kUserLoginDelay, "user login", pTask, nullptr, nullptr, 0, 0)) {
        pTask->pContext->Release();
        delete pTask;
        return false;
    }
    return true;
}

void CMessagingProtocolManagement::FinishUserLogin(CMessagingConnectionContext* pContext, const std::string& userName,
                                                   const std::string& password, const std::string& redirect)
{
    CMonitorIdentification identification;
    identification.m_userName = Wide(userName);
    identification.m_password = Wide(password);
    std::string cookie;
    // The order counts: a cookie is created only once the name and password have been accepted. If
    // no cookie can be made, the user gets the failure page even with a correct password.
    if (HandleMonitorIdentification(pContext, identification, false) && m_pCookies &&
        m_pCookies->CreateCookie(cookie, identification.m_userName)) {
        const std::string target = IsLocalRedirect(redirect) ? redirect : std::string("/user_menu");
        const std::string page =
            RefreshPage("User Login Successful", target, "User Login Successful") + "<br/></body></html>";
        const std::string reply = CookieReply(cookie, page) + page;
        // Sent as a ready-made reply because it must carry the Set-Cookie header. The failure page
        // sets no cookie and goes through SendHttpContent.
        pContext->SendMessageOrToGuest(reply.data(), static_cast<int>(reply.size()));
        return;
    }
    // An empty address reloads the form; any other must stay on this server.
    const std::string target = redirect.empty() || IsLocalRedirect(redirect) ? redirect : std::string("/user_menu");
    const std::string page = RefreshPage("User Login Failure", target, "User Login Failure!") + "<br/></body></html>";
    pContext->SendHttpContent("text/html", false, page.data(), static_cast<int64_t>(page.size()), true);
}

bool CMessagingProtocolManagement::SendUserLogoutPage(SWebRequest& request, const SWebRoute&)
{
    CTraceScope trace("MPM::SULoutPage");
    CMessagingConnectionContext* pContext = request.pContext;
    std::string redirect;
    request.parameters.GetValue("redirect", redirect);
    if (!redirect.empty() && !IsLocalRedirect(redirect))
        redirect = "/user_menu";
    // An empty address would reload this page, and log out, every second.
    if (redirect.empty())
        redirect = "/videostreams.html";
    std::wstring userName;
    CStickyPtr<IMonitorChannel> monitor;
    if (pContext->GetMonitorChannel(monitor) != nullptr) {
        // The name for the farewell is read before the monitor's termination is handled. Without a
        // monitor it stays empty and the page just says "Goodbye".
        userName = GetWebUserName(pContext);
        HandleMonitorsConnectionTermination(pContext);
    }
    // Runs even when this link had no monitor, since the cookie may have logged in other links.
    // With no cookie it does nothing.
    EndCookieSession(SessionCookieOf(pContext));
    const std::string page =
        RefreshPage("User Logout", redirect, "Goodbye " + EscapedPageText(MakeUTF8String(userName))) + "</body></html>";
    std::string reply = CookieReply(std::string(), page);
    // A HEAD request gets the headers alone, with Content-Length still giving the size of the
    // page.
    if (pContext->IsNonHeadHttpRequest())
        reply += page;
    return pContext->SendMessageOrToGuest(reply.data(), static_cast<int>(reply.size()));
}

// Returns the new cookie, or an empty string when none was made. Only a link that logged in by
// query or Authorization header is offered one, and the cookie is left on the link as a pending
// Set-Cookie.
std::string OfferSessionCookie(CMessagingProtocolManagement& relay, CMessagingConnectionContext* pContext,
                               bool bQueryLogin)
{
    // Pages and streams opened from a page log in by the cookie, since
    // their links carry no password.
    const char* szAuthorization = pContext->GetHttpAuthorization();
    const bool bHeaderLogin = szAuthorization != nullptr && *szAuthorization != '\0';
    CUserSessionCookiesMap* pCookies = relay.GetUserSessionCookies();
    if ((!bQueryLogin && !bHeaderLogin) || pCookies == nullptr)
        return std::string();
    CStickyPtr<IMonitorChannel> holder;
    auto* pChannel = dynamic_cast<CMonitorChannel*>(pContext->GetMonitorChannel(holder));
    std::wstring known;
    const std::string presented = SessionCookieOf(pContext);
    // A browser already presenting a valid cookie keeps it, so repeated requests do not pile up
    // sessions. A stale cookie does not resolve and is replaced by a new one.
    if (pChannel == nullptr || pChannel->IsLoggedOut() ||
        (!presented.empty() && pCookies->ResolveCookie(presented, known)))
        return std::string();
    const std::wstring userName = relay.GetWebUserName(pContext);
    std::string cookie;
    if (userName.empty() || !pCookies->CreateCookie(cookie, userName))
        return std::string();
    pContext->SetPendingSetCookie(FormatSessionCookie(cookie));
    return cookie;
}

// From a header such as "a=1; usid=XYZ" this gives "XYZ". Without a Cookie header the result is
// empty, which the callers here treat as no session.
std::string SessionCookieOf(CMessagingConnectionContext* pContext)
{
    const char* szHeader = pContext->GetHttpCookie();
    std::string value;
    if (szHeader == nullptr)
        return value;
    CStringMap cookies;
    cookies.FromCookieHeader(szHeader, std::strlen(szHeader));
    cookies.GetValue("usid", value);
    return value;
}
