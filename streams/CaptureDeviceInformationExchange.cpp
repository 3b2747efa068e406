/*
 * Keeps the last known configuration, status, geofences and self image of capture devices in
 * memory and, when a root folder is set, in one subfolder per device. Incoming records replace the
 * entry's copy and mark it changed; files are written later, when the entry is removed, on SaveAll
 * or at destruction. Queries turn to the relay first, except for the self image, and then to the
 * entry, which loads a record's file on first need. A scheduled task takes an entry out of the map
 * after a delay. The map's mutex may be held while an entry's lock is taken, so code holding an
 * entry's lock must not call the map.
 */
#include "streams/CaptureDeviceInformationExchange.h"

#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/IScheduler.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/digest/MD5.h"
#include "core/io/AtomicSave.h"
#include "core/io/FileWrappers.h"
#include "core/log/LogLevel.h"
#include "core/xml/XMLDocument.h"
#include "core/xml/XMLSystemNamespace.h"
#include "records/device/CaptureDeviceStatusExtension.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/CaptureDeviceEvent.h"
#include "records/messages/MonitorMessage.h"
#include "records/xml/AttachedData.h"
#include "streams/RelayDeviceServices.h"

namespace {

// Indexed by record number, so configuration, status and fences must keep the numbers 0, 1 and 2.
// The self image has no name here; saving and loading branch off before the lookup.
constexpr const wchar_t* kRecordFileNames[] = {L"Config.xml", L"Status.xml", L"Fences.xml"};
constexpr const wchar_t* kSelfImagePrefix = L"SelfImage.";
// Counts the nine letters and the dot; it must change together with the prefix.
constexpr size_t kSelfImagePrefixLength = 10;
constexpr const char* kRemovalTaskName = "remove device info from map";

// With a root of D:\Data, device 42 gets D:\Data\42. An empty root gives an empty folder, which
// makes SaveRecord and LoadRecord refuse to touch the disk.
std::wstring EntryFolder(const std::wstring& root, int32_t iDeviceID)
{
    if (root.empty())
        return std::wstring();
    std::wstring folder = root;
    AddTrailingBackslash(folder);
    return folder + std::to_wstring(iDeviceID);
}

std::wstring InFolder(const std::wstring& folder, const std::wstring& name)
{
    std::wstring path = folder;
    AddTrailingBackslash(path);
    return path + name;
}

bool IsSelfImageName(const std::wstring& name)
{
    return name.compare(0, kSelfImagePrefixLength, kSelfImagePrefix) == 0;
}

// No image gives an empty hash, so the hash of an earlier image never stays behind.
void HashImage(const CMemBlockPtr& image, std::string& hash)
{
    hash.clear();
    if (image.GetSize() > 0)
        MD5ToHexString(image.GetData(), static_cast<size_t>(image.GetSize()), 0, hash);
}

}  // namespace

// ---------------------------------------------------------------------------
// CDeviceInformationEntry

CDeviceInformationEntry::CDeviceInformationEntry(int32_t iDeviceID, std::wstring folder)
    : m_iDeviceID(iDeviceID), m_folder(std::move(folder))
{
}

// An empty result means the name was refused; SaveSelfImage then writes nothing.
std::wstring CDeviceInformationEntry::SelfImageFileName() const
{
    // The extension comes from the device: it must not lead out of the folder.
    const std::wstring name = L"SelfImage" + m_selfImageExtension;
    return IsPlainFileName(name) ? name : std::wstring();
}

