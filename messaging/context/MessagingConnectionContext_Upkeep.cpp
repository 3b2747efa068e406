// The once-a-second upkeep of messaging links: silence on TCP and UDP in two
// steps, the keep-alives of formats 1 and 2, pings and pongs, the
// connection token packet, and the deadlines of slow senders on accepted
// links. One poll counts as one second.
#include <string>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/BufferedConnectionReader.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/IMessagingProtocolManagement.h"
#include "messaging/web/HttpRequestReader.h"
#include "net/InternetConnection.h"
#include "net/PacketsSender.h"
#include "net/packets/BiPacketStream.h"
#include "net/packets/BinaryPacketFields.h"
#include "records/messages/MaintenanceMessage.h"

namespace {

// SendConnectionTokenPacket uses the first of these. The other three are sent through
// SendTokenPacket with the link's running ping number as their token.
enum : int {
    kTypeConnectionToken = 10,
    kTypeTraffic = 9,
    kTypeAliveRequest = 11,
    kTypePing = 25,
};

// How far the last ping number must be ahead of a smaller one before the smaller counts as newer,
// after the 32-bit count has wrapped. With a last number of 0xFFFFFFF0, token 5 lies 0xFFFFFFEB
// behind and is taken as new; with a last number of 100, token 90 lies 10 behind and is old.
constexpr uint32_t kOlderPingDistance = 0x70000000u;

}  // namespace

namespace {

// A record of the link's silence states, with where the link is reached.
void AddUpkeepParameters(CXMLLogMessage& message, const std::wstring& interfaceName, const std::string& local,
                         int iLocalPort)
{
    // Empty texts are left out of the record, while the port is written even when it is 0.
    if (!interfaceName.empty())
        message.AddWideStringParameter(L"Interface", interfaceName);
    if (!local.empty())
        message.AddStringParameter(L"Local Address", local);
    message.AddIntParameter(L"Local Port", iLocalPort);
}

}  // namespace

void CMessagingConnectionContext::LeaveUdpNearState()
{
    // The silence count restarts on every call, also when no near state was set, because
    // CheckUdpSilence measures from here.
    m_iPollsSinceUdpReceive = 0;
    // The exchange reads and clears the state in one step, so of several callers just one logs the
    // recovery. It ends both the warned state 1 and the timed-out state 2.
    if (m_iUdpNearState.exchange(0) == 0)
        return;
    CXMLLogMessage message(L"Leaving near disconnection state (UDP)");
    AddUpkeepParameters(message, ReadField(m_wszLocalInterface), GetLocalAddressText(), m_iLocalUdpPort.load());
    LogMessageWithRemoteAddress(LOG_LEVEL_STATUS, message);
}

// Judges how long no datagram has come in. It returns -1 when the caller has nothing to follow up,
// 0 when a new connection attempt was started and 2 when the link's resources were released.
// m_iUdpNearState is 0 in normal running, 1 after the warning and 2 after the time-out.
int CMessagingConnectionContext::CheckUdpSilence()
{
    bool bSender;
    {
        CMutualExclusionLock lock(m_csDatagramSender, kInfiniteWait);
        bSender = m_pDatagramSender != nullptr;
    }
    // A link with neither a datagram sender nor the UDP tracker format has no UDP side whose
    // silence could mean anything.
    if (!bSender && m_cfConnectionFormat.load() != ConnectionFormatTrackerUdp)
        return -1;
    if (!m_bAccepted && GetUdpRemoteAddress().empty())
        ResolveRemoteName(true);
    const SConnectionTimeouts timeouts = GetTimeouts();
    const int32_t iSilence = m_iPollsSinceUdpReceive.load();
    if (iSilence >= timeouts.iDisconnection) {
        // State 2 stays until LeaveUdpNearState clears it, so the error is logged once per
        // silence, although the steps below run again on every further poll.
        if (m_iUdpNearState.exchange(2) != 2) {
            CXMLLogMessage message(L"Connection Receive Timeouts (UDP)");
            message.AddIntParameter(L"UDP Timeout", iSilence);
            AddUpkeepParameters(message, ReadField(m_wszLocalInterface), GetLocalAddressText(),
                                m_iLocalUdpPort.load());
            LogMessageWithRemoteAddress(LOG_LEVEL_ERROR, message);
        }
        // The relay is told of the end only if ReportConnectionState returns true for this change.
        if (ReportConnectionState(false)) {
            CStickyPtr<IMessagingProtocolManagement> relay;
            if (GetRelay(relay) != nullptr)
                relay->HandleConnectionTermination(this);
        }
        CStickyPtr<IInternetConnection> connection;
        GetConnection(connection);
        // An accepted link, or one without a remote UDP name or port, gives this side nothing to
        // dial again, so it is given up instead of reconnected.
        if (m_bAccepted || GetUdpRemoteName().empty() || m_iUdpRemotePort.load() == 0) {
            ReleaseResources();
            return 2;
        }
        // Without a TCP connection the client conversation is started again from the beginning.
        if (!connection) {
            ResetConnection();
            StartClientConversation();
            return 0;
        }
        // This spaces out the reconnects: the count must pass 9 polls, and setting it to 0 before
        // Reconnect makes the next attempt wait for the same stretch again. In between, the polls
        // return -1.
        if (m_iPollsSinceTcpSend.load() > 9) {
            m_iPollsSinceTcpSend = 0;
            connection->Reconnect();
            return 0;
        }
        return -1;
    }
    // Only state 0 leads to the warning, so it is logged once and a link already timed out is not
    // set back to 1.
    if (iSilence >= timeouts.iNearDisconnection && m_iUdpNearState.load() == 0) {
        m_iUdpNearState = 1;
        CXMLLogMessage message(L"Near disconnection state (UDP)");
        AddUpkeepParameters(message, ReadField(m_wszLocalInterface), GetLocalAddressText(), m_iLocalUdpPort.load());
        LogMessageWithRemoteAddress(LOG_LEVEL_WARNING, message);
    }
    return -1;
}

