// Datagrams come without a connection that carries them: the relay core
// itself recognises what opens, keeps and closes a datagram session, for
// the reliable packet stream and for the older packet session.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "messaging/ConnectionsSet.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "net/InternetConnection.h"
#include "net/PacketsReceiver.h"
#include "net/PacketsSender.h"
#include "net/packets/BiPacketStream.h"
#include "net/packets/BinaryPacketFields.h"
#include "relay/MessagingProtocolManagement.h"

namespace {

// Packet types of the older packet session.
enum : int {
    kTokenPacket = 10,
    kLegacyType12 = 12,
    kMessagePacket = 13,
    kProbePacket = 16,
    kProbeAnswer = 17,
    kSessionMessage = 18,
};

// Flags of a session message.
enum : uint32_t {
    kSessionStart = 0x01,
    kSessionEnd = 0x02,
    kSessionReset = 0x10,
};

constexpr int kTransportUdp = 2;

// The types ProcessStreamPacket consumes, with or without a link. Any other type goes on to the
// link's own handling and then to ProcessLegacyPacket.
bool IsStreamControlType(int iType)
{
    switch (iType) {
    case BIPS_DATA: case BIPS_ACK: case BIPS_RESET: case BIPS_CLIENT_START: case BIPS_SERVER_START: case BIPS_END:
    case BIPS_MULTI_ACK: case BIPS_FEATURES: case BIPS_ALIVE:
        return true;
    default:
        return false;
    }
}

// Above 1: the link's connection is resolving or open, or the link has
// reported itself connected (a packet session has no connection of its
// own).
bool IsStateAboveOne(CMessagingConnectionContext* pContext)
{
    if (pContext->IsConnected())
        return true;
    CStickyPtr<IInternetConnection> connection;
    return pContext->GetConnection(connection) != nullptr && connection->GetConnectionState() > 1;
}

}  // namespace

// The level is checked before the message is built, so a disabled level costs no formatting. A
// null address is logged as an empty string.
void CMessagingProtocolManagement::LogReceivedStreamPacket(int iLevel, const wchar_t* wszText,
                                                           const char* szSenderAddress, int iSenderPort,
                                                           bool bAcceptance)
{
    CStickyPtr<IXMLLogger> logger;
    if (!IsLogLevelEnabled(GetLogger(logger), iLevel))
        return;
    CXMLLogMessage message(wszText);
    message.AddCStringParameter(L"Sender address", szSenderAddress != nullptr ? szSenderAddress : "");
    message.AddIntParameter(L"Sender port", iSenderPort);
    message.AddBoolParameter(L"Acceptance", bAcceptance);
    message.Log(logger.Get(), iLevel);
}

// Offers the packet to the stream code first, then to the sender's link, then to the older session
// code; the first that returns true ends the search. pContext is the link found for the sender, or
// null.
void CMessagingProtocolManagement::DispatchDatagramPacket(const SDatagramSource& source, const char* szSenderAddress,
                                                          int iSenderPort, CMessagingConnectionContext* pContext,
                                                          SBinaryPacketFields* pPacket, bool& bRelease)
{
    if (ProcessStreamPacket(source, szSenderAddress, iSenderPort, pContext, pPacket, bRelease))
        return;
    if (pContext != nullptr) {
        // A packet-stream link takes its packets through its stream only.
        if (pContext->HasPacketStream())
            return;
        bRelease = true;
        if (ProcessContextPacketByType(pContext, pPacket, bRelease))
            return;
    }
    if (ProcessLegacyPacket(source, szSenderAddress, iSenderPort, pContext, pPacket, bRelease))
        return;
    // Only a sender without a link is answered with a reset. An unrecognised packet on an existing
    // link is dropped in silence, so it does not end that link's session.
    if (pContext == nullptr)
        RejectInvalidContextPacket(source, szSenderAddress, iSenderPort, pPacket->m_bptPacketType,
                                   pPacket->m_iPacketLength);
}

