// Guest media output to RTSP players: the SDP answer to DESCRIBE (or the
// ANNOUNCE of a stream pushed to a server) and the media as RTP, in '$'
// frames of the RTSP link or as datagrams.
//
// Frames are cut by RFC 6184 and RFC 3640 on both carriers: one NAL unit
// per packet up to kMaxRtpPayload bytes, FU-A above, the marker on an
// access unit's last packet. H.264 runs on its 90 kHz clock.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/MediaPacket.h"
#include "core/io/MemBlockPtr.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/text/Base64.h"
#include "core/text/ByteOrder.h"
#include "core/text/DateTime.h"
#include "core/text/UTF8.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/web/HttpReplies.h"
#include "net/NetworkConnectionsProvider.h"
#include "net/PacketsReceiver.h"
#include "net/PacketsSender.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/messages/MonitorIdentification.h"
#include "records/xml/SharedEnumerations.h"
#include "relay/guests/ClientStreamAddress.h"
#include "relay/guests/GuestMonitorChannelsMap.h"
#include "relay/guests/GuestOutput.h"
#include "relay/MessagingProtocolManagement.h"
#include "streams/GuestMonitorChannel.h"
#include "streams/MediaStream.h"

namespace {

// The limit counts the bytes after the RTP header, so a full packet has 1412 bytes. As a datagram,
// 28 bytes of IPv4 and UDP headers make that 1440, inside the 1500 bytes of an Ethernet frame.
constexpr int kMaxRtpPayload = 1400;
constexpr int kRtpHeaderSize = 12;
constexpr uint8_t kFuA = 28;
constexpr uint32_t kVideoClock = 90000;
constexpr int kSessionVersion = 101056512;
// Receiver reports read from one RTCP packet.
constexpr int kMaxReportBlocks = 8;

std::string Base64Text(const uint8_t* p, size_t n)
{
    // Room for the rounded-up result with some to spare: 5 bytes need 8 characters and get 12. The
    // resize then cuts the text to the length the encoder reports, so no zero bytes end up in the
    // SDP or a request line.
    std::string text(n / 3 * 4 + 8, '\0');
    text.resize(Base64Encode(p, n, text.data(), text.size()));
    return text;
}

std::string Hex2(uint8_t by)
{
    static const char kDigits[] = "0123456789ABCDEF";
    // The braces build the string from two single characters, high digit first, and small values
    // keep their leading zero: 0x0A gives "0A".
    return {kDigits[by >> 4], kDigits[by & 15]};
}

// Where a 3- or 4-byte start code begins at or after `at`, and its length.
size_t FindStartCode(const uint8_t* p, size_t n, size_t at, size_t& codeLength)
{
    // For 00 00 00 01 65 searched from 0, i = 0 fails on the third byte; i = 1 finds the 3-byte
    // code, sees the zero before it and returns 0 with length 4. The zero only counts from `at`
    // on, so a search never reaches back into bytes already passed.
    for (size_t i = at; i + 3 <= n; ++i) {
        if (p[i] != 0 || p[i + 1] != 0)
            continue;
        if (p[i + 2] == 1) {
            codeLength = 3;
            // A 4-byte code is a zero and the 3-byte one.
            if (i > at && p[i - 1] == 0) {
                codeLength = 4;
                return i - 1;
            }
            return i;
        }
    }
    // No code found: the position is the buffer's end, which is what stops the loop in
    // CutVideoFrame.
    codeLength = 0;
    return n;
}

void AppendRtpHeader(std::string& packet, bool bMarker, int iPayloadType, uint16_t wSequence, uint32_t dwTime,
                     uint32_t dwSsrc)
{
    uint8_t ab[kRtpHeaderSize];
    // Version 2 with no padding, extension or contributing sources, so the header is exactly
    // kRtpHeaderSize bytes. RtpPayloadOctets and the fixed offsets read in TakeSenderReport rely
    // on this.
    ab[0] = 0x80;
    ab[1] = static_cast<uint8_t>((bMarker ? 0x80 : 0) | (iPayloadType & 0x7F));
    WriteU16BE(wSequence, ab + 2);
    WriteU32BE(dwTime, ab + 4);
    WriteU32BE(dwSsrc, ab + 8);
    packet.append(reinterpret_cast<const char*>(ab), sizeof(ab));
}

// The stream's RTP state: the last RTP time in the low 32 bits, the last
// sequence number above it. The same for every guest of the stream.
struct SRtpState {
    // With the default 0, the first packet of a stream without earlier state gets sequence number
    // 1.
    uint16_t wLastSequence = 0;
    uint32_t dwLastTime = 0;
};

uint64_t PackRtpState(const SRtpState& state)
{
    // The sequence number is widened before the shift, since a shift by 32 is not defined on a
    // 32-bit value. Sequence 2 with time 5 packs to 0x0000000200000005.
    return (static_cast<uint64_t>(state.wLastSequence) << 32) | state.dwLastTime;
}

SRtpState UnpackRtpState(uint64_t qwState)
{
    return {static_cast<uint16_t>(qwState >> 32), static_cast<uint32_t>(qwState)};
}

// The frame's units as RTP packets; false when it holds none.
bool CutVideoFrame(const SGuestMediaPacket& packet, uint32_t dwTime, uint16_t& wSequence)
{
    const uint8_t* p = packet.pData;
    const size_t n = static_cast<size_t>(packet.iLength);
    std::vector<std::pair<size_t, size_t>> units;
    size_t codeLength = 0;
    // Bytes ahead of the first start code belong to no unit and are skipped. A frame with no start
    // code at all yields no units, and the method returns false.
    size_t at = FindStartCode(p, n, 0, codeLength);
    while (at < n) {
        const size_t begin = at + codeLength;
        size_t nextLength = 0;
        const size_t next = FindStartCode(p, n, begin, nextLength);
        // A unit runs up to the next start code, or to the end of the buffer for the last one. The
        // test on next limits the trimming to units that another start code follows.
        size_t end = next;
        // Trailing zeros belong to no unit.
        while (end > begin && p[end - 1] == 0 && next < n)
            --end;
        // Two start codes in a row leave nothing between them. Dropping the empty unit also
        // guarantees the first byte that the fragmenting below reads.
        if (end > begin)
            units.emplace_back(begin, end - begin);
        at = next;
        codeLength = nextLength;
    }
    // The device ID is the SSRC of both the video and the audio track. TakeGuestRtcp compares
    // against the same value, so a change here has to be made there too.
    const uint32_t dwSsrc = packet.key.iDeviceID;
    for (size_t u = 0; u < units.size(); ++u) {
        const uint8_t* pUnit = p + units[u].first;
        const size_t size = units[u].second;
        // The marker tells the player that the access unit is complete, so with several units,
        // such as SPS, PPS and a slice, only the slice's last packet carries it.
        const bool bLastUnit = u + 1 == units.size();
        if (size <= static_cast<size_t>(kMaxRtpPayload)) {
            std::string rtp;
            AppendRtpHeader(rtp, bLastUnit, packet.iPayloadType, wSequence++, dwTime, dwSsrc);
            rtp.append(reinterpret_cast<const char*>(pUnit), size);
            packet.rtpPackets.push_back(std::move(rtp));
            continue;
        }
        // The unit's first byte is not sent as such: its upper three bits go into the FU indicator
        // and its type into each FU header. For 0x65 the indicator is 0x7C and the type 5.
        const uint8_t byIndicator = static_cast<uint8_t>((pUnit[0] & 0xE0) | kFuA);
        const uint8_t byType = static_cast<uint8_t>(pUnit[0] & 0x1F);
        // Two bytes are taken off for the FU indicator and FU header, so a full fragment again
        // comes to kMaxRtpPayload.
        const size_t chunk = kMaxRtpPayload - 2;
        // Starts at 1 because the unit's first byte travels in the two FU bytes. A 3000-byte unit
        // gives fragments of 1398, 1398 and 203 bytes. The smallest unit that gets here, 1401
        // bytes, still makes two, so the start and end bits never meet in one fragment.
        for (size_t offset = 1; offset < size; offset += chunk) {
            const size_t length = std::min(chunk, size - offset);
            const bool bStart = offset == 1;
            const bool bEnd = offset + length == size;
            std::string rtp;
            AppendRtpHeader(rtp, bLastUnit && bEnd, packet.iPayloadType, wSequence++, dwTime, dwSsrc);
            rtp.push_back(static_cast<char>(byIndicator));
            rtp.push_back(static_cast<char>((bStart ? 0x80 : 0) | (bEnd ? 0x40 : 0) | byType));
            rtp.append(reinterpret_cast<const char*>(pUnit + offset), length);
            packet.rtpPackets.push_back(std::move(rtp));
        }
    }
    return !packet.rtpPackets.empty();
}

// One AAC frame with its AU header section (RFC 3640, AAC-hbr).
bool CutAudioFrame(const SGuestMediaPacket& packet, uint32_t dwTime, uint16_t& wSequence)
{
    const uint8_t* p = packet.pData;
    // An ADTS header with a CRC is two bytes longer.
    const int iHeader = packet.iLength >= 2 && (p[1] & 0x01) == 0 ? 9 : 7;
    // The ADTS header is left out, since the player learns the same settings from the config value
    // in the SDP. A packet shorter than its header gives a size below 1 and is refused next.
    const int iSize = packet.iLength - iHeader;
    // 8191 is the largest size that fits the 13 bits announced as sizelength=13 in the SDP.
    // Returning before the header is written leaves the sequence number unused.
    if (iSize < 1 || iSize > 8191)
        return false;
    std::string rtp;
    AppendRtpHeader(rtp, true, packet.iPayloadType, wSequence++, dwTime, packet.key.iDeviceID);
    // The first two bytes give the length of the AU headers in bits: 16, for the one header of two
    // bytes that follows.
    uint8_t ab[4] = {0x00, 0x10, 0, 0};
    // The size takes the upper 13 bits, the index the lower 3, which stay 0. A frame of 364 bytes
    // is written as 364 * 8 = 2912, or 0x0B60.
    WriteU16BE(static_cast<uint16_t>(iSize << 3), ab + 2);
    rtp.append(reinterpret_cast<const char*>(ab), sizeof(ab));
    rtp.append(reinterpret_cast<const char*>(p + iHeader), static_cast<size_t>(iSize));
    packet.rtpPackets.push_back(std::move(rtp));
    return true;
}

// Cuts the packet once for all RTSP guests and moves the stream's RTP state.
bool CutRtpPackets(const SGuestMediaPacket& packet, uint32_t dwClock)
{
    // A later guest reuses the packets of the first, so all of them see the same sequence numbers
    // and times. A cut that failed is remembered as well: the empty list answers false without
    // another try.
    if (packet.bRtpCut)
        return !packet.rtpPackets.empty();
    packet.bRtpCut = true;
    uint64_t qwState = 0;
    const bool bValid = packet.pStream->GetRtpState(qwState);
    SRtpState state = bValid ? UnpackRtpState(qwState) : SRtpState();
    SGuestStreamState& shared = packet.stream;
    if (!bValid && shared.bRtpCarry) {
        // The device is back after a time away, its clock perhaps from 0:
        // the players that waited see the numbers go on.
        const int64_t llAway = std::max<int64_t>(GuestClockMicroseconds() - shared.llCarryClock, 1000);
        // The RTP time moves on by the time away, at least one millisecond so that it does not
        // stand still. Two seconds away on the 90 kHz clock add 180000 ticks.
        const uint32_t dwResume = shared.dwCarryTime + static_cast<uint32_t>(llAway * dwClock / 1000000);
        // The offset is the difference between where the players should resume and what the
        // device's clock gives now. It may wrap below zero; adding it in 32 bits below wraps back
        // to the wanted time.
        shared.dwRtpOffset = dwResume - RtpClockTime(packet.qwTime, dwClock);
        state.wLastSequence = shared.wCarrySequence;
        shared.bRtpCarry = false;
    }
    // The cast makes the number after 65535 a 0, as RTP expects.
    uint16_t wSequence = static_cast<uint16_t>(state.wLastSequence + 1);
    const uint32_t dwTime = RtpClockTime(packet.qwTime, dwClock) + shared.dwRtpOffset;
    const bool bCut = packet.bVideo ? CutVideoFrame(packet, dwTime, wSequence) : CutAudioFrame(packet, dwTime, wSequence);
    if (!bCut)
        return false;
    // The cutters leave wSequence at the next free number, so the last one used is one less. The
    // state is stored only after a successful cut; a frame that could not be cut leaves no gap the
    // player would take for loss.
    state.wLastSequence = static_cast<uint16_t>(wSequence - 1);
    state.dwLastTime = dwTime;
    packet.pStream->SetRtpState(PackRtpState(state));
    return true;
}

CMessagingConnectionContext* ContextOf(CGuestMonitorChannel& guest, CStickyPtr<CMessagingConnectionContext>& holder)
{
    return guest.GetConnectionContext(holder);
}

// A new datagram sender for the track, aimed at the link's peer.
IPacketsSender* MakeTrackSender(CMessagingConnectionContext& context, int iPort)
{
    INetworkConnectionsProvider* pProvider = context.GetConnectionsProvider();
    // Null is a valid answer here: the callers hand it to the guest as it is, and
    // WriteRtpGuestMedia later logs the missing sender.
    if (pProvider == nullptr)
        return nullptr;
    IPacketsSender* pSender = pProvider->CreatePacketsSender();
    if (pSender == nullptr)
        return nullptr;
    const std::string peer = context.GetTcpRemoteAddress();
    pSender->SetDestination(peer.c_str(), false, false, iPort);
    return pSender;
}

// The RTP payload octets of the packets cut for one medium.
int64_t RtpPayloadOctets(const std::vector<std::string>& packets)
{
    int64_t llOctets = 0;
    // Only the RTP header is taken off. The FU bytes and the AU header section count as payload,
    // as a sender report's octet count expects.
    for (const std::string& rtp : packets)
        llOctets += static_cast<int64_t>(rtp.size()) - kRtpHeaderSize;
    return llOctets;
}

// A sender report of the track once one is due: the RTP time of the packet
// just sent, which leaves as the device delivers it, against the wall
// clock now; the track's counts include the packet.
bool TakeSenderReport(CGuestMonitorChannel& guest, const SGuestMediaPacket& packet, int iInterleavedChannel,
                      std::string& bytes)
{
    // Tracks are numbered the other way round from media kinds: track 1 is audio and 2 video, as
    // in the SDP's trackID, while kind 1 is video and 2 audio.
    const int iTrack = packet.bVideo ? 2 : 1;
    SRtcpTrackCounts counts;
    if (!guest.CountRtpPackets(iTrack, static_cast<int>(packet.rtpPackets.size()),
                               RtpPayloadOctets(packet.rtpPackets), guest.GetElapsedMicroseconds(), counts))
        return false;
    SRtcpSenderReport report;
    // SSRC and time are read back from bytes 8 and 4 of the first packet, where AppendRtpHeader
    // put them, so the report matches what was sent. The list must not be empty; both callers get
    // here only after CutRtpPackets returned true.
    report.dwSSRC = ReadU32BE(reinterpret_cast<const uint8_t*>(packet.rtpPackets.front().data()) + 8);
    report.dwRtpTimestamp = ReadU32BE(reinterpret_cast<const uint8_t*>(packet.rtpPackets.front().data()) + 4);
    report.qwNtpTime = NtpTimeOfSystemTime(static_cast<uint64_t>(guest.GetSenderReportWallTime(
        iTrack, report.dwRtpTimestamp, GetRtpClockRate(guest, packet.bVideo),
        static_cast<int64_t>(GetSystemTimeMicroseconds()))));
    report.dwPackets = counts.dwPackets;
    report.dwOctets = counts.dwOctets;
    report.iInterleavedChannel = iInterleavedChannel;
    return CGuestMonitorChannel::BuildRtcpReport(report, guest.GetText(GUEST_TEXT_STREAM_NAME), bytes) > 0;
}

}  // namespace

