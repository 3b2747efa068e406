// Guest media output, the part every format shares: the packet prepared
// once, the walk over the stream's guests, the header step, the guest's
// clock, and the blocks into the pending and send buffers.
#include "relay/guests/GuestOutput.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/MediaPacket.h"
#include "core/io/MemBlockPtr.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/text/ByteOrder.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/xml/SharedEnumerations.h"
#include "relay/guests/GuestMonitorChannelsMap.h"
#include "relay/MessagingProtocolManagement.h"
#include "streams/CaptureDeviceChannel.h"
#include "streams/GuestMonitorChannel.h"
#include "streams/MediaStream.h"

namespace {

constexpr int kVideoPayloadOffset = 4;  // the start code
constexpr int kAudioPayloadOffset = 7;  // the ADTS header
constexpr int kErrorsBeforeEmptying = 3;
// The least step of a guest's clock over a device's absence (microseconds).
constexpr int64_t kMinimumResumeStep = 1000;
constexpr uint64_t kLatestPacketTime = uint64_t{1} << 62;

// The table of guest formats; an unknown format finds no row.
const SGuestFormatRow kGuestFormats[] = {
    {GUEST_FORMAT_RTMP, true, &SendRtmpGuestHeaders, &WriteRtmpRawGuestMedia},
    {GUEST_FORMAT_RTMP_FLV, true, &SendRtmpGuestHeaders, &WriteRtmpFlvGuestMedia},
    {GUEST_FORMAT_HTTP_FLV, true, &SendHttpFlvGuestHeaders, &WriteHttpFlvGuestMedia},
    // RTP is cut from whole frames too; its header step also runs on the
    // fragments, so that the SDP leaves as soon as the headers are known.
    {GUEST_FORMAT_RTSP, false, &SendRtspGuestHeaders, &WriteRtpGuestMedia},
};

bool IsVideoType(int32_t iType)
{
    return iType == 1 || iType == 3;
}

bool IsAudioType(int32_t iType)
{
    return iType == 2 || iType == 4;
}

std::wstring TypeName(int32_t iType)
{
    const wchar_t* wszName = GetMediaTypeName(iType);
    return wszName != nullptr ? wszName : L"";
}

std::wstring Hex64(uint64_t qwValue)
{
    wchar_t text[24];
    swprintf(text, sizeof(text) / sizeof(text[0]), L"0x%016llX", static_cast<unsigned long long>(qwValue));
    return text;
}

// The ADTS frame length: 13 bits over bytes 3 to 5.
int AdtsFrameLength(const uint8_t* p)
{
    return ((p[3] & 0x03) << 11) | (p[4] << 3) | (p[5] >> 5);
}

// Steps 1 to 6 of the preparation; false drops the packet for every guest.
// The state moves into the packet.
bool PrepareGuestPacket(const SMediaPacket& record, CMediaStream* pStream, SGuestStreamState&& state,
                        CMemBlockPtr& frame, SGuestMediaPacket& packet)
{
    const int32_t iType = record.iMediaType;
    packet.bVideo = IsVideoType(iType);
    if (!packet.bVideo && !IsAudioType(iType))
        return false;
    packet.pRecord = &record;
    packet.pStream = pStream;
    packet.key = pStream->GetKey();
    const bool bHadFrame = state.bHasLastFrameTime;
    packet.stream = std::move(state);
    packet.iMediaKind = iType;
    packet.qwTime = record.qwTimestamp;
    packet.dwFlags = record.dwFlags;
    packet.pData = record.pPayload;
    packet.iLength = record.iPayloadLength;
    if (packet.pData == nullptr || packet.iLength < 1)
        return false;
    const bool bFirst = (record.dwFlags & MEDIA_FLAG_FIRST_FRAGMENT) != 0;
    const bool bLast = (record.dwFlags & MEDIA_FLAG_LAST_FRAGMENT) != 0;
    if (bFirst && bLast) {
        packet.bComplete = true;
    } else {
        int iFrame = 0;
        if (pStream->AddGuestFragment(record, frame, iFrame) && iFrame > 0) {
            packet.pData = static_cast<const uint8_t*>(frame.GetData());
            packet.iLength = iFrame;
            packet.bComplete = true;
        }
    }
    if (bFirst)
        ++packet.stream.iFrameCounter;
    const SCodecRow* pCodec = FindCodecRow(pStream->GetCodecCode(STREAM_HEADER_BROADCAST));
    packet.iPayloadType = pCodec != nullptr ? pCodec->nRTPPayloadType : 0;

    const bool bWhole = packet.bComplete || bFirst;
    if (packet.bVideo) {
        packet.byTagType = 9;
        packet.byChunkStream = 4;
        packet.iPayloadOffset = kVideoPayloadOffset;
        // Only a frame's start shows its NAL header; the media of a frame
        // still in fragments is written once it is whole.
        if (bWhole && packet.iLength > kVideoPayloadOffset)
            packet.byNalHeader = packet.pData[kVideoPayloadOffset];
        if ((record.dwFlags & MEDIA_FLAG_CODEC_CONFIG) != 0 && packet.iLength > 4) {
            packet.stream.bStarted = true;
            packet.bKeyFrame = true;
        }
        packet.bFlvKeyFrame = (record.dwFlags & MEDIA_FLAG_KEY_FRAME) != 0 || !bHadFrame;
        packet.abDataHeader[0] = packet.bFlvKeyFrame ? 0x17 : 0x27;
        packet.abDataHeader[1] = 0x01;
        WriteU32BE(static_cast<uint32_t>(packet.iLength - kVideoPayloadOffset), packet.abDataHeader + 5);
        packet.iDataHeaderLength = 9;
    } else {
        packet.byTagType = 8;
        packet.byChunkStream = 5;
        packet.iPayloadOffset = kAudioPayloadOffset;
        packet.stream.bStarted = true;
        if (bFirst && packet.iLength >= kAudioPayloadOffset) {
            const int iAdts = AdtsFrameLength(packet.pData);
            if (iAdts >= kAudioPayloadOffset && iAdts < packet.iLength)
                packet.iLength = iAdts;
        }
        packet.abDataHeader[0] = 0xAF;
        packet.abDataHeader[1] = 0x01;
        packet.iDataHeaderLength = 2;
    }
    // Too short for its own header: nothing to write of it.
    if (packet.iLength < packet.iPayloadOffset)
        packet.bComplete = false;
    packet.iDataSize = packet.iDataHeaderLength + packet.iLength - packet.iPayloadOffset;
    return true;
}

// The stream whose delivery this thread runs, if any.
thread_local const SMediaStreamKey* t_pDelivering = nullptr;

struct SDeliveringStream {
    explicit SDeliveringStream(const SMediaStreamKey& key) : pPrevious(t_pDelivering) { t_pDelivering = &key; }
    ~SDeliveringStream() { t_pDelivering = pPrevious; }
    SDeliveringStream(const SDeliveringStream&) = delete;
    SDeliveringStream& operator=(const SDeliveringStream&) = delete;
    const SMediaStreamKey* pPrevious;
};

}  // namespace