// True only when the sender reports the full length as written; a shorter count is a failure,
// since the rest of a datagram cannot follow later.
bool CMessagingProtocolManagement::SendDatagramTo(const SDatagramSource& source, const char* szSenderAddress,
                                                  int iSenderPort, const void* pData, int iLength)
{
    if (source.pReceiver == nullptr || szSenderAddress == nullptr)
        return false;
    // The answer leaves from the socket the datagram arrived on.
    CStickyPtr<IPacketsSender> sender;
    sender.Assign(source.pReceiver->CreateSender());
    if (!sender || !sender->SetDestination(szSenderAddress, false, false, iSenderPort))
        return false;
    return sender->Send(pData, iLength, nullptr, nullptr) == iLength;
}

// Makes and sets up a link for the sender but does not publish it; that is left to
// PublishDatagramContext, once the caller holds the link's main lock. Returns null when the packet
// session cannot be initialised, so each caller has to check.
CMessagingConnectionContext* CMessagingProtocolManagement::CreateDatagramContext(const SDatagramSource& source,
                                                                                 const char* szSenderAddress,
                                                                                 int iSenderPort,
                                                                                 EConnectionFormat format)
{
    CStickyPtr<IXMLLogger> logger;
    GetLogger(logger);
    CMessagingConnectionContext* pContext = CreateContext(true);
    pContext->StartUdpClientProtocol(this, true, szSenderAddress, szSenderAddress, iSenderPort, logger.Get(),
                                     source.pProvider, format);
    if (source.szLocalAddress != nullptr)
        pContext->SetLocalAddress(source.szLocalAddress);
    if (source.wszInterface != nullptr)
        pContext->SetNetworkInterfaceName(source.wszInterface);
    // The addresses are set before this call. On failure the link has not been published, so it is
    // enough to release its resources and the reference from its creation.
    if (!pContext->InitPacketSession(nullptr)) {
        pContext->ReleaseResources();
        pContext->Release();
        return nullptr;
    }
    return pContext;
}

// Both callers hold the link's main lock, so a thread that finds the link once it is published has
// to wait until its opening is finished. The timeout is set first, so the link is not published
// without it.
void CMessagingProtocolManagement::PublishDatagramContext(CMessagingConnectionContext* pContext,
                                                          const wchar_t* wszText)
{
    pContext->SetConnectionTimeout(m_iConnectionTimeout, true);
    PublishContext(pContext);
    pContext->LogConnectionEvent(wszText);
}

size_t CMessagingProtocolManagement::SHalfOpenKeyHash::operator()(const SHalfOpenKey& key) const
{
    // FNV-1a over the address bytes and the port.
    uint64_t qwHash = 0xcbf29ce484222325ull;
    auto mix = [&](uint8_t byValue) {
        qwHash ^= byValue;
        qwHash *= 0x100000001b3ull;
    };
    for (const uint8_t byValue : key.address)
        mix(byValue);
    // The port goes in low byte first: 8080 is 0x1F90, so 0x90 is mixed and then 0x1F. Senders
    // that share an address and differ only by port have separate records.
    mix(static_cast<uint8_t>(key.wPort));
    mix(static_cast<uint8_t>(key.wPort >> 8));
    return static_cast<size_t>(qwHash);
}

// Turns the sender's address text and port into the key of the half-open records. It accepts ports
// 1 to 65535 and numeric addresses only, without name lookup. On false the key may be partly
// filled and must not be used.
bool CMessagingProtocolManagement::MakeHalfOpenKey(const char* szSenderAddress, int iSenderPort, SHalfOpenKey& key)
{
    if (szSenderAddress == nullptr || iSenderPort <= 0 || iSenderPort > 0xFFFF)
        return false;
    key.wPort = static_cast<uint16_t>(iSenderPort);
    in_addr address4;
    if (inet_pton(AF_INET, szSenderAddress, &address4) == 1) {
        // As an IPv4-mapped IPv6 address.
        key.address.fill(0);
        // Ten zero bytes, two of 0xFF and the four address bytes: the plain IPv4 text and the
        // mapped IPv6 text of one host give the same key, so a start and its follow-up match in
        // either form.
        key.address[10] = 0xFF;
        key.address[11] = 0xFF;
        // inet_pton already wrote the bytes in network order, so they are copied without a swap.
        std::memcpy(key.address.data() + 12, &address4, 4);
        return true;
    }
    return inet_pton(AF_INET6, szSenderAddress, key.address.data()) == 1;
}

