// The binary packets of an established link, by type: each is checked for
// where it may come from, then handled, handed on or dropped.
#include <zlib.h>

#include <cstring>
#include <functional>
#include <vector>

#include "core/IScheduler.h"
#include "core/MutualExclusionLock.h"
#include "core/ScheduledTaskMethod.h"
#include "core/TraceScope.h"
#include "core/io/MediaPacket.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "messaging/ConnectionsSet.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/IMonitorChannel.h"
#include "net/packets/BinaryPacketFields.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/device/CaptureDeviceStatusExtension.h"
#include "records/history/DeviceLocation.h"
#include "recording/MediaRecordersCollection.h"
#include "recording/transfer/FileDownloadAgentsCollection.h"
#include "relay/MessagingProtocolManagement.h"
#include "relay/monitors/MonitorChannelsMap.h"
#include "streams/CaptureDeviceChannel.h"
#include "streams/MonitorChannel.h"
#include "streams/MonitorHandler.h"

namespace {

// Device permissions of the device information packets.
enum : int {
    // These numbers choose among the remote monitors only; the local handlers get a packet without
    // a permission check.
    kPermissionWatchVideo = 1,
    kPermissionViewLocation = 23,
    kPermissionViewSignal = 24,
    kPermissionViewBattery = 26,
    kPermissionViewTimeAlive = 27,
    kPermissionViewMotion = 30,
};

// Must be set in m_dwFlags of packet types 21, 50 and 64, or they are dropped.
constexpr uint32_t kTowardsDeviceFlag = 0x20;
// Bits of the battery record's dwFlags, read by UpdateBatteryRecord.
constexpr uint32_t kBatteryPartialPower = 0x04;
constexpr uint32_t kBatteryCharging = 0x08;
constexpr uint32_t kBatteryFull = 0x10;

// Agent results of the file-block packets.
constexpr int kAgentComplete = 1;
// Given to RemoveAgent when a type 22 packet ends the transfer, whatever the agent has received by
// then.
constexpr int kAgentUploadEnded = 3;

// How a playback packet or status proves where it comes from.
enum : int {
    // Compared with the m_iDeliveryMode that a type 32 packet carries, so renumbering these would
    // make valid status packets fail.
    kSourceDeviceConnection = 1,
    kSourceOwnLink = 2,
};

void MarkSendOnce(SBinaryPacketFields* pPacket)
{
    // The status is atomic, yet it is changed under the packet's lock, so code that holds the lock
    // does not see it change between two steps.
    CMutualExclusionLock lock(pPacket->m_lock, kInfiniteWait);
    pPacket->m_iPoolStatus.store(BPS_SEND_ONCE);
}

uint32_t PayloadCrc(const SBinaryPacketFields& packet)
{
    // The starting value is 0, so an empty payload matches a packet whose m_dwBlockCRC is 0.
    uLong crc = crc32(0L, Z_NULL, 0);
    if (packet.m_pPayloadPtr != nullptr && packet.m_iPayloadLength > 0)
        crc = crc32(crc, packet.m_pPayloadPtr, static_cast<uInt>(packet.m_iPayloadLength));
    return static_cast<uint32_t>(crc);
}

// Turns the packet's record into the form that DistributeDeviceLocation takes. Id and time change
// from unsigned to signed: an id of 0xFFFFFFFF becomes -1.
SDeviceLocation LocationOf(const SLocationRecord& record)
{
    SDeviceLocation location;
    location.DeviceID = static_cast<int32_t>(record.dwDeviceID);
    location.Flags = record.dwFlags;
    location.Latitude = record.dLatitude;
    location.Longitude = record.dLongitude;
    location.Height = record.dHeight;
    location.GlobalTime = record.dwValueA;
    location.TimeStamp = static_cast<int64_t>(record.qwLocationTime);
    return location;
}

}  // namespace

