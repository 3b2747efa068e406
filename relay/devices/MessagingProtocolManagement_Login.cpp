// Devices and monitors log in and out; the access a link holds for a
// device; the record reader with attached data, peer introduction and the
// recording status broadcast.
#include <algorithm>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/IScheduler.h"
#include "core/LockedSticky.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/MemBlockPtr.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/text/UTF8.h"
#include "messaging/ConnectionsSet.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/push/FCMDevice.h"
#include "messaging/push/FCMDevicesMap.h"
#include "messaging/web/UserSessionCookiesMap.h"
#include "recording/MediaRecordersCollection.h"
#include "records/console/AccessPermissionTables.h"
#include "records/device/RecordingsList.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/CaptureDeviceEvent.h"
#include "records/messages/MaintenanceMessage.h"
#include "records/messages/MessageText.h"
#include "records/messages/MonitorIdentification.h"
#include "records/messages/MonitorMessage.h"
#include "relay/devices/CaptureDeviceChannelsMap.h"
#include "relay/devices/ExternalUserRules.h"
#include "relay/ManagementSupport.h"
#include "relay/MessagingProtocolManagement.h"
#include "relay/monitors/MonitorChannelsMap.h"
#include "relay/web/WebSessionTexts.h"
#include "streams/CaptureDeviceChannel.h"
#include "streams/MediaStreamKey.h"
#include "streams/MediaStreamTarget.h"
#include "streams/MediaStreamsMap.h"
#include "streams/MonitorChannel.h"
#include "streams/MonitorHandler.h"

namespace {

// Compared with the first peer feature at device login. A device that reports this value takes one
// place of the streaming limit.
constexpr int32_t kMobileStreamingApplication = 15;

// One structured record when the logger admits the level; the parameters
// come from the filler, the link's remote address when a link is given.
template <class TFill>
void LogRecord(IXMLLogger* pLogger, int iLevel, const wchar_t* wszText, CMessagingConnectionContext* pContext,
               TFill fill)
{
    // A logger set to level 2 drops records of level 1 and takes those of level 2. The test comes
    // before the message is built, so a dropped record never runs its filler.
    if (pLogger == nullptr || pLogger->GetLogLevel() > iLevel)
        return;
    CXMLLogMessage message(wszText);
    // The filler runs at once and is not kept, which is why callers may capture locals by
    // reference.
    fill(message);
    if (pContext != nullptr)
        pContext->LogRemoteAddress(message);
    message.Log(pLogger, iLevel);
}

// The channel is always one this core made.
CMonitorChannel* MonitorChannelOf(CMessagingConnectionContext* pContext, CStickyPtr<IMonitorChannel>& holder)
{
    // Null when the link has no monitor channel. The callers read that as a link on which no
    // monitor has logged in.
    return dynamic_cast<CMonitorChannel*>(pContext->GetMonitorChannel(holder));
}

// The source address the guessing limits count by.
std::string LoginAddressOf(CMessagingConnectionContext* pContext)
{
    // The TCP address comes first, and the link's general address text stands in when it is empty.
    // IsLoginLocked and CountLoginFailure both go through here, so failures are counted and looked
    // up under the same key.
    std::string address = pContext->GetTcpRemoteAddress();
    if (address.empty())
        pContext->GetRemoteAddressText(address);
    return address;
}

// Every secret of the configuration goes, the configuration password with
// the other two: no reader needs them past the password check.
bool RemoveAllCredentials(CCaptureDeviceConfiguration& configuration)
{
    // Clearing runs in full whatever it finds. The result tells the login whether the received
    // text still matches the record: after true, the text for the monitors has to be rebuilt.
    bool bRemoved = configuration.ClearCredentials();
    if (!configuration.ConfigPassword.empty()) {
        configuration.ConfigPassword.clear();
        bRemoved = true;
    }
    return bRemoved;
}

// Whether the address the outside rules name is the one the link reached
// this side at.
bool IsOwnServerAddress(CMessagingConnectionContext* pContext, const std::string& address)
{
    // An empty address means the rules name no other server. The comparison is by text, so two
    // spellings of one address count as different.
    return address.empty() || address == pContext->GetLocalAddressText();
}

// Serves any record that has ReadXML, m_iDataSize and AttachReceivedData. The block belongs to the
// caller, so the bytes outlast this call.
template <class TRecord>
bool ReadWithDeclaredData(CMessagingConnectionContext* pContext, TRecord& record, CMemBlockPtr& block,
                          SMessageBuffer* pBuffer)
{
    if (pContext == nullptr || pBuffer == nullptr)
        return false;
    CXMLElement element = CMessagingConnectionContext::GetMessageElement(pBuffer);
    if (!record.ReadXML(element))
        return false;
    // The size is only the peer's claim: bounded before anything is
    // allocated, and what arrives is counted.
    const int32_t iSize = record.m_iDataSize;
    // A record without attached data is complete here, and the caller's block stays as it was.
    if (iSize == 0)
        return true;
    // The negative test comes first, so the cast to unsigned only ever sees a size of zero or
    // more.
    if (iSize < 0 || static_cast<uint32_t>(iSize) > CMessagingConnectionContext::kDefaultFrameBodyLimit)
        return false;
    if (block.Reallocate(iSize) == nullptr)
        return false;
    const int iRead = pContext->ReadAdditionalData(pBuffer, block.GetData(), iSize);
    if (iRead < 0)
        return false;
    // What arrived is attached even when it falls short. With 1000 bytes declared and 600 read,
    // the record gets 600 and the result is false, so a caller must look at the result before
    // using the data.
    record.AttachReceivedData(block.GetData(), iRead);
    return iRead == iSize;
}

}  // namespace

