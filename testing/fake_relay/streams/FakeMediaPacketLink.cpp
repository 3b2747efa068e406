/*
 * Plays a messaging link by finishing a send inside the call itself, so the handler hears the
 * result before SendPacketWithHandler returns; Sent and Requests give copies of the two logs,
 * taken under the same mutex.
 */
#include "testing/fake_relay/streams/FakeMediaPacketLink.h"

#include "core/io/DataTransportHandler.h"
#include "net/packets/BinaryPacketFields.h"

bool CFakeMediaPacketLink::SendPacketWithHandler(SBinaryPacketFields* pPacket, IDataTransportHandler* pHandler)
{
    // Read once, so the log, the byte count, the code and the return value agree even if
    // m_bFailSends changes meanwhile.
    const bool bSent = !m_bFailSends.load();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        SSent sent;
        sent.iType = pPacket->m_bptPacketType;
        sent.dwNumber = pPacket->m_dwPacketIndex;
        sent.iStatus = pPacket->m_iPoolStatus.load();
        SMissingPacketsRequest request;
        if (pPacket->GetMissingPacketsRequest(request)) {
            sent.dwNumber = request.dwFirstMissing;
            sent.dwCount = request.dwMissingCount;
            // A request is logged even when the send fails, while m_sent takes successful sends
            // only.
            m_requests.push_back(request);
        }
        if (bSent)
            m_sent.push_back(sent);
    }
    // Called with the mutex released, so the handler may itself call Sent or send again.
    if (pHandler != nullptr)
        pHandler->OnTransported(pPacket->m_pBuffer, bSent ? pPacket->m_iPacketLength : 0, bSent ? 0 : -800);
    return bSent;
}

std::vector<CFakeMediaPacketLink::SSent> CFakeMediaPacketLink::Sent()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sent;
}

std::vector<SMissingPacketsRequest> CFakeMediaPacketLink::Requests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}
