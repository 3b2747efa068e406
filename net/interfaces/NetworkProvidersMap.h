#pragma once
// One set of network related entities per connections provider, made on
// first use, and the scheduled "Network Changes Test" that keeps their
// address lists in step with the providers' interface lists. The map's lock
// is held only for lookups, insertion, erasure and copying; it is never
// held while entities, listeners or providers are called.
#include <atomic>
#include <cstdint>
#include <map>

#include "core/MutualExclusion.h"
#include "core/ScheduledTaskMethod.h"

class CNetworkRelatedEntities;
class IConnectionsListener;
class IConnectionsSet;
class INetworkAddressChangesListener;
class INetworkConnectionsProvider;
class IPacketParser;
class IPacketsSender;
class IScheduler;
class IXMLLogger;

constexpr int64_t kNetworkChangesTestPeriod = 3000000;  // microseconds

class CNetworkProvidersMap {
public:
    CNetworkProvidersMap();
    ~CNetworkProvidersMap();
    CNetworkProvidersMap(const CNetworkProvidersMap&) = delete;
    CNetworkProvidersMap& operator=(const CNetworkProvidersMap&) = delete;

    // The entities of the provider, counted for the caller (who releases
    // them), or null.
    CNetworkRelatedEntities* FindEntities(INetworkConnectionsProvider* pProvider);
    // The same, made (and their addresses read) when absent.
    CNetworkRelatedEntities* FindOrAddEntities(INetworkConnectionsProvider* pProvider);

    void AddProvider(INetworkConnectionsProvider* pProvider);
    void RemoveProvider(INetworkConnectionsProvider* pProvider);
    void SetMainServer(INetworkConnectionsProvider* pProvider, IConnectionsListener* pServer);
    // The provider of the n-th entry (in map order) that has a main server.
    INetworkConnectionsProvider* GetProviderWithMainServer(int n);
    bool StartDatagramListener(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                               const char* szListenAddress, int* piPort, IPacketParser* pParser);
    void StopDatagramListener(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                              const char* szListenAddress, int iPort);
    bool FindOrAddPacketsReceiver(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                                  const char* szListenAddress, IPacketParser* pParser);
    IPacketsSender* CreatePacketsSender(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                                        const char* szAddress);
    int GetDatagramListenerPortForAddress(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                                          const char* szAddress);
    void AddAddressChangesListener(INetworkConnectionsProvider* pProvider, INetworkAddressChangesListener* pListener);
    void RemoveAddressChangesListener(INetworkConnectionsProvider* pProvider,
                                      INetworkAddressChangesListener* pListener);
    void NotifyListenerOfLocalAddresses(INetworkConnectionsProvider* pProvider,
                                        INetworkAddressChangesListener* pListener);

    void SetLogger(IXMLLogger* pLogger);
    // Set right after construction; not owned.
    void SetConnectionsSet(IConnectionsSet* pSet) { m_pConnectionsSet = pSet; }
    void SetListenOnEveryAddress(bool bEvery) { m_bListenOnEveryAddress = bEvery; }
    // Whether outgoing links of providers with an interface list follow
    // every local address (the relay core's automatic connections); on
    // from creation.
    void SetAutomaticConnectionSwitch(bool bOn) { m_bAutomaticConnection.store(bOn); }
    bool GetAutomaticConnectionSwitch() const { return m_bAutomaticConnection.load(); }

    // Replaces any pending run of the test on that scheduler by one after
    // the delay.
    void ScheduleNetworkChangesTest(IScheduler* pScheduler, int64_t delayMicroseconds);
    void RunNetworkChangesTest(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    void TestNetworkChanges();
    void DisconnectAll();
    void ReleaseAll();

    IScheduledTask* GetChangesTestTask() { return &m_task; }
    int GetCount();

private:
    IXMLLogger* GetLogger();

    std::map<INetworkConnectionsProvider*, CNetworkRelatedEntities*> m_providers;  // counted
    CMutualExclusion m_lock;
    bool m_bListenOnEveryAddress = true;
    std::atomic<bool> m_bAutomaticConnection{true};
    IConnectionsSet* m_pConnectionsSet = nullptr;
    IXMLLogger* m_pLogger = nullptr;  // counted
    // The scheduler the task was last put on, counted, so the destructor
    // can take the task off before it is deleted.
    IScheduler* m_pScheduler = nullptr;
    CScheduledTaskMethod<CNetworkProvidersMap> m_task;
};
