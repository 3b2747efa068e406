#pragma once
// The capture devices logged in to this side: one channel per device id,
// each held with a reference. The registry decides the devices limit at
// login, keeps a push-registered device whose links all closed as
// semi-online, restores saved push devices and runs the devices' poll.
//
// One lock guards the map; each channel's records lock its records. Nothing is sent
// and no other registry is entered while it is held: the walks for a
// monitor collect under it and act on the collected channels after it.
#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/MutualExclusion.h"
#include "core/StickyHolder.h"
#include "streams/CaptureDeviceChannelsLookup.h"
#include "streams/ConnectedDeviceEntry.h"

class CAccessPermissionTables;
class CCaptureDeviceChannel;
class CCaptureDeviceChannelsVector;
class CCaptureDeviceStatus;
class CMessagingConnectionContext;
class IHasLastDeviceStatus;
class IRelayRegistryServices;
class IXMLLogger;
struct SDevicesSummaryMessage;

class CCaptureDeviceChannelsMap : public ICaptureDeviceChannelsLookup {
public:
    // What AddNewCaptureDeviceConnection found.
    enum EPreviousState : int {
        DeviceWasAbsent = 0,
        DeviceWasOnline = 1,
        DeviceWasSemiOnline = 2,  // registered without a link
    };
    static constexpr double kSearchSimilarity = 0.2;

    explicit CCaptureDeviceChannelsMap(IRelayRegistryServices* pServices);
    ~CCaptureDeviceChannelsMap();
    CCaptureDeviceChannelsMap(const CCaptureDeviceChannelsMap&) = delete;
    CCaptureDeviceChannelsMap& operator=(const CCaptureDeviceChannelsMap&) = delete;

    // Counted.
    void SetLogger(IXMLLogger* pLogger);

    // ICaptureDeviceChannelsLookup.
    CCaptureDeviceChannel* FindDevice(int32_t iDeviceID, CStickyPtr<CCaptureDeviceChannel>& holder) override;
    bool HasDevice(int32_t iDeviceID);
    int GetCount() const { return m_iCount.load(); }

    // A login of the channel's device on the link. A new device is refused
    // when the limit is above 0 and reached; a known one takes the new
    // configuration and gains the link.
    bool AddNewCaptureDeviceConnection(int32_t iLimit, CCaptureDeviceChannel* pChannel,
                                       CMessagingConnectionContext* pContext, int& iPreviousState);
    // The link leaves the device; true when the device left with it. A
    // device that keeps other links has its streams set again.
    bool LeaveDeviceFromConnection(CMessagingConnectionContext* pContext, int32_t iDeviceID,
                                   int& iStreamingApplications);
    // A push registration went: true when the device left (it had no link).
    bool HandleFcmDeviceRemoval(int32_t iDeviceID, int& iStreamingApplications);
    // The link closed: every device it carried loses it. Devices without
    // links leave (left) unless push-registered (semiOnline, their online
    // time set to llLastSeen); the others have their streams set again.
    void LeaveByConnectionDevices(CMessagingConnectionContext* pContext, int64_t llLastSeen,
                                  std::vector<int32_t>& left, int& iStreamingApplications,
                                  std::vector<int32_t>& semiOnline);
    // Saved push devices back as semi-online channels from their last
    // records; the number restored.
    int RestorePushDevices(const std::set<int32_t>& deviceIDs, IHasLastDeviceStatus* pProvider, int32_t iDevicesLimit,
                           int32_t iStreamingLimit);

    void HandleOneSecondPoll();
    void HandleRecordingConfigChange();

    // Walks for a monitor's link; devices the link itself carries are left
    // out.
    void QueueDevicesForMonitor(CMessagingConnectionContext* pContext);
    void QueueSearchableDevices(CMessagingConnectionContext* pContext, const std::wstring& text);
    // Without a link, devices whose default access in the tables is Aware.
    void FillDevicesSummary(SDevicesSummaryMessage& summary, CMessagingConnectionContext* pContext,
                            const CAccessPermissionTables* pTables);
    void ConnectMonitorWithDevices(CMessagingConnectionContext* pContext);

    // In id order up to the capacity; without entries or capacity the
    // count of devices.
    int FillConnectedDeviceEntries(SConnectedDeviceEntry* pEntries, int iCapacity);
    // Capacity 0: no bound.
    int FillSelectedDeviceEntries(const std::set<int32_t>& deviceIDs, SConnectedDeviceEntry* pEntries, int iCapacity);

    void TakeSnapshot(CCaptureDeviceChannelsVector& snapshot);
    // A copy made under the channel's records lock.
    CCaptureDeviceStatus CopyStatus(CCaptureDeviceChannel* pChannel);
    // Runs the change under the channel's records lock; it must not send or
    // take another lock.
    void ChangeRecords(CCaptureDeviceChannel* pChannel, const std::function<void()>& change);
    void ReleaseAll();

private:
    using Channels = std::map<int32_t, CCaptureDeviceChannel*>;  // counted

    // Under the lock; the registry's reference goes to released.
    void LeaveDeviceEntry(Channels::iterator it, int& iStreamingApplications,
                          std::vector<CCaptureDeviceChannel*>& released);
    static void Release(std::vector<CCaptureDeviceChannel*>& released);
    // The channels the link is not one of, with their ids.
    void CollectOthers(CMessagingConnectionContext* pContext, std::vector<CStickyPtr<CCaptureDeviceChannel>>& channels);
    void Log(int iLevel, const wchar_t* wszText, const wchar_t* wszParameter, int32_t iValue,
             CMessagingConnectionContext* pContext);

    IRelayRegistryServices* m_pServices;
    CMutualExclusion m_lock;
    Channels m_channels;
    std::atomic<int> m_iCount{0};
    CMutualExclusion m_loggerLock;
    IXMLLogger* m_pLogger = nullptr;  // counted
};
