#pragma once
// Where the platform services' log lines go (the shell's opens, the registry
// store): a program points it at its logger; without a sink they go to
// stderr.
#include <string>

using PlatformServiceLogSink = void (*)(void* pContext, int iLevel, const std::string& line);
// Null restores stderr.
void PlatformSetServiceLogSink(PlatformServiceLogSink sink, void* pContext);
void PlatformServiceLog(int iLevel, const std::string& line);
