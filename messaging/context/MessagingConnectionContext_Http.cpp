// HTTP and RTSP on a link: the reader that hands each request to the relay
// core, the values of the request being handled, and the reply builders.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "core/StickyHolder.h"
#include "core/TraceScope.h"
#include "core/io/BufferedConnectionReader.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/text/AsciiText.h"
#include "core/text/NumberText.h"
#include "core/text/UTF8.h"
#include "messaging/HttpBodySender.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/IMessagingProtocolManagement.h"
#include "messaging/web/HttpReplies.h"
#include "messaging/web/PendingSetCookie.h"
#include "messaging/web/WebSocketHandshake.h"
#include "net/InternetConnection.h"

namespace {

// Bytes handed to the parser per step.
constexpr int kFeedChunk = 16384;
// Input discarded per read of a refused link.
constexpr int kDrainLimit = 1 << 20;
constexpr char kServerVersion[] = "6.6.0.0";

// Supplies the reason text for a refusal. 400 has no case of its own and, like any unlisted code,
// gets "Bad Request".
const char* RefusalReason(int iCode)
{
    switch (iCode) {
    case 411:
        return "Length Required";
    case 403:
        return "Forbidden";
    case 413:
        return "content too large";
    case 431:
        return "Request Header Fields Too Large";
    default:
        return "Bad Request";
    }
}

std::wstring FromUTF8(const std::string& text)
{
    std::wstring wide;
    UTF8ToWide(text.data(), text.size(), wide);
    return wide;
}

using RtspHandler = bool (IRelayWebHandlers::*)(CMessagingConnectionContext*, const char*);

// Ties a parsed RTSP kind to the relay core's method for it. DispatchHttpRequest searches the rows
// in order, and a kind without a row leads to no call.
struct SRtspRow {
    int iKind;
    RtspHandler handle;
};

// SETUP (with its transport) and replies are handled beside this table.
constexpr SRtspRow kRtspHandlers[] = {
    {RtspKindOptions, &IRelayWebHandlers::HandleRtspOptionsRequest},
    {RtspKindDescribe, &IRelayWebHandlers::HandleRtspDescribeRequest},
    {RtspKindPlay, &IRelayWebHandlers::HandleRtspPlayRequest},
    {RtspKindTeardown, &IRelayWebHandlers::HandleRtspTeardownRequest},
    {RtspKindGetParameter, &IRelayWebHandlers::HandleRtspGetParameterRequest},
    {RtspKindSetParameter, &IRelayWebHandlers::HandleRtspSetParameterRequest},
};

}  // namespace

// Keeps a reader that already exists, together with its half-read request, so it can be called on
// every pass.
void CMessagingConnectionContext::MakeHttpRequest()
{
    CMutualExclusionLock lock(m_csHttpRequest, kInfiniteWait);
    if (m_pHttpRequest == nullptr)
        m_pHttpRequest = std::make_unique<CHttpRequestReader>();
}

void CMessagingConnectionContext::DropHttpRequest()
{
    // Declared before the lock and so destroyed after it: the reader is taken down when the lock
    // is already free.
    std::unique_ptr<CHttpRequestReader> pDropped;
    CMutualExclusionLock lock(m_csHttpRequest, kInfiniteWait);
    pDropped = std::move(m_pHttpRequest);
}

// The expected kind is stored with the request record, where DispatchHttpRequest looks it up to
// decide what an incoming reply answers.
void CMessagingConnectionContext::ExpectHttpReply(int iExpectedReply)
{
    MakeHttpRequest();
    CMutualExclusionLock lock(m_csHttpRequest, kInfiniteWait);
    m_pHttpRequest->Request().iExpectedReply = iExpectedReply;
}

// Keeps the pointer and frees nothing when it is replaced. The object must live until
// DispatchHttpRequest has passed it on with the reply.
void CMessagingConnectionContext::SetSocialNetwork1Parameters(SSocialNetwork1Parameters* pParameters)
{
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    m_pSocialNetwork1Parameters = pParameters;
}

void CMessagingConnectionContext::SetRtspSession(int32_t iSession)
{
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    m_iRtspSession = iSession;
}

