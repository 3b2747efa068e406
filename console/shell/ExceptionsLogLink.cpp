/*
 * Keeps an atomic copy of the exceptions log beside the one handed to the library, and pairs
 * release stores with acquire loads on the global logger pointer.
 */
#include "console/shell/ExceptionsLogLink.h"

#include <atomic>

#include "core/log/LogLevel.h"
#include "faultscribe/FaultScribe.h"

namespace {

std::atomic<ITextLogger*> g_pExceptionsLog{nullptr};

} // namespace

void ShellSetExceptionsLog(ITextLogger* pLog)
{
    SetExceptionsLog(pLog);
    g_pExceptionsLog.store(pLog);
}

ITextLogger* ShellGetExceptionsLog()
{
    return g_pExceptionsLog.load();
}

void ShellSetGlobalLogger(ITextLogger* pLog)
{
    __atomic_store_n(&g_pGlobalLogger, pLog, __ATOMIC_RELEASE);
}

ITextLogger* ShellGetGlobalLogger()
{
    return __atomic_load_n(&g_pGlobalLogger, __ATOMIC_ACQUIRE);
}