// Registry services.

bool CMessagingProtocolManagement::CanBuildDeviceMessages(int32_t iDeviceID, CMessagingConnectionContext* pContext)
{
    // The messages are built in full and thrown away; only whether they could be built counts. A
    // call therefore costs as much as building them for sending.
    std::vector<std::string> messages;
    return BuildDeviceMessagesById(iDeviceID, messages, pContext);
}

void CMessagingProtocolManagement::ReviewVideoRates(const CCaptureDeviceStatus&)
{
    // The streams review their rates with the media relay.
}

// A null link counts as on, so this is no null check: callers that go on to use the link test the
// pointer themselves, as AcceptDeviceRecord does.
bool CMessagingProtocolManagement::IsMediaMessagesOn(CMessagingConnectionContext* pContext)
{
    // On from the link's start; Enable Media Messages switches it.
    return pContext == nullptr || pContext->PeerNode().m_bMediaMessages.load();
}

bool CMessagingProtocolManagement::IsDirectPeer(CMessagingConnectionContext* pContext)
{
    if (pContext == nullptr)
        return false;
    // The entry is written by HandleMonitorIdentification when the external rules accept a user,
    // and erased when the link ends. It is kept by serial id, because a context can later serve
    // another link.
    CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
    const auto it = m_linkUsers.find(pContext->GetSerialId());
    return it != m_linkUsers.end() && it->second.bDirectPeer;
}

int32_t CMessagingProtocolManagement::GetUserIdentifier(CMessagingConnectionContext* pContext)
{
    if (pContext == nullptr)
        return 0;
    CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
    const auto it = m_linkUsers.find(pContext->GetSerialId());
    // Zero stands for a link no external user is known for. GetDeviceAccessLevelForContext relies
    // on it and forbids access for every identifier that is not positive.
    return it != m_linkUsers.end() ? it->second.iUserID : 0;
}

void CMessagingProtocolManagement::SetExternalUserRules(IExternalUserRules* pRules)
{
    // The lock covers only the exchange of the pointer. The monitors map is told afterwards,
    // outside it, and must get the same rules, or monitors and links would be judged by different
    // ones.
    ReplaceStickyUnderLock(m_csMembers, m_pExternalRules, pRules);
    if (m_pMonitors)
        m_pMonitors->SetExternalUserRules(pRules);
}

IExternalUserRules* CMessagingProtocolManagement::GetExternalUserRules(CStickyPtr<IExternalUserRules>& holder)
{
    CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
    // The reference is taken under the lock. Rules replaced by another thread meanwhile therefore
    // stay usable until the caller's holder lets go.
    holder.Assign(m_pExternalRules);
    return holder.Get();
}

// Message envelope.

bool CMessagingProtocolManagement::ReadRecordWithAttachedData(CMessagingConnectionContext* pContext,
                                                              SMaintenanceMessage& record, CMemBlockPtr& block,
                                                              SMessageBuffer* pBuffer)
{
    // This overload and the next two differ only in the record type. They give other source files
    // access to the template, which is local to this one.
    return ReadWithDeclaredData(pContext, record, block, pBuffer);
}

bool CMessagingProtocolManagement::ReadRecordWithAttachedData(CMessagingConnectionContext* pContext,
                                                              SMonitorMessage& record, CMemBlockPtr& block,
                                                              SMessageBuffer* pBuffer)
{
    return ReadWithDeclaredData(pContext, record, block, pBuffer);
}

bool CMessagingProtocolManagement::ReadRecordWithAttachedData(CMessagingConnectionContext* pContext,
                                                              SCaptureDeviceCommand& record, CMemBlockPtr& block,
                                                              SMessageBuffer* pBuffer)
{
    return ReadWithDeclaredData(pContext, record, block, pBuffer);
}

