#pragma once
// The console's memory of every device it has heard of: the last
// configuration, status, geofences and self image, cached per device and
// kept in the device's folder (Config.xml, Status.xml, Fences.xml and
// "SelfImage" plus the image's extension), so that windows can show a device
// that is not connected. The relay core answers first for the devices it
// knows. An entry is written out and dropped 60 s after the last request
// that re-arms its removal, or after its device disconnects.
//
// Lock order: the map's mutex, then an entry's lock. The relay core is asked
// and commands are sent without any of them.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "core/MutualExclusion.h"
#include "core/StickyHolder.h"
#include "core/io/MemBlockPtr.h"
#include "records/device/CaptureDeviceConfiguration.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/device/GeoFencesList.h"
#include "records/device/HasLastDeviceStatus.h"
#include "streams/MonitorBehaviorBase.h"

class IScheduler;

// Which record of an entry.
enum EDeviceInformationRecord : int {
    DeviceInformationConfiguration = 0,
    DeviceInformationStatus = 1,
    DeviceInformationFences = 2,
    DeviceInformationSelfImage = 3,
    DeviceInformationRecords = 4,
};

// A record's state.
enum EDeviceInformationFlag : int32_t {
    DeviceInformationNotLoaded = 0,
    DeviceInformationChanged = 1,
    DeviceInformationSaved = 2,
};

// Availability of a device.
enum EDeviceAvailability : int32_t {
    DeviceAvailabilityNone = 0,
    DeviceAvailabilityFull = 1,
    DeviceAvailabilityDisconnected = 2,
    DeviceAvailabilityLimited = 3,
};

// One device's cached records; every field is read and written under the
// lock, file work included. Created as AutoDeleteThreadObjectImpl over it.
class CDeviceInformationEntry : public virtual ISticky {
public:
    CDeviceInformationEntry(int32_t iDeviceID, std::wstring folder);
    CDeviceInformationEntry(const CDeviceInformationEntry&) = delete;
    CDeviceInformationEntry& operator=(const CDeviceInformationEntry&) = delete;

    // Under the lock: only a changed record is written; the folder is made
    // first. Success marks it saved; any failure leaves it changed.
    bool SaveRecord(int iRecord);
    // The four saves in their order.
    void SaveAll();
    // Under the lock: reads a record that is not loaded; success marks it
    // saved. A missing or unreadable file leaves it not loaded.
    bool LoadRecord(int iRecord);
    // Under the lock: a new value sets the self-image check when it is 1.
    void SetAvailability(int32_t iAvailability);
    // The self image's file name, or empty when the extension would not make
    // a plain name inside the folder.
    std::wstring SelfImageFileName() const;

    CMutualExclusion m_lock;
    const int32_t m_iDeviceID;
    int32_t m_aiFlags[DeviceInformationRecords] = {};
    bool m_bSelfImageCheckPending = true;
    int32_t m_iAvailability = DeviceAvailabilityNone;
    CCaptureDeviceConfiguration m_configuration;
    CCaptureDeviceStatus m_status;
    CGeoFencesList m_geoFences;
    CMemBlockPtr m_selfImage;
    const std::wstring m_folder;  // empty when the exchange has no root
    std::wstring m_selfImageExtension;
    std::string m_selfImageHash;
    bool m_bRefusedExtensionLogged = false;

protected:
    virtual ~CDeviceInformationEntry() = default;

private:
    bool SaveSelfImage();
    bool LoadSelfImage();
    // Deletes every "SelfImage." file of the folder but the one kept (none
    // when empty); true when none was left.
    bool RemoveOtherSelfImages(const std::wstring& keep);
};

// The entries by device id, with its own mutex and its own copy of the root.
class CDeviceInformationEntriesMap {
public:
    CDeviceInformationEntriesMap() = default;
    ~CDeviceInformationEntriesMap();
    CDeviceInformationEntriesMap(const CDeviceInformationEntriesMap&) = delete;
    CDeviceInformationEntriesMap& operator=(const CDeviceInformationEntriesMap&) = delete;

    void SetRootFolder(const std::wstring& root);
    // A counted reference in entry (none when absent and not created).
    bool Find(int32_t iDeviceID, bool bCreate, CStickyPtr<CDeviceInformationEntry>& entry);
    // Takes the entry out of the map; the caller gets its reference.
    bool Remove(int32_t iDeviceID, CStickyPtr<CDeviceInformationEntry>& entry);
    // Saves every entry (when bSave) under the map's mutex, then empties it.
    void SaveAndClear(bool bSave);
    int Count();

private:
    CMutualExclusion m_mutex;
    std::wstring m_root;
    std::map<int32_t, CDeviceInformationEntry*> m_entries;  // counted
};

class CCaptureDeviceInformationExchange : public CMonitorBehaviorBase, public IHasLastDeviceStatus {
public:
    static constexpr int64_t kRemovalDelayMicroseconds = 60000000;

    CCaptureDeviceInformationExchange() = default;

    // Takes the relay core's storage scheduler (set the relay core first);
    // an empty folder keeps everything in memory only.
    void SetRootFolder(const std::wstring& folder);
    // When enabled: every entry saved, then all of them dropped.
    void SaveAll();
    bool IsEnabled() const { return m_bEnabled.load(); }
    int GetEntriesCount() { return m_entries.Count(); }

    // IMonitorHandler.
    void HandleCaptureDeviceConfig(const CCaptureDeviceConfiguration& configuration) override;
    void AcceptCaptureDeviceStatus(const CCaptureDeviceStatus& status) override;
    void HandleStatusExtension(const CCaptureDeviceStatusExtension& extension) override;
    void HandleDeviceEvent(const SCaptureDeviceEvent& event) override;
    void HandleDeviceGeoFences(int32_t iDeviceID, const CGeoFencesList& fences) override;
    void HandleSelfImageUpdate(const SMonitorMessage& message) override;
    void HandleDeviceDisconnection(int32_t iDeviceID) override;

    // IHasLastDeviceStatus.
    bool GetLastDeviceConfiguration(int32_t iDeviceID, CCaptureDeviceConfiguration& configuration) override;
    bool GetLastDeviceGeoFences(int32_t iDeviceID, CGeoFencesList& fences) override;
    bool GetLastDeviceName(int32_t iDeviceID, std::wstring& name) override;
    bool GetLastDeviceSelfImage(int32_t iDeviceID, CMemBlockPtr& image, std::wstring& extension,
                                std::string& hash) override;
    bool GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& status) override;
    bool GetLastDeviceFenceName(int32_t iDeviceID, int32_t iFenceIndex, std::wstring& name) override;

protected:
    ~CCaptureDeviceInformationExchange() override;

private:
    template <class Copy>
    bool AnswerFromEntry(int32_t iDeviceID, int iRecord, const Copy& copy);
    void UpdateAvailability(int32_t iDeviceID, int32_t iAvailability);
    void ArmRemoval(int32_t iDeviceID);
    void RemoveEntry(int32_t iDeviceID);
    static void RunRemoval(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    static void AbortRemoval(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2);

    CMutualExclusion m_csSettings;  // root, enabled flag and scheduler
    std::wstring m_rootFolder;
    std::atomic<bool> m_bEnabled{false};
    CStickyPtr<IScheduler> m_scheduler;
    // Aborting a device's removal and scheduling the next one go together.
    CMutualExclusion m_csRemoval;
    CDeviceInformationEntriesMap m_entries;
};
