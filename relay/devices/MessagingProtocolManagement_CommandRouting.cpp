// Device commands: refused, executed here, queued for the storage thread,
// handed to a push notification or sent on the device's link. The stream
// rules keep one request per stream at the device.
#include <string>
#include <vector>

#include "core/IScheduler.h"
#include "core/TraceScope.h"
#include "core/io/MemBlockPtr.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/xml/XMLDocument.h"
#include "core/xml/XMLSystemNamespace.h"
#include "messaging/ConnectionsSet.h"
#include "messaging/MessageBuffer.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/push/CaptureDeviceCommandQueue.h"
#include "messaging/push/FCMDevice.h"
#include "messaging/push/FCMDevicesMap.h"
#include "recording/MediaRecorderConfiguration.h"
#include "recording/MediaRecordersCollection.h"
#include "recording/transfer/PlaybackAgentsCollection.h"
#include "records/console/AccessPermissionTables.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/device/HasLastDeviceStatus.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/MonitorMessage.h"
#include "relay/devices/CaptureDeviceHandler.h"
#include "relay/devices/CaptureDeviceChannelsMap.h"
#include "relay/ManagementSupport.h"
#include "relay/MessagingProtocolManagement.h"
#include "relay/monitors/MonitorChannelsMap.h"
#include "streams/CaptureDeviceChannel.h"
#include "streams/MediaStream.h"
#include "streams/MediaStreamKey.h"
#include "streams/MediaStreamTarget.h"
#include "streams/MediaStreamsMap.h"
#include "streams/MonitorChannel.h"

