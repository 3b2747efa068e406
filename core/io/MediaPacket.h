#pragma once
// The in-memory form of a media packet of the binary packet format, as the
// media streams, players and recorders use it. The payload is not owned:
// it points into the packet it was read from.
#include <cstdint>

// Media flags.
enum : uint32_t {
    MEDIA_FLAG_FIRST_FRAGMENT = 0x01,
    MEDIA_FLAG_LAST_FRAGMENT = 0x02,
    // A video frame that decodes on its own.
    MEDIA_FLAG_KEY_FRAME = 0x08,
    MEDIA_FLAG_CODEC_CONFIG = 0x10,  // the frame carries codec configuration
    // The same bit as the recorder reads it: a set may be split here.
    MEDIA_FLAG_SPLIT_POINT = MEDIA_FLAG_CODEC_CONFIG,
};

struct SMediaPacket {
    uint32_t dwDeviceID = 0;
    int32_t iMediaType = 0;  // the channel type
    uint32_t dwChannelIndex = 0;
    uint32_t dwPacketIndex = 0;  // the serial of the packet in its channel
    uint32_t dwFlags = 0;
    uint64_t qwTimestamp = 0;  // microseconds
    const uint8_t* pPayload = nullptr;
    int iPayloadLength = 0;
    // Two trailing words; they start at 0.
    uint32_t dwTrailing[2] = {0, 0};
};
