/*
 * Finds the provider factory a plug-in module exports, and answers null for a null module handle.
 */
#include "net/NetworkProviderEntry.h"

#include "platform/PlatformSystemInfo.h"

PFNGetNetworkConnectionsProvider FindNetworkConnectionsProviderEntry(void* pModule)
{
    if (pModule == nullptr)
        return nullptr;
    return reinterpret_cast<PFNGetNetworkConnectionsProvider>(
        PlatformGetProcAddress(pModule, kNetworkConnectionsProviderExport));
}