namespace {

// ForwardStartStreaming compares with this inclusively: at a count of 5 the encoder is still asked
// for a refresh, at 6 no longer.
constexpr int kRefreshTargetsLimit = 5;


// Each optional part is left out when its argument is null or gives nothing, so the callers pass
// only what they know. The level is tested first, which spares building the record when warnings
// are off.
void LogCommand(IXMLLogger* pLogger, const wchar_t* wszText, const wchar_t* wszParameter, int32_t iValue,
                const SCaptureDeviceCommand* pCommand, CMessagingConnectionContext* pContext = nullptr)
{
    if (!IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
        return;
    CXMLLogMessage record(wszText);
    if (pCommand != nullptr) {
        if (const wchar_t* wszName = pCommand->GetTypeName())
            record.AddWideCStringParameter(L"Command", wszName);
    }
    if (wszParameter != nullptr)
        record.AddIntParameter(wszParameter, iValue);
    std::string remote;
    if (pContext != nullptr && pContext->GetRemoteAddressText(remote))
        record.AddStringParameter(L"Remote Address", remote);
    record.Log(pLogger, LOG_LEVEL_WARNING);
}

// Gives null for a link without a monitor channel and for a channel of another class. The holder
// belongs to the caller and must stay alive as long as the returned pointer is used.
CMonitorChannel* GetMonitorChannel(CMessagingConnectionContext* pContext, CStickyPtr<IMonitorChannel>& holder)
{
    if (pContext == nullptr)
        return nullptr;
    return dynamic_cast<CMonitorChannel*>(pContext->GetMonitorChannel(holder));
}

// The receiver a command's stream rules work on; false for a source that
// takes no part in them.
bool GetStreamTarget(const SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext,
                     SMediaStreamTarget& target)
{
    // The first monitor of the chain identifies the receiver, so the chain has to be filled in
    // before a command from a link reaches the stream rules.
    target.iIdentifier = command.GetFirstMonitorInChain();
    if (pContext == nullptr) {
        target.iKind = STREAM_TARGET_LOCAL;
        return true;
    }
    // XML and binary links count as remote monitors, and RTMP, HTTP and RTSP links as guests. For
    // other formats the stream rules step aside and the command goes on towards the device.
    switch (pContext->GetConnectionFormat()) {
    case ConnectionFormatXml:
    case ConnectionFormatBinary:
        target.iKind = STREAM_TARGET_REMOTE;
        return true;
    case ConnectionFormatRtmp:
    case ConnectionFormatHttp:
    case ConnectionFormatRtsp:
        target.iKind = STREAM_TARGET_GUEST;
        return true;
    default:
        return false;
    }
}

// Whether a server-indexed command from a link may reach the link it names:
// only the types whose rules this side applies itself.
bool IsServerIndexedAllowedFromLink(int32_t iType)
{
    return CMessagingProtocolManagement::IsLocallyExecutedCommand(iType) ||
           iType == CaptureDeviceCommandAllowUserDeviceAccess || iType == CaptureDeviceCommandGetSelfImageUpdate;
}

bool IsStopCommand(int32_t iType)
{
    return iType == CaptureDeviceCommandStopStreaming || iType == CaptureDeviceCommandStopAllStreams;
}

const std::vector<SVideoChannelStatus>* VideoChannels(const CCaptureDeviceStatus& status)
{
    return &status.VideoChannels;
}

// Whether the device's status has the channel of the command's key.
bool HasChannel(const CCaptureDeviceStatus& status, int32_t iMediaType, int32_t iIndex)
{
    // A negative index is refused before the cast to an unsigned type. With two channels, indexes
    // 0 and 1 pass and 2 does not.
    if (iIndex < 0)
        return false;
    const size_t i = static_cast<size_t>(iIndex);
    switch (iMediaType) {
    case 1:
        return i < VideoChannels(status)->size();
    case 2:
        return i < status.AudioChannels.size();
    case 7:
        return i < status.AudioOutChannels.size();
    default:
        return false;
    }
}

const SChannelStatus* FindChannel(const CCaptureDeviceStatus& status, int32_t iMediaType, int32_t iIndex)
{
    if (!HasChannel(status, iMediaType, iIndex))
        return nullptr;
    // HasChannel has already checked the type and the index, so the element access is in range and
    // the last return is reached only for type 7.
    const size_t i = static_cast<size_t>(iIndex);
    if (iMediaType == 1)
        return &status.VideoChannels[i];
    if (iMediaType == 2)
        return &status.AudioChannels[i];
    return &status.AudioOutChannels[i];
}

}  // namespace

// Decides by type alone whether a command can be carried out on this side; the machine role is
// looked at later, in ForwardCaptureDeviceCommand. The same list also limits which server-indexed
// commands a link may send, so a type added here is let through there too.
bool CMessagingProtocolManagement::IsLocallyExecutedCommand(int32_t iType)
{
    switch (iType) {
    case CaptureDeviceCommandStartRecording:
    case CaptureDeviceCommandStopRecording:
    case 57:
    case 59:
    case 72:
    case 93:
    case 96:
    case 99:
    case 101:
    case 103:
        return true;
    default:
        // Both ends of the range belong to it: 35 and 45 are executed here.
        return iType >= 35 && iType <= 45;
    }
}

// Local means this side itself, which a command that came over a link cannot mean: from there the
// role is read as Server. Without a link the role stays as given.
int32_t CMessagingProtocolManagement::GetEffectiveMachineRole(const SCaptureDeviceCommand& command,
                                                              CMessagingConnectionContext* pContext)
{
    const int32_t iRole = command.GetMachineRole();
    return pContext != nullptr && iRole == CommandMachineRoleLocal ? CommandMachineRoleServer : iRole;
}

// The pointer is stored as it is, and ForwardSelfImageRequest loads it once per request. With null
// stored, such requests from links end there without an answer.
void CMessagingProtocolManagement::SetSelfImageKeeper(IHasLastDeviceStatus* pKeeper)
{
    m_pSelfImageKeeper.store(pKeeper);
}

// Takes a command from a link through reading, permission and routing. A message that cannot be
// read, names no device or has an undefined type just returns false; a command refused after that
// is also reported back to the sender.
bool CMessagingProtocolManagement::HandleCaptureDeviceCommandMessage(CMessagingConnectionContext* pContext,
                                                                     SMessageBuffer* pBuffer)
{
    CTraceScope trace("MPM::HCDCM");
    if (pContext == nullptr || pBuffer == nullptr || !IsMediaMessagesOn(pContext))
        return false;
    SCaptureDeviceCommand command;
    CMemBlockPtr data;
    if (!ReadRecordWithAttachedData(pContext, command, data, pBuffer))
        return false;
    CXMLElement element = CMessagingConnectionContext::GetMessageElement(pBuffer);
    // For a server-indexed command this field holds the serial id of a link, so the test covers
    // both uses.
    if (command.m_iDeviceID <= 0)
        return false;
    CStickyPtr<IXMLLogger> logger;
    IXMLLogger* pLogger = GetLogger(logger);
    // The type was not recognised, so the log takes its text from the XML attribute, where it
    // still stands as it was sent.
    if (command.m_eType == CaptureDeviceCommandUndefined) {
        std::wstring type;
        if (IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING)) {
            CXMLLogMessage record(L"Undefined capture device command - version incompatibility");
            if (element.GetAttribute(L"cvn:Type", type))
                record.AddWideStringParameter(L"Command", type);
            record.Log(pLogger, LOG_LEVEL_WARNING);
        }
        return false;
    }
    bool bResult = false;
    // A server-indexed command names one of this side's own links by its
    // serial id: from a peer only the types this side answers itself.
    if (command.IsServerCommand() && !IsServerIndexedAllowedFromLink(command.m_eType)) {
        LogCommand(pLogger, L"Command Rejection (server indexed)", L"ServerID", command.m_iDeviceID, &command,
                   pContext);
    } else if (CheckCommandPermission(command, pContext)) {
        CStickyPtr<IMonitorChannel> monitor;
        if (IMonitorChannel* pMonitor = pContext->GetMonitorChannel(monitor)) {
            // The id is added before routing because the stream rules take their receiver from the
            // chain. A rejection below carries the same chain back.
            command.AddMonitorToChain(pMonitor->GetMonitorId());
            // File content requests are the one type sent without the option, which
            // SendCommandToDevice turns into flags 0 instead of 4.
            bResult = SendCommandToDevice(command, pContext, command.m_eType != CaptureDeviceCommandRequestFileContent);
        } else {
            LogCommand(pLogger, L"Command Rejection (no monitor channel)", nullptr, 0, &command);
        }
    }
    // Reached by a refused permission, a missing monitor channel and a failed delivery alike. The
    // command goes back as XML text inside the message, so the sender can tell which one was
    // rejected.
    if (!bResult) {
        CXMLDocument document;
        CXMLElement root = document.CreateRootElement(L"cvn:CaptureDeviceCommand", GetSystemXMLNamespaceURI());
        command.SyncXML(root, true);
        SMonitorMessage rejected;
        rejected.m_eType = MonitorMessageDeviceCommandRejected;
        rejected.m_monitorsChain = command.m_monitorsChain;
        document.ToText(rejected.m_valueText);
        pContext->SendXmlRecord(rejected, 0);
    }
    return bResult;
}

