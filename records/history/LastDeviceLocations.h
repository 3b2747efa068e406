#pragma once
// The five most recent locations of every device that reported one since
// the relay core started: the windows read a device's last location here,
// the map pages its speed, and the web server the locations summary.
#include <cstdint>
#include <map>
#include <memory>

#include "core/MutualExclusion.h"
#include "core/xml/XMLElement.h"
#include "records/history/DeviceLocation.h"

class CAccessPermissionTables;
class IMessagingConnectionContext;
class IDeviceStatusSource;

constexpr int32_t kDeviceLocationRingSlots = 5;

struct SDeviceLocationRing {
    int32_t last = -1;    // slot of the newest location
    int32_t oldest = -1;  // slot of the oldest location still held
    int32_t count = 0;    // locations ever added (stops at its maximum)
    SDeviceLocation slots[kDeviceLocationRingSlots];

    void Add(const SDeviceLocation& location);
    // The newest location, with the first-location flag when it is the
    // only one ever added; false while empty.
    bool GetNewest(SDeviceLocation& location) const;
    // km/h between the newest location and the oldest one held that is at
    // most 4 s older; false when there is none or no time lies between.
    bool GetSpeed(double& speed) const;
};

class CDeviceLocationsMap {
public:
    CDeviceLocationsMap() = default;
    ~CDeviceLocationsMap();
    CDeviceLocationsMap(const CDeviceLocationsMap&) = delete;
    CDeviceLocationsMap& operator=(const CDeviceLocationsMap&) = delete;

    // Stores the location under its DeviceID; bNew tells that the device
    // was not in the map before.
    void SetDeviceLocation(const SDeviceLocation& location, bool& bNew);
    bool GetDeviceLocation(int32_t iDeviceID, SDeviceLocation& location);
    bool GetDeviceSpeed(int32_t iDeviceID, double& speed);
    // Appends cvn:LocationsSummary under the parent: the newest location of
    // every device the client may see at Passive level or above (through
    // the connection when given, else the tables' default for the device)
    // and that the relay core has a status record for.
    void WriteLocationsSummary(IDeviceStatusSource* pRelayCore, IMessagingConnectionContext* pContext,
                               const CAccessPermissionTables& accessTables, CXMLElement& parent);
    void RemoveDevice(int32_t iDeviceID);
    void Clear();

private:
    CMutualExclusion m_lock;
    std::map<int32_t, std::unique_ptr<SDeviceLocationRing>> m_rings;
};
