#pragma once
// The address-change listeners an owner created, kept so that it can
// disconnect and release them all at once. One reference per member. No
// lock: the owner fills and empties it on one thread.
#include <cstddef>
#include <set>

class INetworkAddressChangesListener;

class CListenersSet {
public:
    CListenersSet() = default;
    ~CListenersSet();
    CListenersSet(const CListenersSet&) = delete;
    CListenersSet& operator=(const CListenersSet&) = delete;

    // Takes the set's reference; each listener is added once.
    void Add(INetworkAddressChangesListener* pListener);
    // Empties the set first, then disconnects each member of that snapshot
    // and releases it.
    void DisconnectAll();

    size_t GetCount() const { return m_members.size(); }

private:
    std::set<INetworkAddressChangesListener*> m_members;
};
