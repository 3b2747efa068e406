#pragma once
// Records and byte samples shared by the test peer tests: what the other
// end of a messaging link would write, built by hand from the wire forms.
#include <cstdint>
#include <string>
#include <vector>

#include "records/messages/MaintenanceMessage.h"
#include "records/messages/MessageText.h"

inline std::string Le32(uint32_t dwValue)
{
    std::string bytes;
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<char>((dwValue >> (8 * i)) & 0xFF));
    return bytes;
}

inline std::string HandFrame(const std::string& body)
{
    return std::string("\x01\x2A\x53\xE8", 4) + Le32(static_cast<uint32_t>(body.size())) + body;
}

inline SMaintenanceMessage Maintenance(EMaintenanceMessageType eType)
{
    SMaintenanceMessage message;
    message.m_eType = eType;
    return message;
}

inline std::string TextOf(IXMLAble& record)
{
    std::string text;
    BuildMessageText(record, text);
    return text;
}

// A Binary Packet maintenance message whose attached data is the bytes.
struct SDataMessage {
    explicit SDataMessage(const std::string& bytes) : data(bytes.begin(), bytes.end())
    {
        message.m_eType = MaintenanceMessageBinaryPacket;
        message.SetAttachedData(data.data(), static_cast<int32_t>(data.size()));
    }
    std::vector<uint8_t> data;
    SMaintenanceMessage message;
};
