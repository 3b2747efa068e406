#pragma once
// Cuts the bytes of an RTMP peer into whole messages. It is fed through a
// byte source, takes only the bytes it needs next, and keeps its state
// between calls, so a message may arrive a byte at a time. Every chunk
// stream keeps its own partial message, so chunks of several streams may be
// interleaved; the peer's Set Chunk Size takes effect here. What all partial
// messages and chunk streams hold together is bounded.
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "messaging/PartialInputBudget.h"
#include "messaging/rtmp/RtmpByteSource.h"
#include "messaging/rtmp/RtmpChunkHeader.h"

// ReadMessage.
enum : int {
    RTMP_READ_MESSAGE = 1,    // a whole message: GetHeader and GetPayload
    RTMP_READ_MORE = 2,       // every byte there was is taken; more are needed
    RTMP_READ_NO_MEMORY = 3,  // the message would pass the bound, or memory ran out
    RTMP_READ_ERROR = 4,      // the source failed
    RTMP_READ_REFUSED = 5,    // a chunk size of 0 or with the top bit set
};

constexpr int kRtmpDefaultChunkSize = 128;
constexpr int64_t kRtmpDefaultMaxPartialBytes = 16 * 1024 * 1024;

class CRtmpChunkReader {
public:
    explicit CRtmpChunkReader(int64_t llMaxHeldBytes = kRtmpDefaultMaxPartialBytes);
    ~CRtmpChunkReader();
    CRtmpChunkReader(const CRtmpChunkReader&) = delete;
    CRtmpChunkReader& operator=(const CRtmpChunkReader&) = delete;

    int ReadMessage(IRtmpByteSource& source);

    // The message of the last RTMP_READ_MESSAGE; the payload stays valid
    // until the next ReadMessage. The timestamp is absolute (deltas added).
    const SRtmpChunkHeader& GetHeader() const { return m_message; }
    const uint8_t* GetPayload() const { return m_pMessagePayload; }

    int GetIncomingChunkSize() const { return m_iChunkSize; }
    // Payload memory and chunk stream entries held now.
    int64_t GetHeldBytes() const { return m_llHeld; }
    // The last RTMP_READ_NO_MEMORY came from the process's budget for
    // partial input, not from this reader's own bound.
    bool IsOverBudget() const { return m_bOverBudget; }

private:
    struct SStream;
    enum EState { BasicHeader, MessageHeader, Payload };

    SStream* FindOrAddStream(int iChunkStreamId);
    // Takes the message header bytes into the stream; false when the bound
    // refuses the payload memory.
    bool ApplyHeader(SStream& stream);
    bool ReservePayload(SStream& stream, int iLength);
    void ReleaseIdleBuffers();
    int CompleteMessage(SStream& stream);

    int64_t m_llMaxHeld;
    int64_t m_llHeld = 0;
    // What m_llHeld counts, held of the process's budget.
    CPartialInputShare m_share;
    bool m_bOverBudget = false;
    int m_iChunkSize = kRtmpDefaultChunkSize;
    EState m_state = BasicHeader;
    uint8_t m_abHeader[kRtmpMaxChunkHeaderSize] = {};
    int m_iHeaderFill = 0;
    int m_iHeaderNeed = 1;
    int m_iFormat = 0;
    int m_iChunkLeft = 0;
    SStream* m_pCurrent = nullptr;
    std::unordered_map<int, std::unique_ptr<SStream>> m_streams;
    SRtmpChunkHeader m_message;
    const uint8_t* m_pMessagePayload = nullptr;
};

class CRtmpMessageWriter;

// One whole message as a link hands it to the relay core, with the writer
// the answers go through; valid during the call only.
struct SRtmpChunkReader {
    const SRtmpChunkHeader& header;
    const uint8_t* pPayload;
    CRtmpMessageWriter& writer;
};
