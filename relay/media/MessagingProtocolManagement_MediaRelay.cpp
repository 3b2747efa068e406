// Live media of a device through its media stream to the remote monitors,
// the local handlers and the guests; packets to a device; what the media
// streams ask of the relay core about their device.
#include <functional>
#include <string>
#include <vector>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/MediaPacket.h"
#include "core/io/MemBlockPtr.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/text/DateTime.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/SharedPacketFrame.h"
#include "net/packets/BinaryPacketFields.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/messages/MonitorMessage.h"
#include "recording/MediaRecorderConfiguration.h"
#include "recording/MediaRecorder.h"
#include "recording/RecordingExports.h"
#include "relay/devices/CaptureDeviceHandlersVector.h"
#include "relay/devices/CaptureDeviceHandler.h"
#include "relay/ManagementSupport.h"
#include "relay/MessagingProtocolManagement.h"
#include "relay/monitors/MonitorChannelsMap.h"
#include "streams/CaptureDeviceChannel.h"
#include "streams/MediaStream.h"
#include "streams/MediaStreamsMap.h"
#include "streams/MonitorChannel.h"
#include "streams/MonitorHandler.h"

namespace {

// Channel types told apart here, compared with iChannelType of a stream key. A type outside this
// list is not an error: it gets a packet rate of 0 and its codecs are left alone.
enum : int32_t {
    kMediaVideo = 1,
    kMediaAudio = 2,
    kMediaSerialPort = 13,
};

// Result handed to OnTransported when a packet for a device could not be built or no connection to
// the device was found.
constexpr int kNoConnectionResult = -1;

// One planned send that will not happen.
void CompleteUnsent(SBinaryPacketFields* pPacket, int iResult)
{
    // Reports zero bytes moved. Callers set the pending count to 1 first, so this single call
    // settles the packet.
    pPacket->OnTransported(pPacket->m_pBuffer, 0, iResult);
}

}  // namespace

// The level is tested here, after the caller has already built the message, so a call costs the
// formatting even when the level is off.
void CMessagingProtocolManagement::LogMedia(int iLevel, CXMLLogMessage& message)
{
    CStickyPtr<IXMLLogger> logger;
    if (IsLogLevelEnabled(GetLogger(logger), iLevel))
        message.Log(logger.Get(), iLevel);
}

// Takes one media packet from a device connection, updates the matching stream and passes the
// packet on to the remote monitors. bRelease is left untouched on the early returns, so the packet
// stays the caller's there; once it is set to false, every path below has to complete the packet
// instead.
void CMessagingProtocolManagement::HandleBinaryMediaPacket(CMessagingConnectionContext* pContext,
                                                           SBinaryPacketFields* pPacket, bool& bRelease)
{
    CTraceScope trace("MPM::HBMP");
    const int32_t iDeviceID = static_cast<int32_t>(pPacket->m_dwDeviceID);
    CStickyPtr<CCaptureDeviceChannel> channel;
    // The order matters: FindDevice fills channel before it is used, and pContext is tested before
    // the search. The sending connection must belong to the device named in the packet, so one
    // device's connection cannot deliver media under another device's ID.
    if (IsLocalDevice(iDeviceID) || FindDevice(iDeviceID, channel) == nullptr || pContext == nullptr ||
        !channel->FindConnection(pContext)) {
        CXMLLogMessage message(L"Invalid channel for media packet");
        message.AddIntParameter(L"Device ID", iDeviceID);
        LogMedia(LOG_LEVEL_WARNING, message);
        return;
    }
    SMediaPacket record;
    if (!pPacket->GetMediaPacket(record)) {
        CXMLLogMessage message(L"Invalid media packet");
        message.AddIntParameter(L"Device ID", iDeviceID);
        LogMedia(LOG_LEVEL_WARNING, message);
        return;
    }
    // Done before the stream lookup, so the device clock is checked even by packets of channels
    // that have no stream.
    channel->CheckDeviceTimestamp(static_cast<int64_t>(record.qwTimestamp), static_cast<int64_t>(GetSystemTimeMicroseconds()));
    CStickyPtr<CMediaStream> stream;
    if (!m_pMediaStreams ||
        m_pMediaStreams->GetMediaStream(
            SMediaStreamKey{iDeviceID, record.iMediaType, static_cast<int32_t>(record.dwChannelIndex)}, stream) ==
            nullptr) {
        // A device may send channels nobody asked for with every packet.
        if (m_streamlessMedia.Note(StreamLogKey(iDeviceID, record.iMediaType),
                                   static_cast<uint32_t>(record.dwChannelIndex))) {
            CXMLLogMessage message(L"No media stream for packet");
            message.AddIntParameter(L"Device ID", iDeviceID);
            message.AddIntParameter(L"Type", record.iMediaType);
            message.AddIntParameter(L"Channel", static_cast<int32_t>(record.dwChannelIndex));
            LogMedia(LOG_LEVEL_WARNING, message);
        }
        return;
    }
    // A packet that still points into the frame buffer cannot be kept or
    // sent: that buffer is reused by the next frame.
    if (!pPacket->DetachBuffer())
        return;
    // The first read may have left the record pointing into the old frame buffer. Reading it again
    // after the detach makes it point at the bytes the packet now holds; without this the stream
    // would be given memory that the next frame overwrites.
    pPacket->GetMediaPacket(record);
    bRelease = false;
    UpdateMediaStream(stream.Get(), record, pPacket, pContext);
    std::vector<SMediaStreamTarget> targets;
    stream->GetStreamTargets(targets);
    int iRemote = 0;
    // Only remote targets count, because only they send this packet over a link. With two remote,
    // one local and one guest target, iRemote is 2, and that becomes the number of completions the
    // packet waits for.
    for (const SMediaStreamTarget& target : targets)
        iRemote += target.iKind == STREAM_TARGET_REMOTE ? 1 : 0;
    // False means that nothing was sent and the pending count was not yet set, so it is still
    // right to complete the packet once below.
    if (iRemote > 0 && DistributeMediaToRemoteMonitors(record, pPacket, targets, iRemote))
        return;
    // Nobody to send to: a "Send Once" packet returns, a kept one is "Reserved".
    pPacket->m_iPendingTransports.store(1);
    CompleteUnsent(pPacket, 0);
}