// Turns microseconds into ticks of the given clock, keeping the low 32 bits. 1.5 seconds at 90000
// give 90000 + 45000 = 135000. At that rate the result wraps about every 13 hours, which RTP times
// are allowed to do.
uint32_t RtpClockTime(uint64_t qwMicroseconds, uint32_t dwClock)
{
    // Split so that a time since 1601 times the clock stays in 64 bits.
    const uint64_t qwSeconds = qwMicroseconds / 1000000;
    const uint64_t qwRest = qwMicroseconds % 1000000;
    return static_cast<uint32_t>(qwSeconds * dwClock + qwRest * dwClock / 1000000);
}

// The audio track's RTP clock is its sample rate, the same figure the rtpmap line announces. A
// player reads the times by that line, so the two must stay equal.
uint32_t GetRtpClockRate(const CGuestMonitorChannel& guest, bool bVideo)
{
    return bVideo ? kVideoClock : static_cast<uint32_t>(guest.GetAudioSampleRate());
}

// Starts the SDP afresh with the session lines; the media sections are appended behind them.
// Without a guest or its connection context it returns false and leaves the string as it was.
bool CMessagingProtocolManagement::BuildSdpSession(CGuestMonitorChannel* pGuest, std::string& sdp)
{
    CStickyPtr<CMessagingConnectionContext> context;
    if (pGuest == nullptr || ContextOf(*pGuest, context) == nullptr)
        return false;
    const std::string url = context->GetRequestUrl();
    sdp = "v=0\r\no=- " + std::to_string(pGuest->GetGuestId()) + " " + std::to_string(kSessionVersion) +
          " IN IP4 " + context->GetLocalAddressText() +
          "\r\ns=CVN\r\nt=0 0\r\na=range:npt=now-\r\na=isma-compliance:2,2.0,2\r\n";
    if (!url.empty())
        sdp += "a=control:" + url + "\r\n";
    return true;
}

