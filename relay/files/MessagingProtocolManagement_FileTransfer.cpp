// Serving files to a requester: command 59 and maintenance 11 start or reuse
// an upload agent, and the requester's block requests and acknowledgements
// (binary types 33, 37 and 55) reach it, or the device holding the file.
#include <algorithm>
#include <string>
#include <vector>

#include "core/TraceScope.h"
#include "core/io/FileWrappers.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/MutualExclusionLock.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/IMonitorChannel.h"
#include "messaging/PeerNodeState.h"
#include "net/packets/BinaryPacketFields.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/MaintenanceMessage.h"
#include "recording/transfer/FileDownloadAgentsCollection.h"
#include "recording/transfer/FileUploadAgentsCollection.h"
#include "relay/devices/CaptureDeviceChannelsMap.h"
#include "relay/MessagingProtocolManagement.h"
#include "streams/CaptureDeviceChannel.h"

namespace {

// Takes a request for a file through its checks to a running upload, and feeds that upload while
// it runs. Both entry points, one for commands and one for maintenance messages, test the
// directory, the name and the access rights, then find or create an agent, open the file, set its
// range and start. The agent is known by the connection, the return route and the token, so later
// block packets carrying the same three values reach it. Packets that match no agent here may go
// on to the device they name. A request that fails the checks is answered, so the requester stops
// waiting.
constexpr int32_t kHostDevice = 1;
constexpr int kFileEndPacket = 22;
constexpr int kRequestContentPacket = 33;
constexpr int kBlockAckPacket = 37;
constexpr int kBlocksAckPacket = 55;
constexpr int32_t kRemovedByRequestError = 3;

// A null pDirectory or pName leaves that parameter out of the entry. The level test comes first,
// so a logger set above warnings costs no message building.
void LogTransferWarning(IXMLLogger* pLogger, const wchar_t* wszText, const std::wstring* pDirectory,
                        const std::wstring* pName)
{
    if (pLogger == nullptr || pLogger->GetLogLevel() > LOG_LEVEL_WARNING)
        return;
    CXMLLogMessage message(wszText);
    if (pDirectory != nullptr)
        message.AddWideStringParameter(L"Directory", *pDirectory);
    if (pName != nullptr)
        message.AddWideStringParameter(L"Filename", *pName);
    message.Log(pLogger, LOG_LEVEL_WARNING);
}

// The ids after the first of a chain: the route the upload's packets take.
std::vector<uint32_t> ReturnRoute(const std::vector<int32_t>& chain)
{
    std::vector<uint32_t> route;
    // Starting at index 1 gives an empty route for an empty chain or a chain of one id, without
    // any size arithmetic that could wrap. For example, {7, 12, 30} gives {12, 30}.
    for (size_t i = 1; i < chain.size(); ++i)
        route.push_back(static_cast<uint32_t>(chain[i]));
    return route;
}

}  // namespace

// Chooses the link by where the file is stored: the least loaded connection of the packet's device
// when a device holds it, otherwise the connection given.
bool CMessagingProtocolManagement::SendFileBlockRequestPacket(SBinaryPacketFields* pPacket,
                                                              CMessagingConnectionContext* pConnection,
                                                              int iStorageHostType)
{
    CTraceScope trace("MPM::SFBRP");
    if (pPacket == nullptr)
        return false;
    CStickyPtr<CMessagingConnectionContext> target;
    if (iStorageHostType == kHostDevice) {
        CStickyPtr<CCaptureDeviceChannel> channel;
        if (FindDevice(static_cast<int32_t>(pPacket->m_dwDeviceID), channel) != nullptr)
            channel->GetLeastLoadedConnection(target);
    } else {
        // For a device that is unknown or has no connection, the branch above leaves target empty;
        // it is passed on in that state too.
        target.Assign(pConnection);
    }
    // From here on the packet is left to ScheduleOnLink: nothing in this method touches it or
    // gives it back, whatever the result.
    return CFileUploadAgent::ScheduleOnLink(target.Get(), pPacket);
}