// Sends one packet to every remote target without copying it per monitor. Each false return comes
// before the pending count is stored, which leaves completion to the caller. After that point the
// result is true, and each planned send is completed either by a monitor's channel or by the loop
// at the end.
bool CMessagingProtocolManagement::DistributeMediaToRemoteMonitors(const SMediaPacket& record,
                                                                   SBinaryPacketFields* pPacket,
                                                                   const std::vector<SMediaStreamTarget>& targets,
                                                                   int iMonitorTargets)
{
    CTraceScope trace("MPM::DCVNRDM");
    if (IsReleasing())
        return false;
    // A packet that already has its bytes goes out as it is; one without them is built from the
    // record first.
    if (pPacket->m_pBuffer == nullptr && !pPacket->SetMediaPacket(record))
        return false;
    if (pPacket->m_pBuffer == nullptr || pPacket->m_iPacketLength <= 0) {
        CXMLLogMessage message(L"Missing packet data");
        LogMedia(LOG_LEVEL_WARNING, message);
        return false;
    }
    // Must be stored before the first send: a channel may complete the packet while later monitors
    // are still being served, and the count has to cover those too.
    pPacket->m_iPendingTransports.store(iMonitorTargets);
    pPacket->m_bInTransport = true;
    int iReached = 0;
    // Framed once, shared by every monitor's link; the monitors are found
    // under one lock of the map.
    CSharedPacketFrame frame(pPacket);
    std::vector<int32_t> ids;
    ids.reserve(static_cast<size_t>(iMonitorTargets));
    // The cap keeps the number of sends from exceeding the pending count, even if the list holds
    // more remote targets than the caller announced.
    for (const SMediaStreamTarget& target : targets)
        if (target.iKind == STREAM_TARGET_REMOTE && static_cast<int>(ids.size()) < iMonitorTargets)
            ids.push_back(target.iIdentifier);
    std::vector<CStickyPtr<CMonitorChannel>> monitors;
    if (m_pMonitors)
        m_pMonitors->FindMonitorChannels(ids.data(), static_cast<int>(ids.size()), monitors);
    // ids and monitors are matched by index. Without a monitors map the second list stays empty,
    // so the size test sends every id to the warning below.
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i < monitors.size() && monitors[i]) {
            // The channel completes the packet once, sent or dropped.
            monitors[i]->SendDataPacketToMonitor(pPacket, &frame);
            ++iReached;
            continue;
        }
        CXMLLogMessage message(L"Missing monitor channel");
        message.AddIntParameter(L"Monitor-ID", ids[i]);
        LogMedia(LOG_LEVEL_WARNING, message);
    }
    // Makes up the completions of monitors that were not found. With 3 targets and 1 missing,
    // iReached is 2 and the loop runs once; without it the packet would wait for a third
    // completion that nobody delivers.
    for (int i = iReached; i < iMonitorTargets; ++i)
        pPacket->OnTransported(pPacket->m_pBuffer, pPacket->m_iPacketLength, 0);
    return true;
}

