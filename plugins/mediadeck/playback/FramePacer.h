#pragma once
// The pacing arithmetic of the decode loop: the delay a packet's timestamp
// asks for, the live mode's dropping of pictures when the player falls
// behind the writer, and the wait before the next frame by timestamps, by
// frame rate, by the audio output's fill or by the live mode's fixed step.
#include <cstdint>

#include "core/Stopwatch.h"
#include "plugins/mediadeck/playback/IPacingWait.h"

class CEventObject;

// The live mode's wait per picture, in milliseconds.
constexpr int32_t kLiveFrameWaitMs = 20;

struct SPacketTiming {
    bool bLive = false;
    bool bHasTimestamp = false;
    bool bSharedTimeBase = false;
    int64_t timestamp = 0;
    int64_t previous = 0;
    int32_t timeBaseNum = 0;
    int32_t timeBaseDen = 0;
    double speed = 1.0;
    // 0 without an audio player.
    int32_t audioMillisecondsPerBuffer = 0;
    bool bAudioPlayer = false;
};

// Milliseconds until the packet is due after the previous one: 0 outside 1
// to 999 ms, and lowered by one audio buffer when there is an audio player.
int32_t ComputePacketDelay(const SPacketTiming& timing);
// What is left of the delay after the time the iteration and the last
// drawing took.
int32_t ComputeVideoWait(int32_t delay, int64_t iterationMicroseconds, int64_t lastDrawMicroseconds);
// Keeps about one buffer of sound queued ahead.
int32_t ComputeAudioWait(int32_t queuedMilliseconds, int32_t millisecondsPerBuffer);

// Live mode: how far the picture being decoded lags the newest written
// block decides how many pictures are shown (every one below 2^20 units,
// every second from 2^20, every fourth from 2^21, ...).
class CLiveLagRule {
public:
    // True when the picture is dropped.
    bool ShouldDrop(int64_t readTimestamp, int64_t writtenTimestamp);

private:
    uint32_t m_dwDropCounter = 0;
};

struct SWaitChoice {
    bool bLive = false;
    bool bPacketHadTimestamp = false;
    double frameRate = 0.0;
    double speed = 1.0;
    bool bAudioOutputReady = false;
};

class CFramePacer {
public:
    explicit CFramePacer(IPacingWait& wait = GetEventPacingWait()) : m_pWait(&wait) {}

    void SetWait(IPacingWait& wait) { m_pWait = &wait; }

    // The wait before the next frame: the fixed live step, the frame
    // interval (less the time since the previous wait began), or the
    // requested value.
    int32_t ChooseWait(int32_t requested, const SWaitChoice& choice);
    // Waits that long on the event; true when the time ran out (or there
    // was nothing to wait), false when the event was set.
    bool Wait(CEventObject& wake, int32_t milliseconds);

private:
    IPacingWait* m_pWait;
    CStopwatch m_stopwatch;
    bool m_bStopwatchRunning = false;
};
