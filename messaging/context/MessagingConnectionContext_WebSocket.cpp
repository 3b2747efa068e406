// WebSocket on a link: the upgrade of an HTTP request, reading frames,
// the JSON messages of the web pages and the keep-alive.
#include <new>
#include <string>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/BufferedConnectionReader.h"
#include "core/json/JSONObject.h"
#include "core/json/JSONValue.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/IMessagingProtocolManagement.h"
#include "messaging/web/WebSocketHandshake.h"
#include "net/InternetConnection.h"
#include "records/messages/MonitorIdentification.h"

namespace {

constexpr uint8_t kOpcodeClose = 0x8;
constexpr uint8_t kOpcodePing = 0x9;
constexpr uint8_t kOpcodePong = 0xA;
// Opcodes from here up are control frames, so one comparison separates them from data frames.
constexpr uint8_t kFirstControlOpcode = 0x8;
// RFC 6455 5.5: control frames are never fragmented and carry at most this.
constexpr uint64_t kMaxControlPayload = 125;
// RFC 6455 7.4.1: the peer broke the framing rules.
constexpr uint8_t kCloseProtocolError[2] = {0x03, 0xEA};  // 1002
// Bytes skipped per read of a payload too large to keep.
constexpr int kSkipChunk = 65536;

// The header length the bytes collected so far call for (2 until the
// length code is known).
int HeaderLength(const uint8_t* pHeader, int iCollected)
{
    if (iCollected < 2)
        return 2;
    // The low seven bits are the length or a code for a longer length field, the top bit says that
    // a four-byte key follows. A second byte of 0x85 gives 2 + 4 = 6 header bytes, 0xFE gives 4 +
    // 4 = 8, and 0xFF gives 10 + 4 = 14, the longest header.
    const int iCode = pHeader[1] & 0x7F;
    const int iLength = iCode == 126 ? 4 : iCode == 127 ? 10 : 2;
    return iLength + ((pHeader[1] & 0x80) != 0 ? 4 : 0);
}

}  // namespace

bool CMessagingConnectionContext::GetMonitorUserName(std::wstring& userName)
{
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    // An identification with an empty name counts as none, and userName is then left as it was.
    if (m_pMonitorIdentification == nullptr || m_pMonitorIdentification->m_userName.empty())
        return false;
    userName = m_pMonitorIdentification->m_userName;
    return true;
}

// Checks a stored HTTP request for a valid upgrade, answers it and turns the link over to frames.
// Every refusal goes through RefuseWebSocketUpgrade, which leaves the link in its HTTP format.
bool CMessagingConnectionContext::AcceptWebSocketUpgrade()
{
    SHttpRequest request;
    {
        CMutualExclusionLock lock(m_csHttpRequest, kInfiniteWait);
        if (m_pHttpRequest == nullptr)
            return false;
        // The request is copied, so the checks and the sending below run without the lock.
        request = m_pHttpRequest->Request();
    }
    // The connection header may be a list such as "keep-alive, Upgrade", hence the search; the
    // other two values must match exactly. A malformed request gets 400 from an allowed origin,
    // but 403 from a foreign one.
    if (request.connection.find("Upgrade") == std::string::npos || request.upgrade != "websocket" ||
        request.webSocketProtocol != kWebSocketProtocol)
        return RefuseWebSocketUpgrade(IsWebSocketOriginAllowed(request.origin, request.host) ? 400 : 403);
    if (!IsWebSocketOriginAllowed(request.origin, request.host)) {
        CXMLLogMessage message(L"WebSocket upgrade from a foreign origin refused");
        message.AddStringParameter(L"Origin", request.origin.c_str());
        LogMessageWithRemoteAddress(LOG_LEVEL_WARNING, message);
        return RefuseWebSocketUpgrade(403);
    }
    if (GetLogLevel() <= LOG_LEVEL_WARNING)
        LogWithRemoteAddress(LOG_LEVEL_WARNING, L"HTTP Protocol Upgrade to WebSocket");
    const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: " +
                              ComputeWebSocketAccept(request.webSocketKey) + "\r\nSec-WebSocket-Protocol: " +
                              kWebSocketProtocol + "\r\n\r\n";
    // The reply goes out while the link is still HTTP. If it cannot be sent, the request and the
    // format stay as they are.
    if (!SendMessage(reply.data(), static_cast<int>(reply.size()), nullptr))
        return false;
    DropHttpRequest();
    SwitchToWebSocket();
    return true;
}

