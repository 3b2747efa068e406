#pragma once
// The fake relay core with the device and stream services: device records,
// commands and packets to devices and the monitor-event handlers are kept
// and answered; the stream services record and answer as scripted, and
// keep media packets in a reserved map by the relay core's rules:
// - the key is (device, time, number, channel type, channel index); a
//   packet without time ("No time ID for media packet") or with a key
//   already kept is refused;
// - a full map evicts its oldest entry, but only after the storing Update
//   has returned (Replay runs it): first RemovePacketFromMap on the evicted
//   packet's stream, then the packet is released under its own lock;
// - releasing turns "Send Res." into "Send Once" and gives a "Reserved"
//   packet back to the pool;
// - an empty pool hands out the first kept "Reserved" packet again, after
//   its stream gave it up.
// The reserved-map lock comes after a stream's lock and before a packet's;
// the fake never calls into a stream while it holds it.
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "messaging/MediaPacketLink.h"
#include "records/device/CaptureDeviceConfiguration.h"
#include "records/device/CaptureDeviceRules.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/device/CaptureDeviceStatusExtension.h"
#include "records/device/GeoFencesList.h"
#include "records/history/DeviceLocation.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "core/MutualExclusion.h"
#include "streams/CaptureDeviceChannelsLookup.h"
#include "streams/MediaStreamKey.h"
#include "streams/RelayStreamServices.h"
#include "testing/fake_relay/messaging/FakeRelayMessaging.h"

class IXMLLogger;

class CCaptureDeviceChannel;

class CFakeRelayStreams : public CFakeRelayMessaging,
                          public virtual IRelayStreamServices,
                          public ICaptureDeviceChannelsLookup {
public:
    using CFakeRelayMessaging::CFakeRelayMessaging;
    ~CFakeRelayStreams() override;

    // A device the relay core knows: connected (a real channel, made here
    // and held until the fake goes) or local.
    void AddConnectedDevice(int32_t iDeviceID);
    // The channel of a connected device, without a reference; null else.
    CCaptureDeviceChannel* DeviceChannel(int32_t iDeviceID);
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
    // Packets the reserved map keeps at most (default 64).
    void SetReservedCapacity(int iCapacity);

    // A stream set up as the media streams map does (owner, logger,
    // maximum delay, key, codecs, window, scheduler) with one target; the
    // fake holds a reference until ReleaseStreams.
    CMediaStream* CreateStream(const SMediaStreamKey& key, IXMLLogger* pLogger = nullptr,
                               int64_t llMaxDelay = 3000000);
    // ReleaseResources and the fake's reference of every stream made here.
    void ReleaseStreams();
    // The relay core's steps for one device packet: a pool packet is built
    // from the record and detached, the stream's Update runs, the packet
    // becomes "Send Res." when kept, else "Send Once", its send to the
    // remote monitors completes, then the evictions the store caused run.
    bool Replay(CMediaStream* pStream, const SMediaPacket& record, IMediaPacketLink* pLink);
    // Replay with a small ADTS payload and the given number and time.
    bool ReplayNumber(CMediaStream* pStream, uint32_t dwNumber, uint64_t qwTime, IMediaPacketLink* pLink,
                      uint32_t dwFlags = 3);

    // The numbers handed to DistributeStreamMedia for the stream, in order.
    std::vector<uint32_t> Delivered(const SMediaStreamKey& key);
    // The kept packet of that number (any stream); null when none.
    SBinaryPacketFields* FindReserved(uint32_t dwNumber);
    int ReservedCount();
    // Packets the full reserved map evicted so far.
    int EvictionCount() const { return m_iEvictions.load(); }
    // Empty when a kept packet is in the reserved map exactly when it is
    // "Send Res." or "Reserved" and the states add up to the pool size;
    // else what is wrong.
    std::string CheckPoolInvariant();
    // The same after draining the schedulers, and every packet "Avail".
    std::string CheckAllAvailable();

    // IHasLastDeviceStatus, IDeviceStatusSource, IRelayDeviceServices. The
    // last records are those of the known devices' set records.
    bool GetLastDeviceConfiguration(int32_t iDeviceID, CCaptureDeviceConfiguration& configuration) override;
    bool GetLastDeviceGeoFences(int32_t iDeviceID, CGeoFencesList& fences) override;
    bool GetLastDeviceName(int32_t iDeviceID, std::wstring& name) override;
    bool GetLastDeviceSelfImage(int32_t iDeviceID, CMemBlockPtr& image, std::wstring& extension,
                                std::string& hash) override;
    bool GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& status) override;
    bool GetLastDeviceFenceName(int32_t iDeviceID, int32_t iFenceIndex, std::wstring& name) override;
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

    // ICaptureDeviceChannelsLookup.
    CCaptureDeviceChannel* FindDevice(int32_t iDeviceID, CStickyPtr<CCaptureDeviceChannel>& holder) override;

    // IRelayStreamServices.
    int EstimatePacketRate(const SMediaStreamKey& key) override;
    void GetChannelCodec(const SMediaStreamKey& key, int& iCodec0, int& iCodec1) override;
    void DistributeStreamMedia(CMediaStream* pStream, const SMediaPacket& record, const SMediaStreamTarget* pTargets,
                               int iTargetCount) override;
    bool StoreDeviceMediaPacketInReservedMap(SBinaryPacketFields* pPacket) override;
    void FreeDeviceMediaPacketFromReservedMap(const SMediaPacket& record) override;
    void AddSkippedPacketsStatistics(int iGap, int iLongDelay, int iLongQueue, int iManyPackets) override;
    bool GetDeviceChannelFlag(int32_t iDeviceID) override;

    // IRelayPacketServices: an empty pool reuses a kept packet.
    SBinaryPacketFields* AllocateBinaryPacket(int iType) override;