// Introduces two links to each other: each side is sent the addresses of the other, so that both
// can try to connect. With either link missing neither is told.
void CMessagingProtocolManagement::ConnectPeers(CMessagingConnectionContext* pFirst,
                                                CMessagingConnectionContext* pSecond)
{
    CTraceScope trace("MPM::CnPrs");
    if (pFirst == nullptr || pSecond == nullptr)
        return;
    auto build = [](SMaintenanceMessage& message, CMessagingConnectionContext* pOther, int32_t iIndex) {
        message.m_eType = MaintenanceMessageStartNewConnections;
        message.m_iIndex = iIndex;
        // Every address the other side is known by: the one a datagram
        // session came from and those the peer announced; an accepted TCP
        // link besides by the address it came from, unless announced.
        for (const auto& [address, iPort] : pOther->GetPeerAddresses())
            message.m_networkAppAddresses.push_back({address, iPort});
        // Widened character by character, which is enough for the plain ASCII of a numeric address
        // and allows comparing it with the announced wide texts.
        const std::string remote = pOther->GetTcpRemoteAddress();
        const std::wstring seen(remote.begin(), remote.end());
        const auto& known = message.m_networkAppAddresses;
        // Only addresses are compared, not ports. If the peer announced its address with port 4000
        // and its TCP link came from the same address with port 5000, the second pair is not
        // added. Port 0 means there is no TCP port to offer.
        if (!remote.empty() && pOther->GetTcpRemotePort() != 0 &&
            std::none_of(known.begin(), known.end(), [&](const SNetworkAppAddress& a) { return a.m_address == seen; }))
            message.m_networkAppAddresses.push_back({seen, pOther->GetTcpRemotePort()});
    };
    SMaintenanceMessage toFirst, toSecond;
    // Crosswise: the first link gets the second one's addresses with index 1, and the second gets
    // the first one's with index 2. Swapping the arguments would send each side its own addresses.
    build(toFirst, pSecond, 1);
    build(toSecond, pFirst, 2);
    pFirst->SendXmlRecord(toFirst, kSendOption);
    pSecond->SendXmlRecord(toSecond, kSendOption);
}

void CMessagingProtocolManagement::BroadcastRecordingStatus()
{
    CTraceScope trace("MPM::BRS");
    // Without a monitors map the call ends here, and the local handlers are not told either.
    if (m_pRecorders == nullptr || !m_pMonitors)
        return;
    SMaintenanceMessage message;
    message.m_eType = MaintenanceMessageMediaRecordingStatus;
    m_pRecorders->GetStatus(message.m_recordings);
    if (m_pMonitorHandlers) {
        // The loop runs over a snapshot, so handlers that come or go meanwhile do not disturb it.
        // Local handlers get the list itself; the monitors get the same message as text, built
        // once for all of them.
        const auto handlers = m_pMonitorHandlers->GetSnapshot();
        if (handlers) {
            for (IMonitorHandler* pHandler : *handlers)
                pHandler->HandleLocalRecordingStatus(message.m_recordings);
        }
    }
    std::string text;
    BuildMessageText(message, text);
    m_pMonitors->SendMessageToDeviceMonitors(text.data(), static_cast<int>(text.size()), 0, kSendOption);
}

// Access of a link to a device.

AccessLevel CMessagingProtocolManagement::GetDeviceAccessLevelForContext(int32_t iDeviceID,
                                                                        CMessagingConnectionContext* pContext)
{
    // The sources are asked in a fixed order, and the first that applies decides: the link's
    // direction, the external rules, the monitor channel's own users, and last the device's
    // default level. A null link gets the administrative level, so a caller must not pass null to
    // stand for an unknown peer.
    CTraceScope trace("MPM::GDAL");
    // The server a link this side opened goes to is the operator's own.
    if (pContext == nullptr || !pContext->CountsAsAccepted())
        return AccessLevelAdministrative;
    CStickyPtr<IExternalUserRules> rules;
    if (GetExternalUserRules(rules) != nullptr) {
        // With external rules set, the access tables are not asked at all. A link without a known
        // user is forbidden before the rules are called, and an allowed one gets AccessLevelAware,
        // whatever the tables would grant.
        const int32_t iUserID = GetUserIdentifier(pContext);
        return iUserID > 0 && rules->CheckDeviceAccess(iUserID, iDeviceID) ? AccessLevelAware : AccessLevelForbidden;
    }
    if (!m_pAccessTables)
        return AccessLevelForbidden;
    CStickyPtr<IMonitorChannel> holder;
    // Once a monitor has logged in on the link, its channel answers, from the users identified on
    // it and the tables.
    if (CMonitorChannel* pChannel = MonitorChannelOf(pContext, holder))
        return pChannel->GetDeviceAccessLevel(iDeviceID, *m_pAccessTables);
    // Anonymous links pass only while unlisted users are allowed, the same
    // rule a channel without users follows.
    if (!m_pAccessTables->GetAllowUnlistedUsers())
        return AccessLevelForbidden;
    return m_pAccessTables->GetDeviceDefaultAccessLevel(iDeviceID);
}

bool CMessagingProtocolManagement::IsDeviceAccessAllowed(int32_t iDeviceID, CMessagingConnectionContext* pContext,
                                                         AccessLevel level)
{
    // One rule for both questions: allowed exactly when the level reaches.
    return IsAccessLevelSufficient(GetDeviceAccessLevelForContext(iDeviceID, pContext), level);
}

// Device login and logout.

bool CMessagingProtocolManagement::AcceptStreamingApplication(CCaptureDeviceChannel* pChannel,
                                                              CMessagingConnectionContext* pContext)
{
    CTraceScope trace("MPM::ASACTS");
    // The mark keeps a channel from taking a second place. It is set only after a place was really
    // taken, so mark and count stay in step.
    if (pChannel->IsCountedAsStreamingApplication())
        return true;
    if (!TakeStreamingApplication()) {
        CStickyPtr<IXMLLogger> logger;
        LogRecord(GetLogger(logger), 2, L"Capture Device Rejection (mobile streamers limit reached)", nullptr,
                  [&](CXMLLogMessage& m) { m.AddIntParameter(L"ID", pChannel->GetDeviceID()); });
        SendDeviceNotAllowed(pContext);
        return false;
    }
    pChannel->SetCountedAsStreamingApplication(true);
    return true;
}

