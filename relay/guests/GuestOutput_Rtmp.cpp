// Guest media output to RTMP players: the play start, onMetaData, the
// codec headers and media as RTMP messages (raw or as FLV tags). Every
// message is built whole, chunked at the link's outgoing chunk size, and
// enters the guest's send buffer as one block. Media carries the full
// header with its absolute time: a block the buffer drops can then never
// shift the player's clock the way a lost time delta would.
#include <cstdio>
#include <string>
#include <vector>

#include "core/TraceScope.h"
#include "core/io/MemBlockPtr.h"
#include "core/text/DateTime.h"
#include "core/text/UTF8.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/rtmp/AmfValue.h"
#include "messaging/rtmp/RtmpMessageWriter.h"
#include "messaging/rtmp/RtmpOutputQueue.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/xml/SharedEnumerations.h"
#include "relay/guests/GuestFlvTags.h"
#include "relay/guests/GuestOutput.h"
#include "relay/guests/GuestOutput_Flv.h"
#include "relay/MessagingProtocolManagement.h"
#include "relay/guests/RtmpMetaData.h"
#include "streams/GuestMonitorChannel.h"
#include "streams/MediaStream.h"

namespace {

constexpr int kVideoChunkStream = 4;
constexpr int kAudioChunkStream = 5;
constexpr int kDataMessageType = 18;

// Collects what a writer queued, as one block.
class CBlockSink : public IRtmpOutputSink {
public:
    int GetAvailableLength() override { return -1; }
    int Send(const void* pData, int iLength) override
    {
        const auto* p = static_cast<const uint8_t*>(pData);
        bytes.insert(bytes.end(), p, p + iLength);
        return iLength;
    }
    std::vector<uint8_t> bytes;
};

std::string Narrow(const std::wstring& text)
{
    std::string out;
    WideToUTF8(text.data(), text.size(), out);
    return out;
}

// The codec header of one medium for the metadata. The metadata goes out
// from a delivery, under its stream's lock, so the header is the one the
// stream's last delivery saw, never read through the streams map.
bool FetchCodecHeader(CMessagingProtocolManagement& relay, CGuestMonitorChannel& guest, bool bVideo,
                      std::vector<uint8_t>& header)
{
    const SMediaStreamKey key{guest.GetDeviceId(), bVideo ? 1 : 2,
                              bVideo ? guest.GetVideoChannel() : guest.GetAudioChannel()};
    const std::string cached = relay.GetGuestStreamCodecHeader(key);
    if (cached.empty())
        return false;
    header.assign(cached.begin(), cached.end());
    return true;
}

bool WriteMessage(CMessagingProtocolManagement& relay, CGuestMonitorChannel& guest, CMessagingConnectionContext& context,
                  int32_t iMediaKind, const SRtmpChunkHeader& header, const std::vector<uint8_t>& body,
                  const wchar_t* wszRefusal)
{
    std::vector<uint8_t> message;
    return BuildRtmpMessage(header, body.data(), static_cast<int>(body.size()), kRtmpGuestChunkSize, message) &&
           WriteGuestHeaderBlock(relay, guest, context, iMediaKind, message, wszRefusal);
}

// The play-start messages a player waits for before the stream's data.
bool SendPlayStart(CMessagingProtocolManagement& relay, const SGuestWrite& write, const SGuestMediaPacket& packet)
{
    const uint32_t dwStream = write.pGuest->GetMessageStreamId();
    CRtmpOutputQueue queue;
    CRtmpMessageWriter writer(queue, kRtmpGuestChunkSize);
    CBlockSink sink;
    if (!writer.SendPlayStart(dwStream, 0) || !writer.SendRtmpSampleAccess(dwStream) ||
        !writer.SendUserControlEvent32(1) || queue.Drain(sink) < 0)
        return false;
    return WriteGuestSendBlock(relay, write, packet, sink.bytes.data(), static_cast<int>(sink.bytes.size()),
                               L"Failed to send RTMP play start");
}

// A play of limited length ends with Play.Stop after the media it asked
// for; the guest then gets no more media until it plays again.
void StopPlay(CMessagingProtocolManagement& relay, const SGuestWrite& write, const SGuestMediaPacket& packet)
{
    CGuestMonitorChannel& guest = *write.pGuest;
    guest.SetState(GUEST_STATE_REGISTERED);
    guest.ClearPendingBlocks();
    CRtmpOutputQueue queue;
    CRtmpMessageWriter writer(queue, kRtmpGuestChunkSize);
    CBlockSink sink;
    if (writer.SendPlayStop(guest.GetText(GUEST_TEXT_STREAM_NAME), guest.GetMessageStreamId()) &&
        queue.Drain(sink) >= 0)
        WriteGuestSendBlock(relay, write, packet, sink.bytes.data(), static_cast<int>(sink.bytes.size()),
                            L"Failed to send RTMP play stop");
}

void WriteRtmpMedia(CMessagingProtocolManagement& relay, const SGuestWrite& write, const SGuestMediaPacket& packet,
                    bool bFlvTag)
{
    CGuestMonitorChannel& guest = *write.pGuest;
    const bool bStarted = guest.HasFlag(GUEST_FLAG_MEDIA_STARTED);
    // Video opens the play, so that both tracks start at 0: audio that
    // comes before the first key frame has no place on that clock.
    if (!bStarted && !packet.bVideo && guest.GetVideoChannel() >= 0)
        return;
    const CSharedGuestBytes* pRest = BuildGuestFlvData(write, packet);
    if (pRest == nullptr)
        return;
    SGuestWrite timed = write;
    if (!bStarted) {
        guest.SetTimeBase(static_cast<int64_t>(packet.qwTime));
        timed.dwTime = 0;
        guest.SetFlag(GUEST_FLAG_MEDIA_STARTED, true);
    }
    const int64_t llLength = guest.GetPlayLength();
    if (llLength > 0 && timed.dwTime >= llLength) {
        StopPlay(relay, timed, packet);
        return;
    }
    // The payload: the FLV data, or a whole tag around it holding the
    // guest's time.
    const int iData = packet.iFlvDataSize;
    const int iPayload = bFlvTag ? kFlvTagHeaderSize + iData + 4 : iData;
    SRtmpChunkHeader header(packet.byChunkStream, timed.dwTime, iPayload, packet.byTagType, guest.GetMessageStreamId());
    uint8_t head[kRtmpMaxChunkHeaderSize + kFlvTagHeaderSize];
    SGuestOutputBlock block;
    std::vector<uint8_t> message;
    if (iPayload <= kRtmpGuestChunkSize) {
        // One chunk: the guest's own header (and tag header), then the
        // frame's bytes that every guest holds.
        int iHead = header.Write(head);
        if (iHead == 0)
            return;
        if (bFlvTag) {
            WriteFlvTagHeader(packet.byTagType, timed.dwTime, iData, head + iHead);
            iHead += kFlvTagHeaderSize;
        }
        block = SGuestOutputBlock(head, iHead, *pRest);
        if (!bFlvTag)
            block.sharedLength = static_cast<size_t>(iData);
    } else {
        const uint8_t* pData = (*pRest)->Data();
        if (bFlvTag) {
            std::vector<uint8_t> body;
            AppendFlvTag(packet.byTagType, timed.dwTime, pData, iData, body);
            if (!BuildRtmpMessage(header, body.data(), static_cast<int>(body.size()), kRtmpGuestChunkSize, message))
                return;
        } else if (!BuildSharedRtmpMessage(header, pData, iData, kRtmpGuestChunkSize, packet.rtmpMessage, message)) {
            return;
        }
        block = SGuestOutputBlock(message.data(), static_cast<int>(message.size()));
    }
    const bool bQueued = QueueGuestBlock(relay, timed, packet, block);
    // A first key frame that found no room opens the play at the next one.
    if (!bQueued && !bStarted)
        guest.SetFlag(GUEST_FLAG_MEDIA_STARTED, false);
    NoteGuestFlvQueued(timed, packet, bQueued);
}

}  // namespace

