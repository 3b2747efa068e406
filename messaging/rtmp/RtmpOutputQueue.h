#pragma once
// What an RTMP link sends waits here as whole messages (header and every
// chunk) and drains into the connection as room appears, so a full write
// queue never leaves part of a message on the wire, and a message larger
// than the connection's own queue still goes out. The bytes waiting are
// bounded: a media message that does not fit is dropped whole and counted;
// after a dropped video message, video is dropped up to the next key frame,
// so a player misses frames but never gets part of one. Any other message
// that does not fit breaks the link. No lock: the owner's lock guards it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "messaging/rtmp/RtmpOutputSink.h"

enum class ERtmpPayloadKind {
    Control,     // commands, statuses, protocol control, data messages
    Audio,
    VideoKey,    // a video key frame (and sequence header)
    VideoInter,  // other video frames
    VideoOther,  // video info and command frames: droppable, no key frame wait
};

// The kind of a message by its type id and first payload byte.
ERtmpPayloadKind GetRtmpPayloadKind(int iType, const uint8_t* pPayload, int iLength);

// Add.
enum : int {
    RTMP_QUEUE_ADDED = 0,
    RTMP_QUEUE_SKIPPED = 1,  // a media message dropped
    RTMP_QUEUE_REFUSED = 2,  // another message did not fit: the link is broken
};

constexpr int64_t kRtmpDefaultMaxQueuedBytes = 8 * 1024 * 1024;

class CRtmpOutputQueue {
public:
    explicit CRtmpOutputQueue(int64_t llMaxBytes = kRtmpDefaultMaxQueuedBytes) : m_llMaxBytes(llMaxBytes) {}

    int Add(std::vector<uint8_t> message, ERtmpPayloadKind kind);

    // Hands waiting bytes to the sink until it has no room or the queue is
    // empty; the bytes handed over, or -1 when the sink failed.
    int64_t Drain(IRtmpOutputSink& sink);

    int64_t GetQueuedBytes() const { return m_llQueued; }
    bool IsEmpty() const { return m_messages.empty(); }
    // Media messages dropped so far.
    int64_t GetSkippedCount() const { return m_llSkipped; }
    // A message other than media did not fit; nothing more is taken.
    bool IsBroken() const { return m_bBroken; }
    bool IsSkippingVideo() const { return m_bSkipVideo; }

private:
    int64_t m_llMaxBytes;
    int64_t m_llQueued = 0;
    int64_t m_llSkipped = 0;
    bool m_bBroken = false;
    bool m_bSkipVideo = false;
    std::deque<std::vector<uint8_t>> m_messages;
    size_t m_frontSent = 0;  // bytes of the first message already handed over
};