// A payload that lies in the packet's own storage is copied out first: the
// new header may be longer than the old one and would overwrite it.
bool CMessagingProtocolManagement::RebuildPacketFromFields(SBinaryPacketFields* pPacket)
{
    // Has to live until CreatePacketFromInfo returns, since the payload is read from here while
    // the header is written.
    std::vector<uint8_t> payload;
    const uint8_t* pStorage = static_cast<const uint8_t*>(pPacket->m_block.GetData());
    const int iStorage = pPacket->m_block.GetSize();
    // The test takes the first storage byte in and leaves the end out: with 100 bytes at p, a
    // payload at p + 99 counts as inside and one at p + 100 does not. A payload that lies
    // elsewhere is not copied, as the new header cannot reach it.
    if (pPacket->m_pPayloadPtr != nullptr && pPacket->m_iPayloadLength > 0 && pStorage != nullptr &&
        pPacket->m_pPayloadPtr >= pStorage && pPacket->m_pPayloadPtr < pStorage + iStorage) {
        payload.assign(pPacket->m_pPayloadPtr, pPacket->m_pPayloadPtr + pPacket->m_iPayloadLength);
        pPacket->m_pPayloadPtr = payload.data();
    }
    pPacket->m_bPayloadInline = true;
    const bool bBuilt = pPacket->CreatePacketFromInfo();
    // The copy dies on return, so the pointer moves to the payload's new place behind the rebuilt
    // header. After a failed build it becomes null instead of pointing into freed memory.
    if (pPacket->m_pPayloadPtr == payload.data())
        pPacket->m_pPayloadPtr = bBuilt ? pPacket->m_pBuffer + pPacket->GetHeaderSize() : nullptr;
    return bBuilt;
}

// True when the device is known here and this link is one of its connections. A packet from a link
// that names a local device is refused.
bool CMessagingProtocolManagement::ComesFromDeviceConnection(CMessagingConnectionContext* pContext,
                                                             uint32_t dwDeviceID)
{
    const int32_t iDeviceID = static_cast<int32_t>(dwDeviceID);
    CStickyPtr<CCaptureDeviceChannel> channel;
    return pContext != nullptr && !IsLocalDevice(iDeviceID) && FindDevice(iDeviceID, channel) != nullptr &&
           channel->FindConnection(pContext);
}

// Wider than ComesFromDeviceConnection: the device field may also hold the serial id of the link
// itself. The file transfer packets use this check.
bool CMessagingProtocolManagement::PassesDeviceCheck(CMessagingConnectionContext* pContext, uint32_t dwDeviceID)
{
    return pContext != nullptr && (static_cast<int32_t>(dwDeviceID) == pContext->GetSerialId() ||
                                   ComesFromDeviceConnection(pContext, dwDeviceID));
}

void CMessagingProtocolManagement::ForEachMonitorHandler(const std::function<void(IMonitorHandler*)>& visit)
{
    if (!m_pMonitorHandlers)
        return;
    // The loop runs over a snapshot, so a handler list that changes during the calls does not
    // disturb it.
    const CMonitorHandlersVector::Snapshot handlers = m_pMonitorHandlers->GetSnapshot();
    if (handlers)
        for (IMonitorHandler* pHandler : *handlers)
            visit(pHandler);
}

void CMessagingProtocolManagement::ProcessContextPacket(CMessagingConnectionContext* pContext,
                                                        SBinaryPacketFields* pPacket, bool& bRelease)
{
    // The type switch goes first and also sets bRelease. Only a type it does not know, on a real
    // link, goes on to the token check below.
    if (ProcessContextPacketByType(pContext, pPacket, bRelease) || pContext == nullptr)
        return;
    // The accepting side answers a link's token packet on that link itself
    // (it frames its packets on the connection): on the side that opened
    // the link, its own token coming back completes the handshake.
    constexpr int kTokenPacket = 10;
    if (pPacket->m_bptPacketType == kTokenPacket && !pContext->IsAccepted() &&
        static_cast<int32_t>(pPacket->m_dwConnectionToken) == pContext->GetConnectionToken()) {
        // No datagram stands behind this packet, so an empty source goes along with the link's TCP
        // address and port. The string is kept in a local because c_str() must stay valid during
        // the call.
        const std::string address = pContext->GetTcpRemoteAddress();
        HandleConnectionTokenPacket(SDatagramSource{}, address.c_str(), pContext->GetTcpRemotePort(), pContext,
                                    pPacket);
    }
}