bool SendRtmpGuestHeaders(CMessagingProtocolManagement& relay, const SGuestWrite& write,
                          const SGuestMediaPacket& packet)
{
    CGuestMonitorChannel& guest = *write.pGuest;
    if (!guest.HasFlag(GUEST_FLAG_PLAY_START_SENT)) {
        // Blocks still waiting to interleave belong to before the play.
        guest.ClearPendingBlocks();
        // A stream this side publishes to a server plays nowhere here.
        if (write.pContext->IsAccepted() && !SendPlayStart(relay, write, packet))
            return false;
        guest.SetFlag(GUEST_FLAG_PLAY_START_SENT, true);
    }
    if (!guest.HasFlag(GUEST_FLAG_METADATA_SENT)) {
        if (!relay.SendRtmpMetaData(write.pContext, &guest, guest.GetMessageStreamId()))
            return false;
        guest.SetFlag(GUEST_FLAG_METADATA_SENT, true);
    }
    // Headers sent again after a stall carry the play's time.
    const uint32_t dwTime =
        guest.HasFlag(GUEST_FLAG_MEDIA_STARTED) && guest.HasMediaTime() ? guest.GetLastMediaTime() : 0;
    if (guest.GetAudioChannel() >= 0 && !guest.IsHeaderSent(2) &&
        !relay.SendGuestAudioHeader(&guest, dwTime, nullptr))
        return false;
    if (guest.GetVideoChannel() >= 0 && !guest.IsHeaderSent(1) &&
        !relay.SendGuestVideoHeader(&guest, dwTime, nullptr))
        return false;
    return true;
}