// Sends the message and nothing more; RefuseDeviceLink adds the delayed close.
void CMessagingProtocolManagement::SendDeviceNotAllowed(CMessagingConnectionContext* pContext)
{
    SMaintenanceMessage error;
    error.m_eType = MaintenanceMessageError;
    error.m_error = L"Device not allowed";
    pContext->SendXmlRecord(error, kSendOption);
}

void CMessagingProtocolManagement::RefuseDeviceLink(CMessagingConnectionContext* pContext)
{
    SendDeviceNotAllowed(pContext);
    // A stranger left open could hold the link, and its keep-alives, for
    // ever; the pause lets the refusal reach it first.
    CloseLinkLater(pContext, kRefusedDeviceLinger);
}

void CMessagingProtocolManagement::CloseLinkLater(CMessagingConnectionContext* pContext, int64_t llDelay)
{
    IScheduler* pScheduler = GetMainScheduler();
    // The task is given the serial id and not the pointer, so the context need not live through
    // the delay. Without a scheduler no close is planned.
    if (pContext != nullptr && pScheduler != nullptr)
        pScheduler->Schedule(llDelay, "close refused link", &m_taskCloseRefusedDevice, nullptr, nullptr,
                             static_cast<uintptr_t>(pContext->GetSerialId()), 0);
}

void CMessagingProtocolManagement::CloseRefusedDeviceLinkTask(IScheduler*, uintptr_t key1, uintptr_t, bool*)
{
    // By serial id: the link may have closed, and its context serve
    // another link, by now.
    CStickyPtr<CMessagingConnectionContext> context;
    // The releasing mark is tested first, so a task that fires during shutdown leaves the
    // connections alone. A link that has closed by itself is not found, and nothing happens.
    if (!m_bReleasing.load() && m_pConnections &&
        m_pConnections->FindContextById(static_cast<int32_t>(key1), context) != nullptr)
        context->Disconnect();
}

bool CMessagingProtocolManagement::TakeStreamingApplication()
{
    // A negative limit means no limit, and zero refuses everyone.
    const int32_t iLimit = m_iStreamingLimit.load();
    int32_t iCount = m_iStreamingCount.load();
    do {
        // Tested again in every round, because a failed exchange reloads iCount. With limit 3 and
        // count 2, two threads may both read 2; one makes it 3, the other reloads 3 and is
        // refused.
        if (iLimit >= 0 && iCount >= iLimit)
            return false;
    } while (!m_iStreamingCount.compare_exchange_weak(iCount, iCount + 1));
    return true;
}

void CMessagingProtocolManagement::GiveBackStreamingApplications(int iCount)
{
    if (iCount <= 0)
        return;
    int32_t iFound = m_iStreamingCount.load();
    // The exchange reloads iFound when it fails, so the loop needs no body. The amount is taken
    // off whole or not at all: giving back 3 from a count of 2 leaves 2, and the count never turns
    // negative.
    while (iFound >= iCount && !m_iStreamingCount.compare_exchange_weak(iFound, iFound - iCount)) {
    }
}