bool AppendRtspAudioSection(CMessagingProtocolManagement& relay, CGuestMonitorChannel& guest,
                            CMessagingConnectionContext& context, const CCaptureDeviceStatus& status,
                            const uint8_t* pHeader, int iSize, std::string& sdp)
{
    // The config value below prints the first two bytes of the codec header. The check comes
    // first, so a header too short takes no port and leaves the guest's sender alone.
    if (iSize < 2)
        return false;
    const int32_t i = guest.GetAudioChannel();
    const int iPort = relay.GetGuestMonitorChannelsMap()->GetNextMediaPort();
    IPacketsSender* pSender = MakeTrackSender(context, iPort);
    guest.SetAudioSender(pSender);
    const SCodecRow* pCodec = FindCodecRow(status.GetAudioChannelCodec(i));
    const std::string type = std::to_string(pCodec != nullptr ? pCodec->nRTPPayloadType : 96);
    const std::string peer = context.GetTcpRemoteAddress();
    // The AAC-hbr parameters describe the AU header CutAudioFrame writes: 13 bits of size and 3 of
    // index. Changing either side alone makes the player misread the frames. Config bytes 0x12 and
    // 0x10 appear as "1210".
    sdp += "m=audio " + std::to_string(iPort) + " RTP/AVP " + type + "\r\nc=IN IP4 " + peer +
           "\r\nb=AS:" + std::to_string(status.GetAudioChannelBitrate(i) / 1000) + "\r\na=rtpmap:" + type +
           " mpeg4-generic/" + std::to_string(guest.GetAudioSampleRate()) + "/" +
           std::to_string(status.GetAudioChannelNumberOfChannels(i)) + "\r\na=fmtp:" + type +
           " profile-level-id=15;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=" +
           Hex2(pHeader[0]) + Hex2(pHeader[1]) + "\r\na=mpeg4-esid:101\r\na=control:trackID=1\r\n";
    return true;
}

