#pragma once
// Guest media output: one media packet of a device, delivered in stream
// order, written in the byte format of every guest of its stream.
//
// The common part (GuestOutput.cpp) prepares the packet once, walks the
// stream's guests, runs each guest's header step until it succeeds, starts
// the guest's clock and hands the packet to the row of the guest's format
// in kGuestFormats. Each format lives in its own file (GuestOutput_Rtp.cpp,
// GuestOutput_Rtmp.cpp, GuestOutput_HttpFlv.cpp) and writes through
// QueueGuestBlock, which interleaves audio and video for the formats that
// share one link and keeps every block whole in the guest's send buffer.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/MutualExclusion.h"
#include "net/PacketParser.h"
#include "relay/guests/GuestFlvTags.h"
#include "streams/GuestMonitorChannel.h"
#include "streams/MediaStreamKey.h"

class CCaptureDeviceStatus;
class CGuestMonitorChannel;
class CMediaStream;
class CMessagingConnectionContext;
class CMessagingProtocolManagement;
class CXMLLogMessage;
struct SMediaPacket;

// What the stream's guests share between packets; the delivery of one
// stream runs on one thread at a time.
struct SGuestStreamState {
    bool bStarted = false;          // a key frame (or any audio) arrived
    bool bHasLastFrameTime = false;
    uint64_t qwLastFrameTime = 0;   // microseconds, of the last complete frame
    int32_t iFrameCounter = 0;
    // The stream's codec header as its last delivery saw it: a delivery
    // runs under its stream's lock and reads the other stream's header
    // here, never under that stream's lock.
    std::string codecHeader;
    // The RTP numbers a device that left had reached, kept for its waiting
    // guests: its next session goes on from them by the time away.
    bool bRtpCarry = false;
    uint16_t wCarrySequence = 0;
    uint32_t dwCarryTime = 0;
    int64_t llCarryClock = 0;  // when it left, monotonic microseconds
    // Added to the RTP time of the device's clock since it came back.
    uint32_t dwRtpOffset = 0;
};

// The guest output's view of every stream, by key.
class CGuestStreamStates {
public:
    // A copy; a new state for a stream not seen yet.
    SGuestStreamState Get(const SMediaStreamKey& key);
    void Set(const SMediaStreamKey& key, const SGuestStreamState& state);
    void Set(const SMediaStreamKey& key, SGuestStreamState&& state);
    void Remove(const SMediaStreamKey& key);
    // The streams of the device that have a state.
    std::vector<SMediaStreamKey> KeysOfDevice(int32_t iDeviceID);

private:
    CMutualExclusion m_lock;
    std::map<SMediaStreamKey, SGuestStreamState> m_states;
};

// The packet as every guest format reads it, worked out once per call.
struct SGuestMediaPacket {
    const SMediaPacket* pRecord = nullptr;
    CMediaStream* pStream = nullptr;
    SMediaStreamKey key;
    // As it was before this packet; the RTP cut moves its RTP fields.
    mutable SGuestStreamState stream;

    // P and L: the packet's payload, or the whole frame once a fragment
    // completed it (bComplete).
    const uint8_t* pData = nullptr;
    int iLength = 0;
    bool bComplete = false;
    bool bVideo = false;       // channel types 1 and 3; audio 2 and 4
    int32_t iMediaKind = 0;    // the channel type
    uint64_t qwTime = 0;       // microseconds
    uint32_t dwFlags = 0;

    int iPayloadOffset = 0;    // 4 (the start code) or 7 (the ADTS header)
    uint8_t byNalHeader = 0;   // video
    bool bKeyFrame = false;    // flag 0x10 with more than 4 bytes: every guest has seen a key frame
    bool bFlvKeyFrame = false; // FLV frame type 1 (0x17) and the 12-byte RTMP chunk header
    int iPayloadType = 0;      // RTP, from the stream's codec
    uint8_t byTagType = 0;     // FLV: 9 video, 8 audio
    uint8_t byChunkStream = 0; // RTMP: 4 video, 5 audio
    uint8_t abDataHeader[9] = {};  // FLV video (9 bytes) or audio (2 bytes) data header
    int iDataHeaderLength = 0;
    int iDataSize = 0;         // D: data header + L - payload offset

