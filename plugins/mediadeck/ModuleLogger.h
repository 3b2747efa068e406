#pragma once
// The module's logger, which FFmpeg's messages go to. One per loaded copy of
// the module; the last player or decoder to set a logger sets it for all.
// It holds a reference of its own, and each message holds one while it is
// passed on, so a logger released elsewhere meanwhile stays valid.
#include <cstdarg>

class ITextLogger;

// Replaces the module logger (null empties it) and makes FFmpeg log through
// this module.
void SetModuleLogger(ITextLogger* pLogger);

// FFmpeg's log callback: the message, formatted into at most 3,072 bytes,
// goes to the module logger at the mapped level when that is enabled.
void FFmpegLogCallback(void* pContext, int iLevel, const char* szFormat, va_list args);

// 16 error -> 3, 24 warning -> 2, 32 information -> 1, others -> 0.
int MapFFmpegLogLevel(int iFFmpegLevel);

// Before the module is unloaded: FFmpeg logs through its own default
// callback again, no call of this module's callback is in progress when
// this returns, and the module logger is released.
void DetachModuleLogger();
