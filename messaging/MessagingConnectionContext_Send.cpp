/*
 * Sends a link's texts, blocks and datagrams and opens its conversation. StartConversation picks
 * the first message by connection format; the XML path runs through SendClientConnectionMessage,
 * SendData and SendMessage down to SendBlockOnConnection, while packets go through
 * SendPacketWithHandler to SendDatagram. Both bottom sends may copy the caller's bytes into a
 * message buffer and name the link itself as the completion target. They share m_iTransportSource,
 * which admits one such copy at a time until OnTransported clears it.
 */
#include <cstring>
#include <string>
#include <vector>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "messaging/MessagingConnectionContext.h"
#include "messaging/MessagingProtocolManagement.h"
#include "net/InternetConnection.h"
#include "net/PacketsSender.h"
#include "net/packets/BinaryPacketFields.h"

namespace {

// The numbers repeat those of LinkSendResults.h, where -798 is named kNoConnection; a change in
// one place has to be made in the other.
constexpr int kFormatCannotCarry = -784;
constexpr int kNoConnectionOrSender = -798;
constexpr int kTcpOverhead = 40;
constexpr int kDatagramOverhead = 28;
constexpr int kSendFailed = -800;
constexpr int kStartMessageFlags = 4;
// The rings of sent texts keep only this much of each: nothing reads them
// whole, and whole texts would let a peer pin megabytes per link.
constexpr size_t kRememberedTextLength = 256;

}  // namespace

void CMessagingConnectionContext::RememberSentText(const std::string& text)
{
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    SSentText& entry = m_aSentTexts[m_iSentTextsNext];
    // One above the current number, because both callers here record the text before they send it.
    entry.dwPacketNumber = m_iLocalPacketNumber.load() + 1;
    entry.text.assign(text, 0, kRememberedTextLength);
    m_iSentTextsNext = (m_iSentTextsNext + 1) % kSentTextsRing;
    if (m_iSentTextsCount < kSentTextsRing)
        ++m_iSentTextsCount;
}

bool CMessagingConnectionContext::SendData(const void* pData, int iLength, IDataTransportHandler* pHandler, int)
{
    switch (m_cfConnectionFormat.load()) {
    case ConnectionFormatXml:
        return SendMessage(pData, iLength, pHandler);
    default:
        // The other carriers (binary frames, message packets, WebSocket,
        // push and external sinks) frame the text first.
        return false;
    }
}

bool CMessagingConnectionContext::SendXmlTextMessages(const std::vector<std::string>& messages, int iFlags)
{
    CTraceScope trace("MCC::SXTMs");
    for (const std::string& text : messages) {
        RememberSentText(text);
        // The first refusal ends the run: if the second of three texts is refused, the first stays
        // sent, the second is remembered though not sent, and the third is neither.
        if (!SendData(text.data(), static_cast<int>(text.size()), nullptr, iFlags))
            return false;
    }
    return true;
}

bool CMessagingConnectionContext::SendMessage(const void* pData, int iLength, IDataTransportHandler* pHandler)
{
    CTraceScope trace("MCC::SM-1");
    CStickyPtr<IInternetConnection> connection;
    if (GetConnection(connection) == nullptr)
        return false;
    return SendBlockOnConnection(connection.Get(), pData, iLength, pHandler);
}

// True means the connection took the whole block. On false a handler passed in by the caller is
// not completed from here, unlike the refusals in SendPacketWithHandler.
bool CMessagingConnectionContext::SendBlockOnConnection(IInternetConnection* pConnection, const void* pData,
                                                        int iLength, IDataTransportHandler* pHandler)
{
    CTraceScope trace("MCC::SM-2");
    bool bProviderCopies;
    {
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        bProviderCopies = (m_dwProviderFlags & 0x1) != 0;
    }
    // Without a handler the caller cannot learn when its memory may be reused, so the link sends a
    // copy of its own. An empty block needs none.
    if (iLength > 0 && pHandler == nullptr && bProviderCopies) {
        int iNone = TransportSourceNone;
        // This exchange claims the copy. It succeeds only from TransportSourceNone, so a copy
        // still in flight, TCP or datagram, makes this send fail instead of being overwritten.
        if (!m_iTransportSource.compare_exchange_strong(iNone, TransportSourceTcpCopy))
            return false;
        // The lock covers the filling only; after it is dropped, the claim keeps the copy
        // unchanged until the completion.
        CMutualExclusionLock lock(m_pMessageBuffers[0].framedOutputLock, kInfiniteWait);
        if (!m_pMessageBuffers[0].transportCopy.Assign(pData, iLength)) {
            m_iTransportSource = TransportSourceNone;
            return false;
        }
        pData = m_pMessageBuffers[0].transportCopy.GetData();
        // The completion releases it.
        AddRef();
        pHandler = this;
    }
    // Must come before Send: clearing it afterwards could wipe out a writable event that arrived
    // during the call.
    m_bWritableSeen = false;
    if (pConnection->Send(pData, iLength, pHandler) != iLength) {
        // A block not taken is never completed: free the copy for the next.
        if (pHandler == this) {
            m_iTransportSource = TransportSourceNone;
            Release();
        }
        return false;
    }
    {
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        // A 100-byte block is counted as 140.
        m_tcSent.CountPacket(iLength + kTcpOverhead);
    }
    m_iPollsSinceTcpSend = 0;
    // Nothing left queued: the connection raises no writable event for it.
    if (pConnection->GetCurrentWriteQueueLength() == 0)
        m_bWritableSeen = true;
    return true;
}

