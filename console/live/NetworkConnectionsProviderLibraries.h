#pragma once
// The network connections providers the console can choose from: one
// record per provider plug-in (".ncpr") of the folder, in loading order,
// then the built-in socket provider under its configured name.
#include <string>
#include <vector>

#include "console/live/PluginLibraryFiles.h"
#include "net/NetworkProviderEntry.h"

class ITextLogger;

struct SNetworkConnectionsProviderLibrary : SPluginLibraryFile {
    static constexpr const wchar_t* kExtension = kNetworkProviderExtension;
    static constexpr const char* kScanTraceTag = "NCPL::SF";

    // Never null in a listed record.
    PFNGetNetworkConnectionsProvider pfnGetProvider = nullptr;

    int Load(const std::wstring& folder, const std::wstring& fileName);
    void Unload() { FreeModule(); }
    // The built-in entry has neither path nor module.
    bool IsBuiltIn() const { return hModule == nullptr && path.empty(); }
};

class CNetworkConnectionsProviderLibraries : public CPluginLibraryList<SNetworkConnectionsProviderLibrary> {
public:
    using CPluginLibraryList::CPluginLibraryList;
    // Appends the built-in entry once.
    void AddSocketsProvider(PFNGetNetworkConnectionsProvider pfnGetProvider = &GetSocketConnectionsProvider);

    // The provider of the record with the stored name, else of the first
    // record; a library that gives none is logged at level 3 and the
    // built-in provider serves instead. The provider gets the logger. Null
    // when none can serve.
    INetworkConnectionsProvider* ChooseProvider(const std::wstring& storedName, ITextLogger* pLogger) const;
};