// Judges the silence of the TCP side for a connection that must not be null. It returns 2 once the
// link has timed out and was disconnected or reconnected, and -1 otherwise. Unlike the UDP check
// it does not tell the relay itself.
int CMessagingConnectionContext::CheckTcpSilence(IInternetConnection* pConnection)
{
    const SConnectionTimeouts timeouts = GetTimeouts();
    const int32_t iSilence = m_iPollsSinceTcpReceive.load();
    // A viewer may legitimately say nothing for minutes (an RTMP player
    // acknowledges once per window): while its media keeps leaving, the
    // link is alive. One whose media no longer leaves (a stalled reader, a
    // device gone for longer than the guest waits) falls back to the rule.
    if (m_iPollsSinceTcpSend.load() < timeouts.iNearDisconnection && HasGuestSendBuffer())
        return -1;
    // The poll count is backed by the connection's own timer; 64 bits, as
    // T goes up to 3600 seconds.
    constexpr int64_t kMicroseconds = 1000000;
    if (iSilence >= timeouts.iDisconnection &&
        pConnection->IsIdleFor(static_cast<int64_t>(timeouts.iDisconnection) * kMicroseconds)) {
        m_iTcpNearState = 2;
        CXMLLogMessage message(L"TCP Connection Receive Timeout");
        message.AddIntParameter(L"TCP Timeout", iSilence);
        AddUpkeepParameters(message, ReadField(m_wszLocalInterface), GetLocalAddressText(), m_iLocalTcpPort.load());
        LogMessageWithRemoteAddress(LOG_LEVEL_ERROR, message);
        // The side that dialled can dial again. An accepted link has to wait for its peer to come
        // back, so it is just disconnected.
        if (m_bAccepted)
            pConnection->Disconnect();
        else
            pConnection->Reconnect();
        return 2;
    }
    // State 0 is required, so the warning comes once per silence; LeaveTcpNearState sets the state
    // back to 0 when something complete has arrived.
    if (m_iTcpNearState.load() == 0 && iSilence >= timeouts.iNearDisconnection &&
        pConnection->IsIdleFor(static_cast<int64_t>(timeouts.iNearDisconnection) * kMicroseconds)) {
        m_iTcpNearState = 1;
        CXMLLogMessage message(L"Near disconnection state (TCP)");
        AddUpkeepParameters(message, ReadField(m_wszLocalInterface), GetLocalAddressText(), m_iLocalTcpPort.load());
        LogMessageWithRemoteAddress(LOG_LEVEL_WARNING, message);
    }
    return -1;
}

