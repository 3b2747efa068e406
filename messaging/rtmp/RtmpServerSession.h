#pragma once
// The RTMP engine of one accepted link: the handshake, the chunk reader that
// hands every whole message to the handler, and the whole-message output
// queue with the message writer that fills it. The owner feeds it the
// link's bytes on readable events and drains its queue into the connection
// on writable events (and after sending). No lock: the owner's lock guards
// it.
#include <cstdint>

#include "messaging/rtmp/RtmpChunkReader.h"
#include "messaging/rtmp/RtmpHandshake.h"
#include "messaging/rtmp/RtmpMessageWriter.h"
#include "messaging/rtmp/RtmpOutputQueue.h"

class IRtmpSessionHandler;
class IXMLLogger;

struct SRtmpSessionSettings {
    // What partial messages and chunk streams may hold together.
    int64_t llMaxPartialBytes = kRtmpDefaultMaxPartialBytes;
    // What the output queue may hold.
    int64_t llMaxQueuedBytes = kRtmpDefaultMaxQueuedBytes;
};

class CRtmpServerSession {
public:
    CRtmpServerSession(IRtmpSessionHandler* pHandler, IXMLLogger* pLogger,
                       const SRtmpSessionSettings& settings = SRtmpSessionSettings());
    CRtmpServerSession(const CRtmpServerSession&) = delete;
    CRtmpServerSession& operator=(const CRtmpServerSession&) = delete;

    // Once, when the first byte (3) was seen: reads it and queues S0.
    bool PrepareRtmpHandshake(IRtmpByteSource& source);
    // Reads what the source has: the handshake, then messages. False on a
    // read error, a refused or failed message, or a broken output queue:
    // the link is to be closed. True when it waits for more bytes.
    bool ReadRtmp(IRtmpByteSource& source);
    // Hands queued bytes to the sink; false when the sink failed or the
    // queue is broken.
    bool DrainOutput(IRtmpOutputSink& sink);

    // 1 waiting for C1, 2 waiting for C2, 3 reading messages; 0 before.
    int GetRtmpState() const { return m_handshake.GetState(); }
    CRtmpMessageWriter& GetWriter() { return m_writer; }
    CRtmpOutputQueue& GetOutputQueue() { return m_queue; }
    const CRtmpChunkReader& GetChunkReader() const { return m_reader; }

private:
    IRtmpSessionHandler* m_pHandler;
    IXMLLogger* m_pLogger;
    CRtmpOutputQueue m_queue;
    CRtmpHandshake m_handshake;
    CRtmpChunkReader m_reader;
    CRtmpMessageWriter m_writer;
};
