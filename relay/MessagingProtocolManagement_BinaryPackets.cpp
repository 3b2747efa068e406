// The binary packets of an established link, by type: each is checked for
// where it may come from, then handled, handed on or dropped.
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/MediaPacket.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "messaging/MessagingConnectionContext.h"
#include "messaging/MonitorChannel.h"
#include "net/packets/BinaryPacketFields.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/device/CaptureDeviceStatusExtension.h"
#include "relay/MessagingProtocolManagement.h"
#include "streams/CaptureDeviceChannel.h"
#include "streams/MonitorHandler.h"

namespace {

// Device permissions of the device information packets.
enum : int {
    // These numbers travel as iPermission through SendToPermittedMonitors and choose which remote
    // monitors get the packet; handlers inside this program are visited whatever the number is.
    // kPermissionViewSignal serves packet types 20 and 36, and kPermissionViewLocation serves 27
    // and 43.
    kPermissionWatchVideo = 1,
    kPermissionViewLocation = 23,
    kPermissionViewSignal = 24,
    kPermissionViewBattery = 26,
    kPermissionViewTimeAlive = 27,
    kPermissionViewMotion = 30,
};

// Types 21, 50 and 64 must carry this bit in m_dwFlags; without it they go back to the pool
// instead of to the device.
constexpr uint32_t kTowardsDeviceFlag = 0x20;
// The battery bits are separate, so one packet can report several things: dwFlags of 0x14 stores
// the partial power and also sets the full state.
constexpr uint32_t kBatteryPartialPower = 0x04;
constexpr uint32_t kBatteryCharging = 0x08;
constexpr uint32_t kBatteryFull = 0x10;

// The device's records change one writer at a time.
std::mutex g_deviceRecordsMutex;

// The status is changed under the packet's lock, so code that holds this lock does not see it
// change here halfway through its own work.
void MarkSendOnce(SBinaryPacketFields* pPacket)
{
    CMutualExclusionLock lock(pPacket->m_lock, kInfiniteWait);
    pPacket->m_iPoolStatus.store(BPS_SEND_ONCE);
}

// Builds the packet's bytes again from its fields. A payload that lies in
// the packet's own storage is copied out first: the new header may be
// longer than the old one and would overwrite it.
bool RebuildFromFields(SBinaryPacketFields* pPacket)
{
    // The copy has to live until the function ends, because m_pPayloadPtr points into it while
    // CreatePacketFromInfo runs.
    std::vector<uint8_t> payload;
    const uint8_t* pStorage = static_cast<const uint8_t*>(pPacket->m_block.GetData());
    const int iStorage = pPacket->m_block.GetSize();
    // Only a payload that starts inside the block is copied. In a block of 100 bytes that means
    // offsets 0 to 99; a payload kept elsewhere cannot be overwritten by the new header and stays
    // where it is.
    if (pPacket->m_pPayloadPtr != nullptr && pPacket->m_iPayloadLength > 0 && pStorage != nullptr &&
        pPacket->m_pPayloadPtr >= pStorage && pPacket->m_pPayloadPtr < pStorage + iStorage) {
        payload.assign(pPacket->m_pPayloadPtr, pPacket->m_pPayloadPtr + pPacket->m_iPayloadLength);
        pPacket->m_pPayloadPtr = payload.data();
    }
    pPacket->m_bPayloadInline = true;
    const bool bBuilt = pPacket->CreatePacketFromInfo();
    // The vector dies on return, so the packet must not keep a pointer into it. After a successful
    // build the pointer moves to the bytes behind the new header; after a failed one it becomes
    // null.
    if (pPacket->m_pPayloadPtr == payload.data())
        pPacket->m_pPayloadPtr = bBuilt ? pPacket->m_pBuffer + pPacket->GetHeaderSize() : nullptr;
    return bBuilt;
}

}  // namespace

// Guards the packets that speak for a device: the link must be one of those the device's own
// channel lists, so a link cannot report for a device that is connected over another one. Local
// devices are refused, since their data does not come in over a link. FindDevice has to stand
// before the last test, because it fills the channel which that test uses.
bool CMessagingProtocolManagement::ComesFromDeviceConnection(CMessagingConnectionContext* pContext,
                                                             uint32_t dwDeviceID)
{
    const int32_t iDeviceID = static_cast<int32_t>(dwDeviceID);
    CStickyPtr<CCaptureDeviceChannel> channel;
    return pContext != nullptr && !IsLocalDevice(iDeviceID) && FindDevice(iDeviceID, channel) != nullptr &&
           channel->FindConnection(pContext);
}

