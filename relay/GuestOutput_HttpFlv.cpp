// Guest media output to HTTP-FLV players: the stream request, the codec
// headers and media as FLV tags in HTTP chunks.
#include "relay/GuestOutput.h"
#include "relay/MessagingProtocolManagement.h"

bool SendHttpFlvGuestHeaders(CMessagingProtocolManagement&, const SGuestWrite&, const SGuestMediaPacket&)
{
    return false;
}

void WriteHttpFlvGuestMedia(CMessagingProtocolManagement&, const SGuestWrite&, const SGuestMediaPacket&) {}

bool SendHttpFlvCodecHeader(CMessagingProtocolManagement&, CGuestMonitorChannel&, CMessagingConnectionContext&, bool,
                            const uint8_t*, int, uint32_t)
{
    return false;
}

bool CMessagingProtocolManagement::HandleHttpStreamRequest(CMessagingConnectionContext*, const std::string&,
                                                           const std::string&, bool)
{
    return false;
}
