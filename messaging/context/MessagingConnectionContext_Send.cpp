/*
 * Sends texts, blocks and packets on a link, choosing the way by connection format, role and
 * whether a packet stream exists. Records and texts are noted in a ring and go through SendData,
 * which uses the route table or splits them into packets; the bytes then leave through
 * SendBlockOnConnection or SendDatagram. When the provider flags ask for it, a send without a
 * handler uses a copy owned by the link, with one such copy out at a time, and the link holds a
 * reference to itself until completion. StartConversation picks the opening message that each
 * format needs.
 */
#include <cstring>
#include <string>
#include <vector>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/log/LogLevel.h"
#include "core/io/MemBlockPtr.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/xml/XMLAble.h"
#include "core/xml/XMLDocument.h"
#include "messaging/LinkSendResults.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/IMessagingProtocolManagement.h"
#include "net/InternetConnection.h"
#include "net/PacketsSender.h"
#include "net/packets/BinaryPacketFields.h"
#include "records/messages/MessageText.h"

namespace {

constexpr int kStartMessageFlags = 4;
// The rings of sent texts keep only this much of each: nothing reads them
// whole, and whole texts would let a peer pin megabytes per link.
constexpr size_t kRememberedTextLength = 256;

using Route = bool (*)(CMessagingConnectionContext&, const void*, int, IDataTransportHandler*);
// Pairs a format with the function that sends a text in it. Both SendData and CarriesMessageTexts
// walk this table, so a new row changes both at once.
struct SRoute {
    EConnectionFormat format;
    Route send;
};
// One row per format that carries message texts; message packets of
// packet-session clients join with their layer.
constexpr SRoute kRoutes[] = {
    {ConnectionFormatXml,
     [](CMessagingConnectionContext& link, const void* p, int n, IDataTransportHandler* h) {
         return link.SendMessage(p, n, h);
     }},
    {ConnectionFormatBinary,
     [](CMessagingConnectionContext& link, const void* p, int n, IDataTransportHandler* h) {
         return link.SendCompressedMessage(p, n, h);
     }},
    {ConnectionFormatWebSocket,
     [](CMessagingConnectionContext& link, const void* p, int n, IDataTransportHandler* h) {
         const bool bSent = link.SendWebSocketFrame(1, p, n);
         // The frame call takes no handler, so the completion is reported from here, before the
         // route returns: the full length on success, 0 and an error otherwise.
         if (h != nullptr)
             h->OnTransported(p, bSent ? n : 0, bSent ? 0 : kSendFailed);
         return bSent;
     }},
    {ConnectionFormatFcm,
     [](CMessagingConnectionContext& link, const void* p, int n, IDataTransportHandler* h) {
         return link.SendCompressedMessage(p, n, h);
     }},
    {ConnectionFormatExternalMessaging,
     [](CMessagingConnectionContext& link, const void* p, int n, IDataTransportHandler* h) {
         return link.SendCompressedMessage(p, n, h);
     }},
};

}  // namespace

bool CMessagingConnectionContext::CarriesMessageTexts() const
{
    // The format is read once, so a change on another thread during the loop cannot mix two
    // formats in one answer.
    const EConnectionFormat format = m_cfConnectionFormat.load();
    for (const SRoute& route : kRoutes)
        if (route.format == format)
            return true;
    return false;
}

// Notes the start of a text in a ring that overwrites its oldest entry when full. The senders call
// this before sending, so an entry is there even for a text whose send then fails.
void CMessagingConnectionContext::RememberSentText(const std::string& text)
{
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    SSentText& entry = m_aSentTexts[m_iSentTextsNext];
    // One past the current packet number, as the text has not gone out yet: with 41 used last, the
    // entry gets 42.
    entry.dwPacketNumber = m_iLocalPacketNumber.load() + 1;
    // Copies at most 256 bytes: a text of 1000 keeps its first 256, one of 40 is kept whole.
    entry.text.assign(text, 0, kRememberedTextLength);
    // The index wraps to 0 after the last slot, while the count stops growing at the ring's size.
    // Once the ring is full, the next slot to write is also the oldest.
    m_iSentTextsNext = (m_iSentTextsNext + 1) % kSentTextsRing;
    if (m_iSentTextsCount < kSentTextsRing)
        ++m_iSentTextsCount;
}

