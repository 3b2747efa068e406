#pragma once
// The fake relay core with the device and stream services: device records,
// commands and packets to devices and the monitor-event handlers are kept
// and answered; the stream services record and answer as scripted.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "records/device/CaptureDeviceConfiguration.h"
#include "records/device/CaptureDeviceRules.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/device/CaptureDeviceStatusExtension.h"
#include "records/device/GeoFencesList.h"
#include "records/history/DeviceLocation.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "streams/RelayStreamServices.h"
#include "testing/fake_relay/messaging/FakeRelayMessaging.h"

class CFakeRelayStreams : public CFakeRelayMessaging, public virtual IRelayStreamServices {
public:
    using CFakeRelayMessaging::CFakeRelayMessaging;

    // A device the relay core knows: connected (a channel) or local.
    void AddConnectedDevice(int32_t iDeviceID);
    void AddLocalDevice(int32_t iDeviceID);
    void SetDeviceStatus(int32_t iDeviceID, const CCaptureDeviceStatus& status);
    void SetDeviceConfiguration(int32_t iDeviceID, const CCaptureDeviceConfiguration& configuration);
    void SetDeviceRules(int32_t iDeviceID, const CCaptureDeviceRules& rules);
    void SetDeviceStatusExtension(int32_t iDeviceID, const CCaptureDeviceStatusExtension& extension);
    void SetDeviceGeoFences(int32_t iDeviceID, const CGeoFencesList& fences);
    void SetDeviceLocation(int32_t iDeviceID, const SDeviceLocation& location);
    void SetFenceName(int32_t iDeviceID, int32_t iFenceIndex, const std::wstring& name);
    // Commands sent to devices, oldest first.
    std::vector<SCaptureDeviceCommand> SentCommands();
    std::vector<IMonitorHandler*> MonitorHandlers();
    // What the stream services answer.
    void SetPacketRate(int iRate) { m_iPacketRate = iRate; }
    void SetChannelCodecs(int iCodec0, int iCodec1);
    void SetCodecHeader(std::vector<uint8_t> header);

    // IHasLastDeviceStatus, IDeviceStatusSource, IRelayDeviceServices.
    bool GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& status) override;
    bool GetDeviceFenceName(int32_t iDeviceID, int32_t iFenceIndex, std::wstring& name) override;
    bool GetDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& status) override;
    bool GetDeviceConfiguration(int32_t iDeviceID, CCaptureDeviceConfiguration& configuration) override;
    bool GetDeviceRules(int32_t iDeviceID, CCaptureDeviceRules& rules) override;
    bool GetDeviceStatusExtension(int32_t iDeviceID, CCaptureDeviceStatusExtension& extension) override;
    bool GetDeviceGeoFences(int32_t iDeviceID, CGeoFencesList& fences) override;
    bool GetDeviceLocation(int32_t iDeviceID, SDeviceLocation& location) override;
    bool IsLocalDevice(int32_t iDeviceID) override;
    bool IsKnownDevice(int32_t iDeviceID) override;
    bool SendDeviceCommand(const SCaptureDeviceCommand& command) override;
    bool SendDeviceCommandWithOption(const SCaptureDeviceCommand& command, int iOption) override;
    bool SendPacketToDevice(SBinaryPacketFields* pPacket) override;
    bool SendDataToDevice(const SMediaPacket& record, SBinaryPacketFields* pPacket) override;
    int AddMonitorHandler(IMonitorHandler* pHandler) override;
    bool DistributeMonitorMessage(const SMonitorMessage& message, int iRoute) override;
    int GetGuestCodecHeader(const SMediaStreamKey& key, int iHeader, CMemBlockPtr& header, bool& bReported) override;

    // IRelayStreamServices.
    int EstimatePacketRate(const SMediaStreamKey& key) override;
    void GetChannelCodec(const SMediaStreamKey& key, int& iCodec0, int& iCodec1) override;
    void DistributeStreamMedia(CMediaStream* pStream, const SMediaPacket& record, const SMediaStreamTarget* pTargets,
                               int iTargetCount) override;
    bool StoreDeviceMediaPacketInReservedMap(SBinaryPacketFields* pPacket) override;
    void FreeDeviceMediaPacketFromReservedMap(const SMediaPacket& record) override;
    void AddSkippedPacketsStatistics(int iGap, int iLongDelay, int iLongQueue, int iManyPackets) override;
    bool GetDeviceChannelFlag(int32_t iDeviceID) override;

private:
    bool IsKnown(int32_t iDeviceID);  // under the mutex
    bool RecordCommand(const char* szOperation, const SCaptureDeviceCommand& command, int iOption);

    std::set<int32_t> m_connected;
    std::set<int32_t> m_local;
    std::map<int32_t, CCaptureDeviceStatus> m_statuses;
    std::map<int32_t, CCaptureDeviceConfiguration> m_configurations;
    std::map<int32_t, CCaptureDeviceRules> m_rules;
    std::map<int32_t, CCaptureDeviceStatusExtension> m_extensions;
    std::map<int32_t, CGeoFencesList> m_fences;
    std::map<int32_t, SDeviceLocation> m_locations;
    std::map<std::pair<int32_t, int32_t>, std::wstring> m_fenceNames;
    std::vector<SCaptureDeviceCommand> m_commands;
    std::vector<IMonitorHandler*> m_handlers;
    std::atomic<int> m_iPacketRate{0};
    int m_iCodec0 = 0;
    int m_iCodec1 = 0;
    std::vector<uint8_t> m_codecHeader;
};
