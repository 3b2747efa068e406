/*
 * Drives the client end of an RTMP publishing link as a chain of steps, with all output going
 * through one queue. Start must come first; ReadRtmp then does the rest: ReadHandshake collects
 * the server's part and sends connect, and HandleCommand matches replies to the current step and
 * sends what comes next. Once the stream id is known, messages go to the handler, except an error
 * status, which makes ReadRtmp fail. Queued bytes reach the network side only when the owner calls
 * DrainOutput.
 */
#include "messaging/rtmp/RtmpClientSession.h"

#include <utility>

#include "core/Randomizer.h"
#include "core/log/XMLLogMessage.h"
#include "core/text/ByteOrder.h"
#include "messaging/rtmp/AmfValue.h"
#include "messaging/rtmp/RtmpByteSource.h"
#include "messaging/rtmp/RtmpChunkHeader.h"
#include "messaging/rtmp/RtmpHandshake.h"
#include "messaging/rtmp/RtmpSessionHandler.h"

namespace {

// S0 is one byte, S1 and S2 are 1536 each: 3073 in all.
constexpr int kServerHandshakeSize = 1 + 2 * kRtmpHandshakeSize;
// The server repeats these numbers in its replies, which is how HandleCommand tells them apart.
constexpr double kConnectTransaction = 1;
constexpr double kCreateStreamTransaction = 2;

}  // namespace

const wchar_t* RtmpClientStepName(int iStep)
{
    switch (iStep) {
    case RtmpClientHandshake:
        return L"Handshake";
    case RtmpClientConnectSent:
        return L"Connect";
    case RtmpClientCreateSent:
        return L"Create Stream";
    case RtmpClientReady:
        return L"Ready";
    default:
        return L"Idle";
    }
}

CRtmpClientSession::CRtmpClientSession(IRtmpSessionHandler* pHandler, IXMLLogger* pLogger, std::string application,
                                       std::string tcUrl)
    : m_pHandler(pHandler), m_pLogger(pLogger), m_application(std::move(application)), m_tcUrl(std::move(tcUrl)),
      m_writer(m_queue)
{
}

void CRtmpClientSession::EnterStep(int iStep, int64_t llNow)
{
    m_iStep = iStep;
    m_llStepStart = llNow;
}

bool CRtmpClientSession::Start(int64_t llNow)
{
    // No step leads back to Idle, so a session starts once; a new link needs a new object.
    if (m_iStep != RtmpClientIdle)
        return false;
    std::vector<uint8_t> c0c1(1 + kRtmpHandshakeSize, 0);
    c0c1[0] = kRtmpVersion;
    // Time 0 and zero version bytes keep the server on the simple handshake.
    IRandomizer* pRandomizer = GetProcessRandomizer()->GetEffective();
    // Index 0 is the version and 1 to 8 stay zero, so the filler runs from 9 to 1536, the last
    // byte of the 1537.
    for (int i = 9; i <= kRtmpHandshakeSize; ++i)
        c0c1[static_cast<size_t>(i)] = static_cast<uint8_t>(pRandomizer->GetRandomNumber());
    if (m_queue.Add(std::move(c0c1), ERtmpPayloadKind::Control) != RTMP_QUEUE_ADDED)
        return false;
    m_server.reserve(kServerHandshakeSize);
    EnterStep(RtmpClientHandshake, llNow);
    return true;
}