// The common way out for message texts. The format decides the route, except that a binary
// packet-session client without a packet stream sends the text as packets. The flags matter only
// on that packet path; the routes in the table do not get them.
bool CMessagingConnectionContext::SendData(const void* pData, int iLength, IDataTransportHandler* pHandler,
                                           int iFlags)
{
    const EConnectionFormat format = m_cfConnectionFormat.load();
    if (format == ConnectionFormatBinary && m_crRole.load() == ConnectionRolePacketSessionClient) {
        bool bHasStream;
        {
            CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
            // Only the look is made under the lock. The send itself runs without it.
            bHasStream = m_pPacketStream != nullptr;
        }
        if (!bHasStream) {
            const bool bQueued = SendMessageAsPackets(pData, iLength, iFlags);
            // SendMessageAsPackets is given no handler, so the handler is completed here with the
            // whole length or with 0.
            if (pHandler != nullptr)
                pHandler->OnTransported(pData, bQueued ? iLength : 0, bQueued ? 0 : kSendFailed);
            return bQueued;
        }
    }
    for (const SRoute& route : kRoutes) {
        if (route.format == format)
            return route.send(*this, pData, iLength, pHandler);
    }
    // A format without a row still completes the handler, with 0 bytes, so its owner does not wait
    // for a report that would not come.
    if (pHandler != nullptr)
        pHandler->OnTransported(pData, 0, kFormatCannotCarry);
    return false;
}

bool CMessagingConnectionContext::SendXmlRecord(IXMLAble& record, int iFlags)
{
    CTraceScope trace("MCC::SM-3");
    CStickyPtr<IXMLLogger> logger;
    GetLogger(logger);
    std::string text;
    CMemBlockPtr joined;
    const void* pBuffer = nullptr;
    int iLength = 0;
    if (!PrepareMessage(record, text, joined, pBuffer, iLength, logger.Get()))
        return false;
    // Noted before the send, because the entry's packet number is worked out from the number
    // current at that time.
    RememberSentText(text);
    const bool bSent = SendData(pBuffer, iLength, nullptr, iFlags);
    const int iLevel = bSent ? LOG_LEVEL_UNDEFINED : LOG_LEVEL_WARNING;
    // The level is tested first, since the record is written to XML a second time just to get its
    // name and type for the log line.
    if (logger && logger->GetLogLevel() <= iLevel) {
        // The record's own element name, from a scratch parent.
        CXMLDocument scratch;
        CXMLElement parent = scratch.CreateRootElement(L"Dummy", nullptr);
        record.WriteXML(parent);
        std::wstring name;
        std::wstring type;
        CXMLElement element = parent.GetFirstChild();
        element.GetName(name);
        CXMLLogMessage message(((bSent ? L"Sent: " : L"Failed to send: ") + name).c_str());
        if (element.GetAttribute(L"cvn:Type", type))
            message.AddWideStringParameter(L"Type", type);
        LogMessageWithRemoteAddress(iLevel, message);
    }
    return bSent;
}

bool CMessagingConnectionContext::SendXmlTextMessages(const std::vector<std::string>& messages, int iFlags)
{
    CTraceScope trace("MCC::SXTMs");
    for (const std::string& text : messages) {
        RememberSentText(text);
        // The first failure ends the run; texts before it have already been sent and are not taken
        // back. An empty list counts as success.
        if (!SendData(text.data(), static_cast<int>(text.size()), nullptr, iFlags))
            return false;
    }
    return true;
}