// Logs a device in from its configuration. A new channel is filled from the message and checked,
// then offered to the registry, which reports how it knew the device before. Only after that are
// the event, the local handlers, the monitors and the waiting guests served, so a refused device
// is announced to nobody.
bool CMessagingProtocolManagement::HandleCaptureDeviceConfigMessage(CMessagingConnectionContext* pContext,
                                                                    SMessageBuffer* pBuffer)
{
    CTraceScope trace("MPM::HCDCM");
    if (pContext == nullptr || pBuffer == nullptr || !m_pDevices || !m_pMonitors || !m_pAccessTables)
        return false;
    if (!IsMediaMessagesOn(pContext))
        return false;
    CStickyPtr<IXMLLogger> logger;
    GetLogger(logger);

    CCaptureDeviceChannel* pNew = new AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>();
    // This is the reference the holder releases on each of the returns below.
    pNew->AddRef();
    CStickyHolder<CCaptureDeviceChannel> channel(pNew);
    channel->AddConnection(pContext);
    CXMLElement element = CMessagingConnectionContext::GetMessageElement(pBuffer);
    channel->ReadConfiguration(element);
    channel->SetLogger(logger.Get());
    // A reference to the channel's own record, not a copy: clearing the credentials through it
    // below changes what the registry receives.
    CCaptureDeviceConfiguration& configuration = *channel->GetConfiguration();
    const int32_t iDeviceID = channel->GetDeviceID();
    auto addDeviceID = [&](CXMLLogMessage& m) { m.AddIntParameter(L"Device ID", iDeviceID); };

    if (iDeviceID <= 0) {
        LogRecord(logger.Get(), 2, L"Invalid device identifier", pContext, addDeviceID);
        return false;
    }
    // The getters that ask a local device first would never reach a channel stored under the same
    // identifier, so none is made.
    if (IsLocalDevice(iDeviceID)) {
        LogRecord(logger.Get(), 2, L"Handling config for a local device", nullptr, addDeviceID);
        return false;
    }

    const bool bIncoming = pContext->CountsAsAccepted();
    // Stays at -1 for a link this side opened; the configured devices limit is read for accepted
    // links only.
    int32_t iLimit = -1;
    if (bIncoming) {
        CStickyPtr<IExternalUserRules> rules;
        if (GetExternalUserRules(rules) != nullptr) {
            std::string serverAddress;
            // Both password checks need configuration.Password, so they have to run before
            // RemoveAllCredentials.
            if (!rules->CheckDevice(iDeviceID, configuration.Password, serverAddress)) {
                LogRecord(logger.Get(), 2, L"Device Rejection (external rules)", pContext, addDeviceID);
                return false;
            }
            if (!IsOwnServerAddress(pContext, serverAddress)) {
                std::wstring address;
                UTF8ToWide(serverAddress.data(), serverAddress.size(), address);
                LogRecord(logger.Get(), 1, L"Device Redirection", nullptr, [&](CXMLLogMessage& m) {
                    m.AddIntParameter(L"Device ID", iDeviceID);
                    m.AddWideStringParameter(L"Server Address", address);
                });
                SMaintenanceMessage redirect;
                redirect.m_eType = MaintenanceMessageChangeServerAddress;
                redirect.m_address = address;
                pContext->SendXmlRecord(redirect, kSendOption);
            }
        }
        // Passing the external rules does not replace this check; a device on an accepted link has
        // to satisfy both. The refusal here also plans the closing of the link.
        if (!m_pAccessTables->CheckDevicePassword(iDeviceID, configuration.Password)) {
            LogRecord(logger.Get(), 2, L"Device Rejection (internal permissions)", pContext, addDeviceID);
            RefuseDeviceLink(pContext);
            return false;
        }
        iLimit = m_iDevicesLimit.load();
    }
    // The registry never keeps a secret, whichever side opened the link.
    const bool bCredentialsRemoved = RemoveAllCredentials(configuration);

    // Remembers that this login took a streaming place, since that happens before the registry
    // decides. When a device that is already known logs in again, the count goes from 4 to 5 and
    // back to 4, because its earlier channel still has its own place.
    bool bCounted = false;
    int32_t aiFeatures[CMessagingConnectionContext::kPeerFeatureCount];
    pContext->GetPeerFeatures(aiFeatures);
    if (aiFeatures[0] == kMobileStreamingApplication) {
        if (!AcceptStreamingApplication(channel.Get(), pContext))
            return false;
        bCounted = true;
    }

    int iPreviousState = 0;
    const bool bAdded = m_pDevices->AddNewCaptureDeviceConnection(iLimit, channel.Get(), pContext, iPreviousState);
    // A channel that is not kept gives its place back.
    if (bCounted && (!bAdded || iPreviousState != CCaptureDeviceChannelsMap::DeviceWasAbsent))
        GiveBackStreamingApplications(1);
    if (!bAdded) {
        // Past the devices limit: told so, like any refused device, rather
        // than left on a silent link.
        if (bIncoming)
            RefuseDeviceLink(pContext);
        return false;
    }
    LogRecord(logger.Get(), 1, L"Found Capture Device", nullptr, [&](CXMLLogMessage& m) {
        m.AddIntParameter(L"ID", iDeviceID);
        m.AddIntParameter(L"Prev-State", iPreviousState);
    });
    // Only a device that was absent yields a connected event. One that was semi-online gets the
    // commands its push entry still holds, over the new link; for any other earlier state neither
    // happens.
    if (iPreviousState == CCaptureDeviceChannelsMap::DeviceWasAbsent) {
        SCaptureDeviceEvent connected;
        connected.m_eType = CaptureDeviceEventDeviceConnected;
        connected.m_iDeviceID = iDeviceID;
        AddCaptureDeviceEvent(connected);
    } else if (iPreviousState == CCaptureDeviceChannelsMap::DeviceWasSemiOnline && m_pFcmDevices) {
        CStickyPtr<CFCMDevice> pushDevice;
        if (m_pFcmDevices->FindDevice(iDeviceID, pushDevice) != nullptr)
            pushDevice->SendPendingDeviceCommands(*pContext);
    }

    // The handlers get the record after its secrets were cleared.
    if (m_pMonitorHandlers) {
        const auto handlers = m_pMonitorHandlers->GetSnapshot();
        if (handlers) {
            for (IMonitorHandler* pHandler : *handlers)
                pHandler->HandleCaptureDeviceConfig(configuration);
        }
    }

    if (bIncoming || m_bConnectivityMark.load()) {
        std::string rebuilt;
        // The received text still holds the secrets, so it may go on only when nothing was
        // removed; otherwise the text is built anew from the cleared record. rebuilt is declared
        // outside the condition because text may refer to it until the sending is done.
        if (bCredentialsRemoved)
            BuildMessageText(configuration, rebuilt);
        const std::string& text = bCredentialsRemoved ? rebuilt : CMessagingConnectionContext::GetMessageText(pBuffer);
        CStickyPtr<CCaptureDeviceChannel> stored;
        // Asked from the registry again, since for a known device the channel kept may not be the
        // one built here. If the device has left meanwhile, the monitors are sent nothing.
        if (m_pDevices->FindDevice(iDeviceID, stored) != nullptr) {
            m_pMonitors->SendMessageToMonitors(text.data(), static_cast<int>(text.size()), stored.Get(),
                                               kSendOption);
            // After the configuration, so the monitors have heard of the device before they are
            // connected with it.
            m_pMonitors->ConnectMonitorPeersWithDevice(stored.Get());
        }
    }
    // Guests that waited for the device, when its status is known already.
    ResumeDeviceGuests(iDeviceID);
    return true;
}