bool AppendRtspVideoSection(CMessagingProtocolManagement& relay, CGuestMonitorChannel& guest,
                            CMessagingConnectionContext& context, const CCaptureDeviceStatus& status,
                            const uint8_t* p, int iSize, std::string& sdp)
{
    // AVCDecoderConfigurationRecord: version, profile, compatibility,
    // level, length size, SPS count, then length-prefixed SPS, PPS count,
    // length-prefixed PPS.
    if (iSize < 8)
        return false;
    const size_t n = static_cast<size_t>(iSize);
    const size_t spsLength = ReadU16BE(p + 6);
    // Besides the SPS, the PPS count and the two bytes of PPS length must lie inside the record
    // before they are read.
    if (8 + spsLength + 3 > n)
        return false;
    // Skips the PPS count. With an SPS of 10 bytes it sits at 18, the PPS length at 19 and the PPS
    // at 21; a PPS of 4 bytes then needs a record of at least 25.
    const size_t ppsAt = 8 + spsLength + 1;
    const size_t ppsLength = ReadU16BE(p + ppsAt);
    if (ppsAt + 2 + ppsLength > n)
        return false;
    const int32_t i = guest.GetVideoChannel();
    int32_t iWidth = 0;
    int32_t iHeight = 0;
    status.GetVideoChannelImageSize(i, 0, iWidth, iHeight);
    const int iPort = relay.GetGuestMonitorChannelsMap()->GetNextMediaPort();
    IPacketsSender* pSender = MakeTrackSender(context, iPort);
    guest.SetVideoSender(pSender);
    const SCodecRow* pCodec = FindCodecRow(status.GetVideoChannelCodec(i, 0));
    const std::string type = std::to_string(pCodec != nullptr ? pCodec->nRTPPayloadType : 97);
    const std::string peer = context.GetTcpRemoteAddress();
    const std::string width = std::to_string(iWidth);
    const std::string height = std::to_string(iHeight);
    // Profile, compatibility and level are bytes 1 to 3 of the record, and both parameter sets go
    // as Base64 without their length prefixes. Here cliprect takes height before width, framesize
    // width before height.
    sdp += "m=video " + std::to_string(iPort) + " RTP/AVP " + type + "\r\nc=IN IP4 " + peer +
           "\r\nb=AS:" + std::to_string(status.GetVideoChannelBitrate(i, 0) / 1000) +
           "\r\na=framerate:" + std::to_string(status.GetVideoChannelRequestedFrameRate(i, 0)) +
           "\r\na=rtpmap:" + type + " H264/" + std::to_string(kVideoClock) + "\r\na=fmtp:" + type +
           " packetization-mode=1;profile-level-id=" + Hex2(p[1]) + Hex2(p[2]) + Hex2(p[3]) +
           ";sprop-parameter-sets=" + Base64Text(p + 8, spsLength) + "," + Base64Text(p + ppsAt + 2, ppsLength) +
           "\r\na=mpeg4-esid:201\r\na=cliprect:0,0," + height + "," + width + "\r\na=framesize:" + type + " " +
           width + "-" + height + "\r\na=control:trackID=2\r\n";
    return true;
}