bool CMessagingConnectionContext::SendMessage(const void* pData, int iLength, IDataTransportHandler* pHandler)
{
    CTraceScope trace("MCC::SM-1");
    CStickyPtr<IInternetConnection> connection;
    // The sticky pointer keeps the connection for the whole send, even if the link changes its own
    // meanwhile.
    if (GetConnection(connection) == nullptr)
        return false;
    return SendBlockOnConnection(connection.Get(), pData, iLength, pHandler);
}

// Sends one block on the TCP connection and treats anything but the full length as failure. It
// also keeps the link's traffic count, its poll counter and m_bWritableSeen in step with the
// result.
bool CMessagingConnectionContext::SendBlockOnConnection(IInternetConnection* pConnection, const void* pData,
                                                        int iLength, IDataTransportHandler* pHandler)
{
    CTraceScope trace("MCC::SM-2");
    bool bProviderCopies;
    {
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        // Bit 0x1 asks for the copy on the connection path; SendDatagram tests bit 0x2 for its
        // own. A caller that brings a handler gets no copy, so it keeps its data in place until
        // completion.
        bProviderCopies = (m_dwProviderFlags & 0x1) != 0;
    }
    if (iLength > 0 && pHandler == nullptr && bProviderCopies) {
        // One step under the message-packet lock: two senders never share
        // the copy block.
        CMutualExclusionLock lock(m_csMessagePackets, kInfiniteWait);
        // The mark is shared with SendDatagram, so a datagram copy still out blocks this send as
        // well. The block is refused, not queued.
        if (m_iTransportSource.load() != TransportSourceNone)
            return false;
        if (!m_pMessageBuffers[0].transportCopy.Assign(pData, iLength))
            return false;
        // Mark, reference and handler are all set before Send, because the completion may arrive
        // on another thread before Send returns.
        m_iTransportSource = TransportSourceTcpCopy;
        pData = m_pMessageBuffers[0].transportCopy.GetData();
        // The completion releases it.
        AddRef();
        // From here on, pHandler equal to this means that the link's own copy is in use; the
        // failure branch below relies on it.
        pHandler = this;
    }
    // Cleared only after the send: a mark cleared for its time would hold
    // back the device messages another polling thread queues meanwhile.
    if (pConnection->Send(pData, iLength, pHandler) != iLength) {
        m_bWritableSeen = false;
        // A block not taken is never completed: free the copy for the next.
        if (pHandler == this) {
            // The mark is cleared before the release, as the release may give up the reference
            // that keeps this object alive.
            m_iTransportSource = TransportSourceNone;
            Release();
        }
        return false;
    }
    {
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        // The count includes the fixed overhead per block, not just the payload, and only blocks
        // that were accepted are counted.
        m_tcSent.CountPacket(iLength + kTcpOverhead);
    }
    m_iPollsSinceTcpSend = 0;
    // Nothing left queued: the connection raises no writable event for it.
    m_bWritableSeen = pConnection->GetCurrentWriteQueueLength() == 0;
    return true;
}

bool CMessagingConnectionContext::SendSharedMessage(CSharedBlock* pBlock, int iOffset, int iLength,
                                                   IDataTransportHandler* pHandler)
{
    CTraceScope trace("MCC::SSM");
    // The end is checked by subtraction, so offset plus length cannot overflow. In a block of 100,
    // offset 60 with length 40 passes, since 60 is not above 60; length 41 fails, since 60 is
    // above 59. A length beyond the block makes the right side negative and fails too.
    if (pBlock == nullptr || iOffset < 0 || iLength < 1 || iOffset > pBlock->Size() - iLength)
        return false;
    return SendHeldBackOnConnection(pBlock, pBlock->Data() + iOffset, iLength, pHandler);
}

