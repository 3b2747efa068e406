/*
 * Keeps the connected remote monitors by ID and picks which of them receive a message, a packet or
 * a newly connected device. The sending methods share one pattern: they take a copy of the user
 * rules, walk the map under its lock while filtering by connection and access, and send or queue
 * after the lock is released. Access is decided by the external user rules when these are set, and
 * by the permission tables otherwise. The map owns one reference to each channel from insertion to
 * removal, and an atomic count lets calls on an empty map return without locking.
 */
#include "relay/monitors/MonitorChannelsMap.h"

#include <vector>

#include "core/LockedSticky.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "records/console/AccessPermissionTables.h"
#include "records/console/DevicePermission.h"
#include "relay/devices/ExternalUserRules.h"
#include "relay/monitors/MonitorChannelsVector.h"
#include "relay/RelayRegistryServices.h"
#include "streams/CaptureDeviceChannel.h"
#include "streams/MonitorChannel.h"

namespace {

// One row of the table below: the access level a monitor needs before it may use the permission.
struct SPermissionLevel {
    int32_t iPermission;
    AccessLevel level;
};

// The table is used only when no external rules are set. A new permission needs its own row, since
// a code missing here yields AccessLevelUndefined, just like the first row.
const SPermissionLevel kPermissionLevels[] = {
    {DevicePermissionUndefined, AccessLevelUndefined},
    {DevicePermissionWatchVideo, AccessLevelPassive},
    {DevicePermissionHearAudio, AccessLevelPassive},
    {DevicePermissionPlayback, AccessLevelPassive},
    {DevicePermissionViewEvents, AccessLevelPassive},
    {DevicePermissionViewFileTransfers, AccessLevelPassive},
    {DevicePermissionSetVideoParameters, AccessLevelActive},
    {DevicePermissionSetAudioParameters, AccessLevelActive},
    {DevicePermissionSetPortValues, AccessLevelActive},
    {DevicePermissionRecordVideo, AccessLevelActive},
    {DevicePermissionRecordAudio, AccessLevelActive},
    {DevicePermissionResetVideo, AccessLevelActive},
    {DevicePermissionResetAudio, AccessLevelActive},
    {DevicePermissionMoveCamera, AccessLevelActive},
    {DevicePermissionZoomCamera, AccessLevelActive},
    {DevicePermissionSaveCameraLocation, AccessLevelActive},
    {DevicePermissionResetCameraLocations, AccessLevelActive},
    {DevicePermissionModifyRecordings, AccessLevelActive},
    {DevicePermissionBroadcastVideo, AccessLevelActive},
    {DevicePermissionBroadcastAudio, AccessLevelActive},
    {DevicePermissionAddEvents, AccessLevelActive},
    {DevicePermissionViewMotionSensing, AccessLevelActive},
    {DevicePermissionNaming, AccessLevelAdministrative},
    {DevicePermissionEnabling, AccessLevelAdministrative},
    {DevicePermissionResetDevice, AccessLevelAdministrative},
    {DevicePermissionSetSMSParameters, AccessLevelAdministrative},
    {DevicePermissionSetMiscParameters, AccessLevelAdministrative},
    {DevicePermissionViewLog, AccessLevelAdministrative},
    {DevicePermissionViewLocation, AccessLevelLocationAware},
    {DevicePermissionViewSignal, AccessLevelAware},
    {DevicePermissionViewBatteryStatus, AccessLevelAware},
    {DevicePermissionViewTimeAlive, AccessLevelAware},
};

}  // namespace

// The services may be null: the sending methods then return without doing anything. No reference
// is taken, so the services must outlive the map.
CMonitorChannelsMap::CMonitorChannelsMap(IRelayRegistryServices* pServices) : m_pServices(pServices) {}

// Gives up the map's references without detaching devices or clearing connections. A caller who
// needs that has to use RemoveMonitorChannel beforehand.
CMonitorChannelsMap::~CMonitorChannelsMap()
{
    ReleaseAllMonitors();
    SetExternalUserRules(nullptr);
}

// The rules have their own lock, so replacing them does not wait for a walk over the monitors. A
// send already under way keeps the copy it took at its start.
void CMonitorChannelsMap::SetExternalUserRules(IExternalUserRules* pRules)
{
    ReplaceStickyUnderLock(m_rulesLock, m_pRules, pRules);
}

// The first matching row decides. An unlisted code is not reported as an error.
AccessLevel CMonitorChannelsMap::LookupLevelByCode(int32_t iPermission)
{
    for (const SPermissionLevel& row : kPermissionLevels)
        if (row.iPermission == iPermission)
            return row.level;
    return AccessLevelUndefined;
}

