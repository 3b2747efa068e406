#pragma once
// One line of the relay's list of connected devices: who the device is,
// where its default link reaches it and what its links carried in the last
// counting period.
#include <cstdint>
#include <string>

struct SConnectedDeviceEntry {
    int32_t iDeviceID = 0;
    std::wstring deviceName;
    int32_t iStatus = 0;  // 1 connected, 0 not
    // The rest stays empty and 0 while the device has no link.
    std::string remoteAddress;
    uint32_t dwReceivedBytes = 0;
    uint32_t dwReceivedPackets = 0;
    uint32_t dwSentBytes = 0;
    uint32_t dwSentPackets = 0;
    // The default link's peer feature values, in the link's order.
    int32_t aiPeerFeatures[6] = {0, 0, 0, 0, 0, 0};
};
