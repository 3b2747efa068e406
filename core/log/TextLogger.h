#pragma once
#include <cstdarg>

#include "core/log/BaseLogger.h"

// Texts and formats are UTF-8; formats keep the system's conventions
// (%S is a wide string in a narrow format) and are translated by FormatTextV.
class ITextLogger : public IBaseLogger {
public:
    virtual void LogText(int iLevel, const char* szText) = 0;
    virtual void LogFormat(int iLevel, const char* szFormat, ...) = 0;
    virtual void LogFormatV(int iLevel, const char* szFormat, va_list args) = 0;
};
