/*
 * Runs the RTMP protocol over a link by joining a server or client session to the link's reader,
 * its connection and the relay core. PrepareRtmpHandshake makes the engine for the server side and
 * StartRtmpClient the one for publishing, both kept in m_pRtmp. Incoming bytes are pulled by
 * ReadRtmp, and answers and messages first go into the session's queue, which DrainRtmpOutput
 * empties towards the connection; each path that queues something therefore ends with a drain.
 * CheckRtmpClientStep drops a client whose current step takes too long.
 */
#include <memory>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/BufferedConnectionReader.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/IMessagingProtocolManagement.h"
#include "core/RawTime.h"
#include "messaging/rtmp/RtmpClientSession.h"
#include "messaging/rtmp/RtmpServerSession.h"
#include "messaging/rtmp/RtmpSessionHandler.h"
#include "net/InternetConnection.h"

namespace {

// The client session's clock, in microseconds. Start, reading and the overdue check all have to
// use this one, as the step times are compared with each other.
int64_t RtmpClientNow()
{
    return RawTimeToMicroseconds(GetRawTime());
}

}  // namespace

// The RTMP engine of one link, wired to it: bytes come from the link's
// reader, the output queue drains into its connection, whole messages go to
// the relay core. An accepted link runs the server session, an outgoing one
// the publishing client. Used under the link's main lock only.
class CRtmpLinkEngine : public IRtmpSessionHandler, public IRtmpByteSource, public IRtmpOutputSink {
public:
    // Either the server or the client session exists, chosen by the constructor and kept for the
    // engine's life. GetWriter, Read and Drain rely on that and test only m_pServer.
    CRtmpLinkEngine(CMessagingConnectionContext& link, IXMLLogger* pLogger) : m_link(link)
    {
        m_pServer = std::make_unique<CRtmpServerSession>(this, pLogger);
    }
    CRtmpLinkEngine(CMessagingConnectionContext& link, IXMLLogger* pLogger, const std::string& application,
                    const std::string& tcUrl)
        : m_link(link)
    {
        m_pClient = std::make_unique<CRtmpClientSession>(this, pLogger, application, tcUrl);
    }

    CRtmpServerSession* Server() { return m_pServer.get(); }
    CRtmpClientSession* Client() { return m_pClient.get(); }
    CRtmpMessageWriter& GetWriter() { return m_pServer ? m_pServer->GetWriter() : m_pClient->GetWriter(); }
    bool Read() { return m_pServer ? m_pServer->ReadRtmp(*this) : m_pClient->ReadRtmp(*this, RtmpClientNow()); }
    bool Drain() { return m_pServer ? m_pServer->DrainOutput(*this) : m_pClient->DrainOutput(*this); }

    // IRtmpSessionHandler.
    void OnRtmpConnected() override
    {
        // The state is reported before the relay core is called. A server link stops after the
        // report, because only a client link has a stream of its own to publish on.
        m_link.ReportConnectionState(true);
        if (!m_pClient)
            return;
        // The stream exists: the relay core publishes on it.
        CStickyPtr<IMessagingProtocolManagement> relay;
        if (m_link.GetRelay(relay) != nullptr)
            relay->HandleRtmpClientConnect(&m_link);
    }
    void OnRtmpBytesReceived(int iBytes) override { m_link.CountReceived(iBytes); }
    bool HandleRtmpPacket(const SRtmpChunkHeader& header, const uint8_t* pPayload) override
    {
        // A server's statuses after the publish need no answer.
        if (m_pClient)
            return true;
        CStickyPtr<IMessagingProtocolManagement> relay;
        if (m_link.GetRelay(relay) == nullptr)
            return false;
        // The message carries the session's writer, so that an answer goes into the same output
        // queue and leaves with the next drain.
        SRtmpChunkReader message{header, pPayload, GetWriter()};
        return relay->HandleRtmpPacket(&m_link, message);
    }