void CMessagingProtocolManagement::ForEachMonitorHandler(const std::function<void(IMonitorHandler*)>& visit)
{
    if (!m_pMonitorHandlers)
        return;
    // The list is fetched once and the loop stays on that snapshot. It can be null, which is
    // tested apart from the collection itself.
    const CMonitorHandlersVector::Snapshot handlers = m_pMonitorHandlers->GetSnapshot();
    if (handlers)
        for (IMonitorHandler* pHandler : *handlers)
            visit(pHandler);
}

// Takes over the packet in both outcomes: it is either passed to the distribution or given back
// right here. The caller must therefore have cleared its release flag before the call, or a failed
// detach would return the packet twice.
bool CMessagingProtocolManagement::SendToPermittedMonitors(uint32_t dwDeviceID, SBinaryPacketFields* pPacket,
                                                           int iPermission)
{
    // The packet outlives the link's buffer while the monitors send it.
    if (!pPacket->DetachBuffer()) {
        pPacket->GiveBack();
        return false;
    }
    DistributeDevicePacketToRemoteMonitors(pPacket, static_cast<int32_t>(dwDeviceID), iPermission);
    return true;
}

void CMessagingProtocolManagement::ProcessContextPacket(CMessagingConnectionContext* pContext,
                                                        SBinaryPacketFields* pPacket, bool& bRelease)
{
    ProcessContextPacketByType(pContext, pPacket, bRelease);
}

