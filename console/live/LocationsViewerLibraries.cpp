/*
 * Loads one map viewer plug-in: the CreateGlobalLocationsViewer export is required, while
 * GetLibraryName, Init and GetMapName are used only if present.
 */
#include "console/live/LocationsViewerLibraries.h"

int SLocationsViewerLibrary::Load(const std::wstring& folder, const std::wstring& fileName)
{
    void* pEntry = nullptr;
    const int iResult = LoadRequiring(folder, fileName, "CreateGlobalLocationsViewer", &pEntry);
    if (iResult != kPluginLoaded)
        return iResult;
    pfnCreateViewer = reinterpret_cast<PFNCreateGlobalLocationsViewer>(pEntry);
    if (auto pfnName = reinterpret_cast<PFNGetLocationsViewerLibraryName>(Export("GetLibraryName")))
        TakeLibraryName(pfnName());
    if (auto pfnInit = reinterpret_cast<PFNLocationsViewerInit>(Export("Init")))
        pfnInit();
    if (auto pfnMapName = reinterpret_cast<PFNGetMapName>(Export("GetMapName"))) {
        // Map indices run from 0 until the plug-in answers null; a plug-in with two maps is asked
        // for 0, 1 and 2.
        for (uint32_t i = 0;; ++i) {
            const wchar_t* wszMap = pfnMapName(i);
            if (wszMap == nullptr)
                break;
            mapNames.emplace_back(wszMap);
        }
    }
    return kPluginLoaded;
}
