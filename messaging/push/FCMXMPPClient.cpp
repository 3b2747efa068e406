/*
 * Keeps one push application's XMPP stream to the service over a secure session. Connect builds
 * the session and its reader; connection events drive the rest. Readable data goes through
 * ReadStream, where the scanner cuts it into stanzas, to HandleStanza, which moves m_iState
 * through Connected, Authenticating, Authenticated and Bind to Ready. Messages enqueued before
 * Ready wait in m_queue under m_lock and are sent after the bind reply. The settings and the
 * application's credentials must be set before Connect, since the handshake reads them.
 */
#include "messaging/push/FCMXMPPClient.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/BufferedConnectionReader.h"
#include "core/json/JSONValue.h"
#include "core/json/JSONValuesMap.h"
#include "core/log/XMLLogMessage.h"
#include "core/text/Base64.h"
#include "core/text/DateTime.h"
#include "core/xml/XMLDocument.h"
#include "messaging/push/FCMAppCallback.h"
#include "net/NetworkConnectionsProvider.h"
#include "security/tls/StdSecureSession.h"

namespace {

const wchar_t kSaslNamespace[] = L"urn:ietf:params:xml:ns:xmpp-sasl";
const wchar_t kBindNamespace[] = L"urn:ietf:params:xml:ns:xmpp-bind";
const wchar_t kGcmNamespace[] = L"google:mobile:data";
const char kBindRequest[] = "<iq type=\"set\"><bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"></bind></iq>";
const char kStreamEnd[] = "</stream:stream>";

// Indexed directly by the state value, so the order must follow the state constants, with
// FCMClientDisconnected last.
const char* const kStateNames[] = {
    "Invalid", "Connecting", "Connected", "Authenticating", "Authentication Failure", "Authenticated",
    "Bind",    "Ready",      "Draining",  "Closing",        "Disconnected",
};

// A null pointer, a value that is not an object and an object without members all count as having
// none.
bool HasMembers(const CJSONObject* pObject)
{
    if (pObject == nullptr)
        return false;
    const SJSONValue* pValue = pObject->GetValue();
    return pValue != nullptr && pValue->kind == EJSONObject && pValue->pMembers != nullptr &&
           !pValue->pMembers->empty();
}

// A copy as text, so that the queue shares nothing with the caller's value.
std::string ObjectText(const CJSONObject* pObject)
{
    // Stays empty when there are no members; SendDownstream takes an empty text to mean that the
    // section is left out.
    std::string text;
    if (HasMembers(pObject))
        pObject->ToUTF8Text(text);
    return text;
}

void Wipe(std::string& text)
{
    // The bytes are overwritten before clear(), which only resets the length. explicit_bzero is
    // used because a plain memset of memory that is not read again may be optimised away.
    if (!text.empty())
        explicit_bzero(text.data(), text.size());
    text.clear();
}

// The result carries the reference added here, and the caller has to release it. Connect does so
// once its holder has taken the session.
IInternetConnection* CreateOwnTlsClient(IInternetConnection* pTcp, const SFCMServiceSettings& settings,
                                        IXMLLogger* pLogger)
{
    auto* pSession = new AutoDeleteThreadObjectImpl<CStdSecureSession>();
    pSession->AddRef();
    pSession->SetConnection(pTcp);
    pSession->SetServerRole(false);
    pSession->SetLogger(pLogger);
    // No anchors means no endpoint is trusted: the handshake then fails.
    if (!pSession->AddTrustAnchorFolder(settings.trustAnchorFolder.c_str()) && pLogger != nullptr &&
        pLogger->GetLogLevel() <= 2) {
        CXMLLogMessage message(L"FCM XMPP trust anchors not loaded");
        message.AddStringParameter(L"Folder", settings.trustAnchorFolder);
        message.Log(pLogger, 2);
    }
    pSession->SetPeerHostName(settings.endpointHost.c_str());
    return pSession;
}

} // namespace

const char* GetFCMClientStateName(int iState)
{
    // Guards the table index: -1 or a value past FCMClientDisconnected gives "Undefined" instead
    // of a read outside the table.
    if (iState < 0 || iState > FCMClientDisconnected)
        return "Undefined";
    return kStateNames[iState];
}

CFCMXMPPClient::CFCMXMPPClient()
{
    char prefix[40];
    // The prefix is "0x", 16 hex digits and an underscore: 19 characters, well within the 40 of
    // the buffer. They are all ASCII, so the assign below can widen them one by one.
    std::snprintf(prefix, sizeof(prefix), "0x%016llX_", static_cast<unsigned long long>(GetSystemTimeMicroseconds()));
    m_messageIdPrefix.assign(prefix, prefix + std::strlen(prefix));
}

