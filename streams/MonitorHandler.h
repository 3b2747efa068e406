/*
 * Declares the pure virtual interface through which the relay core reaches a monitor-role object;
 * it holds no state and no code of its own. Events flow one way: the operations return nothing,
 * except GetIdentification, IsActive and HandlePlaybackPacket. CMonitorBehaviorBase supplies a
 * body for each operation, so one added here needs a default there too, or the concrete handlers
 * stay abstract.
 */
#pragma once
// What the relay core tells the objects of this program that play the
// monitor role: every device and monitor event, in the slot order the
// relay core raises them. Records are the caller's for the duration of the
// call; a handler that keeps anything copies it. Events come from several
// threads at once.
#include <cstdint>
#include <string>

#include "core/Sticky.h"
#include "records/console/AccessLevel.h"
#include "records/messages/MonitorIdentification.h"

// The signatures use these types only by reference or pointer, so declaring them is enough. An
// implementer includes the definitions of the records it reads.
class CCaptureDeviceConfiguration;
class CCaptureDeviceRules;
class CCaptureDeviceStatus;
class CCaptureDeviceStatusExtension;
class CGeoFencesList;
class CRecordingsList;
class IHasCaptureDeviceInformation;
struct SBinaryPacketFields;
struct SCaptureDeviceEvent;
struct SDeviceLocation;
struct SDeviceRecord;
struct SMeasurements;
struct SMediaPacket;
struct SMonitorMessage;
struct SPlaybackPacket;
struct SPlaybackStatus;

// The 16 bytes of a video channel settings packet (type 51).
struct SVideoChannelSettingsRecord {
    // Kept as raw bytes. The initialiser makes a record that has not been filled read as zeros.
    uint8_t abData[16] = {};
};

// The ISticky base is virtual, so a class that also reaches it virtually by another path has one
// ISticky part and not two. Adding, removing or moving an operation shifts the slots after it, so
// callers and implementers must be rebuilt together.
class IMonitorHandler : public virtual ISticky {
public:
    // Returned by value: the caller gets its own copy, which later changes in the handler do not
    // affect.
    virtual CMonitorIdentification GetIdentification() = 0;
    // May come while other threads deliver events, which is why CMonitorBehaviorBase keeps the id
    // in an atomic. It reads 0 until this is called.
    virtual void SetMonitorId(int32_t iMonitorId) = 0;
    virtual void HandleCaptureDeviceConfig(const CCaptureDeviceConfiguration& configuration) = 0;
    virtual void AcceptCaptureDeviceStatus(const CCaptureDeviceStatus& status) = 0;
    virtual void HandleCaptureDeviceRules(const CCaptureDeviceRules& rules) = 0;
    virtual void HandleStatusExtension(const CCaptureDeviceStatusExtension& extension) = 0;
    // The default answer is true, so a handler that can become idle has to override this.
    virtual bool IsActive() = 0;
    virtual void HandleStreamTestSuccess() = 0;
    // The default routes the command to its specific operation. An override that does not call the
    // base version cuts that routing off.
    virtual void HandleMonitorCommand(const SMonitorMessage& message) = 0;
    virtual void HandleMediaPacket(const SMediaPacket& packet) = 0;
    // The handler's result goes back to the playback that sent it.
    virtual bool HandlePlaybackPacket(const SPlaybackPacket& packet) = 0;
    virtual void HandleDeviceLocation(const SDeviceLocation& location) = 0;
    virtual void HandleDeviceEvent(const SCaptureDeviceEvent& event) = 0;
    virtual void HandleSignalStrength(int32_t iDeviceID, uint8_t bySignal) = 0;
    virtual void HandleGPSStatus(int32_t iDeviceID, int32_t iState) = 0;
    virtual void HandleBatteryStatus(const SMeasurements& battery) = 0;
    virtual void HandleMediaRecordingStatus(int32_t iNodeID, const CRecordingsList& status) = 0;
    virtual void HandleLocalRecordingStatus(const CRecordingsList& status) = 0;
    virtual void HandleDeviceActiveTime(int32_t iDeviceID, int32_t iDuration) = 0;
    virtual void HandlePlaybackStatus(const SPlaybackStatus& status) = 0;
    virtual void HandleChannelSignalReport(const SDeviceRecord& report) = 0;
    // By default this arrives as HandleTextMessage(0, text), so a handler that overrides only the
    // text operation receives errors as well, under device id 0.
    virtual void HandleErrorMessage(const std::wstring& text) = 0;
    virtual void HandleDeviceAccessLevel(int32_t iDeviceID, AccessLevel level) = 0;
    virtual void AddLocalDevice(IHasCaptureDeviceInformation* pDevice) = 0;
    virtual void HandleLocationNotice(int32_t iDeviceID) = 0;
    virtual void HandleVideoChannelSettings(const SVideoChannelSettingsRecord& settings) = 0;
    // Routed by default in the same way as HandleMonitorCommand, with the same effect when
    // overridden.
    virtual void HandleBinaryPacket(const SBinaryPacketFields& packet) = 0;
    virtual void HandleDeviceImageAddress(int32_t iDeviceID, const std::wstring& address) = 0;
    virtual void HandleDeviceDisconnection(int32_t iDeviceID) = 0;
    virtual void HandleTextMessage(int32_t iDeviceID, const std::wstring& text) = 0;
    virtual void HandleMediaFilesList(const SMonitorMessage& message) = 0;
    virtual void HandleNodeConnection(const SMonitorMessage& message) = 0;
    virtual void HandleNodeDisconnection(const SMonitorMessage& message) = 0;
    virtual void HandlePlaybackInitialization(const SMonitorMessage& message) = 0;
    // Read no more than iLength bytes of pData; the signature promises no terminator.
    virtual void HandleDiagnosticInformation(int32_t iDeviceID, int32_t iIndex, const uint8_t* pData,
                                             int32_t iLength) = 0;
    // UTF-8 bytes.
    virtual void HandleWebContent(int32_t iReceiveToken, const uint8_t* pData, int32_t iLength) = 0;
    // A port is told apart by device id and name together, the pair that
    // HandleDynamicInputPortRemoved also gets. A handler that lists ports needs both as its key.
    virtual void HandleDynamicInputPort(int32_t iDeviceID, const std::wstring& name, int32_t iValue,
                                        int32_t iDefaultValue) = 0;
    virtual void HandleDynamicInputPortRemoved(int32_t iDeviceID, const std::wstring& name) = 0;
    virtual void HandleCallResponse(int32_t iDeviceID, bool bEnable) = 0;
    virtual void HandleNewMediaSection(const SMonitorMessage& message) = 0;
    virtual void HandleMediaSectionNotFound(const SMonitorMessage& message) = 0;
    virtual void HandleAbstractPlaybackNotFound(const SMonitorMessage& message) = 0;
    virtual void HandleDeviceGeoFences(int32_t iDeviceID, const CGeoFencesList& fences) = 0;
    virtual void HandleDeviceStorageConditions(const SMonitorMessage& message) = 0;
    virtual void HandleDeviceRoutingStatistics(const SMonitorMessage& message) = 0;
    virtual void HandlePortTunnelClientMessage(const SMonitorMessage& message) = 0;
    virtual void HandlePortTunnelPacket(const SBinaryPacketFields& packet) = 0;
    virtual void HandleVideoRatesChange(const SBinaryPacketFields& packet) = 0;
    virtual void HandleSelfImageUpdate(const SMonitorMessage& message) = 0;
};
