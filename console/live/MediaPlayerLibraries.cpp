/*
 * Loads one player plug-in and makes players from it. The player factory is the one export Load
 * insists on; without the others the record keeps its defaults. CreatePlayer then either calls the
 * factory in the shared module or gives each player a private copy of the library.
 */
#include "console/live/MediaPlayerLibraries.h"

#include "console/live/LibraryAttachedMediaStreamPlayer.h"
#include "core/AutoDeleteObject.h"
#include "core/TraceScope.h"

int SMediaPlayerLibrary::Load(const std::wstring& folder, const std::wstring& fileName)
{
    void* pEntry = nullptr;
    const int iResult = LoadRequiring(folder, fileName, "CreateMediaStreamPlayer", &pEntry);
    if (iResult != kPluginLoaded)
        return iResult;
    pfnCreatePlayer = reinterpret_cast<PFN_CreateMediaStreamPlayer>(pEntry);
    pfnCreateAudioDecoder = reinterpret_cast<PFN_CreateAudioDecoder>(Export("CreateAudioDecoder"));
    if (auto pfnName = reinterpret_cast<PFN_GetLibraryName>(Export("GetLibraryName")))
        TakeLibraryName(pfnName());
    if (auto pfnInit = reinterpret_cast<PFN_Init>(Export("Init")))
        pfnInit();
    auto pfnMultiple =
        reinterpret_cast<PFN_SupportsSingleModuleMultiplePlayers>(Export("SupportsSingleModuleMultiplePlayers"));
    // A library without this export counts as hosting several players, so CreatePlayer calls its
    // factory directly.
    bSupportsMultiplePlayers = pfnMultiple == nullptr || pfnMultiple();
    return kPluginLoaded;
}

IMediaStreamPlayer* SMediaPlayerLibrary::CreatePlayer() const
{
    CTraceScope trace("MPL::CP");
    if (bSupportsMultiplePlayers)
        return pfnCreatePlayer != nullptr ? pfnCreatePlayer() : nullptr;
    auto* pPlayer = new AutoDeleteThreadObjectImpl<CLibraryAttachedMediaStreamPlayer>();
    if (pPlayer->AttachToPrivateCopy(path))
        return pPlayer;
    // The player nobody received is disposed of through its own reference counting, not a plain
    // delete.
    pPlayer->AddRef();
    pPlayer->Release();
    return nullptr;
}
