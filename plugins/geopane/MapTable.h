#pragma once
// The maps GeoPane offers: the map index is the row number.
#include <cstdint>

struct SGeoPaneMap {
    int32_t nPageKind;
    const wchar_t* wszName;
    // Download completes the page's load gives in the control the table was
    // measured with; the fallback timer is armed there at the latest.
    int32_t nExpectedDownloads;
};

constexpr uint32_t kGeoPaneMapCount = 3;
extern const SGeoPaneMap kGeoPaneMaps[kGeoPaneMapCount];

// Null for an index past the table.
const SGeoPaneMap* FindGeoPaneMap(uint32_t nMapIndex);
// The HTML resource of a page kind; 0 for an unknown kind.
uint32_t GeoPanePageResource(int32_t nPageKind);