// The result says only whether the type is a known one; a packet that is refused or cannot be
// parsed also gives true. What happens to the packet is told by bRelease: it starts as true,
// meaning the caller still has to give the packet back, and a branch clears it once the packet is
// passed on to code that completes it.
bool CMessagingProtocolManagement::ProcessContextPacketByType(CMessagingConnectionContext* pContext,
                                                              SBinaryPacketFields* pPacket, bool& bRelease)
{
    CTraceScope trace("MPM::ProcCtxPack");
    bRelease = true;
    if (pPacket == nullptr)
        return false;
    const int iType = pPacket->m_bptPacketType;
    const uint32_t dwDevice = pPacket->m_dwDeviceID;
    const int32_t iDevice = static_cast<int32_t>(dwDevice);
    // A device information packet: status 3, the local handlers, then the
    // permitted remote monitors.
    auto distribute = [&](int iPermission, const std::function<void(IMonitorHandler*)>& visit) {
        // A refusal leaves bRelease true, so the packet simply goes back to the caller.
        if (!ComesFromDeviceConnection(pContext, dwDevice))
            return;
        MarkSendOnce(pPacket);
        // Cleared before anything is sent, since SendToPermittedMonitors gives the packet back
        // itself when it fails. The local handlers come before the sending for a similar reason:
        // some of them read the packet, which is no longer this function's once it is handed on.
        bRelease = false;
        if (visit)
            ForEachMonitorHandler(visit);
        SendToPermittedMonitors(dwDevice, pPacket, iPermission);
    };
    switch (iType) {
    case 1: case 2: case 39: case 42: case 52: case 63:
        // bRelease goes along by reference, so the media handler decides for itself whether it
        // keeps the packet.
        HandleBinaryMediaPacket(pContext, pPacket, bRelease);
        return true;
    // Accepted without any action; returning true keeps these types from being reported as
    // unknown.
    case 4: case 5: case 8: case 9:
        return true;
    case 20: {
        const uint8_t bySignal = pPacket->m_bySmall[1];
        distribute(kPermissionViewSignal, [&](IMonitorHandler* p) { p->HandleSignalStrength(iDevice, bySignal); });
        return true;
    }
    case 27: {
        const int32_t iState = static_cast<int32_t>(pPacket->m_dwDeviceValue);
        distribute(kPermissionViewLocation, [&](IMonitorHandler* p) { p->HandleGPSStatus(iDevice, iState); });
        return true;
    }
    case 28: {
        SMeasurements battery;
        // The origin is tested here although distribute tests it again: the battery record is
        // changed before distribute runs, and a link that does not carry the device must not reach
        // it.
        if (!pPacket->GetMeasurements(battery) || !ComesFromDeviceConnection(pContext, dwDevice))
            return true;
        UpdateBatteryRecord(iDevice, battery);
        distribute(kPermissionViewBattery, [&](IMonitorHandler* p) { p->HandleBatteryStatus(battery); });
        return true;
    }
    case 31: {
        const int32_t iAlive = static_cast<int32_t>(pPacket->m_dwDeviceValue2);
        distribute(kPermissionViewTimeAlive, [&](IMonitorHandler* p) { p->HandleDeviceActiveTime(iDevice, iAlive); });
        return true;
    }
    case 34:
        // The origin test comes first because AcceptVideoRates writes to the device's status. It
        // also answers false when nothing changed, so repeated reports of the same rates do not
        // reach the monitors.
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
        // The two 16-bit values are laid side by side so that one copy fills bytes 4 to 7, right
        // behind the device number in bytes 0 to 3.
        const uint16_t awValues[2] = {pPacket->m_wValue1, pPacket->m_wValue2};
        std::memcpy(record.abData, &dwDevice, sizeof dwDevice);
        std::memcpy(record.abData + 4, awValues, sizeof awValues);
        record.abData[12] = 1;
        distribute(kPermissionViewMotion, [&](IMonitorHandler* p) { p->HandleVideoChannelSettings(record); });
        return true;
    }
    case 21: case 50: case 64: {
        SMediaPacket record;
        // The cheap flag test comes first, then the rights of the link. The record is read only
        // after DetachBuffer, so it is taken from the packet as it will be sent, not from the
        // link's buffer. If one of the steps fails, bRelease is still true and the packet goes
        // back unsent.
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
        // The request packet itself becomes the answer: its type changes to 26, its bytes are
        // rebuilt and it returns over the same link. The token field is left alone, so the other
        // end can match it in its own type 26 branch through HandlePong.
        if (pContext != nullptr && pContext->HandlePingRequest(pPacket->m_dwToken)) {
            pPacket->m_bptPacketType = 26;
            if (!RebuildFromFields(pPacket))
                return true;
            MarkSendOnce(pPacket);
            // One link sends the answer, so one transport is pending. The count must be set before
            // the send, because the packet is also its own completion handler and may be completed
            // during the call.
            pPacket->m_iPendingTransports.store(1);
            bRelease = false;
            pContext->SendPacketWithHandler(pPacket, pPacket);
        }
        return true;
    case 26:
        if (pContext != nullptr)
            pContext->HandlePong(pPacket->m_dwToken);
        return true;
    case 41:
        // The passive level is enough here, while types 21, 50, 64 and 65 need the active one.
        if (!IsDeviceAccessAllowed(iDevice, pContext, AccessLevelPassive) || pContext == nullptr)
            return true;
        ScheduleResend(pContext, pPacket, bRelease);
        return true;
    case 65: {
        CStickyPtr<IMonitorChannel> monitor;
        if (pContext == nullptr || !IsDeviceAccessAllowed(iDevice, pContext, AccessLevelActive) ||
            pContext->GetMonitorChannel(monitor) == nullptr)
            return true;
        // The monitor's id goes to the front, which is the end SendDevicePacketToMonitors takes
        // entries from. A route of {5} arriving from monitor 12 goes on as {12, 5}, and the bytes
        // must be rebuilt to carry it.
        pPacket->m_route.insert(pPacket->m_route.begin(), static_cast<uint32_t>(monitor->GetMonitorId()));
        if (!RebuildFromFields(pPacket))
            return true;
        bRelease = false;
        // The callee owns it whatever it answers, and completes it on failure.
        SendPacketToDevice(pPacket);
        return true;
    }
    case 66:
        // The result is not needed: whether or not a handler was found, the packet goes back to
        // the caller.
        if (ComesFromDeviceConnection(pContext, dwDevice))
            SendDevicePacketToMonitors(pPacket, bRelease);
        return true;
    case 6: case 7: case 38: case 11: case 14: case 15: case 19: case 22: case 23: case 24: case 29: case 32:
    case 33: case 35: case 37: case 55:
        // Claimed; their handling joins with playback, file transfer and
        // the locations distribution.
        return true;
    default:
        return false;
    }
}