// Checks first the level of the sender for the device, then whether this side may send the command
// at all. The command is not const because channel attributes may be put back to their present
// values here.
bool CMessagingProtocolManagement::CheckCommandPermission(SCaptureDeviceCommand& command,
                                                          CMessagingConnectionContext* pContext)
{
    CTraceScope trace("MPM::ACCP");
    // The id then names a link and not a device, so there is no device access level to ask for.
    // HandleCaptureDeviceCommandMessage has already limited the types.
    if (command.IsServerCommand())
        return true;
    const AccessLevel level = GetDeviceAccessLevelForContext(command.m_iDeviceID, pContext);
    CStickyPtr<IXMLLogger> logger;
    if (level < GetCommandRequiredAccessLevel(command.m_eType)) {
        LogCommand(GetLogger(logger), L"Command Rejection (internal permissions)", nullptr, 0, &command, pContext);
        return false;
    }
    // What this side may not send it does not forward for a monitor; a stop
    // always passes, so that a refusal never keeps a stream running.
    if (!IsStopCommand(command.m_eType) && !IsDeviceCommandAllowed(command)) {
        LogCommand(GetLogger(logger), L"Command Rejection (device permissions)", nullptr, 0, &command, pContext);
        return false;
    }
    if (command.m_eType == CaptureDeviceCommandSetChannelAttributes && level < AccessLevelAdministrative) {
        // Below Administrative the channel keeps its name and whether it is
        // enabled; the other attributes still apply.
        CCaptureDeviceStatus status;
        // The status from GetDeviceStatus comes first; the connected device's own status is copied
        // only when that lookup finds nothing.
        bool bFound = GetDeviceStatus(command.m_iDeviceID, status);
        CStickyPtr<CCaptureDeviceChannel> device;
        if (!bFound && FindDevice(command.m_iDeviceID, device) != nullptr) {
            status = m_pDevices->CopyStatus(device.Get());
            bFound = true;
        }
        const SChannelStatus* pChannel = bFound ? FindChannel(status, command.m_iMediaType, command.m_iIndex) : nullptr;
        if (pChannel != nullptr) {
            // The present values overwrite the requested ones, so the command can go on whole and
            // still changes neither of the two.
            command.m_name = pChannel->Name;
            command.m_bEnable = pChannel->Enable;
        }
    }
    return true;
}

