/*
 * Builds the FLV bytes of a frame once and lends them to each guest, whose writer puts its own
 * timed header in front. The writer then queues the block and reports the outcome to
 * NoteGuestFlvQueued, which may clear the flag that the next BuildGuestFlvData call tests.
 */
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
    // Tested per guest ahead of the shared result, so a waiting guest gets null even when the tag
    // is already built.
    if (packet.bVideo && !write.pGuest->HasFlag(GUEST_FLAG_KEY_FRAME_SEEN))
        return nullptr;
    if (packet.iFlvBuilt == 0) {
        // Set before the attempt: a failed or oversized build stays -1 and is not repeated for the
        // next guest.
        packet.iFlvBuilt = -1;
        // Built in a scratch text, then once into the block every guest's
        // link holds.
        thread_local std::string t_rest;
        std::string& rest = t_rest;
        // The scratch text outlives the call and still holds the previous frame.
        rest.clear();
        const bool bBuilt = packet.bVideo
                                ? BuildFlvVideoData(packet.pData, packet.iLength, packet.bFlvKeyFrame, rest)
                                : BuildFlvAudioData(packet.pData, packet.iLength, rest);
        CSharedGuestBytes block;
        if (bBuilt && rest.size() <= static_cast<size_t>(kFlvMaxDataSize))
            block = CSharedGuestBytes::Adopt(CSharedBlock::Create(static_cast<int>(rest.size()) + 4));
        if (block) {
            packet.iFlvDataSize = static_cast<int>(rest.size());
            uint8_t size[4];
            // For 1000 data bytes the block holds 1004 and its last four say 1011, the tag header
            // included.
            WriteU32BE(static_cast<uint32_t>(packet.iFlvDataSize + kFlvTagHeaderSize), size);
            block->Append(rest.data(), packet.iFlvDataSize);
            block->Append(size, sizeof(size));
            packet.flvTagRest = std::move(block);
            packet.iFlvBuilt = 1;
        }
    }
    return packet.iFlvBuilt > 0 ? &packet.flvTagRest : nullptr;
}

void NoteGuestFlvQueued(const SGuestWrite& write, const SGuestMediaPacket& packet, bool bQueued)
{
    // A refused audio block leaves the flag alone, so video goes on.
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
