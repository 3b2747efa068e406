/*
 * Keeps the fixed list of maps, looked up by row and not by page kind: row 0 is kind 4, whose page
 * is resource 103.
 */
#include "plugins/geopane/MapTable.h"

const SGeoPaneMap kGeoPaneMaps[kGeoPaneMapCount] = {
    {4, L"Bing Maps", 4},
    {2, L"Google Maps/Earth", 2},
    {3, L"Open Street Map", 3},
};

const SGeoPaneMap* FindGeoPaneMap(uint32_t nMapIndex)
{
    return nMapIndex < kGeoPaneMapCount ? &kGeoPaneMaps[nMapIndex] : nullptr;
}

uint32_t GeoPanePageResource(int32_t nPageKind)
{
    switch (nPageKind) {
    case 2: return 102;
    case 3: return 101;
    case 4: return 103;
    default: return 0;
    }
}
