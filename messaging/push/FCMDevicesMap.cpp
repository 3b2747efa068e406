/*
 * Registers push devices under two keys, the id and the pair of application name and token, with
 * both indexes pointing at the same objects. The map owns one reference per device, not one per
 * index. Given a scheduler, a device gets a chain of pings: the timer pings it and then schedules
 * the next turn, a pong resets the count, and too long a silence removes the device and ends the
 * chain. One lock covers the indexes and the devices file; removed devices are released, and the
 * callback is called, after it is let go.
 */
#include "messaging/push/FCMDevicesMap.h"

#include <cstdlib>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/IScheduler.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/json/JSONObject.h"
#include "core/log/XMLLogMessage.h"
#include "core/xml/XMLDocument.h"
#include "core/xml/XMLSystemNamespace.h"
#include "messaging/push/FCMConnections.h"
#include "messaging/push/FCMDevicesCallback.h"
#include "records/console/AccessPermissionTables.h"

// One task object serves the pings of all devices; the first key of each scheduled entry carries
// the device id.
CFCMDevicesMap::CFCMDevicesMap() : m_pingTask(this, &CFCMDevicesMap::HandlePingTimer) {}

CFCMDevicesMap::~CFCMDevicesMap()
{
    // The task object dies with the map: no scheduler may run it later.
    for (IScheduler* pScheduler : m_schedulers) {
        pScheduler->RemoveTask1(&m_pingTask, nullptr);
        pScheduler->Release();
    }
    // Only this index is walked: the other one points at the same objects, and releasing through
    // both would drop each reference twice.
    for (auto& entry : m_byID)
        entry.second->Release();
    m_byID.clear();
    m_byKey.clear();
}

// A lower number means more detail: a level 2 message passes a logger set to 1 or 2, but not one
// set to 3. True also tells the caller that the logger is not null.
bool CFCMDevicesMap::IsLogEnabled(int iLevel)
{
    IXMLLogger* pLogger = m_pLogger.Get();
    return pLogger != nullptr && pLogger->GetLogLevel() <= iLevel;
}

void CFCMDevicesMap::SetDevicesFilePath(const std::wstring& path)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_path = path;
}

// The caller holds m_lock, which guards the scheduler list as well.
bool CFCMDevicesMap::ScheduleFirstPing(IScheduler* pScheduler, int32_t iDeviceID, const char* szName,
                                       int64_t llDelay)
{
    bool bKnown = false;
    for (IScheduler* p : m_schedulers)
        bKnown = bKnown || p == pScheduler;
    // Each scheduler is remembered once, with a reference, so that the destructor can still reach
    // it to take the ping task back.
    if (!bKnown) {
        pScheduler->AddRef();
        m_schedulers.push_back(pScheduler);
    }
    // A device removed and registered again while its old chain is pending
    // must not get a second chain.
    while (pScheduler->RemoveTask2(&m_pingTask, nullptr, static_cast<uintptr_t>(iDeviceID), 0)) {
    }
    return pScheduler->Schedule(llDelay, szName, &m_pingTask, nullptr, nullptr, static_cast<uintptr_t>(iDeviceID),
                                0);
}

