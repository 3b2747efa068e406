// Format 9: GPS trackers' "*HQ,...#" texts over TCP.
#include <string>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/BufferedConnectionReader.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/IMessagingProtocolManagement.h"
#include "messaging/tracker/TrackerMessage.h"
#include "messaging/tracker/TrackerTextReader.h"

// Reads what the connection has, cuts it into texts and hands valid records to the relay. The
// result is true even without a reader.
bool CMessagingConnectionContext::ReadTrackerText()
{
    CTraceScope trace("MCC::RTF");
    CBufferedConnectionReader* pReader = GetReader();
    if (pReader == nullptr)
        return true;
    // Created on first use and kept as a member, so its state carries over from one call to the
    // next.
    if (m_pTrackerText == nullptr)
        m_pTrackerText = std::make_unique<CTrackerTextReader>();
    CStickyPtr<IMessagingProtocolManagement> relay;
    GetRelay(relay);
    const std::string remoteAddress = GetTcpRemoteAddress();
    const int iRemotePort = GetTcpRemotePort();

    // Called by Feed for its events. It captures locals by reference, which works because it is
    // not kept beyond this call.
    auto handle = [&](CTrackerTextReader::EEvent event, const char* pText, size_t length) {
        if (event == CTrackerTextReader::EEvent::Overflow) {
            CXMLLogMessage message(L"Tracker text read");
            message.AddIntParameter(L"Result", READER_TEXT_OVERFLOW);
            LogMessageWithRemoteAddress(LOG_LEVEL_STATUS, message);
            return;
        }
        STrackerMessage record;
        // A text that cannot be parsed is logged and dropped; it neither reaches the relay nor
        // brings a confirmation.
        if (!record.Parse(pText, length)) {
            CXMLLogMessage message(L"Invalid tracker message received");
            message.AddStringParameter(L"Message", std::string(pText, length).c_str());
            LogMessageWithRemoteAddress(LOG_LEVEL_WARNING, message);
            return;
        }
        // A refusal is logged here, and the record still goes on to the steps below.
        if (record.refused != 0) {
            CXMLLogMessage message(STrackerMessage::kRefusedLogText);
            record.DescribeRefusal(message, pText, length);
            LogMessageWithRemoteAddress(LOG_LEVEL_WARNING, message);
        }
        if (relay)
            relay->HandleTrackerPacket(this, remoteAddress.c_str(), iRemotePort, record);
        LeaveTcpNearState();
        // Confirmed once; a failed send is retried with the next message.
        if (!m_bTrackerConfirmed && record.kind == STrackerMessage::KindHQ) {
            std::string reply;
            record.BuildConfirmation(reply);
            // The flag takes the result of the send, so a failure leaves it false and the next HQ
            // record tries again.
            m_bTrackerConfirmed = SendMessage(reply.data(), static_cast<int>(reply.size()), nullptr);
        }
    };

    char chunk[CTrackerTextReader::kMaxText];
    for (;;) {
        const int n = pReader->Read(chunk, static_cast<int>(sizeof chunk), false);
        if (n <= 0)
            break;
        CountReceived(n);
        m_pTrackerText->Feed(chunk, static_cast<size_t>(n), handle);
        // Stored after each chunk, so WriteStatusReport shows the current read state.
        m_ecvnReadState = m_pTrackerText->GetReadState();
        // Tested between chunks: texts from a chunk already fed have been handled, but no more is
        // read from a closing link.
        if (m_bClosing.load())
            break;
    }
    return true;
}
