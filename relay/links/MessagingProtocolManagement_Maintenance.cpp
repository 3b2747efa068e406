// Maintenance messages: the life of a link between two nodes, acted on by
// type from one table. Types this side does not act on answer false.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/TraceScope.h"
#include "core/io/MemBlockPtr.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/text/UTF8.h"
#include "core/StickyHolder.h"
#include "messaging/ConnectionsSet.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/IMonitorChannel.h"
#include "net/packets/BinaryPacketFields.h"
#include "records/device/RecordingsList.h"
#include "records/messages/MaintenanceMessage.h"
#include "records/messages/MonitorIdentification.h"
#include "relay/devices/CaptureDeviceChannelsMap.h"
#include "relay/ManagementSupport.h"
#include "relay/MessagingProtocolManagement.h"
#include "relay/files/RequestedFilePublishMap.h"
#include "streams/CaptureDeviceChannel.h"

namespace {

bool SendMaintenance(CMessagingConnectionContext* pContext, SMaintenanceMessage& message, int iFlags)
{
    return pContext->SendXmlRecord(message, iFlags);
}

}  // namespace

// The handlers of the table, with the relay core's members at hand.
struct SMaintenanceHandlers {
    using Relay = CMessagingProtocolManagement;
    using Context = CMessagingConnectionContext;
    using Handler = bool (*)(Relay&, Context*, SMaintenanceMessage&);

    // False tells the caller of HandleMaintenanceMessage that the type was not acted on; Nothing
    // answers true for a type that is accepted but needs no work.
    static bool NotHandled(Relay&, Context*, SMaintenanceMessage&) { return false; }
    static bool Nothing(Relay&, Context*, SMaintenanceMessage&) { return true; }

    // The answer has a type of its own whose row is NotHandled, so two nodes cannot bounce test
    // messages back and forth.
    static bool TestMessage(Relay&, Context* pContext, SMaintenanceMessage&)
    {
        SMaintenanceMessage answer;
        answer.m_eType = MaintenanceMessageTestMessageReceived;
        SendMaintenance(pContext, answer, 0);
        return true;
    }

    static bool SetUdpPortNumber(Relay&, Context* pContext, SMaintenanceMessage& message)
    {
        // Only the port comes from the message. The address is the one the TCP link already uses,
        // so the peer cannot point the datagram path at another host this way.
        pContext->SetUdpRemoteAddress(pContext->GetTcpRemoteAddress().c_str(), message.m_iPortNumber, false);
        return true;
    }

    // Runs when the peer says it is ready: announces the node locally and, if the link has a
    // monitor channel, starts feeding that monitor. Repeated Ready messages answer true and change
    // nothing.
    static bool Ready(Relay& relay, Context* pContext, SMaintenanceMessage& message)
    {
        CPeerNodeState& peer = pContext->PeerNode();
        if (peer.m_bReadyReceived.load())
            return true;
        // Stored before the flag is set, so that whoever sees m_bReadyReceived also finds the
        // values that came with it.
        peer.m_bRecordableStorage = message.m_bHasRecordableStorage;
        peer.m_bDownloadsFolder = message.m_bHasDownloadsFolder;
        // Only the first Ready counts, even when two race on one link.
        if (!CPeerNodeState::SetOnce(peer.m_bReadyReceived))
            return true;
        relay.AnnounceNewConnection(pContext, true);
        CStickyPtr<IMonitorChannel> monitor;
        // A link without a monitor channel stops here. It has been announced, but gets no
        // recording status and no devices.
        if (pContext->GetMonitorChannel(monitor) == nullptr || !CPeerNodeState::SetOnce(peer.m_bMonitorReady))
            return true;
        // A ready monitor may be sent device data from now on.
        pContext->SetFileDataAllowed(true);
        relay.SendRecordingStatus(pContext);
        // A direct peer is joined to the devices and media messages are switched off on both ends:
        // the flag here, and the peer's through the message below. Other peers are sent device
        // announcements instead.
        if (relay.IsDirectPeer(pContext)) {
            peer.m_bMediaMessages = false;
            SMaintenanceMessage off;
            off.m_eType = MaintenanceMessageEnableMediaMessages;
            off.m_bEnable = false;
            // The receiver's EnableMediaMessages handler copies m_bEnable into its own flag for
            // this link.
            SendMaintenance(pContext, off, kSendOption);
            if (relay.m_pDevices)
                relay.m_pDevices->ConnectMonitorWithDevices(pContext);
        } else {
            relay.AnnounceDevicesToConnection(pContext);
        }
        return true;
    }

