/*
 * Reassembles RTMP messages from interleaved chunks as a resumable state machine. ReadMessage
 * gathers the basic header, the message header and the payload in turn, looping until a message is
 * whole or the source runs dry; the fill and need counters and the current stream carry the
 * position across calls. Each chunk stream's entry remembers the last header fields, which shorter
 * formats inherit, and owns its payload buffer. Entries and buffers add up to one held total,
 * checked against the reader's bound and the process's share before memory is allocated.
 */
#include "messaging/rtmp/RtmpChunkReader.h"

#include <algorithm>
#include <new>

#include "core/text/ByteOrder.h"

namespace {

// Gives an empty message a payload pointer that is not null.
const uint8_t kNoPayload[1] = {0};

uint32_t ReadU24BE(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}

} // namespace

struct CRtmpChunkReader::SStream {
    int id = 0;
    uint32_t timestamp = 0;
    // Added again when a format 3 header starts a new message.
    uint32_t delta = 0;
    int type = 0;
    uint32_t streamId = 0;
    int length = 0;
    int format = 0;         // of the header that started the message
    bool extended = false;  // the last header carried an extended timestamp
    bool inProgress = false;
    int bytesRead = 0;
    std::unique_ptr<uint8_t[]> pPayload;
    int capacity = 0;
};

namespace {
// What one chunk stream entry costs beyond its payload memory, the map's
// node included.
constexpr int64_t kStreamCost = 128;
} // namespace

CRtmpChunkReader::CRtmpChunkReader(int64_t llMaxHeldBytes) : m_llMaxHeld(llMaxHeldBytes) {}

CRtmpChunkReader::~CRtmpChunkReader() = default;

CRtmpChunkReader::SStream* CRtmpChunkReader::FindOrAddStream(int iChunkStreamId)
{
    auto found = m_streams.find(iChunkStreamId);
    if (found != m_streams.end())
        return found->second.get();
    // Entries stay for the reader's lifetime, so idle payload buffers are all that can be given
    // back here.
    if (m_llHeld + kStreamCost > m_llMaxHeld) {
        ReleaseIdleBuffers();
        if (m_llHeld + kStreamCost > m_llMaxHeld)
            return nullptr;
    }
    // Hold takes the new total, not the increase; the failure path below sets it back to the old
    // total.
    if (!m_share.Hold(m_llHeld + kStreamCost)) {
        m_bOverBudget = true;
        return nullptr;
    }
    auto pStream = std::unique_ptr<SStream>(new (std::nothrow) SStream);
    if (!pStream) {
        m_share.Hold(m_llHeld);
        return nullptr;
    }
    pStream->id = iChunkStreamId;
    SStream* pRaw = pStream.get();
    m_streams.emplace(iChunkStreamId, std::move(pStream));
    m_llHeld += kStreamCost;
    return pRaw;
}

void CRtmpChunkReader::ReleaseIdleBuffers()
{
    for (auto& entry : m_streams) {
        SStream& stream = *entry.second;
        // A buffer with a message in progress must stay, since its bytes cannot be read again.
        if (!stream.inProgress && stream.capacity > 0) {
            m_llHeld -= stream.capacity;
            stream.pPayload.reset();
            stream.capacity = 0;
        }
    }
    m_share.Hold(m_llHeld);
}

bool CRtmpChunkReader::ReservePayload(SStream& stream, int iLength)
{
    if (stream.capacity >= iLength)
        return true;
    // The old buffer is discounted because it gets replaced: with 1000 bytes held, 300 of them
    // here, a need for 500 is judged as 1200.
    if (m_llHeld - stream.capacity + iLength > m_llMaxHeld) {
        ReleaseIdleBuffers();  // this stream's too: it holds no message now
        if (m_llHeld + iLength > m_llMaxHeld)
            return false;
    }
    // The old block goes before the new one comes.
    m_llHeld -= stream.capacity;
    // Nothing is copied over, as a buffer is reserved only when a message starts.
    stream.pPayload.reset();
    stream.capacity = 0;
    if (!m_share.Hold(m_llHeld + iLength)) {
        m_share.Hold(m_llHeld);
        m_bOverBudget = true;
        return false;
    }
    std::unique_ptr<uint8_t[]> pPayload(new (std::nothrow) uint8_t[static_cast<size_t>(iLength)]);
    if (!pPayload) {
        m_share.Hold(m_llHeld);
        return false;
    }
    m_llHeld += iLength;
    stream.pPayload = std::move(pPayload);
    stream.capacity = iLength;
    return true;
}

bool CRtmpChunkReader::ApplyHeader(SStream& stream)
{
    const uint8_t* p = m_abHeader;
    if (m_iFormat == 3) {
        if (stream.inProgress)
            return true;  // continues the stream's message
        // A new message with every field inherited: timestamp 1000 and delta 20 give 1020.
        stream.timestamp += stream.delta;
    } else {
        const uint32_t dwField = ReadU24BE(p);
        stream.extended = dwField == kRtmpExtendedTimestamp;
        // The extended value follows the whole message header, at offset 11, 7 or 3 by format.
        const uint32_t dwValue = stream.extended ? ReadU32BE(p + kRtmpMessageHeaderSize[m_iFormat]) : dwField;
        if (m_iFormat <= 1) {
            stream.length = static_cast<int>(ReadU24BE(p + 3));
            stream.type = p[6];
        }
        if (m_iFormat == 0) {
            stream.streamId = ReadU32LE(p + 7);
            stream.timestamp = dwValue;
        } else {
            stream.timestamp += dwValue;
        }
        // After format 0 this is the full timestamp, so a format 3 message right after one at 1000
        // gets 2000.
        stream.delta = dwValue;
        // A new header in the middle of a message starts over.
        stream.inProgress = false;
    }
    stream.format = m_iFormat;
    stream.bytesRead = 0;
    if (stream.length > 0) {
        if (!ReservePayload(stream, stream.length))
            return false;
        stream.inProgress = true;
    }
    return true;
}

