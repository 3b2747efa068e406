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
