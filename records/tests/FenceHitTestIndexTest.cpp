/*
 * Checks an index that tells whether a point lies inside a fence, first with points chosen by
 * hand, then against the Python library shapely. The fixed cases cover borders, corners, rays that
 * meet vertices, shapes that are no polygon and indexes out of range. The comparison builds random
 * polygons from a fixed seed, sends them to Python as a script and reads the answers back in the
 * same order. A fence is addressed by its position in the list passed to Build.
 */
#include "records/device/FenceHitTestIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "records/device/GeoFencesList.h"
#include "testing/RunTool.h"

namespace {

// (latitude, longitude) corners.
CGeoFencesList ListOf(std::initializer_list<std::vector<SGeoFenceVertex>> polygons)
{
    CGeoFencesList list;
    // The order of the arguments becomes the fence index. Polygons are added as they are, even
    // with too few corners.
    for (const auto& polygon : polygons) {
        SGeoFence fence;
        fence.Boundary = polygon;
        list.Add(fence);
    }
    return list;
}

// The first corner is not repeated at the end; the edge from the last corner back to it is
// implied.
const std::vector<SGeoFenceVertex> kUnitSquare = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};

TEST(FenceHitTestIndexTest, UnitSquare)
{
    CFenceHitTestIndex index;
    index.Build(ListOf({kUnitSquare}));
    // Points on an edge or a corner count as inside. (0, -1), (0, 2) and (1, -1) lie on the
    // extension of an edge, beyond its ends, and must stay outside.
    const struct {
        double dLatitude, dLongitude;
        bool bInside;
    } cases[] = {
        {0.5, 0.5, true},   {1.5, 0.5, false}, {0.5, 1.5, false}, {-0.5, 0.5, false}, {0.5, -0.5, false},
        {0.5, 1, true},     {0.5, 0, true},    {0, 0.5, true},    {1, 0.5, true},      {0, 0, true},
        {1, 1, true},       {0, -1, false},    {0, 2, false},     {1, -1, false},      {0.999, 0.001, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(index.Contains(0, c.dLatitude, c.dLongitude), c.bInside) << c.dLatitude << ", " << c.dLongitude;
}

TEST(FenceHitTestIndexTest, RayThroughVertices)
{
    // As (x = longitude, y = latitude): a diamond, and a square with a notch
    // from the top down to (2, 2); both have exact centroids, so the ray
    // meets the vertices exactly.
    const std::vector<SGeoFenceVertex> diamond = {{0, 1}, {1, 2}, {2, 1}, {1, 0}};
    const std::vector<SGeoFenceVertex> notched = {{0, 0}, {0, 4}, {4, 4}, {2, 2}, {4, 0}};
    CFenceHitTestIndex index;
    index.Build(ListOf({diamond, notched}));
    // A ray through a corner meets two edges at once, and a wrong count there would flip the
    // answer. From (1, -0.5) it meets two corners of the diamond and the point is still outside.
    const struct {
        int32_t iFence;
        double dLatitude, dLongitude;
        bool bInside;
    } cases[] = {
        {0, 1, 0.5, true},     // passes the east corner
        {0, 1, -0.5, false},   // passes the west and east corners
        {0, 1, 1, true},
        {1, 2, 1, true},       // touches the notch's tip from below
        {1, 2, -1, false},
        {1, 3, 2, false},      // inside the notch
        {1, 3, 1, true},
        {1, 0, 1, true},       // on the bottom edge
        {1, 2, 2, true},       // the tip itself
    };
    for (const auto& c : cases)
        EXPECT_EQ(index.Contains(c.iFence, c.dLatitude, c.dLongitude), c.bInside)
            << c.iFence << ": " << c.dLatitude << ", " << c.dLongitude;
}

TEST(FenceHitTestIndexTest, DegenerateFencesAndIndexes)
{
    CFenceHitTestIndex index;
    // Two corners or none make no polygon, yet each such fence keeps its place, so the square
    // stays at index 2.
    index.Build(ListOf({{{0, 0}, {1, 1}}, {}, kUnitSquare}));
    EXPECT_EQ(index.GetCount(), 3);
    EXPECT_FALSE(index.IsPolygon(0));
    EXPECT_FALSE(index.IsPolygon(1));
    EXPECT_TRUE(index.IsPolygon(2));
    EXPECT_FALSE(index.IsPolygon(-1));
    EXPECT_FALSE(index.IsPolygon(3));
    // These points lie on the line between the two corners of fence 0, and even they are not
    // inside.
    for (const double d : {0.0, 0.5, 1.0}) {
        EXPECT_FALSE(index.Contains(0, d, d));
        EXPECT_FALSE(index.Contains(1, d, d));
    }
    EXPECT_FALSE(index.Contains(-1, 0.5, 0.5));
    EXPECT_FALSE(index.Contains(3, 0.5, 0.5));
    EXPECT_TRUE(index.Contains(2, 0.5, 0.5));
    // Building again replaces the entries; NaN never counts as inside.
    index.Build(ListOf({kUnitSquare}));
    EXPECT_EQ(index.GetCount(), 1);
    EXPECT_FALSE(index.Contains(0, std::nan(""), 0.5));
}

// Random star-shaped polygons around a random centre: vertices at sorted
// angles with random radii, so the polygon is simple.
struct SCase {
    std::vector<SGeoFenceVertex> polygon;
    std::vector<SGeoFenceVertex> points;
};

std::vector<SCase> StarShapedCases(uint32_t seed, int count)
{
    // A fixed seed gives the same cases on each run. The order of the draws matters: one more draw
    // changes everything after it.
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<SCase> cases;
    for (int c = 0; c < count; ++c) {
        SCase one;
        const double dLatitude = -60 + 120 * unit(random);
        const double dLongitude = -170 + 340 * unit(random);
        // The size stays near 2 degrees at most, so with these centres no polygon reaches a pole
        // or the 180 degree meridian.
        const double dSize = 0.001 + 2 * unit(random);
        // The draw is below 1, so this gives 3 to 16 corners.
        const int n = 3 + static_cast<int>(unit(random) * 14);
        std::vector<double> angles;
        for (int i = 0; i < n; ++i)
            angles.push_back(2 * std::numbers::pi * unit(random));
        std::sort(angles.begin(), angles.end());
        for (const double angle : angles) {
            // Between a fifth and the whole of the size: corners stay off the centre, and the
            // uneven radii allow dents.
            const double r = dSize * (0.2 + 0.8 * unit(random));
            one.polygon.push_back({dLatitude + r * std::sin(angle), dLongitude + r * std::cos(angle)});
        }
        // The points spread over a square that encloses the polygon, so some fall inside and some
        // outside.
        for (int i = 0; i < 40; ++i)
            one.points.push_back({dLatitude + dSize * (2 * unit(random) - 1), dLongitude + dSize * (2 * unit(random) - 1)});
        cases.push_back(std::move(one));
    }
    return cases;
}

// One line per point: "1" or "0" for containment, then its distance from
// the boundary, in degrees.
std::string ShapelyScript(const std::vector<SCase>& cases)
{
    std::ostringstream script;
    // Seventeen significant digits bring a double through text unchanged, so both sides judge the
    // same coordinates.
    script.precision(17);
    script << "from shapely.geometry import Polygon, Point\ncases = [\n";
    for (const SCase& c : cases) {
        script << "([";
        // shapely expects x before y, so longitude goes first.
        for (const SGeoFenceVertex& v : c.polygon)
            script << "(" << v.Longitude << "," << v.Latitude << "),";
        script << "],[";
        for (const SGeoFenceVertex& p : c.points)
            script << "(" << p.Longitude << "," << p.Latitude << "),";
        script << "]),\n";
    }
    // Answers carry no label; their order alone ties them to their points. shapely does not count
    // a boundary point as contained while the index does, so the distance is printed for the test
    // to leave such points out.
    script << "]\n"
              "for polygon, points in cases:\n"
              "    shape = Polygon(polygon)\n"
              "    for x, y in points:\n"
              "        point = Point(x, y)\n"
              "        print(1 if shape.contains(point) else 0, repr(shape.exterior.distance(point)))\n";
    return script.str();
}

TEST(Interop_shapely, StarShapedPolygonsAgree)
{
    const char* kPython = "/usr/bin/python3";
    const bool bHasShapely = access(kPython, X_OK) == 0 &&
                             RunTool(std::string(kPython) + " -c 'import shapely' 2>&1", "").exitCode == 0;
    if (!bHasShapely) {
        // In CI a missing tool is a failure, so the comparison cannot silently drop out there;
        // elsewhere the test is skipped.
        if (std::getenv("CI") != nullptr)
            FAIL() << "/usr/bin/python3 with shapely is not installed";
        GTEST_SKIP() << "/usr/bin/python3 with shapely is not installed; test skipped";
    }
    const std::vector<SCase> cases = StarShapedCases(20261216, 150);
    // Error output is joined to the normal output, so a Python error appears in the message of the
    // assertion below.
    const SToolResult result = RunTool(std::string(kPython) + " - 2>&1", ShapelyScript(cases));
    ASSERT_EQ(result.exitCode, 0) << result.output;

    CGeoFencesList list;
    for (const SCase& c : cases) {
        SGeoFence fence;
        fence.Boundary = c.polygon;
        list.Add(fence);
    }
    CFenceHitTestIndex index;
    index.Build(list);

    std::istringstream lines(result.output);
    int compared = 0;
    int inside = 0;
    for (size_t f = 0; f < cases.size(); ++f) {
        for (const SGeoFenceVertex& point : cases[f].points) {
            int expected = -1;
            double distance = 0;
            ASSERT_TRUE(lines >> expected >> distance) << "short output:\n" << result.output.substr(0, 500);
            // Checked only after the line has been read, or later answers would be matched to the
            // wrong points.
            if (distance < 1e-9)
                continue;  // too near the boundary for a fair comparison
            ++compared;
            inside += expected;
            EXPECT_EQ(index.Contains(static_cast<int32_t>(f), point.Latitude, point.Longitude), expected == 1)
                << "fence " << f << " point " << point.Latitude << ", " << point.Longitude;
        }
    }
    // Both sides must be well represented for the comparison to mean much.
    EXPECT_GT(inside, compared / 10);
    // If all 6000 points were compared, between 601 and 5399 of them would have to be inside.
    EXPECT_LT(inside, compared * 9 / 10);
}

} // namespace