// The returned pointer is valid only as long as holder keeps its reference. The holder is emptied
// first, so after a failed search it does not still show an earlier monitor.
CMonitorChannel* CMonitorChannelsMap::FindMonitorChannel(int32_t iMonitorID, CStickyPtr<CMonitorChannel>& holder)
{
    CTraceScope trace("MCM::FMC");
    holder.ReleaseHeld();
    if (m_iCount.load() == 0)
        return nullptr;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    const auto it = m_channels.find(iMonitorID);
    if (it == m_channels.end())
        return nullptr;
    // The reference is taken while the lock is held; otherwise RemoveMonitorChannel could release
    // the channel between the search and this line.
    holder.Assign(it->second);
    return it->second;
}

// The result matches pIDs by position. For the IDs 3, 9 and 4 with 9 unknown it has three entries,
// the middle one empty, so callers must test each entry. A null array or a count below 1 gives an
// empty result.
void CMonitorChannelsMap::FindMonitorChannels(const int32_t* pIDs, int iCount,
                                              std::vector<CStickyPtr<CMonitorChannel>>& channels)
{
    CTraceScope trace("MCM::FMCs");
    channels.clear();
    if (pIDs == nullptr || iCount <= 0)
        return;
    channels.resize(static_cast<size_t>(iCount));
    if (m_iCount.load() == 0)
        return;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    for (int i = 0; i < iCount; ++i) {
        const auto it = m_channels.find(pIDs[i]);
        if (it != m_channels.end())
            channels[static_cast<size_t>(i)].Assign(it->second);
    }
}

// IDs come from a counter that only rises, so the ID of a removed monitor is not handed to the
// next one, and a late message for it finds no receiver. The channel gets its ID before it enters
// the map, where other threads can find it.
int32_t CMonitorChannelsMap::InsertMonitorChannel(CMonitorChannel* pChannel)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    const int32_t iMonitorID = ++m_iLastMonitorID;
    pChannel->SetMonitorId(iMonitorID);
    // This reference belongs to the map; RemoveMonitorChannel or ReleaseAllMonitors gives it back.
    pChannel->AddRef();
    m_channels.emplace(iMonitorID, pChannel);
    m_iCount = static_cast<int>(m_channels.size());
    return iMonitorID;
}

// The entry is erased under the lock first, so no new search finds the channel while it is taken
// down. False means an unknown ID, which is also what a second removal gets.
bool CMonitorChannelsMap::RemoveMonitorChannel(IRelayDeviceServices* pRelay, int32_t iMonitorID)
{
    CTraceScope trace("MCM::LMC");
    CMonitorChannel* pChannel = nullptr;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        const auto it = m_channels.find(iMonitorID);
        if (it == m_channels.end())
            return false;
        pChannel = it->second;
        m_channels.erase(it);
        m_iCount = static_cast<int>(m_channels.size());
    }
    // The calls end with commands to the devices: not under the lock.
    pChannel->DetachAllDevices(pRelay);
    pChannel->SetConnectionContext(nullptr);
    // This comes last because the map's reference is what keeps the channel alive through the two
    // calls above.
    pChannel->Release();
    return true;
}

// The entries are swapped into a local map, and the channels are released after the lock is gone.
// A channel whose last reference ends here is thus not destroyed under the map's lock.
void CMonitorChannelsMap::ReleaseAllMonitors()
{
    CTraceScope trace("MCM::LAM");
    Channels channels;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        channels.swap(m_channels);
        m_iCount = 0;
    }
    for (const auto& entry : channels)
        entry.second->Release();
}

// Answers two questions: with bPacket whether the monitor holds a given permission, without it
// whether it may know of the device at all, where iPermission is ignored. Messages need
// AccessLevelAware, while a packet with DevicePermissionWatchVideo needs AccessLevelPassive.
bool CMonitorChannelsMap::IsAllowed(CMonitorChannel* pChannel, CMessagingConnectionContext* pContext,
                                    IExternalUserRules* pRules, int32_t iDeviceID, bool bPacket, int32_t iPermission)
{
    // External rules replace the tables completely; the two are not combined. They judge by user,
    // so a link without a positive user ID is refused.
    if (pRules != nullptr) {
        const int32_t iUserID = m_pServices != nullptr ? m_pServices->GetUserIdentifier(pContext) : 0;
        if (iUserID <= 0)
            return false;
        return bPacket ? pRules->CheckDevicePermission(iUserID, iDeviceID, iPermission)
                       : pRules->CheckDeviceAccess(iUserID, iDeviceID);
    }
    const AccessLevel required = bPacket ? LookupLevelByCode(iPermission) : AccessLevelAware;
    // Without rules and without tables nothing is allowed.
    return m_pTables != nullptr && pChannel->IsDeviceAccessLevelSufficient(iDeviceID, *m_pTables, required);
}