void CMessagingConnectionContext::NoteExchangeComplete()
{
    // From now on CheckSlowSender stops counting towards the first deadline and judges each later
    // request or message by itself.
    m_bExchanged = true;
    // CheckSlowSender compares this count with the one it saw at its last poll, which also shows
    // it messages that began and ended between two polls.
    ++m_iExchanges;
}

// Tells what the peer is in the middle of sending: nothing, a request head, or a message or body.
// The two message formats are judged by the read state their readers keep, the others by the
// stored HTTP request.
CMessagingConnectionContext::ESendProgress CMessagingConnectionContext::GetSendProgress(EConnectionFormat format)
{
    if (format == ConnectionFormatXml)
        return m_ecvnReadState.load() == ReadStateXmlText ? SendProgressMessage : SendProgressIdle;
    if (format == ConnectionFormatBinary) {
        // The state is loaded once, so both comparisons see the same value even if the reader
        // moves on meanwhile.
        const int iState = m_ecvnReadState.load();
        return iState == ReadStateFrameHeader || iState == ReadStateFrameBody ? SendProgressMessage
                                                                               : SendProgressIdle;
    }
    // The lock is held to the end of the method, because the request below is a reference into the
    // object it guards. A missing or refused request counts as idle.
    CMutualExclusionLock lock(m_csHttpRequest, kInfiniteWait);
    if (m_pHttpRequest == nullptr || m_pHttpRequest->GetRefusal() != 0)
        return SendProgressIdle;
    const SHttpRequest& request = m_pHttpRequest->Request();
    if (request.iHeaderComplete == 0) {
        // Interleaved RTCP between requests is no head.
        const bool bStarted = !request.line.empty() || request.iHttpKind != HttpKindNone ||
                              request.iRtspKind != RtspKindNone;
        return bStarted ? SendProgressHead : SendProgressIdle;
    }
    // A body is under way until its full length was read: 1200 of 5000 bytes is a message in
    // progress, 5000 of 5000 is idle.
    return m_pHttpRequest->HasBody() && request.llContentRead < request.llContentLength ? SendProgressMessage
                                                                                        : SendProgressIdle;
}

// Closes accepted links whose peer sends too slowly; it returns 2 when it did so and -1 otherwise.
// Its counters go up by one per call, so the limits mean seconds only if it is called once per
// poll. A limit of 0 or less turns its own check off.
int CMessagingConnectionContext::CheckSlowSender(IInternetConnection* pConnection)
{
    if (!m_bAccepted || m_bSlowClosed)
        return -1;
    const EConnectionFormat format = m_cfConnectionFormat.load();
    const bool bMessages = format == ConnectionFormatXml || format == ConnectionFormatBinary;
    const bool bHttp = format == ConnectionFormatHttp || format == ConnectionFormatRtsp;
    // Other formats, WebSocket among them, are not held to these limits.
    if (!bMessages && !bHttp && format != ConnectionFormatUnknown)
        return -1;
    int64_t llReceived = 0;
    {
        CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
        // Datagram sessions keep their own time-outs.
        if (m_pPacketStream != nullptr)
            return -1;
        // Bytes still waiting in the reader are added, so progress shows as data arrives and not
        // only when a parser takes it. Without a reader the total is 0.
        if (m_pReader != nullptr)
            llReceived = m_pReader->GetPosition() + m_pReader->GetBufferedCount();
    }
    const SSlowSenderLimits limits = ReadField(m_slowLimits);
    const wchar_t* wszReason = nullptr;
    int32_t iLimit = 0;
    // Until the first exchange is complete, each poll counts, whether the peer sends or stays
    // silent. The count is not restarted when the format becomes known; only the limit changes.
    // With a limit of 10, the tenth poll closes the link.
    if (!m_bExchanged.load()) {
        // Until the format is known, the longer deadline of a head.
        iLimit = bMessages ? limits.iFirstMessageDeadline : limits.iHeadDeadline;
        if (iLimit > 0 && ++m_iUnfinishedPolls >= iLimit)
            wszReason = bMessages ? L"First message not complete in time" : L"Request head not complete in time";
    } else {
        const int32_t iExchanges = m_iExchanges.load();
        // An exchange finished since the last poll proves progress, so it restarts both the head
        // count and the byte window below.
        const bool bCompleted = iExchanges != m_iSeenExchanges;
        m_iSeenExchanges = iExchanges;
        const ESendProgress progress = format == ConnectionFormatUnknown ? SendProgressIdle : GetSendProgress(format);
        // Counts polls in a row that found an unfinished head. Any other progress, or a completed
        // exchange, sets it back to 0, so a peer sending many short requests is not charged for
        // their sum.
        m_iHeadPolls = progress == SendProgressHead && !bCompleted ? m_iHeadPolls + 1 : 0;
        if (limits.iHeadDeadline > 0 && m_iHeadPolls >= limits.iHeadDeadline) {
            iLimit = limits.iHeadDeadline;
            wszReason = L"Request head not complete in time";
        }
        // Outside a message there is no rate to measure, so the window is moved along and begins
        // with the next message's first polls.
        if (progress != SendProgressMessage || bCompleted) {
            m_iWindowPolls = 0;
            m_llWindowStart = llReceived;
        } else if (limits.iFloorWindow > 0 && ++m_iWindowPolls >= limits.iFloorWindow) {
            // With a window of 10 polls and a floor of 1000 bytes, a start at 50000 and 50900
            // received at the tenth poll makes 900, and the link is closed. At 51000 it passes,
            // and the next window starts from there.
            if (llReceived - m_llWindowStart < limits.iFloorBytes) {
                iLimit = limits.iFloorWindow;
                wszReason = L"Message arriving too slowly";
            }
            m_iWindowPolls = 0;
            m_llWindowStart = llReceived;
        }
    }
    if (wszReason == nullptr)
        return -1;
    CXMLLogMessage message(wszReason);
    message.AddIntParameter(L"Seconds", iLimit);
    LogMessageWithRemoteAddress(LOG_LEVEL_WARNING, message);
    // Set before Disconnect, so a later poll returns at the top and the link is neither logged nor
    // closed a second time.
    m_bSlowClosed = true;
    pConnection->Disconnect();
    return 2;
}

