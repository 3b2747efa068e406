#pragma once
// What the channels, streams, recorders and agents ask of the relay core
// about devices: their records, commands and packets to them, and the
// monitor-event handlers. Called without the relay core's locks.
#include <cstdint>

#include "messaging/RelayPacketServices.h"
#include "records/device/DeviceStatusSource.h"
#include "records/device/HasLastDeviceStatus.h"

class CCaptureDeviceConfiguration;
class CCaptureDeviceRules;
class CCaptureDeviceStatus;
class CCaptureDeviceStatusExtension;
class CGeoFencesList;
class CMemBlockPtr;
class IMonitorHandler;
struct SBinaryPacketFields;
struct SCaptureDeviceCommand;
struct SDeviceLocation;
struct SMediaPacket;
struct SMediaStreamKey;
struct SMonitorMessage;

class IRelayDeviceServices : public virtual IRelayPacketServices,
                             public IHasLastDeviceStatus,
                             public IDeviceStatusSource {
public:
    // Copies of the records of a local or connected device; false when the
    // relay core has no such device.
    virtual bool GetDeviceConfiguration(int32_t iDeviceID, CCaptureDeviceConfiguration& configuration) = 0;
    virtual bool GetDeviceRules(int32_t iDeviceID, CCaptureDeviceRules& rules) = 0;
    virtual bool GetDeviceStatusExtension(int32_t iDeviceID, CCaptureDeviceStatusExtension& extension) = 0;
    virtual bool GetDeviceGeoFences(int32_t iDeviceID, CGeoFencesList& fences) = 0;
    // The last known location; false when none.
    virtual bool GetDeviceLocation(int32_t iDeviceID, SDeviceLocation& location) = 0;
    // A device handler inside the program serves the device.
    virtual bool IsLocalDevice(int32_t iDeviceID) = 0;
    // Local or connected.
    virtual bool IsKnownDevice(int32_t iDeviceID) = 0;

    // A capture-device command to its device.
    virtual bool SendDeviceCommand(const SCaptureDeviceCommand& command) = 0;
    virtual bool SendDeviceCommandWithOption(const SCaptureDeviceCommand& command, int iOption) = 0;
    // The packet is the callee's whatever the result.
    virtual bool SendPacketToDevice(SBinaryPacketFields* pPacket) = 0;
    // A filled data packet to the device of the record; the packet is the
    // callee's whatever the result.
    virtual bool SendDataToDevice(const SMediaPacket& record, SBinaryPacketFields* pPacket) = 0;

    // Appends a monitor-event handler (with a reference) and gives it its
    // monitor id, which is returned.
    virtual int AddMonitorHandler(IMonitorHandler* pHandler) = 0;
    // Delivers a monitor message along its monitors chain.
    virtual bool DistributeMonitorMessage(const SMonitorMessage& message, int iRoute) = 0;

    // Copies the stream's codec header (iHeader 0 broadcast, 1 recording)
    // into the block; its length, below 1 when there is none. bReported
    // remembers which of the missing/found warnings was logged last.
    virtual int GetGuestCodecHeader(const SMediaStreamKey& key, int iHeader, CMemBlockPtr& header,
                                    bool& bReported) = 0;
};