// Writes one record, and only when it is marked changed: a record not loaded has nothing to write,
// and a saved one already matches its file. False therefore also means that there was nothing to
// do.
bool CDeviceInformationEntry::SaveRecord(int iRecord)
{
    CTraceScope trace("DIE::SR");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (iRecord < 0 || iRecord >= DeviceInformationRecords || m_aiFlags[iRecord] != DeviceInformationChanged ||
        m_folder.empty())
        return false;
    if (!CreateDirectoryLogged(m_folder))
        return false;
    bool bSaved = false;
    if (iRecord == DeviceInformationSelfImage) {
        bSaved = SaveSelfImage();
    } else {
        const wchar_t* wszURI = GetSystemXMLNamespaceURI();
        CXMLDocument document;
        // Fences are written into the root itself, while configuration and status go into a
        // message root. LoadRecord relies on this difference when it looks for a child element.
        CXMLElement root =
            document.CreateRootElement(iRecord == DeviceInformationFences ? L"cvn:Fences" : L"cvn:Message", wszURI);
        bool bWritten = root.IsValid();
        if (bWritten && iRecord == DeviceInformationConfiguration)
            bWritten = m_configuration.WriteXML(root);
        else if (bWritten && iRecord == DeviceInformationStatus)
            bWritten = m_status.WriteXML(root);
        else if (bWritten)
            bWritten = m_geoFences.SyncXML(root, true);
        bSaved = bWritten && document.SaveToFile(InFolder(m_folder, kRecordFileNames[iRecord]));
    }
    // The mark moves on only after success, so a record that failed to save stays changed and the
    // next save tries it again.
    if (bSaved)
        m_aiFlags[iRecord] = DeviceInformationSaved;
    return bSaved;
}

// Runs under the entry's lock, taken by SaveRecord. An empty image is saved by deleting the image
// files, and the record counts as saved only if every deletion worked.
bool CDeviceInformationEntry::SaveSelfImage()
{
    if (m_selfImage.GetSize() <= 0)
        return RemoveOtherSelfImages(std::wstring());
    const std::wstring name = SelfImageFileName();
    if (name.empty()) {
        // Kept in memory only; the record stays changed.
        if (!m_bRefusedExtensionLogged && g_pGlobalLogger != nullptr)
            g_pGlobalLogger->LogFormat(LOG_LEVEL_WARNING, "Self image of device %d not saved: refused extension",
                                       m_iDeviceID);
        m_bRefusedExtensionLogged = true;
        return false;
    }
    // The new file is written before older ones are deleted, so a failed write leaves the earlier
    // image on disk.
    if (!SaveBufferAtomically(InFolder(m_folder, name), m_selfImage.GetData(),
                              static_cast<size_t>(m_selfImage.GetSize())))
        return false;
    // An image saved under another extension earlier would be loaded first.
    RemoveOtherSelfImages(name);
    return true;
}

// An empty name to keep matches no file, so every self image goes. A failed deletion does not stop
// the loop; the remaining files are still tried.
bool CDeviceInformationEntry::RemoveOtherSelfImages(const std::wstring& keep)
{
    std::vector<std::wstring> names;
    FindFiles(m_folder, std::wstring(), names);
    bool bAllRemoved = true;
    for (const std::wstring& name : names)
        if (IsSelfImageName(name) && name != keep && !DeleteFileLogged(InFolder(m_folder, name)))
            bAllRemoved = false;
    return bAllRemoved;
}

// The lock is taken anew for each record, so another thread can get at the entry between two
// writes. One record's failure does not hold back the others.
void CDeviceInformationEntry::SaveAll()
{
    for (int i = 0; i < DeviceInformationRecords; ++i)
        SaveRecord(i);
}

// True means the entry has the record, whether from the file or from before. A missing or
// unreadable file leaves the record not loaded, so the next query tries the disk again.
bool CDeviceInformationEntry::LoadRecord(int iRecord)
{
    CTraceScope trace("DIE::LR");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (iRecord < 0 || iRecord >= DeviceInformationRecords || m_folder.empty())
        return false;
    // A changed record also ends here. Without this test an older file would overwrite data that
    // just came from the device.
    if (m_aiFlags[iRecord] != DeviceInformationNotLoaded)
        return true;
    if (iRecord == DeviceInformationSelfImage)
        return LoadSelfImage();
    const std::wstring path = InFolder(m_folder, kRecordFileNames[iRecord]);
    if (!FileExists(path))
        return false;
    CXMLDocument document;
    CXMLElement root = document.LoadFromFile(path);
    if (!root.IsValid())
        return false;
    bool bRead = false;
    if (iRecord == DeviceInformationFences) {
        bRead = m_geoFences.SyncXML(root, false);
    } else {
        CXMLElement child = root.FindChild(iRecord == DeviceInformationConfiguration ? L"cvn:CaptureDeviceConfig"
                                                                                     : L"cvn:CaptureDeviceStatus");
        if (child.IsValid())
            bRead = iRecord == DeviceInformationConfiguration ? m_configuration.ReadXML(child)
                                                              : m_status.ReadXML(child);
    }
    if (bRead)
        m_aiFlags[iRecord] = DeviceInformationSaved;
    return bRead;
}

