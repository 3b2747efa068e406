// Guest media output to HTTP-FLV players: the stream request, the codec
// headers and media as FLV tags in HTTP chunks of an endless body.
#include <cstdio>
#include <string>
#include <vector>

#include "core/TraceScope.h"
#include "core/digest/URLParametersMap.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "records/device/CaptureDeviceStatus.h"
#include "relay/guests/GuestFlvTags.h"
#include "relay/guests/GuestOutput.h"
#include "relay/guests/GuestOutput_Flv.h"
#include "relay/guests/GuestStreamLogin.h"
#include "relay/MessagingProtocolManagement.h"
#include "relay/web/WebRequest.h"
#include "streams/GuestMonitorChannel.h"

namespace {

// The response head; a GET's ends with the size line of the first chunk,
// the 13 bytes of the FLV file head.
constexpr char kStreamHead[] =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: video/x-flv\r\n"
    "Access-Control-Allow-Origin: *\r\nCache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
    "Pragma: no-cache\r\n\r\n";
constexpr char kFirstChunkLine[] = "D\r\n";
constexpr size_t kStreamNameStart = 8;  // after "/stream/"
constexpr size_t kRtmpNameStart = 13;   // after "/stream/rtmp/"
// "\r\n", eight hexadecimal digits at most, "\r\n".
constexpr size_t kMaxChunkLine = 12;

void AppendChunkedTag(uint8_t bTagType, uint32_t dwTime, const std::vector<uint8_t>& data, std::vector<uint8_t>& out)
{
    // The chunk's line, then the tag written in place behind it.
    const int iTag = kFlvTagHeaderSize + static_cast<int>(data.size()) + 4;
    out.reserve(out.size() + 16 + static_cast<size_t>(iTag));
    AppendHttpChunk(nullptr, iTag, out);
    AppendFlvTag(bTagType, dwTime, data.data(), static_cast<int>(data.size()), out);
}

}  // namespace

bool SendHttpFlvGuestHeaders(CMessagingProtocolManagement& relay, const SGuestWrite& write,
                             const SGuestMediaPacket&)
{
    CGuestMonitorChannel& guest = *write.pGuest;
    // Headers sent again after a stall carry the stream's time.
    const uint32_t dwTime = guest.HasMediaTime() ? guest.GetLastMediaTime() : 0;
    if (guest.GetAudioChannel() >= 0 && !guest.IsHeaderSent(2) &&
        !relay.SendGuestAudioHeader(&guest, dwTime, nullptr))
        return false;
    return guest.GetVideoChannel() < 0 || guest.IsHeaderSent(1) || relay.SendGuestVideoHeader(&guest, dwTime, nullptr);
}

void WriteHttpFlvGuestMedia(CMessagingProtocolManagement& relay, const SGuestWrite& write,
                            const SGuestMediaPacket& packet)
{
    const CSharedGuestBytes* pRest = BuildGuestFlvData(write, packet);
    if (pRest == nullptr)
        return;
    // The chunk's line and the tag header with the guest's time, then the
    // rest of the tag that every guest holds.
    char head[kMaxChunkLine + 1 + kFlvTagHeaderSize];
    const int iLine = std::snprintf(head, kMaxChunkLine + 1, "\r\n%X\r\n",
                                    static_cast<unsigned>(kFlvTagHeaderSize + (*pRest)->Size()));
    if (iLine < 1 || iLine > static_cast<int>(kMaxChunkLine))
        return;
    WriteFlvTagHeader(packet.byTagType, write.dwTime, packet.iFlvDataSize, reinterpret_cast<uint8_t*>(head) + iLine);
    const SGuestOutputBlock block(head, iLine + kFlvTagHeaderSize, *pRest);
    NoteGuestFlvQueued(write, packet, QueueGuestBlock(relay, write, packet, block));
}

bool SendHttpFlvCodecHeader(CMessagingProtocolManagement& relay, CGuestMonitorChannel& guest,
                            CMessagingConnectionContext& context, bool bVideo, const uint8_t* pHeader, int iLength,
                            uint32_t dwTime)
{
    std::vector<uint8_t> data;
    BuildFlvSequenceHeader(bVideo, pHeader, iLength, data);
    std::vector<uint8_t> chunk;
    AppendChunkedTag(bVideo ? FLV_TAG_VIDEO : FLV_TAG_AUDIO, dwTime, data, chunk);
    return WriteGuestHeaderBlock(relay, guest, context, bVideo ? 1 : 2, chunk, L"Failed to send HTTP-FLV codec header");
}

bool CMessagingProtocolManagement::HandleHttpStreamRequest(CMessagingConnectionContext* pContext,
                                                           const std::string& path, const std::string& query,
                                                           bool bSendBody)
{
    CTraceScope trace("MPM::HHTTPSR");
    if (pContext == nullptr || path.compare(0, kStreamNameStart, "/stream/") != 0)
        return false;
    // "/stream/rtmp/<name>": the player page of the name's RTMP stream; the
    // name ends at the first "/" or "." (".html" is the router's form).
    if (path.size() >= 14 && path.compare(kStreamNameStart, 5, "rtmp/") == 0) {
        const size_t end = path.find_first_of("/.", kRtmpNameStart);
        return SendStreamPlayerPage(*this, pContext, path.substr(kRtmpNameStart, end - kRtmpNameStart), true,
                                    bSendBody);
    }
    const size_t extension = path.find_first_of("/.", kStreamNameStart);
    if (extension == std::string::npos || extension == kStreamNameStart)
        return false;
    if (path.compare(extension, std::string::npos, ".flv") != 0)
        return false;
    if (!LogInStreamUser(*this, pContext, query))
        return false;
    CStickyPtr<CGuestMonitorChannel> guest;
    const int iResult = AddGuestMonitor(pContext, path.substr(kStreamNameStart, extension - kStreamNameStart), guest);
    if (iResult == 2)
        return RequestAuthentication(pContext);
    if (iResult != 0 || !guest)
        return false;
    guest->SetFormat(GUEST_FORMAT_HTTP_FLV);
    CCaptureDeviceStatus status;
    if (!GetDeviceStatus(guest->GetDeviceId(), status) ||
        guest->GetVideoChannel() >= static_cast<int32_t>(status.VideoChannels.size()) ||
        guest->GetAudioChannel() >= static_cast<int32_t>(status.AudioChannels.size()))
        return false;
    std::string head = kStreamHead;
    if (bSendBody) {
        uint8_t flv[kFlvFileHeadSize];
        BuildFlvFileHead(guest->GetVideoChannel() >= 0, guest->GetAudioChannel() >= 0, flv);
        head += kFirstChunkLine;
        head.append(reinterpret_cast<const char*>(flv), sizeof(flv));
    }
    // A HEAD gets the headers alone: no size line, no body.
    if (!pContext->SendMessageOrToGuest(head.data(), static_cast<int>(head.size())))
        return true;
    if (bSendBody) {
        guest->SetState(GUEST_STATE_PLAYING);
        RequestGuestStreams(pContext, guest.Get(), true);
    }
    return true;
}
