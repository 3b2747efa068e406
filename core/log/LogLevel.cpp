/*
 * Tests levels against a logger's threshold and converts levels to and from names through one
 * table whose index is the level number.
 */
#include "core/log/LogLevel.h"

#include <cwchar>

ITextLogger* g_pGlobalLogger = nullptr;

namespace {
const wchar_t* const kLevelNames[] = {L"Undefined", L"Status", L"Warning", L"Error"};
constexpr int kLevelCount = sizeof(kLevelNames) / sizeof(kLevelNames[0]);
} // namespace

bool IsLogLevelEnabled(IBaseLogger* pLogger, int iLevel)
{
    return pLogger != nullptr && iLevel >= pLogger->GetLogLevel();
}

void LogFormattedIfEnabled(ITextLogger* pLogger, int iLevel, const char* szFormat, ...)
{
    // Tested before the arguments are touched, so a level that is off costs no formatting; a null
    // logger also ends here.
    if (!IsLogLevelEnabled(pLogger, iLevel))
        return;
    va_list args;
    va_start(args, szFormat);
    pLogger->LogFormatV(iLevel, szFormat, args);
    va_end(args);
}

const wchar_t* LogLevelName(int iLevel)
{
    return iLevel >= 0 && iLevel < kLevelCount ? kLevelNames[iLevel] : nullptr;
}

bool LogLevelFromName(const wchar_t* wszName, int* piLevel)
{
    if (wszName == nullptr)
        return false;
    for (int i = 0; i < kLevelCount; ++i) {
        // The output is written on a match only, so the caller's value survives an unknown name.
        if (std::wcscmp(kLevelNames[i], wszName) == 0) {
            *piLevel = i;
            return true;
        }
    }
    return false;
}