// Takes the first file that matches in the order FindFiles gives them, which is why SaveSelfImage
// clears away images with other extensions.
bool CDeviceInformationEntry::LoadSelfImage()
{
    std::vector<std::wstring> names;
    if (FindFiles(m_folder, std::wstring(), names) < 0)
        return false;
    for (const std::wstring& name : names) {
        // The name must go on after the dot: SelfImage.jpg is accepted, while SelfImage. without
        // an extension is passed over.
        if (name.size() <= kSelfImagePrefixLength || !IsSelfImageName(name))
            continue;
        CMemBlockPtr image;
        if (ReadFileToBlock(InFolder(m_folder, name), image) < 0)
            return false;
        m_selfImage.AssignFrom(image);
        if (image.GetSize() <= 0)
            m_selfImage.Free();
        // Starts at the dot, so SelfImage.jpg gives .jpg, and SelfImageFileName puts the same name
        // together again.
        m_selfImageExtension = name.substr(kSelfImagePrefixLength - 1);
        HashImage(m_selfImage, m_selfImageHash);
        m_aiFlags[DeviceInformationSelfImage] = DeviceInformationSaved;
        return true;
    }
    return false;
}

// Called with the entry's lock held. Only a change counts: going from limited to full asks for one
// image check, and a second report of full does not ask again. Leaving full drops a check that is
// still pending.
void CDeviceInformationEntry::SetAvailability(int32_t iAvailability)
{
    if (iAvailability == m_iAvailability)
        return;
    m_iAvailability = iAvailability;
    m_bSelfImageCheckPending = iAvailability == DeviceAvailabilityFull;
}

// ---------------------------------------------------------------------------
// CDeviceInformationEntriesMap

CDeviceInformationEntriesMap::~CDeviceInformationEntriesMap()
{
    for (auto& [iDeviceID, pEntry] : m_entries)
        pEntry->Release();
}

// Affects entries created from now on; those already in the map keep the folder they were made
// with.
void CDeviceInformationEntriesMap::SetRootFolder(const std::wstring& root)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    m_root = root;
}

// With creation asked for, the holder always gets an entry, which is why the handlers below use it
// without a test. A new entry has loaded nothing yet; LoadRecord does that on demand.
bool CDeviceInformationEntriesMap::Find(int32_t iDeviceID, bool bCreate, CStickyPtr<CDeviceInformationEntry>& entry)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    auto it = m_entries.find(iDeviceID);
    if (it == m_entries.end()) {
        if (!bCreate) {
            // Empties the holder, so the caller cannot go on with an entry it held from an earlier
            // lookup.
            entry.Assign(nullptr);
            return false;
        }
        CDeviceInformationEntry* pEntry =
            new AutoDeleteThreadObjectImpl<CDeviceInformationEntry>(iDeviceID, EntryFolder(m_root, iDeviceID));
        // This is the map's own reference, given back by Remove, SaveAndClear or the destructor.
        // The holder takes a separate one.
        pEntry->AddRef();
        it = m_entries.emplace(iDeviceID, pEntry).first;
    }
    entry.Assign(it->second);
    return true;
}

bool CDeviceInformationEntriesMap::Remove(int32_t iDeviceID, CStickyPtr<CDeviceInformationEntry>& entry)
{
    CDeviceInformationEntry* pEntry = nullptr;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        const auto it = m_entries.find(iDeviceID);
        if (it == m_entries.end())
            return false;
        pEntry = it->second;
        m_entries.erase(it);
    }
    // The holder takes its reference before the map's is released. In the other order the entry
    // could be destroyed before the caller gets to save it.
    entry.Assign(pEntry);
    pEntry->Release();
    return true;
}