void CMessagingConnectionContext::SetRtspClientSession(const std::string& session)
{
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    m_strRtspClientSession = session;
}

std::string CMessagingConnectionContext::GetRtspClientSession()
{
    return ReadField(m_strRtspClientSession);
}

// Counts up and reads under one lock, so two callers cannot get the same number.
int32_t CMessagingConnectionContext::NextRtspClientSequence()
{
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    return ++m_iCSeq;
}

// The field has two uses: a request that carries a CSeq stores it here for the reply to repeat,
// while requests sent from this side count it up.
int32_t CMessagingConnectionContext::GetCSeq()
{
    return ReadField(m_iCSeq);
}

std::string CMessagingConnectionContext::GetRequestUrl()
{
    return ReadField(m_strRequestUrl);
}

std::wstring CMessagingConnectionContext::GetClientName()
{
    return ReadField(m_wszClientName);
}

std::wstring CMessagingConnectionContext::GetClientVersion()
{
    return ReadField(m_wszClientVersion);
}

// Peeks at the input, feeds it to the parser and removes only what the parser consumed, until one
// request is complete and dispatched. A partial request stays in the record for the next call.
// False is returned if the record is found refused inside the loop or if the budget for partial
// input is exhausted; a refusal that has just been answered returns true, because the link must
// linger.
bool CMessagingConnectionContext::ReadHttpRequest()
{
    CTraceScope trace("MCC::RHTTP");
    CStickyPtr<IMessagingProtocolManagement> relay;
    if (GetRelay(relay) == nullptr)
        return true;
    MakeHttpRequest();
    // After a refusal the position in the stream can no longer be relied on, so input is thrown
    // away instead of parsed.
    if (IsHttpRefused()) {
        DiscardHttpInput();
        return true;
    }
    // Header bytes are added up and counted as one receipt when the header ends, while body bytes
    // are counted with each step.
    int iHeaderBytes = 0;
    std::vector<std::pair<int, std::vector<uint8_t>>> frames;
    for (;;) {
        uint8_t buffer[kFeedChunk];
        int iAvailable;
        {
            CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
            if (m_pReader == nullptr)
                break;
            // Reads without removing anything, into a local copy, so that parsing needs no
            // connection lock.
            iAvailable = m_pReader->ReadWithoutAdvance(buffer, sizeof(buffer));
        }
        if (iAvailable <= 0)
            break;
        int iConsumed = 0;
        bool bInHeader;
        EHttpReadStep step;
        int64_t llBody;
        {
            CMutualExclusionLock lock(m_csHttpRequest, kInfiniteWait);
            if (m_pHttpRequest == nullptr)
                return true;
            if (m_pHttpRequest->GetRefusal() != 0)
                return false;
            // Taken before Feed, which may complete the header; the bytes of that step still
            // belong to it.
            bInHeader = m_pHttpRequest->Request().iHeaderComplete == 0;
            step = m_pHttpRequest->Feed(buffer, iAvailable, iConsumed);
            llBody = m_pHttpRequest->GetBodyCapacity();
            int iChannel = 0;
            std::vector<uint8_t> frame;
            // The frames are moved out while the lock is held, since the parser's own list may
            // change once it is released.
            while (m_pHttpRequest->TakeInterleavedFrame(iChannel, frame))
                frames.emplace_back(iChannel, std::move(frame));
        }
        // Outside the request's lock: the relay core reads the link.
        for (const auto& [iChannel, data] : frames)
            relay->HandleRtspInterleavedData(this, iChannel, data.data(), static_cast<int>(data.size()));
        frames.clear();
        // Asks the budget only when the body's capacity has changed. If it refuses, the half-read
        // request is dropped.
        if (llBody != m_partialInput.GetHeld() && !HoldPartialInput(llBody)) {
            CMutualExclusionLock lock(m_csHttpRequest, kInfiniteWait);
            if (m_pHttpRequest != nullptr)
                m_pHttpRequest->Clear();
            return false;
        }
        {
            // Unconsumed bytes stay in the reader and are seen again. If 16384 bytes were peeked
            // at and the header ends after 500, only 500 are skipped and the body starts the next
            // pass.
            CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
            if (m_pReader != nullptr && iConsumed > 0)
                m_pReader->Skip(iConsumed, false);
        }
        if (iConsumed > 0)
            m_iPollsSinceTcpReceive = 0;
        if (bInHeader)
            iHeaderBytes += iConsumed;
        else if (iConsumed > 0)
            CountReceived(iConsumed);
        if (step == HttpStepNeedMore)
            continue;
        // Reached when the header is done or the request refused, so header bytes that came in
        // several steps are counted together here.
        if (iHeaderBytes > 0) {
            CountReceived(iHeaderBytes);
            iHeaderBytes = 0;
        }
        if (step == HttpStepRefused) {
            int iCode;
            {
                CMutualExclusionLock lock(m_csHttpRequest, kInfiniteWait);
                iCode = m_pHttpRequest->GetRefusal();
            }
            return RefuseHttpRequest(iCode);
        }
        if (step == HttpStepHeaderComplete) {
            m_iTcpNearState = 0;
            NoteExchangeComplete();
            // Works on a copy, so the request lock is not held while the fields lock is taken or
            // the relay core is called.
            SHttpRequest copy;
            {
                CMutualExclusionLock lock(m_csHttpRequest, kInfiniteWait);
                copy = m_pHttpRequest->Request();
            }
            {
                CMutualExclusionLock lock(m_csFields, kInfiniteWait);
                if (copy.bRequestUrlSet)
                    m_strRequestUrl = copy.requestUrl;
                if (!copy.url.empty())
                    m_wszPeerDescription = FromUTF8(copy.url);
                // A request without a CSeq leaves the earlier number in place.
                if (copy.bCSeqSet)
                    m_iCSeq = copy.iCSeq;
                if (copy.bUserAgentSet) {
                    m_wszClientName = FromUTF8(copy.clientName);
                    m_wszClientVersion = FromUTF8(copy.clientVersion);
                }
            }
            // The link counts as RTSP from here on, which changes its keep-alive and the form of a
            // refusal.
            if (copy.bRtspRequestLine)
                m_cfConnectionFormat = ConnectionFormatRtsp;
            ReportConnectionState(true);
            // SendHeadKeepAlive turns bReadContent off: the reply to a HEAD may announce a length,
            // but no body follows, and waiting for one would swallow the next reply.
            const bool bHasBody = copy.bReadContent && copy.llContentLength >= 1;
            // Asked without the request lock: the relay core reads the
            // request's values.
            const bool bStore = bHasBody && (copy.llContentLength <= CHttpRequestReader::kMaxStoredBody ||
                                             relay->AcceptLargeHttpContent(this, copy.url.c_str(),
                                                                           copy.llContentLength));
            {
                CMutualExclusionLock lock(m_csHttpRequest, kInfiniteWait);
                // Tested again because the lock was free during the question to the relay core,
                // and the record may have been dropped in between.
                if (m_pHttpRequest == nullptr)
                    return true;
                // With bStore false the body is still read off the link, which keeps the stream in
                // step, but DispatchHttpRequest then answers a POST with 413.
                m_pHttpRequest->BeginBody(bStore);
            }
            if (bHasBody)
                continue;
        }
        // One request per call: input that follows it stays in the reader for the next call.
        DispatchHttpRequest(relay.Get());
        return true;
    }
    if (iHeaderBytes > 0)
        CountReceived(iHeaderBytes);
    return true;
}

