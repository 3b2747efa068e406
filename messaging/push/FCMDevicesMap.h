#pragma once
// The devices registered for push messaging, by device id and by
// (application, token). Each is pinged through the push service 2 s after
// it is registered and then every hour; one that stays silent for 24 pings
// is removed at the 25th. The registrations are kept in the devices file.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/MutualExclusion.h"
#include "core/ScheduledTaskMethod.h"
#include "core/StickyHolder.h"
#include "core/log/XMLLogger.h"
#include "messaging/push/FCMDevice.h"

class CAccessPermissionTables;
class CFCMConnections;
class CJSONObject;
class CMessagingConnectionContext;
class IFCMDevicesCallback;
class INetworkConnectionsProvider;
class IScheduler;

class CFCMDevicesMap {
public:
    static constexpr int64_t kFirstPingDelay = 2000000;
    static constexpr int64_t kPingPeriod = 3600000000LL;
    static constexpr uint32_t kUnansweredPingsLimit = 25;

    CFCMDevicesMap();
    // Takes the pending pings off every scheduler the map used.
    ~CFCMDevicesMap();
    CFCMDevicesMap(const CFCMDevicesMap&) = delete;
    CFCMDevicesMap& operator=(const CFCMDevicesMap&) = delete;

    void SetConnections(CFCMConnections* pConnections) { m_pConnections = pConnections; }
    void SetCallback(IFCMDevicesCallback* pCallback) { m_pCallback = pCallback; }
    void SetLogger(IXMLLogger* pLogger) { m_pLogger.Assign(pLogger); }
    // Empty: registrations live in memory only.
    void SetDevicesFilePath(const std::wstring& path);

    // iPreviousID: the device that held this (application, token) under
    // another id and is gone now, or 0.
    void SetDevice(int32_t iDeviceID, const std::string& applicationName, const std::string& token,
                   const std::string& serverAddress, const std::wstring& password, IScheduler* pScheduler,
                   int32_t& iPreviousID);
    // The device with a counted reference in the holder.
    CFCMDevice* FindDevice(int32_t iDeviceID, CStickyPtr<CFCMDevice>& holder);
    bool HasDevice(int32_t iDeviceID);
    // Whether a registration holds this (application, token).
    bool HasRegistration(const std::string& applicationName, const std::string& token);
    int32_t RemoveDevice(const std::string& applicationName, const std::string& token);
    void RemoveDeviceObject(CFCMDevice* pDevice);
    void RemoveAllDevices(std::set<int32_t>& ids);
    // False ends the device's ping chain.
    bool PingDevice(int32_t iDeviceID);
    void HandlePingTimer(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    void HandleResponse(const std::string& applicationName, const std::string& token, const CJSONObject& data);
    void HandleConnectionTerminated(CMessagingConnectionContext* pContext);
    bool Save();
    // Devices whose password the table refuses, or whose application cannot
    // be connected, are left out. Without a table every device is refused.
    bool LoadFromStorage(IScheduler* pScheduler, std::set<int32_t>& ids, INetworkConnectionsProvider* pProvider,
                         const CAccessPermissionTables* pPasswords);

    int GetCount();

private:
    using Key = std::pair<std::string, std::string>;

    // With the lock held.
    bool SaveLocked();
    // One ping chain per id: a pending entry of the id goes first.
    bool ScheduleFirstPing(IScheduler* pScheduler, int32_t iDeviceID, const char* szName, int64_t llDelay);
    // Removes both index entries; true when either existed. The map's
    // reference goes to the caller.
    bool UnlinkLocked(CFCMDevice* pDevice);
    bool IsLogEnabled(int iLevel);

    CMutualExclusion m_lock;
    CFCMConnections* m_pConnections = nullptr;
    std::map<int32_t, CFCMDevice*> m_byID;  // counted
    std::map<Key, CFCMDevice*> m_byKey;
    CStickyPtr<IXMLLogger> m_pLogger;
    CScheduledTaskMethod<CFCMDevicesMap> m_pingTask;
    IFCMDevicesCallback* m_pCallback = nullptr;
    std::wstring m_path;
    // Counted: the schedulers that hold entries of the ping task.
    std::vector<IScheduler*> m_schedulers;
};