SGuestStreamState CGuestStreamStates::Get(const SMediaStreamKey& key)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    const auto it = m_states.find(key);
    return it != m_states.end() ? it->second : SGuestStreamState();
}

void CGuestStreamStates::Set(const SMediaStreamKey& key, const SGuestStreamState& state)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_states[key] = state;
}

void CGuestStreamStates::Set(const SMediaStreamKey& key, SGuestStreamState&& state)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_states[key] = std::move(state);
}

void CGuestStreamStates::Remove(const SMediaStreamKey& key)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_states.erase(key);
}

std::vector<SMediaStreamKey> CGuestStreamStates::KeysOfDevice(int32_t iDeviceID)
{
    std::vector<SMediaStreamKey> keys;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    for (const auto& entry : m_states)
        if (entry.first.iDeviceID == iDeviceID)
            keys.push_back(entry.first);
    return keys;
}

int64_t GuestClockMicroseconds()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void LogGuestMessage(CMessagingProtocolManagement& relay, int iLevel, CXMLLogMessage& message)
{
    CStickyPtr<IXMLLogger> logger;
    if (IsLogLevelEnabled(relay.GetLogger(logger), iLevel))
        message.Log(logger.Get(), iLevel);
}

const SGuestFormatRow* FindGuestFormat(int32_t iFormat)
{
    for (const SGuestFormatRow& row : kGuestFormats)
        if (row.iFormat == iFormat)
            return &row;
    return nullptr;
}