// Serves command 59 in a fixed order: path and name tests, access rights, chain test, agent, file.
// The tests run before any agent exists, so a refusal has no agent to clean up and sends its end
// packet directly.
bool CMessagingProtocolManagement::SendDeviceFileContent(const SCaptureDeviceCommand& command,
                                                         CMessagingConnectionContext* pContext)
{
    CTraceScope trace("MPM::SDFC");
    CStickyPtr<IXMLLogger> logger;
    IXMLLogger* pLogger = GetLogger(logger);
    std::vector<int32_t> chain;
    ParseDeviceIdList(command.m_monitorsChain.c_str(), chain);
    // The chain is kept beside the route because the route can't tell an empty chain from a chain
    // of one id. Both give an empty route, yet only the empty chain is refused below.
    const std::vector<uint32_t> route = ReturnRoute(chain);
    // The cast keeps the bits, so a token of -1 becomes 4294967295 and still matches the unsigned
    // token in the requester's packets.
    const uint32_t dwToken = static_cast<uint32_t>(command.m_iReceiveToken);
    // A refused requester hears the end at once instead of asking again.
    auto refuse = [&](const wchar_t* wszText, const std::wstring* pDirectory, const std::wstring* pName) {
        LogTransferWarning(pLogger, wszText, pDirectory, pName);
        // The send result is dropped on purpose: with a null context nothing goes out, and the
        // refusal stands all the same.
        SendTransferEndPacket(pContext, route, dwToken, command.m_iDeviceID);
        return false;
    };
    // The directory maps onto the storage root itself only as an empty one;
    // the agent's open joins the rest under the root.
    if (!HasNoParentReference(command.m_directory))
        return refuse(L"Send file invalid relative directory", &command.m_directory, nullptr);
    if (!IsPlainFileName(command.m_name))
        return refuse(L"Send file invalid file name", nullptr, &command.m_name);
    // Every command of a link is checked, whatever role it claims.
    if (pContext != nullptr &&
        !IsLocalServerFileAccessAllowed(pContext, command.m_iStorageSource, command.m_directory, command.m_name,
                                        L"CVN Download", DevicePermissionUndefined, AccessLevelPassive))
        return refuse(L"File access for upload was not allowed at server side", &command.m_directory,
                      &command.m_name);
    // Held to the end of the method, over the search, the creation and the opening. Two commands
    // with the same key that arrive here together can't both find no agent and create one each.
    // The agent is declared after the lock and is therefore let go before it.
    CMutualExclusionLock upload(m_csUpload, kInfiniteWait);
    if (chain.empty())
        return refuse(L"Empty monitor identification for file upload was rejected.", &command.m_directory,
                      &command.m_name);
    if (!m_pUploadAgents)
        return false;
    CLockedAgent<CFileUploadAgent> agent = FindOrCreateUploadAgent(pContext, route, dwToken, command.m_iDeviceID);
    if (!agent) {
        LogTransferWarning(pLogger, L"Upload agent creation failure for device", nullptr, nullptr);
        return false;
    }
    // Negative values are raised to 0 before the unsigned cast; a position of -1 would otherwise
    // turn into 18446744073709551615.
    const uint64_t qwPosition = static_cast<uint64_t>(std::max<int64_t>(0, command.m_llPosition));
    const uint64_t qwSize = static_cast<uint64_t>(std::max<int64_t>(0, command.m_llSize));
    // The order matters: the range is set on an opened file, and the start needs both. The first
    // step that fails skips the others and falls through to the end packet.
    if (agent->Open(command.m_iStorageSource, command.m_directory, command.m_name) &&
        agent->SetUploadOffset(qwPosition, qwSize) && agent->StartUpload())
        return true;
    // The agent can send the end itself here, as it already holds the connection, route and token
    // that the refusals above have to pass by hand.
    agent->SendFileEndPacket();
    return false;
}