// Four cases: both keys unknown makes a new device; a known pair under an unknown id renumbers the
// device; a known id with the same pair changes nothing; a known id with another pair moves the
// device to that pair. iPreviousID is the id that lost its registration, or 0 when none did.
void CFCMDevicesMap::SetDevice(int32_t iDeviceID, const std::string& applicationName, const std::string& token,
                               const std::string& serverAddress, const std::wstring& password,
                               IScheduler* pScheduler, int32_t& iPreviousID)
{
    CTraceScope scope("FCMDM::SD");
    iPreviousID = 0;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    const Key key(applicationName, token);
    auto byID = m_byID.find(iDeviceID);
    auto byKey = m_byKey.find(key);
    if (byID == m_byID.end() && byKey == m_byKey.end()) {
        CFCMDevice* pDevice = new AutoDeleteThreadObjectImpl<CFCMDevice>();
        // The map's single reference, shared by both indexes.
        pDevice->AddRef();
        pDevice->SetDeviceID(iDeviceID);
        pDevice->SetApplicationName(applicationName);
        pDevice->SetToken(token);
        pDevice->SetServerAddress(serverAddress);
        pDevice->SetPassword(password);
        bool bScheduled = false;
        // The ping is scheduled before the device is in the indexes. That is harmless, because
        // PingDevice needs the lock held here and so cannot look the id up too early.
        if (pScheduler != nullptr)
            bScheduled = ScheduleFirstPing(pScheduler, iDeviceID, "first ping fcm device", kFirstPingDelay);
        m_byID[iDeviceID] = pDevice;
        m_byKey[key] = pDevice;
        if (IsLogEnabled(2)) {
            CXMLLogMessage message(L"Adding FCM Device");
            message.AddIntParameter(L"Identifier", iDeviceID);
            message.AddStringParameter(L"Application", applicationName);
            message.AddStringParameter(L"Token", token);
            message.AddBoolParameter(L"Scheduled", bScheduled);
            message.Log(m_pLogger.Get(), 2);
        }
        SaveLocked();
        return;
    }
    if (byID == m_byID.end()) {
        // The same registration under a new id: the device keeps its
        // counters, and its ping chain moves to the new id.
        CFCMDevice* pDevice = byKey->second;
        const int32_t iOldID = pDevice->GetDeviceID();
        // The pair index needs no change, as the pair still leads to the same object.
        m_byID.erase(iOldID);
        if (IsLogEnabled(2)) {
            CXMLLogMessage message(L"Replacing FCM Device attributes");
            message.AddIntParameter(L"Previous-ID", iOldID);
            message.AddIntParameter(L"Next-ID", iDeviceID);
            message.Log(m_pLogger.Get(), 2);
        }
        pDevice->SetDeviceID(iDeviceID);
        pDevice->SetPassword(password);
        iPreviousID = iOldID;
        m_byID[iDeviceID] = pDevice;
        if (pScheduler != nullptr) {
            while (pScheduler->RemoveTask2(&m_pingTask, nullptr, static_cast<uintptr_t>(iOldID), 0)) {
            }
            // A device that is already known waits a full ping period, not the delay of a first
            // ping.
            ScheduleFirstPing(pScheduler, iDeviceID, "ping fcm device", kPingPeriod);
        }
        SaveLocked();
        return;
    }
    CFCMDevice* pDevice = byID->second;
    if (pDevice->GetApplicationName() == applicationName && pDevice->GetToken() == token)
        return;
    if (IsLogEnabled(2)) {
        CXMLLogMessage message(L"Replacing FCM Device attributes");
        message.AddStringParameter(L"Previous-Token", pDevice->GetToken());
        message.AddStringParameter(L"Next-Token", token);
        message.Log(m_pLogger.Get(), 2);
    }
    // A pair belongs to one device: another device that held it loses its
    // registration, reported like a pair moved to a new id.
    CFCMDevice* pDisplaced = byKey != m_byKey.end() && byKey->second != pDevice ? byKey->second : nullptr;
    if (pDisplaced != nullptr) {
        // Say device 7 holds (A, t1) and device 9 holds (A, t2), and 9 now registers with t1.
        // Device 7 leaves both indexes and iPreviousID becomes 7; then (A, t2) is erased and (A,
        // t1) leads to 9. A ping still pending for 7 finds no device and ends its chain.
        UnlinkLocked(pDisplaced);
        iPreviousID = pDisplaced->GetDeviceID();
    }
    // Has to come before the setters: the old key is built from the name and token they overwrite.
    m_byKey.erase(Key(pDevice->GetApplicationName(), pDevice->GetToken()));
    pDevice->SetApplicationName(applicationName);
    pDevice->SetToken(token);
    pDevice->SetPassword(password);
    m_byKey[key] = pDevice;
    SaveLocked();
    // The displaced device may be deleted by its Release, so that happens outside the lock.
    lock.Unlock();
    if (pDisplaced != nullptr)
        pDisplaced->Release();
}

