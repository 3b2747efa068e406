/*
 * Keeps logged-in devices in a map from id to channel, one counted reference per entry, and moves
 * them between online, semi-online and gone. Logins and restores put entries in. A lost link or
 * push registration takes them out through LeaveDeviceEntry, which hands the reference to a list
 * that Release works off once the lock is free. Walks for a monitor or a poll gather channels
 * under the lock and act on them later, so a channel may have left the map by then. m_iCount
 * follows the map's size, so that an empty registry can be told without locking.
 */
#include "relay/devices/CaptureDeviceChannelsMap.h"

#include <utility>

#include "core/AutoDeleteObject.h"
#include "core/LockedSticky.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/text/TextSimilarity.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "records/console/AccessPermissionTables.h"
#include "records/device/HasLastDeviceStatus.h"
#include "records/messages/DevicesSummaryMessage.h"
#include "relay/devices/CaptureDeviceChannelsVector.h"
#include "relay/RelayRegistryServices.h"
#include "streams/CaptureDeviceChannel.h"
#include "streams/MediaStreamsMap.h"

// The services pointer is kept without a count, so its owner has to outlive the registry.
CCaptureDeviceChannelsMap::CCaptureDeviceChannelsMap(IRelayRegistryServices* pServices) : m_pServices(pServices) {}

// The map holds plain pointers, so its own destruction would not give the references back;
// ReleaseAll has to.
CCaptureDeviceChannelsMap::~CCaptureDeviceChannelsMap()
{
    ReleaseAll();
    ReplaceStickyUnderLock(m_loggerLock, m_pLogger, static_cast<IXMLLogger*>(nullptr));
}

void CCaptureDeviceChannelsMap::SetLogger(IXMLLogger* pLogger)
{
    ReplaceStickyUnderLock(m_loggerLock, m_pLogger, pLogger);
}

void CCaptureDeviceChannelsMap::Log(int iLevel, const wchar_t* wszText, const wchar_t* wszParameter, int32_t iValue,
                                    CMessagingConnectionContext* pContext)
{
    // The holder keeps the logger alive for the whole call, even if SetLogger swaps it meanwhile.
    CStickyHolder<IXMLLogger> logger(CopyStickyUnderLock(m_loggerLock, m_pLogger));
    // A message passes when its level is at or above the logger's own.
    if (!logger || logger->GetLogLevel() > iLevel)
        return;
    CXMLLogMessage message(wszText);
    message.AddIntParameter(wszParameter, iValue);
    if (pContext != nullptr)
        pContext->LogRemoteAddress(message);
    message.Log(logger.Get(), iLevel);
}

// Call this without m_lock: giving up a reference may destroy the channel, and that work should
// not run inside the registry's lock. The list is emptied so that no reference can be given back
// twice.
void CCaptureDeviceChannelsMap::Release(std::vector<CCaptureDeviceChannel*>& released)
{
    for (CCaptureDeviceChannel* pChannel : released) {
        pChannel->SetConnected(false);
        pChannel->Release();
    }
    released.clear();
}

// The returned pointer is good only as long as the holder keeps its reference, since the device
// may leave the map right after the lock opens.
CCaptureDeviceChannel* CCaptureDeviceChannelsMap::FindDevice(int32_t iDeviceID,
                                                            CStickyPtr<CCaptureDeviceChannel>& holder)
{
    CTraceScope trace("CDCM::FD");
    // Done first, so that every miss leaves the holder empty instead of holding the channel of an
    // earlier lookup.
    holder.ReleaseHeld();
    // A login running at the same moment may be missed here; the caller then sees the state just
    // before it.
    if (m_iCount.load() == 0)
        return nullptr;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    const auto it = m_channels.find(iDeviceID);
    if (it == m_channels.end())
        return nullptr;
    holder.Assign(it->second);
    return it->second;
}

bool CCaptureDeviceChannelsMap::HasDevice(int32_t iDeviceID)
{
    if (m_iCount.load() == 0)
        return false;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_channels.count(iDeviceID) != 0;
}

