/*
 * Keeps a push client per application name and routes traffic through it. A name must be
 * registered before Connect can make its client; downstream messages then find the client by that
 * name, while connection events find it by the connection they concern. One lock guards the client
 * list, the application records and the endpoint settings. The list owns one reference to each
 * client, so the code that takes a client out of it also closes and releases it.
 */
#include "messaging/push/FCMConnections.h"

#include <cstring>

#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/log/XMLLogMessage.h"

CFCMConnections::~CFCMConnections()
{
    // The clients report their events to this object, so they are closed while it is still whole.
    DisconnectAll();
    for (SFCMApplication& application : m_applications) {
        // The compiler may not drop explicit_bzero, as it could a memset on memory that is about
        // to be freed.
        if (!application.serverKey.empty())
            explicit_bzero(application.serverKey.data(), application.serverKey.size());
    }
}

void CFCMConnections::SetServiceSettings(const SFCMServiceSettings& settings)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_settings = settings;
}

void CFCMConnections::AddApplication(const std::string& name, int64_t llSenderID, const std::string& serverKey)
{
    // Registered while polling threads may be connecting.
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_applications.push_back({llSenderID, name, serverKey});
}

bool CFCMConnections::Connect(INetworkConnectionsProvider* pProvider, const std::string& applicationName)
{
    CTraceScope scope("FCMC::Con");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // Being in the list is the test, not the state of the link: a repeated Connect for the same
    // name succeeds without making a second client.
    for (CFCMXMPPClient* pClient : m_clients) {
        if (pClient->GetApplicationName() == applicationName)
            return true;
    }
    const SFCMApplication* pApplication = nullptr;
    for (const SFCMApplication& application : m_applications) {
        if (application.name == applicationName) {
            pApplication = &application;
            break;
        }
    }
    if (pApplication == nullptr) {
        IXMLLogger* pLogger = m_pLogger.Get();
        if (pLogger != nullptr && pLogger->GetLogLevel() <= 2) {
            CXMLLogMessage message(L"Missing server parameters for FCM application");
            message.AddStringParameter(L"AppName", applicationName);
            message.Log(pLogger, 2);
        }
        return false;
    }
    CFCMXMPPClient* pClient = new AutoDeleteThreadObjectImpl<CFCMXMPPClient>();
    // This reference belongs to the list; a failed connect below gives it back.
    pClient->AddRef();
    pClient->SetApplication(pApplication->name, pApplication->llSenderID, pApplication->serverKey);
    pClient->SetCallback(m_pCallback);
    pClient->SetLogger(m_pLogger.Get());
    pClient->SetServiceSettings(m_settings);
    pClient->SetEventOwner(this);
    if (m_secureLayerFactory)
        pClient->SetSecureLayerFactory(m_secureLayerFactory);
    // In the list before it connects: a connection that opens at once
    // reports its first event from inside Connect.
    m_clients.push_back(pClient);
    if (pClient->Connect(pProvider))
        return true;
    // The lock has been held since the push, so no other thread can have added a client behind
    // this one. Close and Release then run outside the lock.
    m_clients.pop_back();
    lock.Unlock();
    pClient->Close();
    pClient->Release();
    return false;
}

bool CFCMConnections::EnqueueDownstreamMessage(const std::string& applicationName, const std::string& token,
                                               const CJSONObject* pNotification, const CJSONObject* pData)
{
    CTraceScope scope("FCMC::EDM");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    for (CFCMXMPPClient* pClient : m_clients) {
        if (pClient->GetApplicationName() == applicationName)
            return pClient->EnqueueDownstreamMessage(token, pNotification, pData);
    }
    // Without a client for the application the message is not kept for later.
    return false;
}

int CFCMConnections::GetStatus(SFCMClientStatus* pStatus, int iMaxCount)
{
    CTraceScope scope("FCMC::GS");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (pStatus == nullptr || iMaxCount <= 0)
        return static_cast<int>(m_clients.size());
    int n = 0;
    for (CFCMXMPPClient* pClient : m_clients) {
        // With three clients and a maximum of 2, records 0 and 1 are filled and the answer is 2.
        if (n >= iMaxCount)
            break;
        pClient->GetStatus(pStatus[n++]);
    }
    return n;
}

void CFCMConnections::DisconnectAll()
{
    CTraceScope scope("FCMC::DiA");
    std::vector<CFCMXMPPClient*> clients;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        // The swap empties the list in one step: events that arrive afterwards find no client
        // here, and a second call has nothing left to close.
        clients.swap(m_clients);
    }
    // Outside the lock: an event being handled may call back in here.
    for (CFCMXMPPClient* pClient : clients) {
        pClient->Close();
        pClient->Release();
    }
}

int CFCMConnections::ManageConnectionProtocol(bool bIncoming, const char* szRemoteHost, const char* szRemoteAddress,
                                              int iRemotePort, const char* szLocalAddress, int iLocalPort,
                                              IInternetConnection* pConnection, int iEvent,
                                              INetworkConnectionsProvider* pProvider)
{
    CFCMXMPPClient* pClient = nullptr;
    {
        // A connection that opened at once reports from inside Connect,
        // which holds the lock already.
        const bool bHeld = m_lock.IsLockedByCurrentThread();
        // Lock and unlock depend on the same flag, so an event raised inside Connect leaves
        // Connect's own hold in place.
        if (!bHeld)
            m_lock.Lock(kInfiniteWait);
        for (CFCMXMPPClient* pCandidate : m_clients) {
            if (pCandidate->GetCarrier() == pConnection) {
                pClient = pCandidate;
                pClient->AddRef();
                break;
            }
        }
        if (!bHeld)
            m_lock.Unlock();
    }
    // The client may have left the list before its event arrived; such an event is ignored.
    if (pClient == nullptr)
        return 0;
    pClient->ManageConnectionProtocol(bIncoming, szRemoteHost, szRemoteAddress, iRemotePort, szLocalAddress,
                                      iLocalPort, pConnection, iEvent, pProvider);
    pClient->Release();
    return 0;
}
