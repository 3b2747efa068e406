/*
 * Condenses the status record into one device entry and appends it to a summary message. Disabled
 * video and audio channels are left out, while ports are listed whether or not they are in use.
 */
#include "records/device/CaptureDeviceStatus.h"

#include <cstddef>
#include <utility>

#include "records/messages/DevicesSummaryMessage.h"

// Indices count the disabled channels too, so they keep pointing at the
// status lists.
void CCaptureDeviceStatus::AppendDeviceSummary(const std::vector<int32_t>& inputPortDefaults, double dPartialPower,
                                               int32_t iChargingState, SDevicesSummaryMessage& summary) const
{
    SCaptureDeviceSummary entry;
    entry.DeviceID = DeviceID;
    entry.Name = Name;
    for (size_t k = 0; k < VideoChannels.size(); ++k) {
        const SVideoChannelStatus& channel = VideoChannels[k];
        if (!channel.Enable)
            continue;
        // The position in the full list is stored: with channel 1 of three disabled, the entries
        // carry 0 and 2.
        entry.VideoChannels.push_back({static_cast<int32_t>(k), channel.Name, channel.Streaming, channel.SignalState});
    }
    // Audio channels report no signal; audio-out channels are not summarised.
    for (size_t k = 0; k < AudioChannels.size(); ++k) {
        const SAudioChannelStatus& channel = AudioChannels[k];
        if (!channel.Enable)
            continue;
        entry.AudioChannels.push_back({static_cast<int32_t>(k), channel.Name, channel.Streaming, SignalStateUnknown});
    }
    // Stops at the shorter list, since each entry pairs a port with its default: four ports and
    // two defaults give two entries.
    for (size_t i = 0; i < inputPortDefaults.size() && i < InputPorts.size(); ++i)
        entry.InputPorts.push_back(
            {static_cast<int32_t>(i), InputPorts[i].Value, inputPortDefaults[i], InputPorts[i].Name});
    for (size_t i = 0; i < OutputPorts.size(); ++i) {
        const SPortStatus& port = OutputPorts[i];
        entry.OutputPorts.push_back({static_cast<int32_t>(i), port.Value, port.Name});
    }
    entry.PartialPower = dPartialPower;
    entry.ChargingState = iChargingState;
    // Moved last, as entry is not used afterwards.
    summary.m_devices.push_back(std::move(entry));
}
