#pragma once
// A snapshot of address-change listeners, one reference each, that is
// called without any lock of the set it was taken from.
#include <vector>

#include "core/MutualExclusion.h"

class INetworkAddressChangesListener;
class INetworkConnectionsProvider;

class CAddressChangesListenersVector {
public:
    CAddressChangesListenersVector() = default;
    ~CAddressChangesListenersVector();
    CAddressChangesListenersVector(const CAddressChangesListenersVector&) = delete;
    CAddressChangesListenersVector& operator=(const CAddressChangesListenersVector&) = delete;

    // Takes a reference.
    void Add(INetworkAddressChangesListener* pListener);
    void DisconnectAll();
    void CallNewAddress(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName, int iType,
                        int iPriority, const char* szAddress);
    void CallLostAddress(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName, int iType,
                         int iPriority, const char* szAddress);
    // Releases every member.
    void Clear();
    size_t GetCount();

private:
    // The members with a reference for the caller's loop.
    std::vector<INetworkAddressChangesListener*> Copy();

    std::vector<INetworkAddressChangesListener*> m_members;
    CMutualExclusion m_lock;
};