bool SendRtspGuestHeaders(CMessagingProtocolManagement& relay, const SGuestWrite& write,
                          const SGuestMediaPacket& packet)
{
    CGuestMonitorChannel& guest = *write.pGuest;
    // The SDP goes out once per guest until the flag is cleared. The flag is set only after a
    // successful send, so a failed attempt is built again from the start.
    if (guest.HasFlag(GUEST_FLAG_SDP_SENT))
        return true;
    std::string sdp;
    if (!relay.BuildSdpSession(&guest, sdp))
        return false;
    // A new SDP needs both media sections, whatever was sent to this guest before.
    guest.SetHeaderSent(1, false);
    guest.SetHeaderSent(2, false);
    guest.ClearTimeBase();
    const uint32_t dwTime = static_cast<uint32_t>(packet.qwTime / 1000);
    // Each call gets the string that already holds the session lines and adds its section, so
    // audio comes ahead of video.
    if (!relay.SendGuestAudioHeader(&guest, dwTime, &sdp) || !relay.SendGuestVideoHeader(&guest, dwTime, &sdp))
        return false;
    CMessagingConnectionContext& context = *write.pContext;
    bool bSent;
    if (context.IsAccepted()) {
        // The DESCRIBE that asked may lie several requests back.
        std::string reply = BuildRtspContentHeader("RTSP/1.0 200 OK", guest.GetReplySequence(), "application/sdp",
                                                   static_cast<int>(sdp.size()));
        reply += sdp;
        bSent = context.SendMessageOrToGuest(reply.data(), static_cast<int>(reply.size()));
    } else {
        std::string line = "ANNOUNCE " + guest.GetText(GUEST_TEXT_STREAM_URL) + " RTSP/1.0";
        CMonitorIdentification identification;
        // Without a user name the request goes out with no Authorization line. Basic
        // authentication takes name and password joined by a colon, in Base64.
        if (context.GetMonitorIdentification(identification) && !identification.m_userName.empty()) {
            const std::string plain = MakeUTF8String(identification.m_userName) + ":" +
                                      MakeUTF8String(identification.m_password);
            line += "\r\nAuthorization: Basic " +
                    Base64Text(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
        }
        CXMLLogMessage message(L"Sending RTSP Announce");
        message.AddIntParameter(L"Monitor ID", guest.GetGuestId());
        LogGuestMessage(relay, LOG_LEVEL_STATUS, message);
        // Flag and stage are set ahead of the send, so they already hold by the time the server
        // can answer.
        guest.SetFlag(GUEST_FLAG_ANNOUNCE_SENT, true);
        guest.SetRtspStage(RtspClientStageAnnounceSent);
        bSent = context.SendRtspContent(line.c_str(), "application/sdp", sdp.data(), static_cast<int>(sdp.size()));
    }
    if (bSent)
        guest.SetFlag(GUEST_FLAG_SDP_SENT, true);
    return bSent;
}

void WriteRtpGuestMedia(CMessagingProtocolManagement& relay, const SGuestWrite& write, const SGuestMediaPacket& packet)
{
    CTraceScope trace("MPM::WRTP");
    CGuestMonitorChannel& guest = *write.pGuest;
    // The flag is set before it is tested, so the key frame itself passes. Audio is not held back
    // by the test.
    if (packet.bVideo && (packet.dwFlags & MEDIA_FLAG_KEY_FRAME) != 0)
        guest.SetFlag(GUEST_FLAG_KEY_FRAME_SEEN, true);
    // Frames before the first key frame would only show decoding errors.
    if (packet.bVideo && !guest.HasFlag(GUEST_FLAG_KEY_FRAME_SEEN))
        return;
    if (!CutRtpPackets(packet, GetRtpClockRate(guest, packet.bVideo)))
        return;
    if (guest.GetCarrier() == GUEST_CARRIER_CONNECTION) {
        // The channel belongs to the guest, while the framed block is kept with the packet. Guests
        // on the same channel therefore share one block without copying.
        const int iChannel = guest.GetValue(packet.iMediaKind);
        // The frame's packets go as one block, so that they leave in one
        // send, and whole or not at all.
        // Built anew (never changed) for a guest on another channel: the
        // output of the guests before still holds the one it had.
        if (packet.iInterleavedChannel != iChannel || !packet.rtpInterleaved) {
            // Each packet gets a 4-byte prefix, so packets of 1412 and 300 bytes need 1720. The
            // block is created at this final size and the appends below fill it.
            size_t total = 0;
            for (const std::string& rtp : packet.rtpPackets)
                total += 4 + rtp.size();
            // One too big for the guest's output stays empty: the output
            // refuses it as it refuses any block that does not fit.
            CSharedGuestBytes block;
            if (total <= static_cast<size_t>(CGuestMonitorChannel::kBufferSize))
                block = CSharedGuestBytes::Adopt(CSharedBlock::Create(static_cast<int>(total)));
            for (const std::string& rtp : packet.rtpPackets) {
                if (!block)
                    break;
                // The RTSP interleaved frame: '$', the channel, then the length in 16 bits. The
                // longest packet cut here is an audio one of 8207 bytes, so the length fits.
                uint8_t prefix[4] = {'$', static_cast<uint8_t>(iChannel), 0, 0};
                WriteU16BE(static_cast<uint16_t>(rtp.size()), prefix + 2);
                block->Append(prefix, sizeof(prefix));
                block->Append(rtp.data(), static_cast<int>(rtp.size()));
            }
            packet.rtpInterleaved = std::move(block);
            packet.iInterleavedChannel = iChannel;
        }
        // Returning on a refused block also skips TakeSenderReport, so packets that never entered
        // the output are not counted as sent.
        if (!WriteGuestSendBlock(relay, write, packet, SGuestOutputBlock(nullptr, 0, packet.rtpInterleaved),
                                 L"Cannot write RTP TCP block", true))
            return;
        // The report goes behind the media on the track's RTCP channel; one
        // that finds no room waits for the next packet's turn.
        std::string report;
        if (TakeSenderReport(guest, packet, iChannel + 1, report))
            guest.WriteOutputBlock(report.data(), static_cast<int>(report.size()));
        return;
    }
    CStickyHolder<IPacketsSender> sender(guest.GetSender(packet.iMediaKind));
    if (!sender) {
        CXMLLogMessage message(L"Missing guest monitor packets sender");
        message.AddIntParameter(L"Monitor ID", guest.GetGuestId());
        LogGuestMessage(relay, LOG_LEVEL_WARNING, message);
        return;
    }
    // Datagrams go only once the player named its port.
    if (guest.GetTrackPort(packet.bVideo ? 2 : 1) == 0)
        return;
    for (const std::string& rtp : packet.rtpPackets)
        sender->Send(rtp.data(), static_cast<int>(rtp.size()), nullptr, nullptr);
    CStickyHolder<IPacketsSender> reports(guest.GetTrackReportSender(packet.bVideo ? 2 : 1));
    std::string report;
    // The -1 stands for no link channel, as this report leaves as a datagram. Without a report
    // sender the counting is skipped too.
    if (reports && TakeSenderReport(guest, packet, -1, report))
        reports->Send(report.data(), static_cast<int>(report.size()), nullptr, nullptr);
}

void CGuestRtcpReceiver::Register(IPacketsReceiver* pReceiver, int32_t iGuestID)
{
    CGuestMonitorChannelsMap* pGuests = m_relay.GetGuestMonitorChannelsMap();
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // Each registration first drops the receivers whose guest is gone or no longer owns them,
    // which keeps the map from growing with every SETUP.
    for (auto it = m_guests.begin(); it != m_guests.end();) {
        CStickyPtr<CGuestMonitorChannel> guest;
        int iTrack = 0;
        const bool bLive = pGuests != nullptr && pGuests->FindGuestMonitorChannel(it->second, guest) != nullptr &&
                           guest->HasTrackReportReceiver(it->first, iTrack);
        it = bLive ? std::next(it) : m_guests.erase(it);
    }
    // An assignment, so a receiver at an address used before replaces the old entry.
    m_guests[pReceiver] = iGuestID;
}

int CGuestRtcpReceiver::ParsePacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider*, const char*, int,
                                    const uint8_t* pData, int iLength, IReturnablePacket*)
{
    CTraceScope trace("GRR::PP");
    int32_t iGuestID = 0;
    {
        // The lock covers only the lookup. The ID is copied out, so handling the report does not
        // hold up a Register on another thread.
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        const auto it = m_guests.find(pReceiver);
        if (it == m_guests.end())
            return 0;
        iGuestID = it->second;
    }
    CGuestMonitorChannelsMap* pGuests = m_relay.GetGuestMonitorChannelsMap();
    CStickyPtr<CGuestMonitorChannel> guest;
    int iTrack = 0;
    // The guest must still own the receiver: an address freed and taken
    // again belongs to someone else.
    if (pGuests == nullptr || pGuests->FindGuestMonitorChannel(iGuestID, guest) == nullptr ||
        !guest->HasTrackReportReceiver(pReceiver, iTrack))
        return 0;
    TakeGuestRtcp(m_relay, *guest.Get(), iTrack, pData, iLength);
    return 0;
}

