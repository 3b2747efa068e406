#include "relay/guests/GuestOutput_Flv.h"

#include "relay/guests/GuestFlvTags.h"
#include "relay/guests/GuestOutput.h"
#include "streams/GuestMonitorChannel.h"

const std::vector<uint8_t>* BuildGuestFlvData(const SGuestWrite& write, const SGuestMediaPacket& packet)
{
    if (!packet.stream.bStarted)
        return nullptr;
    if (packet.bVideo && !write.pGuest->HasFlag(GUEST_FLAG_KEY_FRAME_SEEN))
        return nullptr;
    if (packet.iFlvBuilt == 0) {
        const bool bBuilt = packet.bVideo
                                ? BuildFlvVideoData(packet.pData, packet.iLength, packet.bFlvKeyFrame, packet.flvData)
                                : BuildFlvAudioData(packet.pData, packet.iLength, packet.flvData);
        packet.iFlvBuilt = bBuilt ? 1 : -1;
    }
    return packet.iFlvBuilt > 0 ? &packet.flvData : nullptr;
}

void NoteGuestFlvQueued(const SGuestWrite& write, const SGuestMediaPacket& packet, bool bQueued)
{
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