// Hands a complete request to the relay core, first as HTTP and then as RTSP, and clears the
// record for the next one. The handlers run without the request lock, so they can call the getters
// below, which take it.
void CMessagingConnectionContext::DispatchHttpRequest(IMessagingProtocolManagement* pRelay)
{
    SHttpRequest request;
    const uint8_t* pBody;
    {
        CMutualExclusionLock lock(m_csHttpRequest, kInfiniteWait);
        // Strings such as the URL and the transport are passed on as pointers into this copy, so
        // they stay valid even if a handler drops the record.
        request = m_pHttpRequest->Request();
        // Stays valid until the record is cleared below: only a GET may
        // drop the record (a WebSocket upgrade), and a GET has no body.
        pBody = m_pHttpRequest->GetBody();
    }
    const char* szUrl = request.url.c_str();
    if (!request.url.empty()) {
        switch (request.iHttpKind) {
        case HttpKindGet:
        case HttpKindHead:
            pRelay->HandleHttpGet(this, szUrl, request.iHttpKind == HttpKindGet);
            break;
        case HttpKindPost:
            // A POST without a body is passed on as well; only one whose body was announced but
            // not stored is turned away.
            if (request.bContentStored || request.llContentLength == 0)
                pRelay->HandleHttpPost(this, szUrl, pBody, request.llContentLength);
            else
                SendHttpTextReply(413, RefusalReason(413));
            break;
        default:
            break;
        }
    }
    // Replies are evaluated only on links of this format. A status other than 200 is logged and
    // its body ignored.
    if (request.iHttpKind == HttpKindReply && m_cfConnectionFormat.load() == ConnectionFormatWebRequest1) {
        if (request.iStatusCode != 200) {
            CXMLLogMessage message(L"Invalid reply code from social network 1 web service");
            message.AddIntParameter(L"Reply code", request.iStatusCode);
            LogMessageWithRemoteAddress(LOG_LEVEL_WARNING, message);
        } else if (pBody != nullptr && request.iExpectedReply == HttpExpectedSocialNetwork1) {
            SSocialNetwork1Parameters* pParameters = ReadField(m_pSocialNetwork1Parameters);
            pRelay->HandleSocialNetwork1WebReply(this, pBody, static_cast<int>(request.llContentLength),
                                                 pParameters);
        }
    }
    // The branches exclude one another, so a refused RTSP request gets its status reply and never
    // reaches a handler.
    if (request.iRtspRefusal != 0) {
        // A player waits for an answer to every request it sends.
        SendRtspStatusReply(request.iRtspRefusal, request.iRtspRefusal == 400 ? "Bad Request" : "Not Implemented");
    } else if (request.iRtspKind == RtspKindSetup) {
        pRelay->HandleRtspSetupRequest(this, szUrl, request.transport.c_str());
    } else if (request.iRtspKind == RtspKindReply) {
        pRelay->HandleRtspServerReply(this, request.iStatusCode, request.transport.c_str(), request.session.c_str());
    } else {
        for (const SRtspRow& row : kRtspHandlers) {
            if (row.iKind == request.iRtspKind) {
                (pRelay->*row.handle)(this, szUrl);
                break;
            }
        }
    }
    {
        // A request the relay core refused stays refused until the link
        // closes.
        CMutualExclusionLock lock(m_csHttpRequest, kInfiniteWait);
        if (m_pHttpRequest != nullptr && m_pHttpRequest->GetRefusal() == 0)
            m_pHttpRequest->Clear();
    }
    // Comes after the record is cleared, when the body no longer takes up any of the budget.
    SettlePartialInput();
    m_iTcpNearState = 0;
    NoteExchangeComplete();
}