// The known device is looked up before the limit is tested. With a limit of 2 and devices 5 and 8
// present, a login of 9 is refused, while a second link for 5 is accepted. A refusal by the limit
// leaves iPreviousState at DeviceWasAbsent.
bool CCaptureDeviceChannelsMap::AddNewCaptureDeviceConnection(int32_t iLimit, CCaptureDeviceChannel* pChannel,
                                                              CMessagingConnectionContext* pContext,
                                                              int& iPreviousState)
{
    CTraceScope trace("CDCM::ANCDC");
    iPreviousState = DeviceWasAbsent;
    const int32_t iDeviceID = pChannel->GetDeviceID();
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        const auto it = m_channels.find(iDeviceID);
        if (it != m_channels.end()) {
            CCaptureDeviceChannel* pStored = it->second;
            // Read before the link is added below, otherwise a semi-online device would be
            // reported as online.
            iPreviousState = pStored->HasConnections() ? DeviceWasOnline : DeviceWasSemiOnline;
            // The stored channel stays and takes only the configuration from the new one, so
            // holders of the stored channel keep a valid object. This happens even when the call
            // then returns false for want of a link.
            pStored->SetConfiguration(pChannel->CopyConfiguration());
            if (pContext == nullptr)
                return false;
            // A repeated login on the same link must not add it twice.
            if (!pStored->FindConnection(pContext))
                pStored->AddConnection(pContext);
            return true;
        }
        // A limit of 0 or less means no bound.
        if (iLimit <= 0 || static_cast<int32_t>(m_channels.size()) < iLimit) {
            // The map's own reference, separate from the caller's; LeaveDeviceEntry or ReleaseAll
            // passes it on later.
            pChannel->AddRef();
            pChannel->SetConnected(true);
            m_channels.emplace(iDeviceID, pChannel);
            m_iCount = static_cast<int>(m_channels.size());
            return true;
        }
    }
    // Logged after the block above has closed the lock, as the logger and the link are outside
    // code.
    Log(LOG_LEVEL_WARNING, L"Concurrent Devices Limit Reached", L"ID", iDeviceID, pContext);
    return false;
}

// Adds to the caller's counter and never resets it, so one count can run over several devices. The
// iterator is dead after the erase, so the channel is saved to the list first.
void CCaptureDeviceChannelsMap::LeaveDeviceEntry(Channels::iterator it, int& iStreamingApplications,
                                                 std::vector<CCaptureDeviceChannel*>& released)
{
    CTraceScope trace("CDCM::LDE");
    if (it->second->IsCountedAsStreamingApplication())
        ++iStreamingApplications;
    released.push_back(it->second);
    m_channels.erase(it);
    m_iCount = static_cast<int>(m_channels.size());
}

bool CCaptureDeviceChannelsMap::LeaveDeviceFromConnection(CMessagingConnectionContext* pContext, int32_t iDeviceID,
                                                          int& iStreamingApplications)
{
    CTraceScope trace("CDCM::LDFC");
    std::vector<CCaptureDeviceChannel*> released;
    CCaptureDeviceChannelsVector remaining(m_pServices, 1);
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        const auto it = m_channels.find(iDeviceID);
        // False covers both an unknown device and a link that does not carry it; nothing has
        // changed in either case.
        if (it == m_channels.end() || !it->second->FindConnection(pContext))
            return false;
        it->second->RemoveConnection(pContext);
        if (it->second->HasConnections())
            remaining.Insert(it->second);
        else
            LeaveDeviceEntry(it, iStreamingApplications, released);
    }
    // Stream requests reach outside the registry, so they wait until the lock is open. The list is
    // empty when the device left.
    remaining.RequestStreams(*this);
    const bool bLeft = !released.empty();
    Release(released);
    return bLeft;
}

bool CCaptureDeviceChannelsMap::HandleFcmDeviceRemoval(int32_t iDeviceID, int& iStreamingApplications)
{
    CTraceScope trace("CDCM::HFCMDR");
    std::vector<CCaptureDeviceChannel*> released;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        const auto it = m_channels.find(iDeviceID);
        // A device that still has a link stays: the push registration was not what kept it here.
        // Only a semi-online one leaves.
        if (it == m_channels.end() || it->second->HasConnections())
            return false;
        LeaveDeviceEntry(it, iStreamingApplications, released);
    }
    Release(released);
    return true;
}

