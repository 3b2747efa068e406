#pragma once
// One push application's persistent connection to the push service's XMPP
// endpoint: TCP to port 5235, the own TLS client over it, an XMPP stream
// with SASL PLAIN and resource binding, then "message" stanzas carrying
// JSON. Create it as AutoDeleteThreadObjectImpl<CFCMXMPPClient>: whoever
// delivers a connection event holds a reference for the event's duration,
// so the owner's Close and Release never pull it from under a polling
// thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/MutualExclusion.h"
#include "core/StickyHolder.h"
#include "core/json/JSONObject.h"
#include "core/log/XMLLogger.h"
#include "messaging/push/FCMServiceSettings.h"
#include "messaging/push/XMPPStreamScanner.h"
#include "net/ConnectionProtocolManagement.h"
#include "net/InternetConnection.h"

class CBufferedConnectionReader;
class CXMLElement;
class IFCMAppCallback;
class INetworkConnectionsProvider;

enum EFCMClientState : int {
    FCMClientInvalid = 0,
    FCMClientConnecting = 1,
    FCMClientConnected = 2,
    FCMClientAuthenticating = 3,
    FCMClientAuthenticationFailure = 4,
    FCMClientAuthenticated = 5,
    FCMClientBind = 6,
    FCMClientReady = 7,
    FCMClientDraining = 8,
    FCMClientClosing = 9,
    FCMClientDisconnected = 10,
};

const char* GetFCMClientStateName(int iState);

struct SFCMClientStatus {
    std::string applicationName;
    std::string stateName;
    uint32_t dwMessageCounter = 0;
    uint32_t dwAcks = 0;
    uint32_t dwNacks = 0;
    uint32_t dwReceipts = 0;
    uint32_t dwUpstreamMessages = 0;
    uint32_t dwReconnections = 0;
    uint32_t dwControlMessages = 0;
};

// Wraps the TCP connection in the secure layer; returns a counted
// connection with one reference for the caller, or null.
using FCMSecureLayerFactory = std::function<IInternetConnection*(IInternetConnection* pTcp)>;

class CFCMXMPPClient : public IConnectionProtocolManagement, public virtual ISticky {
public:
    static constexpr int kReaderCapacity = 0x20000;
    static constexpr int kMaxStanzaText = 0x100000;
    static constexpr size_t kMaxQueuedMessages = 20;

    CFCMXMPPClient();
    CFCMXMPPClient(const CFCMXMPPClient&) = delete;
    CFCMXMPPClient& operator=(const CFCMXMPPClient&) = delete;

    // Set-up, before Connect.
    void SetApplication(const std::string& name, int64_t llSenderID, const std::string& serverKey);
    void SetCallback(IFCMAppCallback* pCallback) { m_pCallback = pCallback; }
    void SetLogger(IXMLLogger* pLogger) { m_pLogger.Assign(pLogger); }
    void SetServiceSettings(const SFCMServiceSettings& settings) { m_settings = settings; }
    // Who the connection reports its events to; the client itself when null.
    void SetEventOwner(IConnectionProtocolManagement* pOwner) { m_pEventOwner = pOwner; }
    // The own TLS client unless set.
    void SetSecureLayerFactory(FCMSecureLayerFactory factory) { m_secureLayerFactory = std::move(factory); }

    bool Connect(INetworkConnectionsProvider* pProvider);
    int ManageConnectionProtocol(bool bIncoming, const char* szRemoteHost, const char* szRemoteAddress,
                                 int iRemotePort, const char* szLocalAddress, int iLocalPort,
                                 IInternetConnection* pConnection, int iEvent,
                                 INetworkConnectionsProvider* pProvider) override;
    // Null for no notification or no data.
    bool EnqueueDownstreamMessage(const std::string& token, const CJSONObject* pNotification,
                                  const CJSONObject* pData);
    void Close();
    void GetStatus(SFCMClientStatus& status);

    int GetState() const { return m_iState.load(); }
    const std::string& GetApplicationName() const { return m_applicationName; }
    // The TCP connection under the secure layer, whose events come here.
    IInternetConnection* GetCarrier() const { return m_pCarrier.Get(); }
    const std::wstring& GetMessageIdPrefix() const { return m_messageIdPrefix; }

protected:
    ~CFCMXMPPClient() override;

private:
    struct SQueuedMessage {
        std::string token;
        std::string notification;  // JSON text, empty for none
        std::string data;
    };

    void ReadStream();
    void HandleStanza(const std::string& element);
    void HandleMessage(const CXMLElement& root);
    void CloseStream();
    void SendStreamHeader();
    void SendAuthentication();
    // Under m_lock.
    bool SendDownstream(const std::string& token, const std::string& notification, const std::string& data);
    void EmptyOutputMessageQueue();
    void SendAck(const std::string& token, const std::string& messageID);
    bool SendText(const std::string& text);
    // The message envelope around a JSON text, followed by one space.
    static std::string BuildMessageStanza(const std::string& json);
    bool IsLogEnabled(int iLevel);
    void LogText(int iLevel, const wchar_t* wszText);
    void LogElement(int iLevel, const wchar_t* wszText, const std::string& element, size_t size);

    std::atomic<int> m_iState{FCMClientInvalid};
    CMutualExclusion m_lock;
    std::unique_ptr<CBufferedConnectionReader> m_pReader;
    CStickyPtr<IInternetConnection> m_pSession;
    CStickyPtr<IInternetConnection> m_pCarrier;
    CStickyPtr<IXMLLogger> m_pLogger;
    IFCMAppCallback* m_pCallback = nullptr;
    IConnectionProtocolManagement* m_pEventOwner = nullptr;
    FCMSecureLayerFactory m_secureLayerFactory;
    SFCMServiceSettings m_settings;
    std::vector<SQueuedMessage> m_queue;
    CXMPPStreamScanner m_scanner;
    std::string m_applicationName;
    std::string m_serverKey;
    std::wstring m_messageIdPrefix;
    std::atomic<bool> m_bReading{false};
    // The stream end went out (or the stream was given up): sent once.
    std::atomic<bool> m_bStreamEnded{true};
    int64_t m_llSenderID = 0;
    std::atomic<uint32_t> m_dwMessageCounter{0};
    std::atomic<uint32_t> m_dwAcks{0};
    std::atomic<uint32_t> m_dwNacks{0};
    std::atomic<uint32_t> m_dwReceipts{0};
    std::atomic<uint32_t> m_dwUpstreamMessages{0};
    std::atomic<uint32_t> m_dwReconnections{0};
    std::atomic<uint32_t> m_dwControlMessages{0};
};