// Answers the refused request and keeps the link open for a while. From then on ReadHttpRequest
// only discards input, and CloseRefusedHttpLink counts the polls until it disconnects. Returns
// true so that the caller does not end the link at once.
bool CMessagingConnectionContext::RefuseHttpRequest(int iCode)
{
    CXMLLogMessage message(L"HTTP request refused");
    message.AddIntParameter(L"Code", iCode);
    LogMessageWithRemoteAddress(LOG_LEVEL_WARNING, message);
    bool bRtsp;
    {
        CMutualExclusionLock lock(m_csHttpRequest, kInfiniteWait);
        bRtsp = m_pHttpRequest != nullptr && m_pHttpRequest->Request().bRtspRequestLine;
    }
    // Both tests are needed: a request may be refused before its header is complete, when the
    // format has not been switched yet, and a damaged one may lack the RTSP request line on a link
    // already known as RTSP.
    bRtsp = bRtsp || m_cfConnectionFormat.load() == ConnectionFormatRtsp;
    // RTSP has no 411 or 431.
    const std::string text = bRtsp ? BuildRtspStatusReply(400, RefusalReason(400))
                                   : BuildHttpClosingReply(iCode, RefusalReason(iCode));
    SendMessage(text.data(), static_cast<int>(text.size()), nullptr);
    // The lingering time starts now, whatever was counted before.
    m_iRefusedPolls = 0;
    // The link lingers, discarding what still comes, until the peer closes
    // it or the poll does: closing with input unread would reset the
    // connection and lose the answer.
    DiscardHttpInput();
    return true;
}