// Keeps a small record of a stream start and queues the answer, without making a link.
// TakeHalfOpenStart uses up the record when a later packet of the same session arrives from the
// same sender. A sender that gives no valid key gets neither a record nor an answer.
void CMessagingProtocolManagement::AnswerHalfOpenStart(const SDatagramSource& source, const char* szSenderAddress,
                                                       int iSenderPort, const SBinaryPacketFields* pStart)
{
    SHalfOpenKey key;
    if (!MakeHalfOpenKey(szSenderAddress, iSenderPort, key))
        return;
    {
        CMutualExclusionLock lock(m_csHalfOpen, kInfiniteWait);
        // A repeated start, or a new session of the same sender, renews the
        // record.
        SHalfOpenStart& record = m_halfOpenStarts[key];
        // The new order number makes earlier queue entries of this sender stale, since they no
        // longer match the record.
        record.qwOrder = ++m_qwHalfOpenOrder;
        record.bySession = pStart->m_bySession;
        record.wFrames = pStart->m_wFrames;
        record.wFrameSize = pStart->m_wFrameSize;
        m_halfOpenOrder.emplace_back(key, record.qwOrder);
        // Each record has a queue entry with its current order number, so bounding the queue
        // bounds the map too. If a sender starts twice, with orders 5 and 9, the record holds 9.
        // When the entry with 5 reaches the front, the numbers differ, so only the entry goes; the
        // record goes when the entry with 9 is removed.
        while (m_halfOpenOrder.size() > kMaxHalfOpenStarts) {
            const auto& oldest = m_halfOpenOrder.front();
            const auto found = m_halfOpenStarts.find(oldest.first);
            // The record may also be missing, because TakeHalfOpenStart erases it and leaves its
            // entry here.
            if (found != m_halfOpenStarts.end() && found->second.qwOrder == oldest.second)
                m_halfOpenStarts.erase(found);
            m_halfOpenOrder.pop_front();
        }
    }
    // The answer a stream would give: the session, this side's frames and
    // the largest frame size, one datagram for each start, sent apart from
    // this thread; the features follow once the peer has spoken.
    SBinaryPacketFields answer;
    answer.m_bptPacketType = BIPS_SERVER_START;
    answer.m_bySession = pStart->m_bySession;
    // A configured map size of 0 or less is raised to 1, so the answer offers at least one frame.
    answer.m_wFrames = static_cast<uint16_t>(std::max(GetPacketStreamMapSize(), 1));
    answer.m_wFrameSize = static_cast<uint16_t>(kBiPSMaxFrameSize);
    answer.m_dwFlags = BIPS_FEATURE_MULTI_ACK | BIPS_FEATURE_ALIVE;
    // If the answer cannot be built, the record stays but nothing is sent; a repeated start from
    // the peer renews the record and tries again.
    if (answer.CreatePacketFromInfo())
        m_startAnswers.Queue(source.pReceiver, szSenderAddress, iSenderPort, answer.m_pBuffer,
                             answer.m_iPacketLength);
}

// Counts the records, not the entries in m_halfOpenOrder, which can be more because stale ones
// wait there for their turn.
size_t CMessagingProtocolManagement::GetHalfOpenStartCount()
{
    CMutualExclusionLock lock(m_csHalfOpen, kInfiniteWait);
    return m_halfOpenStarts.size();
}

// Finds the record by sender and session and erases it, so one start opens at most one link. A
// different session number leaves the record in place. On success, start is filled like the client
// start packet the peer sent, ready for OpenAnsweredPacketStream.
bool CMessagingProtocolManagement::TakeHalfOpenStart(const char* szSenderAddress, int iSenderPort,
                                                     uint8_t bySession, SBinaryPacketFields& start)
{
    SHalfOpenKey key;
    if (!MakeHalfOpenKey(szSenderAddress, iSenderPort, key))
        return false;
    CMutualExclusionLock lock(m_csHalfOpen, kInfiniteWait);
    const auto found = m_halfOpenStarts.find(key);
    if (found == m_halfOpenStarts.end() || found->second.bySession != bySession)
        return false;
    start.m_bptPacketType = BIPS_CLIENT_START;
    start.m_bySession = found->second.bySession;
    start.m_wFrames = found->second.wFrames;
    start.m_wFrameSize = found->second.wFrameSize;
    // Its entry in the order stays until it makes room.
    m_halfOpenStarts.erase(found);
    return true;
}

