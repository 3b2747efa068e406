#pragma once
// The client side of an RTMP link that publishes a stream: the simple
// handshake (C0 and C1 out, S0, S1 and S2 in, C2 echoing S1), then
// "connect" to the application, Set Chunk Size, "createStream". Once the
// server gave the stream id the handler hears OnRtmpConnected and the
// owner publishes on that stream. Each step before that has a deadline the
// owner checks on its poll. No lock: the owner's lock guards it.
#include <cstdint>
#include <string>
#include <vector>

#include "messaging/rtmp/RtmpChunkReader.h"
#include "messaging/rtmp/RtmpMessageWriter.h"
#include "messaging/rtmp/RtmpOutputQueue.h"

class IRtmpSessionHandler;
class IXMLLogger;

enum ERtmpClientStep : int {
    RtmpClientIdle = 0,
    RtmpClientHandshake = 1,      // C0 and C1 sent
    RtmpClientConnectSent = 2,    // "connect" sent
    RtmpClientCreateSent = 3,     // "createStream" sent
    RtmpClientReady = 4,          // the stream id is known
};

// The step's name for logs.
const wchar_t* RtmpClientStepName(int iStep);

class CRtmpClientSession {
public:
    CRtmpClientSession(IRtmpSessionHandler* pHandler, IXMLLogger* pLogger, std::string application,
                       std::string tcUrl);
    CRtmpClientSession(const CRtmpClientSession&) = delete;
    CRtmpClientSession& operator=(const CRtmpClientSession&) = delete;

    // Queues C0 and C1; llNow starts the handshake's deadline.
    bool Start(int64_t llNow);
    // Reads what the source has. False on a read error, a malformed
    // handshake, a refused step or a broken output queue.
    bool ReadRtmp(IRtmpByteSource& source, int64_t llNow);
    bool DrainOutput(IRtmpOutputSink& sink);
    // A step before the stream id has waited iTimeout or longer.
    bool IsStepOverdue(int64_t llNow, int64_t llTimeout) const;

    int GetStep() const { return m_iStep; }
    uint32_t GetStreamId() const { return m_dwStreamId; }
    CRtmpMessageWriter& GetWriter() { return m_writer; }

private:
    bool ReadHandshake(IRtmpByteSource& source, int64_t llNow, bool& bMore);
    // A whole command before the stream id; false when it refuses a step.
    bool HandleCommand(const uint8_t* pPayload, int iLength, int64_t llNow);
    // An "onStatus" whose information object has the level "error".
    static bool IsErrorStatus(const uint8_t* pPayload, int iLength);
    bool SendConnect();
    bool SendCreateStream();
    void EnterStep(int iStep, int64_t llNow);

    IRtmpSessionHandler* m_pHandler;
    IXMLLogger* m_pLogger;
    std::string m_application;
    std::string m_tcUrl;
    CRtmpOutputQueue m_queue;
    CRtmpChunkReader m_reader;
    CRtmpMessageWriter m_writer;
    int m_iStep = RtmpClientIdle;
    int64_t m_llStepStart = 0;
    std::vector<uint8_t> m_server;  // S0, S1 and S2 as they arrive
    uint32_t m_dwStreamId = 0;
};
