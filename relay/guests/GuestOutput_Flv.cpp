#include "relay/guests/GuestOutput_Flv.h"

#include <memory>
#include <string>

#include "core/text/ByteOrder.h"
#include "relay/guests/GuestFlvTags.h"
#include "relay/guests/GuestOutput.h"
#include "streams/GuestMonitorChannel.h"

const CSharedGuestBytes* BuildGuestFlvData(const SGuestWrite& write, const SGuestMediaPacket& packet)
{
    if (!packet.stream.bStarted)
        return nullptr;
    if (packet.bVideo && !write.pGuest->HasFlag(GUEST_FLAG_KEY_FRAME_SEEN))
        return nullptr;
    if (packet.iFlvBuilt == 0) {
        packet.iFlvBuilt = -1;
        auto rest = std::make_shared<std::string>();
        const bool bBuilt = packet.bVideo
                                ? BuildFlvVideoData(packet.pData, packet.iLength, packet.bFlvKeyFrame, *rest)
                                : BuildFlvAudioData(packet.pData, packet.iLength, *rest);
        if (bBuilt && rest->size() <= static_cast<size_t>(kFlvMaxDataSize)) {
            packet.iFlvDataSize = static_cast<int>(rest->size());
            uint8_t size[4];
            WriteU32BE(static_cast<uint32_t>(packet.iFlvDataSize + kFlvTagHeaderSize), size);
            rest->append(reinterpret_cast<const char*>(size), sizeof(size));
            packet.flvTagRest = std::move(rest);
            packet.iFlvBuilt = 1;
        }
    }
    return packet.iFlvBuilt > 0 ? &packet.flvTagRest : nullptr;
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
