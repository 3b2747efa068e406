#pragma once
// The default behaviour of a monitor-event handler: every event is ignored
// except the routing of monitor commands and binary packets into their
// specific operations, so that handlers override only those. It also keeps
// the handler's monitor id and identification and a counted relay core
// through which commands go to devices. Concrete handlers are created as
// AutoDeleteThreadObjectImpl over their class, which supplies the count.
#include <atomic>
#include <cstdint>

#include "core/MutualExclusion.h"
#include "core/StickyHolder.h"
#include "streams/MonitorHandler.h"

class IRelayDeviceServices;
struct SCaptureDeviceCommand;

class CMonitorBehaviorBase : public IMonitorHandler {
public:
    CMonitorBehaviorBase() = default;
    CMonitorBehaviorBase(const CMonitorBehaviorBase&) = delete;
    CMonitorBehaviorBase& operator=(const CMonitorBehaviorBase&) = delete;

    // Takes a reference on the new relay core before the old one goes.
    void SetProtocolManagement(IRelayDeviceServices* pRelay);
    // The chain becomes this handler's monitor id alone; false without a
    // relay core.
    bool SendCaptureDeviceCommand(SCaptureDeviceCommand& command, int iOption);
    int32_t GetMonitorId() const { return m_iMonitorId.load(); }

    // IMonitorHandler.
    CMonitorIdentification GetIdentification() override;
    void SetMonitorId(int32_t iMonitorId) override { m_iMonitorId = iMonitorId; }
    void HandleCaptureDeviceConfig(const CCaptureDeviceConfiguration&) override {}
    void AcceptCaptureDeviceStatus(const CCaptureDeviceStatus&) override {}
    void HandleCaptureDeviceRules(const CCaptureDeviceRules&) override {}
    void HandleStatusExtension(const CCaptureDeviceStatusExtension&) override {}
    bool IsActive() override { return true; }
    void HandleStreamTestSuccess() override {}
    void HandleMonitorCommand(const SMonitorMessage& message) override;
    void HandleMediaPacket(const SMediaPacket&) override {}
    bool HandlePlaybackPacket(const SPlaybackPacket&) override { return false; }
    void HandleDeviceLocation(const SDeviceLocation&) override {}
    void HandleDeviceEvent(const SCaptureDeviceEvent&) override {}
    void HandleSignalStrength(int32_t, uint8_t) override {}
    void HandleGPSStatus(int32_t, int32_t) override {}
    void HandleBatteryStatus(const SMeasurements&) override {}
    void HandleMediaRecordingStatus(int32_t, const CRecordingsList&) override {}
    void HandleLocalRecordingStatus(const CRecordingsList&) override {}
    void HandleDeviceActiveTime(int32_t, int32_t) override {}
    void HandlePlaybackStatus(const SPlaybackStatus&) override {}
    void HandleChannelSignalReport(const SDeviceRecord&) override {}
    void HandleErrorMessage(const std::wstring& text) override { HandleTextMessage(0, text); }
    void HandleDeviceAccessLevel(int32_t, AccessLevel) override {}
    void AddLocalDevice(IHasCaptureDeviceInformation*) override {}
    void HandleLocationNotice(int32_t) override {}
    void HandleVideoChannelSettings(const SVideoChannelSettingsRecord&) override {}
    void HandleBinaryPacket(const SBinaryPacketFields& packet) override;
    void HandleDeviceImageAddress(int32_t, const std::wstring&) override {}
    void HandleDeviceDisconnection(int32_t) override {}
    void HandleTextMessage(int32_t, const std::wstring&) override {}
    void HandleMediaFilesList(const SMonitorMessage&) override {}
    void HandleNodeConnection(const SMonitorMessage&) override {}
    void HandleNodeDisconnection(const SMonitorMessage&) override {}
    void HandlePlaybackInitialization(const SMonitorMessage&) override {}
    void HandleDiagnosticInformation(int32_t, int32_t, const uint8_t*, int32_t) override {}
    void HandleWebContent(int32_t, const uint8_t*, int32_t) override {}
    void HandleDynamicInputPort(int32_t, const std::wstring&, int32_t, int32_t) override {}
    void HandleDynamicInputPortRemoved(int32_t, const std::wstring&) override {}
    void HandleCallResponse(int32_t, bool) override {}
    void HandleNewMediaSection(const SMonitorMessage&) override {}
    void HandleMediaSectionNotFound(const SMonitorMessage&) override {}
    void HandleAbstractPlaybackNotFound(const SMonitorMessage&) override {}
    void HandleDeviceGeoFences(int32_t, const CGeoFencesList&) override {}
    void HandleDeviceStorageConditions(const SMonitorMessage&) override {}
    void HandleDeviceRoutingStatistics(const SMonitorMessage&) override {}
    void HandlePortTunnelClientMessage(const SMonitorMessage&) override {}
    void HandlePortTunnelPacket(const SBinaryPacketFields&) override {}
    void HandleVideoRatesChange(const SBinaryPacketFields&) override {}
    void HandleSelfImageUpdate(const SMonitorMessage&) override {}

protected:
    ~CMonitorBehaviorBase() override;

    // A counted reference to the relay core (none before it is set), taken
    // under the handler's own small lock and used after it is released.
    void GetProtocolManagement(CStickyPtr<IRelayDeviceServices>& relay);

    // The handler's monitor login.
    CMonitorIdentification m_identification;

private:
    std::atomic<int32_t> m_iMonitorId{0};
    CMutualExclusion m_csRelay;
    IRelayDeviceServices* m_pRelay = nullptr;  // counted
};
