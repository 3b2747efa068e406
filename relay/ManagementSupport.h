#pragma once
// Constants and small helpers that several parts of the relay core share.
#include <cstdint>
#include <string>

#include "core/log/LogLevel.h"
#include "core/log/XMLLogger.h"
#include "core/text/UTF8.h"

// The send option of the records the relay core sends itself.
inline constexpr int kSendOption = 4;

// Machine roles a command's sender takes.
inline constexpr int32_t kRoleDevice = 1;
inline constexpr int32_t kRoleServer = 2;
inline constexpr int32_t kRoleLocal = 3;

inline bool AdmitsWarnings(IXMLLogger* pLogger)
{
    return pLogger != nullptr && pLogger->GetLogLevel() <= LOG_LEVEL_WARNING;
}

inline std::wstring Wide(const std::string& text)
{
    std::wstring wide;
    UTF8ToWide(text.data(), text.size(), wide);
    return wide;
}