// Tells the monitors first, then records the disconnection. Used for devices that left, not for
// those that stay semi-online.
void CMessagingProtocolManagement::AnnounceDeviceDisconnection(int32_t iDeviceID)
{
    SMonitorMessage disconnection;
    disconnection.m_eType = MonitorMessageDeviceDisconnection;
    disconnection.m_iDeviceID = iDeviceID;
    DistributeMonitorMessage(disconnection, kSendOption);
    RecordDeviceDisconnection(iDeviceID);
}

void CMessagingProtocolManagement::HandleDevicesConnectionTermination(CMessagingConnectionContext* pContext)
{
    CTraceScope trace("MPM::HDsCT");
    if (pContext == nullptr || !m_pDevices)
        return;
    // One poll of the link is one second.
    const int64_t llLastSeen = static_cast<int64_t>(std::time(nullptr)) - pContext->GetPollsSinceReceive();
    // The registry sorts the link's devices into two groups: those in left are gone and are
    // announced as disconnected, those in semiOnline are reported as limited in availability.
    std::vector<int32_t> left, semiOnline;
    int iStreamingApplications = 0;
    // llLastSeen is the present time less the silent seconds: at second 10000, with 40 polls since
    // the last receive, it is 9960. The semi-online devices carry it on in their event.
    m_pDevices->LeaveByConnectionDevices(pContext, llLastSeen, left, iStreamingApplications, semiOnline);
    for (const int32_t iDeviceID : left) {
        // Before its streams go: the guests keep what they reached.
        HoldDeviceGuests(iDeviceID);
        if (m_pMediaStreams)
            m_pMediaStreams->DisconnectDevice(iDeviceID);
        AnnounceDeviceDisconnection(iDeviceID);
    }
    // Streaming places are given back only if at least one device left; a link whose devices all
    // turned semi-online returns none.
    if (!left.empty())
        GiveBackStreamingApplications(iStreamingApplications);
    for (const int32_t iDeviceID : semiOnline) {
        // Before its streams go: the guests keep what they reached.
        HoldDeviceGuests(iDeviceID);
        if (m_pMediaStreams)
            m_pMediaStreams->DisconnectDevice(iDeviceID);
        // No disconnection is announced for these devices. The event tells when they were last
        // heard from instead.
        SCaptureDeviceEvent limited;
        limited.m_eType = CaptureDeviceEventLimitedDeviceAvailability;
        limited.m_iDeviceID = iDeviceID;
        limited.m_llValue = llLastSeen;
        DistributeDeviceEvent(limited);
    }
}

// Monitor login.

bool CMessagingProtocolManagement::HandleMonitorIdentificationMessage(CMessagingConnectionContext* pContext,
                                                                      SMessageBuffer* pBuffer)
{
    CTraceScope trace("MPM::HMIM");
    if (pContext == nullptr || pBuffer == nullptr)
        return true;
    CMonitorIdentification identification;
    CXMLElement element = CMessagingConnectionContext::GetMessageElement(pBuffer);
    identification.ReadXML(element);
    // The result is dropped on purpose: the message counts as handled whether or not the login
    // succeeded. The last argument asks for pages, which only a link that is not a messaging link
    // will get.
    HandleMonitorIdentification(pContext, identification, true);
    return true;
}

