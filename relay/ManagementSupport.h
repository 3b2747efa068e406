#pragma once
// Constants and small helpers that several parts of the relay core share.
#include <cstdint>
#include <string>

#include "core/text/UTF8.h"

// The send option of the records the relay core sends itself.
inline constexpr int kSendOption = 4;

inline std::wstring Wide(const std::string& text)
{
    std::wstring wide;
    UTF8ToWide(text.data(), text.size(), wide);
    return wide;
}

// A device's media channel kind as one key of a repeated-log filter.
inline constexpr uint64_t StreamLogKey(int32_t iDeviceID, int32_t iMediaType)
{
    return (static_cast<uint64_t>(static_cast<uint32_t>(iDeviceID)) << 32) | static_cast<uint32_t>(iMediaType);
}
