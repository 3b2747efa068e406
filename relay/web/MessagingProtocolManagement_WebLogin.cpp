// Web requests: the routers' common start with the Authorization header
// login, the stream row, and the delayed request for credentials that
// answers a missing or failed login one second late.
#include <cstring>
#include <string>

#include "core/IScheduler.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/text/UTF8.h"
#include "messaging/ConnectionsSet.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/web/HttpAuthorization.h"
#include "messaging/web/WebServerExtContextsMap.h"
#include "records/console/AccessPermissionTables.h"
#include "records/messages/MonitorIdentification.h"
#include "relay/guests/GuestOutput.h"
#include "relay/ManagementSupport.h"
#include "relay/MessagingProtocolManagement.h"

namespace {

// The delay is in microseconds, so this is one second.
constexpr int64_t kAuthenticationDelay = 1000000;
constexpr char kUnauthorizedPage[] =
    "<!DOCTYPE html><html><head><meta charset='UTF-8'/><title>Error</title></head><body><h1>401 "
    "Unauthorized.</h1></body></html>";


// The 401 of one link, one second after it was asked for.
struct SDelayedAuthenticationTask final : IScheduledTask {
    // The relay is held by plain pointer and must outlive the task. The link is held by
    // identifier, because it may close during the wait, and is looked up again when the answer is
    // due.
    CMessagingProtocolManagement* pRelay = nullptr;
    int32_t iConnectionId = 0;
    std::string contentType;
    std::string body;
    // This is set for a request that wants no body, such as HEAD; the reply is then cut after its
    // headers.
    bool bHeadersOnly = false;
    int32_t iCSeq = 0;
    // Read when asked: the request is gone when the answer leaves.
    std::string host;

    // The task owns itself once it is scheduled: it is freed either here or in OnAbort, and
    // nothing may touch it after that.
    void Execute(IScheduler*, uintptr_t, uintptr_t, bool*) override
    {
        CTraceScope trace("DAT::TA");
        Answer();
        delete this;
    }
    // An aborted task sends no answer; it only frees itself.
    void OnAbort(IScheduler*, uintptr_t, uintptr_t) override { delete this; }

    void Answer()
    {
        CStickyPtr<CMessagingConnectionContext> context;
        if (pRelay->FindConnectionContextById(iConnectionId, context) == nullptr)
            return;
        // The host makes the realm specific, for example "user@myhost", and without one it is just
        // "user".
        std::string realm = "user";
        if (!host.empty())
            realm += "@" + host;
        // A stored hash cannot check a Digest answer.
        CAccessPermissionTables* pTables = pRelay->GetAccessPermissionTables();
        // Digest needs the plain password on this side, so tables with hashed passwords force
        // Basic. Without tables the request is for Digest.
        const int iScheme = pTables != nullptr && pTables->HasHashedUserPassword() ? HttpAuthBasic : HttpAuthDigest;
        // TakeStaleNonce stands first so that the mark is removed even when Basic is asked for and
        // it has no use.
        const bool bStale = pRelay->TakeStaleNonce(iConnectionId) && iScheme == HttpAuthDigest;
        std::string reply;
        switch (context->GetConnectionFormat()) {
        case ConnectionFormatHttp: {
            // Type and text are used only as a pair; if either is missing, the standard page
            // replaces both.
            const bool bDefault = contentType.empty() || body.empty();
            const std::string page = bDefault ? std::string(kUnauthorizedPage) : body;
            if (!BuildHttpUnauthorizedReply(realm.c_str(), iScheme, bDefault ? "text/html" : contentType.c_str(),
                                            page.c_str(), reply))
                return;
            // The page is the end of the reply, so cutting its length leaves the headers as they
            // were built for the full answer.
            if (bHeadersOnly)
                reply.resize(reply.size() - page.size());
            break;
        }
        case ConnectionFormatRtsp:
            if (!BuildRtspUnauthorizedReply(iCSeq, realm.c_str(), iScheme, reply))
                return;
            break;
        default:
            return;
        }
        if (bStale) {
            // RFC 7616 3.3: the answer was right, only the nonce was old.
            const size_t end = reply.find("\r\n", reply.find("WWW-Authenticate: "));
            if (end != std::string::npos)
                reply.insert(end, ",stale=true");
        }
        context->SendMessageOrToGuest(reply.data(), static_cast<int>(reply.size()));
    }
};

}  // namespace

// True means that this request logged a user in by its header. A missing header, another scheme
// and a failed check all give false, and no answer is sent from here.
bool CMessagingProtocolManagement::CheckHttpAuthorizationHeader(CMessagingConnectionContext* pContext,
                                                                const char* szMethod, const char* szTarget)
{
    CTraceScope trace("MPM::CFUAH");
    const char* szHeader = pContext != nullptr ? pContext->GetHttpAuthorization() : nullptr;
    if (szHeader == nullptr || *szHeader == '\0')
        return false;
    SHttpAuthorization record;
    ParseAuthorization(record, szHeader);
    // For Basic, the response field of the record carries the password itself, and the common
    // identification check judges it.
    if (record.iScheme == HttpAuthBasic) {
        CMonitorIdentification identification;
        identification.m_userName = Wide(record.userName);
        identification.m_password = Wide(record.response);
        return HandleMonitorIdentification(pContext, identification, false);
    }
    if (record.iScheme != HttpAuthDigest || !m_pAccessTables)
        return false;
    const std::wstring userName = Wide(record.userName);
    // The lock is checked before the password is fetched, so during it even a right answer is
    // refused, and the attempt is not counted again.
    if (IsLoginLocked(pContext, userName))
        return false;
    std::wstring password;
    // Only a plain password can check the answer.
    if (!m_pAccessTables->GetUserPlainPassword(userName, password)) {
        CountPasswordFailure(pContext, userName);
        return false;
    }
    // The target is part of what the Digest answer was computed over, so it must be the one the
    // client used.
    const std::string target = szTarget != nullptr ? std::string(szTarget) : pContext->GetRequestUrl();
    const std::string plain = MakeUTF8String(password);
    if (!VerifyDigest(record, szMethod, plain.c_str(), target.c_str())) {
        // A second check with the nonce taken as fresh tells a right password with an old nonce
        // from a wrong one. The first kind leaves only a mark for the 401 and does not count
        // towards the lock; browsers with an aged nonce would otherwise lock their users out.
        SHttpAuthorization aged = record;
        aged.bNonceFresh = true;
        if (!record.bNonceFresh && VerifyDigest(aged, szMethod, plain.c_str(), target.c_str())) {
            CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
            m_staleNonceLinks.insert(pContext->GetSerialId());
        } else {
            CountLoginFailure(pContext, userName);
        }
        return false;
    }
    // The password is already proven by the digest, so the user is accepted directly.
    CMonitorIdentification identification;
    identification.m_userName = userName;
    identification.m_password = password;
    AcceptMonitorUser(pContext, identification);
    return true;
}