// Returns true when the type is known here, even if the packet was refused, and false for a null
// packet or an unknown type. Ownership is told by bRelease alone: true leaves the packet with the
// caller, false means it was handed on and must not be touched by the caller again.
bool CMessagingProtocolManagement::ProcessContextPacketByType(CMessagingConnectionContext* pContext,
                                                              SBinaryPacketFields* pPacket, bool& bRelease)
{
    CTraceScope trace("MPM::ProcCtxPack");
    // The default leaves the packet with the caller, so each early return below needs no clean-up.
    bRelease = true;
    if (pPacket == nullptr)
        return false;
    const int iType = pPacket->m_bptPacketType;
    const uint32_t dwDevice = pPacket->m_dwDeviceID;
    const int32_t iDevice = static_cast<int32_t>(dwDevice);
    // A device information packet: status 3, the local handlers, then the
    // permitted remote monitors. A packet whose bytes cannot leave the
    // link's buffer is dropped before anyone sees it.
    auto distribute = [&](int iPermission, const std::function<void(IMonitorHandler*)>& visit) {
        // The origin is checked before the detach, so a packet from the wrong link is dropped
        // without that work.
        if (!ComesFromDeviceConnection(pContext, dwDevice) || !pPacket->DetachBuffer())
            return;
        MarkSendOnce(pPacket);
        bRelease = false;
        if (visit)
            ForEachMonitorHandler(visit);
        // Comes after the local handlers, which still read the packet: this call takes it over.
        DistributeDevicePacketToRemoteMonitors(pPacket, iDevice, iPermission);
    };
    switch (iType) {
    case 1: case 2: case 39: case 42: case 52: case 63:
        HandleBinaryMediaPacket(pContext, pPacket, bRelease);
        return true;
    // Known types with nothing to do on an established link. True with bRelease still set drops
    // them and keeps them from the token check.
    case 4: case 5: case 8: case 9:
        return true;
    case 6: case 7: case 38: {
        SPlaybackPacket record;
        // Either source will do here, while a type 32 status must match the one source it names.
        if ((!IsPlaybackSource(pContext, dwDevice, kSourceOwnLink) &&
             !IsPlaybackSource(pContext, dwDevice, kSourceDeviceConnection)) ||
            !pPacket->GetPlaybackPacket(record))
            return true;
        SendPlaybackPacket(record, pPacket, bRelease);
        return true;
    }
    case 11:
        // The peer asks whether anything is waiting: the current message
        // packet goes again, or a keep-alive answers.
        if (pContext != nullptr)
            pContext->SendUdpAliveAnswer();
        return true;
    case 14: case 15:
        HandleFileBlockPacket(pContext, pPacket, bRelease);
        return true;
    case 19: case 29: case 35: {
        SLocationRecord record;
        if (!ComesFromDeviceConnection(pContext, dwDevice) || !pPacket->GetLocation(record) ||
            !pPacket->DetachBuffer())
            return true;
        MarkSendOnce(pPacket);
        bRelease = false;
        DistributeDeviceLocation(LocationOf(record), pPacket, false);
        return true;
    }
    case 20: {
        const uint8_t bySignal = pPacket->m_bySmall[1];
        distribute(kPermissionViewSignal, [&](IMonitorHandler* p) { p->HandleSignalStrength(iDevice, bySignal); });
        return true;
    }
    case 22: case 23: case 24:
        HandleFileEndPacket(pContext, pPacket, bRelease);
        return true;
    case 27: {
        const int32_t iState = static_cast<int32_t>(pPacket->m_dwDeviceValue);
        distribute(kPermissionViewLocation, [&](IMonitorHandler* p) { p->HandleGPSStatus(iDevice, iState); });
        return true;
    }
    case 28: {
        SMeasurements battery;
        // The origin is checked here although distribute checks it again: without this, a link
        // that does not serve the device could change its battery record.
        if (!pPacket->GetMeasurements(battery) || !ComesFromDeviceConnection(pContext, dwDevice))
            return true;
        // The record is updated before the handlers are told, so one that looks up the device
        // finds the new state.
        UpdateBatteryRecord(iDevice, battery);
        distribute(kPermissionViewBattery, [&](IMonitorHandler* p) { p->HandleBatteryStatus(battery); });
        return true;
    }
    case 31: {
        const int32_t iAlive = static_cast<int32_t>(pPacket->m_dwDeviceValue2);
        distribute(kPermissionViewTimeAlive, [&](IMonitorHandler* p) { p->HandleDeviceActiveTime(iDevice, iAlive); });
        return true;
    }
    case 32: {
        SPlaybackStatus status;
        // The packet names its own source in m_iDeliveryMode; a value other than the two known
        // ones is refused by IsPlaybackSource.
        if (!pPacket->GetPlaybackStatus(status) || !IsPlaybackSource(pContext, dwDevice, pPacket->m_iDeliveryMode))
            return true;
        SendPlaybackStatus(status, pPacket, bRelease);
        return true;
    }
    case 34:
        // The origin test must stand first, because AcceptVideoRates changes the device's status.
        // Rates it does not accept are not passed on to monitors.
        if (ComesFromDeviceConnection(pContext, dwDevice) && AcceptVideoRates(*pPacket))
            distribute(kPermissionWatchVideo, [&](IMonitorHandler* p) { p->HandleVideoRatesChange(*pPacket); });
        return true;
    case 36: {
        SDeviceRecord record;
        if (!pPacket->GetDeviceRecord(record))
            return true;
        distribute(kPermissionViewSignal, [&](IMonitorHandler* p) { p->HandleChannelSignalReport(record); });
        return true;
    }
    case 43:
        distribute(kPermissionViewLocation, [&](IMonitorHandler* p) { p->HandleLocationNotice(iDevice); });
        return true;
    case 51: {
        SVideoChannelSettingsRecord record;
        const uint16_t awValues[2] = {pPacket->m_wValue1, pPacket->m_wValue2};
        // The record is filled by hand in the machine's byte order: bytes 0 to 3 take the device
        // id, 4 to 7 the two 16-bit values, and byte 12 is set to 1. On a little-endian machine,
        // id 0x01020304 is stored as 04 03 02 01.
        std::memcpy(record.abData, &dwDevice, sizeof dwDevice);
        std::memcpy(record.abData + 4, awValues, sizeof awValues);
        record.abData[12] = 1;
        distribute(kPermissionViewMotion, [&](IMonitorHandler* p) { p->HandleVideoChannelSettings(record); });
        return true;
    }
    case 21: case 50: case 64: {
        SMediaPacket record;
        // The media record is read after the detach, so a pointer it may take into the payload
        // leads to bytes the packet keeps, not to the link's buffer.
        if ((pPacket->m_dwFlags & kTowardsDeviceFlag) == 0 ||
            !IsDeviceAccessAllowed(iDevice, pContext, AccessLevelActive) || !pPacket->DetachBuffer() ||
            !pPacket->GetMediaPacket(record))
            return true;
        MarkSendOnce(pPacket);
        bRelease = false;
        SendDataToDevice(record, pPacket);
        return true;
    }
    case 25:
        // The request packet itself becomes the answer: its type changes to 26, the token stays,
        // and the header is rebuilt. When HandlePingRequest returns false, nothing is sent.
        if (pContext != nullptr && pContext->HandlePingRequest(pPacket->m_dwToken)) {
            pPacket->m_bptPacketType = 26;
            if (!RebuildPacketFromFields(pPacket))
                return true;
            MarkSendOnce(pPacket);
            // One link sends the answer, so one transport is pending. The count has to stand
            // before the send that will finish it.
            pPacket->m_iPendingTransports.store(1);
            bRelease = false;
            // Passed twice: as the data to send and as the handler that goes with it.
            pContext->SendPacketWithHandler(pPacket, pPacket);
        }
        return true;
    case 26:
        if (pContext != nullptr)
            pContext->HandlePong(pPacket->m_dwToken);
        return true;
    case 41:
        // Passive access is enough to ask for a resend, whereas the packets that go to the device
        // need active access.
        if (!IsDeviceAccessAllowed(iDevice, pContext, AccessLevelPassive) || pContext == nullptr)
            return true;
        ScheduleResend(pContext, pPacket, bRelease);
        return true;
    case 65: {
        CStickyPtr<IMonitorChannel> monitor;
        if (pContext == nullptr || !IsDeviceAccessAllowed(iDevice, pContext, AccessLevelActive) ||
            pContext->GetMonitorChannel(monitor) == nullptr)
            return true;
        // The monitor's id goes to the front of the route: with id 3, a route of [7] leaves as [3,
        // 7]. The methods that send towards monitors take ids off the same end. The header holds
        // the route, so the packet must be rebuilt after the change.
        pPacket->m_route.insert(pPacket->m_route.begin(), static_cast<uint32_t>(monitor->GetMonitorId()));
        if (!RebuildPacketFromFields(pPacket))
            return true;
        bRelease = false;
        // The callee owns it whatever it answers, and completes it on failure.
        SendPacketToDevice(pPacket);
        return true;
    }
    case 66:
        // The result can be ignored, since bRelease already says whether the packet was handed on.
        if (ComesFromDeviceConnection(pContext, dwDevice))
            SendDevicePacketToMonitors(pPacket, bRelease);
        return true;
    case 33: case 37: case 55:
        HandleDeviceFileBlockRequestPacket(pPacket, pContext, bRelease);
        return true;
    default:
        // Lets ProcessContextPacket try the packet as a returning connection token.
        return false;
    }
}