// Sends what the link needs to stay alive in this poll. A packet stream, if there is one, takes
// over completely; otherwise the datagram side and the TCP side are served one after the other.
// False means that something due could not be sent; having nothing to send is a success.
bool CMessagingConnectionContext::MaintainConnection()
{
    CTraceScope trace("MCC::PCMM");
    if (m_bClosing.load())
        return true;
    const SConnectionTimeouts timeouts = GetTimeouts();
    CStickyPtr<CBiPacketStream> stream;
    {
        CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
        // The reference is taken under the lock and used after it, so the lock is not held while
        // sending.
        stream.Assign(m_pPacketStream);
    }
    if (stream) {
        // Recent sending by either count is enough to hold the keep-alive back. The quiet poll is
        // used for device information that is still waiting, provided the stream is connected.
        if (m_iPollsSinceUdpSend.load() < timeouts.iFirstKeepAlive ||
            m_iPollsSinceTcpSend.load() < timeouts.iFirstKeepAlive) {
            if (stream->GetConnectionState() == CONNECTION_STATE_CONNECTED)
                SendPendingDeviceInformation();
            return true;
        }
        // One successful keep-alive of the stream resets both counts, since the test above needs
        // both to be old. If it fails, a ping is tried instead.
        if (stream->SendAlive()) {
            m_iPollsSinceUdpSend = 0;
            m_iPollsSinceTcpSend = 0;
            return true;
        }
        return SendPing();
    }

    bool bResult = true;
    bool bSender;
    {
        CMutualExclusionLock lock(m_csDatagramSender, kInfiniteWait);
        bSender = m_pDatagramSender != nullptr;
    }
    CStickyPtr<IInternetConnection> connection;
    GetConnection(connection);
    if (bSender) {
        // The peer's token goes out before any keep-alive. The flag is set only when the packet
        // was scheduled, so a failed attempt is repeated at the next poll.
        if (GetRemoteConnectionToken() != 0 && !m_bRemoteTokenSent.load()) {
            bResult = SendConnectionTokenPacket();
        } else if (m_iPollsSinceUdpSend.load() < timeouts.iFirstKeepAlive) {
            bool bCurrent;
            {
                CMutualExclusionLock lock(m_csMessagePackets, kInfiniteWait);
                bCurrent = m_pFirstPacket != nullptr;
            }
            // Waiting information goes out here only if no message packet is under way and there
            // is no TCP connection; with one, the TCP part below sends it.
            if (!bCurrent && !connection)
                SendPendingDeviceInformation();
        } else {
            bResult = SendUdpAlive();
        }
    }
    if (!connection || connection->GetConnectionState() != CONNECTION_STATE_CONNECTED)
        return bResult;
    const int32_t iSent = m_iPollsSinceTcpSend.load();
    EMaintenanceMessageType type;
    // With keep-alive limits of 10 and 20 polls: sent 12 and received 25 polls ago gives a test
    // message, sent 12 and received 5 ago gives a plain alive message, and sent 4 ago gives
    // neither.
    if (m_iPollsSinceTcpReceive.load() >= timeouts.iSecondKeepAlive && iSent >= timeouts.iFirstKeepAlive) {
        type = MaintenanceMessageTestMessage;
    } else if (iSent < timeouts.iFirstKeepAlive) {
        if (m_bWritableSeen.load())
            SendPendingDeviceInformation();
        return bResult;
    } else {
        type = MaintenanceMessageAlive;
    }
    // A full write queue is reported as a failure; the message is not queued behind data that is
    // already stuck.
    if (connection->GetAvailableWriteQueueLength() == 0)
        return false;
    SMaintenanceMessage message;
    message.m_eType = type;
    // The record is sent first and the UDP result added after it, so a failure on the datagram
    // side does not suppress the TCP keep-alive.
    return SendXmlRecord(message, 0) && bResult;
}