void WriteRtmpRawGuestMedia(CMessagingProtocolManagement& relay, const SGuestWrite& write,
                            const SGuestMediaPacket& packet)
{
    WriteRtmpMedia(relay, write, packet, false);
}

void WriteRtmpFlvGuestMedia(CMessagingProtocolManagement& relay, const SGuestWrite& write,
                            const SGuestMediaPacket& packet)
{
    WriteRtmpMedia(relay, write, packet, true);
}

bool SendRtmpCodecHeader(CMessagingProtocolManagement& relay, CGuestMonitorChannel& guest,
                         CMessagingConnectionContext& context, bool bVideo, const uint8_t* pHeader, int iLength,
                         uint32_t dwTime)
{
    std::vector<uint8_t> data;
    BuildFlvSequenceHeader(bVideo, pHeader, iLength, data);
    const SRtmpChunkHeader header(bVideo ? kVideoChunkStream : kAudioChunkStream, dwTime, 0,
                                  bVideo ? FLV_TAG_VIDEO : FLV_TAG_AUDIO, guest.GetMessageStreamId());
    return WriteMessage(relay, guest, context, bVideo ? 1 : 2, header, data, L"Failed to send RTMP codec header");
}

bool CMessagingProtocolManagement::SendRtmpMetaData(CMessagingConnectionContext* pContext,
                                                    CGuestMonitorChannel* pGuest, uint32_t dwMessageStreamId)
{
    CTraceScope trace("MPM::SRTMPCMD");
    if (pContext == nullptr || pGuest == nullptr)
        return false;
    CCaptureDeviceStatus status;
    if (!GetDeviceStatus(pGuest->GetDeviceId(), status))
        return false;
    SRtmpMetaData fields;
    const int32_t iVideo = pGuest->GetVideoChannel();
    const int32_t iAudio = pGuest->GetAudioChannel();
    std::wstring name;
    if (iAudio >= 0) {
        if (iAudio >= static_cast<int32_t>(status.AudioChannels.size()) ||
            !FetchCodecHeader(*this, *pGuest, false, fields.audioConfig))
            return false;
        fields.bAudio = true;
        fields.iAudioChannels = status.GetAudioChannelNumberOfChannels(iAudio);
        fields.iAudioSampleRate = status.GetAudioChannelSampleRate(iAudio);
        fields.iAudioClock = pGuest->GetTimeScale(2);
        fields.iAudioKilobits = status.GetAudioChannelBitrate(iAudio) / 1000;
        fields.bAac = status.GetAudioChannelCodec(iAudio) == CodecAAC;
        if (status.GetAudioChannelName(iAudio, name))
            fields.title = Narrow(name);
    }
    if (iVideo >= 0) {
        if (iVideo >= static_cast<int32_t>(status.VideoChannels.size()) ||
            !FetchCodecHeader(*this, *pGuest, true, fields.videoRecord))
            return false;
        fields.bVideo = true;
        fields.videoDevice = Narrow(status.Name);
        fields.iFrameRate = status.GetVideoChannelRequestedFrameRate(iVideo, STREAM_HEADER_BROADCAST);
        status.GetVideoChannelImageSize(iVideo, STREAM_HEADER_BROADCAST, fields.iWidth, fields.iHeight);
        fields.iVideoKilobits = status.GetVideoChannelBitrate(iVideo, STREAM_HEADER_BROADCAST) / 1000;
        const int32_t iCodec = status.GetVideoChannelCodec(iVideo, STREAM_HEADER_BROADCAST);
        const SCodecRow* pCodec = FindCodecRow(iCodec);
        fields.videoCodecId = iCodec == CodecH264 ? "avc1" : pCodec != nullptr ? Narrow(pCodec->wszName) : "";
        if (status.GetVideoChannelName(iVideo, name))
            fields.title = Narrow(name);
    }
    SDateTime now;
    GetLocalDateTime(now);
    char date[40];
    std::snprintf(date, sizeof(date), "%04d/%02d/%02d %02d:%02d:%02d\n", now.year, now.month, now.day, now.hour,
                  now.minute, now.second);
    fields.creationDate = date;
    fields.iGuestID = pGuest->GetGuestId();
    fields.localAddress = pContext->GetLocalAddressText();
    CAmfValueList values;
    BuildRtmpMetaData(fields, values);
    std::vector<uint8_t> body;
    if (!EncodeValuesToBytes(values, body, kRtmpMaxMessageLength))
        return false;
    const SRtmpChunkHeader header(iVideo >= 0 ? kVideoChunkStream : kAudioChunkStream, 0, 0, kDataMessageType,
                                  dwMessageStreamId);
    return WriteMessage(*this, *pGuest, *pContext, 0, header, body, L"Failed to send RTMP metadata");
}