bool CMessagingProtocolManagement::SendDeviceCommand(const SCaptureDeviceCommand& command)
{
    // The null context marks a command of this side's own: the stream rules then treat the
    // receiver as local, and a Local role is kept.
    return SendCommandToDevice(command, nullptr, true);
}

bool CMessagingProtocolManagement::SendDeviceCommandWithOption(const SCaptureDeviceCommand& command, int iOption)
{
    return SendCommandToDevice(command, nullptr, iOption != 0);
}

void CMessagingProtocolManagement::SendStopStreamingCommand(const SMediaStreamKey& key)
{
    SCaptureDeviceCommand command;
    command.m_eType = CaptureDeviceCommandStopStreaming;
    command.m_iDeviceID = key.iDeviceID;
    command.m_iMediaType = key.iChannelType;
    command.m_iIndex = key.iChannelIndex;
    // Goes the same way as a stop from a monitor, so ForwardStopStreaming sees it first and the
    // device gets it only when the stream has no target left.
    SendCommandToDevice(command, nullptr, true);
}

// Tries the ways to deliver a command in a fixed order: handling on this side, the link named by a
// server index, a handler inside the program, the device's own link and last a push notification.
// The first that fits decides the result, and a failed send is not tried again by the next way.
bool CMessagingProtocolManagement::SendCommandToDevice(const SCaptureDeviceCommand& command,
                                                       CMessagingConnectionContext* pContext, bool bOption)
{
    CTraceScope trace("MPM::SCTD");
    // True means that the command is done with, which includes one that was dropped on purpose.
    // Only false lets it go on to the device.
    if (ForwardCaptureDeviceCommand(command, pContext))
        return true;
    CStickyPtr<IXMLLogger> logger;
    IXMLLogger* pLogger = GetLogger(logger);
    SCaptureDeviceCommand sent = command;
    const int iFlags = bOption ? 4 : 0;
    // Must come before the device lookups: the id is the serial id of a link here and could equal
    // the id of some device.
    if (command.IsServerCommand()) {
        CStickyPtr<CMessagingConnectionContext> target;
        if (!m_pConnections || m_pConnections->FindContextById(command.m_iDeviceID, target) == nullptr) {
            LogCommand(pLogger, L"Failed to find connection for server indexed device command", L"ServerID",
                       command.m_iDeviceID, nullptr);
            return false;
        }
        return target->SendXmlRecord(sent, iFlags);
    }
    // Devices served in the program are asked before the connected ones, so a handler takes the
    // command when both know the id. HandleCommand returns nothing, hence the command counts as
    // delivered.
    if (CStickyHolder<ICaptureDeviceHandler> local(FindLocalDevice(command.m_iDeviceID)); local) {
        local->HandleCommand(sent, pContext);
        return true;
    }
    CStickyPtr<CCaptureDeviceChannel> device;
    if (FindDevice(command.m_iDeviceID, device) == nullptr) {
        LogCommand(pLogger, L"Failed to find channel for device command", L"DeviceID", command.m_iDeviceID, nullptr);
        return false;
    }
    CStickyPtr<CMessagingConnectionContext> link;
    if (device->GetDefaultConnection(link) != nullptr)
        return link->SendXmlRecord(sent, iFlags);
    CStickyPtr<CFCMDevice> push;
    // A device that is known but has no link now can still be reached by a push, provided it is
    // registered for one.
    if (m_pFcmDevices && m_pFcmConnections && m_pFcmDevices->FindDevice(command.m_iDeviceID, push) != nullptr) {
        // The text names who asked: the server for a command without a link, the user name when
        // the monitor's identification has one, and someone for the rest.
        std::wstring sender = L"the server";
        if (pContext != nullptr) {
            sender = L"someone";
            CStickyPtr<IMonitorChannel> holder;
            CMonitorIdentification identification;
            if (CMonitorChannel* pMonitor = GetMonitorChannel(pContext, holder))
                if (pMonitor->GetSessionMonitorIdentification(identification) && !identification.m_userName.empty())
                    sender = identification.m_userName;
        }
        return push->BuildNotification(*m_pFcmConnections, command, pContext, sender);
    }
    LogCommand(pLogger, L"Failed to find connection context for device command", L"DeviceID", command.m_iDeviceID,
               nullptr);
    return false;
}