CFCMXMPPClient::~CFCMXMPPClient()
{
    // The end tag needs a live session, so the stream is closed first. The reader goes next
    // because it works on the session, and only then are the session and its carrier let go.
    CloseStream();
    m_pReader.reset();
    m_pSession.ReleaseHeld();
    m_pCarrier.ReleaseHeld();
    Wipe(m_serverKey);
}

void CFCMXMPPClient::SetApplication(const std::string& name, int64_t llSenderID, const std::string& serverKey)
{
    m_applicationName = name;
    m_llSenderID = llSenderID;
    // The old key is overwritten before the assignment, which could otherwise free its buffer or
    // leave its tail behind a shorter new key.
    Wipe(m_serverKey);
    m_serverKey = serverKey;
}

bool CFCMXMPPClient::IsLogEnabled(int iLevel)
{
    IXMLLogger* pLogger = m_pLogger.Get();
    // A logger set to level 2 takes messages of level 2 and above but not those of level 1.
    return pLogger != nullptr && pLogger->GetLogLevel() <= iLevel;
}

void CFCMXMPPClient::LogText(int iLevel, const wchar_t* wszText)
{
    if (IsLogEnabled(iLevel))
        LogXMLTextMessage(m_pLogger.Get(), iLevel, wszText);
}

// Stream text carries device tokens and relayed messages: only the element
// and its size are logged.
void CFCMXMPPClient::LogElement(int iLevel, const wchar_t* wszText, const std::string& element, size_t size)
{
    if (!IsLogEnabled(iLevel))
        return;
    CXMLLogMessage message(wszText);
    message.AddStringParameter(L"Element", element);
    message.AddInt64Parameter(L"Size", static_cast<int64_t>(size));
    message.Log(m_pLogger.Get(), iLevel);
}

bool CFCMXMPPClient::Connect(INetworkConnectionsProvider* pProvider)
{
    CTraceScope scope("FCMXMPPC::Con");
    if (pProvider == nullptr)
        return false;
    IInternetConnection* pTcp = pProvider->CreateReliableConnection();
    if (pTcp == nullptr)
        return false;
    CStickyPtr<IInternetConnection> tcp(pTcp);
    // A repeated Connect takes the previous connection apart first, the reader before the session
    // it reads from.
    m_pReader.reset();
    if (m_pSession) {
        m_pSession->Disconnect();
        m_pSession.ReleaseHeld();
    }
    m_pCarrier.Assign(pTcp);
    // A configured factory replaces the built-in TLS client. Its result must come with a reference
    // for this method to release, just as CreateOwnTlsClient's does.
    IInternetConnection* pSecure =
        m_secureLayerFactory ? m_secureLayerFactory(pTcp) : CreateOwnTlsClient(pTcp, m_settings, m_pLogger.Get());
    if (pSecure == nullptr) {
        m_iState = FCMClientInvalid;
        return false;
    }
    m_pSession.Assign(pSecure);
    // Drops the creation reference; m_pSession keeps the session alive from here on.
    pSecure->Release();
    m_pReader = std::make_unique<CBufferedConnectionReader>(pSecure, kReaderCapacity);
    m_pReader->SetDisconnectOnDestroy(true);
    m_scanner.Reset();
    m_bReading = false;
    // Must be set before the connection is started, because the connected event is accepted only
    // in this state.
    m_iState = FCMClientConnecting;
    // Events go to the separate owner when one is set, which then has to pass them on for the
    // handshake to proceed.
    IConnectionProtocolManagement* pOwner = m_pEventOwner != nullptr ? m_pEventOwner : this;
    const bool bStarted = pSecure->Connect(m_settings.endpointHost.c_str(), true, kFCMServicePort, pOwner);
    if (!bStarted)
        m_iState = FCMClientInvalid;
    return bStarted;
}

