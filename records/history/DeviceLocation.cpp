/*
 * Computes distance and direction between two positions and names the sources of a fix.
 * DistanceBetweenLocations is the distance half of ComputeDistanceAndAzimuth.
 */
#include "records/history/DeviceLocation.h"

#include <cmath>

namespace {

constexpr double kMetresPerDegree = 111120.0;
constexpr double kPi = 3.141592653589793;

// Into (-180, 180].
double NormalizedLongitudeDifference(double difference)
{
    // fmod keeps the sign of its argument, so both ends need a correction: from 179 to -179 the
    // difference is -358, which becomes 2 degrees.
    double d = std::fmod(difference, 360.0);
    if (d > 180.0)
        d -= 360.0;
    else if (d <= -180.0)
        d += 360.0;
    return d;
}

} // namespace

void ComputeDistanceAndAzimuth(const SDeviceLocation* from, const SDeviceLocation* to, double* distance,
                               double* azimuth)
{
    const double dNorth = (to->Latitude - from->Latitude) * kMetresPerDegree;
    const double meanLatitude = (from->Latitude + to->Latitude) * 0.5 * kPi / 180.0;
    // A degree of longitude shrinks with the cosine of the latitude: at 60 degrees it counts as
    // 55560 m.
    const double dEast =
        NormalizedLongitudeDifference(to->Longitude - from->Longitude) * kMetresPerDegree * std::cos(meanLatitude);
    if (distance != nullptr)
        *distance = std::sqrt(dEast * dEast + dNorth * dNorth);
    // East comes first, which puts zero at north and makes angles grow clockwise: due east gives
    // pi/2. Equal positions give 0.
    if (azimuth != nullptr)
        *azimuth = std::atan2(dEast, dNorth);
}

double DistanceBetweenLocations(const SDeviceLocation* a, const SDeviceLocation* b)
{
    double distance = 0.0;
    ComputeDistanceAndAzimuth(a, b, &distance, nullptr);
    return distance;
}

std::wstring LocationSourceText(uint32_t dwFlags)
{
    static constexpr struct {
        uint32_t dwBit;
        const wchar_t* wszName;
    } kSources[] = {
        {SDeviceLocation::SourceGPS, L"GPS"},
        {SDeviceLocation::SourceGLONASS, L"GLONASS"},
        {SDeviceLocation::SourceSensors, L"Sensors"},
    };
    std::wstring text;
    if (dwFlags < SDeviceLocation::SourceGPS)
        return text;
    for (const auto& source : kSources) {
        if ((dwFlags & source.dwBit) == 0)
            continue;
        if (!text.empty())
            text += L", ";
        text += source.wszName;
    }
    return text;
}
