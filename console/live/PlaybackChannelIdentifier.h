#pragma once
// The key of one open playback: the source's device, its playback index
// and where the recording is stored (1 device, 2 node, 3 monitor). Frames
// sort by storage host first, so a device's and a node's playbacks of the
// same device stay apart.
#include <cstdint>
#include <tuple>

struct SPlaybackChannelIdentifier {
    int32_t iDeviceID = 0;
    int32_t iPlaybackIndex = 0;
    int32_t iStorageHostType = 0;

    bool operator<(const SPlaybackChannelIdentifier& other) const
    {
        return std::tie(iStorageHostType, iDeviceID, iPlaybackIndex) <
               std::tie(other.iStorageHostType, other.iDeviceID, other.iPlaybackIndex);
    }
    bool operator==(const SPlaybackChannelIdentifier& other) const = default;
};