// Uses m_pServices unchecked, so callers must have tested it, as both present ones do. Direct
// peers are turned away before the access check.
bool CMonitorChannelsMap::MaySeeDevice(CMonitorChannel* pChannel, CMessagingConnectionContext* pContext,
                                       IExternalUserRules* pRules, int32_t iDeviceID)
{
    return pContext->AcceptsMonitorMessages() && !m_pServices->IsDirectPeer(pContext) &&
           IsAllowed(pChannel, pContext, pRules, iDeviceID, false, 0);
}

// Sends in two steps: candidates are gathered under the lock, then queued or chosen after it.
// Monitors connected to the device are passed over. Without a device the access check and the
// queueing are both skipped, and every monitor with media messages on gets the message.
int CMonitorChannelsMap::SendMessageToMonitors(const void* pData, int iLength, CCaptureDeviceChannel* pDevice,
                                               int iFlags)
{
    CTraceScope trace("MCM::SMTM1");
    if (m_iCount.load() == 0 || m_pServices == nullptr)
        return 0;
    const int32_t iDeviceID = pDevice != nullptr ? pDevice->GetDeviceID() : 0;
    // The copy holds a reference for the whole call, so the rules stay valid even if
    // SetExternalUserRules replaces them during the walk.
    CStickyHolder<IExternalUserRules> rules(CopyStickyUnderLock(m_rulesLock, m_pRules));
    std::vector<SCandidate> candidates;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        for (const auto& entry : m_channels) {
            CMonitorChannel* pChannel = entry.second;
            if (pDevice != nullptr && pChannel->IsConnectedToDevice(pDevice))
                continue;
            // The candidate holds references to the channel and its context, since both are used
            // after the lock is released and the monitor may be removed by then.
            SCandidate candidate{CStickyPtr<CMonitorChannel>(pChannel), CStickyPtr<CMessagingConnectionContext>()};
            CMessagingConnectionContext* pContext = pChannel->GetConnectionContext(candidate.context);
            if (pContext == nullptr || !m_pServices->IsMediaMessagesOn(pContext))
                continue;
            if (iDeviceID != 0 && !MaySeeDevice(pChannel, pContext, rules.Get(), iDeviceID))
                continue;
            candidates.push_back(std::move(candidate));
        }
    }
    // A monitor not yet sent the device gets it queued (its connection
    // messages carry the current state) in place of this message.
    CMonitorChannelsVector chosen;
    // A result of 0 means the device did not have to be queued, so the message itself is sent. Of
    // three candidates where one has the device queued now, two get the message.
    for (const SCandidate& candidate : candidates)
        if (iDeviceID == 0 || candidate.context->QueueDeviceToSend(iDeviceID) == 0)
            chosen.Insert(candidate.channel.Get());
    return chosen.SendMessageToMonitors(pData, iLength, iFlags);
}

// Differs from SendMessageToMonitors in taking only the ID, so it also works without a channel
// object and does not pass over monitors connected to the device.
int CMonitorChannelsMap::SendMessageToDeviceMonitors(const void* pData, int iLength, int32_t iDeviceID, int iFlags)
{
    CTraceScope trace("MCM::SMTM2");
    if (m_iCount.load() == 0 || m_pServices == nullptr)
        return 0;
    CStickyHolder<IExternalUserRules> rules(CopyStickyUnderLock(m_rulesLock, m_pRules));
    CMonitorChannelsVector chosen;
    std::vector<SCandidate> queueFirst;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        for (const auto& entry : m_channels) {
            CMonitorChannel* pChannel = entry.second;
            SCandidate candidate{CStickyPtr<CMonitorChannel>(pChannel), CStickyPtr<CMessagingConnectionContext>()};
            CMessagingConnectionContext* pContext = pChannel->GetConnectionContext(candidate.context);
            if (pContext == nullptr || !m_pServices->IsMediaMessagesOn(pContext))
                continue;
            // Two groups arise here: channels chosen at once, and those that must pass the access
            // check and then the queue before they get the message.
            if (iDeviceID == 0 || !pContext->CountsAsAccepted())
                chosen.Insert(pChannel);
            else if (MaySeeDevice(pChannel, pContext, rules.Get(), iDeviceID))
                queueFirst.push_back(std::move(candidate));
        }
    }
    // Queueing waits until the lock is released, so the contexts' work does not hold up other
    // users of the map.
    for (const SCandidate& candidate : queueFirst)
        if (candidate.context->QueueDeviceToSend(iDeviceID) == 0)
            chosen.Insert(candidate.channel.Get());
    return chosen.SendMessageToMonitors(pData, iLength, iFlags);
}