    // The RTP packets of the frame, cut for the first RTSP guest and sent
    // alike to the others: the stream's sequence numbers are theirs all.
    mutable std::vector<std::string> rtpPackets;
    mutable bool bRtpCut = false;
    // The packets '$'-framed on one interleaved channel, built for the first
    // guest over RTSP/TCP on that channel and held by the next ones' output.
    mutable CSharedGuestBytes rtpInterleaved;
    mutable int iInterleavedChannel = -1;
    // A tag of the frame after its 11-byte header: the FLV data (video or
    // audio data of a tag, the body of an RTMP media message), then the
    // previous-tag size. Built for the first FLV or RTMP guest and held by
    // every guest's output: 1 built, -1 nothing to play, 0 not yet.
    mutable CSharedGuestBytes flvTagRest;
    mutable int iFlvDataSize = 0;
    mutable int iFlvBuilt = 0;
    // The first raw RTMP message built of it, whose chunks behind the first
    // header the next guests share.
    mutable SSharedRtmpMessage rtmpMessage;
};

// One guest and one packet.
struct SGuestWrite {
    CGuestMonitorChannel* pGuest = nullptr;
    CMessagingConnectionContext* pContext = nullptr;  // the guest's link
    uint32_t dwTime = 0;       // T: milliseconds since the guest's reference time
    bool bInterleave = false;  // audio and video share the link (UsesInterleaving)
};

// One row per guest format.
struct SGuestFormatRow {
    int32_t iFormat;
    // The formats that write whole frames only skip incomplete packets.
    bool bWholeFramesOnly;
    // What the guest needs once before media, each item once (the guest's
    // flags); false leaves the packet for this guest and the step is tried
    // again with the next packet. Runs before the guest plays.
    bool (*pfnSendHeaders)(CMessagingProtocolManagement& relay, const SGuestWrite& write,
                           const SGuestMediaPacket& packet);
    // The packet in the format, once the guest plays.
    void (*pfnWriteMedia)(CMessagingProtocolManagement& relay, const SGuestWrite& write,
                          const SGuestMediaPacket& packet);
};

// The formats' entries (each format's file).
bool SendRtspGuestHeaders(CMessagingProtocolManagement& relay, const SGuestWrite& write,
                          const SGuestMediaPacket& packet);
void WriteRtpGuestMedia(CMessagingProtocolManagement& relay, const SGuestWrite& write,
                        const SGuestMediaPacket& packet);
bool SendRtmpGuestHeaders(CMessagingProtocolManagement& relay, const SGuestWrite& write,
                          const SGuestMediaPacket& packet);
void WriteRtmpRawGuestMedia(CMessagingProtocolManagement& relay, const SGuestWrite& write,
                            const SGuestMediaPacket& packet);
void WriteRtmpFlvGuestMedia(CMessagingProtocolManagement& relay, const SGuestWrite& write,
                            const SGuestMediaPacket& packet);
bool SendHttpFlvGuestHeaders(CMessagingProtocolManagement& relay, const SGuestWrite& write,
                             const SGuestMediaPacket& packet);
void WriteHttpFlvGuestMedia(CMessagingProtocolManagement& relay, const SGuestWrite& write,
                            const SGuestMediaPacket& packet);

// A codec header (the AVCDecoderConfigurationRecord or the
// AudioSpecificConfig) in the RTMP or HTTP-FLV form, for
// CMessagingProtocolManagement::SendGuestVideoHeader and
// SendGuestAudioHeader, which fetch it and dispatch by format.
bool SendRtmpCodecHeader(CMessagingProtocolManagement& relay, CGuestMonitorChannel& guest,
                         CMessagingConnectionContext& context, bool bVideo, const uint8_t* pHeader, int iSize,
                         uint32_t dwTime);
bool SendHttpFlvCodecHeader(CMessagingProtocolManagement& relay, CGuestMonitorChannel& guest,
                            CMessagingConnectionContext& context, bool bVideo, const uint8_t* pHeader, int iSize,
                            uint32_t dwTime);

// The RTSP forms (GuestOutput_Rtp.cpp): the media sections of the SDP,
// each with a new datagram sender for its track.
bool AppendRtspAudioSection(CMessagingProtocolManagement& relay, CGuestMonitorChannel& guest,
                            CMessagingConnectionContext& context, const CCaptureDeviceStatus& status,
                            const uint8_t* pHeader, int iSize, std::string& sdp);
bool AppendRtspVideoSection(CMessagingProtocolManagement& relay, CGuestMonitorChannel& guest,
                            CMessagingConnectionContext& context, const CCaptureDeviceStatus& status,
                            const uint8_t* pHeader, int iSize, std::string& sdp);