// A source number other than the two known ones gives false, so an unexpected value from a packet
// is refused.
bool CMessagingProtocolManagement::IsPlaybackSource(CMessagingConnectionContext* pContext, uint32_t dwDeviceID,
                                                    int iSource)
{
    if (iSource == kSourceOwnLink)
        return pContext != nullptr && static_cast<int32_t>(dwDeviceID) == pContext->GetSerialId();
    return iSource == kSourceDeviceConnection && ComesFromDeviceConnection(pContext, dwDeviceID);
}

// Handles node blocks (type 14) and device blocks (type 15). A device block with ids left in its
// route belongs to a monitor further on and is forwarded; the rest go to a download agent here,
// through the storage scheduler when it is enabled, or else directly.
void CMessagingProtocolManagement::HandleFileBlockPacket(CMessagingConnectionContext* pContext,
                                                         SBinaryPacketFields* pPacket, bool& bRelease)
{
    const bool bNode = pPacket->m_bptPacketType == 14;
    const int32_t iAgentID = static_cast<int32_t>(pPacket->m_dwToken);
    if (pContext == nullptr || (!bNode && !PassesDeviceCheck(pContext, pPacket->m_dwDeviceID)))
        return;
    if (!bNode && !pPacket->m_route.empty()) {
        ForwardAlongRoute(pPacket, bRelease);
        return;
    }
    if (!m_pDownloadAgents)
        return;
    // Node blocks are looked up with device id 0, so the test below must also tie the agent to
    // this link.
    CLockedAgent<CFileDownloadAgent> agent =
        m_pDownloadAgents->FindAgent(iAgentID, pContext, bNode ? 0 : static_cast<int32_t>(pPacket->m_dwDeviceID));
    if (!agent || (bNode && !agent->IsBoundTo(pContext)))
        return;
    // Checked before the block is queued, because StoreDownloadedBlockTask does not check it
    // again. Forwarded blocks have left above and are not checked on the way.
    if (PayloadCrc(*pPacket) != pPacket->m_dwBlockCRC) {
        CXMLLogMessage message(bNode ? L"CRC verification failure for node file block!"
                                     : L"CRC verification failure for device file block!");
        LogMedia(LOG_LEVEL_ERROR, message);
        return;
    }
    // A transfer length of 1000 with a start offset of 400 sets a size of 600. The test keeps the
    // unsigned difference from wrapping round when the length is below the offset.
    if (!bNode && pPacket->m_qwTransferLength >= agent->GetStartOffset())
        agent->SetFileSize(pPacket->m_qwTransferLength - agent->GetStartOffset());
    CStickyPtr<IScheduler> storage;
    // The detach is tried last, once a scheduler is at hand: the job runs after this call, when
    // the link's buffer may hold other data. If it fails, the block is stored right here.
    if (m_bStorageFlag.load() && m_pBlockStoreTask && GetStorageSchedulerHeld(storage) != nullptr &&
        pPacket->DetachBuffer()) {
        // Unlocked before queueing, since the storage job looks up and locks the agent itself.
        agent.Reset();
        bRelease = false;
        // The link travels as its serial id, not as a pointer, so the job holds nothing that could
        // be gone by the time it runs.
        if (storage->Schedule(0, bNode ? "save downloaded node file packet" : "save downloaded device file packet",
                              m_pBlockStoreTask.get(), nullptr, nullptr, reinterpret_cast<uintptr_t>(pPacket),
                              static_cast<uintptr_t>(static_cast<uint32_t>(pContext->GetSerialId()))))
            return;
        // The job was not queued, so the packet is the caller's again and the block is stored
        // here. The agent was unlocked meanwhile and may have been removed, hence the new lookup.
        bRelease = true;
        agent = m_pDownloadAgents->FindAgent(iAgentID, pContext,
                                             bNode ? 0 : static_cast<int32_t>(pPacket->m_dwDeviceID));
        if (!agent)
            return;
    }
    agent->HandleFileBlock(pPacket->m_qwFileOffset, pPacket->m_iPayloadLength, pPacket->m_pPayloadPtr);
    // Read while the agent is still locked; the lock is then dropped before RemoveAgent looks for
    // the same agent.
    const bool bDone = agent->IsFinishedOrIdle();
    agent.Reset();
    if (bDone)
        m_pDownloadAgents->RemoveAgent(iAgentID, kAgentComplete);
}