// Adds to chosen without clearing it and returns only the growth: a vector that goes from 2
// entries to 5 gives 3. Unlike the message methods it queues nothing, so a monitor not yet sent
// the device is chosen all the same.
int CMonitorChannelsMap::CollectPermittedMonitors(CCaptureDeviceChannel* pDevice, int32_t iPermission,
                                                  CMonitorChannelsVector& chosen)
{
    if (m_iCount.load() == 0 || m_pServices == nullptr)
        return 0;
    const int32_t iDeviceID = pDevice != nullptr ? pDevice->GetDeviceID() : 0;
    CStickyHolder<IExternalUserRules> rules(CopyStickyUnderLock(m_rulesLock, m_pRules));
    const size_t before = chosen.GetCount();
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    for (const auto& entry : m_channels) {
        CMonitorChannel* pChannel = entry.second;
        if (pDevice != nullptr && pChannel->IsConnectedToDevice(pDevice))
            continue;
        CStickyPtr<CMessagingConnectionContext> context;
        CMessagingConnectionContext* pContext = pChannel->GetConnectionContext(context);
        // Packets need a link that can carry file data, which plain messages do not ask for.
        if (pContext == nullptr || !m_pServices->IsMediaMessagesOn(pContext) || !pContext->CanSendFileData() ||
            m_pServices->IsDirectPeer(pContext))
            continue;
        if (IsAllowed(pChannel, pContext, rules.Get(), iDeviceID, true, iPermission))
            chosen.Insert(pChannel);
    }
    return static_cast<int>(chosen.GetCount() - before);
}

// The count tells how many monitors were permitted, not how many took the packet. The map's lock
// is already released when the packet goes out, because the collecting method holds it only for
// its own walk.
int CMonitorChannelsMap::SendDevicePacketToPermittedMonitors(SBinaryPacketFields* pPacket,
                                                             CCaptureDeviceChannel* pDevice, int32_t iPermission)
{
    CTraceScope trace("MCM::SDPTM");
    CMonitorChannelsVector chosen;
    const int iChosen = CollectPermittedMonitors(pDevice, iPermission, chosen);
    chosen.SendDataPacketToMonitors(pPacket);
    return iChosen;
}

// Announces a device to the monitors that may know of it. Only its ID is queued on each link.
int CMonitorChannelsMap::QueueDeviceForMonitors(CCaptureDeviceChannel* pDevice)
{
    CTraceScope trace("MCM::SCDTM");
    if (m_iCount.load() == 0 || m_pServices == nullptr || pDevice == nullptr)
        return 0;
    const int32_t iDeviceID = pDevice->GetDeviceID();
    CStickyHolder<IExternalUserRules> rules(CopyStickyUnderLock(m_rulesLock, m_pRules));
    std::vector<SCandidate> candidates;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        for (const auto& entry : m_channels) {
            CMonitorChannel* pChannel = entry.second;
            if (pChannel->IsConnectedToDevice(pDevice))
                continue;
            SCandidate candidate{CStickyPtr<CMonitorChannel>(pChannel), CStickyPtr<CMessagingConnectionContext>()};
            CMessagingConnectionContext* pContext = pChannel->GetConnectionContext(candidate.context);
            if (pContext == nullptr || !m_pServices->IsMediaMessagesOn(pContext) || !pContext->CanSendFileData() ||
                m_pServices->IsDirectPeer(pContext))
                continue;
            // Visibility is enough here, so the check asks for plain device access and passes no
            // permission.
            if (IsAllowed(pChannel, pContext, rules.Get(), iDeviceID, false, 0))
                candidates.push_back(std::move(candidate));
        }
    }
    // The results are ignored: a device that needs no queueing still counts, so the return value
    // is the number of monitors entitled to the device.
    for (const SCandidate& candidate : candidates)
        candidate.context->QueueDeviceToSend(iDeviceID);
    return static_cast<int>(candidates.size());
}

// Serves the direct peers, which the other walks leave out: each one is joined with the device's
// default link instead of being sent messages. A device without such a link leaves nothing to
// join.
void CMonitorChannelsMap::ConnectMonitorPeersWithDevice(CCaptureDeviceChannel* pDevice)
{
    CTraceScope trace("MCM::CMPWD");
    if (m_iCount.load() == 0 || m_pServices == nullptr || pDevice == nullptr)
        return;
    CStickyPtr<CMessagingConnectionContext> deviceLink;
    if (pDevice->GetDefaultConnection(deviceLink) == nullptr)
        return;
    std::vector<CStickyPtr<CMessagingConnectionContext>> peers;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        for (const auto& entry : m_channels) {
            CStickyPtr<CMessagingConnectionContext> context;
            // Copying the holder into the list keeps the peer's context alive after the lock ends,
            // so ConnectPeers can run without blocking the map.
            if (entry.second->GetConnectionContext(context) != nullptr && m_pServices->IsDirectPeer(context.Get()))
                peers.push_back(context);
        }
    }
    for (const CStickyPtr<CMessagingConnectionContext>& peer : peers)
        m_pServices->ConnectPeers(peer.Get(), deviceLink.Get());
}
