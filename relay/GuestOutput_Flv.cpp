/*
 * Turns guest media packets into FLV data and sends ready-made header blocks, with the guest's
 * key-frame flag deciding whether video may pass after a packet was lost.
 */
#include "relay/GuestOutput_Flv.h"

#include "relay/GuestFlvTags.h"
#include "relay/GuestOutput.h"
#include "streams/GuestMonitorChannel.h"

bool BuildGuestFlvData(const SGuestWrite& write, const SGuestMediaPacket& packet, std::vector<uint8_t>& data)
{
    data.clear();
    if (!packet.stream.bStarted)
        return false;
    if (!packet.bVideo)
        return BuildFlvAudioData(packet.pData, packet.iLength, data);
    // Audio has already returned above, so only video waits for the flag.
    if (!write.pGuest->HasFlag(GUEST_FLAG_KEY_FRAME_SEEN))
        return false;
    return BuildFlvVideoData(packet.pData, packet.iLength, packet.bFlvKeyFrame, data);
}

void NoteGuestFlvQueued(const SGuestWrite& write, const SGuestMediaPacket& packet, bool bQueued)
{
    // Later video frames can depend on the one lost here, so video is held back until the flag is
    // set again; lost audio leaves it alone.
    if (!bQueued && packet.bVideo)
        write.pGuest->SetFlag(GUEST_FLAG_KEY_FRAME_SEEN, false);
}

bool WriteGuestHeaderBlock(CMessagingProtocolManagement& relay, CGuestMonitorChannel& guest,
                           CMessagingConnectionContext& context, int32_t iMediaKind, const std::vector<uint8_t>& block,
                           const wchar_t* wszRefusal)
{
    SGuestWrite write;
    write.pGuest = &guest;
    write.pContext = &context;
    SGuestMediaPacket packet;
    packet.iMediaKind = iMediaKind;
    return WriteGuestSendBlock(relay, write, packet, block.data(), static_cast<int>(block.size()), wszRefusal);
}
