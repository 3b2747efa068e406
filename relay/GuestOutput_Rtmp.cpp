// Guest media output to RTMP players: the play start, onMetaData, the
// codec headers and media as RTMP messages (raw or as FLV tags).
#include "relay/GuestOutput.h"
#include "relay/MessagingProtocolManagement.h"

bool SendRtmpGuestHeaders(CMessagingProtocolManagement&, const SGuestWrite&, const SGuestMediaPacket&)
{
    return false;
}

void WriteRtmpRawGuestMedia(CMessagingProtocolManagement&, const SGuestWrite&, const SGuestMediaPacket&) {}

void WriteRtmpFlvGuestMedia(CMessagingProtocolManagement&, const SGuestWrite&, const SGuestMediaPacket&) {}

bool SendRtmpCodecHeader(CMessagingProtocolManagement&, CGuestMonitorChannel&, CMessagingConnectionContext&, bool,
                         const uint8_t*, int, uint32_t)
{
    return false;
}

bool CMessagingProtocolManagement::SendRtmpMetaData(CMessagingConnectionContext*, CGuestMonitorChannel*, uint32_t)
{
    return false;
}