// The reference is taken under the lock, so the device outlives a removal by another thread for as
// long as the holder keeps it. Null when the id is unknown.
CFCMDevice* CFCMDevicesMap::FindDevice(int32_t iDeviceID, CStickyPtr<CFCMDevice>& holder)
{
    CTraceScope scope("FCMDM::FD");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    auto it = m_byID.find(iDeviceID);
    holder.Assign(it != m_byID.end() ? it->second : nullptr);
    return holder.Get();
}

bool CFCMDevicesMap::HasDevice(int32_t iDeviceID)
{
    CTraceScope scope("FCMDM::HD");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_byID.count(iDeviceID) != 0;
}

bool CFCMDevicesMap::HasRegistration(const std::string& applicationName, const std::string& token)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_byKey.count(Key(applicationName, token)) != 0;
}

// Takes the device out of both indexes but does not release it: the map's reference passes to the
// caller. The caller holds the lock. Entries are compared by pointer, so a key that by now leads
// to another device stays. False when neither index held this device.
bool CFCMDevicesMap::UnlinkLocked(CFCMDevice* pDevice)
{
    bool bFound = false;
    auto byKey = m_byKey.find(Key(pDevice->GetApplicationName(), pDevice->GetToken()));
    if (byKey != m_byKey.end() && byKey->second == pDevice) {
        m_byKey.erase(byKey);
        bFound = true;
    }
    auto byID = m_byID.find(pDevice->GetDeviceID());
    if (byID != m_byID.end() && byID->second == pDevice) {
        m_byID.erase(byID);
        bFound = true;
    }
    return bFound;
}

// Returns the id of the removed device, or 0 when no device holds the pair. The removal is not
// reported through the callback.
int32_t CFCMDevicesMap::RemoveDevice(const std::string& applicationName, const std::string& token)
{
    CTraceScope scope("FCMDM::RD1");
    CFCMDevice* pDevice = nullptr;
    int32_t iDeviceID = 0;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        auto it = m_byKey.find(Key(applicationName, token));
        if (it == m_byKey.end())
            return 0;
        pDevice = it->second;
        // Read now, because the device may be gone after the Release below.
        iDeviceID = pDevice->GetDeviceID();
        UnlinkLocked(pDevice);
        SaveLocked();
    }
    pDevice->Release();
    return iDeviceID;
}

// The caller needs a reference of its own, since the name and token are read from the device
// before it is known to be still registered.
void CFCMDevicesMap::RemoveDeviceObject(CFCMDevice* pDevice)
{
    CTraceScope scope("FCMDM::RD2");
    if (pDevice == nullptr)
        return;
    bool bFound;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        bFound = UnlinkLocked(pDevice);
        if (bFound)
            SaveLocked();
    }
    // If another thread removed the device first, the map's reference is already spent and must
    // not be released again.
    if (bFound)
        pDevice->Release();
}

// Adds the removed ids to the set without clearing it first. Pings still pending find no device on
// their next turn and end.
void CFCMDevicesMap::RemoveAllDevices(std::set<int32_t>& ids)
{
    CTraceScope scope("FCMDM::RAD");
    std::map<int32_t, CFCMDevice*> devices;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        CTraceScope list("FCMDMBID::ADIDTS");
        for (const auto& entry : m_byID)
            ids.insert(entry.first);
        devices.swap(m_byID);
        m_byKey.clear();
    }
    for (auto& entry : devices)
        entry.second->Release();
}

