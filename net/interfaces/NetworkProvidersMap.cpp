/*
 * Keeps one counted entities object per connections provider and forwards each request to it.
 * Requests that set something up go through FindOrAddEntities, while those that stop, remove or
 * query use FindEntities and leave an unknown provider unknown. The map's lock covers the map and
 * its own fields; the forwarded work runs after it is released, on a reference that keeps the
 * entities alive. A scheduled task tests all providers for network changes and schedules itself
 * again after each run.
 */
#include "net/interfaces/NetworkProvidersMap.h"

#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/IScheduler.h"
#include "core/MutualExclusionLock.h"
#include "core/StickyHolder.h"
#include "core/TraceScope.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/LockedSticky.h"
#include "net/NetworkConnectionsProvider.h"
#include "net/interfaces/NetworkEntitiesVector.h"
#include "net/interfaces/NetworkRelatedEntities.h"

CNetworkProvidersMap::CNetworkProvidersMap() : m_task(this, &CNetworkProvidersMap::RunNetworkChangesTest) {}

CNetworkProvidersMap::~CNetworkProvidersMap()
{
    // The task calls back into this object, so it is taken off the scheduler before the entities
    // and the logger are released.
    if (m_pScheduler != nullptr) {
        m_pScheduler->RemoveTask1(&m_task, nullptr);
        m_pScheduler->Release();
    }
    ReleaseAll();
    if (m_pLogger != nullptr)
        m_pLogger->Release();
}

IXMLLogger* CNetworkProvidersMap::GetLogger()
{
    return CopyStickyUnderLock(m_lock, m_pLogger);
}

// Reaches only entities created afterwards: FindOrAddEntities hands the logger on at creation, and
// existing entities keep the one they were given.
void CNetworkProvidersMap::SetLogger(IXMLLogger* pLogger)
{
    ReplaceStickyUnderLock(m_lock, m_pLogger, pLogger);
}

// The reference is added while the lock is held; otherwise RemoveProvider on another thread could
// release the map's reference first. The caller must release what it gets.
CNetworkRelatedEntities* CNetworkProvidersMap::FindEntities(INetworkConnectionsProvider* pProvider)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    auto it = m_providers.find(pProvider);
    if (it == m_providers.end())
        return nullptr;
    it->second->AddRef();
    return it->second;
}

// Null only for a null provider, which is why the callers test the result. Search and insertion
// share one lock, so two threads asking for the same new provider get the same entities, each with
// a reference of its own.
CNetworkRelatedEntities* CNetworkProvidersMap::FindOrAddEntities(INetworkConnectionsProvider* pProvider)
{
    CTraceScope scope("NPM::FOAP");
    if (pProvider == nullptr)
        return nullptr;
    CNetworkRelatedEntities* pEntities = nullptr;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        auto it = m_providers.find(pProvider);
        if (it != m_providers.end()) {
            it->second->AddRef();
            return it->second;
        }
        pEntities = new AutoDeleteThreadObjectImpl<CNetworkRelatedEntities>();
        // The object is configured before emplace makes it visible to others. Another thread can
        // find it before the Rebuild below has filled its addresses.
        pEntities->SetLogger(m_pLogger);
        pEntities->SetProvider(pProvider);
        pEntities->SetInterfaces(pProvider->GetNetworkInterfaces());
        pEntities->GetAddresses().SetProvider(pProvider);
        pEntities->GetAddresses().SetInterfaces(pProvider->GetNetworkInterfaces());
        pEntities->SetListenOnEveryAddress(m_bListenOnEveryAddress);
        pEntities->SetConnectionsSet(m_pConnectionsSet);
        pEntities->AddRef();  // the map's
        pEntities->AddRef();  // the caller's
        m_providers.emplace(pProvider, pEntities);
    }
    // Outside the lock: no listener is registered yet, so this only reads.
    pEntities->GetAddresses().Rebuild();
    return pEntities;
}

// The holder gives the caller's reference back at once and the map's own keeps the entities.
// Adding a known provider again changes nothing.
void CNetworkProvidersMap::AddProvider(INetworkConnectionsProvider* pProvider)
{
    CStickyHolder<CNetworkRelatedEntities> entities(FindOrAddEntities(pProvider));
}

void CNetworkProvidersMap::RemoveProvider(INetworkConnectionsProvider* pProvider)
{
    CNetworkRelatedEntities* pEntities = nullptr;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        auto it = m_providers.find(pProvider);
        if (it == m_providers.end())
            return;
        // The map's reference passes to this local pointer and is released after the lock is left.
        // If another thread is still using the entities, they live until it lets go.
        pEntities = it->second;
        m_providers.erase(it);
    }
    pEntities->Release();
}

