#pragma once
// The monitors logged in to this side: one channel per monitor link under
// an id counted from 1 and never reused. It decides which monitors get a
// device's messages and packets, by the access of their users.
//
// Every send to several monitors picks them under the registry's lock and
// sends after it; whatever may send at once (queueing a device on a link,
// introducing peers, ending a leaving monitor's calls) also runs after it.
#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "core/MutualExclusion.h"
#include "core/StickyHolder.h"
#include "records/console/AccessLevel.h"

class CAccessPermissionTables;
class CCaptureDeviceChannel;
class CMessagingConnectionContext;
class CMonitorChannel;
class CMonitorChannelsVector;
class IExternalUserRules;
class IRelayDeviceServices;
class IRelayRegistryServices;
struct SBinaryPacketFields;

class CMonitorChannelsMap {
public:
    explicit CMonitorChannelsMap(IRelayRegistryServices* pServices);
    ~CMonitorChannelsMap();
    CMonitorChannelsMap(const CMonitorChannelsMap&) = delete;
    CMonitorChannelsMap& operator=(const CMonitorChannelsMap&) = delete;

    // The relay core's tables; they outlive the registry.
    void SetAccessPermissionTables(const CAccessPermissionTables* pTables) { m_pTables = pTables; }
    // Counted; null removes them.
    void SetExternalUserRules(IExternalUserRules* pRules);

    // The least level a user needs for device packets of that permission;
    // Undefined for permissions outside the table.
    static AccessLevel LookupLevelByCode(int32_t iPermission);

    CMonitorChannel* FindMonitorChannel(int32_t iMonitorID, CStickyPtr<CMonitorChannel>& holder);
    // The channels of the ids under one lock, each held; an unknown id's
    // entry is left empty.
    void FindMonitorChannels(const int32_t* pIDs, int iCount, std::vector<CStickyPtr<CMonitorChannel>>& channels);
    // The new monitor id, also given to the channel.
    int32_t InsertMonitorChannel(CMonitorChannel* pChannel);
    // The monitor's calls end and it loses its link; false for an unknown id.
    bool RemoveMonitorChannel(IRelayDeviceServices* pRelay, int32_t iMonitorID);
    void ReleaseAllMonitors();
    int GetCount() const { return m_iCount.load(); }

    // A device's message (or, without a device, any message) to the
    // monitors that see the device and were sent its connection messages;
    // the others get the device queued instead. The number sent to.
    int SendMessageToMonitors(const void* pData, int iLength, CCaptureDeviceChannel* pDevice, int iFlags);
    // The same by device id, without leaving out the device's own links;
    // monitors on links this side opened get it whatever the access, and
    // with id 0 every monitor does.
    int SendMessageToDeviceMonitors(const void* pData, int iLength, int32_t iDeviceID, int iFlags);
    // The monitors a device packet of the permission goes to; the number
    // chosen.
    int CollectPermittedMonitors(CCaptureDeviceChannel* pDevice, int32_t iPermission, CMonitorChannelsVector& chosen);
    int SendDevicePacketToPermittedMonitors(SBinaryPacketFields* pPacket, CCaptureDeviceChannel* pDevice,
                                            int32_t iPermission);
    // A device logged in: queued on every monitor that may see it now; the
    // number of monitors.
    int QueueDeviceForMonitors(CCaptureDeviceChannel* pDevice);
    // Direct-peer monitors and the device's default link meet.
    void ConnectMonitorPeersWithDevice(CCaptureDeviceChannel* pDevice);

private:
    struct SCandidate {
        CStickyPtr<CMonitorChannel> channel;
        CStickyPtr<CMessagingConnectionContext> context;
    };
    using Channels = std::map<int32_t, CMonitorChannel*>;  // counted

    // Under the lock: the device access (level Aware), or with bPacket the
    // packet permission.
    bool IsAllowed(CMonitorChannel* pChannel, CMessagingConnectionContext* pContext, IExternalUserRules* pRules,
                   int32_t iDeviceID, bool bPacket, int32_t iPermission);
    bool MaySeeDevice(CMonitorChannel* pChannel, CMessagingConnectionContext* pContext, IExternalUserRules* pRules,
                      int32_t iDeviceID);

    IRelayRegistryServices* m_pServices;
    const CAccessPermissionTables* m_pTables = nullptr;
    CMutualExclusion m_lock;
    Channels m_channels;
    std::atomic<int> m_iCount{0};
    int32_t m_iLastMonitorID = 0;
    CMutualExclusion m_rulesLock;
    IExternalUserRules* m_pRules = nullptr;  // counted
};