int CFCMXMPPClient::ManageConnectionProtocol(bool, const char*, const char*, int, const char*, int,
                                             IInternetConnection*, int iEvent, INetworkConnectionsProvider*)
{
    // A closed client hears nothing more, also not the close it caused.
    if (m_iState.load() == FCMClientClosing)
        return 0;
    switch (iEvent) {
    case CONNECTION_EVENT_CONNECTED: {
        // Only a client still waiting to connect starts the handshake; a late or repeated
        // connected event changes nothing and sends no second header.
        int iExpected = FCMClientConnecting;
        if (!m_iState.compare_exchange_strong(iExpected, FCMClientConnected))
            return 0;
        // Reading is enabled before the header goes out, because the server's answer may arrive at
        // once and ReadStream ignores data while the flag is off.
        m_bReading = true;
        m_scanner.Reset();
        LogText(2, L"Connected to FCM XMPP server.");
        SendStreamHeader();
        break;
    }
    case CONNECTION_EVENT_READABLE:
        ReadStream();
        break;
    case CONNECTION_EVENT_CLOSED: {
        LogText(2, L"Disconnected from FCM XMPP server.");
        // Only a session that had reached Ready is reconnected. A close during the handshake or
        // after an authentication failure leaves the state as it is, so refused credentials are
        // not tried again from here.
        int iExpected = FCMClientReady;
        if (!m_iState.compare_exchange_strong(iExpected, FCMClientConnecting))
            break;
        // This counter runs on over the client's life, while the ones below restart with each
        // reconnection.
        ++m_dwReconnections;
        m_dwMessageCounter = 0;
        m_dwAcks = 0;
        m_dwNacks = 0;
        m_dwReceipts = 0;
        m_dwUpstreamMessages = 0;
        m_dwControlMessages = 0;
        // Text and open tags left from the broken stream must not be joined to the first bytes of
        // the new one.
        m_scanner.Reset();
        if (m_pReader)
            m_pReader->Reset();
        const int iResult = m_pSession ? m_pSession->Reconnect() : RECONNECT_IMPOSSIBLE;
        if (iResult != RECONNECT_STARTED) {
            // The state moves to Disconnected only from Connecting, so a Close made in the
            // meantime keeps its Closing state.
            iExpected = FCMClientConnecting;
            m_iState.compare_exchange_strong(iExpected, FCMClientDisconnected);
        }
        break;
    }
    default:
        break;
    }
    return 0;
}

void CFCMXMPPClient::ReadStream()
{
    CTraceScope scope("FCMXMPPC::Rd");
    if (!m_pReader)
        return;
    bool bBroken = false;
    // One readable event may bring several tags, so the loop goes on until the reader has no
    // further '>' to offer. Each pass adds one piece ending in '>': for <a><b/></a> that makes
    // three passes, and the scanner tells when the element is complete.
    while (m_bReading.load() && m_iState.load() != FCMClientClosing) {
        const int iRead = m_pReader->ReadStringEndingWith(m_scanner.Text(), ">", true, kMaxStanzaText);
        // Not an error: the tag is still incomplete and the next readable event continues it.
        // Other results, such as text beyond kMaxStanzaText, end the stream.
        if (iRead == READER_TEXT_NOT_YET)
            return;
        if (iRead != READER_TEXT_FOUND) {
            bBroken = true;
            if (IsLogEnabled(2)) {
                CXMLLogMessage message(L"Read string from FCM XMPP error");
                message.AddIntParameter(L"Error", iRead);
                message.Log(m_pLogger.Get(), 2);
            }
            break;
        }
        std::string name, open;
        // A break in these cases leaves only the switch, which is why faults are noted in bBroken
        // and tested after it.
        switch (m_scanner.OnTagEnd(name, open)) {
        case XMPPScanMore:
            break;
        case XMPPScanHeader:
            LogElement(2, L"FCM XMPP XML Header", name, m_scanner.Text().size());
            // The stream header stays open for the whole stream, so it is not a stanza to parse.
            // Its text is removed here, or it would stand in front of the first stanza.
            m_scanner.ClearText();
            break;
        case XMPPScanStanza:
            HandleStanza(name);
            break;
        case XMPPScanTail:
            LogElement(2, L"FCM XMPP XML Tail", name, m_scanner.Text().size());
            m_scanner.ClearText();
            break;
        case XMPPScanMissingStart:
            LogText(2, L"Missing start of tag in FCM XMPP");
            bBroken = true;
            break;
        case XMPPScanEndWithEmptyStack:
            if (IsLogEnabled(2)) {
                CXMLLogMessage message(L"Invalid end of XML tag with empty stack in FCM XMPP");
                message.AddStringParameter(L"Tag", name);
                message.Log(m_pLogger.Get(), 2);
            }
            bBroken = true;
            break;
        case XMPPScanMismatchedEnd:
            if (IsLogEnabled(2)) {
                CXMLLogMessage message(L"Invalid end of XML tag in FCM XMPP");
                message.AddStringParameter(L"Tag", name);
                message.AddStringParameter(L"Last", open);
                message.Log(m_pLogger.Get(), 2);
            }
            bBroken = true;
            break;
        }
        if (bBroken)
            break;
    }
    if (bBroken) {
        // Cleared before closing so that readable events still under way find nothing to do; the
        // next connected event turns reading on again.
        m_bReading = false;
        CloseStream();
    }
}