// Serves the guest and local targets of a stream from the record alone; remote targets are ignored
// because they get the packet itself. A null target list leaves both flags false, so nothing is
// delivered.
void CMessagingProtocolManagement::DistributeStreamMedia(CMediaStream* pStream, const SMediaPacket& record,
                                                         const SMediaStreamTarget* pTargets, int iTargetCount)
{
    CTraceScope trace("MPM::DSRDM");
    bool bLocal = false;
    bool bGuest = false;
    for (int i = 0; i < iTargetCount && pTargets != nullptr; ++i) {
        bLocal = bLocal || pTargets[i].iKind == STREAM_TARGET_LOCAL;
        bGuest = bGuest || pTargets[i].iKind == STREAM_TARGET_GUEST;
    }
    if (bGuest)
        DistributeGuestDeviceMedia(record, pStream, pTargets, iTargetCount);
    if (!bLocal || !m_pMonitorHandlers)
        return;
    // One local target is enough for every handler in the snapshot to get the record; target
    // identifiers are not looked at. The loop runs over the list as it was when the snapshot was
    // taken.
    const CMonitorHandlersVector::Snapshot handlers = m_pMonitorHandlers->GetSnapshot();
    if (handlers)
        for (IMonitorHandler* pHandler : *handlers)
            pHandler->HandleMediaPacket(record);
}

bool CMessagingProtocolManagement::SendDevicePacketToMonitor(CMonitorChannel* pMonitor, SBinaryPacketFields* pPacket)
{
    CTraceScope trace("MPM::SDPTM2");
    // A monitor that cannot take it now loses it (-799); the others go on.
    const bool bTaken = pMonitor->SendDataPacketToMonitor(pPacket);
    // A refused packet is also reported to the local devices, if there are any. It is not
    // completed here, since the channel does that for dropped packets too.
    if (!bTaken && m_pLocalDevices)
        m_pLocalDevices->HandlePacketSendFailure();
    return bTaken;
}

// Routes playback data one hop further. For the route {7, 3}, monitor 7 is looked up and build
// must make a packet with the route {3}; at the next hop a single id is left, so 3 is taken as the
// local handler index. Both callbacks run before this method returns, so they may capture the
// caller's locals by reference.
bool CMessagingProtocolManagement::SendPlaybackToNextHop(const std::vector<uint32_t>& route,
                                                         SBinaryPacketFields* pPacket, bool& bRelease,
                                                         const std::function<bool(int32_t)>& deliverLocally,
                                                         const std::function<bool(CMonitorChannel*)>& build)
{
    // The caller keeps the packet unless it is really handed to a monitor. An empty route, a local
    // delivery, an unknown monitor and a failed build all return with this still true.
    bRelease = true;
    if (route.empty() || pPacket == nullptr)
        return false;
    // The last id names a local handler by its 1-based index; the packet
    // returns to the pool afterwards.
    if (route.size() == 1)
        return deliverLocally(static_cast<int32_t>(route.front()));
    CStickyPtr<CMonitorChannel> monitor;
    if (!m_pMonitors || m_pMonitors->FindMonitorChannel(static_cast<int32_t>(route.front()), monitor) == nullptr ||
        !build(monitor.Get()))
        return false;
    // The transport state is set only after build has succeeded, so a failed build leaves nothing
    // to undo. It has to be complete before the send, which may finish the packet at once.
    pPacket->m_bInTransport = true;
    pPacket->m_iPendingTransports.store(1);
    {
        CMutualExclusionLock lock(pPacket->m_lock, kInfiniteWait);
        pPacket->m_iPoolStatus.store(BPS_SEND_ONCE);
    }
    // Cleared whatever the send answers, because the channel completes the packet even when it
    // drops it. The result is therefore true for a dropped packet as well; it says that the packet
    // was handed over, not that it arrived.
    bRelease = false;
    SendDevicePacketToMonitor(monitor.Get(), pPacket);
    return true;
}

