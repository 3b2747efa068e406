#pragma once
// The push applications the relay core knows and, per application, at most
// one push client connected to the push service. It is also the owner that
// the clients' connections report their events to: it finds the client of
// the connection and holds a reference while the client handles the event,
// so a client closed and dropped from any thread is never deleted under a
// polling thread.
#include <cstdint>
#include <string>
#include <vector>

#include "core/MutualExclusion.h"
#include "core/StickyHolder.h"
#include "core/log/XMLLogger.h"
#include "messaging/push/FCMServiceSettings.h"
#include "messaging/push/FCMXMPPClient.h"
#include "net/ConnectionProtocolManagement.h"

class CJSONObject;
class IFCMAppCallback;
class INetworkConnectionsProvider;

class CFCMConnections : public IConnectionProtocolManagement {
public:
    CFCMConnections() = default;
    ~CFCMConnections();
    CFCMConnections(const CFCMConnections&) = delete;
    CFCMConnections& operator=(const CFCMConnections&) = delete;

    // Set-up, before the first Connect: no lock.
    void SetCallback(IFCMAppCallback* pCallback) { m_pCallback = pCallback; }
    void SetLogger(IXMLLogger* pLogger) { m_pLogger.Assign(pLogger); }
    // The endpoint the clients made after this call use; any time.
    void SetServiceSettings(const SFCMServiceSettings& settings);
    const SFCMServiceSettings& GetServiceSettings() const { return m_settings; }
    void SetSecureLayerFactory(FCMSecureLayerFactory factory) { m_secureLayerFactory = std::move(factory); }
    // No duplicate check: the first record of a name wins. Any time.
    void AddApplication(const std::string& name, int64_t llSenderID, const std::string& serverKey);

    bool Connect(INetworkConnectionsProvider* pProvider, const std::string& applicationName);
    bool EnqueueDownstreamMessage(const std::string& applicationName, const std::string& token,
                                  const CJSONObject* pNotification, const CJSONObject* pData);
    // With an array and a maximum above 0 the records filled, else the
    // number of clients.
    int GetStatus(SFCMClientStatus* pStatus, int iMaxCount);
    void DisconnectAll();

    int ManageConnectionProtocol(bool bIncoming, const char* szRemoteHost, const char* szRemoteAddress,
                                 int iRemotePort, const char* szLocalAddress, int iLocalPort,
                                 IInternetConnection* pConnection, int iEvent,
                                 INetworkConnectionsProvider* pProvider) override;

private:
    CMutualExclusion m_lock;
    std::vector<CFCMXMPPClient*> m_clients;  // counted, in creation order
    std::vector<SFCMApplication> m_applications;
    IFCMAppCallback* m_pCallback = nullptr;
    CStickyPtr<IXMLLogger> m_pLogger;
    SFCMServiceSettings m_settings;
    FCMSecureLayerFactory m_secureLayerFactory;
};
