#pragma once
// The one position record of a capture device, shared with the map-viewer
// plug-in by address (field order and widths are part of that interface),
// and the flat-earth distance that tracks, speeds and geofences use.
#include <cstdint>

enum : uint32_t {
    DEVICE_LOCATION_HEIGHT_VALID = 0x001,
    DEVICE_LOCATION_SATELLITES_VALID = 0x002,
    DEVICE_LOCATION_TIME_STAMP_VALID = 0x004,
    DEVICE_LOCATION_POSITION_VALID = 0x008,
    DEVICE_LOCATION_GLOBAL_TIME_VALID = 0x010,
    DEVICE_LOCATION_SOURCE_GPS = 0x020,
    DEVICE_LOCATION_SOURCE_GLONASS = 0x040,
    DEVICE_LOCATION_SOURCE_SENSORS = 0x080,
    DEVICE_LOCATION_FIRST_LOCATION = 0x100,
};

// GlobalTime below this is a time of day (seconds since midnight UTC).
constexpr uint32_t kGlobalTimeOfDayLimit = 86400;

struct SDeviceLocation {
    int32_t DeviceID = 0;
    uint32_t Flags = 0;
    int32_t Satellites = 0;
    uint32_t GlobalTime = 0;
    double Latitude = 0.0;
    double Longitude = 0.0;
    double Height = 0.0;
    // Microseconds since 1601-01-01 UTC; meaningful only with
    // DEVICE_LOCATION_TIME_STAMP_VALID, so it starts as 0 rather than unset.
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
