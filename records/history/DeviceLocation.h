#pragma once
// The one position record of a capture device, shared with the map-viewer
// plug-in by address (field order and widths are part of that interface),
// and the flat-earth distance that tracks, speeds and geofences use.
#include <cstdint>
#include <string>

// GlobalTime below this is a time of day (seconds since midnight UTC).
constexpr uint32_t kGlobalTimeOfDayLimit = 86400;

struct SDeviceLocation {
    // Flags bits: validity of the fields, then the sources of the fix.
    enum : uint32_t {
        HeightValid = 0x001,
        SatellitesValid = 0x002,
        TimeStampValid = 0x004,
        PositionValid = 0x008,
        GlobalTimeValid = 0x010,
        SourceGPS = 0x020,
        SourceGLONASS = 0x040,
        SourceSensors = 0x080,
        FirstLocation = 0x100,
    };

    int32_t DeviceID = 0;
    uint32_t Flags = 0;
    int32_t Satellites = 0;
    uint32_t GlobalTime = 0;
    double Latitude = 0.0;
    double Longitude = 0.0;
    double Height = 0.0;
    // Microseconds since 1601-01-01 UTC; meaningful only with
    // TimeStampValid, so it starts as 0 rather than unset.
    int64_t TimeStamp = 0;
    int32_t Index = -1;
    // Not owned; valid only during the call that receives the record.
    const wchar_t* Label = nullptr;
};

// Distance in metres and azimuth from `from` to `to` in radians clockwise
// from north (-pi to pi), on a flat earth of 111120 m per degree. Only the
// latitudes and longitudes are read. The longitude difference is taken the
// short way round, so points on either side of the 180th meridian are near.
void ComputeDistanceAndAzimuth(const SDeviceLocation* from, const SDeviceLocation* to, double* distance,
                               double* azimuth);
double DistanceBetweenLocations(const SDeviceLocation* a, const SDeviceLocation* b);

// The sources of the fix as displayed: "GPS", "GLONASS" and "Sensors", those
// set, in that order, joined by ", "; empty for flags below SourceGPS.
std::wstring LocationSourceText(uint32_t dwFlags);