// Tells whether the ping chain should go on: false when the id is unknown or the device has just
// been removed for its silence.
bool CFCMDevicesMap::PingDevice(int32_t iDeviceID)
{
    CTraceScope scope("FCMDM::PD");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    auto it = m_byID.find(iDeviceID);
    if (it == m_byID.end())
        return false;
    CFCMDevice* pDevice = it->second;
    // The ping is counted before it is sent, and the count that reaches the limit removes the
    // device instead. Were the limit 3, the first two unanswered calls would send a ping and the
    // third would remove the device.
    if (pDevice->CountPing() < kUnansweredPingsLimit) {
        CJSONObject ping;
        pDevice->BuildPing(ping);
        // Copied under the lock: once it is released, another thread may remove and delete the
        // device.
        const std::string application = pDevice->GetApplicationName();
        const std::string token = pDevice->GetToken();
        lock.Unlock();
        const bool bQueued =
            m_pConnections != nullptr && m_pConnections->EnqueueDownstreamMessage(application, token, nullptr, &ping);
        if (!bQueued && IsLogEnabled(2)) {
            CXMLLogMessage message(L"Failed to enqueue ping device message");
            message.AddIntParameter(L"DeviceID", iDeviceID);
            message.Log(m_pLogger.Get(), 2);
        }
        // A ping that could not be queued has been counted too, and the chain goes on, so the next
        // turn tries again.
        return true;
    }
    UnlinkLocked(pDevice);
    SaveLocked();
    lock.Unlock();
    pDevice->Release();
    // Called without the lock, so the receiver may call back into the map.
    if (m_pCallback != nullptr)
        m_pCallback->OnFcmDeviceRemoved(iDeviceID, "did not respond to pings");
    return false;
}

// Each turn schedules the next one with the same key, so the chain lasts only while PingDevice
// answers true. This is how a removed device stops being pinged without its task being cancelled.
void CFCMDevicesMap::HandlePingTimer(IScheduler* pScheduler, uintptr_t key1, uintptr_t, bool*)
{
    CTraceScope scope("FCMDM::TTPD");
    const auto iDeviceID = static_cast<int32_t>(key1);
    if (PingDevice(iDeviceID) && pScheduler != nullptr)
        pScheduler->Schedule(kPingPeriod, "ping fcm device", &m_pingTask, nullptr, nullptr, key1, 0);
}

void CFCMDevicesMap::HandleResponse(const std::string& applicationName, const std::string& token,
                                    const CJSONObject& data)
{
    CTraceScope scope("FCMDM::HR");
    std::string response, idText;
    // Without both members the message is no answer to a ping and is dropped.
    if (!data.GetMemberUTF8(L"response", response) || !data.GetMemberUTF8(L"device_id", idText))
        return;
    char* pEnd = nullptr;
    const long lID = std::strtol(idText.c_str(), &pEnd, 10);
    const auto iDeviceID = static_cast<int32_t>(lID);
    CStickyPtr<CFCMDevice> device;
    bool bValid = false;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        auto it = m_byID.find(iDeviceID);
        // The id alone is not enough: the message must also come from the application and token
        // registered for it, so one device cannot answer for another or cause its removal.
        if (it != m_byID.end() && it->second->GetApplicationName() == applicationName &&
            it->second->GetToken() == token) {
            bValid = true;
            // Keeps the device alive past the lock, as the error path below still needs it.
            device.Assign(it->second);
            if (response == "Pong")
                it->second->RecordPong();
        }
    }
    if (response == "Pong") {
        if (IsLogEnabled(2)) {
            CXMLLogMessage message(L"FCM Pong");
            message.AddIntParameter(L"Device-ID", iDeviceID);
            message.AddBoolParameter(L"Valid", bValid);
            message.Log(m_pLogger.Get(), 2);
        }
        return;
    }
    if (response != "Error")
        return;
    std::string reason;
    data.GetMemberUTF8(L"reason", reason);
    if (IsLogEnabled(2)) {
        CXMLLogMessage message(L"FCM Error Response");
        message.AddIntParameter(L"Device-ID", iDeviceID);
        message.AddBoolParameter(L"Valid", bValid);
        message.AddStringParameter(L"Reason", reason);
        message.Log(m_pLogger.Get(), 2);
    }
    // Only this reason ends the registration; other errors are just logged.
    if (bValid && reason == "Invalid parameters") {
        RemoveDeviceObject(device.Get());
        if (m_pCallback != nullptr)
            m_pCallback->OnFcmDeviceRemoved(iDeviceID, "device connection parameters changed");
    }
}

