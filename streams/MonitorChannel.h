#pragma once
// The relay's record of one connected monitor: its link, the users logged
// in through it and the devices it has calls with; it answers what those
// users may do with each device. Create it as
// AutoDeleteThreadObjectImpl<CMonitorChannel>.
#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/MutualExclusion.h"
#include "core/StickyHolder.h"
#include "messaging/IMonitorChannel.h"
#include "records/console/AccessLevel.h"
#include "records/messages/MonitorIdentification.h"

class CAccessPermissionTables;
class CCaptureDeviceChannel;
class CMessagingConnectionContext;
class CSharedMessageFrame;
class CSharedPacketFrame;
class IRelayDeviceServices;
struct SBinaryPacketFields;

class CMonitorChannel : public IMonitorChannel {
public:
    // The completion code of a media packet a busy monitor link refused.
    static constexpr int kDroppedPacket = -799;

    CMonitorChannel() = default;
    CMonitorChannel(const CMonitorChannel&) = delete;
    CMonitorChannel& operator=(const CMonitorChannel&) = delete;

    // IMonitorChannel.
    void DetachConnectionContext(CMessagingConnectionContext* pContext) override;
    int32_t GetMonitorId() override { return m_iMonitorId.load(); }
    bool HasIdentification() override;

    void SetMonitorId(int32_t iMonitorId) { m_iMonitorId = iMonitorId; }
    // Counted: set takes a reference on the new link and drops the old.
    void SetConnectionContext(CMessagingConnectionContext* pContext);
    CMessagingConnectionContext* GetConnectionContext(CStickyPtr<CMessagingConnectionContext>& holder);
    // Whether the device's links include this monitor's.
    bool IsConnectedToDevice(CCaptureDeviceChannel* pDevice);

    // False without a link.
    bool SendMessageToMonitor(const void* pData, int iLength, int iFlags);
    // One text of a fan-out to many monitors, deflated once for them all.
    bool SendMessageToMonitor(CSharedMessageFrame& frame, int iFlags);
    // Media go out only when the link can take them now; otherwise the
    // packet is counted as dropped and completed at once with -799. Either
    // way the packet is completed once; its sender set the pending count.
    // A fan-out to several monitors passes the packet's shared frame, so
    // that its bytes are built once for all of them.
    bool SendDataPacketToMonitor(SBinaryPacketFields* pPacket, CSharedPacketFrame* pFrame = nullptr);
    bool CanSendFileData();
    int GetDroppedPackets() const { return m_iDroppedPackets.load(); }

    // Logins.
    void AddIdentification(const CMonitorIdentification& identification);
    void Logout();
    // The users leave; the logged-out mark stays as it is.
    void ClearIdentifications();
    // False when the channel did not hold it.
    bool RemoveIdentification(const CMonitorIdentification& identification);
    bool IsLoggedOut();
    void ClearLoggedOut();
    int GetIdentificationsCount();
    bool FindUserByName(const std::wstring& userName);
    // User name and password of the first identification with a user
    // name; false when there is none. The password is a secret: callers
    // never log it.
    bool GetSessionMonitorIdentification(CMonitorIdentification& identification);

    // Access.
    bool IsDeviceAccessLevelSufficient(int32_t iDeviceID, const CAccessPermissionTables& tables,
                                       AccessLevel required);
    AccessLevel GetDeviceAccessLevel(int32_t iDeviceID, const CAccessPermissionTables& tables);
    AccessLevel GetDefaultAccessLevel(const CAccessPermissionTables& tables);

    // Calls; when the monitor leaves every call it had is ended.
    void AddCallDevice(int32_t iDeviceID);
    void RemoveCallDevice(int32_t iDeviceID);
    bool HasCallDevice(int32_t iDeviceID);
    void DetachAllDevices(IRelayDeviceServices* pRelay);

protected:
    ~CMonitorChannel() override;

private:
    // Under the lock.
    AccessLevel HighestUserLevel(int32_t iDeviceID, const CAccessPermissionTables& tables) const;

    CMutualExclusion m_lock;
    std::vector<CMonitorIdentification> m_identifications;
    CMessagingConnectionContext* m_pContext = nullptr;  // counted
    std::set<int32_t> m_callDevices;
    std::atomic<int32_t> m_iMonitorId{0};
    std::atomic<int> m_iDroppedPackets{0};
    bool m_bLoggedOut = false;
};