    // IRtmpByteSource.
    int Read(void* pDestination, int iCount) override
    {
        // The result has three meanings for the session: a positive count of bytes, 0 when nothing
        // is there yet, and -1 when there is no reader or the read failed.
        CBufferedConnectionReader* pReader = m_link.GetReader();
        if (pReader == nullptr)
            return -1;
        const int n = pReader->Read(pDestination, iCount, false);
        if (n > 0) {
            m_link.LeaveTcpNearState();
            return n;
        }
        return n < 0 ? -1 : 0;
    }

    // IRtmpOutputSink. Once the link serves a guest, its media blocks and
    // these messages share the guest's send buffer, each block whole.
    int GetAvailableLength() override
    {
        // With a guest send buffer, Send does not write to the connection directly, so the room in
        // the connection's queue is not the figure to report.
        if (m_link.HasGuestSendBuffer())
            return -1;
        CStickyPtr<IInternetConnection> connection;
        if (m_link.GetConnection(connection) == nullptr)
            return 0;
        return connection->GetAvailableWriteQueueLength();
    }
    // A block is taken whole or not at all: 500 bytes give 500 when taken, 0 when the block has to
    // stay queued, and -1 when the link can no longer send it.
    int Send(const void* pData, int iLength) override
    {
        if (m_link.HasGuestSendBuffer())
            return m_link.SendMessageOrToGuest(pData, iLength) ? iLength : -1;
        CStickyPtr<IInternetConnection> connection;
        if (m_link.GetConnection(connection) == nullptr ||
            connection->GetConnectionState() != CONNECTION_STATE_CONNECTED)
            return -1;
        // A block the connection cannot take now waits in the queue for the
        // next writable event.
        return m_link.SendBlockOnConnection(connection.Get(), pData, iLength, nullptr) ? iLength : 0;
    }

private:
    // A plain reference without a count: the link owns the engine through m_pRtmp, and a counted
    // one would keep the two alive in a circle. The engine must not outlive the link.
    CMessagingConnectionContext& m_link;
    std::unique_ptr<CRtmpServerSession> m_pServer;
    std::unique_ptr<CRtmpClientSession> m_pClient;
};

// Replaces any engine the link had with a server one and sends what the preparation queued. A
// failed drain gives the link up just as a failed preparation does.
void CMessagingConnectionContext::PrepareRtmpHandshake()
{
    CTraceScope trace("MCC::PRH");
    CStickyPtr<IXMLLogger> logger;
    GetLogger(logger);
    m_pRtmp = std::make_shared<CRtmpLinkEngine>(*this, logger.Get());
    if (!m_pRtmp->Server()->PrepareRtmpHandshake(*m_pRtmp) || !DrainRtmpOutput())
        GiveUpLink(L"RTMP handshake failure");
}

bool CMessagingConnectionContext::ReadRtmp()
{
    CTraceScope trace("MCC::RRTMP");
    if (m_pRtmp == nullptr)
        return GiveUpLink(L"RTMP handshake failure");
    // Keep the engine while it runs: a handler may reset the link.
    std::shared_ptr<CRtmpLinkEngine> engine = m_pRtmp;
    // The drain follows the read because handling messages may have queued answers. It looks at
    // m_pRtmp again, so if a handler cleared the engine meanwhile it returns false and the
    // connection is closed here.
    if (!engine->Read() || !DrainRtmpOutput()) {
        CStickyPtr<IInternetConnection> connection;
        if (GetConnection(connection) != nullptr)
            connection->Disconnect();
        return false;
    }
    return true;
}

CRtmpMessageWriter* CMessagingConnectionContext::GetRtmpWriter()
{
    // The writer lives inside the engine, so the pointer is good only while m_pRtmp keeps that
    // engine; use it under the main lock and do not store it.
    return m_pRtmp != nullptr ? &m_pRtmp->GetWriter() : nullptr;
}

// False means either that there is no engine or that draining failed, and callers treat the two
// alike.
bool CMessagingConnectionContext::DrainRtmpOutput()
{
    std::shared_ptr<CRtmpLinkEngine> engine = m_pRtmp;
    return engine != nullptr && engine->Drain();
}

