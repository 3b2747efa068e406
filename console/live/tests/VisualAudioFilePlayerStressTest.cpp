// The audio file player's four threads under churn: loads, resets, resizes,
// zooms, seeks and the buttons while decodes, builds and playback run, and
// the window destroyed in the middle of each.
#include <gtest/gtest.h>

#include <cstdio>

#include "console/live/VisualAudioFilePlayerWindow.h"
#include "console/live/audio/tests/LiveAudioTestSupport.h"
#include "console/live/tests/VisualAudioTestSupport.h"
#include "platform/ui/UiTestInput.h"

namespace visual_audio_stress_test {

using namespace visual_audio_test;
using Window = CVisualAudioFilePlayerWindow;

// Gives each test one recording that has to be decoded and one WAV file that is ready to play. A
// test must copy the factory's pAlive before it ends: TearDown destroys the harness first and then
// waits on that counter, which the shared pointer keeps alive.
class VisualAudioFilePlayerStress : public ::testing::Test {
protected:
    void SetUp() override
    {
        AudioSetVirtualSink({SVirtualAudioSink::EKind::Discard, "", nullptr});
        harness = std::make_unique<CPlayerHarness>();
        harness->owner.iAudioOutputDevice = static_cast<int>(LiveVirtualOutput());
        // Slows the decoder down, so that later actions arrive while it is still running.
        harness->factory.iDelayMicroseconds = 300;
        folder = harness->DayFolder();
        ASSERT_TRUE(WriteBytes(folder + L"dec.AAC", PatternPcm(4096 * 60)));
        // 80,000 bytes are five seconds of mono 16-bit sound at 8 kHz.
        ASSERT_TRUE(WriteBytes(folder + L"play.WAV", WaveFile(1, 2, 8000, PatternPcm(8000 * 2 * 5))));
    }
    void TearDown() override
    {
        harness.reset();
        // Every decoder has ended with its stream.
        EXPECT_TRUE(PumpUntil([&] { return pAlive->load() == 0; }));
    }
    static void Click(HWND hWnd, int iColumn)
    {
        const LPARAM at = MAKELPARAM(101 + iColumn, 200);
        SendMessage(hWnd, WM_LBUTTONDOWN, 0x0001, at);
        SendMessage(hWnd, WM_LBUTTONUP, 0, at);
    }

    SAudioVirtualChoiceGuard guard;
    std::unique_ptr<CPlayerHarness> harness;
    std::shared_ptr<std::atomic<int>> pAlive;
    std::wstring folder;
};

TEST_F(VisualAudioFilePlayerStress, FiveHundredRoundsOfLoadsAndViewChangesThenDestructionMidDecodeAndMidPlayback)
{
    pAlive = harness->factory.pAlive;
    for (int round = 0; round < 500; ++round) {
        const HWND hWnd = harness->hWnd;
        // With the WAV file gone the next load has to decode again instead of reusing the last
        // result.
        if (round % 3 == 0)
            std::remove(Narrow(folder + L"dec.WAV").c_str());
        SVisualAudioRecording recording = harness->Recording(round % 3 == 0 ? L"dec" : L"play");
        recording.bAutoPlay = round % 2 == 0;
        harness->Load(recording);
        PumpFor(round % 5);
        // Recordings change with a period of three and actions with a period of four, so within
        // twelve rounds each action meets both the decode and the ready file.
        switch (round % 4) {
        case 0:
            MoveWindow(hWnd, 0, 0, 600 + round % 200, 300 + round % 100, true);
            break;
        case 1:
            UiTestWheel(hWnd, POINT{101 + round % 300, 200}, round % 2 == 0 ? 1 : -1);
            break;
        case 2:
            Click(hWnd, round % 400);
            break;
        default:
            harness->Click(Window::kPlayButtonID);
            // Only rounds 3, 7, 11 and so on get here, so the remainder by 8 is 3 or 7 and the two
            // buttons take turns.
            harness->Click(round % 8 == 3 ? Window::kPauseButtonID : Window::kStopButtonID);
            break;
        }
        SendMessage(hWnd, WM_HSCROLL, MAKEWPARAM(SB_THUMBPOSITION, static_cast<uint32_t>(round % 1000)), 0);
        PumpFor(round % 3);
        // Every fiftieth round asks for a stop, and the loads that follow must still work, except
        // after the last.
        if (round % 50 == 49)
            harness->pWindow->RequestStop();
    }
    const Window::SState last = harness->State();
    EXPECT_GE(last.iJob, 500);

    // Destroyed while a decode runs.
    std::remove(Narrow(folder + L"dec.WAV").c_str());
    harness->Load(harness->Recording(L"dec"));
    ASSERT_TRUE(PumpUntil([&] { return harness->State().iStage == Window::kStageUncompressing; }));
    harness->pWindow.reset();
    // The decoders have to be gone before the partial file is looked for, as it may exist until
    // then.
    EXPECT_TRUE(PumpUntil([&] { return pAlive->load() == 0; }));
    EXPECT_FALSE(Exists(folder + L"dec.WAV.part"));

    // Destroyed while playing.
    harness->pWindow = std::make_unique<CVisualAudioFilePlayerWindow>();
    harness->pWindow->SetOwner(&harness->owner, &harness->events);
    harness->hWnd = harness->pWindow->Create(harness->hParent, RECT{0, 0, 720, 400});
    SVisualAudioRecording recording = harness->Recording(L"play");
    recording.bAutoPlay = true;
    harness->Load(recording);
    ASSERT_TRUE(PumpUntil([&] { return harness->State().bPlaybackThread; }));
    PumpFor(50);
    harness->pWindow.reset();
    // Nothing is pumped before this count, so the destructor itself must have ended the playback
    // thread. The name has fifteen characters, the most that Linux keeps of a thread's name.
    EXPECT_EQ(LiveThreadsNamed("visual audio pl"), 0);
}

}  // namespace visual_audio_stress_test