// True with bMore set means wait for more input; true without it means the handshake is over and
// connect is queued.
bool CRtmpClientSession::ReadHandshake(IRtmpByteSource& source, int64_t llNow, bool& bMore)
{
    bMore = false;
    while (m_server.size() < static_cast<size_t>(kServerHandshakeSize)) {
        uint8_t ab[kRtmpHandshakeSize];
        // Never asks past the handshake's end: the bytes after it are chunks and must stay in the
        // source for m_reader.
        const int iWanted = kServerHandshakeSize - static_cast<int>(m_server.size());
        const int n = source.Read(ab, iWanted < kRtmpHandshakeSize ? iWanted : kRtmpHandshakeSize);
        if (n < 0)
            return false;
        if (n == 0) {
            bMore = true;
            return true;
        }
        // Checked on the first bytes to arrive, so a wrong version fails without waiting for the
        // rest.
        if (m_server.empty() && ab[0] != kRtmpVersion) {
            LogXMLTextMessageIfEnabled(m_pLogger, 2, L"RTMP server version refused");
            return false;
        }
        if (m_pHandler != nullptr)
            m_pHandler->OnRtmpBytesReceived(n);
        m_server.insert(m_server.end(), ab, ab + n);
    }
    // C2 echoes S1.
    std::vector<uint8_t> c2(m_server.begin() + 1, m_server.begin() + 1 + kRtmpHandshakeSize);
    m_server.clear();
    m_server.shrink_to_fit();
    // C2 has to be queued ahead of connect, because the server expects the handshake to end before
    // the first chunk.
    if (m_queue.Add(std::move(c2), ERtmpPayloadKind::Control) != RTMP_QUEUE_ADDED || !SendConnect())
        return false;
    EnterStep(RtmpClientConnectSent, llNow);
    return true;
}

bool CRtmpClientSession::SendConnect()
{
    CAmfObject command;
    command.Add("app", SAmfValue::String(m_application));
    command.Add("type", SAmfValue::String("nonprivate"));
    command.Add("flashVer", SAmfValue::String("FMLE/3.0 (compatible; FMSc/1.0)"));
    command.Add("tcUrl", SAmfValue::String(m_tcUrl));
    CAmfValueList values;
    values.Add(SAmfValue::String("connect"));
    values.Add(SAmfValue::Number(kConnectTransaction));
    values.Add(SAmfValue::Object(std::move(command)));
    return m_writer.SendCommandValues(values, 4096, 0);
}

bool CRtmpClientSession::SendCreateStream()
{
    CAmfValueList values;
    values.Add(SAmfValue::String("createStream"));
    values.Add(SAmfValue::Number(kCreateStreamTransaction));
    values.Add(SAmfValue::OfType(AMF_NULL));
    return m_writer.SendCommandValues(values, 100, 0);
}

bool CRtmpClientSession::IsErrorStatus(const uint8_t* pPayload, int iLength)
{
    CAmfValueList values;
    // Four values are enough for onStatus: name, transaction, command object and information
    // object.
    DecodeValueCount(pPayload, 0, iLength, values, 4);
    const std::string* pName = values.GetCount() >= 4 ? values[0].GetString() : nullptr;
    // Each lookup yields null when the shape does not match, so a message that is not a proper
    // onStatus counts as no error.
    const CAmfObject* pInfo = pName != nullptr && *pName == "onStatus" ? values[3].GetObject() : nullptr;
    const SAmfValue* pLevel = pInfo != nullptr ? pInfo->Find("level") : nullptr;
    return pLevel != nullptr && pLevel->GetString() != nullptr && *pLevel->GetString() == "error";
}