bool CMessagingConnectionContext::SendMessageCoalesced(const void* pData, int iLength,
                                                      IDataTransportHandler* pHandler)
{
    CTraceScope trace("MCC::SMC");
    if (pData == nullptr || iLength < 1)
        return false;
    // The null block is what makes the shared helper choose SendCoalesced.
    return SendHeldBackOnConnection(nullptr, pData, iLength, pHandler);
}

// Common end of the shared and the coalesced send. With a block, pData has to point into it, which
// SendSharedMessage has checked.
bool CMessagingConnectionContext::SendHeldBackOnConnection(CSharedBlock* pBlock, const void* pData, int iLength,
                                                           IDataTransportHandler* pHandler)
{
    CStickyPtr<IInternetConnection> connection;
    if (GetConnection(connection) == nullptr)
        return false;
    const bool bProviderCopies = (m_dwProviderFlags.load() & 0x1) != 0;
    // A provider that wants its own copy gets it the usual way.
    if (bProviderCopies && pHandler == nullptr)
        return SendBlockOnConnection(connection.Get(), pData, iLength, pHandler);
    // SendShared wants an offset, so the pointer is turned back into one: Data() plus 60 gives 60.
    const int iTaken = pBlock != nullptr
                           ? connection->SendShared(pBlock, static_cast<int>(static_cast<const uint8_t*>(pData) -
                                                                            pBlock->Data()),
                                                    iLength, pHandler)
                           : connection->SendCoalesced(pData, iLength, pHandler);
    // A short count is a failure, as in SendBlockOnConnection. There is no copy to free here,
    // because this path does not make the link its own handler.
    if (iTaken != iLength) {
        m_bWritableSeen = false;
        return false;
    }
    {
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        m_tcSent.CountPacket(iLength + kTcpOverhead);
    }
    m_iPollsSinceTcpSend = 0;
    NoteWritableAfterSend(*connection.Get());
    return true;
}

// Sets the mark after a successful held-back send: up when the connection is not waiting for a
// writable event, down when it is.
void CMessagingConnectionContext::NoteWritableAfterSend(IInternetConnection& connection)
{
    // Never cleared for the time of a send: a device queued meanwhile on
    // another polling thread would find the mark down, wait for a writable
    // event that never comes, and hold back the link's media until then.
    // Held back for the pass's end is as good as sent.
    if (!connection.IsWaitingForWritable()) {
        m_bWritableSeen = true;
        return;
    }
    // The order matters: the mark goes down first and the connection is asked again afterwards. If
    // the event was served in between, the second look puts the mark back up; with only one look
    // it could stay down with no event left to raise it.
    m_bWritableSeen = false;
    // The writable report may have been served on another thread between
    // the look and the mark.
    if (!connection.IsWaitingForWritable())
        m_bWritableSeen = true;
}

// Sends one datagram and returns the bytes taken, where 0 also stands for a missing sender, a busy
// copy block or a failed copy. The poll counter is cleared on request after the send, whether or
// not the datagram was accepted.
int CMessagingConnectionContext::SendDatagram(const void* pData, int iLength, IDataTransportHandler* pHandler,
                                              bool bClearPollCounter)
{
    CTraceScope trace("MCC::SP");
    CStickyPtr<IPacketsSender> sender;
    if (GetDatagramSender(sender) == nullptr) {
        LogWithRemoteAddress(LOG_LEVEL_WARNING, L"Packet sending failed - missing packet sender object!");
        if (pHandler != nullptr)
            pHandler->OnTransported(pData, 0, kNoConnection);
        return 0;
    }
    bool bProviderCopies;
    {
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        bProviderCopies = (m_dwProviderFlags & 0x2) != 0;
    }
    if (iLength > 0 && pHandler == nullptr && bProviderCopies) {
        int iCurrent;
        {
            CMutualExclusionLock lock(m_csMessagePackets, kInfiniteWait);
            // The value seen under the lock is kept, so the test and the log line after the lock
            // agree with the decision made inside it, and logging does not hold up other senders.
            iCurrent = m_iTransportSource.load();
            if (iCurrent == TransportSourceNone) {
                // Datagrams copy into block 1 and TCP sends into block 0, yet the single source
                // mark allows only one of the two to be out at a time.
                if (!m_pMessageBuffers[1].transportCopy.Assign(pData, iLength))
                    return 0;
                m_iTransportSource = TransportSourceDatagramCopy;
                pData = m_pMessageBuffers[1].transportCopy.GetData();
                AddRef();
                pHandler = this;
            }
        }
        if (iCurrent != TransportSourceNone) {
            CXMLLogMessage message(L"Packet sending rejected - busy");
            message.AddIntParameter(L"Current-Source", iCurrent);
            LogMessageWithRemoteAddress(LOG_LEVEL_WARNING, message);
            return 0;
        }
    }
    const int iSent = sender->Send(pData, iLength, pHandler, nullptr);
    // Only a datagram that went out whole is counted, with its overhead added to the payload.
    if (iSent == iLength) {
        ++m_iDatagramsOut;
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        m_tcSent.CountPacket(iLength + kDatagramOverhead);
    }
    if (bClearPollCounter)
        m_iPollsSinceUdpSend = 0;
    return iSent;
}

