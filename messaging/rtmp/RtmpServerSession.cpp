/*
 * Drives one link from handshake to messages. The owner first calls PrepareRtmpHandshake, then
 * ReadRtmp on each readable event, which loops over handshake and chunk reader until the source
 * runs dry or something fails. Replies from the handler and the handshake gather in the shared
 * queue, which leaves only through DrainOutput.
 */
#include "messaging/rtmp/RtmpServerSession.h"

#include "core/log/XMLLogMessage.h"
#include "messaging/rtmp/RtmpSessionHandler.h"

// The writer keeps a reference to the queue, so the queue must stay declared before it.
CRtmpServerSession::CRtmpServerSession(IRtmpSessionHandler* pHandler, IXMLLogger* pLogger,
                                       const SRtmpSessionSettings& settings)
    : m_pHandler(pHandler), m_pLogger(pLogger), m_queue(settings.llMaxQueuedBytes),
      m_reader(settings.llMaxPartialBytes), m_writer(m_queue)
{
}

bool CRtmpServerSession::PrepareRtmpHandshake(IRtmpByteSource& source)
{
    // A second call gives false without reading. Without a successful first one, ReadRtmp finds
    // state 0 and fails.
    return m_handshake.GetState() == 0 && m_handshake.Prepare(source, m_queue);
}

bool CRtmpServerSession::ReadRtmp(IRtmpByteSource& source)
{
    for (;;) {
        const int iState = m_handshake.GetState();
        if (iState == 1 || iState == 2) {
            int iReceived = 0;
            const int iResult = m_handshake.Read(source, m_queue, iReceived);
            if (iReceived > 0 && m_pHandler != nullptr)
                m_pHandler->OnRtmpBytesReceived(iReceived);
            // Compares the state before and after the read, so this is logged once even if one
            // read completes both stages.
            if (iState == 1 && m_handshake.GetState() >= 2)
                LogXMLTextMessageIfEnabled(m_pLogger, 0, L"RTMP HS 1 Complete");
            if (iResult == RTMP_HANDSHAKE_FAILED)
                return false;
            if (iResult == RTMP_HANDSHAKE_MORE)
                return true;
            LogXMLTextMessageIfEnabled(m_pLogger, 0, L"RTMP HS 2 Complete");
            if (m_pHandler != nullptr)
                m_pHandler->OnRtmpConnected();
            // Bytes that arrived right behind the handshake are read as messages in the same call;
            // there may be no further readable event for them.
            continue;
        }
        if (iState != 3) {
            LogXMLTextMessageIfEnabled(m_pLogger, 3, L"Invalid RTMP state");
            return false;
        }
        const int iResult = m_reader.ReadMessage(source);
        if (iResult == RTMP_READ_MESSAGE) {
            LogXMLTextMessageIfEnabled(m_pLogger, 0, L"RTMP Packet");
            if (m_pHandler != nullptr)
                m_pHandler->HandleRtmpPacket(m_reader.GetHeader(), m_reader.GetPayload());
            // The handler's replies may have overflowed the queue, so this is checked before
            // another message is read.
            if (m_queue.IsBroken())
                return false;
            continue;
        }
        if (iResult == RTMP_READ_MORE) {
            LogXMLTextMessageIfEnabled(m_pLogger, 2, L"RTMP Pending");
            return true;
        }
        if (iResult == RTMP_READ_NO_MEMORY && m_reader.IsOverBudget())
            LogXMLTextMessageIfEnabled(m_pLogger, 3, L"Partial input over the budget -> connection closed");
        LogXMLTextMessageIfEnabled(m_pLogger, 3, L"RTMP Failure");
        return false;
    }
}

bool CRtmpServerSession::DrainOutput(IRtmpOutputSink& sink)
{
    if (m_queue.IsBroken())
        return false;
    return m_queue.Drain(sink) >= 0;
}