bool CMessagingConnectionContext::IsHttpRefused()
{
    CMutualExclusionLock lock(m_csHttpRequest, kInfiniteWait);
    return m_pHttpRequest != nullptr && m_pHttpRequest->GetRefusal() != 0;
}

// Stops after about 1 MiB, that is 64 full reads of 16384 bytes, so a peer that keeps sending
// cannot hold the thread and the connection lock for good. What is left goes with the next call.
void CMessagingConnectionContext::DiscardHttpInput()
{
    CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
    for (int iDrained = 0; m_pReader != nullptr && iDrained < kDrainLimit;) {
        const int iSkipped = m_pReader->Skip(kFeedChunk, false);
        if (iSkipped <= 0)
            break;
        iDrained += iSkipped;
    }
}

// Each call on a refused link counts as one poll, so it should be made once per poll. With a limit
// of 3, the first two calls return false and the third disconnects. A link that was not refused is
// not counted, because the first test already ends the condition.
bool CMessagingConnectionContext::CloseRefusedHttpLink()
{
    if (!IsHttpRefused() || ++m_iRefusedPolls < kRefusedLingerPolls)
        return false;
    CStickyPtr<IInternetConnection> connection;
    if (GetConnection(connection) != nullptr)
        connection->Disconnect();
    return true;
}

// Null means there is no request record. The pointer leads into the record and outlives the lock
// taken here, so it may be used only until the record is cleared or dropped; copy the text to keep
// it longer. The same goes for the host, authorization and cookie getters below.
const char* CMessagingConnectionContext::GetHttpBoundary()
{
    CMutualExclusionLock lock(m_csHttpRequest, kInfiniteWait);
    return m_pHttpRequest != nullptr ? m_pHttpRequest->Request().boundary.c_str() : nullptr;
}

const char* CMessagingConnectionContext::GetHttpHost()
{
    CMutualExclusionLock lock(m_csHttpRequest, kInfiniteWait);
    return m_pHttpRequest != nullptr ? m_pHttpRequest->Request().host.c_str() : nullptr;
}

const char* CMessagingConnectionContext::GetHttpAuthorization()
{
    CMutualExclusionLock lock(m_csHttpRequest, kInfiniteWait);
    return m_pHttpRequest != nullptr ? m_pHttpRequest->Request().authorization.c_str() : nullptr;
}

const char* CMessagingConnectionContext::GetHttpCookie()
{
    CMutualExclusionLock lock(m_csHttpRequest, kInfiniteWait);
    return m_pHttpRequest != nullptr ? m_pHttpRequest->Request().cookie.c_str() : nullptr;
}

// Tells whether an answer may carry a body. Without a request the result is false, the same as for
// HEAD.
bool CMessagingConnectionContext::IsNonHeadHttpRequest()
{
    CMutualExclusionLock lock(m_csHttpRequest, kInfiniteWait);
    return m_pHttpRequest != nullptr && m_pHttpRequest->Request().iHttpKind != HttpKindHead;
}

// One sign is enough: the browser's own statement, or an origin or referer that does not fit the
// host. Missing headers count as not foreign, so a client that sends none of them is not seen as
// cross-site. The lock is kept to the end because the request is used by reference.
bool CMessagingConnectionContext::IsCrossSiteHttpRequest()
{
    CMutualExclusionLock lock(m_csHttpRequest, kInfiniteWait);
    if (m_pHttpRequest == nullptr)
        return false;
    const SHttpRequest& request = m_pHttpRequest->Request();
    if (CompareNoCase(request.fetchSite.c_str(), "cross-site") == 0)
        return true;
    // Browsers send "null" for a page whose origin they keep to themselves.
    auto foreign = [&](const std::string& origin) {
        return !origin.empty() && (origin == "null" || !IsWebSocketOriginAllowed(origin, request.host));
    };
    return foreign(request.origin) || foreign(request.referer);
}