// Saving comes before the swap and under the map's mutex, so lookups wait for the writes, and an
// entry created afterwards finds the files already there. The references are released once the
// mutex is free.
void CDeviceInformationEntriesMap::SaveAndClear(bool bSave)
{
    std::map<int32_t, CDeviceInformationEntry*> entries;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        if (bSave)
            for (auto& [iDeviceID, pEntry] : m_entries)
                pEntry->SaveAll();
        entries.swap(m_entries);
    }
    for (auto& [iDeviceID, pEntry] : entries)
        pEntry->Release();
}

int CDeviceInformationEntriesMap::Count()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    return static_cast<int>(m_entries.size());
}

// ---------------------------------------------------------------------------
// CCaptureDeviceInformationExchange

CCaptureDeviceInformationExchange::~CCaptureDeviceInformationExchange()
{
    // Without a root folder there is nothing to write, and the map's destructor releases the
    // entries.
    if (m_bEnabled.load())
        m_entries.SaveAndClear(true);
}

// An empty folder turns storage off, yet records are still kept in memory. The scheduler is set
// either way; without one, a disconnected device's entry is removed at once instead of after the
// delay.
void CCaptureDeviceInformationExchange::SetRootFolder(const std::wstring& folder)
{
    CStickyPtr<IRelayDeviceServices> relay;
    GetProtocolManagement(relay);
    IScheduler* pScheduler = relay ? relay->GetStorageScheduler() : nullptr;
    {
        CMutualExclusionLock lock(m_csSettings, kInfiniteWait);
        m_scheduler.Assign(pScheduler);
        m_rootFolder = folder;
        m_bEnabled.store(!folder.empty());
    }
    m_entries.SetRootFolder(folder);
}

void CCaptureDeviceInformationExchange::SaveAll()
{
    CTraceScope trace("CDIE::SA");
    if (m_bEnabled.load())
        m_entries.SaveAndClear(true);
}

// Replaces the whole record, even when storage is off. The changed mark makes the next save write
// it and keeps a later load from reading the older file over it.
void CCaptureDeviceInformationExchange::HandleCaptureDeviceConfig(const CCaptureDeviceConfiguration& configuration)
{
    CStickyPtr<CDeviceInformationEntry> entry;
    m_entries.Find(configuration.DeviceID, true, entry);
    CMutualExclusionLock lock(entry->m_lock, kInfiniteWait);
    entry->m_configuration = configuration;
    entry->m_aiFlags[DeviceInformationConfiguration] = DeviceInformationChanged;
}

void CCaptureDeviceInformationExchange::AcceptCaptureDeviceStatus(const CCaptureDeviceStatus& status)
{
    CStickyPtr<CDeviceInformationEntry> entry;
    m_entries.Find(status.DeviceID, true, entry);
    CMutualExclusionLock lock(entry->m_lock, kInfiniteWait);
    entry->m_status = status;
    entry->m_aiFlags[DeviceInformationStatus] = DeviceInformationChanged;
}

// Creates no entry: availability for a device that is not in the map is dropped.
void CCaptureDeviceInformationExchange::UpdateAvailability(int32_t iDeviceID, int32_t iAvailability)
{
    CStickyPtr<CDeviceInformationEntry> entry;
    if (!m_entries.Find(iDeviceID, false, entry))
        return;
    CMutualExclusionLock lock(entry->m_lock, kInfiniteWait);
    entry->SetAvailability(iAvailability);
}

// An online value of 0 or less means full availability, anything above 0 limited.
// HandleDeviceEvent reads its event value the same way.
void CCaptureDeviceInformationExchange::HandleStatusExtension(const CCaptureDeviceStatusExtension& extension)
{
    UpdateAvailability(extension.DeviceID,
                       extension.GetOnline() <= 0 ? DeviceAvailabilityFull : DeviceAvailabilityLimited);
}

