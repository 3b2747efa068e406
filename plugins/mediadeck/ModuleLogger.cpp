/*
 * Passes FFmpeg's messages to one logger shared by the whole module. The pointer changes under a
 * mutex, while logging itself runs outside it on a reference taken for that message. A count of
 * running callbacks lets DetachModuleLogger wait for them after it has put FFmpeg's default
 * callback back.
 */
#include "plugins/mediadeck/ModuleLogger.h"

extern "C" {
#include <libavutil/log.h>
}

#include <sched.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>

#include "core/StickyHolder.h"
#include "core/log/TextLogger.h"

namespace {

constexpr int kLogMessageBufferSize = 3072;

std::mutex g_moduleLoggerLock;
ITextLogger* g_pModuleLogger = nullptr;  // one reference held
// Calls of FFmpegLogCallback running now; the module waits for them before
// it is unloaded, since FFmpeg's callback is process-wide.
std::atomic<int> g_iCallbacksInProgress{0};

// A reference to the module logger, or null.
ITextLogger* AcquireModuleLogger()
{
    // The reference is added under the lock; otherwise a replacement could release the last one
    // between the read and the AddRef.
    std::lock_guard<std::mutex> lock(g_moduleLoggerLock);
    if (g_pModuleLogger != nullptr)
        g_pModuleLogger->AddRef();
    return g_pModuleLogger;
}

void ReplaceModuleLogger(ITextLogger* pLogger)
{
    // Added before the old reference goes, so setting the same logger again cannot destroy it.
    if (pLogger != nullptr)
        pLogger->AddRef();
    ITextLogger* pPrevious = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_moduleLoggerLock);
        pPrevious = std::exchange(g_pModuleLogger, pLogger);
    }
    // Released outside the lock: the last release may log.
    if (pPrevious != nullptr)
        pPrevious->Release();
}

void PassToModuleLogger(int iLevel, const char* szFormat, va_list args)
{
    CStickyHolder<ITextLogger> logger(AcquireModuleLogger());
    if (!logger || szFormat == nullptr)
        return;
    const int iMapped = MapFFmpegLogLevel(iLevel);
    if (iMapped < logger->GetLogLevel())
        return;
    char text[kLogMessageBufferSize];
    // The result is the full length wanted, so a longer message is still logged, cut to 3,071
    // characters. Empty text and format errors are skipped.
    if (std::vsnprintf(text, sizeof(text), szFormat, args) > 0)
        logger->LogText(iMapped, text);
}

}  // namespace

void SetModuleLogger(ITextLogger* pLogger)
{
    ReplaceModuleLogger(pLogger);
    av_log_set_callback(FFmpegLogCallback);
}

int MapFFmpegLogLevel(int iFFmpegLevel)
{
    switch (iFFmpegLevel) {
    case AV_LOG_ERROR:
        return 3;
    case AV_LOG_WARNING:
        return 2;
    case AV_LOG_INFO:
        return 1;
    default:
        return 0;
    }
}

void FFmpegLogCallback(void* /*pContext*/, int iLevel, const char* szFormat, va_list args)
{
    g_iCallbacksInProgress.fetch_add(1, std::memory_order_acq_rel);
    PassToModuleLogger(iLevel, szFormat, args);
    g_iCallbacksInProgress.fetch_sub(1, std::memory_order_acq_rel);
}

void DetachModuleLogger()
{
    // Restored before the wait, so that new messages go elsewhere and the count can fall to zero.
    av_log_set_callback(av_log_default_callback);
    while (g_iCallbacksInProgress.load(std::memory_order_acquire) != 0)
        sched_yield();
    ReplaceModuleLogger(nullptr);
}
