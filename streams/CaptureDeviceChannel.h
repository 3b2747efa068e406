#pragma once
// The relay's record of one connected capture device: its links, its
// records and histories, the features it allows, and its clock relative to
// the relay's. Create it as AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>.
//
// The records are guarded by the channel's records lock, a leaf lock: a
// window or web thread copies them while a polling thread rewrites them.
// The record getters of IHasCaptureDeviceInformation give the records in
// place; code that reads them while the device is online copies them with
// the Copy operations instead. The links are guarded by the list's own
// lock; the clock, the flags and the features by the channel's state lock,
// since polling threads check timestamps while logins and disconnections
// go on.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "core/MutualExclusion.h"
#include "core/MutualExclusionLock.h"
#include "core/StickyHolder.h"
#include "core/xml/XMLElement.h"
#include "net/TrafficCounter.h"
#include "records/console/AccessLevel.h"
#include "records/device/CaptureDeviceConfiguration.h"
#include "records/device/CaptureDeviceRules.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/device/CaptureDeviceStatusExtension.h"
#include "records/device/GeoFencesList.h"
#include "records/device/RecordingsList.h"
#include "streams/CaptureDeviceConnectionsList.h"
#include "streams/ConnectedDeviceEntry.h"
#include "streams/HasCaptureDeviceInformation.h"

class CEventsHistory;
class CLocationsHistory;
class CMessagingConnectionContext;
class CXMLLogMessage;
class IGlobalTimeReference;
class IXMLLogger;
struct SCaptureDeviceEvent;
struct SMonitorMessage;

// How the device clock is related to the relay's.
enum EDeviceClockMode : int32_t {
    DeviceClockNone = 0,
    DeviceClockSynchronized = 1,  // through the global time of both sides
    DeviceClockEstimated = 2,     // from the arrival of a packet
};

class CCaptureDeviceChannel : public IHasCaptureDeviceInformation {
public:
    // A timestamp further off than this resets the clock.
    static constexpr int64_t kTimestampTolerance = 60000000;
    // Assumed transit time of the packet an estimate is made from.
    static constexpr int64_t kAssumedTransit = 500000;

    CCaptureDeviceChannel();
    CCaptureDeviceChannel(const CCaptureDeviceChannel&) = delete;
    CCaptureDeviceChannel& operator=(const CCaptureDeviceChannel&) = delete;

    // IHasCaptureDeviceInformation.
    CCaptureDeviceConfiguration* GetConfiguration() override { return &m_configuration; }
    CCaptureDeviceStatus* GetStatus() override { return &m_status; }
    CCaptureDeviceRules* GetRules() override { return &m_rules; }
    CCaptureDeviceStatusExtension* GetStatusExtension() override { return &m_statusExtension; }
    CGeoFencesList* GetGeoFences() override { return &m_geoFences; }
    CRecordingsList* GetRecordingsList() { return &m_recordings; }

    // Settings (counted).
    void SetLogger(IXMLLogger* pLogger);
    void SetGlobalTimeReference(IGlobalTimeReference* pReference);

    // Links.
    void AddConnection(CMessagingConnectionContext* pContext) { m_connections.Add(pContext); }
    bool RemoveConnection(CMessagingConnectionContext* pContext) { return m_connections.Remove(pContext); }
    CMessagingConnectionContext* GetDefaultConnection(CStickyPtr<CMessagingConnectionContext>& holder)
    {
        return m_connections.GetDefault(holder);
    }
    CMessagingConnectionContext* GetLeastLoadedConnection(CStickyPtr<CMessagingConnectionContext>& holder)
    {
        return m_connections.GetLeastLoaded(holder);
    }
    bool FindConnection(CMessagingConnectionContext* pContext) { return m_connections.Find(pContext); }
    bool HasConnections() { return m_connections.GetCount() > 0; }
    CCaptureDeviceConnectionsList& Connections() { return m_connections; }

    // Recordings of this device as the peers behind the links this side
    // opened announced them: the first identifier found, else -1.
    // iMediaType 1 video, 2 audio.
    int32_t FindRecording(int32_t iMediaType, int32_t iChannel, bool bManualOnly);
    int32_t FindRecordingIdentifier(int32_t iVideoChannel, int32_t iAudioChannel, bool bManualOnly);

    // Traffic of all links.
    STrafficCounter GetReceivedTraffic();
    STrafficCounter GetSentTraffic();
    // Type 32 with one route per accepted link whose remote address is
    // known; the number of routes appended.
    int FillRoutingStatistics(SMonitorMessage& message);
    void FillConnectedDeviceEntry(SConnectedDeviceEntry& entry);

    // Records.
    void SetConfiguration(const CCaptureDeviceConfiguration& configuration);
    bool ReadConfiguration(CXMLElement& element);
    // Also names every link after the device.
    bool ReadStatus(CXMLElement& element);
    bool ReadRules(CXMLElement& element);
    // Also relates the device clock again when the extension allows it.
    bool ReadStatusExtension(CXMLElement& element);
    int32_t GetDeviceID() const { return m_iDeviceID.load(); }