// Sends one built packet, framed as a message on a connection or as a bare datagram. Each way has
// two forms: where the provider copies, the handler goes down with the send and is completed
// there; otherwise the send gets no handler and this method completes it once with the outcome.
bool CMessagingConnectionContext::SendPacketWithHandler(SBinaryPacketFields* pPacket, IDataTransportHandler* pHandler,
                                                        bool bClearPollCounter)
{
    CTraceScope trace("MCC:SPWH");
    bool bHasStream;
    {
        CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
        bHasStream = m_pPacketStream != nullptr;
    }
    const EConnectionRole role = m_crRole.load();
    // A packet stream means framing whatever the role is. Without one, the server and no-link
    // roles are framed and the other roles send datagrams.
    const bool bFramed = bHasStream || role == ConnectionRoleServer || role == ConnectionRoleNoLink;
    // Read once before the send, so that the comparisons afterwards use the length that was asked
    // for.
    const int iPacketLength = pPacket->m_iPacketLength;
    if (bFramed) {
        bool bFramedCopies;
        {
            CMutualExclusionLock lock(m_csFields, kInfiniteWait);
            bFramedCopies = (m_dwProviderFlags & 0x1) != 0;
        }
        if (bFramedCopies)
            return SendBinaryPacketAsMessage(pPacket->m_pBuffer, iPacketLength, pHandler, pPacket) == iPacketLength;
        // Starts at 0 and is filled by the send; it reaches the handler only when fewer bytes went
        // out than the packet holds.
        int iResult = 0;
        const int iSent = SendBinaryPacketAsMessage(pPacket->m_pBuffer, iPacketLength, nullptr, pPacket, &iResult);
        // Completed here, once, with what happened.
        if (pHandler != nullptr)
            pHandler->OnTransported(pPacket->m_pBuffer, iSent, iSent == iPacketLength ? 0 : iResult);
        return iSent == iPacketLength;
    }
    CStickyPtr<IPacketsSender> sender;
    if (GetDatagramSender(sender) == nullptr) {
        LogWithRemoteAddress(LOG_LEVEL_WARNING, L"Packet sending failed - missing packet sender object!");
        if (pHandler != nullptr)
            pHandler->OnTransported(pPacket->m_pBuffer, 0, kNoConnection);
        return false;
    }
    bool bProviderCopies;
    {
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        bProviderCopies = (m_dwProviderFlags & 0x2) != 0;
    }
    const int iLength = iPacketLength;
    // The datagram path tests bit 0x2, the framed one above bit 0x1, so a provider can ask for
    // copies on one path and not on the other.
    if (bProviderCopies)
        return SendDatagram(pPacket->m_pBuffer, iLength, pHandler, bClearPollCounter) == iLength;
    // With the bit clear and no handler, SendDatagram passes the packet's own buffer on without
    // taking the copy block, so other sends can still use it.
    const int iSent = SendDatagram(pPacket->m_pBuffer, iLength, nullptr, bClearPollCounter);
    // Completed here, once, with what happened.
    if (pHandler != nullptr)
        pHandler->OnTransported(pPacket->m_pBuffer, iSent, iSent == iLength ? 0 : kSendFailed);
    return iSent == iLength;
}

