/*
 * Keeps a registry in which membership and reference go together: a pointer that enters takes one
 * reference, and one that leaves gives it back. References are dropped only after the lock is let
 * go, because a last Release can run a listener's destructor.
 */
#include "net/interfaces/AddressChangesListenersSet.h"

#include <vector>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "net/interfaces/AddressChangesListenersVector.h"
#include "net/interfaces/NetworkAddressChangesListener.h"

CAddressChangesListenersSet::~CAddressChangesListenersSet()
{
    ReleaseAll();
}

bool CAddressChangesListenersSet::Add(INetworkAddressChangesListener* pListener)
{
    if (pListener == nullptr)
        return false;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (m_members.count(pListener) != 0)
        return false;
    pListener->AddRef();
    m_members.insert(pListener);
    return true;
}

bool CAddressChangesListenersSet::Remove(INetworkAddressChangesListener* pListener)
{
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        // Null is never a member, since Add refuses it, so Remove(nullptr) ends here with false.
        if (m_members.erase(pListener) == 0)
            return false;
    }
    // Released outside the lock: it may be the last reference.
    pListener->Release();
    return true;
}

void CAddressChangesListenersSet::CopyTo(CAddressChangesListenersVector& snapshot)
{
    CTraceScope scope("ACS::ToVec");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // Each member gets the snapshot's reference while the set's own is still held under the lock,
    // so a concurrent Remove cannot free it in between.
    for (INetworkAddressChangesListener* pListener : m_members)
        snapshot.Add(pListener);
}

void CAddressChangesListenersSet::ReleaseAll()
{
    CTraceScope scope("ACS::RelAll");
    std::vector<INetworkAddressChangesListener*> members;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        members.assign(m_members.begin(), m_members.end());
        m_members.clear();
    }
    for (INetworkAddressChangesListener* pListener : members)
        pListener->Release();
}

size_t CAddressChangesListenersSet::GetCount()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_members.size();
}
