#pragma once
// The writers of the threads report. Each takes the room left and returns
// the bytes it wrote; a caller adds a piece only when its result is above 0
// and below the room.
#include <cstddef>
#include <cstdint>

struct STraceFrame;

int WriteThreadSection(uint32_t dwThreadID, STraceFrame** ppCell, char* buffer, int room);
// Walks all threads; the caller's own section begins with "TSM::PASR".
int WriteAllThreadsReport(char* buffer, int room);
int WriteMainThreadSection(char* buffer, int room);
// Whether any thread is registered.
bool HasRegisteredThreads();
