#pragma once
// WebSocket bytes for the tests: client frames, the upgrade request, a
// reader of the frames a link sent and a client on a raw socket.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/LoopbackTcpClient.h"

// A client frame (FIN set); masked with the key unless bMasked is false.
// A claimed length, when given, goes in the header in place of the
// payload's own.
inline std::string WebSocketFrame(int iOpcode, const std::string& payload, bool bMasked = true,
                                  std::optional<uint64_t> claimedLength = std::nullopt)
{
    const uint64_t qwLength = claimedLength.value_or(payload.size());
    const uint8_t byMask = bMasked ? 0x80 : 0;
    std::string frame(1, static_cast<char>(0x80 | iOpcode));
    if (qwLength < 126) {
        frame += static_cast<char>(byMask | qwLength);
    } else if (qwLength < 65536) {
        frame += static_cast<char>(byMask | 126);
        frame += static_cast<char>(qwLength >> 8);
        frame += static_cast<char>(qwLength);
    } else {
        frame += static_cast<char>(byMask | 127);
        for (int iShift = 56; iShift >= 0; iShift -= 8)
            frame += static_cast<char>(qwLength >> iShift);
    }
    const char key[4] = {'\x37', '\xFA', '\x21', '\x3D'};
    if (bMasked)
        frame.append(key, 4);
    for (size_t i = 0; i < payload.size(); ++i)
        frame += static_cast<char>(payload[i] ^ (bMasked ? key[i & 3] : 0));
    return frame;
}

// The cookie login message, padded with blanks to iSize bytes.
inline std::string CookieLogin(const std::string& cookie, size_t size = 0)
{
    std::string text = "{\"MessageType\":\"cvn:CookieMonitorIdentification\",\"CookieValue\":\"" + cookie + "\"}";
    if (text.size() < size)
        text.append(size - text.size(), ' ');
    return text;
}

inline std::string UpgradeRequest(const std::string& path, const std::string& extraHeaders,
                                  const std::string& protocol = "cvn", const std::string& upgrade = "websocket")
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: Upgrade\r\nUpgrade: " + upgrade +
           "\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           (protocol.empty() ? std::string() : "Sec-WebSocket-Protocol: " + protocol + "\r\n") + extraHeaders +
           "\r\n";
}

struct SServerFrame {
    bool bFinal = false;
    int iOpcode = 0;
    int iHeaderLength = 0;
    bool bMasked = false;
    std::string payload;
};

// The whole frame at the position, which moves past it; false for a frame
// still cut.
inline bool ParseServerFrame(const std::string& bytes, size_t& at, SServerFrame& frame)
{
    if (at + 2 > bytes.size())
        return false;
    frame = SServerFrame();
    frame.bFinal = (static_cast<uint8_t>(bytes[at]) & 0x80) != 0;
    frame.iOpcode = static_cast<uint8_t>(bytes[at]) & 0x0F;
    frame.bMasked = (static_cast<uint8_t>(bytes[at + 1]) & 0x80) != 0;
    const int iCode = static_cast<uint8_t>(bytes[at + 1]) & 0x7F;
    const size_t header = iCode == 126 ? 4 : iCode == 127 ? 10 : 2;
    if (at + header > bytes.size())
        return false;
    uint64_t qwLength = static_cast<uint64_t>(iCode);
    if (iCode >= 126) {
        qwLength = 0;
        for (size_t i = 2; i < header; ++i)
            qwLength = (qwLength << 8) | static_cast<uint8_t>(bytes[at + i]);
    }
    if (qwLength > bytes.size() - at - header)
        return false;
    frame.iHeaderLength = static_cast<int>(header);
    frame.payload = bytes.substr(at + header, static_cast<size_t>(qwLength));
    at += header + static_cast<size_t>(qwLength);
    return true;
}

// The frames in bytes a link sent after its 101 reply; a cut frame at the
// end is left out.
inline std::vector<SServerFrame> ParseServerFrames(const std::string& bytes)
{
    std::vector<SServerFrame> frames;
    size_t at = 0;
    const size_t end = bytes.find("\r\n\r\n");
    if (bytes.rfind("HTTP/1.1 101", 0) == 0 && end != std::string::npos)
        at = end + 4;
    SServerFrame frame;
    while (ParseServerFrame(bytes, at, frame))
        frames.push_back(frame);
    return frames;
}

// A WebSocket client on a plain loopback TCP connection: it writes the bytes
// it is given, as a hostile peer may, and reads the frames the server sends.
class CRawWebSocketClient : public CLoopbackTcpClient {
public:
    explicit CRawWebSocketClient(int iPort) : CLoopbackTcpClient(iPort) {}

    // Sends the upgrade request; true once the 101 reply came whole.
    bool Upgrade(const std::string& request, int iTimeoutMs = 10000)
    {
        if (!Send(request))
            return false;
        size_t end;
        while ((end = m_buffer.find("\r\n\r\n")) == std::string::npos)
            if (!Fill(m_buffer.size() + 1, iTimeoutMs))
                return false;
        const bool bSwitched = m_buffer.rfind("HTTP/1.1 101 ", 0) == 0;
        m_buffer.erase(0, end + 4);
        return bSwitched;
    }
    // The next whole frame; false when none came in the time or the server
    // closed first.
    bool ReadFrame(SServerFrame& frame, int iTimeoutMs = 10000)
    {
        for (;;) {
            size_t at = 0;
            if (ParseServerFrame(m_buffer, at, frame)) {
                m_buffer.erase(0, at);
                return true;
            }
            if (!Fill(m_buffer.size() + 1, iTimeoutMs))
                return false;
        }
    }
    // Whether the server closed the connection within the time; what came
    // before is kept for ReadFrame.
    bool WaitClosed(int iTimeoutMs = 10000)
    {
        while (Fill(m_buffer.size() + 1, iTimeoutMs)) {
        }
        return m_bClosed;
    }
};