// Makes the link for a start that was already answered, then hands it the packet that showed the
// answer had arrived. On false no link remains, and ProcessStreamPacket goes on to send a reset.
bool CMessagingProtocolManagement::OpenAnsweredStream(const SDatagramSource& source, const char* szSenderAddress,
                                                      int iSenderPort, SBinaryPacketFields& start,
                                                      SBinaryPacketFields* pPacket, bool& bRelease)
{
    CStickyHolder<CMessagingConnectionContext> context(
        CreateDatagramContext(source, szSenderAddress, iSenderPort, ConnectionFormatUnknown));
    if (!context)
        return false;
    // Declared after the holder and therefore destroyed before it, so the link's lock is released
    // while the holder still has the link. It is taken before publishing, so other threads cannot
    // use the link until its stream is open.
    CMutualExclusionLock lock(context->MainLock(), kInfiniteWait);
    PublishDatagramContext(context.Get(), L"Binary Packet Stream Session Beginning");
    if (!context->OpenAnsweredPacketStream(&start)) {
        context->ReleaseResources();
        // The link was published above, so it has to leave the connections set as well, or later
        // packets would find a link without a stream.
        if (m_pConnections)
            m_pConnections->RemoveContext(context.Get());
        return false;
    }
    // This packet came before the link existed. Without this call its contents, usually the peer's
    // features, would be lost.
    context->HandleControlPacket(pPacket, bRelease);
    return true;
}

// Returns false only for types outside the stream protocol. True means the packet is dealt with,
// even if it was dropped or an answer to it could not be built or sent.
bool CMessagingProtocolManagement::ProcessStreamPacket(const SDatagramSource& source, const char* szSenderAddress,
                                                       int iSenderPort, CMessagingConnectionContext* pContext,
                                                       SBinaryPacketFields* pPacket, bool& bRelease)
{
    CTraceScope trace("MPM::ProcStreamPack");
    const int iType = pPacket->m_bptPacketType;
    if (!IsStreamControlType(iType))
        return false;
    if (pContext != nullptr) {
        pContext->HandleControlPacket(pPacket, bRelease);
        return true;
    }
    // A reset for an unknown stream ends here. Answering it with another reset could keep two
    // sides without a link sending resets to each other.
    if (iType == BIPS_RESET)
        return true;
    if (iType == BIPS_CLIENT_START) {
        AnswerHalfOpenStart(source, szSenderAddress, iSenderPort, pPacket);
        return true;
    }
    // The peer's first packet after the answer to its start (its features,
    // as a rule) shows that it got the answer at its address: its link
    // begins with that session.
    SBinaryPacketFields start;
    // A server start is not a reply to an answer sent from here. It is tested first, so such a
    // packet does not use up the sender's record.
    if (iType != BIPS_SERVER_START && TakeHalfOpenStart(szSenderAddress, iSenderPort, pPacket->m_bySession, start)) {
        // An end packet uses up the record and opens no link, since the session is already over.
        // If opening fails, the record is gone too, and the reset below makes the peer begin with
        // a new start.
        if (iType == BIPS_END || OpenAnsweredStream(source, szSenderAddress, iSenderPort, start, pPacket, bRelease))
            return true;
    }
    // Anything else of a stream nobody here knows: the peer is told to
    // start again.
    CStickyPtr<IXMLLogger> logger;
    GetLogger(logger);
    // The received packet is turned into its own reset: the session number is left as it came,
    // while the type changes and the payload is removed. The original type survives in iType for
    // the log.
    pPacket->m_bptPacketType = BIPS_RESET;
    pPacket->m_iPayloadLength = 0;
    pPacket->m_pPayloadPtr = nullptr;
    pPacket->m_bPayloadInline = true;
    if (!pPacket->CreatePacketFromInfo()) {
        if (IsLogLevelEnabled(logger.Get(), LOG_LEVEL_WARNING)) {
            CXMLLogMessage message(L"Stream reset packet creation failure");
            message.AddIntParameter(L"Original-Type", iType);
            message.Log(logger.Get(), LOG_LEVEL_WARNING);
        }
        return true;
    }
    if (IsLogLevelEnabled(logger.Get(), LOG_LEVEL_WARNING)) {
        CXMLLogMessage message(L"Sending packet stream reset due to missing context");
        message.AddIntParameter(L"Original-Type", iType);
        message.Log(logger.Get(), LOG_LEVEL_WARNING);
    }
    // The result is not checked. If the reset is lost, the peer's next packet for the unknown
    // stream leads here again.
    SendDatagramTo(source, szSenderAddress, iSenderPort, pPacket->m_pBuffer, pPacket->m_iPacketLength);
    return true;
}