    // Takes in what the peer says about itself, marks the link connected, answers on accepted
    // links and completes the handshake when the link is far enough. The order matters, because
    // the later steps read what the earlier ones stored.
    static bool NodeAttributes(Relay& relay, Context* pContext, SMaintenanceMessage& message)
    {
        CPeerNodeState& peer = pContext->PeerNode();
        peer.SetApplication(message.m_applicationName, message.m_version);
        // Must come before the answer is built, since LinkTransportProtocol prefers this value
        // over the link's role. On an outgoing link the peer's value is not taken.
        if (pContext->IsAccepted())
            peer.SetTransportProtocol(message.m_eTransportProtocol);
        // The order of the slots is a contract with HandlePeerConnectionParameters, which reads
        // them by position. A new feature needs a new slot and a larger kPeerFeatureCount.
        const int32_t aiFeatures[CMessagingConnectionContext::kPeerFeatureCount] = {
            message.m_eApplicationType,          message.m_ePlatform,
            message.m_iVersionNumber,            message.m_bCanUpgradeSoftware ? 1 : 0,
            message.m_bUsesLocalAddresses ? 1 : 0, message.m_bSplitMessagePackets ? 1 : 0};
        pContext->SetPeerFeatures(aiFeatures);
        // From here on a close is an ordinary one: HandleClosed runs its own termination only for
        // a link that never reported connected.
        pContext->ReportConnectionState(true);
        pContext->SetDisconnectionTime(message.m_iDisconnectionTime);
        if (pContext->IsAccepted()) {
            // All three connection messages: the link's own start message
            // is the announcement alone on an accepted link.
            std::vector<std::string> messages;
            if (relay.BuildConnectionMessages(messages, pContext))
                pContext->SendXmlTextMessages(messages, 0);
        }
        // A TCP client without a packet stream does not complete the handshake here but waits for
        // its datagram path to be proved, as SetConnectionToken describes.
        const bool bClientWithoutStream =
            pContext->GetRole() == ConnectionRoleTcpClient && !pContext->HasPacketStream();
        // The mark is tested after the stream check, so a link that has to wait does not use up
        // its single completion.
        if (!bClientWithoutStream && CPeerNodeState::SetOnce(peer.m_bHandshakeCompleted))
            relay.HandlePeerConnectionParameters(pContext);
        return true;
    }

    static bool SetConnectionToken(Relay&, Context* pContext, SMaintenanceMessage& message)
    {
        pContext->SetRemoteConnectionToken(message.m_iConnectionToken);
        // A link this side opened proves the token over its datagram path:
        // the peer's answer completes the handshake of a link without a
        // packet stream.
        bool bSend = false;
        // The tests run from left to right: an accepted link never opens a packet session here,
        // and bSend is read only after InitPacketSession had the chance to set it.
        if (!pContext->IsAccepted() && pContext->InitPacketSession(&bSend) && bSend)
            pContext->SendConnectionTokenPacket();
        return true;
    }

    // The peer has finished its side of the handshake. The flag is set before the other is read,
    // mirroring HandlePeerConnectionParameters, so the later of the two sends Ready.
    static bool SendFeatures(Relay& relay, Context* pContext, SMaintenanceMessage&)
    {
        CPeerNodeState& peer = pContext->PeerNode();
        peer.m_bPeerFeatures = true;
        if (peer.m_bFeaturesSent.load())
            relay.SendReadyMessages(pContext);
        return true;
    }

    // The channel is looked up by device and link together. When that finds nothing, the message
    // is dropped but still counts as handled.
    static bool SetDeviceAccessLevel(Relay& relay, Context* pContext, SMaintenanceMessage& message)
    {
        CStickyPtr<CCaptureDeviceChannel> channel;
        if (relay.FindDeviceChannelForConnection(message.m_iDeviceID, pContext, channel) == nullptr)
            return true;
        // The channel is updated before the monitors are told, so a monitor that reacts at once
        // finds the new level in place.
        channel->SetAccessLevel(message.m_eDeviceAccessLevel);
        if (relay.m_pMonitorHandlers)
            relay.m_pMonitorHandlers->DeviceAccessLevel(message.m_iDeviceID, message.m_eDeviceAccessLevel);
        return true;
    }