bool CMessagingConnectionContext::SendRtmpChunked(const SRtmpChunkHeader& header, const uint8_t* pPayload,
                                                  int iLength)
{
    CMutualExclusionLock lock(m_csMain, kInfiniteWait);
    CRtmpMessageWriter* pWriter = GetRtmpWriter();
    if (pWriter == nullptr)
        return false;
    const bool bQueued = pWriter->SendRtmpMessage(header, pPayload, iLength);
    // The drain stands first so that it runs even when this message was refused, and earlier
    // output still moves.
    return DrainRtmpOutput() && bQueued;
}

// Starts the publishing side on an outgoing link, replacing any former engine. True means only
// that the handshake has begun; the relay core is called later, from OnRtmpConnected.
bool CMessagingConnectionContext::StartRtmpClient()
{
    CTraceScope trace("MCC::SRTMPC");
    CMutualExclusionLock lock(m_csMain, kInfiniteWait);
    CStickyPtr<IXMLLogger> logger;
    GetLogger(logger);
    // A copy of the target, so SetRtmpClientTarget may change it meanwhile without disturbing this
    // start.
    SRtmpClientTarget target = ReadField(m_rtmpClientTarget);
    m_pRtmp = std::make_shared<CRtmpLinkEngine>(*this, logger.Get(), target.application, target.tcUrl);
    if (!m_pRtmp->Client()->Start(RtmpClientNow()) || !DrainRtmpOutput())
        return GiveUpLink(L"RTMP handshake failure");
    return true;
}

void CMessagingConnectionContext::SetRtmpClientTarget(const std::string& application, const std::string& tcUrl,
                                                      int32_t iStepTimeoutSeconds)
{
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    m_rtmpClientTarget.application = application;
    m_rtmpClientTarget.tcUrl = tcUrl;
    // Zero or a negative value keeps the timeout set before, while application and URL are
    // replaced each time. The unit is seconds.
    if (iStepTimeoutSeconds > 0)
        m_rtmpClientTarget.iStepTimeout = iStepTimeoutSeconds;
}

bool CMessagingConnectionContext::SendRtmpClientPublish(const std::string& streamName)
{
    CRtmpClientSession* pClient = m_pRtmp != nullptr ? m_pRtmp->Client() : nullptr;
    // Publishing needs the stream the server made, so any step other than ready is refused and
    // nothing is queued. No lock is taken here: the caller holds the main lock.
    if (pClient == nullptr || pClient->GetStep() != RtmpClientReady)
        return false;
    const bool bQueued = pClient->GetWriter().SendPublish(streamName, "live", pClient->GetStreamId());
    return DrainRtmpOutput() && bQueued;
}

uint32_t CMessagingConnectionContext::GetRtmpClientStreamId()
{
    CRtmpClientSession* pClient = m_pRtmp != nullptr ? m_pRtmp->Client() : nullptr;
    // 0 is the answer for a link that has no RTMP client.
    return pClient != nullptr ? pClient->GetStreamId() : 0;
}

bool CMessagingConnectionContext::CheckRtmpClientStep()
{
    // Runs on every poll of every link: only an RTMP client link reads on.
    CRtmpClientSession* pClient = m_pRtmp != nullptr ? m_pRtmp->Client() : nullptr;
    if (pClient == nullptr)
        return false;
    // Seconds become microseconds, widened to 64 bits before the multiplication: 30 gives
    // 30,000,000, but in 32 bits anything above 2147 seconds would overflow.
    const int64_t llTimeout = static_cast<int64_t>(ReadField(m_rtmpClientTarget).iStepTimeout) * 1000000;
    if (!pClient->IsStepOverdue(RtmpClientNow(), llTimeout))
        return false;
    CXMLLogMessage message(L"RTMP client step timed out");
    message.AddWideStringParameter(L"Step", RtmpClientStepName(pClient->GetStep()));
    LogMessageWithRemoteAddress(LOG_LEVEL_WARNING, message);
    // Dropping the engine ends pClient too, which is why the step name is logged first. With the
    // engine gone before the disconnect, a late read finds no session to go on with. The true
    // result tells the poll that the link was given up.
    m_pRtmp.reset();
    CStickyPtr<IInternetConnection> connection;
    if (GetConnection(connection) != nullptr)
        connection->Disconnect();
    return true;
}