// The connection, route and token searched for are the same three set on a new agent. If one were
// left unset, the requester's next request would miss the agent and create another. The caller
// must have tested m_pUploadAgents; an empty result means that creation failed.
CLockedAgent<CFileUploadAgent> CMessagingProtocolManagement::FindOrCreateUploadAgent(
    CMessagingConnectionContext* pContext, const std::vector<uint32_t>& route, uint32_t dwToken, int32_t iTransferId)
{
    // A request again from the same requester answers the agent's last block.
    CLockedAgent<CFileUploadAgent> agent = m_pUploadAgents->FindAgentByKeyList(pContext, route, dwToken);
    if (agent) {
        // A found agent keeps its protocol and transfer id; iTransferId is used for a new one
        // only.
        agent->HandleResponse();
        return agent;
    }
    agent = m_pUploadAgents->CreateAgent();
    if (!agent)
        return agent;
    // Blocks stay until acknowledged, so lost ones go again.
    agent->SetProtocol(UploadModeBlocks);
    agent->SetTransferId(iTransferId);
    agent->SetConnection(pContext);
    // The route may be empty, as it is for maintenance requests. data() may then be null, and the
    // length of 0 is what counts.
    agent->SetKeyList(route.data(), static_cast<int>(route.size()));
    agent->SetToken(dwToken);
    return agent;
}

// Ends a transfer for which no agent exists, so the packet is filled in by hand.
bool CMessagingProtocolManagement::SendTransferEndPacket(CMessagingConnectionContext* pContext,
                                                         const std::vector<uint32_t>& route, uint32_t dwToken,
                                                         int32_t iDeviceID)
{
    if (pContext == nullptr)
        return false;
    SBinaryPacketFields* pPacket = AllocateBinaryPacket(kFileEndPacket);
    if (pPacket == nullptr)
        return false;
    pPacket->m_bptPacketType = kFileEndPacket;
    pPacket->m_route = route;
    pPacket->m_dwToken = dwToken;
    pPacket->m_dwDeviceID = static_cast<uint32_t>(iDeviceID);
    // The packet is built from the fields set above, so they all have to be in place before this
    // call. On failure it has not been scheduled and must be given back here.
    if (!pPacket->CreatePacketFromInfo()) {
        pPacket->GiveBack();
        return false;
    }
    return CFileUploadAgent::ScheduleOnLink(pContext, pPacket);
}

// Tries the upload agent of this side, then the device named in the packet. bRelease is changed
// only when the packet is really passed on; on every other path the caller still has to release
// it.
bool CMessagingProtocolManagement::HandleDeviceFileBlockRequestPacket(SBinaryPacketFields* pPacket,
                                                                      CMessagingConnectionContext* pContext,
                                                                      bool& bRelease)
{
    CTraceScope trace("MPM::HDFBRP");
    if (pPacket == nullptr || pContext == nullptr)
        return false;
    const int iType = pPacket->m_bptPacketType;
    // This side's own agent first: a server is addressed by an id that
    // names no device here, and a device may share it.
    CLockedAgent<CFileUploadAgent> agent;
    // The device id takes no part in this search. The agent is found by the link, route and token
    // it was created with.
    if (m_pUploadAgents)
        agent = m_pUploadAgents->FindAgentForPacket(pContext, pPacket->m_route, pPacket->m_dwToken);
    if (agent) {
        switch (iType) {
        case kRequestContentPacket:
            // A content request answers what the agent sent before and moves it to a new range, so
            // the response is noted before the offset changes. A range that is not accepted leaves
            // the upload unstarted.
            agent->HandleResponse();
            if (!agent->SetUploadOffset(pPacket->m_qwFileOffset, pPacket->m_qwEndValue))
                return false;
            return agent->StartUpload();
        case kBlockAckPacket:
            return agent->HandleBlockAcknowledge(pPacket->m_qwFileOffset);
        default:  // kBlocksAckPacket, the one type left
            // The list holds m_wCount offsets of 8 bytes each. The agent's handling gives no
            // result to pass on, so the packet counts as handled.
            agent->HandleMultipleBlocksAcknowledge(pPacket->m_wCount, pPacket->m_pListBytes);
            return true;
        }
    }
    agent.Reset();
    const int32_t iDeviceID = static_cast<int32_t>(pPacket->m_dwDeviceID);
    // Id 0 and the ids of local devices leave nowhere to forward to, so such a packet is logged
    // and reported as unhandled.
    if (iDeviceID != 0 && !IsLocalDevice(iDeviceID))
        return ForwardFileBlockRequest(pPacket, pContext, bRelease);
    CStickyPtr<IXMLLogger> logger;
    IXMLLogger* pLogger = GetLogger(logger);
    if (pLogger != nullptr && pLogger->GetLogLevel() <= LOG_LEVEL_WARNING) {
        CXMLLogMessage message(L"Failed to find matching upload agent");
        message.AddIntParameter(L"Packet-Type", iType);
        // Logged as a signed number, in the form the commands use for their receive token:
        // 4294967295 appears as -1.
        message.AddIntParameter(L"Token", static_cast<int32_t>(pPacket->m_dwToken));
        message.Log(pLogger, LOG_LEVEL_WARNING);
    }
    return false;
}

