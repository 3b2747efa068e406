#pragma once
// A message from a tunnel's remote client, as the monitor's link hands it
// to the tunnel of a device's rule.
#include <cstdint>
#include <string>

#include "records/messages/MonitorMessage.h"

inline SMonitorMessage ClientMessage(int32_t iDevice, int32_t iRule, EMonitorMessageType eType, int32_t iToken,
                                     std::string* pData = nullptr)
{
    SMonitorMessage message;
    message.m_eType = eType;
    message.m_iDeviceID = iDevice;
    message.m_iIndex = iRule;
    message.m_iReceiveToken = iToken;
    if (pData != nullptr)
        message.SetAttachedData(reinterpret_cast<uint8_t*>(pData->data()), static_cast<int32_t>(pData->size()));
    return message;
}