namespace {

// Media a guest was to get is gone: video waits for the next key frame.
void ForgetGuestVideo(CGuestMonitorChannel& guest)
{
    guest.SetFlag(GUEST_FLAG_KEY_FRAME_SEEN, false);
}

// The send buffer of a stalled guest was emptied: it restarts from fresh
// data. What waited to interleave would follow the gap, and the codec
// headers may have gone with it: the FLV formats send them again before
// the next key frame (an RTSP player has them from the SDP).
void RestartStalledGuest(CGuestMonitorChannel& guest)
{
    guest.ClearPendingBlocks();
    ForgetGuestVideo(guest);
    if (guest.GetFormat() != GUEST_FORMAT_RTSP) {
        guest.SetHeaderSent(1, false);
        guest.SetHeaderSent(2, false);
    }
}

}  // namespace

bool WriteGuestSendBlock(CMessagingProtocolManagement& relay, const SGuestWrite& write,
                         const SGuestMediaPacket& packet, const SGuestOutputBlock& block, const wchar_t* wszRefusal,
                         bool bMedia)
{
    CGuestMonitorChannel& guest = *write.pGuest;
    const bool bWritten = write.pContext != nullptr ? guest.WriteOutputBlockAndFlush(block, *write.pContext)
                                                    : guest.WriteOutputBlock(block);
    if (!bWritten) {
        guest.FlushSendBuffer();
        if (!guest.WriteOutputBlock(block)) {
            const int32_t iErrors = guest.CountSendError();
            CXMLLogMessage message(wszRefusal);
            message.AddWideStringParameter(L"Channel Type", TypeName(packet.iMediaKind));
            message.AddCStringParameter(L"Output", "Sending Buffer");
            message.AddIntParameter(L"Sending allocation errors", iErrors);
            message.AddIntParameter(L"Available write size",
                                    CGuestMonitorChannel::kBufferSize - guest.GetOutputSize());
            message.AddIntParameter(L"Packet size", static_cast<int32_t>(block.Size()));
            LogGuestMessage(relay, LOG_LEVEL_WARNING, message);
            if (bMedia && packet.bVideo)
                ForgetGuestVideo(guest);
            if (iErrors < kErrorsBeforeEmptying)
                return false;
            guest.EmptySendBuffer();
            RestartStalledGuest(guest);
            // Media goes on after the headers, from the next key frame;
            // what opens a play or a header is written now.
            if (bMedia || !guest.WriteOutputBlock(block))
                return false;
        }
    }
    guest.ClearSendErrors();
    return true;
}

