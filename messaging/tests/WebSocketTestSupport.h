#pragma once
// WebSocket bytes for the tests: client frames, the upgrade request and a
// reader of the frames a link sent.
#include <cstdint>
#include <string>
#include <vector>

// A client frame (FIN set); masked with the key unless bMasked is false.
inline std::string WebSocketFrame(int iOpcode, const std::string& payload, bool bMasked = true,
                                  uint64_t qwClaimedLength = UINT64_MAX)
{
    const uint64_t qwLength = qwClaimedLength != UINT64_MAX ? qwClaimedLength : payload.size();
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
    int iOpcode = 0;
    int iHeaderLength = 0;
    bool bMasked = false;
    std::string payload;
};

// The frames in bytes a link sent after its 101 reply; a cut frame at the
// end is left out.
inline std::vector<SServerFrame> ParseServerFrames(const std::string& bytes)
{
    std::vector<SServerFrame> frames;
    size_t at = 0;
    const size_t end = bytes.find("\r\n\r\n");
    if (bytes.rfind("HTTP/1.1 101", 0) == 0 && end != std::string::npos)
        at = end + 4;
    while (at + 2 <= bytes.size()) {
        SServerFrame frame;
        frame.iOpcode = static_cast<uint8_t>(bytes[at]) & 0x0F;
        frame.bMasked = (static_cast<uint8_t>(bytes[at + 1]) & 0x80) != 0;
        const int iCode = static_cast<uint8_t>(bytes[at + 1]) & 0x7F;
        size_t header = iCode == 126 ? 4 : iCode == 127 ? 10 : 2;
        if (at + header > bytes.size())
            break;
        uint64_t qwLength = static_cast<uint64_t>(iCode);
        if (iCode >= 126) {
            qwLength = 0;
            for (size_t i = 2; i < header; ++i)
                qwLength = (qwLength << 8) | static_cast<uint8_t>(bytes[at + i]);
        }
        if (at + header + qwLength > bytes.size())
            break;
        frame.iHeaderLength = static_cast<int>(header);
        frame.payload = bytes.substr(at + header, static_cast<size_t>(qwLength));
        frames.push_back(frame);
        at += header + static_cast<size_t>(qwLength);
    }
    return frames;
}
