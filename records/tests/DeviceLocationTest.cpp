/*
 * Checks the device location record: its empty state, the distance and azimuth between two
 * records, the text that names its sources, and the bit values of its flags. The geometry cases
 * fix a flat-earth model in which one degree of latitude is 111120 units long and azimuths are
 * radians from north, positive to the east. PositionAt supplies records that have coordinates and
 * nothing else set. The text cases rely on the bit layout that the last test pins down.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "records/history/DeviceLocation.h"

namespace {

// Leaves Flags at 0, so the position is not marked valid. The distance functions measure from it
// all the same.
SDeviceLocation PositionAt(double latitude, double longitude)
{
    SDeviceLocation location;
    location.Latitude = latitude;
    location.Longitude = longitude;
    return location;
}

constexpr double kPi = 3.141592653589793;

} // namespace

TEST(DeviceLocation, ConstructionGivesTheEmptyRecord)
{
    const SDeviceLocation location;
    EXPECT_EQ(location.DeviceID, 0);
    EXPECT_EQ(location.Flags, 0u);
    EXPECT_EQ(location.Satellites, 0);
    EXPECT_EQ(location.GlobalTime, 0u);
    EXPECT_EQ(location.Latitude, 0.0);
    // Unlike the other fields checked here, the index does not start at zero or null, so 0 remains
    // usable as a real index.
    EXPECT_EQ(location.Index, -1);
    EXPECT_EQ(location.Label, nullptr);
}

TEST(DeviceLocation, DistanceAndAzimuthOnTheFlatEarth)
{
    struct SCase {
        double lat1, lon1, lat2, lon2, distance, azimuth;
    };
    // East-west distance shrinks with the cosine of the latitude: one degree at latitude 60 is
    // 111120 * 0.5 = 55560. The longitude difference is wrapped first: 179.9 to -179.9 is -359.8,
    // which becomes 0.2 to the east, and 10 to 370.5 is 360.5, which becomes 0.5. A difference of
    // exactly 180 counts as east, and equal points give azimuth 0.
    const SCase cases[] = {
        {10.0, 20.0, 10.0, 20.0, 0.0, 0.0},
        {0.0, 0.0, 1.0, 0.0, 111120.0, 0.0},
        {0.0, 0.0, 0.0, 1.0, 111120.0, kPi / 2},
        {0.0, 0.0, 0.0, -1.0, 111120.0, -kPi / 2},
        {60.0, 0.0, 60.0, 1.0, 111120.0 * std::cos(60.0 * kPi / 180.0), kPi / 2},
        // The short way round across the 180th meridian.
        {0.0, 179.9, 0.0, -179.9, 0.2 * 111120.0, kPi / 2},
        {0.0, -179.9, 0.0, 179.9, 0.2 * 111120.0, -kPi / 2},
        {0.0, 0.0, 0.0, 180.0, 180.0 * 111120.0, kPi / 2},
        {0.0, 10.0, 0.0, 370.5, 0.5 * 111120.0, kPi / 2},
    };
    for (const SCase& c : cases) {
        const SDeviceLocation from = PositionAt(c.lat1, c.lon1);
        const SDeviceLocation to = PositionAt(c.lat2, c.lon2);
        // No case expects -1 for either result, so an output that was never written fails the
        // checks.
        double distance = -1.0;
        double azimuth = -1.0;
        ComputeDistanceAndAzimuth(&from, &to, &distance, &azimuth);
        EXPECT_NEAR(distance, c.distance, 1e-6) << c.lat1 << "," << c.lon1 << " -> " << c.lat2 << "," << c.lon2;
        EXPECT_NEAR(azimuth, c.azimuth, 1e-9) << c.lat1 << "," << c.lon1 << " -> " << c.lat2 << "," << c.lon2;
        // Compared without a tolerance, so both functions must arrive at exactly the same number.
        EXPECT_EQ(DistanceBetweenLocations(&from, &to), distance);
    }
}

TEST(DeviceLocation, SouthIsPiEitherSign)
{
    const SDeviceLocation from = PositionAt(1.0, 0.0);
    const SDeviceLocation to = PositionAt(0.0, 0.0);
    double distance = 0.0;
    double azimuth = 0.0;
    ComputeDistanceAndAzimuth(&from, &to, &distance, &azimuth);
    EXPECT_NEAR(distance, 111120.0, 1e-6);
    // Due south is both pi and -pi, so only the size of the angle is checked.
    EXPECT_NEAR(std::fabs(azimuth), kPi, 1e-12);
}

TEST(DeviceLocation, FlagsAreNotConsulted)
{
    SDeviceLocation a = PositionAt(0.0, 0.0);
    SDeviceLocation b;  // no position bit: measures from 0, 0 all the same
    b.Latitude = 0.5;
    a.Flags = SDeviceLocation::PositionValid;
    // Half a degree of latitude is 0.5 * 111120 = 55560.
    EXPECT_NEAR(DistanceBetweenLocations(&a, &b), 55560.0, 1e-6);
}

TEST(DeviceLocation, SourceTextListsTheSetSourcesInOrder)
{
    // The low five bits, 0x1F, hold no source and give empty text, while 0xFF adds the three
    // source bits. Names follow a fixed order and the separator stands only between them, so a
    // lone source has no comma.
    struct SCase {
        uint32_t dwFlags;
        const wchar_t* wszText;
    } cases[] = {
        {0, L""},
        {0x1F, L""},
        {SDeviceLocation::SourceGPS, L"GPS"},
        {SDeviceLocation::SourceGLONASS, L"GLONASS"},
        {SDeviceLocation::SourceSensors | SDeviceLocation::PositionValid, L"Sensors"},
        {SDeviceLocation::SourceGPS | SDeviceLocation::SourceGLONASS, L"GPS, GLONASS"},
        {SDeviceLocation::SourceGPS | SDeviceLocation::SourceSensors, L"GPS, Sensors"},
        {0xFF, L"GPS, GLONASS, Sensors"},
        {SDeviceLocation::FirstLocation, L""},
        {SDeviceLocation::FirstLocation | SDeviceLocation::SourceGLONASS | SDeviceLocation::SourceSensors,
         L"GLONASS, Sensors"},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(LocationSourceText(c.dwFlags), c.wszText) << c.dwFlags;
}

TEST(DeviceLocation, FlagBitsHaveTheirValues)
{
    // The position in this list is the expected bit number, from HeightValid at 1 to FirstLocation
    // at 256. A flag put in the wrong place here fails the test.
    const uint32_t bits[] = {
        SDeviceLocation::HeightValid,     SDeviceLocation::SatellitesValid, SDeviceLocation::TimeStampValid,
        SDeviceLocation::PositionValid,   SDeviceLocation::GlobalTimeValid, SDeviceLocation::SourceGPS,
        SDeviceLocation::SourceGLONASS,   SDeviceLocation::SourceSensors,   SDeviceLocation::FirstLocation,
    };
    for (size_t i = 0; i < sizeof(bits) / sizeof(bits[0]); ++i)
        EXPECT_EQ(bits[i], 1u << i) << i;
}
