#include "core/text/ThreadSleep.h"

#include "core/TraceScope.h"
#include "platform/PlatformSystemInfo.h"

void SleepMilliseconds(uint32_t dwMilliseconds)
{
    CTraceScope scope("SlMS");
    const int32_t iSleepTimeMS = static_cast<int32_t>(dwMilliseconds);
    STraceVariable sleepTime;
    InitTraceVariable(&sleepTime, "iSleepTimeMS", &iSleepTimeMS, TraceInt32);
    AddTraceVariable(&scope, &sleepTime);
    PlatformSleepMilliseconds(dwMilliseconds);
}

void SleepMicroseconds(int64_t microseconds)
{
    const int64_t milliseconds = microseconds > 0 ? microseconds / 1000 : 0;
    SleepMilliseconds(milliseconds < 0xFFFFFFFFLL ? static_cast<uint32_t>(milliseconds) : 0xFFFFFFFEu);
}

bool YieldThread(const char*)
{
    PlatformYieldThread();
    return true;
}