// The RTP clock of a guest's medium: 90 kHz for video (RFC 6184), the
// sample rate for audio.
uint32_t GetRtpClockRate(const CGuestMonitorChannel& guest, bool bVideo);
// The low 32 bits of the time on that clock.
uint32_t RtpClockTime(uint64_t qwMicroseconds, uint32_t dwClock);

// RTCP of RTSP players over UDP: each track's reports arrive at the port
// beside its media port, on a receiver of the guest's; this parser, one
// per relay core, hands them to the guest that owns the receiver.
class CGuestRtcpReceiver : public IPacketParser {
public:
    explicit CGuestRtcpReceiver(CMessagingProtocolManagement& relay) : m_relay(relay) {}
    CGuestRtcpReceiver(const CGuestRtcpReceiver&) = delete;
    CGuestRtcpReceiver& operator=(const CGuestRtcpReceiver&) = delete;

    // The receiver of a guest's track; entries of guests gone are dropped.
    void Register(IPacketsReceiver* pReceiver, int32_t iGuestID);
    int ParsePacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider, const char* szSenderAddress,
                    int iSenderPort, const uint8_t* pData, int iLength, IReturnablePacket* pPacket) override;
    IReturnablePacket* AllocatePacket(uint8_t**, int*) override { return nullptr; }

private:
    CMessagingProtocolManagement& m_relay;
    CMutualExclusion m_lock;
    std::map<IPacketsReceiver*, int32_t> m_guests;
};

// The RTCP sender of a guest's track over UDP, aimed at the player's RTCP
// port: from the port beside the track's media port, whose receiver takes
// the player's reports, or from a port of its own when that one is taken.
void SetupGuestRtcpTrack(CMessagingProtocolManagement& relay, CMessagingConnectionContext& context,
                         CGuestMonitorChannel& guest, int iTrack, const std::string& peer, int iRtcpPort);
// RTCP a player sent for a track of its guest (1 audio, 2 video): its
// receiver reports are kept in the guest, the first of each track logged.
void TakeGuestRtcp(CMessagingProtocolManagement& relay, CGuestMonitorChannel& guest, int iTrack,
                   const uint8_t* pData, int iLength);

// The message to the relay core's logger when it takes the level.
void LogGuestMessage(CMessagingProtocolManagement& relay, int iLevel, CXMLLogMessage& message);

// The row of a format; null for an unknown one.
const SGuestFormatRow* FindGuestFormat(int32_t iFormat);

// One whole block of a guest's output, in time order: with interleaving
// through the pending buffer, else into the send buffer, which is then
// flushed. False when no room was found (after emptying the send buffer
// from the third refusal in a row on: blocks not yet begun go, and what
// waits to interleave); media dropped on the way makes the guest's video
// wait for the next key frame, and an emptied buffer its codec headers.
// The pending blocks into the send buffer, oldest first, whatever their
// time: the medium that would follow them has stopped.
void MoveAllPendingGuestBlocks(CMessagingProtocolManagement& relay, CGuestMonitorChannel& guest);
// A monotonic clock in microseconds for the guests' pauses.
int64_t GuestClockMicroseconds();
bool QueueGuestBlock(CMessagingProtocolManagement& relay, const SGuestWrite& write, const SGuestMediaPacket& packet,
                     const SGuestOutputBlock& block);
inline bool QueueGuestBlock(CMessagingProtocolManagement& relay, const SGuestWrite& write,
                            const SGuestMediaPacket& packet, const void* pBlock, int iLength)
{
    return QueueGuestBlock(relay, write, packet, SGuestOutputBlock(pBlock, iLength));
}
// The same straight into the send buffer; the refusal logged with the
// text given (at level 2). Media (bMedia) that finds no room makes the
// guest's video wait for the next key frame; once the stalled guest's
// buffer is emptied, media waits for the codec headers to go again.
bool WriteGuestSendBlock(CMessagingProtocolManagement& relay, const SGuestWrite& write,
                         const SGuestMediaPacket& packet, const SGuestOutputBlock& block, const wchar_t* wszRefusal,
                         bool bMedia = false);
inline bool WriteGuestSendBlock(CMessagingProtocolManagement& relay, const SGuestWrite& write,
                                const SGuestMediaPacket& packet, const void* pBlock, int iLength,
                                const wchar_t* wszRefusal)
{
    return WriteGuestSendBlock(relay, write, packet, SGuestOutputBlock(pBlock, iLength), wszRefusal);
}
