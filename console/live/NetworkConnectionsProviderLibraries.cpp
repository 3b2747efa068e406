/*
 * Loads provider plug-ins and picks the one the console uses, with the built-in sockets provider
 * as a record in the same list. AddSocketsProvider has to run after the plug-ins are listed for
 * its entry to come last, and before ChooseProvider, which searches the list for it as the
 * fallback.
 */
#include "console/live/NetworkConnectionsProviderLibraries.h"

#include "core/TraceScope.h"
#include "core/log/LogLevel.h"
#include "core/log/TextLogger.h"
#include "core/text/UTF8.h"

int SNetworkConnectionsProviderLibrary::Load(const std::wstring& folder, const std::wstring& fileName)
{
    void* pEntry = nullptr;
    const int iResult = LoadRequiring(folder, fileName, kNetworkConnectionsProviderExport, &pEntry);
    pfnGetProvider = reinterpret_cast<PFNGetNetworkConnectionsProvider>(pEntry);
    return iResult;
}

void CNetworkConnectionsProviderLibraries::AddSocketsProvider(PFNGetNetworkConnectionsProvider pfnGetProvider)
{
    for (const SNetworkConnectionsProviderLibrary& library : m_libraries)
        if (library.IsBuiltIn())
            return;
    SNetworkConnectionsProviderLibrary library;
    library.name = kBuiltInProviderName;
    library.pfnGetProvider = pfnGetProvider;
    m_libraries.push_back(library);
}

INetworkConnectionsProvider* CNetworkConnectionsProviderLibraries::ChooseProvider(const std::wstring& storedName,
                                                                                  ITextLogger* pLogger) const
{
    CTraceScope trace("NCPL::CP");
    int iIndex = FindByName(storedName);
    // An unknown name takes record 0, which is the built-in entry when no plug-in was listed.
    if (iIndex < 0)
        iIndex = 0;
    const SNetworkConnectionsProviderLibrary* pChosen = Get(iIndex);
    if (pChosen == nullptr)
        return nullptr;
    INetworkConnectionsProvider* pProvider = pChosen->pfnGetProvider();
    // Only a plug-in that gives nothing leads to the fallback; a built-in entry that returned null
    // isn't asked twice. Without a built-in record the result stays null.
    if (pProvider == nullptr && !pChosen->IsBuiltIn()) {
        if (IsLogLevelEnabled(pLogger, LOG_LEVEL_ERROR))
            pLogger->LogFormat(LOG_LEVEL_ERROR, "Network provider library %s gave no provider; using %s",
                               MakeUTF8String(pChosen->path).c_str(), MakeUTF8String(kBuiltInProviderName).c_str());
        for (const SNetworkConnectionsProviderLibrary& library : m_libraries)
            if (library.IsBuiltIn())
                pProvider = library.pfnGetProvider();
    }
    if (pProvider != nullptr)
        pProvider->SetLogger(pLogger);
    return pProvider;
}