// The checks run in this order: links this side opened, logout, login locks, external rules,
// access tables. With pages, the result is that of sending the page, not of the login; without
// pages, true stands for an accepted user or a completed logout.
bool CMessagingProtocolManagement::HandleMonitorIdentification(CMessagingConnectionContext* pContext,
                                                               const CMonitorIdentification& identification,
                                                               bool bAnswerWithPages)
{
    CTraceScope trace("MPM::HMI");
    if (pContext == nullptr || !m_pMonitors || !m_pAccessTables)
        return false;
    // A messaging link has no use for HTML, so pages need both the caller's wish and a link of the
    // other kind.
    const bool bPages = bAnswerWithPages && !pContext->IsMessagingLink();
    // The success path both for links this side opened and for users who passed every check.
    auto accept = [&]() {
        AcceptMonitorUser(pContext, identification);
        return bPages ? pContext->SendHttpRedirectPage(0, "user_menu", true) : true;
    };
    // The server a link this side opened goes to is the operator's own.
    if (!pContext->CountsAsAccepted())
        return accept();

    // Logout comes as a reserved pair of name and password. It is handled before the lock test, so
    // a locked address can still log out.
    if (identification.m_userName == kLogoutUserName && identification.m_password == kLogoutPassword) {
        CStickyPtr<IMonitorChannel> holder;
        CMonitorChannel* pChannel = MonitorChannelOf(pContext, holder);
        if (pChannel == nullptr)
            return false;
        // The first request marks the channel and returns true. A second one finds the mark, takes
        // it away and returns false, so repeated requests alternate between the two answers. The
        // channel itself stays with the link.
        if (!pChannel->IsLoggedOut()) {
            pChannel->Logout();
            // The browser's session cookie would log the link in again.
            EndCookieSession(SessionCookieOf(pContext));
            return true;
        }
        pChannel->ClearLoggedOut();
        return false;
    }

    // Refused unchecked: the answer must not tell that a guess was right.
    if (IsLoginLocked(pContext, identification.m_userName))
        return bPages ? pContext->SendHttpErrorPage("Invalid user name or password", true) : false;

    CStickyPtr<IXMLLogger> logger;
    GetLogger(logger);
    auto addUserName = [&](CXMLLogMessage& m) { m.AddWideStringParameter(L"User Name", identification.m_userName); };
    CStickyPtr<IExternalUserRules> rules;
    // An empty name is not shown to the external rules; it goes straight to the access tables.
    if (GetExternalUserRules(rules) != nullptr && !identification.m_userName.empty()) {
        SExternalUserDecision decision;
        if (rules->CheckUser(identification.m_userName, identification.m_password, decision)) {
            {
                // The lock is held for this one entry only, not while answers are sent.
                // IsDirectPeer and GetUserIdentifier read the entry, and
                // HandleMonitorsConnectionTermination erases it.
                CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
                m_linkUsers[pContext->GetSerialId()] = {decision.iUserID, decision.iKind == 1};
            }
            if (!IsOwnServerAddress(pContext, decision.serverAddress)) {
                std::wstring address;
                UTF8ToWide(decision.serverAddress.data(), decision.serverAddress.size(), address);
                LogRecord(logger.Get(), 1, L"User Redirection", nullptr, [&](CXMLLogMessage& m) {
                    m.AddIntParameter(L"User ID", decision.iUserID);
                    addUserName(m);
                    m.AddWideStringParameter(L"Server Address", address);
                });
                // A messaging link is told the other server by a message, a browser by a redirect
                // page.
                if (bAnswerWithPages && pContext->IsMessagingLink()) {
                    SMaintenanceMessage redirect;
                    redirect.m_eType = MaintenanceMessageChangeServerAddress;
                    redirect.m_address = address;
                    pContext->SendXmlRecord(redirect, kSendOption);
                } else if (bPages) {
                    // Keeps the scheme and local port of the present link: a browser that came by
                    // TLS on port 8443 is sent to the other server by https on port 8443 as well.
                    const std::string url = std::string(pContext->HasTlsLayer() ? "https://" : "http://") +
                                            decision.serverAddress + ":" +
                                            std::to_string(pContext->GetLocalTcpPort()) + "/user_menu";
                    return pContext->SendHttpRedirectPage(1, url.c_str(), true);
                }
            }
        } else {
            LogRecord(logger.Get(), 2, L"User Rejection (external rules)", pContext, addUserName);
            // Only a page login ends here, so its failure has to be counted here. Any other goes
            // on to the access tables, which do their own counting, and no attempt is counted
            // twice.
            if (bPages) {
                CountLoginFailure(pContext, identification.m_userName);
                return pContext->SendHttpErrorPage("Invalid user name or password", true);
            }
        }
    }

    if (!m_pAccessTables->CheckUserPassword(identification.m_userName, identification.m_password)) {
        LogRecord(logger.Get(), 2, L"User Rejection (internal permissions)", pContext, addUserName);
        // Not CountLoginFailure directly: names the tables do not list have to be left out. The
        // page shown is the same as for a locked login or a refusal by the external rules, so it
        // does not tell which check failed.
        CountPasswordFailure(pContext, identification.m_userName);
        return bPages ? pContext->SendHttpErrorPage("Invalid user name or password", true) : false;
    }
    return accept();
}

bool CMessagingProtocolManagement::IsLoginLocked(CMessagingConnectionContext* pContext, const std::wstring& userName)
{
    // Asks with the same address and name that CountLoginFailure counts by; changing the key in
    // only one of them would make the locks useless.
    return m_loginLimiter.IsLocked(LoginAddressOf(pContext), userName);
}

void CMessagingProtocolManagement::CountPasswordFailure(CMessagingConnectionContext* pContext,
                                                        const std::wstring& userName)
{
    // A name the tables do not list never logs in whatever its password, so
    // its attempts guess nothing; devices send such a name with every login,
    // and counting them would lock a device's neighbours out.
    if (m_pAccessTables && m_pAccessTables->FindUserPasswordEntry(userName) < 0)
        return;
    CountLoginFailure(pContext, userName);
}

