#pragma once
// Hands FaultScribe the log that fatal reports go to, and remembers what it
// was given (the library offers no way to read it back).
class ITextLogger;

void ShellSetExceptionsLog(ITextLogger* pLog);
ITextLogger* ShellGetExceptionsLog();
// The process's global logger, read and written atomically.
void ShellSetGlobalLogger(ITextLogger* pLog);
ITextLogger* ShellGetGlobalLogger();