// Applies this side's rules to a command before it may reach the device. The result tells
// SendCommandToDevice whether to stop: true when the command was carried out, queued, merged into
// a running stream or dropped, false when it still has to be sent.
bool CMessagingProtocolManagement::ForwardCaptureDeviceCommand(const SCaptureDeviceCommand& command,
                                                               CMessagingConnectionContext* pContext)
{
    CTraceScope trace("MPM::FCDSM");
    const int32_t iType = command.m_eType;
    if (IsLocallyExecutedCommand(iType)) {
        const int32_t iRole = GetEffectiveMachineRole(command, pContext);
        // A Device role applies only when the device is served here, a Server role only when a
        // link sent the command, and a Local role without condition. So a Local command from a
        // link becomes Server and is executed here, while a Server command of this side's own goes
        // on to the sending steps.
        const bool bApplies = (iRole == CommandMachineRoleDevice && IsLocalDevice(command.m_iDeviceID)) ||
                              (iRole == CommandMachineRoleServer && pContext != nullptr) || iRole == CommandMachineRoleLocal;
        if (!bApplies)
            return false;
        CStickyPtr<IScheduler> storage;
        // The storage thread is used only when the flag, the queue, the task and the scheduler are
        // all there. Otherwise the command runs at once on the calling thread.
        if (m_bStorageFlag.load() && m_pCommandQueue && m_pDeviceCommandTask &&
            GetStorageSchedulerHeld(storage) != nullptr) {
            // One run of the task empties the queue, so it need not be scheduled for every
            // command; a result of 1 from Enqueue is the sign to do it.
            if (m_pCommandQueue->Enqueue(command, pContext) == 1)
                storage->Schedule(0, "device command", m_pDeviceCommandTask.get(), nullptr, nullptr, 0, 0);
        } else {
            ExecuteLocalCommand(command, pContext);
        }
        // Tells only that the command was taken over. How its execution ends is not known here,
        // least of all for a queued one.
        return true;
    }
    switch (iType) {
    case CaptureDeviceCommandAllowUserDeviceAccess:
        // Without a link as its source the command is not handled here and goes on to the device.
        return pContext != nullptr && HandleAllowUserDeviceAccess(command, pContext);
    case CaptureDeviceCommandStartStreaming:
        return ForwardStartStreaming(command, pContext);
    case CaptureDeviceCommandStopStreaming:
        return ForwardStopStreaming(command, pContext);
    case CaptureDeviceCommandStopAllStreams:
        return ForwardStopAllStreams(command, pContext);
    case CaptureDeviceCommandStartStreamingMultipleChannels:
        return ForwardStartMultipleStreams(command, pContext);
    case CaptureDeviceCommandSendMediaHeaders:
        return false;  // local devices only, and none is served here
    case CaptureDeviceCommandCallRequest:
        // A call request with m_bEnable off takes the device from the monitor's calls. The result
        // is false either way, because the device has to hear of the request too.
        if (pContext != nullptr && !command.m_bEnable) {
            CStickyPtr<IMonitorChannel> holder;
            if (CMonitorChannel* pMonitor = GetMonitorChannel(pContext, holder))
                pMonitor->RemoveCallDevice(command.m_iDeviceID);
        }
        return false;
    case CaptureDeviceCommandGetSelfImageUpdate:
        return ForwardSelfImageRequest(command, pContext);
    default:
        return false;
    }
}

