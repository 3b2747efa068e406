#pragma once
// The objects that want to hear about a provider's local addresses, each
// held once with one reference, ordered by pointer. Calls to them go to a
// snapshot (CopyTo), never under the set's lock.
#include <set>

#include "core/MutualExclusion.h"

class CAddressChangesListenersVector;
class INetworkAddressChangesListener;

class CAddressChangesListenersSet {
public:
    CAddressChangesListenersSet() = default;
    ~CAddressChangesListenersSet();
    CAddressChangesListenersSet(const CAddressChangesListenersSet&) = delete;
    CAddressChangesListenersSet& operator=(const CAddressChangesListenersSet&) = delete;

    // False when it was there already (no second reference).
    bool Add(INetworkAddressChangesListener* pListener);
    // False when it was not there.
    bool Remove(INetworkAddressChangesListener* pListener);
    // Every member into the snapshot, with a reference there.
    void CopyTo(CAddressChangesListenersVector& snapshot);
    // Releases every member and empties the set.
    void ReleaseAll();
    size_t GetCount();

private:
    std::set<INetworkAddressChangesListener*> m_members;
    CMutualExclusion m_lock;
};