// The second half of HandleFileBlockPacket, run on the storage scheduler. The job owns the packet
// in key1 and gives it back at the end, whether or not the block could be stored.
void CMessagingProtocolManagement::StoreDownloadedBlockTask(IScheduler*, uintptr_t key1, uintptr_t key2, bool*)
{
    CTraceScope trace("MPM::TTSDB");
    auto* pPacket = reinterpret_cast<SBinaryPacketFields*>(key1);
    if (pPacket == nullptr)
        return;
    // The link by its serial id: an agent bound to a link that has gone
    // went with it.
    CStickyPtr<CMessagingConnectionContext> context;
    if (!IsReleasing() && m_pDownloadAgents && m_pConnections &&
        m_pConnections->FindContextById(static_cast<int32_t>(static_cast<uint32_t>(key2)), context) != nullptr) {
        const int32_t iAgentID = static_cast<int32_t>(pPacket->m_dwToken);
        // Same rule as on arrival: a device block (type 15) is looked up with its device id, a
        // node block with 0.
        CLockedAgent<CFileDownloadAgent> agent = m_pDownloadAgents->FindAgent(
            iAgentID, context.Get(), pPacket->m_bptPacketType == 15 ? static_cast<int32_t>(pPacket->m_dwDeviceID) : 0);
        if (agent) {
            agent->HandleFileBlock(pPacket->m_qwFileOffset, pPacket->m_iPayloadLength, pPacket->m_pPayloadPtr);
            const bool bDone = agent->IsFinishedOrIdle();
            agent.Reset();
            if (bDone) {
                // Old files are looked at once per finished file, not for each block, and with the
                // agent already unlocked.
                m_pDownloadAgents->RemoveAgent(iAgentID, kAgentComplete);
                if (m_pRecorders != nullptr)
                    m_pRecorders->RemoveOldFilesIfNeeded();
            }
        }
    }
    pPacket->GiveBack();
}

