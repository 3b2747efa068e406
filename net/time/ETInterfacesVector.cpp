/*
 * Keeps the list of time client entries and finds them by provider, interface name and local
 * address. Lookups, inserts and counts hold the list lock throughout; disconnects and queries copy
 * or take out the entries under the lock, then work through them with it free. Each pointer in the
 * list carries one reference, and whoever gets an entry from a lookup must release it.
 */
#include "net/time/ETInterfacesVector.h"

#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "net/PacketsReceiver.h"
#include "net/time/ETInterface.h"

CETInterfacesVector::~CETInterfacesVector()
{
    RemoveAll();
}

std::vector<CETInterface*> CETInterfacesVector::Snapshot()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // Counted before the lock opens, or a removal on another thread could free an entry the copy
    // still points to.
    for (CETInterface* pEntry : m_entries)
        pEntry->AddRef();
    return m_entries;
}

CETInterface* CETInterfacesVector::FindInterface(IPacketsReceiver* pListener, INetworkConnectionsProvider* pProvider)
{
    CTraceScope scope("ETIV::FI");
    if (pListener == nullptr)
        return nullptr;
    const wchar_t* wszName = pListener->GetInterfaceName();
    const char* szAddress = pListener->GetAddress();
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    for (CETInterface* pEntry : m_entries) {
        if (pEntry->Matches(pProvider, wszName, szAddress)) {
            pEntry->AddRef();
            return pEntry;
        }
    }
    return nullptr;
}

CETInterface* CETInterfacesVector::FindOrAddInterface(INetworkConnectionsProvider* pProvider,
                                                      const wchar_t* wszInterfaceName, int, int,
                                                      const char* szLocalAddress)
{
    CTraceScope scope("ETIV::FOAI");
    // Search and insert share one hold of the lock, so two threads announcing the same address get
    // one entry, not two. Type and priority take no part in the match.
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    for (CETInterface* pEntry : m_entries) {
        if (pEntry->Matches(pProvider, wszInterfaceName, szLocalAddress)) {
            pEntry->AddRef();
            return pEntry;
        }
    }
    CETInterface* pEntry = new AutoDeleteThreadObjectImpl<CETInterface>(pProvider, wszInterfaceName, szLocalAddress);
    pEntry->AddRef();  // the list's
    pEntry->AddRef();  // the caller's
    m_entries.push_back(pEntry);
    return pEntry;
}

void CETInterfacesVector::RemoveInterfaces(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                                           int, int, const char* szLocalAddress)
{
    CTraceScope scope("ETIV::FARI");
    std::vector<CETInterface*> removed;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        std::vector<CETInterface*> kept;
        for (CETInterface* pEntry : m_entries)
            (pEntry->Matches(pProvider, wszInterfaceName, szLocalAddress) ? removed : kept).push_back(pEntry);
        m_entries.swap(kept);
    }
    // Disconnect takes the entry's query lock, which a resolve or send may be holding, so it runs
    // with the list lock free and lookups go on meanwhile.
    for (CETInterface* pEntry : removed) {
        pEntry->Disconnect();
        pEntry->Release();
    }
}

void CETInterfacesVector::DisconnectAll()
{
    CTraceScope scope("ETIV::Disc");
    for (CETInterface* pEntry : Snapshot()) {
        pEntry->Disconnect();
        pEntry->Release();
    }
}

void CETInterfacesVector::RemoveAll()
{
    CTraceScope scope("ETIV::RAI");
    std::vector<CETInterface*> removed;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        // The swap empties the list in one step, so a second call, such as the destructor's after
        // the owner's, finds nothing to release.
        removed.swap(m_entries);
    }
    for (CETInterface* pEntry : removed) {
        pEntry->Disconnect();
        pEntry->Release();
    }
}

void CETInterfacesVector::SendTimeQueries()
{
    CTraceScope scope("ETIV::RTQ");
    // An entry added after the snapshot is not asked in this round.
    for (CETInterface* pEntry : Snapshot()) {
        pEntry->ResolveAndSendTimeQuery();
        pEntry->Release();
    }
}

int CETInterfacesVector::GetCount()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return static_cast<int>(m_entries.size());
}