void SetupGuestRtcpTrack(CMessagingProtocolManagement& relay, CMessagingConnectionContext& context,
                         CGuestMonitorChannel& guest, int iTrack, const std::string& peer, int iRtcpPort)
{
    INetworkConnectionsProvider* pProvider = context.GetConnectionsProvider();
    if (pProvider == nullptr || iRtcpPort <= 0 || iRtcpPort > 65535)
        return;
    // The SETUP reply names the port beside the media port as ours.
    const int iMediaPort = guest.GetTrackValue(iTrack);
    // Media port 5004 gives 5005 for RTCP. 65535 has no port beside it; the 0 then skips the
    // receiver and leads to the branch that only sends.
    int iPort = iMediaPort > 0 && iMediaPort < 65535 ? iMediaPort + 1 : 0;
    // A track set up again frees its port first.
    guest.SetTrackReportReceiver(iTrack, nullptr);
    IPacketsReceiver* pReceiver = nullptr;
    if (iPort != 0)
        pReceiver = pProvider->CreatePacketsReceiver(L"", context.GetLocalAddressText().c_str(), &iPort, false,
                                                     &relay.GetGuestRtcpReceiver());
    IPacketsSender* pSender = nullptr;
    if (pReceiver != nullptr) {
        // Both come with no reference; the guest takes the first.
        guest.SetTrackReportReceiver(iTrack, pReceiver);
        relay.GetGuestRtcpReceiver().Register(pReceiver, guest.GetGuestId());
        pSender = pReceiver->CreateSender();
    } else {
        CXMLLogMessage message(L"RTCP port of an RTSP track taken: receiver reports are not read");
        message.AddIntParameter(L"Monitor ID", guest.GetGuestId());
        message.AddIntParameter(L"track ID", iTrack);
        message.AddIntParameter(L"UDP Port", iPort);
        LogGuestMessage(relay, LOG_LEVEL_WARNING, message);
        // The player still gets sender reports from a separate sender; only its own reports go
        // unread.
        pSender = pProvider->CreatePacketsSender();
    }
    if (pSender == nullptr)
        return;
    guest.SetTrackReportSender(iTrack, pSender);
    pSender->SetDestination(peer.c_str(), false, false, iRtcpPort);
}

