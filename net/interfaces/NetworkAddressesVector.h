#pragma once
// The local IPv4 addresses of one provider, one counted entry each, kept in
// step with the provider's interface list by Rebuild; the listeners of
// address changes; and the settings of automatic listening (every new
// address gets a datagram listener). Work that calls out (listeners,
// providers, the connections set) is done on a snapshot taken with CopyTo,
// never under the list's lock.
#include <vector>

#include "core/MutualExclusion.h"
#include "core/StickyHolder.h"
#include "net/interfaces/AddressChangesListenersSet.h"
#include "net/interfaces/NetworkAddressEntry.h"

class IConnectionsSet;
class INetworkAddressChangesListener;
class INetworkConnectionsProvider;
class INetworkInterfaces;
class IPacketParser;
class IXMLLogger;

class CNetworkAddressesVector {
public:
    CNetworkAddressesVector() = default;
    ~CNetworkAddressesVector();
    CNetworkAddressesVector(const CNetworkAddressesVector&) = delete;
    CNetworkAddressesVector& operator=(const CNetworkAddressesVector&) = delete;

    void SetProvider(INetworkConnectionsProvider* pProvider) { m_pProvider = pProvider; }
    INetworkConnectionsProvider* GetProvider() const { return m_pProvider; }
    void SetInterfaces(INetworkInterfaces* pInterfaces) { m_pInterfaces = pInterfaces; }
    INetworkInterfaces* GetInterfaces() const { return m_pInterfaces; }
    void SetConnectionsSet(IConnectionsSet* pSet) { m_pConnectionsSet = pSet; }
    // Takes a reference to the new logger, releases the old one.
    void SetLogger(IXMLLogger* pLogger);

    // The first entry with the address (and the name, when given); the
    // reference receives it counted.
    SNetworkAddressEntry* Find(const char* szAddress, const wchar_t* wszInterfaceName,
                               CStickyPtr<SNetworkAddressEntry>& reference);
    // The entry of interface-list index i, created (and announced) when new;
    // null when the index has no address.
    SNetworkAddressEntry* FindOrAdd(int iIndex, CStickyPtr<SNetworkAddressEntry>& reference);
    // Follows the interface list: new addresses are added, missing ones
    // removed. The number removed.
    int Rebuild();

    void StartDatagramListeners(int iPort, IPacketParser* pParser);
    void StopAllDatagramListeners();
    void SetAutomaticListening(int iPort, IPacketParser* pParser);
    void SuspendAutomaticListening();
    void ClearAutomaticListening();
    bool IsAutomaticListening();

    void AddAddressChangesListener(INetworkAddressChangesListener* pListener);
    void RemoveAddressChangesListener(INetworkAddressChangesListener* pListener);
    // HandleNewNetworkAddress for every entry, in order.
    void NotifyListenerOfAddresses(INetworkAddressChangesListener* pListener);
    // Disconnects every listener of address changes, then releases them all.
    void ReleaseAddressChangesListeners();

    // The provider, interfaces, logger and every entry, counted, into the
    // snapshot (which must be empty).
    void CopyTo(CNetworkAddressesVector& snapshot);
    int GetCount();

private:
    // The steps for one removed entry, without any lock.
    void HandleLostAddress(SNetworkAddressEntry* pEntry);
    IXMLLogger* GetLogger();

    std::vector<SNetworkAddressEntry*> m_entries;  // counted
    CMutualExclusion m_lock;
    INetworkConnectionsProvider* m_pProvider = nullptr;
    IPacketParser* m_pAutomaticParser = nullptr;
    INetworkInterfaces* m_pInterfaces = nullptr;
    IConnectionsSet* m_pConnectionsSet = nullptr;
    IXMLLogger* m_pLogger = nullptr;  // counted
    CAddressChangesListenersSet m_listeners;
    bool m_bAutomaticListening = false;
    int m_iAutomaticPort = 0;
};