namespace {

bool AppendPendingBlock(CGuestMonitorChannel& guest, const SGuestMediaPacket& packet, const SGuestOutputBlock& block)
{
    if (block.Size() > CGuestMonitorChannel::kMaxBlockPayload)
        return false;
    const int iLength = static_cast<int>(block.Size());
    const int32_t iWaiting = guest.GetPendingBlocks();
    uint8_t* pPayload = guest.AllocatePacketBlock(packet.iMediaKind, static_cast<uint32_t>(packet.qwTime),
                                                  static_cast<uint32_t>(packet.qwTime >> 32), iLength);
    if (pPayload == nullptr)
        return false;
    block.CopyTo(pPayload);
    if (!guest.CommitPacketBlock(pPayload, iLength))
        return false;
    // The buffer made room by dropping what waited, of this medium: video
    // after that gap waits for the next key frame.
    if (packet.bVideo && iWaiting > 0 && guest.GetPendingBlocks() == 1) {
        guest.ClearPendingBlocks();
        return false;
    }
    return true;
}

// What became of the blocks a move looked at.
enum class EPendingMove {
    kAllMoved,    // none waits (a lost video block takes the rest with it)
    kLaterWaits,  // a block later than the limit waits
    kRestarted,   // the stalled guest's output was emptied
};

// One pending block into the send buffer by the rules of the move.
EPendingMove MovePendingBlock(CMessagingProtocolManagement& relay, CGuestMonitorChannel& guest, int32_t iKind,
                              const uint8_t* pBlock, int32_t iSize)
{
    if (guest.WriteOutputBlock(pBlock, iSize)) {
        guest.ClearSendErrors();
        return EPendingMove::kLaterWaits;
    }
    guest.FlushSendBuffer();
    if (guest.WriteOutputBlock(pBlock, iSize)) {
        guest.ClearSendErrors();
        return EPendingMove::kLaterWaits;
    }
    const int32_t iErrors = guest.CountSendError();
    CXMLLogMessage message(L"Cannot move pending block to send buffer");
    message.AddIntParameter(L"Pending packet size", iSize);
    message.AddWideStringParameter(L"Pending channel type", TypeName(iKind));
    message.AddIntParameter(L"Number of pending packets", guest.GetPendingBlocks());
    message.AddIntParameter(L"Number of allocation errors", iErrors);
    LogGuestMessage(relay, LOG_LEVEL_WARNING, message);
    if (iErrors >= kErrorsBeforeEmptying) {
        guest.EmptySendBuffer();
        RestartStalledGuest(guest);
        return EPendingMove::kRestarted;
    }
    // The block is lost; the video that waits behind it would follow a gap.
    if (IsVideoType(iKind)) {
        guest.ClearPendingBlocks();
        ForgetGuestVideo(guest);
        return EPendingMove::kAllMoved;
    }
    return EPendingMove::kLaterWaits;
}

// Writes the waiting blocks of the other medium that are not later than the
// limit into the send buffer.
EPendingMove MovePendingBlocksUpTo(CMessagingProtocolManagement& relay, CGuestMonitorChannel& guest,
                                   uint64_t qwLimit)
{
    for (;;) {
        int32_t iKind = 0;
        uint64_t qwTime = 0;
        int32_t iSize = 0;
        const uint8_t* pPending = guest.PeekPendingBlock(iKind, qwTime, iSize);
        if (pPending == nullptr)
            return EPendingMove::kAllMoved;
        if (qwTime > qwLimit)
            return EPendingMove::kLaterWaits;
        const EPendingMove move = MovePendingBlock(relay, guest, iKind, pPending, iSize);
        if (move != EPendingMove::kLaterWaits)
            return move;
        if (!guest.ReleasePendingBlock(pPending, iSize)) {
            guest.ClearPendingBlocks();
            return EPendingMove::kAllMoved;
        }
    }
}

// A block of this packet's medium behind the ones of its kind that wait.
bool QueuePendingMedia(CGuestMonitorChannel& guest, const SGuestMediaPacket& packet, const SGuestOutputBlock& block)
{
    if (AppendPendingBlock(guest, packet, block))
        return true;
    if (packet.bVideo)
        ForgetGuestVideo(guest);
    return false;
}

}  // namespace

void MoveAllPendingGuestBlocks(CMessagingProtocolManagement& relay, CGuestMonitorChannel& guest)
{
    MovePendingBlocksUpTo(relay, guest, UINT64_MAX);
    if (guest.GetOutputSize() > 0)
        guest.FlushSendBuffer();
}

bool QueueGuestBlock(CMessagingProtocolManagement& relay, const SGuestWrite& write, const SGuestMediaPacket& packet,
                     const SGuestOutputBlock& block)
{
    CGuestMonitorChannel& guest = *write.pGuest;
    if (!write.bInterleave)
        return WriteGuestSendBlock(relay, write, packet, block, L"Cannot write guest block", true);
    if (guest.GetPendingBlocks() == 0 || guest.GetPendingKind() == packet.iMediaKind)
        return QueuePendingMedia(guest, packet, block);
    // The other medium waits: what is not later than this packet goes first.
    const EPendingMove move = MovePendingBlocksUpTo(relay, guest, packet.qwTime);
    guest.FlushSendBuffer();
    switch (move) {
    case EPendingMove::kAllMoved:
        return QueuePendingMedia(guest, packet, block);
    case EPendingMove::kLaterWaits:
        return WriteGuestSendBlock(relay, write, packet, block, L"Cannot write guest block", true);
    case EPendingMove::kRestarted:
        break;
    }
    // Media goes on after the headers, from the next key frame.
    return false;
}

