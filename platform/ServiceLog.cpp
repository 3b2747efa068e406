/*
 * Keeps one sink and its context under a lock and hands log lines to it, or to stderr without one.
 */
#include "platform/ServiceLog.h"

#include <cstdio>
#include <mutex>

namespace {

std::mutex g_sinkLock;
PlatformServiceLogSink g_sink = nullptr;
void* g_pSinkContext = nullptr;

}  // namespace

void PlatformSetServiceLogSink(PlatformServiceLogSink sink, void* pContext)
{
    std::lock_guard<std::mutex> guard(g_sinkLock);
    g_sink = sink;
    g_pSinkContext = pContext;
}

void PlatformServiceLog(int iLevel, const std::string& line)
{
    // Held through the sink's call, so calls never overlap; the sink must not log through here
    // itself.
    std::lock_guard<std::mutex> guard(g_sinkLock);
    if (g_sink != nullptr)
        g_sink(g_pSinkContext, iLevel, line);
    else
        std::fprintf(stderr, "%s\n", line.c_str());
}