// Takes RTCP from either carrier. The track comes from the caller, by receiver or by channel,
// because both tracks share one SSRC and the report alone cannot tell them apart.
void TakeGuestRtcp(CMessagingProtocolManagement& relay, CGuestMonitorChannel& guest, int iTrack,
                   const uint8_t* pData, int iLength)
{
    SRtcpReceiverReport reports[kMaxReportBlocks];
    const int iFound = ParseRtcpReceiverReports(pData, iLength, reports, kMaxReportBlocks);
    const uint32_t dwSSRC = static_cast<uint32_t>(guest.GetDeviceId());
    for (int i = 0; i < iFound; ++i) {
        // Only blocks about our own source.
        if (reports[i].dwSourceSSRC != dwSSRC)
            continue;
        SRtcpReceiverReport previous;
        // Asked before the report is stored, as afterwards there would always be a previous one.
        // Only the answer is used: the first report of a track is logged, later ones are just
        // noted.
        const bool bFirst = !guest.GetLastReceiverReport(iTrack, previous);
        guest.NoteReceiverReport(iTrack, reports[i]);
        if (!bFirst)
            continue;
        CXMLLogMessage message(L"RTCP receiver report from RTSP player");
        message.AddIntParameter(L"Monitor ID", guest.GetGuestId());
        message.AddIntParameter(L"track ID", iTrack);
        message.AddIntParameter(L"Cumulative lost", reports[i].iCumulativeLost);
        message.AddIntParameter(L"Jitter", static_cast<int32_t>(reports[i].dwJitter));
        LogGuestMessage(relay, LOG_LEVEL_STATUS, message);
    }
}