void CMessagingProtocolManagement::CountLoginFailure(CMessagingConnectionContext* pContext,
                                                     const std::wstring& userName)
{
    // One failure counts against both the address and the name, and each can be locked on its own,
    // so one attempt may write two log records, one record or none.
    const CLoginAttemptLimiter::SNewLocks locks = m_loginLimiter.CountFailure(LoginAddressOf(pContext), userName);
    CStickyPtr<IXMLLogger> logger;
    GetLogger(logger);
    // Lock times are in microseconds: 90000000 is logged as 90 seconds, and a fraction of a second
    // is dropped.
    auto seconds = [](int64_t llLock) { return static_cast<int>(llLock / 1000000); };
    if (locks.llAddress > 0)
        LogRecord(logger.Get(), 2, L"Logins locked (remote address)", pContext,
                  [&](CXMLLogMessage& m) { m.AddIntParameter(L"Seconds", seconds(locks.llAddress)); });
    if (locks.llUser > 0)
        LogRecord(logger.Get(), 2, L"Logins locked (user name)", pContext, [&](CXMLLogMessage& m) {
            m.AddWideStringParameter(L"User Name", userName);
            m.AddIntParameter(L"Seconds", seconds(locks.llUser));
        });
}

void CMessagingProtocolManagement::AcceptMonitorUser(CMessagingConnectionContext* pContext,
                                                     const CMonitorIdentification& identification)
{
    CTraceScope trace("MPM::AMUFC");
    if (pContext == nullptr || !m_pMonitors)
        return;
    pContext->SetPeerDescription(identification.m_userName.c_str());
    CStickyPtr<IMonitorChannel> holder;
    // A further login on the same link adds its user to the channel already there. The monitor
    // keeps its identifier, and no new one is sent.
    if (CMonitorChannel* pChannel = MonitorChannelOf(pContext, holder)) {
        pChannel->AddIdentification(identification);
        return;
    }
    CMonitorChannel* pNew = new AutoDeleteThreadObjectImpl<CMonitorChannel>();
    pNew->AddRef();
    CStickyHolder<CMonitorChannel> channel(pNew);
    // The channel gets its link and its user before it enters the map, so whoever finds it there
    // finds it complete.
    channel->SetConnectionContext(pContext);
    channel->AddIdentification(identification);
    // The identifier exists only from here on, which is why the message that tells it to the
    // monitor follows the insertion.
    const int32_t iMonitorID = m_pMonitors->InsertMonitorChannel(channel.Get());
    SMonitorMessage setId;
    setId.m_eType = MonitorMessageSetMonitorID;
    setId.m_iMonitorID = iMonitorID;
    pContext->SendXmlRecord(setId, kSendOption);
    // Until this line MonitorChannelOf finds nothing on the link, and its device access is judged
    // as that of an anonymous link.
    pContext->SetMonitorChannel(channel.Get());
    CStickyPtr<IXMLLogger> logger;
    LogRecord(GetLogger(logger), 1, L"Remote monitor accepted locally", pContext,
              [&](CXMLLogMessage& m) { m.AddIntParameter(L"Remote ID", iMonitorID); });
}

void CMessagingProtocolManagement::HandleMonitorsConnectionTermination(CMessagingConnectionContext* pContext)
{
    CTraceScope trace("MPM::HMsCT");
    if (pContext == nullptr)
        return;
    {
        // The entries kept by serial id go first and in any case, since a link can have them
        // without ever having had a monitor channel. Left behind, they would pile up with every
        // link that closes.
        CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
        m_linkUsers.erase(pContext->GetSerialId());
        m_staleNonceLinks.erase(pContext->GetSerialId());
        // The serial id is the second half of the key, so the whole container is searched; one
        // link may have several entries.
        std::erase_if(m_cookieLinks, [&](const auto& link) { return link.first.second == pContext->GetSerialId(); });
    }
    // Guests do not depend on a monitor channel either, so this too comes before the return below.
    HandleGuestConnectionTermination(pContext);
    CStickyPtr<IMonitorChannel> holder;
    CMonitorChannel* pChannel = MonitorChannelOf(pContext, holder);
    if (pChannel == nullptr || !m_pMonitors)
        return;
    // Read before the channel leaves the map, because the stream targets below are found by this
    // identifier.
    const int32_t iMonitorID = pChannel->GetMonitorId();
    m_pMonitors->RemoveMonitorChannel(static_cast<IRelayDeviceServices*>(this), iMonitorID);
    // The streams this monitor alone watched stop at their devices.
    if (m_pMediaStreams) {
        std::vector<SMediaStreamKey> removed;
        // Takes this monitor out as a target and collects the keys of the streams that go with it;
        // each of those gets a stop command.
        m_pMediaStreams->DisconnectTargets(SMediaStreamTarget{STREAM_TARGET_REMOTE, iMonitorID}, removed);
        for (const SMediaStreamKey& key : removed)
            SendStopStreamingCommand(key);
    }
    // Comes last. The holder keeps the channel until the function returns, although the map and
    // the link have let it go by then.
    pContext->SetMonitorChannel(nullptr);
}
