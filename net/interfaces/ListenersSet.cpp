/*
 * Holds listeners for one owner and shuts them down in a fixed order: empty the set, disconnect
 * all, release all. The destructor does the same for whatever is still held.
 */
#include "net/interfaces/ListenersSet.h"

#include <vector>

#include "core/InlineSlotsAllocator.h"
#include "net/interfaces/NetworkAddressChangesListener.h"

CListenersSet::~CListenersSet()
{
    DisconnectAll();
}

void CListenersSet::Add(INetworkAddressChangesListener* pListener)
{
    if (pListener == nullptr)
        return;
    // A second Add of a member would otherwise keep a reference nobody drops.
    if (m_members.insert(pListener).second)
        pListener->AddRef();
}

void CListenersSet::DisconnectAll()
{
    using Allocator = TInlineSlotsAllocator<INetworkAddressChangesListener*, 1, InlineSlotBytesForPointers(3)>;
    // Declared before the vector, which uses it for its memory and so must be destroyed first.
    Allocator::Store store;
    std::vector<INetworkAddressChangesListener*, Allocator> snapshot{Allocator(&store)};
    snapshot.reserve(m_members.size());
    snapshot.assign(m_members.begin(), m_members.end());
    m_members.clear();
    for (INetworkAddressChangesListener* pListener : snapshot)
        pListener->Disconnect();
    // Released only after every Disconnect, so a member reached from another's Disconnect still
    // has its reference.
    for (INetworkAddressChangesListener* pListener : snapshot)
        pListener->Release();
}