bool CMessagingConnectionContext::RefuseWebSocketUpgrade(int iCode)
{
    {
        CMutualExclusionLock lock(m_csHttpRequest, kInfiniteWait);
        if (m_pHttpRequest == nullptr)
            return false;
        // The request is marked under its lock, and the answer is sent after the lock is released.
        m_pHttpRequest->RefuseRequest(iCode);
    }
    return RefuseHttpRequest(iCode);
}

void CMessagingConnectionContext::SwitchToWebSocket()
{
    m_cfConnectionFormat = ConnectionFormatWebSocket;
    m_bWebSocketClosed = false;
    StartWebSocketFrame();
}

// Makes the reader expect a new header. State 1 collects the header, state 2 the payload. The key
// is not cleared, as each complete header writes it anew, and the payload block is left for reuse.
void CMessagingConnectionContext::StartWebSocketFrame()
{
    m_iWebSocketState = 1;
    m_iWebSocketCollected = 0;
    m_qwWebSocketPayloadLength = 0;
    m_qwWebSocketPayloadDone = 0;
    m_bWebSocketSkipping = false;
}

// Reads as many frames as the input holds. It returns true when it must wait for more bytes or has
// no reader, and false once the WebSocket is closed. All progress is kept in members, so the next
// call goes on in the middle of a header or payload.
bool CMessagingConnectionContext::ReadWebSocketFrames()
{
    CTraceScope trace("MCC::RWS");
    for (int iNumIterations = 0;; ++iNumIterations) {
        if (m_bWebSocketClosed) {
            // After the closing handshake nothing more is read.
            DiscardHttpInput();
            return false;
        }
        if (m_iWebSocketState == 1) {
            // The wanted length grows as bytes come in: first 2, then, for a second byte of 0xFE,
            // 8. The loop returns here until all of them are there.
            const int iWanted = HeaderLength(m_abWebSocketHeader, m_iWebSocketCollected);
            if (m_iWebSocketCollected < iWanted) {
                int iRead;
                {
                    CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
                    if (m_pReader == nullptr)
                        return true;
                    iRead = m_pReader->Read(m_abWebSocketHeader + m_iWebSocketCollected,
                                            iWanted - m_iWebSocketCollected, false);
                }
                if (iRead <= 0)
                    return true;
                CountReceived(iRead);
                m_iWebSocketCollected += iRead;
                continue;
            }
            // The header is complete.
            const uint8_t* pHeader = m_abWebSocketHeader;
            const int iCode = pHeader[1] & 0x7F;
            uint64_t qwLength = static_cast<uint64_t>(iCode);
            int iAt = 2;
            if (iCode == 126) {
                // Longer lengths come with the high byte first: 0x01 0x00 means 256.
                qwLength = (static_cast<uint64_t>(pHeader[2]) << 8) | pHeader[3];
                iAt = 4;
            } else if (iCode == 127) {
                qwLength = 0;
                for (int i = 2; i < 10; ++i)
                    qwLength = (qwLength << 8) | pHeader[i];
                iAt = 10;
            }
            // A length with the top bit set, or a control frame that is cut
            // or too long, fails the link: reading on would follow a peer
            // that is out of step or hostile.
            const uint8_t byOpcode = pHeader[0] & 0x0F;
            const bool bFinal = (pHeader[0] & 0x80) != 0;
            if ((qwLength >> 63) != 0 ||
                (byOpcode >= kFirstControlOpcode && (!bFinal || qwLength > kMaxControlPayload))) {
                CXMLLogMessage message(L"WebSocket frame breaks the protocol -> connection failed");
                message.AddIntParameter(L"Opcode", byOpcode);
                message.AddBoolParameter(L"Final", bFinal);
                message.AddStringParameter(L"Size", std::to_string(qwLength));
                LogMessageWithRemoteAddress(LOG_LEVEL_WARNING, message);
                CloseWebSocket(kCloseProtocolError, sizeof(kCloseProtocolError));
                return false;
            }
            if ((pHeader[1] & 0x80) != 0) {
                for (int i = 0; i < 4; ++i)
                    m_abWebSocketKey[i] = pHeader[iAt + i];
            } else {
                // XOR with zero changes nothing, so the unmasking loop needs no separate case for
                // a frame without a key.
                for (uint8_t& byKey : m_abWebSocketKey)
                    byKey = 0;
            }
            m_iWebSocketState = 2;
            m_qwWebSocketPayloadLength = qwLength;
            m_qwWebSocketPayloadDone = 0;
            m_bWebSocketSkipping = false;
            // A complete header already counts as a sign of life, so a long payload does not start
            // out with an old silence count.
            LeaveTcpNearState();
            bool bReserved = qwLength <= m_dwWebSocketPayloadLimit;
            // The larger of the new length and the block already held is announced, as resize does
            // not give memory back: a 100-byte frame in a kept block of 4096 holds 4096. If this
            // is refused, the WebSocket ends here without a close frame.
            if (bReserved && !HoldPartialInput(static_cast<int64_t>(
                                 std::max<uint64_t>(qwLength, m_WebSocketPayload.capacity())))) {
                m_bWebSocketClosed = true;
                return false;
            }
            if (bReserved) {
                try {
                    m_WebSocketPayload.resize(static_cast<size_t>(qwLength));
                } catch (const std::bad_alloc&) {
                    bReserved = false;
                }
            }
            if (!bReserved) {
                CXMLLogMessage message(L"Web Socket message too long -> allocation failed!");
                message.AddStringParameter(L"Size", std::to_string(qwLength));
                LogMessageWithRemoteAddress(LOG_LEVEL_ERROR, message);
                // Swapping with an empty vector frees the block; clear would keep its capacity.
                std::vector<uint8_t>().swap(m_WebSocketPayload);
                m_bWebSocketSkipping = true;
            }
            continue;
        }
        // Payload: read, or skip by its full length so the stream stays in
        // step.
        const uint64_t qwMissing = m_qwWebSocketPayloadLength - m_qwWebSocketPayloadDone;
        if (qwMissing > 0) {
            int iRead;
            {
                CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
                if (m_pReader == nullptr)
                    return true;
                if (m_bWebSocketSkipping) {
                    // The chunk limit also keeps a 64-bit length within an int. A payload of
                    // 150000 bytes is skipped in at most 65536, 65536 and 18928.
                    const int iChunk = qwMissing < static_cast<uint64_t>(kSkipChunk) ? static_cast<int>(qwMissing) : kSkipChunk;
                    iRead = m_pReader->Skip(iChunk, true);
                } else {
                    const int iChunk = static_cast<int>(qwMissing);
                    iRead = m_pReader->Read(m_WebSocketPayload.data() + m_qwWebSocketPayloadDone, iChunk, false);
                }
            }
            if (iRead <= 0)
                return true;
            CountReceived(iRead);
            m_qwWebSocketPayloadDone += static_cast<uint64_t>(iRead);
            continue;
        }
        // A skipped payload reaches no handler; the next header is read directly behind it.
        if (m_bWebSocketSkipping) {
            StartWebSocketFrame();
            continue;
        }
        const int iLength = static_cast<int>(m_qwWebSocketPayloadLength);
        // The four key bytes repeat over the payload: byte 5 uses key byte 1.
        for (int i = 0; i < iLength; ++i)
            m_WebSocketPayload[static_cast<size_t>(i)] ^= m_abWebSocketKey[i & 3];
        // Taken before the frame state is reset, because a handler that reads frames overwrites
        // the header.
        const uint8_t byOpcode = m_abWebSocketHeader[0] & 0x0F;
        // The payload leaves the block first: a handler may read frames.
        std::vector<uint8_t> payload;
        payload.swap(m_WebSocketPayload);
        StartWebSocketFrame();
        // The handlers' results are not used here. A close shows in m_bWebSocketClosed, which the
        // top of the loop tests.
        if (byOpcode >= kFirstControlOpcode)
            HandleWebSocketControlFrame(byOpcode, payload.data(), iLength);
        else
            HandleWebSocketMessage(payload.data(), iLength);
        LeaveTcpNearState();
        // A small block is kept for the next frame of the same size or
        // smaller; a large one goes back to the system.
        if (m_WebSocketPayload.empty() && payload.capacity() <= m_dwWebSocketPayloadLimit &&
            static_cast<int64_t>(payload.capacity()) <= CPartialInputBudget::kSmallHolding) {
            // Clear keeps the capacity, which is what the swap hands back for the next frame. The
            // block is returned only if a nested read has not left one of its own.
            payload.clear();
            m_WebSocketPayload.swap(payload);
        }
        SettlePartialInput();
    }
}