// The outputs are zeroed first and filled only on success, so false leaves them at 0. It stands
// for no request, no range header and a range that cannot be parsed alike.
bool CMessagingConnectionContext::GetHttpRange(int64_t& llStart, int64_t& llLength, bool& bSuffix)
{
    llStart = 0;
    llLength = 0;
    bSuffix = false;
    std::string range;
    {
        CMutualExclusionLock lock(m_csHttpRequest, kInfiniteWait);
        if (m_pHttpRequest == nullptr)
            return false;
        range = m_pHttpRequest->Request().range;
    }
    // Serves the test for emptiness and the log; the parser below gets the whole header value.
    const std::string specifier = HttpRangeSpecifier(range);
    if (specifier.empty())
        return false;
    // Tested first so that the message is not built when this level is not logged.
    if (GetLogLevel() <= LOG_LEVEL_STATUS) {
        CXMLLogMessage message(L"HTTP range request");
        message.AddStringParameter(L"Range", specifier);
        LogMessageWithRemoteAddress(LOG_LEVEL_STATUS, message);
    }
    SHttpRange parsed;
    if (!ParseHttpRange(range, parsed))
        return false;
    llStart = parsed.llStart;
    llLength = parsed.llLength;
    bSuffix = parsed.bSuffix;
    return true;
}

// For HEAD the finished reply is cut behind the blank line: find gives the start of the four
// separator bytes, and adding 4 keeps them.
bool CMessagingConnectionContext::SendHttpTextReply(int iCode, const char* szReason)
{
    std::string text = BuildHttpTextReply(iCode, szReason);
    bool bHead;
    {
        CMutualExclusionLock lock(m_csHttpRequest, kInfiniteWait);
        bHead = m_pHttpRequest != nullptr && m_pHttpRequest->Request().iHttpKind == HttpKindHead;
    }
    // A HEAD answer is headers only, or a keep-alive client reads the body
    // as the next reply.
    if (bHead)
        text.resize(text.find("\r\n\r\n") + 4);
    return SendMessageOrToGuest(text.data(), static_cast<int>(text.size()));
}

// Carries the stored CSeq, by which an RTSP client matches the reply to its request.
bool CMessagingConnectionContext::SendRtspStatusReply(int iCode, const char* szReason)
{
    const std::string text = BuildRtspStatusReply(iCode, szReason, ReadField(m_iCSeq));
    return SendMessageOrToGuest(text.data(), static_cast<int>(text.size()));
}

// The cookie waits for the next content header; a second call before that replaces the first
// value.
void CMessagingConnectionContext::SetPendingSetCookie(const std::string& value)
{
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    m_pendingSetCookie = value;
}

std::string CMessagingConnectionContext::TakePendingSetCookie()
{
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    // Reads and empties the field in one step under the lock, so a cookie goes out with one reply
    // only.
    return std::exchange(m_pendingSetCookie, std::string());
}

// Uses up the pending cookie, so it must be called once per reply; a second header for the same
// reply would lack it.
std::string CMessagingConnectionContext::HttpContentHeaderText(const char* szContentType, bool bCacheable,
                                                              int64_t llLength)
{
    std::string text = BuildHttpContentHeader(szContentType, bCacheable, llLength);
    AddSetCookieLine(text, TakePendingSetCookie());
    return text;
}

bool CMessagingConnectionContext::SendHttpContentHeader(const char* szContentType, bool bCacheable, int64_t llLength)
{
    CTraceScope trace("MCC::SHTTPCH");
    const std::string text = HttpContentHeaderText(szContentType, bCacheable, llLength);
    return SendMessageOrToGuest(text.data(), static_cast<int>(text.size()));
}