bool CMessagingProtocolManagement::SendPlaybackPacket(const SPlaybackPacket& record, SBinaryPacketFields* pPacket,
                                                      bool& bRelease)
{
    CTraceScope trace("MPM::SPP");
    auto deliver = [&](int32_t iIndex) {
        return m_pMonitorHandlers && m_pMonitorHandlers->SendPlaybackPacket(record, iIndex);
    };
    // Rebuilds the packet for the next monitor with the first route id removed. It works on a copy
    // of the record, so the caller's route and payload pointer stay as they were.
    auto build = [&](CMonitorChannel* pMonitor) {
        CStickyPtr<CMessagingConnectionContext> connection;
        if (pMonitor->GetConnectionContext(connection) == nullptr)
            return false;
        SPlaybackPacket next = record;
        next.route.erase(next.route.begin());
        // The payload may lie in the storage the new bytes are built in.
        std::vector<uint8_t> payload;
        const uint8_t* pStorage = static_cast<const uint8_t*>(pPacket->m_block.GetData());
        const uint8_t* pPayload = next.media.pPayload;
        // Some connections take playback packets without the media payload. For those, both the
        // pointer and the length are cleared, and no copy is needed.
        if ((connection->GetPropertyBits() & CMessagingConnectionContext::kPropertyPlaybackWithoutPayload) != 0) {
            next.media.pPayload = nullptr;
            next.media.iPayloadLength = 0;
        } else if (pPayload != nullptr && pStorage != nullptr && pPayload >= pStorage &&
                   pPayload < pStorage + pPacket->m_block.GetSize()) {
            // The vector is declared outside this branch because next.media.pPayload points into
            // it until SetPlaybackPacket has run. A payload that lies outside the packet's block
            // is used in place, uncopied.
            payload.assign(pPayload, pPayload + next.media.iPayloadLength);
            next.media.pPayload = payload.data();
        }
        pPacket->m_bPayloadInline = true;
        if (!pPacket->SetPlaybackPacket(next))
            return false;
        // The build may have moved the bytes, so the payload pointer is set again to just behind
        // the header, or to null when there is no payload.
        pPacket->m_pPayloadPtr = pPacket->m_iPayloadLength > 0 ? pPacket->m_pBuffer + pPacket->GetHeaderSize() : nullptr;
        return true;
    };
    return SendPlaybackToNextHop(record.route, pPacket, bRelease, deliver, build);
}

bool CMessagingProtocolManagement::SendPlaybackStatus(const SPlaybackStatus& status, SBinaryPacketFields* pPacket,
                                                      bool& bRelease)
{
    CTraceScope trace("MPM::SPL");
    auto deliver = [&](int32_t iIndex) {
        return m_pMonitorHandlers && m_pMonitorHandlers->SendPlaybackStatus(status, iIndex);
    };
    // A status has no payload to protect, so dropping the first route id and building the packet
    // is enough. The monitor is not needed for that.
    auto build = [&](CMonitorChannel*) {
        SPlaybackStatus next = status;
        next.route.erase(next.route.begin());
        return pPacket->SetPlaybackStatusPacket(next);
    };
    return SendPlaybackToNextHop(status.route, pPacket, bRelease, deliver, build);
}

// Exports a recorded section into a monitor message and distributes it. Without a recording
// configuration, or when the export fails, it returns false and no message goes out.
bool CMessagingProtocolManagement::CloneMediaSection(const SCaptureDeviceCommand& command,
                                                     CMessagingConnectionContext*)
{
    CTraceScope trace("MPM::ExMedSec");
    CMediaRecorderConfiguration* pConfiguration = GetRecordingConfiguration();
    if (pConfiguration == nullptr)
        return false;
    SMonitorMessage message;
    if (!CMediaRecorder::ExportMediaSection(command, *pConfiguration, message))
        return false;
    DistributeMonitorMessage(message, 4);
    return true;
}