    static bool Disconnect(Relay& relay, Context* pContext, SMaintenanceMessage&)
    {
        // Only the server this side connected to may end the link.
        if (pContext->IsAccepted())
            return true;
        // Termination runs while the link is still open. The close that follows may reach it
        // again, but the disconnection is announced only once.
        relay.HandleConnectionTermination(pContext);
        pContext->Disconnect();
        return true;
    }

    // Opens UDP links to the peers a server introduces, from the same provider, interface and
    // local address as the link to that server. An entry that cannot be used is skipped without
    // ending the rest.
    static bool StartNewConnections(Relay& relay, Context* pContext, SMaintenanceMessage& message)
    {
        // Introductions are taken only from the server this side connected
        // to; a peer that connected in is ignored.
        if (pContext->IsAccepted() || !relay.m_pConnections)
            return true;
        CStickyPtr<IXMLLogger> logger;
        relay.GetLogger(logger);
        INetworkConnectionsProvider* pProvider = pContext->GetConnectionsProvider();
        const std::wstring interfaceName = pContext->GetNetworkInterfaceName();
        const std::string local = pContext->GetLocalAddressText();
        CMonitorIdentification identification;
        // The identification used towards the server is handed on to each new link, if there is
        // one.
        const bool bIdentified = pContext->GetMonitorIdentification(identification);
        auto log = [&](const wchar_t* wszText, const SNetworkAppAddress& address) {
            if (!IsLogLevelEnabled(logger.Get(), LOG_LEVEL_WARNING))
                return;
            CXMLLogMessage record(wszText);
            record.AddWideStringParameter(L"Address", address.m_address);
            record.AddIntParameter(L"Port", address.m_iPortNumber);
            record.Log(logger.Get(), LOG_LEVEL_WARNING);
        };
        // A server names a bounded number of addresses to open links to.
        size_t followed = 0;
        for (const SNetworkAppAddress& address : message.m_networkAppAddresses) {
            // Every entry counts, including those skipped below as invalid or already open, so the
            // loop ends after kMaxPeerAddresses entries whatever they contain.
            if (followed++ >= CMessagingConnectionContext::kMaxPeerAddresses)
                break;
            const std::string target = MakeUTF8String(address.m_address);
            // Ports must lie between 1 and 65535; an entry with 0 or 70000, or with an empty
            // address, is passed over.
            if (target.empty() || address.m_iPortNumber <= 0 || address.m_iPortNumber > 65535)
                continue;
            CStickyPtr<CMessagingConnectionContext> existing;
            // An address that already has a matching context is not opened twice, which also
            // covers an address listed twice once its first link is in the set.
            if (relay.m_pConnections->FindMatchingContext(pProvider, interfaceName.c_str(), local.c_str(),
                                                          target.c_str(), 0, address.m_iPortNumber,
                                                          existing) != nullptr) {
                log(L"New connection already open", address);
                continue;
            }
            log(L"Starting new connection", address);
            Relay::SOutgoingLink link;
            link.pProvider = pProvider;
            link.targetAddress = target;
            link.iUdpPort = address.m_iPortNumber;
            link.iTransport = Relay::kTransportUdp;
            link.localAddress = local;
            link.interfaceName = interfaceName;
            // The introduction's index tags the new link.
            link.iPriority = message.m_iIndex;
            // Points at a local variable of this handler, so it is good only while
            // StartOutgoingLink runs.
            link.pIdentification = bIdentified ? &identification : nullptr;
            // The holder gives back the reference StartOutgoingLink returns at the end of each
            // round; this handler keeps no link of its own.
            CStickyHolder<CMessagingConnectionContext> started(relay.StartOutgoingLink(link));
        }
        return true;
    }

    // The move itself is left to MoveToServer. On an accepted link the message is ignored, yet
    // still answered as handled.
    static bool ChangeServerAddress(Relay& relay, Context* pContext, SMaintenanceMessage& message)
    {
        // Taken only from the server this side connected to.
        if (!pContext->IsAccepted())
            relay.MoveToServer(pContext, message.m_address);
        return true;
    }