bool CMessagingConnectionContext::HandleWebSocketControlFrame(uint8_t byOpcode, const uint8_t* pData, int iLength)
{
    switch (byOpcode) {
    case kOpcodePing:
        // The pong carries the ping's payload unchanged, so the peer can match the two.
        return SendWebSocketFrame(kOpcodePong, pData, iLength);
    case kOpcodeClose:
        // The peer's status code goes back; then the link ends.
        return CloseWebSocket(pData, iLength >= 2 ? 2 : 0);
    // A pong needs no answer, and its arrival was already counted by the reader. Unknown control
    // opcodes are passed over in the same way.
    case kOpcodePong:
    default:
        return true;
    }
}

// Sends the close frame first, since nothing can be sent after Disconnect. The link is closed even
// if the frame could not be sent; the result tells only whether it was.
bool CMessagingConnectionContext::CloseWebSocket(const uint8_t* pCode, int iLength)
{
    const bool bSent = SendWebSocketFrame(kOpcodeClose, pCode, iLength);
    m_bWebSocketClosed = true;
    CStickyPtr<IInternetConnection> connection;
    if (GetConnection(connection) != nullptr)
        connection->Disconnect();
    return bSent;
}

// Handles one JSON message of a web page. Text that is not a JSON object and a rejected cookie
// give false; an object without a type, or with an unknown one, is ignored and gives true.
bool CMessagingConnectionContext::HandleWebSocketMessage(const uint8_t* pData, int iLength)
{
    CTraceScope trace("MCC::HWSM");
    CJSONObject message;
    if (iLength < 0 || !message.FromUTF8Text(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength)) ||
        message.GetValue() == nullptr || message.GetValue()->kind != EJSONObject)
        return false;
    std::wstring type;
    if (!message.GetMemberString(L"MessageType", type))
        return true;
    if (type == L"cvn:CookieMonitorIdentification") {
        std::string cookie;
        if (!message.GetMemberUTF8(L"CookieValue", cookie))
            return true;
        CStickyPtr<IMessagingProtocolManagement> relay;
        std::wstring userName;
        // The order matters: the relay must exist before it is asked, and the user name is read
        // after the relay has handled the cookie. An identification without a name is rejected
        // like a wrong cookie.
        const bool bAccepted = GetRelay(relay) != nullptr &&
                               relay->HandleCookieMonitorIdentification(this, cookie.c_str()) &&
                               GetMonitorUserName(userName);
        CJSONObject answer;
        if (!bAccepted) {
            answer.SetMemberText(L"MessageType", L"Cookie-Rejected");
            SendJsonMessage(answer);
            return false;
        }
        answer.SetMemberText(L"MessageType", L"Welcome");
        answer.SetMemberWString(L"User", userName);
        SendJsonMessage(answer);
        // The exchange lets only the first accepted cookie start the monitor; a repeated one gets
        // another welcome and nothing more. The welcome is sent before the monitor starts.
        if (!m_bWebMonitorRegistered.exchange(true))
            relay->StartWebSocketMonitor(this);
        return true;
    }
    if (type == L"cvn:Alive")
        LogWithRemoteAddress(LOG_LEVEL_WARNING, L"WebSocket Client is alive!");
    return true;
}

// The keep-alive is an ordinary JSON message of the same type that pages send, not a ping frame.
bool CMessagingConnectionContext::SendWebSocketAlive()
{
    CTraceScope trace("MCC::SWSAM");
    CJSONObject alive;
    alive.SetMemberText(L"MessageType", L"cvn:Alive");
    return SendJsonMessage(alive);
}
