#pragma once
// Point tests against the fences of a list, built for one run of tests and
// then dropped: it does not follow later changes of the list.
#include <cstdint>
#include <vector>

class CGeoFencesList;

class CFenceHitTestIndex {
public:
    // One entry per fence, in list order; replaces what the index held.
    void Build(const CGeoFencesList& list);

    int32_t GetCount() const { return static_cast<int32_t>(m_entries.size()); }
    // Entry i exists and has at least 3 points.
    bool IsPolygon(int32_t i) const;
    // False when entry i does not exist or is no polygon. Points on an edge
    // are inside.
    bool Contains(int32_t i, double dLatitude, double dLongitude) const;

private:
    struct SPoint {
        double x;  // longitude - mean longitude
        double y;  // latitude - mean latitude
    };
    struct SEntry {
        double dMeanLatitude = 0.0;
        double dMeanLongitude = 0.0;
        std::vector<SPoint> points;  // empty below 3 vertices
    };

    static bool PolygonContains(const SEntry& entry, double dLatitude, double dLongitude);

    std::vector<SEntry> m_entries;
};