// Lets the device see a start only when it opens a new stream. Further receivers are joined to the
// running stream, and the start command ends here.
bool CMessagingProtocolManagement::ForwardStartStreaming(const SCaptureDeviceCommand& command,
                                                         CMessagingConnectionContext* pContext)
{
    SMediaStreamTarget target;
    if (!GetStreamTarget(command, pContext, target) || !m_pMediaStreams)
        return false;
    CStickyPtr<CCaptureDeviceChannel> device;
    if (FindDevice(command.m_iDeviceID, device) == nullptr ||
        !HasChannel(m_pDevices->CopyStatus(device.Get()), command.m_iMediaType, command.m_iIndex))
        return true;  // dropped: no such device or channel
    const SMediaStreamKey key{command.m_iDeviceID, command.m_iMediaType, command.m_iIndex};
    CStickyPtr<CMediaStream> stream;
    bool bFirstOfSet = false;
    // The stream was just created, so the original command goes on and makes the device begin
    // sending.
    if (ConnectStreamTarget(key, target, bFirstOfSet, stream))
        return false;  // the device starts the stream
    // An empty holder tells a failed connect from a stream that already ran, as
    // ConnectStreamTarget returns false for both. The command is dropped then.
    if (!stream)
        return true;
    // The first target of its set is connected without asking for a refresh.
    if (bFirstOfSet)
        return true;
    const bool bLocal = target.iKind == STREAM_TARGET_LOCAL;
    if (stream->GetNumberOfTargets(bLocal ? STREAM_TARGET_REMOTE : STREAM_TARGET_LOCAL) <= kRefreshTargetsLimit) {
        // The device is already sending and will not be given the start command, so the encoder is
        // asked for a refresh instead. This new command has no source link and passes through
        // SendCommandToDevice like the others.
        SCaptureDeviceCommand refresh;
        refresh.m_eType = CaptureDeviceCommandRefreshEncoder;
        refresh.m_iDeviceID = command.m_iDeviceID;
        refresh.m_iMediaType = command.m_iMediaType;
        refresh.m_iIndex = command.m_iIndex;
        refresh.m_iMediaStreamDestination = bLocal ? 1 : 0;
        SendCommandToDevice(refresh, nullptr, true);
    }
    return true;
}

// Joins a receiver to a stream and returns true only when that created the stream. The caller must
// look at the stream holder to tell a failure from a stream that was there before. m_pMediaStreams
// is used unchecked, so callers test it first.
bool CMessagingProtocolManagement::ConnectStreamTarget(const SMediaStreamKey& key, const SMediaStreamTarget& target,
                                                       bool& bFirstOfSet, CStickyPtr<CMediaStream>& stream)
{
    CStickyPtr<IXMLLogger> logger;
    bool bCreated = false;
    if (m_pMediaStreams->Connect(key, target, GetLogger(logger), 0, stream, bCreated, bFirstOfSet) == nullptr)
        return false;
    // The channel has a stream from now on, so its entry in m_streamlessMedia is dropped.
    m_streamlessMedia.Forget(StreamLogKey(key.iDeviceID, key.iChannelType), static_cast<uint32_t>(key.iChannelIndex));
    // Done before the test for a new stream: a remote monitor that joins a running one needs the
    // header just as much.
    if (target.iKind == STREAM_TARGET_REMOTE)
        SendMediaStreamHeaderToMonitor(key, target);
    // The recording below belongs to the stream and not to the receiver, so it is started once, at
    // creation, and not for each target that joins.
    if (!bCreated)
        return false;
    CMediaRecorderConfiguration* pConfiguration = GetRecordingConfiguration();
    if (pConfiguration != nullptr && pConfiguration->GetSettings().RecordMediaTraffic && m_pRecorders != nullptr) {
        SCaptureDeviceCommand record;
        record.m_eType = CaptureDeviceCommandStartRecording;
        record.m_iDeviceID = key.iDeviceID;
        if (key.iChannelType == 1)
            record.m_iVideoChannel = key.iChannelIndex;
        else
            record.m_iAudioChannel = key.iChannelIndex;
        // The identifier is kept with the stream, where StopTrafficRecordingIfUnwatched reads it
        // to stop this recording.
        stream->SetRecordingIdentifier(m_pRecorders->SetRecording(record, RecordingReasonMediaTraffic));
    }
    return true;
}