// Builds a packet that holds just a type and a token. The packet comes from the relay and is given
// back here if it cannot be built; once handed to ScheduleSendPacket it is not touched again,
// whatever the result.
bool CMessagingConnectionContext::SendTokenPacket(int iType, uint32_t dwToken)
{
    CStickyPtr<IMessagingProtocolManagement> relay;
    if (GetRelay(relay) == nullptr)
        return false;
    SBinaryPacketFields* pPacket = relay->AllocateBinaryPacket(iType);
    if (pPacket == nullptr)
        return false;
    pPacket->m_bptPacketType = iType;
    pPacket->m_dwToken = dwToken;
    pPacket->m_pPayloadPtr = nullptr;
    pPacket->m_iPayloadLength = 0;
    if (!pPacket->CreatePacketFromInfo()) {
        pPacket->GiveBack();
        return false;
    }
    return ScheduleSendPacket(pPacket, true);
}

bool CMessagingConnectionContext::SendUdpAlive()
{
    // Pings make sense only after datagrams have gone both ways. Until then the connection token
    // packet is sent instead, and without a token there is nothing to send.
    if (m_iDatagramsIn.load() == 0 || m_iDatagramsOut.load() == 0) {
        if (GetRemoteConnectionToken() != 0)
            return SendConnectionTokenPacket();
        return false;
    }
    const int32_t iSecond = GetTimeouts().iSecondKeepAlive;
    const int32_t iSilence = m_iPollsSinceUdpReceive.load();
    const int iPingState = m_iPingState.load();
    int iType;
    // Ping state 0 means no ping yet, 1 a ping sent, 2 a ping or pong received. With a second
    // limit of 20 polls, state 2 gives a ping at any silence, state 0 at silence 5 a ping, state 1
    // at silence 5 a traffic packet, and either of those at silence 20 an alive request.
    if (iPingState == 2 || (iPingState == 0 && iSilence < iSecond))
        iType = kTypePing;
    else if (iPingState == 1 && iSilence < iSecond)
        iType = kTypeTraffic;
    else
        iType = kTypeAliveRequest;
    uint32_t dwToken;
    {
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        // All packet types here and SendPing draw from the same count, and HandlePong accepts only
        // its latest value. The lock keeps two senders from using the same number.
        dwToken = static_cast<uint32_t>(++m_iPingNumber);
    }
    if (!SendTokenPacket(iType, dwToken))
        return false;
    if (iType == kTypePing) {
        int iNone = 0;
        // Moves the state only from 0 to 1. A plain store could overwrite a 2 that a ping or pong
        // from the peer has set in the meantime.
        m_iPingState.compare_exchange_strong(iNone, 1);
    }
    return true;
}

// Sends a ping whatever the silence or the datagram counts say; MaintainConnection falls back to
// it when a packet stream cannot send its own keep-alive.
bool CMessagingConnectionContext::SendPing()
{
    CTraceScope trace("MCC::Ping");
    uint32_t dwToken;
    {
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        dwToken = static_cast<uint32_t>(++m_iPingNumber);
    }
    if (!SendTokenPacket(kTypePing, dwToken))
        return false;
    int iNone = 0;
    m_iPingState.compare_exchange_strong(iNone, 1);
    return true;
}

