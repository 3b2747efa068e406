/*
 * Answers who holds an address, first from fixed rules and then from one counted entry per address
 * text. GetAddressInformation creates, starts and waits on an entry under m_lock, so a long wait
 * holds up every other method here. Remove and Clear detach entries under the lock and release
 * them after it. The map hands provider and settings to an entry only when it creates it, so set
 * them before the first question.
 */
#include "net/whois/AddressInformationMap.h"

#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "net/whois/AddressInformationEntry.h"
#include "net/whois/CountryNames.h"

CAddressInformationMap::~CAddressInformationMap()
{
    Clear();
}

void CAddressInformationMap::SetProvider(INetworkConnectionsProvider* pProvider)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_pProvider = pProvider;
}

void CAddressInformationMap::SetSettings(const SAddressLookupSettings& settings)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_settings = settings;
}

int CAddressInformationMap::GetAddressInformation(const char* szAddress, uint32_t dwWaitMs, std::string& name,
                                                  std::string& country)
{
    const std::string address = szAddress != nullptr ? szAddress : "";
    if (address.empty()) {
        name = "None";
        country = "None";
        return ADDRESS_INFORMATION_DONE;
    }
    if (address == "127.0.0.1") {
        name = "Local Host";
        country = "Local";
        return ADDRESS_INFORMATION_DONE;
    }
    // The size tests ask for at least one character after the prefix: "10.1" counts as local,
    // while a bare "10." goes on to a lookup.
    if ((address.size() >= 4 && address.compare(0, 3, "10.") == 0) ||
        (address.size() >= 9 && address.compare(0, 8, "192.168.") == 0)) {
        name = "Local";
        country = "Local";
        return ADDRESS_INFORMATION_DONE;
    }

    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    CAddressInformationEntry* pEntry;
    auto it = m_entries.find(address);
    if (it != m_entries.end()) {
        pEntry = it->second;
    } else {
        // The AddRef below is the map's own reference, given back by Remove or Clear. Provider and
        // settings must be in place before Start sets the lookup going.
        pEntry = new AutoDeleteThreadObjectImpl<CAddressInformationEntry>(address.c_str());
        pEntry->AddRef();
        m_entries.emplace(address, pEntry);
        pEntry->SetProvider(m_pProvider);
        pEntry->SetSettings(m_settings);
        pEntry->Start();
    }
    pEntry->WaitDone(dwWaitMs);
    const int iState = pEntry->GetState();
    if (iState == ADDRESS_INFORMATION_DONE) {
        name = pEntry->GetName();
        const std::string code = pEntry->GetCountry();
        // An empty code leaves the caller's country untouched although the state is done; a code
        // without a table name is returned as it is.
        if (!code.empty()) {
            const char* szCountry = GetCountryName(code.c_str());
            country = szCountry != nullptr ? szCountry : code;
        }
    }
    return iState;
}

bool CAddressInformationMap::Remove(const char* szAddress)
{
    CAddressInformationEntry* pEntry;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        auto it = m_entries.find(szAddress != nullptr ? szAddress : "");
        if (it == m_entries.end())
            return false;
        pEntry = it->second;
        m_entries.erase(it);
    }
    // The entry can no longer be found through the map, so its reference is dropped without
    // holding up other callers.
    pEntry->Release();
    return true;
}

void CAddressInformationMap::Clear()
{
    std::vector<CAddressInformationEntry*> entries;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        for (auto& entry : m_entries)
            entries.push_back(entry.second);
        m_entries.clear();
    }
    for (CAddressInformationEntry* pEntry : entries)
        pEntry->Release();
}

int CAddressInformationMap::GetCount()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return static_cast<int>(m_entries.size());
}