bool CRtmpClientSession::HandleCommand(const uint8_t* pPayload, int iLength, int64_t llNow)
{
    CAmfValueList values;
    DecodeValueCount(pPayload, 0, iLength, values, 4);
    const std::string* pName = values.GetCount() >= 2 ? values[0].GetString() : nullptr;
    // A command without a string name and a second value is ignored, not treated as a failure.
    if (pName == nullptr)
        return true;
    const double dTransaction = values[1].GetNumber();
    const bool bResult = *pName == "_result";
    const bool bError = *pName == "_error";
    // Step and transaction must both match. A second _result for transaction 1 after createStream
    // went out, or any other command, passes without effect.
    if (m_iStep == RtmpClientConnectSent && dTransaction == kConnectTransaction && (bResult || bError)) {
        if (bError) {
            LogXMLTextMessageIfEnabled(m_pLogger, 2, L"RTMP server refused connect");
            return false;
        }
        // Guest media comes chunked at this size.
        if (!m_writer.SendSetChunkSize(kRtmpGuestChunkSize) || !SendCreateStream())
            return false;
        EnterStep(RtmpClientCreateSent, llNow);
    } else if (m_iStep == RtmpClientCreateSent && dTransaction == kCreateStreamTransaction && (bResult || bError)) {
        // A missing stream id becomes 0, which the range check below refuses.
        const double dStream = values.GetCount() >= 4 ? values[3].GetNumber() : 0.0;
        // Written as a negated range so that NaN is refused too; it also keeps the cast to
        // uint32_t defined.
        if (bError || !(dStream >= 1 && dStream <= 0xFFFFFF)) {
            LogXMLTextMessageIfEnabled(m_pLogger, 2, L"RTMP server refused createStream");
            return false;
        }
        m_dwStreamId = static_cast<uint32_t>(dStream);
        // The step and the stream id are set before the callback, so the handler can already use
        // them from inside it.
        EnterStep(RtmpClientReady, llNow);
        if (m_pHandler != nullptr)
            m_pHandler->OnRtmpConnected();
    }
    return true;
}

bool CRtmpClientSession::ReadRtmp(IRtmpByteSource& source, int64_t llNow)
{
    if (m_iStep == RtmpClientIdle)
        return false;
    if (m_iStep == RtmpClientHandshake) {
        bool bMore = false;
        if (!ReadHandshake(source, llNow, bMore))
            return false;
        // A handshake completed in this call falls through to the chunk loop, since the source may
        // already hold the server's first messages.
        if (bMore)
            return true;
    }
    for (;;) {
        const int iResult = m_reader.ReadMessage(source);
        // The normal way out: the source is drained and the reader keeps any partial message.
        if (iResult == RTMP_READ_MORE)
            return !m_queue.IsBroken();
        if (iResult != RTMP_READ_MESSAGE) {
            LogXMLTextMessageIfEnabled(m_pLogger, 3, L"RTMP Failure");
            return false;
        }
        const SRtmpChunkHeader& header = m_reader.GetHeader();
        // Until the stream id is known only commands matter here; other messages are dropped,
        // though m_reader has already applied a Set Chunk Size.
        if (m_iStep < RtmpClientReady) {
            if (header.type == kRtmpCommandType &&
                !HandleCommand(m_reader.GetPayload(), header.length, llNow))
                return false;
        } else {
            // A refused publish (a bad name, a stream in use): nothing
            // sent on would reach anyone.
            if (header.type == kRtmpCommandType && IsErrorStatus(m_reader.GetPayload(), header.length)) {
                LogXMLTextMessageIfEnabled(m_pLogger, 2, L"RTMP server refused publish");
                return false;
            }
            // The payload belongs to m_reader and is valid until the next pass, so a handler must
            // copy what it wants to keep.
            if (m_pHandler != nullptr)
                m_pHandler->HandleRtmpPacket(header, m_reader.GetPayload());
        }
        // Answers queued while handling this message may have broken the queue; reading on would
        // be pointless.
        if (m_queue.IsBroken())
            return false;
    }
}

bool CRtmpClientSession::DrainOutput(IRtmpOutputSink& sink)
{
    if (m_queue.IsBroken())
        return false;
    return m_queue.Drain(sink) >= 0;
}

bool CRtmpClientSession::IsStepOverdue(int64_t llNow, int64_t llTimeout) const
{
    // Idle and Ready have no deadline. Reaching the timeout exactly counts: a step begun at 1000
    // with a timeout of 5000 is overdue from 6000 on.
    return m_iStep >= RtmpClientHandshake && m_iStep < RtmpClientReady && llNow - m_llStepStart >= llTimeout;
}