// Type 24 is the node's notice: it skips the device check and the route, and its agent must be
// bound to this link. Types 22 and 23 concern device files and are forwarded while their route has
// ids left.
void CMessagingProtocolManagement::HandleFileEndPacket(CMessagingConnectionContext* pContext,
                                                       SBinaryPacketFields* pPacket, bool& bRelease)
{
    const int iType = pPacket->m_bptPacketType;
    const int32_t iAgentID = static_cast<int32_t>(pPacket->m_dwToken);
    if (pContext == nullptr || (iType != 24 && !PassesDeviceCheck(pContext, pPacket->m_dwDeviceID)))
        return;
    if (iType != 24 && !pPacket->m_route.empty()) {
        ForwardAlongRoute(pPacket, bRelease);
        return;
    }
    if (!m_pDownloadAgents)
        return;
    CLockedAgent<CFileDownloadAgent> agent =
        m_pDownloadAgents->FindAgent(iAgentID, pContext, iType == 24 ? 0 : static_cast<int32_t>(pPacket->m_dwDeviceID));
    if (!agent || (iType == 24 && !agent->IsBoundTo(pContext)))
        return;
    // Type 22 removes the agent at once, complete or not. Type 23 leaves it in place, and type 24
    // removes it only when it is finished or idle.
    if (iType == 22) {
        agent.Reset();
        m_pDownloadAgents->RemoveAgent(iAgentID, kAgentUploadEnded);
        return;
    }
    // The end notice itself changes nothing the agent keeps: its blocks
    // decide when it is complete.
    const bool bDone = iType == 24 && agent->IsFinishedOrIdle();
    agent.Reset();
    if (bDone)
        m_pDownloadAgents->RemoveAgent(iAgentID, kAgentComplete);
}

