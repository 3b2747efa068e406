#pragma once
// The network connections providers the console can choose from. The
// built-in socket provider is listed under its configured name; providers
// from plug-in files join the list where plug-ins are loaded.
#include <string>
#include <vector>

class INetworkConnectionsProvider;

struct SNetworkProviderLibrary {
    std::wstring name;
    INetworkConnectionsProvider* pProvider = nullptr;  // not owned
};

class CNetworkConnectionsProviderLibraries {
public:
    // Adds the built-in provider once, last in the list.
    void AddSocketsProvider(INetworkConnectionsProvider* pProvider);
    int GetCount() const { return static_cast<int>(m_libraries.size()); }
    // Null for an index outside the list.
    const SNetworkProviderLibrary* Get(int iIndex) const;

private:
    std::vector<SNetworkProviderLibrary> m_libraries;
};
