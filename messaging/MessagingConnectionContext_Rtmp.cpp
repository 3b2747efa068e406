#include <memory>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/BufferedConnectionReader.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogger.h"
#include "messaging/MessagingConnectionContext.h"
#include "messaging/MessagingProtocolManagement.h"
#include "messaging/rtmp/RtmpServerSession.h"
#include "messaging/rtmp/RtmpSessionHandler.h"
#include "net/InternetConnection.h"

// The RTMP engine of one link, wired to it: bytes come from the link's
// reader, the output queue drains into its connection, whole messages go to
// the relay core. Used under the link's main lock only.
class CRtmpLinkEngine : public IRtmpSessionHandler, public IRtmpByteSource, public IRtmpOutputSink {
public:
    CRtmpLinkEngine(CMessagingConnectionContext& link, IXMLLogger* pLogger) : m_link(link), m_session(this, pLogger) {}

    CRtmpServerSession& Session() { return m_session; }

    // IRtmpSessionHandler.
    void OnRtmpConnected() override { m_link.ReportConnectionState(true); }
    void OnRtmpBytesReceived(int iBytes) override { m_link.CountReceived(iBytes); }
    bool HandleRtmpPacket(const SRtmpChunkHeader& header, const uint8_t* pPayload) override
    {
        CStickyPtr<IMessagingProtocolManagement> relay;
        if (m_link.GetRelay(relay) == nullptr)
            return false;
        SRtmpChunkReader message{header, pPayload, m_session.GetWriter()};
        return relay->HandleRtmpPacket(&m_link, message);
    }

    // IRtmpByteSource.
    int Read(void* pDestination, int iCount) override
    {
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
        if (m_link.HasGuestSendBuffer())
            return -1;
        CStickyPtr<IInternetConnection> connection;
        if (m_link.GetConnection(connection) == nullptr)
            return 0;
        return connection->GetAvailableWriteQueueLength();
    }
    int Send(const void* pData, int iLength) override
    {
        if (m_link.HasGuestSendBuffer())
            return m_link.SendThroughGuestBuffer(pData, iLength) ? iLength : -1;
        CStickyPtr<IInternetConnection> connection;
        if (m_link.GetConnection(connection) == nullptr ||
            connection->GetConnectionState() != CONNECTION_STATE_CONNECTED)
            return -1;
        // A block the connection cannot take now waits in the queue for the
        // next writable event.
        return m_link.SendBlockOnConnection(connection.Get(), pData, iLength, nullptr) ? iLength : 0;
    }

private:
    CMessagingConnectionContext& m_link;
    CRtmpServerSession m_session;
};

void CMessagingConnectionContext::PrepareRtmpHandshake()
{
    CTraceScope trace("MCC::PRH");
    CStickyPtr<IXMLLogger> logger;
    GetLogger(logger);
    m_pRtmp = std::make_shared<CRtmpLinkEngine>(*this, logger.Get());
    if (!m_pRtmp->Session().PrepareRtmpHandshake(*m_pRtmp) || !DrainRtmpOutput())
        GiveUpLink(L"RTMP handshake failure");
}

bool CMessagingConnectionContext::ReadRtmp()
{
    CTraceScope trace("MCC::RRTMP");
    if (m_pRtmp == nullptr)
        return GiveUpLink(L"RTMP handshake failure");
    // Keep the engine while it runs: a handler may reset the link.
    std::shared_ptr<CRtmpLinkEngine> engine = m_pRtmp;
    if (!engine->Session().ReadRtmp(*engine) || !DrainRtmpOutput()) {
        CStickyPtr<IInternetConnection> connection;
        if (GetConnection(connection) != nullptr)
            connection->Disconnect();
        return false;
    }
    return true;
}

CRtmpMessageWriter* CMessagingConnectionContext::GetRtmpWriter()
{
    return m_pRtmp != nullptr ? &m_pRtmp->Session().GetWriter() : nullptr;
}

bool CMessagingConnectionContext::DrainRtmpOutput()
{
    std::shared_ptr<CRtmpLinkEngine> engine = m_pRtmp;
    return engine != nullptr && engine->Session().DrainOutput(*engine);
}

bool CMessagingConnectionContext::SendRtmpChunked(const SRtmpChunkHeader& header, const uint8_t* pPayload,
                                                  int iLength)
{
    CMutualExclusionLock lock(m_csMain, kInfiniteWait);
    CRtmpMessageWriter* pWriter = GetRtmpWriter();
    if (pWriter == nullptr)
        return false;
    const bool bQueued = pWriter->SendRtmpMessage(header, pPayload, iLength);
    return DrainRtmpOutput() && bQueued;
}