    static bool NodeLocalAddresses(Relay&, Context* pContext, SMaintenanceMessage& message)
    {
        // The addresses the peer is reached at; introductions carry them.
        for (const SNetworkAppAddress& address : message.m_networkAppAddresses)
            if (!pContext->AddPeerAddress(address.m_address, address.m_iPortNumber))
                break;
        return true;
    }

    // Carries a binary packet inside a maintenance message and passes it to the same relay core as
    // a packet of the link. A packet that fails is logged, but the message is still answered as
    // handled.
    static bool BinaryPacket(Relay& relay, Context* pContext, SMaintenanceMessage& message)
    {
        // Without attached data the length is forced to 0, whatever length the message states, so
        // the two arguments agree.
        const int iLength = message.m_pAttachedData != nullptr ? message.m_iAttachedDataLength : 0;
        const int iResult = relay.ProcessLinkPacket(pContext, message.m_pAttachedData, iLength);
        if (iResult != BPR_OK) {
            CStickyPtr<IXMLLogger> logger;
            if (relay.GetLogger(logger) != nullptr && IsLogLevelEnabled(logger.Get(), LOG_LEVEL_WARNING)) {
                CXMLLogMessage log(L"Invalid binary packet in message");
                // The type byte is at index 3, so at least four bytes are needed; a shorter packet
                // is logged with type 0.
                log.AddIntParameter(L"Type", iLength > 3 ? static_cast<int8_t>(message.m_pAttachedData[3]) : 0);
                log.AddIntParameter(L"Size", message.m_iDataSize);
                log.AddIntParameter(L"Error", iResult);
                log.Log(logger.Get(), LOG_LEVEL_WARNING);
            }
        }
        return true;
    }

    // The peer decides whether it wants media messages on this link. The Ready handler of a direct
    // peer sends this with false.
    static bool EnableMediaMessages(Relay&, Context* pContext, SMaintenanceMessage& message)
    {
        pContext->PeerNode().m_bMediaMessages = message.m_bEnable;
        return true;
    }

    static bool DeviceAllowedFeatures(Relay& relay, Context* pContext, SMaintenanceMessage& message)
    {
        // The features decide which commands reach the device: only the
        // device's own link may name them.
        CStickyPtr<CCaptureDeviceChannel> channel;
        if (relay.FindDeviceChannelForConnection(message.m_iDeviceID, pContext, channel) == nullptr)
            return true;
        // Features are only added. A later message with a shorter list does not take away those
        // named before.
        for (int32_t iFeature : message.m_deviceFeatures)
            channel->AddAllowedFeature(iFeature);
        return true;
    }

    // The list is kept with the link and also passed to the monitors, tagged with the serial id so
    // they can tell the nodes apart.
    static bool MediaRecordingStatus(Relay& relay, Context* pContext, SMaintenanceMessage& message)
    {
        pContext->SetPeerRecordings(message.m_recordings);
        if (relay.m_pMonitorHandlers)
            relay.m_pMonitorHandlers->MediaRecordingStatus(pContext->GetSerialId(), message.m_recordings);
        return true;
    }

    // An error sent by the peer is logged and shown to the monitors. It does not change the state
    // of the link.
    static bool Error(Relay& relay, Context* pContext, SMaintenanceMessage& message)
    {
        CStickyPtr<IXMLLogger> logger;
        if (relay.GetLogger(logger) != nullptr && logger->GetLogLevel() <= LOG_LEVEL_ERROR) {
            CXMLLogMessage log(L"Error message received");
            log.AddWideStringParameter(L"Error", message.m_error);
            log.AddStringParameter(L"Remote Address", pContext->GetTcpRemoteAddress());
            log.Log(logger.Get(), LOG_LEVEL_ERROR);
        }
        if (relay.m_pMonitorHandlers)
            relay.m_pMonitorHandlers->ErrorMessage(message.m_error);
        return true;
    }

    static bool FindDevices(Relay& relay, Context* pContext, SMaintenanceMessage& message)
    {
        if (relay.m_pDevices)
            relay.m_pDevices->QueueSearchableDevices(pContext, message.m_name);
        return true;
    }