// True means the type is known, not that its handling worked; the result of
// HandleConnectionTokenPacket is dropped. False leaves the packet to the caller, which rejects it
// when the sender has no link.
bool CMessagingProtocolManagement::ProcessLegacyPacket(const SDatagramSource& source, const char* szSenderAddress,
                                                       int iSenderPort, CMessagingConnectionContext* pContext,
                                                       SBinaryPacketFields* pPacket, bool&)
{
    CTraceScope trace("MPM::ProcLegPack");
    switch (pPacket->m_bptPacketType) {
    case kTokenPacket:
        HandleConnectionTokenPacket(source, szSenderAddress, iSenderPort, pContext, pPacket);
        return true;
    // Nothing is done for these two types, but returning true keeps DispatchDatagramPacket from
    // answering them with a reset.
    case kLegacyType12:
    case kProbeAnswer:
        return true;
    case kMessagePacket:
        // HandleCompressedMessagePacket also takes session messages, which carry flags. These
        // three fields are cleared so that it finds no leftover values for a plain message.
        pPacket->m_dwFlags = 0;
        pPacket->m_dwPacketIndex = 0;
        pPacket->m_dwAckSerial = 0;
        if (pContext != nullptr) {
            pContext->HandleCompressedMessagePacket(pPacket);
        } else {
            LogReceivedStreamPacket(LOG_LEVEL_WARNING, L"Packet Message Ignored", szSenderAddress, iSenderPort, false);
            RejectInvalidContextPacket(source, szSenderAddress, iSenderPort, pPacket->m_bptPacketType,
                                       pPacket->m_iPacketLength);
        }
        return true;
    // A probe is answered whether or not the sender has a link, and no link is touched. The
    // answer's type is swallowed above, so two sides running this code do not keep answering each
    // other.
    case kProbePacket: {
        SBinaryPacketFields answer;
        answer.m_bptPacketType = kProbeAnswer;
        if (answer.CreatePacketFromInfo())
            SendDatagramTo(source, szSenderAddress, iSenderPort, answer.m_pBuffer, answer.m_iPacketLength);
        return true;
    }
    case kSessionMessage:
        HandleSessionMessagePacket(source, szSenderAddress, iSenderPort, pContext, pPacket);
        return true;
    default:
        return false;
    }
}

