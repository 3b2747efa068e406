#pragma once
// Who owns a remote IPv4 address and in which country it is. Private and
// loopback addresses are answered at once; every other address gets one
// whois lookup, which the caller polls. A result stays until Remove or Clear.
#include <cstdint>
#include <map>
#include <string>

#include "core/MutualExclusion.h"
#include "net/whois/AddressLookupSettings.h"

class CAddressInformationEntry;
class INetworkConnectionsProvider;

class CAddressInformationMap {
public:
    CAddressInformationMap() = default;
    ~CAddressInformationMap();
    CAddressInformationMap(const CAddressInformationMap&) = delete;
    CAddressInformationMap& operator=(const CAddressInformationMap&) = delete;

    // Not counted; handed to new lookups.
    void SetProvider(INetworkConnectionsProvider* pProvider);
    void SetSettings(const SAddressLookupSettings& settings);

    // An EAddressInformationState. Waits up to the given time for a running
    // lookup (holding the map's lock). The outputs change only with state 2.
    int GetAddressInformation(const char* szAddress, uint32_t dwWaitMs, std::string& name, std::string& country);
    bool Remove(const char* szAddress);
    void Clear();
    int GetCount();

private:
    std::map<std::string, CAddressInformationEntry*> m_entries;  // counted
    CMutualExclusion m_lock;
    INetworkConnectionsProvider* m_pProvider = nullptr;
    SAddressLookupSettings m_settings;
};
