#pragma once
// Log levels, the recording rule (a message of level L is recorded by a logger
// at level M when L >= M) and the helpers callers use before building a message.
#include "core/log/TextLogger.h"

enum : int {
    LOG_LEVEL_UNDEFINED = 0,
    LOG_LEVEL_STATUS = 1,
    LOG_LEVEL_WARNING = 2,
    LOG_LEVEL_ERROR = 3,
};

// The process-wide text logger; null until the application has built its
// loggers, then set once and never changed. It holds no reference.
extern ITextLogger* g_pGlobalLogger;

bool IsLogLevelEnabled(IBaseLogger* pLogger, int iLevel);
void LogFormattedIfEnabled(ITextLogger* pLogger, int iLevel, const char* szFormat, ...);

// Name of levels 0 to 3 ("Undefined", "Status", "Warning", "Error"), else null.
const wchar_t* LogLevelName(int iLevel);
// Exact, case-sensitive match of a level name.
bool LogLevelFromName(const wchar_t* wszName, int* piLevel);
