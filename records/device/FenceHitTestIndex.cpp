#include "records/device/FenceHitTestIndex.h"

#include <algorithm>
#include <utility>

#include "records/device/GeoFencesList.h"

namespace {

struct SVec {
    double x;
    double y;
};

// -1, 0 or 1 by the turn from a-b to b-c.
int Orientation(const SVec& a, const SVec& b, const SVec& c)
{
    const double d = (b.y - a.y) * (c.x - b.x) - (b.x - a.x) * (c.y - b.y);
    return d > 0 ? 1 : (d < 0 ? -1 : 0);
}

// Both coordinates of p between those of a and b, inclusive.
bool InBox(const SVec& p, const SVec& a, const SVec& b)
{
    return p.x >= std::min(a.x, b.x) && p.x <= std::max(a.x, b.x) && p.y >= std::min(a.y, b.y) &&
           p.y <= std::max(a.y, b.y);
}

bool SegmentsIntersect(const SVec& p1, const SVec& q1, const SVec& p2, const SVec& q2)
{
    const int o1 = Orientation(p1, q1, p2);
    const int o2 = Orientation(p1, q1, q2);
    const int o3 = Orientation(p2, q2, p1);
    const int o4 = Orientation(p2, q2, q1);
    if (o1 != o2 && o3 != o4)
        return true;
    return (o1 == 0 && InBox(p2, p1, q1)) || (o2 == 0 && InBox(q2, p1, q1)) || (o3 == 0 && InBox(p1, p2, q2)) ||
           (o4 == 0 && InBox(q1, p2, q2));
}

} // namespace

void CFenceHitTestIndex::Build(const CGeoFencesList& list)
{
    m_entries.clear();
    m_entries.reserve(list.GetFences().size());
    for (const SGeoFence& fence : list.GetFences()) {
        SEntry entry;
        const size_t n = fence.Boundary.size();
        if (n >= 3) {
            double dLatitudeSum = 0.0;
            double dLongitudeSum = 0.0;
            for (const SGeoFenceVertex& vertex : fence.Boundary) {
                dLatitudeSum += vertex.Latitude;
                dLongitudeSum += vertex.Longitude;
            }
            entry.dMeanLatitude = dLatitudeSum / static_cast<double>(n);
            entry.dMeanLongitude = dLongitudeSum / static_cast<double>(n);
            entry.points.reserve(n);
            for (const SGeoFenceVertex& vertex : fence.Boundary)
                entry.points.push_back({vertex.Longitude - entry.dMeanLongitude, vertex.Latitude - entry.dMeanLatitude});
        }
        m_entries.push_back(std::move(entry));
    }
}

bool CFenceHitTestIndex::IsPolygon(int32_t i) const
{
    return i >= 0 && i < GetCount() && m_entries[static_cast<size_t>(i)].points.size() >= 3;
}

bool CFenceHitTestIndex::Contains(int32_t i, double dLatitude, double dLongitude) const
{
    if (i < 0 || i >= GetCount())
        return false;
    return PolygonContains(m_entries[static_cast<size_t>(i)], dLatitude, dLongitude);
}

bool CFenceHitTestIndex::PolygonContains(const SEntry& entry, double dLatitude, double dLongitude)
{
    const std::vector<SPoint>& v = entry.points;
    const size_t n = v.size();
    if (n < 3)
        return false;
    const SVec p{dLongitude - entry.dMeanLongitude, dLatitude - entry.dMeanLatitude};
    // 1000 degrees east lies beyond any fence.
    const SVec r{1000.0, p.y};
    size_t crossings = 0;
    for (size_t i = 0; i < n; ++i) {
        const SVec a{v[i].x, v[i].y};
        const SVec b{v[(i + 1) % n].x, v[(i + 1) % n].y};
        if (!SegmentsIntersect(a, b, p, r))
            continue;
        const double cross = (b.x - p.x) * (p.y - a.y) - (p.x - a.x) * (b.y - p.y);
        if (cross == 0.0)
            return InBox(p, a, b);
        // Half-open rule: an edge counts only when it has one end above the
        // ray's line and the other on or below it, so a ray through a vertex
        // counts it once where the boundary crosses and not where it only
        // touches.
        if ((a.y > p.y) != (b.y > p.y))
            ++crossings;
    }
    return (crossings % 2) == 1;
}