// Ties the sender's datagram address to the link that the token names. pContext is the link the
// sender already had, if any, and can differ from the one found. Returns false only for an unknown
// token, which is logged but not answered.
bool CMessagingProtocolManagement::HandleConnectionTokenPacket(const SDatagramSource& source,
                                                               const char* szSenderAddress, int iSenderPort,
                                                               CMessagingConnectionContext* pContext,
                                                               SBinaryPacketFields* pPacket)
{
    CStickyPtr<CMessagingConnectionContext> found;
    if (m_pConnections)
        m_pConnections->GetContextByToken(static_cast<int32_t>(pPacket->m_dwConnectionToken), found);
    if (found)
        LogReceivedStreamPacket(LOG_LEVEL_UNDEFINED, L"Connection token test packet received", szSenderAddress,
                                iSenderPort, true);
    else
        LogReceivedStreamPacket(LOG_LEVEL_WARNING, L"Connection token rejected", szSenderAddress, iSenderPort, false);
    if (!found) {
        LogReceivedStreamPacket(LOG_LEVEL_WARNING, L"No context match for token", szSenderAddress, iSenderPort, true);
        return false;
    }
    // The peer's datagrams belong to the link that gave out the token; a
    // packet session the sender held besides goes.
    if (pContext != nullptr && pContext != found.Get() &&
        pContext->PeerNode().m_iTransportProtocol.load() == kTransportUdp && m_pConnections)
        m_pConnections->DisconnectIfMember(pContext);
    CPeerNodeState& peer = found->PeerNode();
    // The setup is done for the first token packet only. Repeats skip this block but still reach
    // the answer at the end.
    if (CPeerNodeState::SetOnce(peer.m_bTokenTaken)) {
        peer.m_iTokenPackets.fetch_add(1);
        // An accepted link takes the peer's datagram address from this packet, and it has to be
        // set before the packet session is initialised.
        if (found->IsAccepted()) {
            found->SetUdpRemoteAddress(szSenderAddress, iSenderPort, false);
            if (source.wszInterface != nullptr)
                found->SetNetworkInterfaceName(source.wszInterface);
            found->InitPacketSession(nullptr);
        }
        // The same once-mark as the handshake's Node Attributes path.
        if (CPeerNodeState::SetOnce(peer.m_bHandshakeCompleted))
            HandlePeerConnectionParameters(found.Get());
    }
    // Repeated token packets are answered too, in case an earlier answer was lost. A link that was
    // not accepted sends none, so the exchange stops instead of going back and forth.
    if (found->IsAccepted())
        found->SendConnectionTokenPacket();
    return true;
}

// Handles the start flag, then passes the same packet to EndSessionMessage, so one datagram can
// open a session and carry its first message. With flags 0x01 the link is opened and the payload
// delivered; with 0x03 it is opened and ended at once.
void CMessagingProtocolManagement::HandleSessionMessagePacket(const SDatagramSource& source,
                                                              const char* szSenderAddress, int iSenderPort,
                                                              CMessagingConnectionContext* pContext,
                                                              SBinaryPacketFields* pPacket)
{
    const uint32_t dwFlags = pPacket->m_dwFlags;
    if ((dwFlags & kSessionStart) != 0) {
        // With insecure sessions off, the start is dropped without a reset and its payload is not
        // read, even if the sender already has a link.
        if (!m_bAcceptInsecure.load()) {
            LogReceivedStreamPacket(LOG_LEVEL_WARNING, L"Insecure packet connection ignored", szSenderAddress,
                                    iSenderPort, false);
            return;
        }
        if (pContext == nullptr) {
            // If no link can be made, pContext is still null at the last call, where
            // EndSessionMessage answers with a reset.
            CStickyHolder<CMessagingConnectionContext> created(
                CreateDatagramContext(source, szSenderAddress, iSenderPort, ConnectionFormatBinary));
            if (created) {
                // Locked as the intake locks a link it found.
                CMutualExclusionLock lock(created->MainLock(), kInfiniteWait);
                PublishDatagramContext(created.Get(), L"Traditional Packet Session Beginning");
                // Called here rather than at the end of the method, because the new link's lock
                // and holder last only to the end of this block.
                EndSessionMessage(source, szSenderAddress, iSenderPort, created.Get(), pPacket);
                return;
            }
        } else {
            // A start for a link that is already up or resolving is taken as a repeat and dropped
            // whole, payload included, so it does not disturb the running session.
            if (IsStateAboveOne(pContext))
                return;
            // The old session has to be ended before the same link object is set up again; if that
            // is refused, the link is not restarted.
            if (!HandleConnectionTermination(pContext))
                return;
            CStickyPtr<IXMLLogger> logger;
            GetLogger(logger);
            // Repeats the setup of CreateDatagramContext on the existing link. There is no
            // publishing step, since the link object is being reused.
            pContext->StartUdpClientProtocol(this, true, szSenderAddress, szSenderAddress, iSenderPort, logger.Get(),
                                             source.pProvider, ConnectionFormatBinary);
            if (source.szLocalAddress != nullptr)
                pContext->SetLocalAddress(source.szLocalAddress);
            if (source.wszInterface != nullptr)
                pContext->SetNetworkInterfaceName(source.wszInterface);
            pContext->LogConnectionEvent(L"Traditional Packet Session Restarting");
            // On failure the packet is dropped without a reset, and its message does not reach a
            // link that has no session.
            if (!pContext->InitPacketSession(nullptr))
                return;
        }
    }
    EndSessionMessage(source, szSenderAddress, iSenderPort, pContext, pPacket);
}