void CFCMXMPPClient::HandleStanza(const std::string& element)
{
    CTraceScope scope("FCMXMPPC::HIXML");
    // The state is read once and serves as the expected value of every swap below. If another
    // thread has changed it since, for example through Close, the swap fails and the step with its
    // reply is skipped.
    const int iState = m_iState.load();
    const std::string& text = m_scanner.Text();
    // Handshake stanzas are logged at level 2, the regular traffic of a Ready stream only at the
    // more detailed level 1.
    LogElement(iState == FCMClientReady ? 1 : 2, L"FCM XMPP XML Message", element, text.size());
    CXMLDocument document;
    const CXMLElement root = document.LoadFromText(text.data(), static_cast<int32_t>(text.size()));
    if (root.IsValid()) {
        std::wstring name;
        root.GetName(name);
        int iExpected = iState;
        switch (iState) {
        case FCMClientConnected:
            if (name == L"stream:features" && root.FindChildByNamespace(L"mechanisms", kSaslNamespace).IsValid() &&
                m_iState.compare_exchange_strong(iExpected, FCMClientAuthenticating))
                SendAuthentication();
            break;
        case FCMClientAuthenticating:
            if (name == L"success") {
                LogText(2, L"FCM XMPP Authentication Success!");
                if (m_iState.compare_exchange_strong(iExpected, FCMClientAuthenticated)) {
                    // XMPP starts a new stream after SASL success, without an end tag for the old
                    // one. The old root must therefore leave the scanner's stack before the new
                    // header opens another.
                    m_scanner.ClearStack();
                    SendStreamHeader();
                }
            } else {
                LogText(2, L"FCM XMPP Authentication Failure!");
                // Any element other than success counts as a refusal. No case here leaves the
                // failure state, so the handshake stops.
                m_iState.compare_exchange_strong(iExpected, FCMClientAuthenticationFailure);
            }
            break;
        case FCMClientAuthenticated:
            if (name == L"stream:features" && root.FindChildByNamespace(L"bind", kBindNamespace).IsValid()) {
                LogText(2, L"FCM XMPP Binding.");
                if (m_iState.compare_exchange_strong(iExpected, FCMClientBind))
                    SendText(kBindRequest);
            }
            break;
        case FCMClientBind:
            if (name == L"iq" && root.FindChildByNamespace(L"bind", kBindNamespace).IsValid()) {
                LogText(2, L"FCM XMPP Bound.");
                // Ready has to be set before the queue is emptied. An enqueuing thread that saw
                // the earlier state has stored its entry under the lock by the time the queue is
                // sent; with the order reversed, an entry could slip in after the emptying and
                // stay behind. A message enqueued just after the swap may overtake the queued
                // ones.
                if (m_iState.compare_exchange_strong(iExpected, FCMClientReady))
                    EmptyOutputMessageQueue();
            }
            break;
        case FCMClientReady:
            if (name == L"message")
                HandleMessage(root);
            break;
        default:
            break;
        }
    }
    // Done last, since text refers to the scanner's own buffer. It also runs for stanzas that fail
    // to parse or are ignored, so that the next one starts empty.
    m_scanner.ClearText();
}