void CNetworkProvidersMap::SetMainServer(INetworkConnectionsProvider* pProvider, IConnectionsListener* pServer)
{
    CStickyHolder<CNetworkRelatedEntities> entities(FindOrAddEntities(pProvider));
    if (entities)
        entities->SetMainServer(pServer);
}

// n counts from zero, in map order, over the providers that have a main server. With A lacking one
// and B and C having one, n = 1 gives C. A negative or too large n gives null.
INetworkConnectionsProvider* CNetworkProvidersMap::GetProviderWithMainServer(int n)
{
    std::vector<CNetworkRelatedEntities*> entities;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        for (auto& entry : m_providers) {
            entry.second->AddRef();
            entities.push_back(entry.second);
        }
    }
    // The entities' lock is taken outside the map's.
    INetworkConnectionsProvider* pFound = nullptr;
    int iSeen = 0;
    // iSeen advances only for entities with a main server, because the increment comes after that
    // test. The loop does not stop at the hit, but pFound blocks further matches.
    for (CNetworkRelatedEntities* pEntities : entities) {
        if (pFound == nullptr && pEntities->HasMainServer() && iSeen++ == n)
            pFound = pEntities->GetProvider();
    }
    for (CNetworkRelatedEntities* pEntities : entities)
        pEntities->Release();
    // No reference is added here, so the caller relies on the provider being kept alive elsewhere.
    return pFound;
}

bool CNetworkProvidersMap::StartDatagramListener(INetworkConnectionsProvider* pProvider,
                                                 const wchar_t* wszInterfaceName, const char* szListenAddress,
                                                 int* piPort, IPacketParser* pParser)
{
    CStickyHolder<CNetworkRelatedEntities> entities(FindOrAddEntities(pProvider));
    return entities && entities->StartDatagramListener(wszInterfaceName, szListenAddress, piPort, pParser);
}

// Uses the plain lookup, so stopping a listener of an unknown provider does nothing and creates no
// entities.
void CNetworkProvidersMap::StopDatagramListener(INetworkConnectionsProvider* pProvider,
                                                const wchar_t* wszInterfaceName, const char* szListenAddress,
                                                int iPort)
{
    CStickyHolder<CNetworkRelatedEntities> entities(FindEntities(pProvider));
    if (entities)
        entities->StopDatagramListener(wszInterfaceName, szListenAddress, iPort);
}

bool CNetworkProvidersMap::FindOrAddPacketsReceiver(INetworkConnectionsProvider* pProvider,
                                                    const wchar_t* wszInterfaceName, const char* szListenAddress,
                                                    IPacketParser* pParser)
{
    CTraceScope scope("NPM::FOAPR");
    CStickyHolder<CNetworkRelatedEntities> entities(FindOrAddEntities(pProvider));
    return entities && entities->FindOrAddPacketsReceiver(wszInterfaceName, szListenAddress, pParser);
}

IPacketsSender* CNetworkProvidersMap::CreatePacketsSender(INetworkConnectionsProvider* pProvider,
                                                          const wchar_t* wszInterfaceName, const char* szAddress)
{
    CStickyHolder<CNetworkRelatedEntities> entities(FindOrAddEntities(pProvider));
    return entities ? entities->CreatePacketsSender(wszInterfaceName, szAddress) : nullptr;
}

// An unknown provider gives 0 and is not added by the question.
int CNetworkProvidersMap::GetDatagramListenerPortForAddress(INetworkConnectionsProvider* pProvider,
                                                            const wchar_t* wszInterfaceName, const char* szAddress)
{
    CTraceScope scope("NPM::GDLPFA");
    CStickyHolder<CNetworkRelatedEntities> entities(FindEntities(pProvider));
    return entities ? entities->GetDatagramListenerPortForAddress(wszInterfaceName, szAddress) : 0;
}

// For a new provider the first Rebuild has already run when the listener is registered, so that
// pass announces nothing to it.
void CNetworkProvidersMap::AddAddressChangesListener(INetworkConnectionsProvider* pProvider,
                                                     INetworkAddressChangesListener* pListener)
{
    CStickyHolder<CNetworkRelatedEntities> entities(FindOrAddEntities(pProvider));
    if (entities)
        entities->GetAddresses().AddAddressChangesListener(pListener);
}