// Chooses between header alone, one block, and sending in pieces. True from the last path means
// that sending has begun, not that the body has gone out.
bool CMessagingConnectionContext::SendHttpContent(const char* szContentType, bool bCacheable, const void* pBody,
                                                  int64_t llLength, bool bSendBody)
{
    CTraceScope trace("MCC::SHTTPC");
    const bool bWithBody = pBody != nullptr && bSendBody && llLength > 0;
    // The header still announces the full length, as the answer to a HEAD request should.
    if (!bWithBody)
        return SendHttpContentHeader(szContentType, bCacheable, llLength);
    // Header and body as one reply: a link whose provider copies what it
    // sends takes a second block only once the first has gone.
    std::string reply = HttpContentHeaderText(szContentType, bCacheable, llLength);
    // Header and body together must fit an int, because the size is cast to one below. With a
    // header of 200 bytes the body may have up to 2147483447.
    if (llLength > INT32_MAX - static_cast<int64_t>(reply.size()))
        return false;
    reply.append(static_cast<const char*>(pBody), static_cast<size_t>(llLength));
    if (reply.size() <= CHttpBodySender::kPieceSize || HasGuestSendBuffer())
        return SendMessageOrToGuest(reply.data(), static_cast<int>(reply.size()));
    // More than the send queue holds at once: in pieces as the link drains.
    CStickyPtr<CHttpBodySender> sender(new AutoDeleteThreadObjectImpl<CHttpBodySender>(this, std::move(reply)));
    // The reply was moved into the sender, so the caller's body buffer is not needed after this
    // call.
    sender->Start();
    return true;
}

// Number and session are read under one lock so that they belong together in the reply.
bool CMessagingConnectionContext::SendRtspReply(const char* szExtraLines)
{
    CTraceScope trace("MCC::SRTSPR");
    int32_t iCSeq;
    int32_t iSession;
    {
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        iCSeq = m_iCSeq;
        // An accepted link's session is its guest.
        iSession = m_bAccepted ? m_iGuestMonitorId.load() : m_iRtspSession;
    }
    const std::string text = BuildRtspReply(iCSeq, iSession, szExtraLines);
    return SendMessageOrToGuest(text.data(), static_cast<int>(text.size()));
}