void CMessagingProtocolManagement::HandleRtspInterleavedData(CMessagingConnectionContext* pContext, int iChannel,
                                                             const uint8_t* pData, int iLength)
{
    // An ID of 0 means the link has no guest, and its data is dropped. So is data for a guest of
    // another format or carrier.
    const int32_t iGuestID = pContext != nullptr ? pContext->GetGuestMonitorId() : 0;
    CStickyPtr<CGuestMonitorChannel> guest;
    if (iGuestID == 0 || !m_pGuests || m_pGuests->FindGuestMonitorChannel(iGuestID, guest) == nullptr ||
        guest->GetFormat() != GUEST_FORMAT_RTSP || guest->GetCarrier() != GUEST_CARRIER_CONNECTION)
        return;
    // A track's RTCP channel follows its RTP channel (kinds 1 video, 2 audio).
    int iTrack = 0;
    // With video on channel 0 and audio on 2, channel 1 leads to track 2 and channel 3 to track 1;
    // data on other channels is ignored. A medium the guest does not take is ruled out first, so
    // its channel value cannot match by chance.
    if (guest->GetVideoChannel() >= 0 && iChannel == guest->GetValue(1) + 1)
        iTrack = 2;
    else if (guest->GetAudioChannel() >= 0 && iChannel == guest->GetValue(2) + 1)
        iTrack = 1;
    if (iTrack != 0)
        TakeGuestRtcp(*this, *guest.Get(), iTrack, pData, iLength);
}