void CMessagingProtocolManagement::UpdateBatteryRecord(int32_t iDeviceID, const SMeasurements& battery)
{
    CStickyPtr<CCaptureDeviceChannel> channel;
    if (FindDevice(iDeviceID, channel) == nullptr)
        return;
    std::lock_guard<std::mutex> guard(g_deviceRecordsMutex);
    // The extension is both fetched and changed under the records lock, so two battery packets
    // cannot mix their values.
    CCaptureDeviceStatusExtension* pExtension = channel->GetStatusExtension();
    if ((battery.dwFlags & kBatteryPartialPower) != 0)
        pExtension->SetPartialPower(battery.dMeasurement2);
    // Full wins over charging, so flags of 0x18 store the full state. With neither bit set the
    // state becomes not charging; it is not left as it was.
    if ((battery.dwFlags & kBatteryFull) != 0)
        pExtension->SetChargingState(ChargingStateFull);
    else if ((battery.dwFlags & kBatteryCharging) != 0)
        pExtension->SetChargingState(ChargingStateCharging);
    else
        pExtension->SetChargingState(ChargingStateNotCharging);
}

// Stores the reported rates and answers whether this changed anything, which decides if the
// monitors hear of it. An unknown device, channel or encoder gives false and changes nothing.
bool CMessagingProtocolManagement::AcceptVideoRates(const SBinaryPacketFields& packet)
{
    CStickyPtr<CCaptureDeviceChannel> channel;
    if (FindDevice(static_cast<int32_t>(packet.m_dwDeviceID), channel) == nullptr)
        return false;
    std::lock_guard<std::mutex> guard(g_deviceRecordsMutex);
    CCaptureDeviceStatus* pStatus = channel->GetStatus();
    const uint32_t dwChannel = packet.m_dwChannelIndex;
    // The index comes from the packet and is checked before use: with two channels, 0 and 1 pass
    // and 2 is refused.
    if (dwChannel >= pStatus->VideoChannels.size())
        return false;
    SVideoChannelStatus& video = pStatus->VideoChannels[dwChannel];
    SVideoEncoderStatus* pEncoder = nullptr;
    if (packet.m_dwValue1 == 0)
        pEncoder = &video.BroadcastEncoder;
    else if (packet.m_dwValue1 == 1)
        pEncoder = &video.RecordingEncoder;
    if (pEncoder == nullptr)
        return false;
    bool bChanged = false;
    const int32_t iFrameRate = static_cast<int32_t>(packet.m_dwValue2);
    const int32_t iBitrate = static_cast<int32_t>(packet.m_dwValue3);
    // A rate of 0 means not reported and keeps the stored one. With 25 frames and a bitrate of
    // 1000 stored, a packet with 0 and 2000 changes only the bitrate and gives true; the same
    // packet again gives false.
    if (iFrameRate != 0 && iFrameRate != pEncoder->FrameRate) {
        pEncoder->FrameRate = iFrameRate;
        bChanged = true;
    }
    if (iBitrate != 0 && iBitrate != pEncoder->Bitrate) {
        pEncoder->Bitrate = iBitrate;
        bChanged = true;
    }
    return bChanged;
}

// Takes the first entry off the route and lets the rest decide: if nothing is left, the entry
// means a handler inside this program. A route of {2} calls the handler at position 1 of the
// snapshot.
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
            // The lower bound matters because dwFirst is unsigned: 0 minus 1 would wrap to a huge
            // position. An index outside the list reaches no handler, yet the function still
            // answers true.
            if (handlers && dwFirst >= 1 && dwFirst <= handlers->size())
                (*handlers)[dwFirst - 1]->HandleBinaryPacket(*pPacket);
        }
        return true;
    }
    (void)bRelease;
    CXMLLogMessage message(L"Failed to find monitor channel for device binary packet to monitor.");
    message.AddIntParameter(L"Type", pPacket->m_bptPacketType);
    message.AddInt64Parameter(L"Monitor-ID", dwFirst);
    LogMedia(LOG_LEVEL_WARNING, message);
    return false;
}
