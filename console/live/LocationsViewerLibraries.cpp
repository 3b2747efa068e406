#include "console/live/LocationsViewerLibraries.h"

#include "core/TraceScope.h"

int SLocationsViewerLibrary::Load(const std::wstring& folder, const std::wstring& fileName)
{
    if (LoadModule(folder, fileName) != kPluginLoaded)
        return kPluginModuleNotLoaded;
    pfnCreateViewer = reinterpret_cast<PFNCreateGlobalLocationsViewer>(Export("CreateGlobalLocationsViewer"));
    if (pfnCreateViewer == nullptr) {
        FreeModule();
        return kPluginExportMissing;
    }
    if (auto pfnName = reinterpret_cast<PFNGetLocationsViewerLibraryName>(Export("GetLibraryName")))
        TakeLibraryName(pfnName());
    if (auto pfnInit = reinterpret_cast<PFNLocationsViewerInit>(Export("Init")))
        pfnInit();
    if (auto pfnMapName = reinterpret_cast<PFNGetMapName>(Export("GetMapName"))) {
        for (int i = 0;; ++i) {
            const wchar_t* wszMap = pfnMapName(i);
            if (wszMap == nullptr)
                break;
            mapNames.emplace_back(wszMap);
        }
    }
    return kPluginLoaded;
}


CLocationsViewerLibraries::CLocationsViewerLibraries() : CLocationsViewerLibraries(GetPluginFolder()) {}

CLocationsViewerLibraries::CLocationsViewerLibraries(const std::wstring& folder)
{
    ScanFolder(folder);
}

CLocationsViewerLibraries::~CLocationsViewerLibraries()
{
    UnloadAll();
}

int CLocationsViewerLibraries::ScanFolder(const std::wstring& folder)
{
    CTraceScope trace("LVL::SF");
    return LoadFolder(folder, kLocationsViewerExtension);
}