// Returns what the sender reports, or 0 when the datagram never reached it. A missing sender still
// completes the caller's handler; the other two early returns happen only when there is no handler
// to complete.
int CMessagingConnectionContext::SendDatagram(const void* pData, int iLength, IDataTransportHandler* pHandler,
                                              bool bClearPollCounter)
{
    CTraceScope trace("MCC::SP");
    CStickyPtr<IPacketsSender> sender;
    if (GetDatagramSender(sender) == nullptr) {
        LogWithRemoteAddress(LOG_LEVEL_WARNING, L"Packet sending failed - missing packet sender object!");
        if (pHandler != nullptr)
            pHandler->OnTransported(pData, 0, kNoConnectionOrSender);
        return 0;
    }
    bool bProviderCopies;
    {
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        bProviderCopies = (m_dwProviderFlags & 0x2) != 0;
    }
    if (iLength > 0 && pHandler == nullptr && bProviderCopies) {
        int iNone = TransportSourceNone;
        if (!m_iTransportSource.compare_exchange_strong(iNone, TransportSourceDatagramCopy)) {
            LogWithRemoteAddress(LOG_LEVEL_WARNING, L"Packet sending rejected - busy");
            return 0;
        }
        // Datagram copies live in the second buffer and TCP copies in the first, each under a
        // different lock, though the claim above is common to both.
        CMutualExclusionLock lock(m_pMessageBuffers[1].compressionLock, kInfiniteWait);
        if (!m_pMessageBuffers[1].transportCopy.Assign(pData, iLength)) {
            m_iTransportSource = TransportSourceNone;
            return 0;
        }
        pData = m_pMessageBuffers[1].transportCopy.GetData();
        // Pairs with the Release in OnTransported, so the link stays alive while the sender holds
        // its pointer.
        AddRef();
        pHandler = this;
    }
    const int iSent = sender->Send(pData, iLength, pHandler, nullptr);
    if (iSent == iLength) {
        ++m_iDatagramsOut;
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        m_tcSent.CountPacket(iLength + kDatagramOverhead);
    }
    // Reset even when the sender took less than the whole datagram, but not by the early returns
    // above.
    if (bClearPollCounter)
        m_iPollsSinceUdpSend = 0;
    return iSent;
}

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
    // Only a link with neither a packet stream nor one of these two roles sends the packet as a
    // plain datagram.
    const bool bFramed = bHasStream || role == ConnectionRoleServer || role == ConnectionRoleNoLink;
    // Set before any path below can complete the packet, the refusals included, since a pooled
    // packet that is its own handler stands for one send here.
    if (pPacket->m_pPool != nullptr && pHandler == pPacket)
        pPacket->m_iPendingTransports.store(1);
    if (bFramed) {
        // Framed packets ride the binary frames of the link.
        if (pHandler != nullptr)
            pHandler->OnTransported(pPacket->m_pBuffer, 0, kFormatCannotCarry);
        return false;
    }
    CStickyPtr<IPacketsSender> sender;
    if (GetDatagramSender(sender) == nullptr) {
        LogWithRemoteAddress(LOG_LEVEL_WARNING, L"Packet sending failed - missing packet sender object!");
        if (pHandler != nullptr)
            pHandler->OnTransported(pPacket->m_pBuffer, 0, kNoConnectionOrSender);
        return false;
    }
    bool bProviderCopies;
    {
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        bProviderCopies = (m_dwProviderFlags & 0x2) != 0;
    }
    const int iLength = pPacket->m_iPacketLength;
    // With the flag set the handler travels with the packet, whose buffer must stay valid until it
    // is called. With the flag clear SendDatagram gets no handler and makes no copy, so the bytes
    // go out from the packet itself.
    if (bProviderCopies)
        return SendDatagram(pPacket->m_pBuffer, iLength, pHandler, bClearPollCounter) == iLength;
    // If 900 of 1200 bytes were sent, the handler would get 900 with -800 and the caller false.
    const int iSent = SendDatagram(pPacket->m_pBuffer, iLength, nullptr, bClearPollCounter);
    // Completed here, once, with what happened.
    if (pHandler != nullptr)
        pHandler->OnTransported(pPacket->m_pBuffer, iSent, iSent == iLength ? 0 : kSendFailed);
    return iSent == iLength;
}

