#pragma once
// Names one live media stream: a channel of a capture device. Channel
// types: 1 video, 2 audio, 13 serial-port data.
#include <cstdint>
#include <tuple>

struct SMediaStreamKey {
    int32_t iDeviceID = 0;
    int32_t iChannelType = 0;
    int32_t iChannelIndex = 0;

    bool operator<(const SMediaStreamKey& other) const
    {
        return std::tie(iDeviceID, iChannelType, iChannelIndex) <
               std::tie(other.iDeviceID, other.iChannelType, other.iChannelIndex);
    }
    bool operator==(const SMediaStreamKey&) const = default;
};
