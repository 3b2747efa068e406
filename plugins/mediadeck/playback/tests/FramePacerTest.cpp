/*
 * Checks the delay arithmetic, the dropping of late live pictures and the pacer's choice and
 * execution of waits. Most pacer checks run on a stepping clock that the recording wait moves
 * forward, so the expected times are exact and no real time passes. The last test uses the pacer's
 * own wait with a real event.
 */
#include "plugins/mediadeck/playback/FramePacer.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/EventObject.h"
#include "testing/SteppingRawClock.h"

namespace {

// Records the waits and lets their time pass on the stepping clock.
class CRecordingWait final : public IPacingWait {
public:
    // Without a clock the waits are only recorded and no time passes.
    explicit CRecordingWait(CSteppingRawClock* pClock = nullptr) : m_pClock(pClock) {}
    bool WaitForWake(CEventObject& wake, uint32_t dwMilliseconds) override
    {
        waits.push_back(dwMilliseconds);
        // The clock steps in microseconds, so the milliseconds are multiplied by 1000, in 64 bits
        // to avoid overflow.
        if (m_pClock != nullptr)
            m_pClock->Advance(int64_t{dwMilliseconds} * 1000);
        // A wait of zero only asks whether the event is set, so the test never blocks here.
        return wake.Wait(0);
    }
    std::vector<uint32_t> waits;

private:
    CSteppingRawClock* m_pClock;
};

// A time base of 1/1000 makes one timestamp unit a millisecond. The cases below change single
// fields of this plain, valid timing.
SPacketTiming Timing(int64_t previous, int64_t timestamp, double speed = 1.0)
{
    SPacketTiming timing;
    timing.bHasTimestamp = true;
    timing.bSharedTimeBase = true;
    timing.previous = previous;
    timing.timestamp = timestamp;
    timing.timeBaseNum = 1;
    timing.timeBaseDen = 1000;
    timing.speed = speed;
    return timing;
}

}  // namespace