// Takes over any packet that is not null. False means a null packet or one that could not be
// built; a device without a connection still gives true, with the packet completed as -1. A caller
// must not read true as delivered.
bool CMessagingProtocolManagement::SendPacketToDevice(SBinaryPacketFields* pPacket)
{
    CTraceScope trace("MPM::SPTD");
    if (pPacket == nullptr)
        return false;
    {
        CMutualExclusionLock lock(pPacket->m_lock, kInfiniteWait);
        pPacket->m_iPoolStatus.store(BPS_SEND_ONCE);
    }
    // Set before the build is tried, so that a failed build can already be completed like a send
    // that did not happen.
    pPacket->m_iPendingTransports.store(1);
    if (pPacket->m_pBuffer == nullptr && !pPacket->CreatePacketFromInfo()) {
        // Ours whatever the answer: completed here, so the caller keeps its hands off.
        CompleteUnsent(pPacket, kNoConnectionResult);
        return false;
    }
    CStickyPtr<CCaptureDeviceChannel> channel;
    CStickyPtr<CMessagingConnectionContext> connection;
    if (FindDevice(static_cast<int32_t>(pPacket->m_dwDeviceID), channel) != nullptr &&
        channel->GetLeastLoadedConnection(connection) != nullptr) {
        pPacket->m_bInTransport = true;
        // The connection completes the packet whether it takes it or not.
        connection->SendPacketWithHandler(pPacket, pPacket);
        return true;
    }
    CompleteUnsent(pPacket, kNoConnectionResult);
    return true;
}

// Sends a record to a device, whether it is served by this process or reached over a connection. A
// packet that is not null is used up on every path: given back if the build fails, completed for a
// local device, or passed to SendPacketToDevice.
bool CMessagingProtocolManagement::SendDataToDevice(const SMediaPacket& record, SBinaryPacketFields* pPacket)
{
    if (pPacket == nullptr)
        return false;
    if (!pPacket->SetMediaPacket(record)) {
        pPacket->GiveBack();
        return false;
    }
    CStickyHolder<ICaptureDeviceHandler> local(FindLocalDevice(static_cast<int32_t>(record.dwDeviceID)));
    if (!local)
        return SendPacketToDevice(pPacket);
    // A device served here takes the record itself; the packet is done.
    {
        CMutualExclusionLock lock(pPacket->m_lock, kInfiniteWait);
        pPacket->m_iPoolStatus.store(BPS_SEND_ONCE);
    }
    pPacket->m_iPendingTransports.store(1);
    local->HandleMediaPacket(record);
    pPacket->OnTransported(pPacket->m_pBuffer, pPacket->m_iPacketLength, 0);
    return true;
}

// Estimates packets from the channel's reported settings, not from traffic. An unknown device or
// channel type gives 0.
int CMessagingProtocolManagement::EstimatePacketRate(const SMediaStreamKey& key)
{
    CTraceScope trace("MPM::EPR");
    CCaptureDeviceStatus status;
    if (!GetDeviceStatus(key.iDeviceID, status))
        return 0;
    const int32_t i = key.iChannelIndex;
    switch (key.iChannelType) {
    case kMediaVideo:
        // Adds the frame rate to the bitrate divided by 8192. At 25 frames and a bitrate of
        // 1048576 that is 25 + 128 = 153.
        return status.GetVideoChannelFrameRate(i, 0) + (status.GetVideoChannelBitrate(i, 0) >> 13);
    case kMediaAudio:
        // Counts 1024 samples to a packet and rounds down: 48000 >> 10 is 46.
        return status.GetAudioChannelSampleRate(i) >> 10;
    case kMediaSerialPort: {
        const int32_t iMaxPacket = status.MaxPacketSize;
        // Also keeps the division below from dividing by zero.
        if (iMaxPacket < 1)
            return 10;
        // Baud rate divided by the bits of a full packet, with 10 as the lowest answer. For
        // packets of 1024 bytes, 115200 baud gives 14, while 9600 gives 1 and is raised to 10. The
        // 64-bit factor keeps the product from overflowing with large packet sizes.
        const int64_t llRate = static_cast<int64_t>(status.GetSerialPortBaudRate(i)) / (8LL * iMaxPacket);
        return llRate < 10 ? 10 : static_cast<int>(llRate);
    }
    default:
        return 0;
    }
}

// Writes the codecs only for a video or audio channel of a device with a known status. Otherwise
// both outputs keep their old values, so the caller must set them beforehand.
void CMessagingProtocolManagement::GetChannelCodec(const SMediaStreamKey& key, int& iCodec0, int& iCodec1)
{
    CTraceScope trace("MPM::GtCdc");
    if (key.iChannelType != kMediaVideo && key.iChannelType != kMediaAudio)
        return;
    CCaptureDeviceStatus status;
    if (!GetDeviceStatus(key.iDeviceID, status))
        return;
    if (key.iChannelType == kMediaVideo) {
        iCodec0 = status.GetVideoChannelCodec(key.iChannelIndex, 0);
        iCodec1 = status.GetVideoChannelCodec(key.iChannelIndex, 1);
    } else {
        // An audio channel has one codec here, so both outputs get it; video reads one for each of
        // the streams 0 and 1.
        iCodec0 = iCodec1 = status.GetAudioChannelCodec(key.iChannelIndex);
    }
}