void CMessagingProtocolManagement::DistributeGuestDeviceMedia(const SMediaPacket& record, CMediaStream* pStream,
                                                              const SMediaStreamTarget* pTargets, int iTargetCount)
{
    CTraceScope trace("MPM::DGDM");
    if (pStream == nullptr || pTargets == nullptr || !m_pGuests || IsReleasing())
        return;
    const SMediaStreamKey key = pStream->GetKey();
    CMemBlockPtr frame;
    SGuestMediaPacket packet;
    SGuestStreamState state = m_guestStreams.Get(key);
    CMemBlockPtr header;
    const int iHeader = pStream->GetCodecHeader(STREAM_HEADER_BROADCAST, header);
    const std::string_view codecHeader(reinterpret_cast<const char*>(header.GetData()),
                                       iHeader > 0 ? static_cast<size_t>(iHeader) : 0);
    // Stored at once only when it changed: the other stream's delivery may
    // read it meanwhile.
    if (state.codecHeader != codecHeader) {
        state.codecHeader.assign(codecHeader);
        m_guestStreams.Set(key, state);
    }
    if (!PrepareGuestPacket(record, pStream, std::move(state), frame, packet))
        return;
    SDeliveringStream delivering(key);
    std::vector<CStickyPtr<CGuestMonitorChannel>> guests;
    m_pGuests->FindGuestsOfTargets(pTargets, iTargetCount, guests);
    for (CStickyPtr<CGuestMonitorChannel>& guest : guests)
        DeliverToGuest(*guest.Get(), packet);
    SGuestStreamState& next = packet.stream;
    if (packet.bComplete) {
        next.bHasLastFrameTime = true;
        next.qwLastFrameTime = packet.qwTime;
    }
    m_guestStreams.Set(key, std::move(next));
}

void CMessagingProtocolManagement::DeliverToGuest(CGuestMonitorChannel& guest, const SGuestMediaPacket& packet)
{
    const bool bPlaying = guest.GetState() == GUEST_STATE_PLAYING;
    if (!bPlaying && guest.GetFormat() != GUEST_FORMAT_RTSP)
        return;
    // Marked only while playing (a key frame that goes by while the guest
    // is paused, or an RTSP client stream is still being set up, never opens
    // its video later), and by a key frame's first part already.
    if (packet.bKeyFrame && bPlaying)
        guest.SetFlag(GUEST_FLAG_KEY_FRAME_SEEN, true);
    const SGuestFormatRow* pRow = FindGuestFormat(guest.GetFormat());
    if (pRow == nullptr || (pRow->bWholeFramesOnly && !packet.bComplete))
        return;
    // A fragment only serves a header step still to come.
    if (!packet.bComplete && guest.GetFormat() == GUEST_FORMAT_RTSP && guest.HasFlag(GUEST_FLAG_SDP_SENT))
        return;
    CStickyPtr<CMessagingConnectionContext> context;
    SGuestWrite write;
    write.pGuest = &guest;
    write.pContext = guest.GetConnectionContext(context);
    write.bInterleave = guest.CanUseCombinedOutput();
    if (write.pContext == nullptr || !pRow->pfnSendHeaders(*this, write, packet)) {
        // A key frame that cannot go out for want of its headers (the other
        // medium's header not known yet) does not open the video: the
        // frames after it would reach the player without it.
        if (packet.bVideo)
            guest.SetFlag(GUEST_FLAG_KEY_FRAME_SEEN, false);
        return;
    }
    if (!bPlaying || !packet.bComplete)
        return;
    const int64_t llClock = GuestClockMicroseconds();
    if (guest.TakeClockResume()) {
        // The device came back, perhaps with its clock counted from anew:
        // the guest's time goes on from where it stood, by the time away.
        if (guest.HasTimeBase() && guest.HasMediaTime()) {
            const int64_t llAway = std::max<int64_t>(llClock - guest.GetLastMediaClock(), kMinimumResumeStep);
            const int64_t llResume = static_cast<int64_t>(guest.GetLastMediaTime()) * 1000 + llAway;
            guest.SetTimeBase(static_cast<int64_t>(packet.qwTime) - llResume);
        } else {
            guest.ClearTimeBase();
        }
    }
    if (!guest.HasTimeBase())
        guest.SetTimeBase(static_cast<int64_t>(packet.qwTime));
    // Signed: after a resume the reference may lie before the device's 0.
    const int64_t llReference = guest.GetTimeBase();
    // Times past 2^62 microseconds (146,000 years) are no clock's.
    const bool bSane = packet.qwTime <= kLatestPacketTime && llReference >= -static_cast<int64_t>(kLatestPacketTime) &&
                       llReference <= static_cast<int64_t>(kLatestPacketTime);
    const int64_t llElapsed = bSane ? static_cast<int64_t>(packet.qwTime) - llReference : -1;
    if (llElapsed < 0) {
        CXMLLogMessage message(L"Packet timestamp before reference timestamp");
        message.AddWideStringParameter(L"Reference timestamp", Hex64(static_cast<uint64_t>(llReference)));
        message.AddWideStringParameter(L"Packet timestamp", Hex64(packet.qwTime));
        message.AddWideStringParameter(L"Channel Type", TypeName(packet.iMediaKind));
        LogGuestMessage(*this, LOG_LEVEL_WARNING, message);
        return;
    }
    write.dwTime = static_cast<uint32_t>(llElapsed / 1000);
    pRow->pfnWriteMedia(*this, write, packet);
    guest.FlushSendBufferTo(*write.pContext);
    guest.NoteMediaTime(write.dwTime, llClock);
    guest.AddBlockSize(packet.iDataSize);
}