void CFCMXMPPClient::HandleMessage(const CXMLElement& root)
{
    CTraceScope scope("FCMXMPPC::HaMe");
    std::string json;
    root.FindChildByNamespace(L"gcm", kGcmNamespace).GetTextUTF8(json);
    CJSONObject message;
    if (!message.FromUTF8Text(json.data(), json.size())) {
        LogElement(2, L"FCM XMPP JSON message text parse failure", "gcm", json.size());
        return;
    }
    std::string from;
    // Every kind of message needs a sender; one without it is neither counted nor answered.
    if (!message.GetMemberUTF8(L"from", from))
        return;
    std::string type;
    message.GetMemberUTF8(L"message_type", type);
    if (type == "ack") {
        ++m_dwAcks;
    } else if (type == "receipt") {
        ++m_dwReceipts;
    } else if (type == "control") {
        ++m_dwControlMessages;
        std::string control;
        message.GetMemberUTF8(L"control_type", control);
        // Once draining, the state is no longer Ready, so EnqueueDownstreamMessage stores new
        // messages instead of sending them.
        int iExpected = FCMClientReady;
        if (control == "CONNECTION_DRAINING")
            m_iState.compare_exchange_strong(iExpected, FCMClientDraining);
    } else if (type == "nack") {
        ++m_dwNacks;
        if (IsLogEnabled(2)) {
            std::string error, description;
            message.GetMemberUTF8(L"error", error);
            message.GetMemberUTF8(L"error_description", description);
            CXMLLogMessage log(L"FCM XMPP message send failure");
            log.AddStringParameter(L"Device_Token", from);
            log.AddStringParameter(L"Error", error);
            log.AddStringParameter(L"Error_Description", description);
            log.Log(m_pLogger.Get(), 2);
        }
        // The callback gets the token from the nack's sender field; the error texts are read for
        // the log only.
        if (m_pCallback != nullptr)
            m_pCallback->OnFcmDeviceUnreachable(m_applicationName, from);
    } else {
        // Whatever has no known message_type is taken as a message from a device, provided it
        // names its category. Without one it is dropped and gets no ack.
        std::string category;
        if (!message.GetMemberUTF8(L"category", category))
            return;
        const CJSONObject data = message.GetMember(L"data");
        ++m_dwUpstreamMessages;
        if (m_pCallback != nullptr)
            m_pCallback->OnFcmMessageFromDevice(m_applicationName, from, data);
        std::string messageID;
        message.GetMemberUTF8(L"message_id", messageID);
        // The ack follows the callback, so the service is told of receipt only after the callback
        // has returned.
        SendAck(from, messageID);
    }
}

std::string CFCMXMPPClient::BuildMessageStanza(const std::string& json)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"message", nullptr);
    root.SetAttribute(L"id", nullptr, L"");
    // The JSON travels as the text of the gcm element. Going through the document lets the XML
    // writer escape characters such as '<' and '&' inside it.
    root.AppendChild(L"gcm", kGcmNamespace).SetTextUTF8(json);
    std::string text;
    document.ToUTF8Text(text);
    text += ' ';
    return text;
}

bool CFCMXMPPClient::SendText(const std::string& text)
{
    IInternetConnection* pSession = m_pSession.Get();
    if (pSession == nullptr || text.empty())
        return false;
    const int iLength = static_cast<int>(text.size());
    // Succeeds only when the session accepts the whole text; a partial count is reported as
    // failure.
    return pSession->Send(text.data(), iLength, nullptr) == iLength;
}

void CFCMXMPPClient::SendStreamHeader()
{
    std::string header = "<stream:stream to=\"";
    header += m_settings.senderDomain;
    header += "\" version=\"1.0\" xmlns=\"jabber:client\" xmlns:stream=\"http://etherx.jabber.org/streams\">";
    // A new stream has a new end tag to send, so the flag CloseStream tests is reset for each
    // header.
    m_bStreamEnded = false;
    SendText(header);
}

void CFCMXMPPClient::SendAuthentication()
{
    std::string credentials(1, '\0');
    credentials += std::to_string(m_llSenderID);
    credentials += '@';
    credentials += m_settings.senderDomain;
    credentials += '\0';
    credentials += m_serverKey;
    // Base64 turns each started group of 3 bytes into 4 characters, with one spare byte added: 10
    // input bytes give 12 / 3 * 4 + 1 = 17. The resize then cuts the string to the length the
    // encoder reports.
    std::string encoded((credentials.size() + 2) / 3 * 4 + 1, '\0');
    encoded.resize(Base64Encode(reinterpret_cast<const uint8_t*>(credentials.data()), credentials.size(),
                                encoded.data(), encoded.size()));
    Wipe(credentials);
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"auth", kSaslNamespace);
    root.SetAttribute(L"mechanism", nullptr, L"PLAIN");
    root.SetTextUTF8(encoded);
    Wipe(encoded);
    std::string text;
    document.ToUTF8Text(text);
    // The document still holds the encoded credentials, so its text is replaced as soon as the
    // stanza has been written out.
    root.SetTextUTF8(std::string());
    // Sent on the session directly rather than through SendText, whose bool would hide the
    // accepted count that is logged below.
    int iAccepted = 0;
    if (IInternetConnection* pSession = m_pSession.Get())
        iAccepted = pSession->Send(text.data(), static_cast<int>(text.size()), nullptr);
    Wipe(text);
    // The reply carries the credentials: only the count is logged.
    if (IsLogEnabled(2)) {
        CXMLLogMessage message(L"Sending authentication reply");
        message.AddIntParameter(L"Result", iAccepted);
        message.Log(m_pLogger.Get(), 2);
    }
}