// Connects the receiver to each listed channel and then decides once for the whole command. If a
// single stream is new, the command goes to the device unchanged, with all its indexes.
bool CMessagingProtocolManagement::ForwardStartMultipleStreams(const SCaptureDeviceCommand& command,
                                                               CMessagingConnectionContext* pContext)
{
    SMediaStreamTarget target;
    if (!GetStreamTarget(command, pContext, target) || !m_pMediaStreams)
        return false;
    CStickyPtr<CCaptureDeviceChannel> device;
    if (FindDevice(command.m_iDeviceID, device) == nullptr)
        return true;
    const CCaptureDeviceStatus status = m_pDevices->CopyStatus(device.Get());
    bool bStartAtDevice = false;
    for (int32_t iIndex : command.m_indices) {
        // An index the device does not have is skipped. With two channels and the indexes 0, 1 and
        // 5, the receiver is joined to 0 and 1; if 0 was running and 1 is new, the result is false
        // and the device gets the command.
        if (!HasChannel(status, command.m_iMediaType, iIndex))
            continue;
        CStickyPtr<CMediaStream> stream;
        bool bFirstOfSet = false;
        // The compound assignment evaluates its right side each time, so later channels are still
        // connected once one of them was new. A short-circuit here would leave them without the
        // receiver.
        bStartAtDevice |= ConnectStreamTarget(SMediaStreamKey{command.m_iDeviceID, command.m_iMediaType, iIndex},
                                              target, bFirstOfSet, stream);
    }
    return !bStartAtDevice;
}

// Ends the traffic recording of a stream that nobody but the recorders receives. Returns true only
// when it stopped one.
bool CMessagingProtocolManagement::StopTrafficRecordingIfUnwatched(const SMediaStreamKey& key)
{
    CStickyPtr<CMediaStream> stream;
    if (!m_pMediaStreams || m_pRecorders == nullptr || m_pMediaStreams->GetMediaStream(key, stream) == nullptr)
        return false;
    std::vector<SMediaStreamTarget> targets;
    stream->GetStreamTargets(targets);
    const int iRecording = stream->GetRecordingIdentifier();
    // The only target left must be the local one of the recorders, and the stream must carry a
    // recording identifier, which is negative when there is none. With a second target of whatever
    // kind the recording goes on.
    if (targets.size() != 1 || iRecording < 0 || targets[0].iKind != STREAM_TARGET_LOCAL ||
        targets[0].iIdentifier != m_iRecordersHandlerIndex)
        return false;
    m_pRecorders->StopRecording(iRecording, true, RecordingReasonMediaTraffic);
    return true;
}

// Takes the receiver off the stream. The stop reaches the device only when that left the stream
// without targets, so one monitor that leaves does not end the picture for the others.
bool CMessagingProtocolManagement::ForwardStopStreaming(const SCaptureDeviceCommand& command,
                                                        CMessagingConnectionContext* pContext)
{
    SMediaStreamTarget target;
    if (!GetStreamTarget(command, pContext, target) || !m_pMediaStreams)
        return false;
    const SMediaStreamKey key{command.m_iDeviceID, command.m_iMediaType, command.m_iIndex};
    bool bNoTargetLeft = false;
    bool bSetEmpty = false;
    m_pMediaStreams->DisconnectStreamTarget(key, target, bNoTargetLeft, bSetEmpty);
    // False sends the original stop on to the device.
    if (bNoTargetLeft)
        return false;
    CMediaRecorderConfiguration* pConfiguration = GetRecordingConfiguration();
    // With traffic recording on, the remaining target may be just the recorders; without this step
    // the recording would keep the device streaming for itself.
    if (pConfiguration != nullptr && pConfiguration->GetSettings().RecordMediaTraffic)
        StopTrafficRecordingIfUnwatched(key);
    return true;
}

// Takes the receiver off the streams of one device. The original command is not passed on, since
// it would also stop streams that others still receive; the device gets single stops for the keys
// handed back.
bool CMessagingProtocolManagement::ForwardStopAllStreams(const SCaptureDeviceCommand& command,
                                                         CMessagingConnectionContext* pContext)
{
    SMediaStreamTarget target;
    if (!GetStreamTarget(command, pContext, target) || !m_pMediaStreams)
        return false;
    std::vector<SMediaStreamKey> removed;
    m_pMediaStreams->DisconnectTargetDevice(target, command.m_iDeviceID, removed);
    CStickyPtr<CCaptureDeviceChannel> device;
    CStickyPtr<CMessagingConnectionContext> link;
    if (FindDevice(command.m_iDeviceID, device) != nullptr && device->GetDefaultConnection(link) != nullptr) {
        for (const SMediaStreamKey& key : removed) {
            SCaptureDeviceCommand stop;
            stop.m_eType = CaptureDeviceCommandStopStreaming;
            stop.m_iDeviceID = key.iDeviceID;
            stop.m_iMediaType = key.iChannelType;
            stop.m_iIndex = key.iChannelIndex;
            // Sent straight on the link, because the receiver is already disconnected and the
            // stream rules need not run a second time for these keys.
            link->SendXmlRecord(stop, 4);
        }
    }
    return true;
}

