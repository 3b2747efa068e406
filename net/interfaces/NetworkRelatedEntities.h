#pragma once
// Everything the system has opened on one provider's network: its local
// addresses with their datagram listeners (every-address mode) or one
// default listener, its main TCP server and the listeners of its address
// changes. Create it as AutoDeleteThreadObjectImpl; the last release
// disconnects everything.
#include "core/MutualExclusion.h"
#include "core/Sticky.h"
#include "net/interfaces/NetworkAddressesVector.h"

class IConnectionsListener;
class IConnectionsSet;
class INetworkAddressChangesListener;
class INetworkConnectionsProvider;
class INetworkInterfaces;
class IPacketParser;
class IPacketsReceiver;
class IPacketsSender;
class IXMLLogger;

class CNetworkRelatedEntities : public virtual ISticky {
public:
    CNetworkRelatedEntities() = default;
    ~CNetworkRelatedEntities() override;
    CNetworkRelatedEntities(const CNetworkRelatedEntities&) = delete;
    CNetworkRelatedEntities& operator=(const CNetworkRelatedEntities&) = delete;

    // Set by the providers map before the entities are shared.
    void SetProvider(INetworkConnectionsProvider* pProvider) { m_pProvider = pProvider; }
    INetworkConnectionsProvider* GetProvider() const { return m_pProvider; }
    void SetInterfaces(INetworkInterfaces* pInterfaces) { m_pInterfaces = pInterfaces; }
    INetworkInterfaces* GetInterfaces() const { return m_pInterfaces; }
    void SetListenOnEveryAddress(bool bEvery) { m_bListenOnEveryAddress = bEvery; }
    void SetConnectionsSet(IConnectionsSet* pSet) { m_addresses.SetConnectionsSet(pSet); }
    CNetworkAddressesVector& GetAddresses() { return m_addresses; }

    // Into the entities and their address list, each with its own reference.
    void SetLogger(IXMLLogger* pLogger);

    bool StartDatagramListener(const wchar_t* wszInterfaceName, const char* szListenAddress, int* piPort,
                               IPacketParser* pParser);
    void StopDatagramListener(const wchar_t* wszInterfaceName, const char* szListenAddress, int iPort);
    bool FindOrAddPacketsReceiver(const wchar_t* wszInterfaceName, const char* szListenAddress,
                                  IPacketParser* pParser);
    // A new sender (count 0) on the matching listener's socket, or null.
    IPacketsSender* CreatePacketsSender(const wchar_t* wszInterfaceName, const char* szAddress);
    int GetDatagramListenerPortForAddress(const wchar_t* wszInterfaceName, const char* szAddress);
    void NotifyListenerOfLocalAddresses(INetworkAddressChangesListener* pListener);
    // True when the interface list changed (and the addresses were rebuilt).
    bool TestNetworkChanges();

    // Takes a reference to the new server and releases the old one.
    void SetMainServer(IConnectionsListener* pServer);
    bool HasMainServer();

    void DisconnectMainServer();
    void DisconnectPacketsReceivers();
    void DisconnectEntities();

private:
    bool IsEveryAddressMode() const { return m_pInterfaces != nullptr && m_bListenOnEveryAddress; }
    // The default listener with a reference for the caller, or null.
    IPacketsReceiver* GetDefaultListener();
    IXMLLogger* GetLogger();

    CMutualExclusion m_lock;
    INetworkConnectionsProvider* m_pProvider = nullptr;
    IPacketsReceiver* m_pDefaultListener = nullptr;  // counted
    IConnectionsListener* m_pMainServer = nullptr;   // counted
    INetworkInterfaces* m_pInterfaces = nullptr;
    IXMLLogger* m_pLogger = nullptr;  // counted
    int m_iDefaultListenerPort = 0;
    bool m_bListenOnEveryAddress = false;
    CNetworkAddressesVector m_addresses;
};