// The route must not be empty, since its front is read at once; both callers test this. Failures
// are logged for file blocks only, while an end notice that cannot be forwarded is dropped
// silently. In both cases bRelease stays true.
void CMessagingProtocolManagement::ForwardAlongRoute(SBinaryPacketFields* pPacket, bool& bRelease)
{
    const bool bBlock = pPacket->m_bptPacketType == 15;
    const int32_t iMonitorID = static_cast<int32_t>(pPacket->m_route.front());
    CStickyPtr<CMonitorChannel> monitor;
    if (!m_pMonitors || m_pMonitors->FindMonitorChannel(iMonitorID, monitor) == nullptr) {
        if (bBlock) {
            CXMLLogMessage message(L"Failed to find monitor channel for device file block");
            message.AddIntParameter(L"Monitor-ID", iMonitorID);
            LogMedia(LOG_LEVEL_WARNING, message);
        }
        return;
    }
    // This hop's id comes off before the rebuild: [3, 7] goes to monitor 3 as [7]. When no id is
    // left, the receiver takes the packet as its own.
    pPacket->m_route.erase(pPacket->m_route.begin());
    if (!RebuildPacketFromFields(pPacket)) {
        if (bBlock) {
            CXMLLogMessage message(L"Failed to create packet for device file block!");
            LogMedia(LOG_LEVEL_ERROR, message);
        }
        return;
    }
    // The transport state is set before the packet is handed over, as it is no longer this
    // method's afterwards.
    pPacket->m_bInTransport = true;
    pPacket->m_iPendingTransports.store(1);
    MarkSendOnce(pPacket);
    bRelease = false;
    SendDevicePacketToMonitor(monitor.Get(), pPacket);
}