    // Copies made under the records lock.
    CCaptureDeviceConfiguration CopyConfiguration();
    CCaptureDeviceStatus CopyStatus();
    CCaptureDeviceRules CopyRules();
    CCaptureDeviceStatusExtension CopyStatusExtension();
    CGeoFencesList CopyGeoFences();
    std::wstring CopyDeviceName();
    // Whole copies of all five records at once, so they agree.
    void CopyRecords(CCaptureDeviceConfiguration* pConfiguration, CCaptureDeviceStatus* pStatus,
                     CCaptureDeviceRules* pRules, CCaptureDeviceStatusExtension* pExtension, CGeoFencesList* pFences);
    void SetStatus(const CCaptureDeviceStatus& status);
    // Runs the change under the records lock; it must not take another lock.
    void ChangeRecords(const std::function<void()>& change);
    // The level the server this side connected to gives it for the device.
    void SetAccessLevel(AccessLevel level) { m_eAccessLevel = level; }
    AccessLevel GetAccessLevel() const { return m_eAccessLevel.load(); }
    // The user its own link named as the device's.
    void SetUserName(const std::wstring& name);
    std::wstring GetUserName();
    // The address of the device's image, as its own link announced it.
    void SetImageAddress(const std::wstring& address);
    std::wstring GetImageAddress();
    void SetGeoFences(const CGeoFencesList& fences);
    // Every kept record follows the event (status, rules, extension,
    // geofences), under the records lock.
    void ApplyEvent(const SCaptureDeviceEvent& event);
    bool ApplyMonitorMessage(const SMonitorMessage& message);
    bool SetOnlineTime(int64_t llUnixSeconds);
    // Runs the update on the records with the records lock held; it must
    // take no other lock.
    template <class Update>
    auto UpdateRecords(Update update)
    {
        CMutualExclusionLock lock(m_csRecords, kInfiniteWait);
        return update(m_configuration, m_status, m_rules, m_statusExtension, m_geoFences);
    }

    // Leaving the connected state logs "Device Disconnected" in the events
    // history when it exists.
    void SetConnected(bool bConnected);
    bool IsConnected();
    // Counted against the relay core's limit of streaming applications.
    void SetCountedAsStreamingApplication(bool bCounted) { m_bStreamingApplication = bCounted; }
    bool IsCountedAsStreamingApplication() const { return m_bStreamingApplication.load(); }

    // The histories, made on first use (bCreated tells).
    CEventsHistory* GetEventsHistory(bool& bCreated);
    CLocationsHistory* GetLocationsHistory(bool& bCreated);
    // The history the channel already has, or none.
    CEventsHistory* PeekEventsHistory();
    CLocationsHistory* PeekLocationsHistory();
    void HandleStorageConfigurationChange();

    // Features the device allows; none are allowed while the set is absent.
    void AddAllowedFeature(int32_t iCode);
    bool HasAllowedFeatures();
    bool IsFeatureAllowed(int32_t iCode);

    // Clock, in microseconds. Every media packet's device time is checked
    // against the relay's current time.
    void CheckDeviceTimestamp(int64_t llDeviceTime, int64_t llCurrentTime);
    int64_t ConvertDeviceTime(int64_t llDeviceTime);
    // Only with a synchronised clock: true when the latency is above 0.
    bool GetLatency(int64_t llDeviceTime, int64_t llCurrentTime, int64_t& llLatency);
    EDeviceClockMode GetClockMode();
    int64_t GetClockOffset();

protected:
    ~CCaptureDeviceChannel() override;

private:
    // Under the state lock.
    void SynchronizeClock();
    void Log(int iLevel, CXMLLogMessage& message);

    CCaptureDeviceConnectionsList m_connections;
    CMutualExclusion m_csState;
    CMutualExclusion m_csHistories;
    CMutualExclusion m_csRecords;  // leaf: the five records below
    std::unique_ptr<std::set<int32_t>> m_pAllowedFeatures;
    IXMLLogger* m_pLogger = nullptr;                       // counted
    IGlobalTimeReference* m_pGlobalTimeReference = nullptr;  // counted
    std::unique_ptr<CEventsHistory> m_pEventsHistory;
    std::unique_ptr<CLocationsHistory> m_pLocationsHistory;
    CCaptureDeviceConfiguration m_configuration;
    CCaptureDeviceStatus m_status;
    CCaptureDeviceStatusExtension m_statusExtension;
    CCaptureDeviceRules m_rules;
    CGeoFencesList m_geoFences;
    CRecordingsList m_recordings;
    std::wstring m_deviceName;
    std::wstring m_userName;      // under the records lock
    std::wstring m_imageAddress;  // under the records lock
    std::atomic<AccessLevel> m_eAccessLevel{AccessLevelUndefined};
    bool m_bConnected = false;
    std::atomic<bool> m_bStreamingApplication{false};
    bool m_bReportPositiveLatency = true;
    bool m_bReportNegativeLatency = true;
    std::atomic<int32_t> m_iDeviceID{0};
    int64_t m_llClockOffset = 0;
    EDeviceClockMode m_eClockMode = DeviceClockNone;
};
