// Monitor messages: received from links, filtered, and routed along their
// monitors chain to the local handlers and the remote monitors.
#include <cwchar>
#include <string>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/MemBlockPtr.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/xml/XMLDocument.h"
#include "messaging/ConnectionsSet.h"
#include "messaging/MessageBuffer.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "net/packets/BinaryPacketFields.h"
#include "records/device/CaptureDeviceRules.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/device/CaptureDeviceStatusExtension.h"
#include "records/device/GeoFencesList.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/CaptureDeviceEvent.h"
#include "records/messages/MessageText.h"
#include "records/messages/MonitorMessage.h"
#include "recording/transfer/FileDownloadAgentsCollection.h"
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
#include "streams/MonitorHandler.h"

namespace {

// The pool packets of monitor messages of type "Packet".
constexpr int kLinkPacketType = 7;
// Past this many silenced routes the record starts over (and logs again).

// News about the device itself (its records, geofences, readings, calls):
// taken from a link only when it is one of the device's own.
bool IsDeviceOriginated(int32_t iType)
{
    // A new type that reports a device's own state has to be added here. Otherwise the default
    // lets HandleMonitorMessage take it from a link that does not carry the device.
    switch (iType) {
    case MonitorMessageChannelControlValueChange:
    case MonitorMessageChannelRatesChange:
    case MonitorMessageDynamicInputPortDefinition:
    case MonitorMessageDynamicOutputPortDefinition:
    case MonitorMessageDynamicInputPortRemoved:
    case MonitorMessageDynamicOutputPortRemoved:
    case MonitorMessageDynamicTemperatureReading:
    case MonitorMessageDynamicTemperatureReadingRemoved:
    case MonitorMessageCallResponse:
    case MonitorMessageDeviceTimestampSync:
    case MonitorMessageDeviceGeoFences:
    case MonitorMessageDeviceStorageConditions:
        return true;
    default:
        return false;
    }
}


// A type without a name adds no parameter, so the log record simply lacks it.
void AddTypeName(CXMLLogMessage& message, const wchar_t* wszParameter, const SMonitorMessage& monitorMessage)
{
    if (const wchar_t* wszName = monitorMessage.GetTypeName())
        message.AddWideCStringParameter(wszParameter, wszName);
}

// Callers may pass a null context; the address is then left out, as it is when the link cannot
// give one.
void AddRemoteAddress(CXMLLogMessage& message, CMessagingConnectionContext* pContext)
{
    std::string remote;
    if (pContext != nullptr && pContext->GetRemoteAddressText(remote))
        message.AddStringParameter(L"Remote Address", remote);
}

}  // namespace

