/*
 * Delivers disconnects and address notices to a list of listeners, with the list's lock free
 * during the calls. Each round runs over a private copy from Copy, whose extra references keep the
 * listeners alive even when Clear empties the list meanwhile. The loop drops each extra reference
 * right after its call, while the list's own stay until Clear or the destructor.
 */
#include "net/interfaces/AddressChangesListenersVector.h"

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "net/interfaces/NetworkAddressChangesListener.h"

CAddressChangesListenersVector::~CAddressChangesListenersVector()
{
    Clear();
}

void CAddressChangesListenersVector::Add(INetworkAddressChangesListener* pListener)
{
    if (pListener == nullptr)
        return;
    // Referenced before it is listed, so another thread's Copy or Clear never meets a member
    // without the list's reference.
    pListener->AddRef();
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_members.push_back(pListener);
}

std::vector<INetworkAddressChangesListener*> CAddressChangesListenersVector::Copy()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    for (INetworkAddressChangesListener* pListener : m_members)
        pListener->AddRef();
    // The returned copy is built before the lock is released, so it holds exactly the members
    // referenced above; the caller owes one Release for each.
    return m_members;
}

void CAddressChangesListenersVector::DisconnectAll()
{
    CTraceScope scope("ACV::DisAll");
    for (INetworkAddressChangesListener* pListener : Copy()) {
        pListener->Disconnect();
        pListener->Release();
    }
}

void CAddressChangesListenersVector::CallNewAddress(INetworkConnectionsProvider* pProvider,
                                                    const wchar_t* wszInterfaceName, int iType, int iPriority,
                                                    const char* szAddress)
{
    // A listener added while this loop runs is not in the copy and misses this address.
    for (INetworkAddressChangesListener* pListener : Copy()) {
        pListener->HandleNewNetworkAddress(pProvider, wszInterfaceName, iType, iPriority, szAddress);
        pListener->Release();
    }
}

void CAddressChangesListenersVector::CallLostAddress(INetworkConnectionsProvider* pProvider,
                                                     const wchar_t* wszInterfaceName, int iType, int iPriority,
                                                     const char* szAddress)
{
    for (INetworkAddressChangesListener* pListener : Copy()) {
        pListener->HandleLostLocalAddress(pProvider, wszInterfaceName, iType, iPriority, szAddress);
        pListener->Release();
    }
}

void CAddressChangesListenersVector::Clear()
{
    std::vector<INetworkAddressChangesListener*> members;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        members.swap(m_members);
    }
    for (INetworkAddressChangesListener* pListener : members)
        pListener->Release();
}

size_t CAddressChangesListenersVector::GetCount()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_members.size();
}