bool CMessagingConnectionContext::OnTransported(const void*, int, int)
{
    // Reading and clearing in one step lets a repeated completion find TransportSourceNone, so the
    // reference is released once. Clearing comes first because Release may drop the last
    // reference, after which no member may be touched.
    const int iSource = m_iTransportSource.exchange(TransportSourceNone);
    // The reference was taken when the link made itself the target.
    if (iSource != TransportSourceNone)
        Release();
    return true;
}

bool CMessagingConnectionContext::StartConversation()
{
    m_ecvnReadState = ReadStateSeekingStart;
    // The count starts over even if the first message below then fails.
    m_iConnectAttempts = 0;
    CStickyPtr<IMessagingProtocolManagement> relay;
    switch (m_cfConnectionFormat.load()) {
    case ConnectionFormatXml:
    case ConnectionFormatBinary:
    case ConnectionFormatFcm:
        return SendClientConnectionMessage();
    case ConnectionFormatRtmp:
        return GetRelay(relay) != nullptr && relay->HandleRtmpClientConnect(this);
    case ConnectionFormatHttp:
        return SendHeadKeepAlive();
    case ConnectionFormatRtsp:
        return GetRelay(relay) != nullptr && relay->HandleRtspClientConnect(this);
    case ConnectionFormatWebRequest1:
        // Set before the request goes out, so that a quick reply already finds what to expect.
        ExpectHttpReply(HttpExpectedSocialNetwork1);
        return GetRelay(relay) != nullptr && relay->SendSocialNetwork1WebRequest(this, nullptr);
    default:
        return false;
    }
}

bool CMessagingConnectionContext::SendClientConnectionMessage()
{
    CTraceScope trace("MCC::SCM");
    CStickyPtr<IMessagingProtocolManagement> relay;
    if (GetRelay(relay) == nullptr)
        return false;
    const EConnectionRole role = m_crRole.load();
    // Relies on the order of the EConnectionRole values: a new role's place in the enumeration
    // decides whether it passes.
    if (role < ConnectionRolePacketSessionClient || role > ConnectionRoleNoLink) {
        LogWithRemoteAddress(LOG_LEVEL_WARNING, L"Invalid protocol for sending client connection message.");
        return false;
    }
    bool bHasStream;
    {
        CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
        bHasStream = m_pPacketStream != nullptr;
    }
    // These texts go out ahead of the application message; links in other roles, or with a packet
    // stream, send the application message alone.
    if (role == ConnectionRoleTcpClient && !bHasStream) {
        std::vector<std::string> messages;
        if (relay->BuildConnectionMessages(messages, this))
            m_bStartMessageSent = SendXmlTextMessages(messages, kStartMessageFlags);
    }
    std::string application;
    bool bSent = false;
    if (relay->BuildApplicationMessage(application, this)) {
        RememberSentText(application);
        // The flags are 4 when m_bAccepted is set and 5 otherwise.
        bSent = SendData(application.data(), static_cast<int>(application.size()), nullptr,
                         kStartMessageFlags + (m_bAccepted ? 0 : 1));
    }
    // Also false when the relay core built no application message.
    m_bStartMessageSent = bSent;
    CXMLLogMessage message(L"Sending start connection message");
    message.AddBoolParameter(L"Sent", bSent);
    LogMessageWithRemoteAddress(bSent ? LOG_LEVEL_UNDEFINED : LOG_LEVEL_WARNING, message);
    return bSent;
}