// Reads the record, checks its origin, lets the switch act on the type, and distributes what the
// switch neither consumed nor refused. The result tells whether the message was accepted, not
// whether a monitor got it: the count from the distribution is dropped.
bool CMessagingProtocolManagement::HandleMonitorMessage(CMessagingConnectionContext* pContext,
                                                        SMessageBuffer* pBuffer)
{
    CTraceScope trace("MPM::HMonM");
    if (pContext == nullptr || pBuffer == nullptr || !IsMediaMessagesOn(pContext))
        return false;
    SMonitorMessage message;
    CMemBlockPtr data;
    if (!ReadRecordWithAttachedData(pContext, message, data, pBuffer))
        return false;
    CStickyPtr<IXMLLogger> logger;
    IXMLLogger* pLogger = GetLogger(logger);
    const int32_t iDeviceID = message.m_iDeviceID;
    // This check stands before the switch so that a refused reading, geofence list or call
    // response changes no record and reaches no monitor. The sending link must be one of the
    // device's own connections.
    if (IsDeviceOriginated(message.m_eType)) {
        CStickyPtr<CCaptureDeviceChannel> device;
        if (FindDevice(iDeviceID, device) == nullptr || !device->FindConnection(pContext)) {
            if (IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING)) {
                CXMLLogMessage record(L"Monitor message rejected because of invalid device context");
                record.AddIntParameter(L"Device ID", iDeviceID);
                AddTypeName(record, L"Message-Type", message);
                AddRemoteAddress(record, pContext);
                record.Log(pLogger, LOG_LEVEL_WARNING);
            }
            return false;
        }
    }
    // Set only for the stream header types, which FilterMonitorMessage drops unless they came in
    // from a link.
    bool bFromPeer = false;
    switch (message.m_eType) {
    case MonitorMessageUndefined: {
        std::wstring type;
        // The reader could not name the type, so the raw attribute is fetched from the message for
        // the log. The level is tested first, which spares that lookup when nothing would be
        // logged.
        if (IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING) && CMessagingConnectionContext::GetMessageElement(pBuffer).GetAttribute(
                                           L"cvn:Type", type)) {
            CXMLLogMessage record(L"Undefined monitor message type");
            record.AddWideStringParameter(L"Type", type);
            AddRemoteAddress(record, pContext);
            record.Log(pLogger, LOG_LEVEL_WARNING);
        }
        return false;
    }
    case MonitorMessageSetMonitorID:
        // The acknowledgement ends here: the ID is logged, but neither stored nor forwarded.
        if (pLogger != nullptr && pLogger->GetLogLevel() <= LOG_LEVEL_STATUS) {
            CXMLLogMessage record(L"Local monitor accepted remotely");
            record.AddIntParameter(L"Local ID", message.m_iMonitorID);
            AddRemoteAddress(record, pContext);
            record.Log(pLogger, LOG_LEVEL_STATUS);
        }
        return true;
    case MonitorMessageDeviceDisconnection: {
        // A local device cannot be disconnected by a link, and a link that cannot take the device
        // out of the map is refused. Only after that succeeds are the guests held, the streams
        // closed and the disconnection recorded, so a refused message leaves all of them alone.
        // The message then goes on to the monitors.
        if (IsLocalDevice(iDeviceID) || !m_pDevices)
            return false;
        int iStreamingApplications = 0;
        if (!m_pDevices->LeaveDeviceFromConnection(pContext, iDeviceID, iStreamingApplications))
            return false;
        HoldDeviceGuests(iDeviceID);
        if (m_pMediaStreams)
            m_pMediaStreams->DisconnectDevice(iDeviceID);
        RecordDeviceDisconnection(iDeviceID);
        break;
    }
    case MonitorMessageSetStreamHeader:
    case MonitorMessageSetMP4StreamHeader:
        bFromPeer = true;
        break;
    case MonitorMessagePacket:
        // Packets are consumed here and not routed along the chain. The message counts as handled
        // even when the packet cannot be parsed.
        ProcessLinkPacket(pContext, message.m_pAttachedData, message.m_iAttachedDataLength);
        return true;
    case MonitorMessageDeviceGeoFences: {
        CStickyPtr<CCaptureDeviceChannel> device;
        // The attached XML is parsed into a separate list, and the device's own list is replaced
        // only after the whole parse succeeds. An empty or broken list therefore leaves the old
        // fences in place, while the message itself is still distributed.
        if (FindDevice(iDeviceID, device) != nullptr && message.m_pAttachedData != nullptr &&
            message.m_iAttachedDataLength > 0) {
            CXMLDocument document;
            CXMLElement root = document.LoadFromText(reinterpret_cast<const char*>(message.m_pAttachedData),
                                                     message.m_iAttachedDataLength);
            CGeoFencesList fences;
            if (root.IsValid() && fences.SyncXML(root, false))
                m_pDevices->ChangeRecords(device.Get(), [&] { *device->GetGeoFences() = fences; });
        }
        break;
    }
    case MonitorMessageDeviceCommandRejected: {
        // A rejection is handled here only when its chain holds a single entry. A chain of "12"
        // continues below, while "12,5" or an empty chain goes to the distribution, because the
        // rejection still has to travel to whoever sent the command.
        if (message.m_monitorsChain.empty() || message.m_monitorsChain.find(L',') != std::wstring::npos)
            break;
        // The value text holds the rejected command as XML. If it cannot be read there is nothing
        // to undo, and the message is dropped as handled.
        CXMLDocument document;
        CXMLElement root = document.LoadFromTextW(message.m_valueText.c_str());
        SCaptureDeviceCommand command;
        if (!root.IsValid() || !command.ReadXML(root))
            return true;
        if (IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING)) {
            CXMLLogMessage record(L"Command Rejection Received");
            if (const wchar_t* wszName = command.GetTypeName())
                record.AddWideCStringParameter(L"Command", wszName);
            record.Log(pLogger, LOG_LEVEL_WARNING);
        }
        // A refused file request leaves a download agent waiting for content that will not come,
        // so the agent is removed.
        if (command.m_eType == CaptureDeviceCommandRequestFileContent && m_pDownloadAgents) {
            CStickyPtr<CCaptureDeviceChannel> device;
            // The link must either be the device itself by serial ID or be one of the device's
            // connections. Without this test one link could end a download that runs over another.
            const bool bOwnLink = command.m_iDeviceID == pContext->GetSerialId() ||
                                  (FindDevice(command.m_iDeviceID, device) != nullptr &&
                                   device->FindConnection(pContext));
            bool bFound = false;
            // The agent must match token, context and device together, so a token alone is not
            // enough to remove it.
            if (bOwnLink)
                bFound = static_cast<bool>(
                    m_pDownloadAgents->FindAgent(command.m_iReceiveToken, pContext, command.m_iDeviceID));
            if (bFound)
                m_pDownloadAgents->RemoveAgent(command.m_iReceiveToken, 7);
        }
        return true;
    }
    default:
        break;
    }
    DistributeMonitorMessageFrom(message, 4, bFromPeer);
    return true;
}

