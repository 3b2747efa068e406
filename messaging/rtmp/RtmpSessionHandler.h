#pragma once
// What an RTMP server session calls upwards: the owner of the link (its
// connection context) and, through it, the relay core.
#include <cstdint>

struct SRtmpChunkHeader;

class IRtmpSessionHandler {
public:
    // The handshake is complete: the link counts as connected.
    virtual void OnRtmpConnected() = 0;
    // Handshake bytes received, for the link's traffic counter.
    virtual void OnRtmpBytesReceived(int iBytes) = 0;
    // One whole message, its payload valid during the call. The answer is
    // sent through the session's writer; false when the message was not
    // handled, which does not stop the reading.
    virtual bool HandleRtmpPacket(const SRtmpChunkHeader& header, const uint8_t* pPayload) = 0;

protected:
    virtual ~IRtmpSessionHandler() = default;
};