// Reading the mark also removes it, so one old nonce gives one stale answer; a second call returns
// false.
bool CMessagingProtocolManagement::TakeStaleNonce(int32_t iConnectionId)
{
    CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
    return m_staleNonceLinks.erase(iConnectionId) != 0;
}

bool CMessagingProtocolManagement::ScheduleRequestAuthentication(int32_t iConnectionId, const char* szContentType,
                                                                 const char* szBody, bool bHeadersOnly,
                                                                 int32_t iCSeq)
{
    CTraceScope trace("MPM::SRUAFHTTPC");
    IScheduler* pScheduler = GetScheduler();
    if (pScheduler == nullptr)
        return false;
    // The task belongs to the scheduler only if Schedule succeeds. On failure it is deleted below,
    // and no answer will follow.
    auto* pTask = new SDelayedAuthenticationTask();
    pTask->pRelay = this;
    pTask->iConnectionId = iConnectionId;
    // Null is turned into an empty text, since a std::string can't be built from a null pointer.
    pTask->contentType = szContentType != nullptr ? szContentType : "";
    pTask->body = szBody != nullptr ? szBody : "";
    pTask->bHeadersOnly = bHeadersOnly;
    pTask->iCSeq = iCSeq;
    CStickyPtr<CMessagingConnectionContext> context;
    if (FindConnectionContextById(iConnectionId, context) != nullptr) {
        const char* szHost = context->GetHttpHost();
        // The port is left out: of "myhost:8080" the first 6 characters are kept.
        if (szHost != nullptr)
            pTask->host.assign(szHost, std::strcspn(szHost, ":"));
    }
    if (!pScheduler->Schedule(kAuthenticationDelay, "request authentication", pTask, nullptr, nullptr, 0, 0)) {
        delete pTask;
        return false;
    }
    return true;
}

// True means that the 401 is scheduled, not that it was sent. The null type and body select the
// standard page.
bool CMessagingProtocolManagement::RequestAuthentication(CMessagingConnectionContext* pContext)
{
    if (pContext == nullptr)
        return false;
    // Read now: the request is gone when the answer leaves.
    return ScheduleRequestAuthentication(pContext->GetSerialId(), nullptr, nullptr,
                                         !pContext->IsNonHeadHttpRequest(), pContext->GetCSeq());
}

// The order is fixed: users of earlier requests on the link are forgotten before the header and
// the cookie log in the present one, and both logins come before the extensions and the router,
// which depend on them. The first to handle the request ends the chain.
bool CMessagingProtocolManagement::HandleHttpGet(CMessagingConnectionContext* pContext, const char* szUrl,
                                                 bool bSendBody)
{
    CTraceScope trace("MPM::HHG");
    if (pContext == nullptr || szUrl == nullptr)
        return false;
    // Only the first request of a link announces it; later ones on a kept connection do not.
    if (pContext->CountRequest() == 1)
        AnnounceNewConnection(pContext, true);
    ForgetEarlierWebUsers(pContext);
    // The method is part of the Digest computation, so a HEAD request has to be checked as "HEAD"
    // even though it shares this path with GET.
    const bool bHeaderLogin = CheckHttpAuthorizationHeader(pContext, bSendBody ? "GET" : "HEAD", szUrl);
    CheckUserSessionCookie(pContext);
    if (m_pWebExtensions && m_pWebExtensions->DispatchGet(pContext, szUrl, bSendBody))
        return true;
    return RouteHttpGet(pContext, szUrl, bSendBody, bHeaderLogin);
}

// This follows the same steps as HandleHttpGet, with the method "POST" for the Digest check. The
// body is handed on as pointer and length, to the extensions first and to the router only if none
// of them took the request.
bool CMessagingProtocolManagement::HandleHttpPost(CMessagingConnectionContext* pContext, const char* szUrl,
                                                  const uint8_t* pBody, int64_t llLength)
{
    CTraceScope trace("MPM::HHTTPP");
    if (pContext == nullptr || szUrl == nullptr)
        return false;
    if (pContext->CountRequest() == 1)
        AnnounceNewConnection(pContext, true);
    ForgetEarlierWebUsers(pContext);
    const bool bHeaderLogin = CheckHttpAuthorizationHeader(pContext, "POST", szUrl);
    CheckUserSessionCookie(pContext);
    if (m_pWebExtensions && m_pWebExtensions->DispatchPost(pContext, szUrl, pBody, llLength))
        return true;
    return RouteHttpPost(pContext, szUrl, pBody, llLength, bHeaderLogin);
}