bool CMessagingProtocolManagement::ForwardSelfImageRequest(const SCaptureDeviceCommand& command,
                                                           CMessagingConnectionContext* pContext)
{
    // A request of this side's own, or one for a device served in the program, is not answered
    // from the keeper and goes on to the next steps.
    if (pContext == nullptr || IsLocalDevice(command.m_iDeviceID))
        return false;
    IHasLastDeviceStatus* pKeeper = m_pSelfImageKeeper.load();
    CMemBlockPtr image;
    std::wstring extension;
    std::string hash;
    // True without an answer: either no picture is kept, or the hash equals the one in the command
    // and the sender has that picture already. The device is not asked in either case.
    if (pKeeper == nullptr || !pKeeper->GetLastDeviceSelfImage(command.m_iDeviceID, image, extension, hash) ||
        hash == command.m_hash)
        return true;
    SMonitorMessage update;
    update.m_eType = MonitorMessageSelfImageUpdate;
    update.m_iDeviceID = command.m_iDeviceID;
    update.m_mediaFileExtension = extension;
    // The chain of the request is copied into the update, so the answer carries the route of the
    // monitor that asked.
    update.m_monitorsChain = command.m_monitorsChain;
    // The image holder stays alive until the function returns, so the data is there for the whole
    // distribution.
    update.SetAttachedData(static_cast<uint8_t*>(image.GetData()), image.GetSize());
    DistributeMonitorMessageFrom(update, 4, false);
    return true;
}

// Carries out a command on this side, either on the storage thread through the queue or directly
// on the caller's thread. The context may be null and is handed on as it is to the steps that take
// one.
void CMessagingProtocolManagement::ExecuteLocalCommand(const SCaptureDeviceCommand& command,
                                                       CMessagingConnectionContext* pContext)
{
    CTraceScope trace("MPM::ELSC");
    switch (command.m_eType) {
    case CaptureDeviceCommandStartRecording:
        if (m_pRecorders != nullptr)
            m_pRecorders->SetRecording(command, RecordingReasonManual);
        return;
    case CaptureDeviceCommandStopRecording:
        // For this command the index is the identifier of the recording, not a channel number.
        if (m_pRecorders != nullptr)
            m_pRecorders->StopRecording(command.m_iIndex, true, RecordingReasonManual);
        return;
    case CaptureDeviceCommandCloneMediaSection:
        CloneMediaSection(command, pContext);
        return;
    case CaptureDeviceCommandRequestFileContent:
        SendDeviceFileContent(command, pContext);
        return;
    case CaptureDeviceCommandGetRecordingsList:
        SendRecordingsList(command, pContext);
        return;
    case CaptureDeviceCommandRenameRecording:
        RenameRecording(command, pContext);
        return;
    case CaptureDeviceCommandDeleteRecording:
        DeleteRecording(command, pContext);
        return;
    case CaptureDeviceCommandDeleteDirectory:
        DeleteRecordingDirectory(command, pContext);
        return;
    default:
        // Types without a case of their own go to playback, so a new entry in
        // IsLocallyExecutedCommand ends up here until it gets a case.
        if (m_pPlayback)
            m_pPlayback->HandlePlaybackCommand(command);
        return;
    }
}

// Empties the queue in one run, which the scheduling in ForwardCaptureDeviceCommand relies on.
// Commands queued while it runs are taken by the same loop.
void CMessagingProtocolManagement::ExecuteQueuedCommands()
{
    CTraceScope trace("MPM::DSC");
    if (!m_pCommandQueue)
        return;
    SCaptureDeviceCommand command;
    CStickyPtr<CMessagingConnectionContext> context;
    std::vector<uint8_t> data;
    // The release flag is read before each command, so a shutdown waits for the present command at
    // most and the rest stay in the queue.
    while (!m_bReleasing.load() && m_pCommandQueue->Dequeue(command, context, &data))
        ExecuteLocalCommand(command, context.Get());
}

// The scheduler's entry for the storage thread. Its arguments are not needed, because the commands
// and their links wait in the queue.
void CMessagingProtocolManagement::DeviceCommandTask(IScheduler*, uintptr_t, uintptr_t, bool*)
{
    CTraceScope trace("MPM::TTDSC");
    ExecuteQueuedCommands();
}