int CRtmpChunkReader::CompleteMessage(SStream& stream)
{
    stream.inProgress = false;
    stream.bytesRead = 0;
    m_message = SRtmpChunkHeader(stream.id, stream.timestamp, stream.length, stream.type, stream.streamId);
    // The constructor used above sets format 0; this restores the format the message really
    // started with.
    m_message.format = stream.format;
    m_pMessagePayload = stream.length > 0 ? stream.pPayload.get() : kNoPayload;
    // Applied before the message is returned, so the very next chunk is already cut at the new
    // size. A refused size leaves the old one in place.
    if (stream.type == kRtmpSetChunkSizeType && stream.length >= 4) {
        const uint32_t dwSize = ReadU32BE(m_pMessagePayload);
        if (dwSize == 0 || (dwSize & 0x80000000u) != 0)
            return RTMP_READ_REFUSED;
        m_iChunkSize = static_cast<int>(dwSize);
    }
    return RTMP_READ_MESSAGE;
}

int CRtmpChunkReader::ReadMessage(IRtmpByteSource& source)
{
    // The previous payload's buffer may be overwritten or freed below, so its pointer goes first.
    m_pMessagePayload = nullptr;
    for (;;) {
        if (m_state != Payload && m_iHeaderFill < m_iHeaderNeed) {
            // Asks for no more than the missing header bytes; anything beyond stays in the source
            // for the next state.
            const int n = source.Read(m_abHeader + m_iHeaderFill, m_iHeaderNeed - m_iHeaderFill);
            if (n < 0)
                return RTMP_READ_ERROR;
            if (n == 0)
                return RTMP_READ_MORE;
            m_iHeaderFill += n;
            if (m_iHeaderFill < m_iHeaderNeed)
                continue;
        }
        switch (m_state) {
        case BasicHeader: {
            const int iLow = m_abHeader[0] & 0x3F;
            const int iBasicSize = iLow == 0 ? 2 : iLow == 1 ? 3 : 1;
            // The first byte tells how long the basic header is. If more is needed, the state
            // stays and the loop fetches the rest.
            if (m_iHeaderNeed < iBasicSize) {
                m_iHeaderNeed = iBasicSize;
                continue;
            }
            // Bytes 00 0A give 64 + 10 = 74; bytes 01 A8 03 give 64 + 936 = 1000.
            const int iId = iLow == 0   ? 64 + m_abHeader[1]
                            : iLow == 1 ? 64 + ReadU16LE(m_abHeader + 1)
                                        : iLow;
            m_iFormat = m_abHeader[0] >> 6;
            m_pCurrent = FindOrAddStream(iId);
            if (m_pCurrent == nullptr)
                return RTMP_READ_NO_MEMORY;
            m_state = MessageHeader;
            m_iHeaderFill = 0;
            // Format 3 repeats the extended timestamp if the stream's last header had one. Those
            // four bytes are taken off the input but not used. A need of 0 skips the read above.
            m_iHeaderNeed = m_iFormat == 3 ? (m_pCurrent->extended ? 4 : 0) : kRtmpMessageHeaderSize[m_iFormat];
            continue;
        }
        case MessageHeader: {
            // The comparison with the plain size makes this happen once: format 0 goes from 11 to
            // 15 bytes, and the next pass falls through to ApplyHeader.
            if (m_iFormat < 3 && m_iHeaderNeed == kRtmpMessageHeaderSize[m_iFormat] &&
                ReadU24BE(m_abHeader) == kRtmpExtendedTimestamp) {
                m_iHeaderNeed += 4;
                continue;
            }
            SStream& stream = *m_pCurrent;
            if (!ApplyHeader(stream))
                return RTMP_READ_NO_MEMORY;
            m_iHeaderFill = 0;
            m_iHeaderNeed = 1;
            if (stream.length == 0) {
                m_state = BasicHeader;
                return CompleteMessage(stream);
            }
            // With chunk size 128 a 300-byte message arrives as 128, 128 and 44 bytes.
            m_iChunkLeft = std::min(m_iChunkSize, stream.length - stream.bytesRead);
            m_state = Payload;
            continue;
        }
        case Payload: {
            SStream& stream = *m_pCurrent;
            while (m_iChunkLeft > 0) {
                const int n = source.Read(stream.pPayload.get() + stream.bytesRead, m_iChunkLeft);
                if (n < 0)
                    return RTMP_READ_ERROR;
                if (n == 0)
                    return RTMP_READ_MORE;
                stream.bytesRead += n;
                m_iChunkLeft -= n;
            }
            m_state = BasicHeader;
            if (stream.bytesRead == stream.length)
                return CompleteMessage(stream);
            // The message goes on in a later chunk; the next header may belong to another stream.
            continue;
        }
        }
    }
}