void CFCMDevicesMap::HandleConnectionTerminated(CMessagingConnectionContext* pContext)
{
    CTraceScope scope("FCMDM::HCT");
    // The map's lock is taken first, then each queue's own lock inside the loop.
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    for (auto& entry : m_byID)
        entry.second->HandleConnectionTermination(pContext);
}

bool CFCMDevicesMap::Save()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return SaveLocked();
}

// Writes the whole file anew from the id index, under the lock the caller holds. False without a
// path, so a map that was never given one works in memory only.
bool CFCMDevicesMap::SaveLocked()
{
    CTraceScope scope("FCMDM::Sv");
    if (m_path.empty())
        return false;
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:Devices", wszURI);
    {
        CTraceScope list("FCMDMBID::TXML");
        for (auto& entry : m_byID) {
            CXMLElement element = root.AppendChild(L"cvn:Device", wszURI);
            entry.second->SyncXml(element, true);
        }
    }
    return document.SaveToFile(m_path);
}

// Restores the devices whose password is still accepted and whose application has a push client,
// and adds their ids to the set. True means that the file was read, even if no device in it was
// taken. The lock is held throughout, also while clients connect.
bool CFCMDevicesMap::LoadFromStorage(IScheduler* pScheduler, std::set<int32_t>& ids,
                                     INetworkConnectionsProvider* pProvider,
                                     const CAccessPermissionTables* pPasswords)
{
    CTraceScope scope("FCMDM::LFS");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (m_path.empty())
        return false;
    CXMLDocument document;
    CXMLElement root = document.LoadFromFile(m_path);
    if (!root.IsValid())
        return false;
    CTraceScope read("FCMDM::FXML");
    for (CXMLElement element = root.GetFirstChild(); element.IsValid(); element = element.GetNextSibling()) {
        // The holder owns the device until it is accepted; each continue below drops a rejected
        // one.
        CStickyPtr<CFCMDevice> device(new AutoDeleteThreadObjectImpl<CFCMDevice>());
        device->SyncXml(element, false);
        const int32_t iDeviceID = device->GetDeviceID();
        // Without password tables no device is accepted.
        if (pPasswords == nullptr || !pPasswords->CheckDevicePassword(iDeviceID, device->GetPassword())) {
            if (IsLogEnabled(2)) {
                CXMLLogMessage message(L"FCM Load Device Rejection (internal permissions)");
                message.AddIntParameter(L"Device ID", iDeviceID);
                message.Log(m_pLogger.Get(), 2);
            }
            continue;
        }
        // Several devices of one application share a client: the first makes it, and for the
        // others Connect finds it in place.
        if (m_pConnections == nullptr || !m_pConnections->Connect(pProvider, device->GetApplicationName()))
            continue;
        // The first entry of an id wins, whether it came from this file or was registered before
        // loading.
        if (m_byID.count(iDeviceID) != 0)
            continue;
        CFCMDevice* pDevice = device.Get();
        // The map's own reference, as the holder gives up its one at the end of this turn.
        pDevice->AddRef();
        m_byID[iDeviceID] = pDevice;
        ids.insert(iDeviceID);
        m_byKey[Key(pDevice->GetApplicationName(), pDevice->GetToken())] = pDevice;
        if (pScheduler != nullptr)
            ScheduleFirstPing(pScheduler, iDeviceID, "first ping fcm device from xml", kFirstPingDelay);
    }
    return true;
}

int CFCMDevicesMap::GetCount()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return static_cast<int>(m_byID.size());
}