// Opens the talk on a link in the way its format needs, and returns whether that opening could be
// sent or started. Formats without a case, WebSocket among them, get false.
bool CMessagingConnectionContext::StartConversation()
{
    m_ecvnReadState = ReadStateSeekingStart;
    // With the count at 0, a later reconnect makes its first attempt at once, without the wait of
    // ten polls.
    m_iConnectAttempts = 0;
    CStickyPtr<IMessagingProtocolManagement> relay;
    switch (m_cfConnectionFormat.load()) {
    case ConnectionFormatXml:
    case ConnectionFormatBinary:
    case ConnectionFormatFcm:
        return SendClientConnectionMessage();
    case ConnectionFormatRtmp:
        // The relay core hears of the link once the server made its stream.
        return StartRtmpClient();
    case ConnectionFormatHttp:
        return SendHeadKeepAlive();
    case ConnectionFormatRtsp:
        return GetRelay(relay) != nullptr && relay->HandleRtspClientConnect(this);
    case ConnectionFormatWebRequest1:
        // The expected reply is set before the request goes out, so that even a very quick answer
        // is read as the right kind.
        ExpectHttpReply(HttpExpectedSocialNetwork1);
        return GetRelay(relay) != nullptr &&
               relay->SendSocialNetwork1WebRequest(this, ReadField(m_pSocialNetwork1Parameters));
    default:
        return false;
    }
}

// Sends the opening texts of a client: the connection messages where the role needs them, then the
// application message. The result follows the application message alone, and is false when the
// relay core builds none.
bool CMessagingConnectionContext::SendClientConnectionMessage()
{
    CTraceScope trace("MCC::SCM");
    CStickyPtr<IMessagingProtocolManagement> relay;
    if (GetRelay(relay) == nullptr)
        return false;
    const EConnectionRole role = m_crRole.load();
    // A range test on the enum values, so it depends on their order. A role added between these
    // two would be let through.
    if (role < ConnectionRolePacketSessionClient || role > ConnectionRoleNoLink) {
        LogWithRemoteAddress(LOG_LEVEL_WARNING, L"Invalid protocol for sending client connection message.");
        return false;
    }
    bool bHasStream;
    {
        CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
        bHasStream = m_pPacketStream != nullptr;
    }
    // Only a TCP client without a packet stream sends the connection messages. They go before the
    // application message, which follows even if one of them failed.
    if (role == ConnectionRoleTcpClient && !bHasStream) {
        std::vector<std::string> messages;
        if (relay->BuildConnectionMessages(messages, this))
            m_bStartMessageSent = SendXmlTextMessages(messages, kStartMessageFlags);
    }
    std::string application;
    bool bSent = false;
    if (relay->BuildApplicationMessage(application, this)) {
        RememberSentText(application);
        // An outgoing link adds 1 to the start flags, giving 5; an accepted one sends 4.
        bSent = SendData(application.data(), static_cast<int>(application.size()), nullptr,
                         kStartMessageFlags + (m_bAccepted ? 0 : 1));
    }
    // This overwrites the value set after the connection messages, so the mark ends up equal to
    // what the method returns.
    m_bStartMessageSent = bSent;
    CXMLLogMessage message(L"Sending start connection message");
    message.AddBoolParameter(L"Sent", bSent);
    LogMessageWithRemoteAddress(bSent ? LOG_LEVEL_UNDEFINED : LOG_LEVEL_WARNING, message);
    return bSent;
}