// Used in both directions: on an accepted link the block answers a request, on an outgoing link it
// is a request of its own. Invalid lengths and a missing body are turned away before a number is
// used.
bool CMessagingConnectionContext::SendRtspContent(const char* szStatusLine, const char* szContentType,
                                                  const void* pBody, int iLength)
{
    CTraceScope trace("MCC::SRTSPC");
    if (iLength < 0 || (iLength > 0 && pBody == nullptr))
        return false;
    int32_t iCSeq;
    {
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        // An outgoing link needs a new number for its request; an accepted one repeats the number
        // that came with the request.
        if (!m_bAccepted)
            ++m_iCSeq;
        iCSeq = m_iCSeq;
    }
    std::string block;
    // A body too large for memory makes the call fail instead of letting the exception leave the
    // method. On an outgoing link the number stays used up.
    try {
        block = BuildRtspContentHeader(szStatusLine, iCSeq, szContentType, iLength);
        // An empty body may come with a null pointer, which is replaced so that append gets a
        // valid one.
        block.append(static_cast<const char*>(pBody != nullptr ? pBody : ""), static_cast<size_t>(iLength));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return SendMessageOrToGuest(block.data(), static_cast<int>(block.size()));
}

// An OPTIONS request makes the server answer without changing the session. It needs a number of
// its own, like any other request.
bool CMessagingConnectionContext::SendRtspOptionsKeepAlive()
{
    int32_t iCSeq;
    {
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        iCSeq = ++m_iCSeq;
    }
    const std::string text = BuildRtspOptionsKeepAlive(iCSeq);
    return SendMessageOrToGuest(text.data(), static_cast<int>(text.size()));
}

// Turns off body reading before the request goes out, so that ReadHttpRequest treats the reply as
// complete after its header.
bool CMessagingConnectionContext::SendHeadKeepAlive()
{
    MakeHttpRequest();
    {
        CMutualExclusionLock lock(m_csHttpRequest, kInfiniteWait);
        if (m_pHttpRequest != nullptr)
            m_pHttpRequest->Request().bReadContent = false;
    }
    std::string text;
    // Nothing is sent if no request can be built for the remote name.
    if (!BuildHeadKeepAlive(GetTcpRemoteName(), text))
        return false;
    return SendMessageOrToGuest(text.data(), static_cast<int>(text.size()));
}

bool CMessagingConnectionContext::SendCheckStateRequest()
{
    // Recorded before sending, so that even a fast reply finds the expectation in place.
    ExpectHttpReply(HttpExpectedCheckState);
    std::string text;
    if (!BuildCheckStateRequest(GetTcpRemoteName(), text))
        return false;
    return SendMessageOrToGuest(text.data(), static_cast<int>(text.size()));
}

bool CMessagingConnectionContext::SendServerStatusPage(bool bSendBody)
{
    CStickyPtr<IMessagingProtocolManagement> relay;
    if (GetRelay(relay) == nullptr)
        return false;
    char upTime[100] = "";
    FormatDurationText(relay->GetRunningTime(), upTime, sizeof(upTime));
    std::string remote;
    GetRemoteAddressText(remote);
    const std::string page =
        BuildServerStatusPage(MakeUTF8String(relay->GetApplicationName()), kServerVersion, upTime, remote);
    // An empty page means it could not be built, and nothing has been sent at this point.
    if (page.empty())
        return false;
    // Marked cacheable, unlike the error and redirect pages below.
    return SendHttpContent("text/html", true, page.data(), static_cast<int64_t>(page.size()), bSendBody);
}

// Sent as not cacheable, so that the error does not stay on display from a cache.
bool CMessagingConnectionContext::SendHttpErrorPage(const char* szText, bool bSendBody)
{
    const std::string page = BuildHttpErrorPage(szText);
    return SendHttpContent("text/html", false, page.data(), static_cast<int64_t>(page.size()), bSendBody);
}

bool CMessagingConnectionContext::SendHttpRedirectPage(int iSeconds, const char* szUrl, bool bSendBody)
{
    const std::string page = BuildHttpRedirectPage(iSeconds, szUrl);
    return SendHttpContent("text/html", false, page.data(), static_cast<int64_t>(page.size()), bSendBody);
}

// Sends a keep-alive if one is due and returns the result of that send; in all other cases,
// including a missing connection, it returns true. Two conditions must hold together: enough polls
// since the last send, and a connection idle for long enough.
bool CMessagingConnectionContext::MaintainWebConnection()
{
    const EConnectionFormat format = m_cfConnectionFormat.load();
    // WebSocket links: a JSON keep-alive, on the thresholds of RTSP.
    if (format == ConnectionFormatWebSocket) {
        const SConnectionTimeouts timeouts = GetTimeouts();
        CStickyPtr<IInternetConnection> connection;
        // The counter is tested first, so the connection is fetched only when a keep-alive may be
        // due. The factor is applied in 64 bits: 30 gives 30000000, and anything above 2147 would
        // overflow an int.
        if (m_iPollsSinceTcpSend.load() < timeouts.iFirstKeepAlive || GetConnection(connection) == nullptr ||
            !connection->IsIdleFor(static_cast<int64_t>(timeouts.iSecondKeepAlive) * 1000000))
            return true;
        return SendWebSocketAlive();
    }
    if (format != ConnectionFormatHttp && format != ConnectionFormatRtsp && format != ConnectionFormatWebRequest1)
        return true;
    // On an accepted HTTP link this side is the server, and a request sent from here would reach
    // the client as a broken reply.
    if (format == ConnectionFormatHttp && m_bAccepted)
        return true;
    const SConnectionTimeouts timeouts = GetTimeouts();
    if (m_iPollsSinceTcpSend.load() < timeouts.iFirstKeepAlive)
        return true;
    CStickyPtr<IInternetConnection> connection;
    if (GetConnection(connection) == nullptr ||
        !connection->IsIdleFor(static_cast<int64_t>(timeouts.iSecondKeepAlive) * 1000000))
        return true;
    switch (format) {
    case ConnectionFormatHttp:
        return SendHeadKeepAlive();
    case ConnectionFormatRtsp:
        return SendRtspOptionsKeepAlive();
    // Only ConnectionFormatWebRequest1 can get here, since the test above has turned away all
    // other formats.
    default:
        return SendCheckStateRequest();
    }
}
