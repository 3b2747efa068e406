#pragma once
// The entries of the global time client, one counted CETInterface per
// (provider, interface name, local address), under a lock. Entries are
// called on counted snapshots, never under the lock, so an entry removed
// while an answer for it is parsed stays alive until that parse is done.
#include <vector>

#include "core/MutualExclusion.h"

class CETInterface;
class INetworkConnectionsProvider;
class IPacketsReceiver;

class CETInterfacesVector {
public:
    CETInterfacesVector() = default;
    ~CETInterfacesVector();
    CETInterfacesVector(const CETInterfacesVector&) = delete;
    CETInterfacesVector& operator=(const CETInterfacesVector&) = delete;

    // The entry a listener belongs to, counted for the caller, or null.
    CETInterface* FindInterface(IPacketsReceiver* pListener, INetworkConnectionsProvider* pProvider);
    // The entry of the triple, made when absent; counted for the caller.
    CETInterface* FindOrAddInterface(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                                     int iType, int iPriority, const char* szLocalAddress);
    void RemoveInterfaces(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName, int iType,
                          int iPriority, const char* szLocalAddress);
    void DisconnectAll();
    void RemoveAll();
    void SendTimeQueries();
    int GetCount();

private:
    std::vector<CETInterface*> Snapshot();

    std::vector<CETInterface*> m_entries;  // counted
    CMutualExclusion m_lock;
};