// Passes a requester's packet to the device that holds the file. The device, the sender's rights
// and a target link are settled before the packet is changed, so a refusal by these tests leaves
// it as it came.
bool CMessagingProtocolManagement::ForwardFileBlockRequest(SBinaryPacketFields* pPacket,
                                                           CMessagingConnectionContext* pContext, bool& bRelease)
{
    const int32_t iDeviceID = static_cast<int32_t>(pPacket->m_dwDeviceID);
    CStickyPtr<CCaptureDeviceChannel> channel;
    // A packet that arrived on one of the device's own connections is turned down, or it would go
    // straight back to its sender.
    if (FindDevice(iDeviceID, channel) == nullptr || channel->FindConnection(pContext))
        return false;
    // Only a monitor allowed to download from the device reaches it.
    CStickyPtr<IMonitorChannel> monitor;
    if (pContext->GetMonitorChannel(monitor) == nullptr ||
        !IsDeviceAccessAllowed(iDeviceID, pContext, AccessLevelPassive))
        return false;
    CStickyPtr<CMessagingConnectionContext> target;
    if (channel->GetLeastLoadedConnection(target) == nullptr)
        return false;
    // The monitor's id goes to the front, so that the route names the requester's link on this
    // side: {12} from monitor 7 becomes {7, 12}. ReturnRoute does the reverse when it drops the
    // first id of a chain.
    pPacket->m_route.insert(pPacket->m_route.begin(), static_cast<uint32_t>(monitor->GetMonitorId()));
    // The acknowledged offsets sit in the buffer that the rebuild writes.
    std::vector<uint8_t> list;
    if (pPacket->m_pListBytes != nullptr && pPacket->m_wCount > 0) {
        // Each offset takes 8 bytes, so a count of 3 copies 24. The field then points at the copy,
        // and the rebuild can overwrite the old buffer without spoiling its own input.
        list.assign(pPacket->m_pListBytes, pPacket->m_pListBytes + static_cast<size_t>(pPacket->m_wCount) * 8);
        pPacket->m_pListBytes = list.data();
    }
    const bool bBuilt = RebuildPacketFromFields(pPacket);
    // The copy dies with this method while the packet lives on, so the pointer is cleared before
    // either exit, also when the rebuild failed.
    pPacket->m_pListBytes = nullptr;
    if (!bBuilt)
        return false;
    // Set only after a successful rebuild. From here the packet goes with the scheduling, and the
    // caller must not release it even if the next call returns false.
    bRelease = false;
    return CFileUploadAgent::ScheduleOnLink(target.Get(), pPacket);
}