bool CFCMXMPPClient::SendDownstream(const std::string& token, const std::string& notification,
                                    const std::string& data)
{
    CJSONObject message;
    message.SetMemberString(L"to", token);
    // The counter is raised before use, so the first message after a start from 0 gets an id
    // ending in "_1". A number is used up even if the send fails.
    const uint32_t dwCounter = ++m_dwMessageCounter;
    message.SetMemberWString(L"message_id", m_messageIdPrefix + std::to_wstring(dwCounter));
    if (!notification.empty()) {
        CJSONObject object;
        // A section that does not parse is left out, and the message still goes out with the rest.
        if (object.FromUTF8Text(notification.data(), notification.size()))
            message.SetMember(L"notification", object);
    }
    if (!data.empty()) {
        CJSONObject object;
        if (object.FromUTF8Text(data.data(), data.size()))
            message.SetMember(L"data", object);
    }
    std::string json;
    message.ToUTF8Text(json);
    return SendText(BuildMessageStanza(json));
}

bool CFCMXMPPClient::EnqueueDownstreamMessage(const std::string& token, const CJSONObject* pNotification,
                                              const CJSONObject* pData)
{
    CTraceScope scope("FCMXMPPC::EDM");
    // The texts are made before the lock is taken, which keeps the conversion out of the locked
    // part.
    SQueuedMessage entry{token, ObjectText(pNotification), ObjectText(pData)};
    // The lock covers the state check together with the send or the push. EmptyOutputMessageQueue
    // takes the same lock, so an entry cannot be stored unnoticed while the queue is being sent.
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (m_iState.load() == FCMClientReady)
        return SendDownstream(entry.token, entry.notification, entry.data);
    // A full queue refuses the new message and keeps the older ones. True below means stored, not
    // yet sent.
    if (m_queue.size() >= kMaxQueuedMessages)
        return false;
    m_queue.push_back(std::move(entry));
    return true;
}

void CFCMXMPPClient::EmptyOutputMessageQueue()
{
    CTraceScope scope("FCMXMPPC::EOMQ");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    int iSent = 0;
    for (const SQueuedMessage& entry : m_queue)
        iSent += SendDownstream(entry.token, entry.notification, entry.data) ? 1 : 0;
    // Entries go whatever their send returned; a failed one is not tried again.
    m_queue.clear();
    (void)iSent;
}

void CFCMXMPPClient::SendAck(const std::string& token, const std::string& messageID)
{
    CJSONObject ack;
    ack.SetMemberString(L"to", token);
    // Repeats the device's own message id so that the service can match the ack; the downstream
    // counter is not touched.
    ack.SetMemberString(L"message_id", messageID);
    ack.SetMemberString(L"message_type", "ack");
    std::string json;
    ack.ToUTF8Text(json);
    SendText(BuildMessageStanza(json));
}

void CFCMXMPPClient::CloseStream()
{
    IInternetConnection* pSession = m_pSession.Get();
    if (pSession == nullptr)
        return;
    // The exchange lets only the first caller send the end tag, so Close followed by the
    // destructor does not send it twice for one stream.
    if (!m_bStreamEnded.exchange(true))
        SendText(kStreamEnd);
    pSession->Disconnect();
}

void CFCMXMPPClient::Close()
{
    // Closing has to be set before the disconnect: the event handler then ignores the resulting
    // closed event, which would otherwise start a reconnection from Ready.
    m_iState = FCMClientClosing;
    m_bReading = false;
    CloseStream();
}

void CFCMXMPPClient::GetStatus(SFCMClientStatus& status)
{
    // Each counter is loaded on its own without a lock, so the figures may be from slightly
    // different moments, for instance when a reconnection is resetting them.
    status.applicationName = m_applicationName;
    status.stateName = GetFCMClientStateName(m_iState.load());
    status.dwMessageCounter = m_dwMessageCounter.load();
    status.dwAcks = m_dwAcks.load();
    status.dwNacks = m_dwNacks.load();
    status.dwReceipts = m_dwReceipts.load();
    status.dwUpstreamMessages = m_dwUpstreamMessages.load();
    status.dwReconnections = m_dwReconnections.load();
    status.dwControlMessages = m_dwControlMessages.load();
}