// Works in three steps: unlink under the lock, ask the push side without it, then decide under the
// lock again. Say the link carried 5, 7 and 9, where 5 has another link and 7 is push-registered:
// 5 goes to remaining, 7 to semiOnline and 9 to left, and the map keeps 5 and 7. The two lists are
// cleared first, but iStreamingApplications is only added to.
void CCaptureDeviceChannelsMap::LeaveByConnectionDevices(CMessagingConnectionContext* pContext, int64_t llLastSeen,
                                                         std::vector<int32_t>& left, int& iStreamingApplications,
                                                         std::vector<int32_t>& semiOnline)
{
    CTraceScope trace("CDCM::LBCD");
    left.clear();
    semiOnline.clear();
    if (m_iCount.load() == 0)
        return;
    CCaptureDeviceChannelsVector remaining(m_pServices);
    // Counted holders, because the lock is opened between the steps and a channel could otherwise
    // be destroyed in the gap.
    std::vector<CStickyPtr<CCaptureDeviceChannel>> unlinked;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        for (const auto& entry : m_channels) {
            CCaptureDeviceChannel* pChannel = entry.second;
            if (!pChannel->FindConnection(pContext))
                continue;
            pChannel->RemoveConnection(pContext);
            if (pChannel->HasConnections())
                remaining.Insert(pChannel);
            else
                unlinked.emplace_back(pChannel);
        }
    }
    // The push side has a lock of its own: it is asked outside this one.
    std::vector<bool> pushed;
    // One answer per unlinked channel in the same order, so pushed[i] belongs to unlinked[i].
    // Without services every answer is false and the devices leave.
    for (const CStickyPtr<CCaptureDeviceChannel>& channel : unlinked)
        pushed.push_back(m_pServices != nullptr && m_pServices->IsPushDevice(channel->GetDeviceID()));
    std::vector<CCaptureDeviceChannel*> released;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        // Walks the collected list and not the map, so the erase in LeaveDeviceEntry cannot upset
        // the loop. The comparison of pointers also skips a device that was removed, or replaced
        // by a new channel, in the gap.
        for (size_t i = 0; i < unlinked.size(); ++i) {
            const int32_t iDeviceID = unlinked[i]->GetDeviceID();
            const auto it = m_channels.find(iDeviceID);
            // A login in between made it online again.
            if (it == m_channels.end() || it->second != unlinked[i].Get() || it->second->HasConnections())
                continue;
            if (pushed[i]) {
                semiOnline.push_back(iDeviceID);
                it->second->SetOnlineTime(llLastSeen);
            } else {
                left.push_back(iDeviceID);
                LeaveDeviceEntry(it, iStreamingApplications, released);
            }
        }
    }
    for (int32_t iDeviceID : semiOnline)
        Log(LOG_LEVEL_WARNING, L"Leaving a (semi-online) device channel with only an FCM entry", L"Device-ID",
            iDeviceID, nullptr);
    remaining.RequestStreams(*this);
    Release(released);
}

// Ids are tried in ascending order and the first limit met ends the whole restore. With 2 devices
// present, a streaming limit of 3 and ids 4, 6 and 8, device 4 is restored, 6 meets the limit, 8
// is not tried, and the result is 1.
int CCaptureDeviceChannelsMap::RestorePushDevices(const std::set<int32_t>& deviceIDs, IHasLastDeviceStatus* pProvider,
                                                  int32_t iDevicesLimit, int32_t iStreamingLimit)
{
    if (pProvider == nullptr)
        return 0;
    int iRestored = 0;
    for (int32_t iDeviceID : deviceIDs) {
        const wchar_t* wszLimit = nullptr;
        {
            CMutualExclusionLock lock(m_lock, kInfiniteWait);
            const int32_t iCount = static_cast<int32_t>(m_channels.size());
            // The two limits read 0 differently: for devices it means no bound, while for
            // streaming it stops the restore at once and only a negative value lifts it. Both are
            // compared with the size of the whole map.
            if (iDevicesLimit > 0 && iCount >= iDevicesLimit)
                wszLimit = L"Concurrent devices limit reached while restoring FCM devices.";
            else if (iStreamingLimit >= 0 && iCount >= iStreamingLimit)
                wszLimit = L"Concurrent streaming apps limit reached while restoring FCM devices.";
            else if (m_channels.count(iDeviceID) != 0)
                continue;
        }
        if (wszLimit != nullptr) {
            Log(LOG_LEVEL_WARNING, wszLimit, L"ID", iDeviceID, nullptr);
            break;
        }

        // The provider is asked outside the lock: it has locks of its own.
        CCaptureDeviceConfiguration configuration;
        CCaptureDeviceStatus status;
        // Configuration and status are both required, and a device lacking either is passed over.
        // The geofences further down are optional.
        if (!pProvider->GetLastDeviceConfiguration(iDeviceID, configuration) ||
            !pProvider->GetLastDeviceStatus(iDeviceID, status))
            continue;
        CStickyPtr<CCaptureDeviceChannel> channel(new AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>());
        channel->SetConfiguration(configuration);
        channel->SetStatus(status);
        CGeoFencesList fences;
        if (pProvider->GetLastDeviceGeoFences(iDeviceID, fences))
            channel->SetGeoFences(fences);
        {
            CStickyHolder<IXMLLogger> logger(CopyStickyUnderLock(m_loggerLock, m_pLogger));
            channel->SetLogger(logger.Get());
        }
        // LeaveDeviceEntry reads this mark, so the device is counted when it leaves later.
        channel->SetCountedAsStreamingApplication(true);

        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        // The device may have logged in while its records were being read. The live channel then
        // stays and the restored one is dropped.
        if (m_channels.count(iDeviceID) != 0)
            continue;
        channel->SetConnected(true);
        // The local holder gives up its reference at the end of this pass, so the map needs one of
        // its own.
        channel->AddRef();
        m_channels.emplace(iDeviceID, channel.Get());
        m_iCount = static_cast<int>(m_channels.size());
        ++iRestored;
    }
    return iRestored;
}

