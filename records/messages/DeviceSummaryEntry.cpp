/*
 * Copies a device's status into its summary entry, one pass over each status list. The entry's
 * vectors are appended to and never cleared, so the caller hands in a fresh entry.
 */
#include "records/messages/DeviceSummaryEntry.h"

#include <cstddef>
#include <utility>

void FillSummaryFromStatus(const CCaptureDeviceStatus& status, SCaptureDeviceSummary& entry)
{
    entry.DeviceID = status.DeviceID;
    entry.Name = status.Name;
    for (size_t k = 0; k < status.VideoChannels.size(); ++k) {
        const SVideoChannelStatus& channel = status.VideoChannels[k];
        if (!channel.Enable)
            continue;
        // With channels 0 and 2 enabled and 1 disabled, the entries carry Index 0 and 2.
        entry.VideoChannels.push_back({static_cast<int32_t>(k), channel.Name, channel.Streaming, channel.SignalState});
    }
    // Audio channels report no signal; audio-out channels are not summarised.
    for (size_t k = 0; k < status.AudioChannels.size(); ++k) {
        const SAudioChannelStatus& channel = status.AudioChannels[k];
        if (!channel.Enable)
            continue;
        entry.AudioChannels.push_back({static_cast<int32_t>(k), channel.Name, channel.Streaming, SignalStateUnknown});
    }
    // No port is skipped, so in a fresh entry Index equals the position.
    for (size_t i = 0; i < status.OutputPorts.size(); ++i) {
        const SPortStatus& port = status.OutputPorts[i];
        entry.OutputPorts.push_back({static_cast<int32_t>(i), port.Value, port.Name});
    }
}