// Serves maintenance 11, where the requester is the peer itself: the route is empty, and the
// connection and token alone identify the agent. A refusal also returns true, because the message
// was dealt with; false is left for a missing connection or agent collection.
bool CMessagingProtocolManagement::HandleFileContentRequest(CMessagingConnectionContext* pContext,
                                                            const SMaintenanceMessage& message)
{
    CTraceScope trace("MPM::HFCR");
    if (pContext == nullptr || !m_pUploadAgents)
        return false;
    pContext->PeerNode().m_bFileTransfer.store(true);
    CStickyPtr<IXMLLogger> logger;
    IXMLLogger* pLogger = GetLogger(logger);
    // A refused or unopenable request ends the requester's download.
    auto refuse = [&]() {
        SMaintenanceMessage error;
        error.m_eType = MaintenanceMessageFileRequestError;
        // The token goes back unchanged, as it is what HandleFileRequestError uses on the
        // requester's side to find the download to end.
        error.m_iReceiveToken = message.m_iReceiveToken;
        pContext->SendXmlRecord(error, 0);
        return true;
    };
    if (!HasNoParentReference(message.m_directory)) {
        LogTransferWarning(pLogger, L"Send file invalid relative directory", &message.m_directory, nullptr);
        return refuse();
    }
    if (!IsPlainFileName(message.m_fileName)) {
        LogTransferWarning(pLogger, L"Send file invalid file name", nullptr, &message.m_fileName);
        return refuse();
    }
    // Access queries for a link this side opened (a push link aside) answer
    // Administrative: only accepted links are asked.
    if (pContext->CountsAsAccepted() &&
        !IsLocalServerFileAccessAllowed(pContext, message.m_iFileTransferCategory, message.m_directory,
                                        message.m_fileName, L"CVN Download", DevicePermissionUndefined, AccessLevelPassive))
        return refuse();
    const uint32_t dwToken = static_cast<uint32_t>(message.m_iReceiveToken);
    CLockedAgent<CFileUploadAgent> agent = FindOrCreateUploadAgent(pContext, {}, dwToken, 0);
    if (!agent) {
        LogTransferWarning(pLogger, L"Upload agent creation failure for node", nullptr, nullptr);
        return true;
    }
    const uint64_t qwOffset = static_cast<uint64_t>(std::max<int64_t>(0, message.m_iOffset));
    const uint64_t qwSize = static_cast<uint64_t>(std::max<int64_t>(0, message.m_iSize));
    if (!agent->Open(message.m_iFileTransferCategory, message.m_directory, message.m_fileName) ||
        !agent->SetUploadOffset(qwOffset, qwSize)) {
        // The index is read while the agent is still held, since it can't be reached after Reset.
        // Letting go comes before the removal, so the collection is not asked to remove an agent
        // that this method still holds.
        const int iIndex = agent->GetIndex();
        agent.Reset();
        m_pUploadAgents->RemoveAgent(iIndex);
        return refuse();
    }
    agent->StartUpload();
    return true;
}

// The requester's side of a refusal: it drops the download that waits under the token. The result
// is true even if no download matches, as nothing is left to do with the message then.
bool CMessagingProtocolManagement::HandleFileRequestError(CMessagingConnectionContext* pContext,
                                                          const SMaintenanceMessage& message)
{
    CTraceScope trace("MPM::HFRE");
    if (pContext == nullptr || !m_pDownloadAgents)
        return true;
    CLockedAgent<CFileDownloadAgent> agent = m_pDownloadAgents->FindAgent(message.m_iReceiveToken, pContext, 0);
    // The token is the peer's own statement, so the agent must also be bound to the link the
    // message came on. Otherwise one link could end the download of another.
    if (!agent || !agent->IsBoundTo(pContext))
        return true;
    agent.Reset();
    m_pDownloadAgents->RemoveAgent(message.m_iReceiveToken, kRemovedByRequestError);
    return true;
}