void CCaptureDeviceInformationExchange::HandleDeviceEvent(const SCaptureDeviceEvent& event)
{
    if (event.m_eType != CaptureDeviceEventLimitedDeviceAvailability)
        return;
    UpdateAvailability(event.m_iDeviceID, event.m_llValue <= 0 ? DeviceAvailabilityFull : DeviceAvailabilityLimited);
}

void CCaptureDeviceInformationExchange::HandleDeviceGeoFences(int32_t iDeviceID, const CGeoFencesList& fences)
{
    CStickyPtr<CDeviceInformationEntry> entry;
    m_entries.Find(iDeviceID, true, entry);
    CMutualExclusionLock lock(entry->m_lock, kInfiniteWait);
    entry->m_geoFences = fences;
    entry->m_aiFlags[DeviceInformationFences] = DeviceInformationChanged;
}

// A data size of 0 is a real update: it clears the image, and the next save deletes the file. A
// refused message leaves both the entry and the file as they were.
void CCaptureDeviceInformationExchange::HandleSelfImageUpdate(const SMonitorMessage& message)
{
    CTraceScope trace("CDIE::HSIU");
    uint8_t* pData = message.m_pAttachedData;
    const int32_t iSize =
        GetCheckedAttachedData(pData, message.m_iDataSize, message.m_iAttachedDataLength, nullptr);
    // A size claimed beyond the bytes that came is no image at all, not an
    // empty one: it must not delete the saved file.
    if (message.m_iDataSize < 0 || (message.m_iDataSize > 0 && iSize <= 0))
        return;
    CStickyPtr<CDeviceInformationEntry> entry;
    m_entries.Find(message.m_iDeviceID, true, entry);
    CMutualExclusionLock lock(entry->m_lock, kInfiniteWait);
    if (iSize > 0)
        entry->m_selfImage.Assign(pData, iSize);
    else
        entry->m_selfImage.Free();
    // Computed from the entry's own copy, so the hash sent with a later image check matches the
    // image kept here.
    HashImage(entry->m_selfImage, entry->m_selfImageHash);
    entry->m_selfImageExtension = message.m_mediaFileExtension;
    // A new image may bring another extension, so a refusal may be logged once more.
    entry->m_bRefusedExtensionLogged = false;
    entry->m_aiFlags[DeviceInformationSelfImage] = DeviceInformationChanged;
}

void CCaptureDeviceInformationExchange::HandleDeviceDisconnection(int32_t iDeviceID)
{
    bool bHasScheduler;
    {
        CMutualExclusionLock lock(m_csSettings, kInfiniteWait);
        bHasScheduler = static_cast<bool>(m_scheduler);
    }
    if (bHasScheduler) {
        // Recording the disconnection makes the next report of full availability count as a
        // change, which asks for a new image check if the entry is still in the map.
        UpdateAvailability(iDeviceID, DeviceAvailabilityDisconnected);
        ArmRemoval(iDeviceID);
        return;
    }
    RemoveEntry(iDeviceID);
}

// Shared path of the queries answered from an entry: find, load if needed, then copy under the
// entry's lock. The callback must not call the map or wait for anything that needs this entry.
template <class Copy>
bool CCaptureDeviceInformationExchange::AnswerFromEntry(int32_t iDeviceID, int iRecord, const Copy& copy)
{
    CStickyPtr<CDeviceInformationEntry> entry;
    const bool bEnabled = m_bEnabled.load();
    // An entry is created only when storage is on, since only then could a file fill it. Without
    // storage, an unknown device simply has no answer.
    if (!m_entries.Find(iDeviceID, bEnabled, entry))
        return false;
    // The result is not needed, because the mark tested below tells whether the record is there.
    // LoadRecord has left the entry's lock again by then, so the test is made under a new one.
    if (bEnabled)
        entry->LoadRecord(iRecord);
    CMutualExclusionLock lock(entry->m_lock, kInfiniteWait);
    if (entry->m_aiFlags[iRecord] == DeviceInformationNotLoaded)
        return false;
    return copy(*entry.Get());
}