namespace {

// The codec header of one medium of the guest in the guest's format.
bool SendGuestCodecHeader(CMessagingProtocolManagement& relay, CGuestMonitorChannel* pGuest, bool bVideo,
                          uint32_t dwTime, std::string* pSdp)
{
    if (pGuest == nullptr)
        return false;
    const int32_t iIndex = bVideo ? pGuest->GetVideoChannel() : pGuest->GetAudioChannel();
    if (iIndex < 0)
        return true;
    const int32_t iDeviceID = pGuest->GetDeviceId();
    CStickyPtr<CCaptureDeviceChannel> device;
    if (!relay.IsLocalDevice(iDeviceID) && relay.FindDevice(iDeviceID, device) == nullptr)
        return false;
    // Option 0 and 1: whether the video and the audio header were there at
    // the last look, for the warnings of their absence.
    const int iOption = bVideo ? 0 : 1;
    bool bReported = pGuest->GetOption(iOption);
    const SMediaStreamKey key{iDeviceID, bVideo ? 1 : 2, iIndex};
    CMemBlockPtr header;
    int iSize = 0;
    if (t_pDelivering == nullptr) {
        iSize = relay.GetGuestCodecHeader(key, STREAM_HEADER_BROADCAST, header, bReported);
        pGuest->SetOption(iOption, bReported);
    } else {
        // A delivery holds its stream's lock, and the streams map is locked
        // before a stream: the header comes from what the stream's last
        // delivery saw, without the map.
        const std::string cached = relay.GetGuestStreamCodecHeader(key);
        iSize = header.Assign(cached.data(), static_cast<int>(cached.size())) ? static_cast<int>(cached.size()) : 0;
    }
    if (iSize < 1)
        return false;
    CStickyPtr<CMessagingConnectionContext> context;
    if (pGuest->GetConnectionContext(context) == nullptr)
        return false;
    const auto* pHeader = static_cast<const uint8_t*>(header.GetData());
    bool bSent = false;
    switch (pGuest->GetFormat()) {
    case GUEST_FORMAT_RTSP: {
        CCaptureDeviceStatus status;
        if (pSdp == nullptr || !relay.GetDeviceStatus(iDeviceID, status))
            return false;
        bSent = bVideo ? AppendRtspVideoSection(relay, *pGuest, *context.Get(), status, pHeader, iSize, *pSdp)
                       : AppendRtspAudioSection(relay, *pGuest, *context.Get(), status, pHeader, iSize, *pSdp);
        break;
    }
    case GUEST_FORMAT_RTMP:
    case GUEST_FORMAT_RTMP_FLV:
        bSent = SendRtmpCodecHeader(relay, *pGuest, *context.Get(), bVideo, pHeader, iSize, dwTime);
        break;
    case GUEST_FORMAT_HTTP_FLV:
        bSent = SendHttpFlvCodecHeader(relay, *pGuest, *context.Get(), bVideo, pHeader, iSize, dwTime);
        break;
    default:
        break;
    }
    if (bSent)
        pGuest->SetHeaderSent(bVideo ? 1 : 2, true);
    return bSent;
}

}  // namespace

bool CMessagingProtocolManagement::SendGuestVideoHeader(CGuestMonitorChannel* pGuest, uint32_t dwTime,
                                                        std::string* pSdp)
{
    return SendGuestCodecHeader(*this, pGuest, true, dwTime, pSdp);
}

bool CMessagingProtocolManagement::SendGuestAudioHeader(CGuestMonitorChannel* pGuest, uint32_t dwTime,
                                                        std::string* pSdp)
{
    return SendGuestCodecHeader(*this, pGuest, false, dwTime, pSdp);
}