    // Sets the user name of a device, but only when the message comes over a link the device's
    // channel knows. In any other case the message is logged and still answered as handled.
    static bool DeviceUser(Relay& relay, Context* pContext, SMaintenanceMessage& message)
    {
        CStickyPtr<CCaptureDeviceChannel> channel;
        const bool bConnected = relay.FindDevice(message.m_iDeviceID, channel) != nullptr;
        // bConnected is tested first because the channel is empty when the device is not on line.
        // The two flags also pick the log text below: a wrong link or no device.
        const bool bOwnLink = bConnected && channel->FindConnection(pContext);
        if (bOwnLink) {
            channel->SetUserName(message.m_name);
            return true;
        }
        CStickyPtr<IXMLLogger> logger;
        if (relay.GetLogger(logger) != nullptr && logger->GetLogLevel() <= LOG_LEVEL_WARNING) {
            CXMLLogMessage log(bConnected ? L"Invalid context for device user message"
                                          : L"No on-line device for device user message");
            log.AddIntParameter(L"Device ID", message.m_iDeviceID);
            log.AddWideStringParameter(L"User name", message.m_name);
            log.Log(logger.Get(), LOG_LEVEL_WARNING);
        }
        return true;
    }

    // Files: transfers and publishing.
    static bool RequestFileContent(Relay& relay, Context* pContext, SMaintenanceMessage& message)
    {
        // Here and in FileRequestError the relay's own answer is returned, while the other file
        // handlers below answer true whatever comes of the request.
        return relay.HandleFileContentRequest(pContext, message);
    }
    static bool FileRequestError(Relay& relay, Context* pContext, SMaintenanceMessage& message)
    {
        return relay.HandleFileRequestError(pContext, message);
    }
    static bool PublishFile(Relay& relay, Context* pContext, SMaintenanceMessage& message)
    {
        relay.StartFilePublishing(pContext, message);
        return true;
    }
    static bool FilePublished(Relay& relay, Context* pContext, SMaintenanceMessage& message)
    {
        // Without a publish map no request can be waiting for this answer, so it is dropped.
        if (CRequestedFilePublishMap* pMap = relay.GetRequestedFilePublishMap())
            pMap->HandleFilePublished(pContext, message);
        return true;
    }
    static bool DeviceImageAddress(Relay& relay, Context* pContext, SMaintenanceMessage& message)
    {
        relay.SetDeviceImageAddress(message, pContext);
        return true;
    }

    // By type; rows left at NotHandled are acted on elsewhere or not at all.
    static constexpr Handler kTable[g_nMaintenanceMessageTypeNames + 1] = {
        /* 0 */ NotHandled,
        /* 1 Test Message */ TestMessage,
        /* 2 Test Message Received */ NotHandled,
        /* 3 Set UDP Port Number */ SetUdpPortNumber,
        /* 4 Ready */ Ready,
        /* 5 Node Attributes */ NodeAttributes,
        /* 6 Set Connection Token */ SetConnectionToken,
        /* 7 Alive */ NotHandled,
        /* 8 Upgrade Software */ Nothing,
        /* 9 Send Features */ SendFeatures,
        /* 10 Software Upgrade Available */ NotHandled,
        /* 11 Request File Content */ RequestFileContent,
        /* 12 File Request Error */ FileRequestError,
        /* 13 Set Device Access Level */ SetDeviceAccessLevel,
        /* 14 Change Server Address */ ChangeServerAddress,
        /* 15 Disconnect */ Disconnect,
        /* 16 Node Local Addresses */ NodeLocalAddresses,
        /* 17 Start New Connections */ StartNewConnections,
        /* 18 Enable Media Messages */ EnableMediaMessages,
        /* 19 Device Allowed Features */ DeviceAllowedFeatures,
        /* 20 Binary Packet */ BinaryPacket,
        /* 21 Media Recording Status */ MediaRecordingStatus,
        /* 22 Publish File */ PublishFile,
        /* 23 File Published */ FilePublished,
        /* 24 Error */ Error,
        /* 25 Find Devices */ FindDevices,
        /* 26 Device User */ DeviceUser,
        /* 27 Device Image Address */ DeviceImageAddress,
    };
};