protected:
    int CountReusablePackets() override;

private:
    bool IsKnown(int32_t iDeviceID);  // under the mutex
    void ReleaseChannelsAndHandlers();
    bool RecordCommand(const char* szOperation, const SCaptureDeviceCommand& command, int iOption);

    std::set<int32_t> m_connected;
    std::map<int32_t, CCaptureDeviceChannel*> m_channels;  // counted
    std::set<int32_t> m_local;
    std::map<int32_t, CCaptureDeviceStatus> m_statuses;
    std::map<int32_t, CCaptureDeviceConfiguration> m_configurations;
    std::map<int32_t, CCaptureDeviceRules> m_rules;
    std::map<int32_t, CCaptureDeviceStatusExtension> m_extensions;
    std::map<int32_t, CGeoFencesList> m_fences;
    std::map<int32_t, SDeviceLocation> m_locations;
    std::map<std::pair<int32_t, int32_t>, std::wstring> m_fenceNames;
    std::vector<SCaptureDeviceCommand> m_commands;
    std::vector<IMonitorHandler*> m_handlers;  // counted
    std::atomic<int> m_iPacketRate{0};
    int m_iCodec0 = 0;
    int m_iCodec1 = 0;
    std::vector<uint8_t> m_codecHeader;

    struct SReservedKey {
        uint32_t dwDeviceID;
        uint64_t qwTime;
        uint32_t dwNumber;
        int iChannelType;
        uint32_t dwChannelIndex;
        bool operator<(const SReservedKey& other) const;
    };
    static SReservedKey KeyOf(const SMediaPacket& record);
    CMediaStream* FindStream(const SMediaPacket& record);
    // Outside every lock: the stream gives the packet up.
    void RemoveFromStream(const SMediaPacket& record);
    void ReleaseByRule(SBinaryPacketFields* pPacket);
    void RunEvictions();

    CMutualExclusion m_reservedLock;
    std::atomic<int> m_iEvictions{0};
    int m_iReservedCapacity = 64;
    uint64_t m_qwNextOrder = 0;
    std::map<SReservedKey, std::pair<SBinaryPacketFields*, uint64_t>> m_reserved;  // packet, store order
    // Evictions waiting for the storing Update to return, per thread.
    std::map<std::thread::id, std::vector<SBinaryPacketFields*>> m_pendingEvictions;
    // Evicted before their Replay marked them.
    std::set<SBinaryPacketFields*> m_evictedWhileStoring;
    std::map<SMediaStreamKey, std::vector<uint32_t>> m_delivered;
    std::mutex m_streamsMutex;
    std::map<SMediaStreamKey, CMediaStream*> m_streams;
};
