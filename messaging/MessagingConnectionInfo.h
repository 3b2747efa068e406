#pragma once
// What connection lists show of one link.
#include <cstdint>
#include <string>

struct SMessagingConnectionInfo {
    std::wstring clientName;
    std::wstring clientVersion;
    std::wstring peer;
    std::string remoteAddress;
    std::wstring description;
    std::wstring encryption;
    int32_t iPort = 0;
    int64_t llAgeMicroseconds = 0;
    // The last closed counting period.
    uint32_t dwReceivedBytes = 0;
    uint32_t dwSentBytes = 0;
    uint32_t dwReceivedPackets = 0;
    uint32_t dwSentPackets = 0;
};
