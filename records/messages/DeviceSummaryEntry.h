#pragma once
// One device's entry of the devices summary, built from the records the
// relay core keeps for it: its status, its configuration (the input ports'
// default values) and its status extension (the battery).
#include <cstddef>
#include <cstdint>
#include <utility>

#include "records/device/CaptureDeviceStatus.h"
#include "records/messages/DevicesSummaryMessage.h"

// Identity, enabled video and audio channels (indices count the disabled
// ones too, so they keep pointing at the status lists) and output ports.
// Input ports and battery are left at their defaults.
void FillSummaryFromStatus(const CCaptureDeviceStatus& status, SCaptureDeviceSummary& entry);

// Appends one input port entry per input port of the status for which the
// configuration has a default value, stopping at the first it has none for.
template <typename TConfiguration>
void FillSummaryInputPorts(const CCaptureDeviceStatus& status, TConfiguration&& configuration,
                           SCaptureDeviceSummary& entry)
{
    for (size_t i = 0; i < status.InputPorts.size(); ++i) {
        int32_t iDefaultValue = -1;
        if (!configuration.GetInputPortDefaultValue(static_cast<int32_t>(i), iDefaultValue))
            break;
        SSummaryInputPort port;
        port.Index = static_cast<int32_t>(i);
        port.Value = status.InputPorts[i].Value;
        port.DefaultValue = iDefaultValue;
        port.Name = status.InputPorts[i].Name;
        entry.InputPorts.push_back(std::move(port));
    }
}

// Builds the device's entry and appends it as the summary's last device;
// nothing else in the summary changes. The configuration answers
// GetInputPortDefaultValue(index, out value) -> bool, the status extension
// GetPartialPower() and GetChargingState().
template <typename TConfiguration, typename TStatusExtension>
void FillDeviceSummary(const CCaptureDeviceStatus& status, TConfiguration&& configuration,
                       TStatusExtension&& statusExtension, SDevicesSummaryMessage& summary)
{
    SCaptureDeviceSummary entry;
    FillSummaryFromStatus(status, entry);
    FillSummaryInputPorts(status, configuration, entry);
    entry.PartialPower = static_cast<double>(statusExtension.GetPartialPower());
    entry.ChargingState = static_cast<int32_t>(statusExtension.GetChargingState());
    summary.m_devices.push_back(std::move(entry));
}