// For messages that arise in the relay itself. Since bFromPeer is false, the stream header types
// are filtered out and give false. True means that at least one receiver was counted.
bool CMessagingProtocolManagement::DistributeMonitorMessage(const SMonitorMessage& message, int iRoute)
{
    return DistributeMonitorMessageFrom(message, iRoute, false) > 0;
}

// Returns true when the message must be dropped. It is more than a test: it raises temperature
// events, tracks calls, updates the device's records and informs the local handlers. It should
// therefore run once for each message, as DistributeMonitorMessageFrom does.
bool CMessagingProtocolManagement::FilterMonitorMessage(const SMonitorMessage& message, bool bFromPeer)
{
    const int32_t iType = message.m_eType;
    const int32_t iDeviceID = message.m_iDeviceID;
    if ((iType == MonitorMessageSetStreamHeader || iType == MonitorMessageSetMP4StreamHeader) && !bFromPeer)
        return true;
    CStickyPtr<CCaptureDeviceChannel> device;
    // With ID 0 the holder stays empty, and the record update at the end is skipped.
    if (iDeviceID != 0)
        FindDevice(iDeviceID, device);
    if (iType == MonitorMessageDynamicTemperatureReading) {
        CCaptureDeviceRules rules;
        // ChangeRecords serves only to read here: the rules are copied inside the callback and
        // compared outside it. A local device supplies its rules through GetDeviceRules. A reading
        // from a device that is neither known nor local is dropped, as there are no rules to judge
        // it by.
        if (device)
            m_pDevices->ChangeRecords(device.Get(), [&] { rules = *device->GetRules(); });
        else if (!IsLocalDevice(iDeviceID) || !GetDeviceRules(iDeviceID, rules))
            return true;
        int32_t iLimit = 0;
        ECaptureDeviceEventType eEvent = CaptureDeviceEventUndefined;
        // The limits are looked up by the name in the message, and both are exclusive. With a
        // minimum of 5 and a maximum of 30, a value of 3 is too low, 31 is too high, and 5 or 30
        // raises nothing. At most one event results from a reading.
        if (rules.GetMinimumTemperature(message.m_name, iLimit) && message.m_iValue < iLimit)
            eEvent = CaptureDeviceEventTemperatureTooLow;
        else if (rules.GetMaximumTemperature(message.m_name, iLimit) && message.m_iValue > iLimit)
            eEvent = CaptureDeviceEventTemperatureTooHigh;
        // No earlier alarm is consulted, so every reading outside the limits adds another event.
        if (eEvent != CaptureDeviceEventUndefined) {
            SCaptureDeviceEvent event;
            event.m_eType = eEvent;
            event.m_iDeviceID = iDeviceID;
            event.m_name = message.m_name;
            event.m_llValue = message.m_iValue;
            AddCaptureDeviceEvent(event);
        }
    } else if (iType == MonitorMessageCallResponse && m_pMonitors) {
        // wcstol stops at the comma, so "12,5" gives monitor 12, and an empty chain gives 0. The
        // comma is required: a chain with one entry changes no call list here.
        const int32_t iMonitor = static_cast<int32_t>(std::wcstol(message.m_monitorsChain.c_str(), nullptr, 10));
        if (iMonitor != 0 && message.m_monitorsChain.find(L',') != std::wstring::npos) {
            CStickyPtr<CMonitorChannel> monitor;
            if (m_pMonitors->FindMonitorChannel(iMonitor, monitor) != nullptr) {
                // The flag tells whether the call begins or ends; the monitor's list of call
                // devices has to follow it, because RemoveMonitorChannel later detaches the
                // devices of a leaving monitor.
                if (message.m_bEnable)
                    monitor->AddCallDevice(iDeviceID);
                else
                    monitor->RemoveCallDevice(iDeviceID);
            }
        }
    }
    if (device) {
        bool bStatus = false;
        bool bExtension = false;
        CCaptureDeviceStatus status;
        CCaptureDeviceStatusExtension extension;
        // Both records are offered the message, and each reports whether it changed. The copies
        // are made inside the same callback, so the handlers below see the state this message
        // produced and not a later one.
        m_pDevices->ChangeRecords(device.Get(), [&] {
            bStatus = device->GetStatus()->ApplyMonitorMessage(message);
            bExtension = device->GetStatusExtension()->ApplyMonitorMessage(message);
            if (bStatus)
                status = *device->GetStatus();
            if (bExtension)
                extension = *device->GetStatusExtension();
        });
        if ((bStatus || bExtension) && m_pMonitorHandlers) {
            // The loop runs over a snapshot, so handlers may be added or removed meanwhile. A null
            // snapshot is replaced by an empty list. The handlers are called outside
            // ChangeRecords, which keeps their work out of the record change.
            const CMonitorHandlersVector::Snapshot handlers = m_pMonitorHandlers->GetSnapshot();
            for (IMonitorHandler* pHandler : handlers ? *handlers : std::vector<IMonitorHandler*>()) {
                if (bStatus)
                    pHandler->AcceptCaptureDeviceStatus(status);
                if (bExtension)
                    pHandler->HandleStatusExtension(extension);
            }
        }
    }
    return false;
}

