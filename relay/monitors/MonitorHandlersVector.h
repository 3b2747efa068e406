#pragma once
// The local monitor-event handlers of the relay core. A handler's index,
// counted from 1 in the order handlers were ever added, is its local
// monitor id. The list is copy-on-write: Add and Clear publish a new list
// under a small lock, and every delivery walks a counted snapshot without
// it, so handlers added at start-up may overlap the first events.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/MutualExclusion.h"
#include "records/console/AccessLevel.h"

class CCaptureDeviceConfiguration;
class CCaptureDeviceRules;
class CCaptureDeviceStatus;
class CCaptureDeviceStatusExtension;
class CRecordingsList;
class IHasCaptureDeviceInformation;
class IMonitorHandler;
struct SBinaryPacketFields;
struct SCaptureDeviceEvent;
struct SDeviceLocation;
struct SDeviceRecord;
struct SMeasurements;
struct SMediaPacket;
struct SMonitorMessage;
struct SPlaybackPacket;
struct SPlaybackStatus;
struct SVideoChannelSettingsRecord;

class CMonitorHandlersVector {
public:
    CMonitorHandlersVector() = default;
    ~CMonitorHandlersVector();
    CMonitorHandlersVector(const CMonitorHandlersVector&) = delete;
    CMonitorHandlersVector& operator=(const CMonitorHandlersVector&) = delete;

    // Appends the handler with a reference; the number of handlers ever
    // added, counting this one (its monitor id). Indexes are not reused
    // after a clear.
    int Add(IMonitorHandler* pHandler);
    // Drops every handler.
    void Clear();
    int GetCount();
    using Snapshot = std::shared_ptr<const std::vector<IMonitorHandler*>>;
    // The handlers at this moment; each stays counted while the snapshot
    // lives.
    Snapshot GetSnapshot();

    // Every handler, in index order.
    void DeviceConfig(const CCaptureDeviceConfiguration& configuration);
    void DeviceStatus(const CCaptureDeviceStatus& status);
    void DeviceRules(const CCaptureDeviceRules& rules);
    void StatusExtension(const CCaptureDeviceStatusExtension& extension);
    void StreamTestSuccess();
    void MediaPacket(const SMediaPacket& packet);
    void DeviceLocation(const SDeviceLocation& location);
    void DeviceEvent(const SCaptureDeviceEvent& event);
    void SignalQuality(int32_t iDeviceID, uint8_t bySignal);
    void GpsState(int32_t iDeviceID, int32_t iState);
    void BatteryState(const SMeasurements& battery);
    void MediaRecordingStatus(int32_t iNodeID, const CRecordingsList& status);
    void RecordingStatusChange(const CRecordingsList& status);
    void DeviceTimeValue(int32_t iDeviceID, int32_t iValue);
    void LinkQuality(const SDeviceRecord& report);
    void ErrorMessage(const std::wstring& text);
    void DeviceAccessLevel(int32_t iDeviceID, AccessLevel level);
    void LocalDeviceHandler(IHasCaptureDeviceInformation* pDevice);
    void LocationEntriesCleared(int32_t iDeviceID);
    void MotionDetection(const SVideoChannelSettingsRecord& record);
    void BinaryPacket(const SBinaryPacketFields& packet);
    void DeviceImageAddress(int32_t iDeviceID, const std::wstring& address);

    // Handler N alone when N is one of the list's positions (1 on), and 1;
    // otherwise every handler, and 0.
    int SendMonitorMessage(int32_t iMonitorID, const SMonitorMessage& message);
    // Handler N alone; false when N is not one of the list's positions.
    bool SendPlaybackPacket(const SPlaybackPacket& packet, int32_t iIndex);
    bool SendPlaybackStatus(const SPlaybackStatus& status, int32_t iIndex);
    bool SendBinaryPacket(int32_t iIndex, const SBinaryPacketFields& packet);

private:
    template <class Call>
    void ForEach(Call call);
    // The handler at position N (from 1) of the snapshot, or null.
    static IMonitorHandler* At(const Snapshot& snapshot, int32_t iIndex);

    CMutualExclusion m_lock;
    std::shared_ptr<std::vector<IMonitorHandler*>> m_pHandlers;  // each counted by the list
    int m_iAdded = 0;
};