bool CMessagingConnectionContext::SendConnectionTokenPacket()
{
    const int32_t iToken = GetRemoteConnectionToken();
    // Token 0 stands for none received, so it cannot be sent.
    if (iToken == 0) {
        LogWithRemoteAddress(LOG_LEVEL_WARNING, L"Missing remote connection token");
        return false;
    }
    CStickyPtr<IPacketsSender> sender;
    // The sender is fetched just to see that there is one; the packet itself leaves through
    // ScheduleSendPacket.
    if (GetDatagramSender(sender) == nullptr) {
        LogWithRemoteAddress(LOG_LEVEL_WARNING, L"Missing datagram sending object");
        return false;
    }
    CStickyPtr<IMessagingProtocolManagement> relay;
    if (GetRelay(relay) == nullptr)
        return false;
    SBinaryPacketFields* pPacket = relay->AllocateBinaryPacket(kTypeConnectionToken);
    if (pPacket == nullptr)
        return false;
    if (!pPacket->SetConnectionTokenPacket(static_cast<uint32_t>(iToken))) {
        pPacket->GiveBack();
        return false;
    }
    const bool bScheduled = ScheduleSendPacket(pPacket, true);
    // Set after scheduling succeeded, as MaintainConnection stops sending the token once it sees
    // this flag.
    if (bScheduled)
        m_bRemoteTokenSent = true;
    return bScheduled;
}

bool CMessagingConnectionContext::SendUdpAliveAnswer()
{
    bool bCurrent;
    {
        CMutualExclusionLock lock(m_csMessagePackets, kInfiniteWait);
        bCurrent = m_pFirstPacket != nullptr;
    }
    // A message packet under way serves as the answer when it is sent soon; only without one is a
    // separate keep-alive needed.
    if (!bCurrent)
        return SendUdpAlive();
    SendCurrentPacketSoon();
    return true;
}

// Takes a ping from the peer. It returns true only for a new ping, with no packet of this side
// under way, when SendPendingDeviceInformation returns 3; every other path gives false.
bool CMessagingConnectionContext::HandlePingRequest(uint32_t dwToken)
{
    // Set even if the token turns out to be old, since any ping shows that the peer uses them.
    m_iPingState = 2;
    uint32_t dwLast;
    bool bNewer;
    {
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        dwLast = static_cast<uint32_t>(m_iLastPeerPing);
        // Serial order in unsigned 32-bit terms, across the wrap.
        bNewer = dwToken > dwLast || dwLast - dwToken > kOlderPingDistance;
        // The stored number moves forward only, so a repeated or late ping cannot set it back. An
        // equal token is not newer and is refused too.
        if (bNewer)
            m_iLastPeerPing = static_cast<int32_t>(dwToken);
    }
    if (!bNewer) {
        CXMLLogMessage message(L"Invalid ping context token");
        message.AddInt64Parameter(L"Input", dwToken);
        message.AddInt64Parameter(L"Last", dwLast);
        LogMessageWithRemoteAddress(LOG_LEVEL_WARNING, message);
        return false;
    }
    // Only a new ping ends the near state; an old one returned above without touching the silence
    // count.
    LeaveUdpNearState();
    bool bCurrent;
    {
        CMutualExclusionLock lock(m_csMessagePackets, kInfiniteWait);
        bCurrent = m_pFirstPacket != nullptr;
    }
    if (bCurrent) {
        // This side's own packet answers.
        SendCurrentPacketSoon();
        return false;
    }
    return SendPendingDeviceInformation() == 3;
}

bool CMessagingConnectionContext::HandlePong(uint32_t dwToken)
{
    m_iPingState = 2;
    const uint32_t dwPing = static_cast<uint32_t>(ReadField(m_iPingNumber));
    // Only the latest number drawn counts. If 7 was a ping and 8 a later packet, a pong carrying 7
    // is logged and refused.
    if (dwToken != dwPing) {
        CXMLLogMessage message(L"Invalid pong context token");
        message.AddInt64Parameter(L"Input", dwToken);
        message.AddInt64Parameter(L"Ping", dwPing);
        LogMessageWithRemoteAddress(LOG_LEVEL_WARNING, message);
        return false;
    }
    LeaveUdpNearState();
    SendCurrentPacketSoon();
    return true;
}