// True only if the device has a channel and that channel has at least one connection; a known
// device that is not connected gives false.
bool CMessagingProtocolManagement::GetDeviceChannelFlag(int32_t iDeviceID)
{
    CTraceScope trace("MPM::GNDC");
    CStickyPtr<CCaptureDeviceChannel> channel;
    return FindDevice(iDeviceID, channel) != nullptr && channel->HasConnections();
}

// Each reason has its own running total. The additions are atomic one by one, not as a group, so a
// reader may see some of them before the others.
void CMessagingProtocolManagement::AddSkippedPacketsStatistics(int iGap, int iLongDelay, int iLongQueue,
                                                               int iManyPackets)
{
    m_allSkippedGaps.fetch_add(iGap);
    m_allSkippedLongDelay.fetch_add(iLongDelay);
    m_allSkippedLongQueue.fetch_add(iLongQueue);
    m_allSkippedManyPackets.fetch_add(iManyPackets);
}

// Returns the header length and logs only changes, with bReported as the caller's memory between
// calls. Starting from true, the lengths 0, 0, 40 log "Missing" once, then nothing, then "Found",
// and the flag is true again. The caller has to keep one flag per stream and header for this to
// work.
int CMessagingProtocolManagement::GetGuestCodecHeader(const SMediaStreamKey& key, int iHeader, CMemBlockPtr& header,
                                                      bool& bReported)
{
    const int iLength = m_pMediaStreams ? m_pMediaStreams->GetStreamCodecHeader(key, iHeader, header) : 0;
    CStickyPtr<IXMLLogger> logger;
    // With warnings switched off the flag is not touched either, so a change is still logged if it
    // persists once they are switched on.
    if (!IsLogLevelEnabled(GetLogger(logger), LOG_LEVEL_WARNING))
        return iLength;
    if (iLength < 1 && bReported) {
        CCaptureDeviceStatus status;
        // A failed lookup does not stop the report. "Channel enabled" is then read from a status
        // that was not filled, so read it together with "Has Status".
        const bool bHasStatus = GetDeviceStatus(key.iDeviceID, status);
        CXMLLogMessage message(L"Missing requested MP4 stream header");
        message.AddIntParameter(L"Device", key.iDeviceID);
        message.AddIntParameter(L"Channel-Type", key.iChannelType);
        message.AddIntParameter(L"Channel-Index", key.iChannelIndex);
        message.AddIntParameter(L"Stream-Dest", iHeader);
        message.AddBoolParameter(L"Has Status", bHasStatus);
        if (key.iChannelType == kMediaVideo)
            message.AddBoolParameter(L"Channel enabled", status.IsVideoChannelEnabled(key.iChannelIndex));
        else if (key.iChannelType == kMediaAudio)
            message.AddBoolParameter(L"Channel enabled", status.IsAudioChannelEnabled(key.iChannelIndex));
        message.Log(logger.Get(), LOG_LEVEL_WARNING);
        bReported = false;
    } else if (iLength >= 1 && !bReported) {
        CXMLLogMessage message(L"Found missing requested MP4 stream header");
        message.AddIntParameter(L"Device", key.iDeviceID);
        message.AddIntParameter(L"Channel-Type", key.iChannelType);
        message.AddIntParameter(L"Channel-Index", key.iChannelIndex);
        message.AddIntParameter(L"Stream-Dest", iHeader);
        message.Log(logger.Get(), LOG_LEVEL_WARNING);
        bReported = true;
    }
    return iLength;
}

// The four totals are loaded one after another, so they may come from slightly different moments
// while packets are being skipped.
void CMessagingProtocolManagement::GetSkippedPacketsStatistics(int64_t& llGaps, int64_t& llLongDelay,
                                                               int64_t& llLongQueue, int64_t& llManyPackets) const
{
    llGaps = m_allSkippedGaps.load();
    llLongDelay = m_allSkippedLongDelay.load();
    llLongQueue = m_allSkippedLongQueue.load();
    llManyPackets = m_allSkippedManyPackets.load();
}
