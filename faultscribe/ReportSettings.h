#pragma once
// The process-wide settings of crash reporting, each set by one export. The
// exceptions log is the library's own g_pGlobalLogger, so the helpers built
// into the library log their failures there.
#include <cstddef>
#include <cstdint>

class ITextLogger;

constexpr size_t kApplicationNameSize = 256;
constexpr size_t kRootFolderSize = 260;

// Copies the application name (always terminated).
void CopyApplicationName(char* buffer, size_t size);
// Copies the report root folder (always terminated; empty when unset).
void CopyRootExceptionFilesFolder(wchar_t* buffer, size_t size);
uint32_t GetMainThreadID();
bool IsExceptionUIEnabled();
ITextLogger* GetExceptionsLog();