void CCaptureDeviceChannelsMap::TakeSnapshot(CCaptureDeviceChannelsVector& snapshot)
{
    if (m_iCount.load() == 0)
        return;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    for (const auto& entry : m_channels)
        snapshot.Insert(entry.second);
}

CCaptureDeviceStatus CCaptureDeviceChannelsMap::CopyStatus(CCaptureDeviceChannel* pChannel)
{
    return pChannel->CopyStatus();
}

// The count is read before TakeSnapshot locks, so it may differ from the number of channels really
// gathered.
void CCaptureDeviceChannelsMap::HandleOneSecondPoll()
{
    CTraceScope trace("CDCM::HOSP");
    CCaptureDeviceChannelsVector snapshot(m_pServices, static_cast<size_t>(m_iCount.load()));
    TakeSnapshot(snapshot);
    snapshot.HandleOneSecondPoll(*this);
}

void CCaptureDeviceChannelsMap::HandleRecordingConfigChange()
{
    CTraceScope trace("CDCM::HLRCC");
    CCaptureDeviceChannelsVector snapshot(m_pServices, static_cast<size_t>(m_iCount.load()));
    TakeSnapshot(snapshot);
    for (size_t i = 0; i < snapshot.GetCount(); ++i)
        snapshot.Get(i)->HandleStorageConfigurationChange();
}

// The holders keep the channels alive after the lock opens, which lets callers ask the link and
// the services about them without holding it. Channels are added to the list in id order.
void CCaptureDeviceChannelsMap::CollectOthers(CMessagingConnectionContext* pContext,
                                              std::vector<CStickyPtr<CCaptureDeviceChannel>>& channels)
{
    if (m_iCount.load() == 0)
        return;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    for (const auto& entry : m_channels)
        if (!entry.second->FindConnection(pContext))
            channels.emplace_back(entry.second);
}

void CCaptureDeviceChannelsMap::QueueDevicesForMonitor(CMessagingConnectionContext* pContext)
{
    std::vector<CStickyPtr<CCaptureDeviceChannel>> others;
    CollectOthers(pContext, others);
    // Only ids are queued, and without services nothing is, since nobody can say whether the
    // messages can be built.
    for (const CStickyPtr<CCaptureDeviceChannel>& channel : others)
        if (m_pServices != nullptr && m_pServices->CanBuildDeviceMessages(channel->GetDeviceID(), pContext))
            pContext->QueueDeviceToSend(channel->GetDeviceID());
}

void CCaptureDeviceChannelsMap::QueueSearchableDevices(CMessagingConnectionContext* pContext,
                                                       const std::wstring& text)
{
    std::vector<CStickyPtr<CCaptureDeviceChannel>> others;
    CollectOthers(pContext, others);
    for (const CStickyPtr<CCaptureDeviceChannel>& channel : others) {
        const int32_t iDeviceID = channel->GetDeviceID();
        // An exact match: a device with any other access level is skipped, and its status is not
        // copied.
        if (pContext->GetDeviceAccessLevel(iDeviceID) != AccessLevelSearchable)
            continue;
        // The threshold itself counts as a match: a score of 0.2 queues the device, 0.19 does not.
        if (TextSimilarity(CopyStatus(channel.Get()).Name, text) >= kSearchSimilarity)
            pContext->QueueDeviceToSend(iDeviceID);
    }
}