// Takes session messages of every kind, not only ends. With neither the 0x02 nor the 0x10 flag the
// payload is an ordinary message for the link; with either, the session is terminated and the
// payload is not read.
void CMessagingProtocolManagement::EndSessionMessage(const SDatagramSource& source, const char* szSenderAddress,
                                                     int iSenderPort, CMessagingConnectionContext* pContext,
                                                     SBinaryPacketFields* pPacket)
{
    const uint32_t dwFlags = pPacket->m_dwFlags;
    const bool bReset = (dwFlags & kSessionReset) != 0;
    const bool bEnd = (dwFlags & kSessionEnd) != 0;
    if (pContext == nullptr) {
        // A reset that matches no link gets no answer, or two sides that both lost the session
        // could go on resetting each other.
        if (!bReset)
            RejectInvalidContextPacket(source, szSenderAddress, iSenderPort, pPacket->m_bptPacketType,
                                       pPacket->m_iPacketLength);
        return;
    }
    if (bReset)
        LogReceivedStreamPacket(LOG_LEVEL_WARNING, L"Reset packet received", szSenderAddress, iSenderPort, false);
    if (bEnd)
        LogReceivedStreamPacket(LOG_LEVEL_WARNING, L"End Session packet received", szSenderAddress, iSenderPort,
                                false);
    if (!bReset && !bEnd) {
        pContext->HandleCompressedMessagePacket(pPacket);
        return;
    }
    if (!HandleConnectionTermination(pContext))
        return;
    // An accepted link is removed, since the peer can begin again with a new start. A link opened
    // from this side is kept and may be brought up again below.
    if (pContext->IsAccepted()) {
        if (m_pConnections)
            m_pConnections->RemoveContext(pContext);
        return;
    }
    // A link that is neither connected nor resolving after the termination is left as it is.
    if (!IsStateAboveOne(pContext))
        return;
    CStickyPtr<IInternetConnection> connection;
    // With a connection of its own the link is only disconnected here. A packet session without
    // one is restarted directly: first Reconnect, then the client conversation.
    if (pContext->GetConnection(connection) != nullptr) {
        connection->Disconnect();
    } else {
        pContext->Reconnect();
        pContext->StartClientConversation();
    }
}

// Answers a packet that belongs to no link with an empty message packet carrying the reset flag.
// The type and size describe the rejected packet and go only to the log. False means the reset
// could not be built or was not sent whole; the callers here do not check it.
bool CMessagingProtocolManagement::RejectInvalidContextPacket(const SDatagramSource& source,
                                                              const char* szSenderAddress, int iSenderPort,
                                                              int iType, int iSize)
{
    CTraceScope trace("MPM::RICP");
    CStickyPtr<IXMLLogger> logger;
    if (IsLogLevelEnabled(GetLogger(logger), LOG_LEVEL_UNDEFINED)) {
        CXMLLogMessage message(L"Invalid context packet rejection");
        message.AddCStringParameter(L"Sender address", szSenderAddress != nullptr ? szSenderAddress : "");
        message.AddIntParameter(L"Sender port", iSenderPort);
        message.AddIntParameter(L"Type", iType);
        message.AddIntParameter(L"Size", iSize);
        message.Log(logger.Get(), LOG_LEVEL_UNDEFINED);
    }
    // A fresh packet is built, so the rejected one keeps its contents, unlike in
    // ProcessStreamPacket.
    SBinaryPacketFields reset;
    if (!reset.SetMessagePacket(nullptr, 0, kSessionReset, 0, 0))
        return false;
    return SendDatagramTo(source, szSenderAddress, iSenderPort, reset.m_pBuffer, reset.m_iPacketLength);
}
