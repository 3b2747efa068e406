#pragma once
// The failure line shared by the file wrappers and file access: level 3
// through the global logger, only when it records level 3, ending with the
// error code and the system's message for it (the format's last two
// conversions). The message text is built only when the line is logged.
#include <string>

#include "core/io/FileWrappers.h"
#include "core/log/LogLevel.h"

template <class... TArgs>
void LogFileError(int iError, const char* szFormat, TArgs... args)
{
    ITextLogger* pLogger = __atomic_load_n(&g_pGlobalLogger, __ATOMIC_ACQUIRE);
    if (!IsLogLevelEnabled(pLogger, LOG_LEVEL_ERROR))
        return;
    const std::wstring text = GetWin32ErrorText(iError);
    pLogger->LogFormat(LOG_LEVEL_ERROR, szFormat, args..., iError, text.c_str());
}
