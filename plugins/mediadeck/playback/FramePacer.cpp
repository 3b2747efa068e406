/*
 * Works out how long the decode loop waits before the next frame, and takes that wait. Free
 * functions turn timestamps, time spent and queued sound into milliseconds, and a separate rule
 * thins out live pictures that lag. ChooseWait and Wait share a stopwatch: Wait starts it, and the
 * next choice by frame rate stops it and corrects for what it measured. The blocking itself goes
 * through an IPacingWait held by pointer, so that object must outlive its use by the pacer.
 */
#include "plugins/mediadeck/playback/FramePacer.h"

#include <algorithm>
#include <cmath>

#include "core/EventObject.h"
#include "core/TraceScope.h"

namespace {

class CEventPacingWait final : public IPacingWait {
public:
    bool WaitForWake(CEventObject& wake, uint32_t dwMilliseconds) override { return wake.Wait(dwMilliseconds); }
};

}  // namespace

IPacingWait& GetEventPacingWait()
{
    static CEventPacingWait wait;
    return wait;
}

int32_t ComputePacketDelay(const SPacketTiming& timing)
{
    int32_t delay = 0;
    if (!timing.bLive && timing.bHasTimestamp && timing.bSharedTimeBase && timing.timestamp > timing.previous &&
        timing.timeBaseDen > 0 && timing.speed > 0.0) {
        // A step of 40 in a time base of 1/1000 gives 40 ms, or 20 ms at speed 2.
        const double value = static_cast<double>(timing.timestamp - timing.previous) * 1000.0 * timing.timeBaseNum /
                             (timing.timeBaseDen * timing.speed);
        // Far outside the range is not paced: a jump, or a broken stamp.
        if (std::isfinite(value) && value >= 1.0 && value < 1000.0)
            delay = static_cast<int32_t>(value);
    }
    if (delay >= 1 && timing.bAudioPlayer)
        delay = delay > timing.audioMillisecondsPerBuffer ? delay - timing.audioMillisecondsPerBuffer : 0;
    return delay;
}

int32_t ComputeVideoWait(int32_t delay, int64_t iterationMicroseconds, int64_t lastDrawMicroseconds)
{
    // With a delay of 40 ms, 5000 us for the iteration and 3500 us for drawing count as 8 ms,
    // which leaves 32.
    const int64_t spent = (iterationMicroseconds + lastDrawMicroseconds) / 1000;
    return delay > spent ? static_cast<int32_t>(delay - spent) : 0;
}

int32_t ComputeAudioWait(int32_t queuedMilliseconds, int32_t millisecondsPerBuffer)
{
    return queuedMilliseconds > millisecondsPerBuffer ? queuedMilliseconds - millisecondsPerBuffer : 0;
}

bool CLiveLagRule::ShouldDrop(int64_t readTimestamp, int64_t writtenTimestamp)
{
    if (readTimestamp >= writtenTimestamp || writtenTimestamp - readTimestamp <= 1000000)
        return false;
    const uint64_t lag = static_cast<uint64_t>(writtenTimestamp - readTimestamp);
    ++m_dwDropCounter;
    // A lag of 2^21 gives k = 2 and mask 3, so only each fourth counter value keeps its picture.
    // The remainder keeps the shift below the 32 bits of the type.
    const uint32_t k = static_cast<uint32_t>((lag >> 20) % 32);
    const uint32_t mask = (uint32_t{1} << k) - 1;
    return (m_dwDropCounter & mask) != 0;
}

int32_t CFramePacer::ChooseWait(int32_t requested, const SWaitChoice& choice)
{
    if (choice.bLive)
        return kLiveFrameWaitMs;
    if (!choice.bPacketHadTimestamp && choice.frameRate != 0.0 && !choice.bAudioOutputReady) {
        const double interval = 1000.0 / (choice.speed * choice.frameRate);
        // A frame rate or speed that gives no sensible interval is not paced.
        if (!std::isfinite(interval) || interval < 0.0 || interval > 60000.0)
            return requested;
        const int32_t wait = static_cast<int32_t>(interval);
        if (!m_bStopwatchRunning)
            return wait;
        m_stopwatch.Stop();
        m_bStopwatchRunning = false;
        // The stopwatch ran from the start of the previous wait.
        const int64_t elapsed = m_stopwatch.GetElapsedMicroseconds() / 1000;
        // For a 40 ms interval, 50 ms elapsed gives 30, making up the 10 ms overrun. From 80 ms on
        // the result is 0, never negative.
        return static_cast<int32_t>(2 * int64_t{wait} - std::min<int64_t>(elapsed, 2 * int64_t{wait}));
    }
    return requested;
}

bool CFramePacer::Wait(CEventObject& wake, int32_t milliseconds)
{
    CTraceScope trace("MDK::WBNF");
    // Leaves the stopwatch untouched. After a frame-rate choice of 0 it is stopped, so the next
    // such choice returns the plain interval.
    if (milliseconds < 1)
        return true;
    m_stopwatch.Start();
    m_bStopwatchRunning = true;
    return !m_pWait->WaitForWake(wake, static_cast<uint32_t>(milliseconds));
}
