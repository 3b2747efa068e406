#pragma once
// The text of a trace chain, innermost frame first: each frame's tag, then a
// blank, name, "=" and value for each of its variables, then CR LF. Chains of
// other threads are read while those threads run, so every pointer is read
// through a copy that fails instead of faulting.
#include <cstddef>

#include "core/TraceFrame.h"

// True when the whole range can be read by the process.
bool IsReadablePointer(const void* pAddress, size_t length);

// Follows the inner (outer) links while the next frame can be read; null
// when the frame given is null or cannot be read.
STraceFrame* FindInnermostTraceFrame(STraceFrame* pFrame);
STraceFrame* FindOutermostTraceFrame(STraceFrame* pFrame);

// '0'..'9', 'A'..'F' for the low four bits.
char HexDigitChar(unsigned int uValue);

// Writes the chain from pFrame outward; returns the bytes written, never more
// than size, with no terminating NUL. Bytes past the result are scratch.
int WriteStateReport(const STraceFrame* pFrame, char* buffer, int size);

// Logs the state of all threads at level 2 through g_pGlobalLogger, for
// diagnostics.
void LogThreadsStateReport(const char* szTitle);