TEST(MediaDeckPacing, TimestampDelaysFollowSpeedJumpsTimeBasesAndTheAudioBuffer)
{
    struct SCase {
        const char* what;
        SPacketTiming timing;
        int32_t expected;
    };
    SPacketTiming differentBases = Timing(0, 40);
    differentBases.bSharedTimeBase = false;
    SPacketTiming live = Timing(0, 40);
    live.bLive = true;
    SPacketTiming noStamp = Timing(0, 40);
    noStamp.bHasTimestamp = false;
    SPacketTiming audio = Timing(0, 100);
    audio.bAudioPlayer = true;
    audio.audioMillisecondsPerBuffer = 128;
    SPacketTiming audioShort = Timing(0, 200);
    audioShort.bAudioPlayer = true;
    audioShort.audioMillisecondsPerBuffer = 128;
    // 3600 units of 1/90000 second are 40 ms.
    SPacketTiming tick90k = Timing(0, 3600);
    tick90k.timeBaseDen = 90000;
    // With an audio player one buffer's length comes off the delay: 200 - 128 leaves 72, and 100 -
    // 128 stops at 0 instead of going negative.
    const SCase cases[] = {
        {"40 ms at speed 1", Timing(1000, 1040), 40},
        {"40 ms at speed 2", Timing(1000, 1040, 2.0), 20},
        {"a jump of a second", Timing(1000, 2000), 0},
        {"a jump back", Timing(2000, 1000), 0},
        {"the same stamp", Timing(1000, 1000), 0},
        {"time bases that differ", differentBases, 0},
        {"live mode", live, 0},
        {"no timestamp", noStamp, 0},
        {"100 ms under 128 ms audio buffers", audio, 0},
        {"200 ms under 128 ms audio buffers", audioShort, 72},
        {"a 90 kHz time base", tick90k, 40},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(ComputePacketDelay(c.timing), c.expected) << c.what;
    EXPECT_EQ(ComputeVideoWait(40, 3000, 2500), 35);
    EXPECT_EQ(ComputeVideoWait(40, 30000, 12000), 0);
    EXPECT_EQ(ComputeAudioWait(300, 128), 172);
    EXPECT_EQ(ComputeAudioWait(100, 128), 0);
}

// Live mode, the picture being decoded 3,000,000 units behind the newest
// written block: one picture in four is drawn. Below a second behind, all.
TEST(MediaDeckPacing, LiveLagDrawsOnePictureInFourAtThreeMillionUnitsBehind)
{
    // Each distance gets a rule of its own, so nothing counted for one carries over into the next.
    CLiveLagRule rule;
    int drawn = 0;
    for (int i = 0; i < 16; ++i)
        drawn += !rule.ShouldDrop(1000000, 4000000);
    EXPECT_EQ(drawn, 4);
    CLiveLagRule close;
    drawn = 0;
    for (int i = 0; i < 16; ++i)
        drawn += !close.ShouldDrop(1000000, 2000000);
    EXPECT_EQ(drawn, 16);
    CLiveLagRule half;
    drawn = 0;
    // At 2^20 = 1048576 units behind, every second picture is drawn, although 1000000 behind still
    // drops none.
    for (int i = 0; i < 16; ++i)
        drawn += !half.ShouldDrop(0, int64_t{1} << 20);
    EXPECT_EQ(drawn, 8);
}

TEST(MediaDeckPacing, FrameRateWaitsTakeOffTheTimeSpentAndLiveWaitsTwentyMilliseconds)
{
    CSteppingRawClock clock;
    CRecordingWait recorder(&clock);
    CFramePacer pacer(recorder);
    CEventObject wake;
    SWaitChoice choice;
    choice.frameRate = 25.0;
    // 25 fps without timestamps: 40, then 80 minus the time since the
    // previous wait began (its 40 ms and 5 ms of decoding).
    const int32_t first = pacer.ChooseWait(10, choice);
    // 1000 / 25 gives 40; the requested 10 is not used, because the packet had no timestamp and no
    // audio output is ready.
    EXPECT_EQ(first, 40);
    EXPECT_TRUE(pacer.Wait(wake, first));
    clock.Advance(5000);
    const int32_t second = pacer.ChooseWait(10, choice);
    EXPECT_EQ(second, 35);
    EXPECT_TRUE(pacer.Wait(wake, second));
    EXPECT_EQ(recorder.waits, (std::vector<uint32_t>{40, 35}));
    // Timestamps, or an audio output, hand the requested wait through.
    SWaitChoice stamped = choice;
    stamped.bPacketHadTimestamp = true;
    EXPECT_EQ(pacer.ChooseWait(17, stamped), 17);
    SWaitChoice audio = choice;
    audio.bAudioOutputReady = true;
    EXPECT_EQ(pacer.ChooseWait(17, audio), 17);
    SWaitChoice fast = choice;
    // Double speed halves the 40 ms. The new pacer has no earlier wait whose time could be taken
    // off.
    fast.speed = 2.0;
    EXPECT_EQ(CFramePacer(recorder).ChooseWait(10, fast), 20);
    SWaitChoice live;
    live.bLive = true;
    EXPECT_EQ(pacer.ChooseWait(0, live), 20);
    // No wait below a millisecond; a set wake event ends the wait.
    recorder.waits.clear();
    EXPECT_TRUE(pacer.Wait(wake, 0));
    EXPECT_TRUE(recorder.waits.empty());
    wake.Set();
    // The wait is still handed on and recorded; false tells that the event, not the time, ended
    // it.
    EXPECT_FALSE(pacer.Wait(wake, 40));
    EXPECT_EQ(recorder.waits, (std::vector<uint32_t>{40}));
}

TEST(MediaDeckPacing, TheRealWaitEndsAtOnceWhenTheEventIsSet)
{
    CEventObject wake;
    wake.Set();
    CFramePacer pacer;
    EXPECT_FALSE(pacer.Wait(wake, 5000));
    // The event stays set until it is reset; without this the next wait would also return false.
    wake.Reset();
    EXPECT_TRUE(pacer.Wait(wake, 1));
}