void CMessagingProtocolManagement::UpdateBatteryRecord(int32_t iDeviceID, const SMeasurements& battery)
{
    CStickyPtr<CCaptureDeviceChannel> channel;
    if (FindDevice(iDeviceID, channel) == nullptr)
        return;
    // Partial power changes only when its flag is set, but the charging state is written each
    // time. Flags 0x0C store the power and set charging; 0x18 counts as full because that bit is
    // tested first; 0 means not charging.
    channel->UpdateRecords([&](CCaptureDeviceConfiguration&, CCaptureDeviceStatus&, CCaptureDeviceRules&,
                               CCaptureDeviceStatusExtension& extension, CGeoFencesList&) {
        if ((battery.dwFlags & kBatteryPartialPower) != 0)
            extension.SetPartialPower(battery.dMeasurement2);
        if ((battery.dwFlags & kBatteryFull) != 0)
            extension.SetChargingState(ChargingStateFull);
        else if ((battery.dwFlags & kBatteryCharging) != 0)
            extension.SetChargingState(ChargingStateCharging);
        else
            extension.SetChargingState(ChargingStateNotCharging);
    });
}

// Tells whether the rates may go on to the monitors. An unknown device gives false.
bool CMessagingProtocolManagement::AcceptVideoRates(const SBinaryPacketFields& packet)
{
    CStickyPtr<CCaptureDeviceChannel> channel;
    if (FindDevice(static_cast<int32_t>(packet.m_dwDeviceID), channel) == nullptr)
        return false;
    return channel->UpdateRecords([&](CCaptureDeviceConfiguration&, CCaptureDeviceStatus& status,
                                      CCaptureDeviceRules&, CCaptureDeviceStatusExtension&,
                                      CGeoFencesList&) { return status.ApplyChannelRatesPacket(packet); });
}

// Sends a device packet one step along its route. The last id is the number of a local handler,
// the ids before it are monitor channels: [3, 2] goes to channel 3 as [2], and where [2] arrives,
// the second local handler gets it.
bool CMessagingProtocolManagement::SendDevicePacketToMonitors(SBinaryPacketFields* pPacket, bool& bRelease)
{
    CTraceScope trace("MPM::SDPTM1");
    if (pPacket->m_route.empty()) {
        CXMLLogMessage message(L"Empty monitors list for device binary packet.");
        LogMedia(LOG_LEVEL_WARNING, message);
        return false;
    }
    const uint32_t dwFirst = pPacket->m_route.front();
    pPacket->m_route.erase(pPacket->m_route.begin());
    if (pPacket->m_route.empty()) {
        // The 1-based index of a local monitor handler; the packet returns
        // to the pool afterwards.
        if (m_pMonitorHandlers) {
            const CMonitorHandlersVector::Snapshot handlers = m_pMonitorHandlers->GetSnapshot();
            // Handler numbers start at 1, so number 2 reads element 1. A number of 0 or past the
            // end reaches no handler, yet the packet still counts as dealt with and true is
            // returned.
            if (handlers && dwFirst >= 1 && dwFirst <= handlers->size())
                (*handlers)[dwFirst - 1]->HandleBinaryPacket(*pPacket);
        }
        return true;
    }
    CStickyPtr<CMonitorChannel> monitor;
    if (!m_pMonitors || m_pMonitors->FindMonitorChannel(static_cast<int32_t>(dwFirst), monitor) == nullptr) {
        CXMLLogMessage message(L"Failed to find monitor channel for device binary packet to monitor.");
        message.AddIntParameter(L"Type", pPacket->m_bptPacketType);
        message.AddInt64Parameter(L"Monitor-ID", dwFirst);
        LogMedia(LOG_LEVEL_WARNING, message);
        return false;
    }
    // The header still holds the old route, so it is written anew without the id just taken off.
    if (!RebuildPacketFromFields(pPacket)) {
        CXMLLogMessage message(L"Failed to create device packet for monitor.");
        message.AddIntParameter(L"Type", pPacket->m_bptPacketType);
        LogMedia(LOG_LEVEL_WARNING, message);
        return false;
    }
    pPacket->m_bInTransport = true;
    pPacket->m_iPendingTransports.store(1);
    MarkSendOnce(pPacket);
    // From here the packet is not the caller's, even when the send below returns false.
    bRelease = false;
    return SendDevicePacketToMonitor(monitor.Get(), pPacket);
}
