/*
 * Keeps the list of network providers and hands out its entries by index.
 */
#include "console/shell/NetworkConnectionsProviderLibraries.h"

#include "net/NetworkProviderEntry.h"

void CNetworkConnectionsProviderLibraries::AddSocketsProvider(INetworkConnectionsProvider* pProvider)
{
    // Entries are compared by pointer, so adding the same provider again changes nothing.
    for (const SNetworkProviderLibrary& library : m_libraries)
        if (library.pProvider == pProvider)
            return;
    m_libraries.push_back({kBuiltInProviderName, pProvider});
}

const SNetworkProviderLibrary* CNetworkConnectionsProviderLibraries::Get(int iIndex) const
{
    if (iIndex < 0 || iIndex >= GetCount())
        return nullptr;
    // Points into the vector, so it holds only until the list next grows.
    return &m_libraries[static_cast<size_t>(iIndex)];
}