bool CCaptureDeviceInformationExchange::GetLastDeviceConfiguration(int32_t iDeviceID,
                                                                   CCaptureDeviceConfiguration& configuration)
{
    CStickyPtr<IRelayDeviceServices> relay;
    GetProtocolManagement(relay);
    if (relay && relay->GetLastDeviceConfiguration(iDeviceID, configuration))
        return true;
    if (!AnswerFromEntry(iDeviceID, DeviceInformationConfiguration, [&](CDeviceInformationEntry& e) {
            configuration = e.m_configuration;
            return true;
        }))
        return false;
    // An answer from the entry starts the removal delay again, so an entry brought in for a query
    // leaves the map later, while repeated queries keep it there.
    ArmRemoval(iDeviceID);
    return true;
}

bool CCaptureDeviceInformationExchange::GetLastDeviceGeoFences(int32_t iDeviceID, CGeoFencesList& fences)
{
    CStickyPtr<IRelayDeviceServices> relay;
    GetProtocolManagement(relay);
    if (relay && relay->GetLastDeviceGeoFences(iDeviceID, fences))
        return true;
    return AnswerFromEntry(iDeviceID, DeviceInformationFences, [&](CDeviceInformationEntry& e) {
        fences = e.m_geoFences;
        return true;
    });
}

bool CCaptureDeviceInformationExchange::GetLastDeviceName(int32_t iDeviceID, std::wstring& name)
{
    CStickyPtr<IRelayDeviceServices> relay;
    GetProtocolManagement(relay);
    if (relay && relay->GetLastDeviceName(iDeviceID, name))
        return true;
    // The name is part of the status record, so asking for it loads the whole status.
    if (!AnswerFromEntry(iDeviceID, DeviceInformationStatus, [&](CDeviceInformationEntry& e) {
            name = e.m_status.Name;
            return true;
        }))
        return false;
    ArmRemoval(iDeviceID);
    return true;
}

bool CCaptureDeviceInformationExchange::GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& status)
{
    CStickyPtr<IRelayDeviceServices> relay;
    GetProtocolManagement(relay);
    if (relay && relay->GetLastDeviceStatus(iDeviceID, status))
        return true;
    if (!AnswerFromEntry(iDeviceID, DeviceInformationStatus, [&](CDeviceInformationEntry& e) {
            status = e.m_status;
            return true;
        }))
        return false;
    ArmRemoval(iDeviceID);
    return true;
}

bool CCaptureDeviceInformationExchange::GetLastDeviceFenceName(int32_t iDeviceID, int32_t iFenceIndex,
                                                           std::wstring& name)
{
    CStickyPtr<IRelayDeviceServices> relay;
    GetProtocolManagement(relay);
    if (relay && relay->GetLastDeviceFenceName(iDeviceID, iFenceIndex, name))
        return true;
    // A stored fence list is not enough for an answer: the result is false too when GetFenceName
    // finds no name for the index.
    return AnswerFromEntry(iDeviceID, DeviceInformationFences, [&](CDeviceInformationEntry& e) {
        return e.m_geoFences.GetFenceName(iFenceIndex, name);
    });
}