// Returns how many receivers took the message: the handlers' own result for a local monitor, 0 or
// 1 for one remote monitor, or the result of the broadcast. The filter runs first, so the device's
// records are updated even when no monitor is there to be told.
int CMessagingProtocolManagement::DistributeMonitorMessageFrom(const SMonitorMessage& original, int iFlags,
                                                               bool bFromPeer)
{
    CTraceScope trace("MPM::DistMonM");
    if (FilterMonitorMessage(original, bFromPeer))
        return 0;
    // The chain is popped from a copy, because the caller's message must keep its own.
    SMonitorMessage message = original;
    bool bLast = false;
    const int32_t iMonitor = message.PopMonitorFromChain(bLast);
    // At the end of the chain the local handlers get the message. A monitor ID other than 0 names
    // one receiver and ends the routing here, while 0 means everyone, so the message also
    // continues to the remote monitors.
    if (bLast && m_pMonitorHandlers) {
        const int iResult = m_pMonitorHandlers->SendMonitorMessage(iMonitor, message);
        if (iMonitor != 0)
            return iResult;
    }
    CStickyPtr<IXMLLogger> logger;
    IXMLLogger* pLogger = GetLogger(logger);
    auto logRouting = [&](const wchar_t* wszText, const wchar_t* wszParameter, int32_t iValue) {
        if (!IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
            return;
        CXMLLogMessage record(wszText);
        record.AddIntParameter(wszParameter, iValue);
        AddTypeName(record, L"Message-Type", message);
        record.Log(pLogger, LOG_LEVEL_WARNING);
    };
    const int32_t iDeviceID = message.m_iDeviceID;
    // Nothing can be forwarded without monitors, nor when both IDs are 0, since the message then
    // names neither a receiver nor a device whose monitors could be chosen.
    if (!m_pMonitors || m_pMonitors->GetCount() == 0 || (iMonitor == 0 && iDeviceID == 0)) {
        // Devices send some kinds every second: a relay without monitors
        // would log each of them forever.
        const bool bNew = m_unroutedMessages.Note(
            (static_cast<uint64_t>(static_cast<uint32_t>(iMonitor)) << 32) | static_cast<uint32_t>(iDeviceID),
            static_cast<uint64_t>(message.m_eType));
        // The key holds the monitor in the upper 32 bits and the device in the lower: monitor 2
        // and device 5 give 0x200000005. The casts through uint32_t keep a negative device ID from
        // filling the upper half. One warning is logged for each new pair and type.
        if (bNew)
            logRouting(L"Unable to forward monitor message", L"Monitor", iMonitor);
        return 0;
    }
    // Monitors are present again, so the silenced routes are forgotten and a later loss of all
    // monitors is logged anew.
    m_unroutedMessages.ForgetAll();
    std::string text;
    CMemBlockPtr block;
    const void* pData = nullptr;
    int iLength = 0;
    // pData can point into text or block, so both must live until the message has been sent.
    if (!PrepareMessage(message, text, block, pData, iLength, pLogger))
        return 0;
    if (iMonitor == 0) {
        CStickyPtr<CCaptureDeviceChannel> device;
        // A disconnection is let through without a device, because HandleMonitorMessage has
        // already taken the device off its connection and the lookup may fail. Other types for an
        // unknown device are logged and dropped.
        if (!IsLocalDevice(iDeviceID) && FindDevice(iDeviceID, device) == nullptr &&
            message.m_eType != MonitorMessageDeviceDisconnection) {
            logRouting(L"Missing device for monitor message", L"Device", iDeviceID);
            return 0;
        }
        return m_pMonitors->SendMessageToMonitors(pData, iLength, device.Get(), iFlags);
    }
    CStickyPtr<CMonitorChannel> monitor;
    // A named monitor may have left since the chain was written; that is logged and counts as no
    // receiver.
    if (m_pMonitors->FindMonitorChannel(iMonitor, monitor) == nullptr) {
        logRouting(L"Failed to find monitor channel for monitor message", L"Monitor", iMonitor);
        return 0;
    }
    if (!monitor->SendMessageToMonitor(pData, iLength, iFlags)) {
        logRouting(L"Failed to send monitor message to monitor channel", L"Monitor", iMonitor);
        return 0;
    }
    return 1;
}

// The event is stored before the monitors are looked at, so it is kept even when none is
// connected. The broadcast goes through SendMessageToMonitors, where a monitor that has not yet
// been sent the device gets it queued in place of this event.
void CMessagingProtocolManagement::DistributeDeviceEvent(const SCaptureDeviceEvent& original)
{
    CTraceScope trace("MPM::DistDevEv");
    AddCaptureDeviceEvent(original);
    if (!m_pMonitors || m_pMonitors->GetCount() == 0)
        return;
    SCaptureDeviceEvent event = original;
    std::string text;
    BuildMessageText(event, text);
    CStickyPtr<CCaptureDeviceChannel> device;
    FindDevice(event.m_iDeviceID, device);
    m_pMonitors->SendMessageToMonitors(text.data(), static_cast<int>(text.size()), device.Get(), 4);
}

// Gives one remote monitor the codec header of a stream. The message goes straight to the
// monitor's channel and bypasses the distribution, whose filter would drop a header that did not
// come from a link.
void CMessagingProtocolManagement::SendMediaStreamHeaderToMonitor(const SMediaStreamKey& key,
                                                                  const SMediaStreamTarget& target)
{
    if (target.iKind != STREAM_TARGET_REMOTE || !m_pMediaStreams || !m_pMonitors)
        return;
    CStickyPtr<CMediaStream> stream;
    CStickyPtr<CMonitorChannel> monitor;
    if (m_pMediaStreams->GetMediaStream(key, stream) == nullptr ||
        m_pMonitors->FindMonitorChannel(target.iIdentifier, monitor) == nullptr)
        return;
    CMemBlockPtr header;
    // A stream that has no header yet sends nothing, so the monitor does not receive an empty one.
    if (stream->GetCodecHeader(0, header) <= 0 || header.GetData() == nullptr)
        return;
    SMonitorMessage message;
    message.m_eType = MonitorMessageSetMP4StreamHeader;
    // Device, channel type and index together tell the monitor which stream the attached header
    // belongs to.
    message.m_iDeviceID = key.iDeviceID;
    message.m_iMediaType = key.iChannelType;
    message.m_iIndex = key.iChannelIndex;
    message.SetAttachedData(header.GetData(), header.GetSize());
    std::string text;
    CMemBlockPtr block;
    const void* pData = nullptr;
    int iLength = 0;
    CStickyPtr<IXMLLogger> logger;
    // The header block is still in scope here, so the attached bytes remain valid while the
    // message is prepared and sent.
    if (PrepareMessage(message, text, block, pData, iLength, GetLogger(logger)))
        monitor->SendMessageToMonitor(pData, iLength, 4);
}

// Returns the parser's verdict on the bytes. BPR_OK is no proof that the packet was processed: it
// is also returned when the pool has no packet to give or the buffer cannot be detached.
int CMessagingProtocolManagement::ProcessLinkPacket(CMessagingConnectionContext* pContext, const uint8_t* pData,
                                                    int iLength)
{
    CTraceScope trace("MPM::PLP");
    if (pContext == nullptr || pData == nullptr || iLength <= 0)
        return BPR_TOO_SHORT;
    SBinaryPacketFields* pPacket = AllocateBinaryPacket(kLinkPacketType);
    if (pPacket == nullptr)
        return BPR_OK;
    // The link's lock is held by the dispatch that brought the message:
    // the packet is the link's own and is not looked up again. It gets a
    // copy of the bytes, so that whoever keeps it never points into them.
    bool bRelease = true;
    const int iResult = pPacket->ParsePacket(pData, iLength);
    if (iResult == BPR_OK && pPacket->DetachBuffer())
        ProcessContextPacket(pContext, pPacket, bRelease);
    // The flag stays true after a failed parse or detach, and the packet goes back to the pool
    // here. ProcessContextPacket receives the flag so that it can keep the packet, in which case
    // giving it back here would return it twice.
    if (bRelease)
        pPacket->GiveBack();
    return iResult;
}
