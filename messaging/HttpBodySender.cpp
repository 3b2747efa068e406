#include "messaging/HttpBodySender.h"

#include <algorithm>
#include <utility>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "messaging/context/MessagingConnectionContext.h"

CHttpBodySender::CHttpBodySender(CMessagingConnectionContext* pContext, std::string reply)
    : m_pContext(pContext), m_reply(std::move(reply))
{
}

void CHttpBodySender::Start()
{
    CTraceScope trace("HBS::S");
    // The slot first: a writable event that comes while the first pieces
    // go out finds the sender and waits for its lock.
    m_pContext->SetHttpUploadAgent(this);
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    SendPieces();
}

void CHttpBodySender::ReadNextHTTPBlock()
{
    CTraceScope trace("HBS::RNHB");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    SendPieces();
}

void CHttpBodySender::SendPieces()
{
    while (!m_bDone && m_sent < m_reply.size()) {
        const size_t piece = std::min(kPieceSize, m_reply.size() - m_sent);
        if (!m_pContext->SendMessage(m_reply.data() + m_sent, static_cast<int>(piece), nullptr))
            return;  // the next writable event goes on
        m_sent += piece;
    }
    if (m_bDone)
        return;
    m_bDone = true;
    // The caller holds a reference: clearing the slot does not end this.
    m_pContext->SetHttpUploadAgent(nullptr);
}