// The relay is not asked here. The entry answers with what it has, and the device may be asked for
// a newer image, which would arrive later through HandleSelfImageUpdate.
bool CCaptureDeviceInformationExchange::GetLastDeviceSelfImage(int32_t iDeviceID, CMemBlockPtr& image,
                                                               std::wstring& extension, std::string& hash)
{
    CTraceScope trace("CDIE::GLDSI");
    const bool bEnabled = m_bEnabled.load();
    CStickyPtr<CDeviceInformationEntry> entry;
    if (!m_entries.Find(iDeviceID, bEnabled, entry))
        return false;
    if (bEnabled)
        entry->LoadRecord(DeviceInformationSelfImage);
    bool bAnswered = false;
    bool bCheck = false;
    std::string checkHash;
    {
        CMutualExclusionLock lock(entry->m_lock, kInfiniteWait);
        if (entry->m_aiFlags[DeviceInformationSelfImage] != DeviceInformationNotLoaded) {
            // The caller gets its own copy of the bytes. A record known to be empty still counts
            // as an answer, with an empty image and hash.
            if (entry->m_selfImage.GetSize() > 0)
                image.Assign(entry->m_selfImage.GetData(), entry->m_selfImage.GetSize());
            else
                image.Free();
            extension = entry->m_selfImageExtension;
            hash = entry->m_selfImageHash;
            bAnswered = true;
        }
        if (bEnabled) {
            // Read and cleared under one lock, so of several simultaneous queries only one sends
            // the command. After a change to full availability, the first query sends it and the
            // second does not.
            bCheck = entry->m_bSelfImageCheckPending;
            entry->m_bSelfImageCheckPending = false;
            checkHash = entry->m_selfImageHash;
        }
    }
    if (bCheck) {
        // The device answers with a newer image when its own differs.
        SCaptureDeviceCommand command;
        command.m_eType = CaptureDeviceCommandGetSelfImageUpdate;
        command.m_iDeviceID = iDeviceID;
        command.m_hash = checkHash;
        // Sent after the entry's lock is released, and even when there was no image to return; the
        // hash is then empty.
        SendCaptureDeviceCommand(command, 1);
    }
    return bAnswered;
}

// Starts the removal delay, or starts it again: a task still pending for the same device is taken
// out first. Without a scheduler it does nothing.
void CCaptureDeviceInformationExchange::ArmRemoval(int32_t iDeviceID)
{
    CStickyPtr<IScheduler> scheduler;
    {
        CMutualExclusionLock lock(m_csSettings, kInfiniteWait);
        // A counted copy, so the scheduler stays alive here even if SetRootFolder replaces it
        // meanwhile.
        scheduler = m_scheduler;
    }
    if (!scheduler)
        return;
    const uintptr_t key1 = reinterpret_cast<uintptr_t>(this);
    // Going through 32 unsigned bits keeps negative identifiers intact: -1 becomes 4294967295, and
    // RunRemoval turns it back into -1.
    const uintptr_t key2 = static_cast<uintptr_t>(static_cast<uint32_t>(iDeviceID));
    // Covers removing and scheduling together. Otherwise two threads could both remove the old
    // task and then both add one for the same device.
    CMutualExclusionLock lock(m_csRemoval, kInfiniteWait);
    scheduler->RemoveTask2(nullptr, &RunRemoval, key1, key2);
    // The task holds a reference until it runs or is aborted.
    AddRef();
    // The reference is taken before this call, because the task may run on another thread and
    // release it before Schedule returns.
    scheduler->Schedule(kRemovalDelayMicroseconds, kRemovalTaskName, nullptr, &RunRemoval, &AbortRemoval, key1, key2);
}

// The holder keeps the entry alive after it has left the map, so it can still be saved. A device
// without an entry is no error, as an earlier removal may have taken it.
void CCaptureDeviceInformationExchange::RemoveEntry(int32_t iDeviceID)
{
    CTraceScope trace("CDIE::RE");
    CStickyPtr<CDeviceInformationEntry> entry;
    if (!m_entries.Remove(iDeviceID, entry))
        return;
    // Saved after the map's mutex was released.
    if (m_bEnabled.load())
        entry->SaveAll();
}

void CCaptureDeviceInformationExchange::RunRemoval(IScheduler*, uintptr_t key1, uintptr_t key2, bool*)
{
    auto* pThis = reinterpret_cast<CCaptureDeviceInformationExchange*>(key1);
    pThis->RemoveEntry(static_cast<int32_t>(static_cast<uint32_t>(key2)));
    // Has to come last: this may be the final reference, and the object must not be used after it.
    pThis->Release();
}

// Gives back the task's reference without removing the entry, which stays in the map until another
// removal, SaveAll or destruction.
void CCaptureDeviceInformationExchange::AbortRemoval(IScheduler*, uintptr_t key1, uintptr_t)
{
    reinterpret_cast<CCaptureDeviceInformationExchange*>(key1)->Release();
}
