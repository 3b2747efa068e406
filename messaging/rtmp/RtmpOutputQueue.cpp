/*
 * Sorts messages by how expendable they are, bounds the bytes waiting and feeds them to a sink in
 * order. Add decides on a message as a whole before storing it, while Drain may hand one over in
 * several pieces and remembers its place in the first message between calls. The byte count covers
 * only what is still unsent, so draining makes room even before a message is finished.
 */
#include "messaging/rtmp/RtmpOutputQueue.h"

#include <algorithm>
#include <climits>

#include "messaging/rtmp/RtmpChunkHeader.h"

ERtmpPayloadKind GetRtmpPayloadKind(int iType, const uint8_t* pPayload, int iLength)
{
    if (iType == kRtmpAudioType)
        return ERtmpPayloadKind::Audio;
    if (iType != kRtmpVideoType)
        return ERtmpPayloadKind::Control;
    if (pPayload == nullptr || iLength < 1)
        return ERtmpPayloadKind::VideoOther;
    // The high four bits hold the frame type: 0x17 gives 1, a key frame, and 0x27 gives 2, an
    // inter frame.
    switch (pPayload[0] >> 4) {
    case 1:
        return ERtmpPayloadKind::VideoKey;
    case 2:
    case 3:
    case 4:
        return ERtmpPayloadKind::VideoInter;
    default:
        return ERtmpPayloadKind::VideoOther;
    }
}

int CRtmpOutputQueue::Add(std::vector<uint8_t> message, ERtmpPayloadKind kind)
{
    if (m_bBroken)
        return RTMP_QUEUE_REFUSED;
    const bool bVideo = kind == ERtmpPayloadKind::VideoKey || kind == ERtmpPayloadKind::VideoInter;
    // Checked before the size, so an inter frame is dropped even when it would fit: the frames it
    // builds on are missing.
    if (kind == ERtmpPayloadKind::VideoInter && m_bSkipVideo) {
        ++m_llSkipped;
        return RTMP_QUEUE_SKIPPED;
    }
    const int64_t llSize = static_cast<int64_t>(message.size());
    if (m_llQueued + llSize > m_llMaxBytes) {
        if (kind == ERtmpPayloadKind::Control) {
            m_bBroken = true;
            return RTMP_QUEUE_REFUSED;
        }
        ++m_llSkipped;
        if (bVideo)
            m_bSkipVideo = true;
        return RTMP_QUEUE_SKIPPED;
    }
    // Reached only by a key frame that fits; one that was dropped leaves the skipping on.
    if (kind == ERtmpPayloadKind::VideoKey)
        m_bSkipVideo = false;
    if (llSize == 0)
        return RTMP_QUEUE_ADDED;
    m_messages.push_back(std::move(message));
    m_llQueued += llSize;
    return RTMP_QUEUE_ADDED;
}

int64_t CRtmpOutputQueue::Drain(IRtmpOutputSink& sink)
{
    int64_t llHanded = 0;
    while (!m_messages.empty()) {
        const std::vector<uint8_t>& front = m_messages.front();
        const size_t left = front.size() - m_frontSent;
        const int iRoom = sink.GetAvailableLength();
        size_t piece = std::min<size_t>(left, INT_MAX);
        if (iRoom >= 0)
            piece = std::min<size_t>(piece, static_cast<size_t>(iRoom));
        if (piece == 0)
            break;
        const int iSent = sink.Send(front.data() + m_frontSent, static_cast<int>(piece));
        // Bytes handed over earlier in this call stay removed from the queue, though the result no
        // longer reports them.
        if (iSent < 0)
            return -1;
        if (iSent == 0)
            break;
        m_frontSent += static_cast<size_t>(iSent);
        m_llQueued -= iSent;
        llHanded += iSent;
        if (m_frontSent == front.size()) {
            m_messages.pop_front();
            m_frontSent = 0;
        }
    }
    return llHanded;
}