void CNetworkProvidersMap::RemoveAddressChangesListener(INetworkConnectionsProvider* pProvider,
                                                        INetworkAddressChangesListener* pListener)
{
    CStickyHolder<CNetworkRelatedEntities> entities(FindEntities(pProvider));
    if (entities)
        entities->GetAddresses().RemoveAddressChangesListener(pListener);
}

void CNetworkProvidersMap::NotifyListenerOfLocalAddresses(INetworkConnectionsProvider* pProvider,
                                                          INetworkAddressChangesListener* pListener)
{
    CTraceScope scope("NPM::CULA");
    CStickyHolder<CNetworkRelatedEntities> entities(FindEntities(pProvider));
    if (entities)
        entities->NotifyListenerOfLocalAddresses(pListener);
}

// Leaves one pending test at most on the scheduler in use: a second call replaces the first with
// its own delay. Only the pointer is exchanged under the lock; the schedulers are called after it.
void CNetworkProvidersMap::ScheduleNetworkChangesTest(IScheduler* pScheduler, int64_t delayMicroseconds)
{
    if (pScheduler == nullptr)
        return;
    // Taken before the old reference is released: when the same scheduler is passed again, its
    // count goes up and then down and never reaches zero in between.
    pScheduler->AddRef();
    IScheduler* pOld;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        pOld = m_pScheduler;
        m_pScheduler = pScheduler;
    }
    if (pOld != nullptr) {
        // A different old scheduler must lose the task, or both would run the test.
        if (pOld != pScheduler)
            pOld->RemoveTask1(&m_task, nullptr);
        pOld->Release();
    }
    pScheduler->RemoveTask1(&m_task, nullptr);
    pScheduler->Schedule(delayMicroseconds, "Network Changes Test", &m_task, nullptr, nullptr, 0, 0);
}

// The next run is scheduled after the test has finished, so the period counts from the end of one
// test, and a slow test delays the next instead of overlapping it.
void CNetworkProvidersMap::RunNetworkChangesTest(IScheduler* pScheduler, uintptr_t, uintptr_t, bool*)
{
    TestNetworkChanges();
    ScheduleNetworkChangesTest(pScheduler, kNetworkChangesTestPeriod);
}

void CNetworkProvidersMap::TestNetworkChanges()
{
    CTraceScope scope("NPM::TNC");
    // Declared outside the locked block so that its references are released after the lock is
    // gone; a last release disconnects, which must not happen under it.
    CNetworkEntitiesVector snapshot;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        if (m_providers.empty())
            return;
        // Without a single interface list there is nothing to compare. Once one exists, all
        // entities go into the snapshot, including those without a list.
        bool bAnyList = false;
        for (auto& entry : m_providers)
            bAnyList = bAnyList || entry.second->GetInterfaces() != nullptr;
        if (!bAnyList)
            return;
        for (auto& entry : m_providers)
            snapshot.Add(entry.second);
    }
    // SetLogger on another thread may release the map's logger during the test; this reference
    // keeps it alive for the snapshot, which does not count its own pointer.
    CStickyHolder<IXMLLogger> held(GetLogger());
    snapshot.SetLogger(held.Get());
    // One warning per test, however many entities changed.
    if (snapshot.TestNetworkChanges() > 0)
        LogXMLTextMessageIfEnabled(held.Get(), LOG_LEVEL_WARNING, L"Network changes detected");
}

void CNetworkProvidersMap::DisconnectAll()
{
    CNetworkEntitiesVector snapshot;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        if (m_providers.empty())
            return;
        for (auto& entry : m_providers)
            snapshot.Add(entry.second);
    }
    // Disconnected while the snapshot still holds its references, so ReleaseAll does not destroy
    // these entities; they can go only when the snapshot does. Entities added after the snapshot
    // was taken are covered by ReleaseAll alone.
    snapshot.DisconnectEntities();
    ReleaseAll();
}

void CNetworkProvidersMap::ReleaseAll()
{
    std::vector<CNetworkRelatedEntities*> entities;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        // The map's references move to the local vector without being counted again, and clear
        // leaves the counts alone because the map holds plain pointers. One Release each balances
        // them, and a second call finds an empty map.
        for (auto& entry : m_providers)
            entities.push_back(entry.second);
        m_providers.clear();
    }
    // Released outside the lock: a last release disconnects everything.
    for (CNetworkRelatedEntities* pEntities : entities)
        pEntities->Release();
}

int CNetworkProvidersMap::GetCount()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return static_cast<int>(m_providers.size());
}
