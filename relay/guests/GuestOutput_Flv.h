#pragma once
// What the FLV-based guest formats (RTMP and HTTP-FLV) share: the data of a
// media packet under their start and key-frame rules.
#include <cstdint>
#include <vector>

#include "streams/GuestMonitorChannel.h"

class CGuestMonitorChannel;
class CMessagingConnectionContext;
class CMessagingProtocolManagement;
struct SGuestMediaPacket;
struct SGuestWrite;

// The FLV data of the packet's frame (video, every NAL unit with its own
// length) or ADTS frame (audio). False while the stream has not started,
// for video before the guest saw a key frame, and for a packet with nothing
// to play.
// Built once per packet for all its guests, followed by the previous-tag
// size of its tag (packet.flvTagRest, the data packet.iFlvDataSize bytes);
// null when there is none.
const CSharedGuestBytes* BuildGuestFlvData(const SGuestWrite& write, const SGuestMediaPacket& packet);
// After a block was offered to the guest's output: a video block that found
// no room makes the guest wait for the next key frame.
void NoteGuestFlvQueued(const SGuestWrite& write, const SGuestMediaPacket& packet, bool bQueued);
// A block that is no media packet (a header, metadata, the play start)
// straight into the guest's send buffer; the medium names it in the log of
// a refusal. False when it found no room.
bool WriteGuestHeaderBlock(CMessagingProtocolManagement& relay, CGuestMonitorChannel& guest,
                           CMessagingConnectionContext& context, int32_t iMediaKind, const std::vector<uint8_t>& block,
                           const wchar_t* wszRefusal);