void CCaptureDeviceChannelsMap::FillDevicesSummary(SDevicesSummaryMessage& summary,
                                                   CMessagingConnectionContext* pContext,
                                                   const CAccessPermissionTables* pTables)
{
    std::vector<CStickyPtr<CCaptureDeviceChannel>> others;
    CollectOthers(pContext, others);
    // The access answers come from outside; the records are read under the
    // lock afterwards.
    std::vector<CStickyPtr<CCaptureDeviceChannel>> allowed;
    for (const CStickyPtr<CCaptureDeviceChannel>& channel : others) {
        const int32_t iDeviceID = channel->GetDeviceID();
        // With a link its own access decides and the tables are ignored; without one the default
        // access decides. With neither, no device is allowed and the summary gets nothing.
        const bool bAllowed = pContext != nullptr
                                  ? pContext->HasDeviceAccess(iDeviceID, AccessLevelAware)
                                  : pTables != nullptr && pTables->IsDeviceDefaultAccessSufficient(iDeviceID, AccessLevelAware);
        if (bAllowed)
            allowed.push_back(channel);
    }
    for (const CStickyPtr<CCaptureDeviceChannel>& channel : allowed) {
        CCaptureDeviceConfiguration configuration;
        CCaptureDeviceStatus status;
        CCaptureDeviceStatusExtension extension;
        // One call copies the three records the summary needs; null stands in for the two it does
        // not.
        channel->CopyRecords(&configuration, &status, nullptr, &extension, nullptr);
        status.FillDeviceSummary(configuration, extension, summary);
    }
}

void CCaptureDeviceChannelsMap::ConnectMonitorWithDevices(CMessagingConnectionContext* pContext)
{
    std::vector<CStickyPtr<CCaptureDeviceChannel>> others;
    CollectOthers(pContext, others);
    for (const CStickyPtr<CCaptureDeviceChannel>& channel : others) {
        if (pContext->GetDeviceAccessLevel(channel->GetDeviceID()) == AccessLevelForbidden)
            continue;
        CStickyPtr<CMessagingConnectionContext> deviceLink;
        // A device without a default link, such as a semi-online one, has no peer to connect and
        // is skipped. The holder keeps the device's link alive through the call.
        if (channel->GetDefaultConnection(deviceLink) != nullptr && m_pServices != nullptr)
            m_pServices->ConnectPeers(pContext, deviceLink.Get());
    }
}

int CCaptureDeviceChannelsMap::FillConnectedDeviceEntries(SConnectedDeviceEntry* pEntries, int iCapacity)
{
    // Lets a caller ask for the size first. The number may change before the second call, so the
    // capacity bounds the filling: 5 devices and a capacity of 3 give the three lowest ids and a
    // result of 3.
    if (pEntries == nullptr || iCapacity <= 0)
        return m_iCount.load();
    if (m_iCount.load() == 0)
        return 0;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    int iFilled = 0;
    for (const auto& entry : m_channels) {
        if (iFilled == iCapacity)
            break;
        entry.second->FillConnectedDeviceEntry(pEntries[iFilled++]);
    }
    return iFilled;
}

// Returns the number of matches, and without entries it only counts them. For devices 2, 5 and 9
// and the ids 5, 9 and 11, a capacity of 0 gives 2, while a capacity of 1 stops after device 5 and
// gives 1, with or without entries. Without a bound the array needs room for each requested id.
int CCaptureDeviceChannelsMap::FillSelectedDeviceEntries(const std::set<int32_t>& deviceIDs,
                                                         SConnectedDeviceEntry* pEntries, int iCapacity)
{
    if (m_iCount.load() == 0)
        return 0;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    int iCount = 0;
    for (const auto& entry : m_channels) {
        if (iCapacity > 0 && iCount == iCapacity)
            break;
        if (deviceIDs.count(entry.first) == 0)
            continue;
        if (pEntries != nullptr)
            entry.second->FillConnectedDeviceEntry(pEntries[iCount]);
        ++iCount;
    }
    return iCount;
}

void CCaptureDeviceChannelsMap::ReleaseAll()
{
    Channels channels;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        // The swap empties the registry in one step and lets the references go outside the lock. A
        // second call, as from the destructor, finds nothing left to release.
        channels.swap(m_channels);
        m_iCount = 0;
    }
    for (const auto& entry : channels)
        entry.second->Release();
}

void CCaptureDeviceChannelsMap::ChangeRecords(CCaptureDeviceChannel* pChannel, const std::function<void()>& change)
{
    // For a null channel the change is not run at all.
    if (pChannel != nullptr)
        pChannel->ChangeRecords(change);
}
