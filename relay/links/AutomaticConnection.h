#pragma once
// One outgoing connection to a target kept up over every usable local
// address of a provider: a link per address, and under "Prioritize" only
// the one of the best interface stays; under "All Together" all stay and
// the sending side picks among them. Create it as
// AutoDeleteThreadObjectImpl<CAutomaticConnection>; the starter and the
// network providers map hold references.
//
// Links report their state under their own main lock, so nothing here
// disconnects a link from that call: the decision is taken under the
// object's mutex and carried out by an immediate task on the relay core's
// main scheduler. The mutex is never held while a link, the connections
// set, the providers map or the status listener is called.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/MutualExclusion.h"
#include "core/ScheduledTaskMethod.h"
#include "core/StickyHolder.h"
#include "messaging/ConnectionEnumerations.h"
#include "messaging/ConnectionProbe.h"
#include "messaging/HasPreferredConnectionContext.h"
#include "net/interfaces/NetworkAddressChangesListener.h"
#include "relay/links/LocalAddressConnectionsMap.h"

class CConnectionsSet;
class CMessagingProtocolManagement;
class CMonitorIdentification;
class INetworkConnectionsProvider;
class IScheduler;
class IXMLLogger;

class CAutomaticConnection : public IConnectionProbe,
                             public INetworkAddressChangesListener,
                             public IHasPreferredConnectionContext,
                             public virtual ISticky {
public:
    static constexpr int kPrioritize = 0;
    static constexpr int kAllTogether = 1;

    CAutomaticConnection();
    ~CAutomaticConnection() override;
    CAutomaticConnection(const CAutomaticConnection&) = delete;
    CAutomaticConnection& operator=(const CAutomaticConnection&) = delete;

    // What the starter sets before binding.
    void SetProvider(INetworkConnectionsProvider* pProvider) { m_pProvider = pProvider; }
    void SetTarget(const char* szAddress, int iTcpPort, int iUdpPort);
    void SetTransport(int iTransport) { m_iTransport = iTransport; }
    void SetConnectionFormat(EConnectionFormat format) { m_format = format; }
    void SetSecure(bool bSecure) { m_bSecure = bSecure; }
    void SetInterfaceUtilizationPolicy(int iPolicy) { m_iPolicy = iPolicy; }
    // Counted; null clears.
    void SetStatusListener(IConnectionProbe* pListener);
    // A copy; null clears.
    void SetMonitorIdentification(const CMonitorIdentification* pIdentification);
    // The binding the relay core does: counted relay core, its logger and
    // connections set.
    void SetProtocolManager(CMessagingProtocolManagement* pRelay);
    INetworkConnectionsProvider* GetProvider() const { return m_pProvider; }

    // IConnectionProbe.
    void HandleConnectionStateChange(CMessagingConnectionContext* pContext, const char* szLocalAddress,
                                     int iPriority, bool bConnected) override;
    // INetworkAddressChangesListener.
    void Disconnect() override;
    void HandleNewNetworkAddress(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName, int iType,
                                 int iPriority, const char* szAddress) override;
    void HandleLostLocalAddress(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName, int iType,
                                int iPriority, const char* szAddress) override;
    // IHasPreferredConnectionContext.
    CMessagingConnectionContext* GetPreferredConnectionContext(
        CMessagingConnectionContext* pContext, CStickyPtr<CMessagingConnectionContext>& holder) override;
    double GetAverageQueueSaturation() override;
    int64_t GetShortestOutputQueueDelay() override;
    int GetNumberOfConnections() override;

    // State, for reports and tests.
    int GetCurrentPriority();
    int GetOwnCount();
    // The own links in key order (ascending local address), counted.
    void CopyConnections(CLocalAddressConnectionsMap::CSnapshot& snapshot);

private:
    // What a state change leaves to do outside every link's lock.
    struct SDeferredWork {
        CLocalAddressConnectionsMap::CSnapshot disconnect;
        // Links to the target of this priority number or worse go, except
        // the one kept.
        bool bDisconnectByPriority = false;
        int32_t iPriority = -1;
        std::string sourceAddress;
        CStickyPtr<CMessagingConnectionContext> kept;
        bool bReplayAddresses = false;
    };
    // Disconnect's work; also run by the destructor.
    void Stop();
    void Schedule(std::unique_ptr<SDeferredWork> pWork);
    void RunDeferredWork(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    void AbortDeferredWork(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2);
    void Perform(SDeferredWork& work);
    void ReplayAddresses();
    CMessagingProtocolManagement* GetRelay(CStickyPtr<CMessagingProtocolManagement>& holder);
    IXMLLogger* GetLogger(CStickyPtr<IXMLLogger>& holder);
    // "Interface" when the name is known, else "Source Address".
    static void AddSourceParameter(class CXMLLogMessage& message, const wchar_t* wszInterface,
                                   const char* szAddress);

    // Fixed before binding.
    INetworkConnectionsProvider* m_pProvider = nullptr;
    std::string m_targetAddress;
    int m_iTcpPort = 0;
    int m_iUdpPort = 0;
    int m_iTransport = 1;
    EConnectionFormat m_format = ConnectionFormatBinary;
    bool m_bSecure = false;
    int m_iPolicy = kPrioritize;

    // Under m_csState.
    CMutualExclusion m_csState;
    CMessagingProtocolManagement* m_pRelay = nullptr;  // counted
    IXMLLogger* m_pLogger = nullptr;                   // counted
    CConnectionsSet* m_pConnections = nullptr;
    IConnectionProbe* m_pStatusListener = nullptr;  // counted
    std::unique_ptr<CMonitorIdentification> m_pIdentification;
    std::set<int32_t> m_ownSerialIds;
    CLocalAddressConnectionsMap m_localAddressMap;
    // Every link this object started and has not seen go: Disconnect ends
    // the attempts too, not only the connected links.
    CLocalAddressConnectionsMap::CSnapshot m_started;
    int32_t m_iCurrentPriority = -1;
    bool m_bDisconnected = false;

    CScheduledTaskMethod<CAutomaticConnection> m_taskDeferred;
};