// Picks the handler by using the type as an index into kTable, so each row must stand at the
// position of its type. A new type needs both a higher g_nMaintenanceMessageTypeNames and its own
// row, since rows left out at the end would be null pointers.
bool CMessagingProtocolManagement::HandleMaintenanceMessage(CMessagingConnectionContext* pContext,
                                                           SMaintenanceMessage& message)
{
    CTraceScope trace("MPM::HMainM-1");
    int32_t iType = message.m_eType;
    STraceVariable typeVariable;
    InitTraceVariable(&typeVariable, "emtMessageType", &iType, TraceInt32);
    AddTraceVariable(&trace, &typeVariable);
    // The table has one row more than the count, so the count itself is a valid index: with 27
    // names, types 0 to 27 pass and 28 is refused.
    if (pContext == nullptr || iType < 0 || iType > g_nMaintenanceMessageTypeNames)
        return false;
    return SMaintenanceHandlers::kTable[iType](*this, pContext, message);
}

// True means the record could be read, not that its type was acted on: the result of
// HandleMaintenanceMessage is dropped on purpose of this distinction being left to the reader of
// the buffer.
bool CMessagingProtocolManagement::HandleMaintenanceMessageElement(CMessagingConnectionContext* pContext,
                                                                   SMessageBuffer* pBuffer)
{
    CTraceScope trace("MPM::HMainM-2");
    SMaintenanceMessage message;
    // Declared beside the message so that the memory for attached data lives until the handler has
    // returned.
    CMemBlockPtr block;
    if (!ReadRecordWithAttachedData(pContext, message, block, pBuffer))
        return false;
    HandleMaintenanceMessage(pContext, message);
    return true;
}

// Takes a message that arrived outside the link's own stream and tells its kind from the first
// byte: XML text, compressed data or a binary packet. False means it was refused, unknown or could
// not be parsed.
bool CMessagingProtocolManagement::ProcessExternalBinaryMessage(CMessagingConnectionContext* pContext,
                                                               const uint8_t* pData, int iLength)
{
    CTraceScope trace("MPM::PEBM2");
    // The length test also makes sure that there is a first byte to look at.
    if (pContext == nullptr || pData == nullptr || iLength <= 0)
        return false;
    constexpr int kExternalPacketTag = 67;
    bool bHandled = false;
    switch (pData[0]) {
    case '<':
        bHandled = pContext->HandleExternalXml(pData, iLength);
        break;
    case 'x':  // the first byte of a zlib stream
        bHandled = pContext->HandleExternalCompressedMessage(pData, iLength);
        break;
    case 'C': {  // the packet magic "CVN"
        SBinaryPacketFields* pPacket = AllocateBinaryPacket(kExternalPacketTag);
        // Leaves the switch with bHandled still false, so a failed allocation is logged like an
        // unknown message.
        if (pPacket == nullptr)
            break;
        if (pPacket->ParsePacket(pData, iLength) != BPR_OK) {
            // The packet was taken from the allocator and must go back on every path, including
            // this one where it was never processed.
            pPacket->GiveBack();
            break;
        }
        // ProcessContextPacket may clear the flag to keep the packet beyond this call. Only when
        // it stays true is the packet given back here.
        bool bRelease = true;
        ProcessContextPacket(pContext, pPacket, bRelease);
        if (bRelease)
            pPacket->GiveBack();
        // A packet that parsed counts as handled, whatever the processing made of its content.
        bHandled = true;
        break;
    }
    default:
        break;
    }
    if (!bHandled) {
        CStickyPtr<IXMLLogger> logger;
        if (GetLogger(logger) != nullptr && logger->GetLogLevel() <= LOG_LEVEL_WARNING) {
            CXMLLogMessage log(L"Failed to handle external binary message");
            log.AddIntParameter(L"First-Char", pData[0]);
            log.Log(logger.Get(), LOG_LEVEL_WARNING);
        }
    }
    return bHandled;
}

// Sends the current recording status to one link, as the Ready handler does for a new monitor.
// Gives 1 when the record was sent and 0 when it was not, so results can be added up as a count.
int CMessagingProtocolManagement::SendRecordingStatus(CMessagingConnectionContext* pContext)
{
    SMaintenanceMessage recording;
    recording.m_eType = MaintenanceMessageMediaRecordingStatus;
    GetRecordingStatus(recording.m_recordings);
    return SendMaintenance(pContext, recording, kSendOption) ? 1 : 0;
}
