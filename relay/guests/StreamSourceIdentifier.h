#pragma once
// What a guest's stream name selects ("device_12_camera_1_mic_1"), and the
// player's wishes in an RTSP Transport header. Both are read from request
// text as received.
#include <cstddef>
#include <cstdint>
#include <string>

struct SStreamSourceIdentifier {
    int32_t iDeviceID = 0;
    int32_t iVideoChannel = -1;  // none
    int32_t iAudioChannel = -1;  // none
    bool bMulticastAllowed = true;
    int32_t iCarrier = 0;  // none; 1 TCP, 2 UDP
};

// True when every token was understood; an empty name is true with
// nothing set.
bool ParseStreamSourceIdentifier(const char* szIdentifier, size_t length, SStreamSourceIdentifier& source);

// One transport entry of a Transport header.
struct SRtspTransportEntry {
    std::string text;         // the entry as received
    bool bMulticast = false;  // it contains "multicast"
    std::string destination;  // after "destination=", empty when absent
    int iPort = -1;           // the player's RTP port, -1 when none
    int iCarrier = 0;         // 0 unchanged (10 characters or fewer), 1 TCP, 2 UDP
    int iInterleaved = -1;    // the channel after "interleaved=", -1 when none
};

// The entries of a header are separated by ",". The port is "client_port="
// on the server side, "server_port=" on the client side, else "port=".
void ParseRtspTransportEntry(const std::string& text, bool bServerSide, SRtspTransportEntry& entry);
// The entry to take: the first unicast one; without one, the first when
// multicast is allowed. False when none is acceptable.
bool ChooseRtspTransportEntry(const std::string& header, bool bServerSide, bool bMulticastAllowed,
                              SRtspTransportEntry& entry);
// The entry as the reply echoes it: without its destination parameter.
std::string EchoRtspTransportEntry(const std::string& text);
