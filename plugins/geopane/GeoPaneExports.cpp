// The four exports of geopane.gpv. Everything else in the module is
// hidden, so copies of it never bind each other's symbols.
#include <cstdint>
#include <new>

#include "core/AutoDeleteObject.h"
#include "plugins/geopane/MapTable.h"
#include "plugins/geopane/WebBrowserLocationsViewer.h"

#define GEOPANE_EXPORT extern "C" __attribute__((visibility("default")))

GEOPANE_EXPORT IGlobalLocationsViewer* CreateGlobalLocationsViewer()
{
    try {
        return new AutoDeleteThreadObjectImpl<CWebBrowserLocationsViewer>();
    } catch (...) {
        return nullptr;
    }
}

GEOPANE_EXPORT const wchar_t* GetLibraryName()
{
    return L"GeoPane";
}

// The layer needs no per-thread set-up for its browser host; the host still
// calls this first, on its GUI thread.
GEOPANE_EXPORT int Init()
{
    return 0;
}

GEOPANE_EXPORT const wchar_t* GetMapName(uint32_t nMapIndex)
{
    const SGeoPaneMap* pMap = FindGeoPaneMap(nMapIndex);
    return pMap != nullptr ? pMap->wszName : nullptr;
}
