/*
 * Fills the caller's list with the id and name of the relay's capture devices, read from a
 * snapshot of the channels map.
 */
#include <algorithm>

#include "console/shell/MainFrame.h"
#include "relay/MessagingProtocolManagement.h"
#include "relay/devices/CaptureDeviceChannelsMap.h"
#include "relay/devices/CaptureDeviceChannelsVector.h"
#include "streams/CaptureDeviceChannel.h"

// The zones window's device lists: the devices the relay core holds now.

void CMainFrame::GetDevicesList(std::vector<std::pair<int32_t, std::wstring>>& devices)
{
    // Cleared before the checks, so that without a relay the caller gets an empty list.
    devices.clear();
    if (m_pRelay == nullptr || m_pRelay->GetCaptureDeviceChannelsMap() == nullptr)
        return;
    CCaptureDeviceChannelsVector snapshot(static_cast<IRelayRegistryServices*>(m_pRelay));
    m_pRelay->GetCaptureDeviceChannelsMap()->TakeSnapshot(snapshot);
    for (size_t i = 0; i < snapshot.GetCount(); ++i)
        devices.emplace_back(snapshot.Get(i)->GetDeviceID(), snapshot.Get(i)->CopyDeviceName());
    // Pairs compare by id first: 2 comes before 10, whatever their names.
    std::sort(devices.begin(), devices.end());
}
