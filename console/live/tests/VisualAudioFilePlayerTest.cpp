/*
 * Drives the player window through its messages and buttons and checks the files, states and sound
 * that come out. A load turns a compressed file into a WAV file by way of a ".part" file, or takes
 * a WAV file already there; the amplitudes are built from it, and playback and export read its
 * data. Much of this happens on other threads, so the tests pump messages until a condition holds
 * and then look at a snapshot from State(). The view and playback fixtures load a ready WAV file
 * first, since zooming, scrolling, seeking and playing need one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include "console/live/VisualAudioFilePlayerWindow.h"
#include "console/live/audio/tests/LiveAudioTestSupport.h"
#include "console/live/tests/VisualAudioTestSupport.h"
#include "core/text/WaveHeader.h"
#include "platform/ui/UiTestInput.h"
#include "platform/ui/Window.h"
#include "testing/SteppingRawClock.h"

namespace visual_audio_player_test {

using namespace visual_audio_test;
using Window = CVisualAudioFilePlayerWindow;

// A compressed file beside nothing: the pass-through decoder makes its
// bytes the WAV's data.
TEST(VisualAudioFileLoading, DecodesOnceBesideTheFileAndReusesTheWaveFile)
{
    CPlayerHarness harness;
    const std::wstring folder = harness.DayFolder();
    // 32,000 bytes of mono 16-bit sound are 16,000 frames, two seconds at 8 kHz, which the checks
    // below rely on.
    const std::vector<uint8_t> pcm = PatternPcm(32000);
    ASSERT_TRUE(WriteBytes(folder + L"rec.AAC", pcm));
    harness.Load(harness.Recording());
    ASSERT_TRUE(harness.WaitReady()) << "stage " << harness.State().iStage;

    EXPECT_EQ(harness.factory.iCreated.load(), 1);
    // The decoder is asked for by the lower-case name, although the file's extension has to be in
    // upper case.
    EXPECT_EQ(harness.factory.lastFormat, "aac");
    EXPECT_EQ(ReadBytes(folder + L"rec.WAV"), WaveFile(1, 2, 8000, pcm));
    EXPECT_FALSE(Exists(folder + L"rec.WAV.part"));
    const Window::SState state = harness.State();
    EXPECT_EQ(state.compressedPath, folder + L"rec.AAC");
    EXPECT_EQ(state.totalFrames, 16000);
    EXPECT_EQ(state.sampleRate, 8000u);
    EXPECT_DOUBLE_EQ(state.duration, 2.0);
    EXPECT_EQ(state.iPlayState, Window::kPlayStopped);
    EXPECT_TRUE(IsWindowEnabled(harness.Button(Window::kPlayButtonID)));
    // At position 0 the status shows the recording's own starting time, not an offset into it.
    EXPECT_EQ(GetDlgItemText(harness.hWnd, Window::kStatusID), L"10:15:00");
    // The buttons carry their bitmaps from the program's resources.
    for (const int iID : {Window::kPlayButtonID, Window::kPauseButtonID, Window::kStopButtonID})
        EXPECT_NE(SendMessage(harness.Button(iID), BM_GETIMAGE, IMAGE_BITMAP, 0), 0) << iID;

    // The second load finds the WAV file and builds at once.
    harness.Load(harness.Recording());
    ASSERT_TRUE(harness.WaitReady()) << "stage " << harness.State().iStage;
    EXPECT_EQ(harness.factory.iCreated.load(), 1);
    EXPECT_EQ(harness.State().totalFrames, 16000);
}

TEST(VisualAudioFileLoading, OnlyAnUpperCaseAacExtensionIsTaken)
{
    CPlayerHarness harness;
    CAudioFileResponder responder;
    const std::wstring folder = harness.DayFolder();
    ASSERT_TRUE(WriteBytes(folder + L"rec.aac", PatternPcm(3200)));
    harness.Load(harness.Recording(L"rec", L".aac"));
    // The stage does not move on after the refusal, so the message box is the only sign to wait
    // for.
    ASSERT_TRUE(PumpUntil([&] { return !responder.boxes.empty(); }));
    PumpFor(100);
    EXPECT_EQ(responder.boxes, std::vector<std::wstring>{L"Audio file ready: Invalid file format"});
    EXPECT_EQ(harness.State().iStage, Window::kStageCheckingCompressed);
    EXPECT_EQ(harness.factory.iCreated.load(), 0);
    // File names are case-sensitive here, so both spellings of a WAV file have to be ruled out.
    EXPECT_FALSE(Exists(folder + L"rec.WAV"));
    EXPECT_FALSE(Exists(folder + L"rec.wav"));
}

TEST(VisualAudioFileLoading, FileFailuresEndWithTheirStage)
{
    {
        CPlayerHarness harness;
        harness.DayFolder();
        harness.Load(harness.Recording(L"missing"));
        ASSERT_TRUE(harness.WaitForStage(Window::kStageOpenFailure));
        // The stage may change before the text reaches the status control, so the text gets a wait
        // of its own.
        EXPECT_TRUE(PumpUntil([&] { return GetDlgItemText(harness.hWnd, Window::kStatusID) == L"File open failure"; }));
    }
    {
        // The WAV name is taken by a folder: the rename fails and the
        // decoded data stays in the ".part" file.
        CPlayerHarness harness;
        const std::wstring folder = harness.DayFolder();
        ASSERT_TRUE(WriteBytes(folder + L"rec.AAC", PatternPcm(3200)));
        // mkdir needs the native path, so the day folder is spelled out here and must stay the
        // same as the one DayFolder gives.
        ASSERT_EQ(mkdir((harness.scratch.Native() + "/store/2020/01 January/01/rec.WAV").c_str(), 0700), 0);
        // With a file inside, the folder can neither be replaced by the rename nor be removed as
        // an empty one.
        ASSERT_TRUE(WriteBytes(folder + L"rec.WAV/inside", {1}));
        harness.Load(harness.Recording());
        ASSERT_TRUE(harness.WaitForStage(Window::kStageRenameFailure));
        EXPECT_EQ(ReadBytes(folder + L"rec.WAV.part"), WaveFile(1, 2, 8000, PatternPcm(3200)));
    }
    {
        // No decoder: the stage stays and nothing is left behind.
        CPlayerHarness harness;
        harness.factory.bNone = true;
        const std::wstring folder = harness.DayFolder();
        ASSERT_TRUE(WriteBytes(folder + L"rec.AAC", PatternPcm(3200)));
        harness.Load(harness.Recording());
        // The factory counts the request even when it hands out nothing. As the stage does not
        // change on this failure, the count is what shows that the attempt was made.
        ASSERT_TRUE(PumpUntil([&] { return harness.factory.iCreated.load() == 1; }));
        PumpFor(200);
        EXPECT_EQ(harness.State().iStage, Window::kStageUncompressing);
        EXPECT_FALSE(Exists(folder + L"rec.WAV.part"));
    }
}

// One WAV header that has to be refused. szName becomes part of the test's name, so it may hold
// only letters and digits.
struct SHeaderCase {
    const char* szName;
    int iChannels;
    int iBytesPerSample;
    uint32_t rate;
    size_t dataBytes;
};

class VisualAudioFileHeaders : public ::testing::TestWithParam<SHeaderCase> {};

// A reused WAV file that the view cannot divide by: a header error.
TEST_P(VisualAudioFileHeaders, GiveTheHeaderError)
{
    const SHeaderCase& header = GetParam();
    CPlayerHarness harness;
    const std::wstring folder = harness.DayFolder();
    ASSERT_TRUE(WriteBytes(folder + L"rec.WAV", WaveFile(header.iChannels, header.iBytesPerSample, header.rate,
                                                         PatternPcm(header.dataBytes))));
    harness.Load(harness.Recording());
    ASSERT_TRUE(harness.WaitForStage(Window::kStageHeaderError));
    EXPECT_TRUE(PumpUntil([&] { return GetDlgItemText(harness.hWnd, Window::kStatusID) == L"File header error"; }));
    // Neither a decode nor an enabled Play button may follow: a bad WAV file is reported and not
    // replaced.
    EXPECT_EQ(harness.factory.iCreated.load(), 0);
    EXPECT_FALSE(IsWindowEnabled(harness.Button(Window::kPlayButtonID)));
}

// Each case leaves the view without something it needs. Stereo with two bytes per sample makes
// frames of four bytes, so two bytes of data hold no whole frame; a rate of zero gives no
// duration; no data gives no frames; and one byte per sample is not the 16-bit format.
INSTANTIATE_TEST_SUITE_P(Table, VisualAudioFileHeaders,
                         ::testing::Values(SHeaderCase{"EightBit", 1, 1, 8000, 8000},
                                           SHeaderCase{"StereoOfTwoBytes", 2, 2, 8000, 2},
                                           SHeaderCase{"RateZero", 1, 2, 0, 16000},
                                           SHeaderCase{"NoData", 1, 2, 8000, 0}),
                         [](const auto& info) { return std::string(info.param.szName); });

TEST(VisualAudioFileLoading, RemoteFilesGoThroughTheDownloadAndOldCompletionsAreDropped)
{
    CPlayerHarness harness;
    // Holds everything one download request was given, so that the test can complete the requests
    // later and in an order of its choosing.
    struct SAsked {
        SRecordingDownload download;
        RecordingDownloadCallback pCallback;
        void* pContext;
        int iTag;
    };
    std::vector<SAsked> asked;
    bool bStarts = false;
    // Stands in for the owner's download: it notes the request and answers whether a download
    // began. The first answer is false, which must end in the failure stage.
    harness.owner.onDownloadRecording = [&](const SRecordingDownload& download, HWND, RecordingDownloadCallback pCallback,
                                            void* pContext, int iTag) {
        asked.push_back({download, pCallback, pContext, iTag});
        return bStarts;
    };
    SVisualAudioRecording recording = harness.Recording();
    // The device and host type make the recording a remote one; without them the other tests'
    // loads look in the local store.
    recording.iStorageDeviceID = 5;
    recording.iStorageHostType = 1;
    harness.Load(recording);
    ASSERT_TRUE(harness.WaitForStage(Window::kStageDownloadFailure));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].download.iDeviceID, 5);
    EXPECT_EQ(asked[0].download.iHostType, 1);
    EXPECT_EQ(asked[0].download.directory, L"2020/01 January/01");
    EXPECT_EQ(asked[0].download.name, L"rec");
    EXPECT_EQ(asked[0].download.startingTime, L"2020/01/01 10:15:00");

    bStarts = true;
    harness.Load(recording);
    ASSERT_TRUE(harness.WaitForStage(Window::kStageDownloading));
    // Loading again while a download is pending leaves two requests open: asked[1] belongs to the
    // older load and asked[2] to the current one.
    harness.Load(recording);
    ASSERT_TRUE(harness.WaitForStage(Window::kStageDownloading));
    ASSERT_EQ(asked.size(), 3u);
    const std::wstring folder = harness.DayFolder();
    ASSERT_TRUE(WriteBytes(folder + L"rec.AAC", PatternPcm(3200)));
    // The older load's completion changes nothing.
    asked[1].pCallback(folder + L"rec.AAC", asked[1].pContext, asked[1].iTag);
    PumpFor(200);
    EXPECT_EQ(harness.State().iStage, Window::kStageDownloading);
    EXPECT_EQ(harness.factory.iCreated.load(), 0);
    // The newest request's context and tag fit the current load, so this time the path is accepted
    // and decoding begins.
    asked[2].pCallback(folder + L"rec.AAC", asked[2].pContext, asked[2].iTag);
    ASSERT_TRUE(harness.WaitReady()) << "stage " << harness.State().iStage;
    EXPECT_EQ(harness.State().compressedPath, folder + L"rec.AAC");

    // A completion after the window is gone finds nothing to call.
    const SAsked last = asked[2];
    harness.pWindow.reset();
    last.pCallback(folder + L"rec.AAC", last.pContext, last.iTag);
}

TEST(VisualAudioFileLoading, ResetDuringTheDecodeLeavesNoFile)
{
    CPlayerHarness harness;
    // The delay, together with about 1.6 MB of data, keeps the decoder busy long enough for the
    // reset to fall into the middle.
    harness.factory.iDelayMicroseconds = 2000;
    const std::wstring folder = harness.DayFolder();
    ASSERT_TRUE(WriteBytes(folder + L"rec.AAC", PatternPcm(4096 * 400)));
    harness.Load(harness.Recording());
    ASSERT_TRUE(PumpUntil([&] {
        // Both conditions are read from one snapshot, so they hold at the same moment.
        const Window::SState state = harness.State();
        return state.iStage == Window::kStageUncompressing && state.iProgress > 0;
    }));
    harness.pWindow->Reset();
    // The decoder must have ended before the files are checked; the short pumping after it leaves
    // time for the partial file to be removed.
    ASSERT_TRUE(PumpUntil([&] { return harness.factory.pAlive->load() == 0; }));
    PumpFor(100);
    EXPECT_FALSE(Exists(folder + L"rec.WAV"));
    EXPECT_FALSE(Exists(folder + L"rec.WAV.part"));
    EXPECT_EQ(harness.State().iStage, Window::kStageInitializing);
}

// 60 s at 8 kHz in a window whose available width is 600 pixels.
class VisualAudioFileView : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = harness.DayFolder();
        // 960,000 bytes are 480,000 frames of two bytes.
        pcm = PatternPcm(960000);
        ASSERT_TRUE(WriteBytes(folder + L"rec.WAV", WaveFile(1, 2, 8000, pcm)));
        harness.Load(harness.Recording());
        // A fatal failure here keeps the test body from running, so the tests may take a ready
        // view for granted.
        ASSERT_TRUE(harness.WaitReady()) << "stage " << harness.State().iStage;
    }
    // A point in the middle row of the waveform box at a column.
    static POINT AtColumn(int iColumn) { return POINT{101 + iColumn, 200}; }
    // Returns once the new view has been built, so a state read afterwards is the zoomed one. A
    // notch that changes nothing starts no build and would fail here. The assertion leaves only
    // this helper, not the calling test.
    void Wheel(int iColumn, int iNotches)
    {
        ASSERT_TRUE(harness.Rebuilt([&] { UiTestWheel(harness.hWnd, AtColumn(iColumn), iNotches); }));
    }

    CPlayerHarness harness;
    std::wstring folder;
    std::vector<uint8_t> pcm;
};

TEST_F(VisualAudioFileView, ZoomKeepsTheFrameUnderTheMouseAndStopsAtOneFramePerColumn)
{
    Window::SState state = harness.State();
    EXPECT_EQ(state.totalFrames, 480000);
    // 480,000 frames over 600 columns are 800 frames each at zoom 1.
    EXPECT_EQ(state.samplesPerColumn, 800);
    EXPECT_EQ(state.iColumns, 600);
    EXPECT_EQ(state.amplitudes.size(), 600u);

    Wheel(300, 1);
    state = harness.State();
    EXPECT_EQ(state.iZoom, 10);
    EXPECT_EQ(state.samplesPerColumn, 80);
    EXPECT_EQ(state.iColumns, 600);
    // The frame under column 300 was 300 * 800 = 240,000. At 80 frames per column the offset has
    // to be 216,000 for that frame to stay where it was.
    EXPECT_EQ(300 * state.samplesPerColumn + state.viewOffset, 300 * 800);

    // Two more notches of ten would lead to zoom 1,000, which is more than the data allows, so the
    // last one stops at 800.
    Wheel(300, 1);
    Wheel(300, 1);
    state = harness.State();
    EXPECT_EQ(state.iZoom, 800);  // 480,000 / 600: one frame per column
    EXPECT_EQ(state.samplesPerColumn, 1);
    const int iJob = state.iJob;
    // Sent directly and not through Wheel, because at the limit there is no build to wait for; the
    // unchanged job number proves it.
    ASSERT_TRUE(UiTestWheel(harness.hWnd, AtColumn(300), 1));
    PumpFor(100);
    EXPECT_EQ(harness.State().iJob, iJob);

    Wheel(300, -1);
    // Zooming out divides the capped 800 by ten, so the way back passes through 80 and not through
    // the 100 of the way in.
    EXPECT_EQ(harness.State().iZoom, 80);
}

TEST_F(VisualAudioFileView, TheScrollBarMovesWithinTheRange)
{
    // With the mouse over column 0, frame 0 is the one held in place, so the offset stays 0.
    Wheel(0, 1);  // zoom 10: 48,000 frames shown of 480,000
    ASSERT_EQ(harness.State().viewOffset, 0);
    const HWND hScroll = GetDlgItem(harness.hWnd, Window::kScrollBarID);
    // Sends one scroll message and returns the offset that results. When no rebuild comes within
    // the limit, the offset must be the one from before, so the same helper also serves for moves
    // at either end.
    auto scroll = [&](UINT uCode, int iThumb) {
        const int64_t before = harness.State().viewOffset;
        auto send = [&] {
            SendMessage(harness.hWnd, WM_HSCROLL, MAKEWPARAM(uCode, static_cast<uint32_t>(iThumb)), reinterpret_cast<LPARAM>(hScroll));
        };
        // An offset that does not move starts no build.
        if (!harness.Rebuilt(send, 1000)) {
            EXPECT_EQ(harness.State().viewOffset, before);
        }
        return harness.State().viewOffset;
    };
    // The thumb runs from 0 to 1,000 over the frames that are out of view: 480,000 - 48,000 =
    // 432,000, of which 500 stands for half, 216,000.
    EXPECT_EQ(scroll(SB_THUMBPOSITION, 500), 216000);
    EXPECT_EQ(GetScrollPos(hScroll, SB_CTL), 500);
    // A step to the right moves by a whole view of 48,000 frames, from 216,000 to 264,000.
    EXPECT_EQ(scroll(SB_LINERIGHT, 0), 264000);
    EXPECT_EQ(scroll(SB_THUMBPOSITION, 1000), 432000);
    // 432,000 is the last offset that still fills the view, so a further step to the right is held
    // there.
    EXPECT_EQ(scroll(SB_LINERIGHT, 0), 432000);
    EXPECT_EQ(scroll(SB_THUMBPOSITION, 0), 0);
    EXPECT_EQ(scroll(SB_LINELEFT, 0), 0);
    // The amplitudes follow the view: a silent stretch reads low.
    EXPECT_EQ(harness.State().amplitudes.size(), 600u);
}

TEST_F(VisualAudioFileView, ANarrowWindowBuildsNothingAndResizingRebuilds)
{
    // The box is 120 pixels narrower than the window, so a width of 100 leaves no room for
    // columns. The build still completes, with empty results.
    ASSERT_TRUE(harness.Rebuilt([&] { MoveWindow(harness.hWnd, 0, 0, 100, 400, true); }));
    Window::SState state = harness.State();
    EXPECT_EQ(state.iColumns, 0);
    EXPECT_TRUE(state.amplitudes.empty());
    EXPECT_TRUE(state.ticks.empty());
    ASSERT_TRUE(harness.Rebuilt([&] { MoveWindow(harness.hWnd, 0, 0, 720, 400, true); }));
    EXPECT_EQ(harness.State().iColumns, 600);
}

// Playback on the virtual device, its clock driven by the test.
class VisualAudioFilePlayback : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The sink is set before anything is played, so the virtual device writes into memory that
        // the test can compare.
        AudioSetVirtualSink({SVirtualAudioSink::EKind::Memory, "", pSink});
        harness.owner.iAudioOutputDevice = static_cast<int>(LiveVirtualOutput());
        const std::wstring folder = harness.DayFolder();
        pcm = PatternPcm(32000);  // 2 s
        ASSERT_TRUE(WriteBytes(folder + L"rec.WAV", WaveFile(1, 2, 8000, pcm)));
        harness.Load(harness.Recording());
        ASSERT_TRUE(harness.WaitReady()) << "stage " << harness.State().iStage;
    }
    // Moves the device's clock until the condition holds.
    bool PlayUntil(const std::function<bool()>& done, int iLimitMs = 60000)
    {
        // The limit is measured in real time, because the device's own clock stands still unless
        // the loop below moves it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(iLimitMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            // Each round moves the device a little and then pumps, so that the window can handle
            // what the playback thread reports before the condition is tested again.
            clock.Advance(5);
            PumpFor(2);
        }
        return true;
    }
    std::vector<uint8_t> PlayedData() const
    {
        // Drops the zero bytes, which are the silence the device gets around and between the
        // sound. The comparison with the source works only as long as the pattern data has no zero
        // byte of its own.
        std::vector<uint8_t> played = pSink->Bytes();
        played.erase(std::remove(played.begin(), played.end(), 0), played.end());
        return played;
    }
    bool PlayedToTheEnd()
    {
        // The end event and the stopped state need not arrive together, so both are waited for.
        return PlayUntil([&] {
            return harness.events.iEnds.load() > 0 && harness.State().iPlayState == Window::kPlayStopped;
        });
    }
    void ClickColumn(int iColumn)
    {
        const LPARAM at = MAKELPARAM(101 + iColumn, 200);
        SendMessage(harness.hWnd, WM_LBUTTONDOWN, 0x0001, at);
        SendMessage(harness.hWnd, WM_LBUTTONUP, 0, at);
    }

    // Members are destroyed in reverse order, so the window in the harness goes first, while the
    // clock, the sink and the guard it plays against still exist.
    SAudioVirtualChoiceGuard guard;
    CAudioFakeClock clock;
    std::shared_ptr<CAudioMemory> pSink = std::make_shared<CAudioMemory>();
    CPlayerHarness harness;
    std::vector<uint8_t> pcm;
};

TEST_F(VisualAudioFilePlayback, TheDeviceGetsTheWholeDataAndTheEndReturnsToTheStart)
{
    harness.Click(Window::kPlayButtonID);
    // 4,000 frames are half a second, well past the start and well before the end at 16,000.
    ASSERT_TRUE(PlayUntil([&] { return harness.State().currentPosition > 4000; }));
    EXPECT_TRUE(IsWindowEnabled(harness.Button(Window::kPauseButtonID)));
    EXPECT_FALSE(IsWindowEnabled(harness.Button(Window::kPlayButtonID)));
    EXPECT_GT(harness.State().iCursorColumn, 0);
    ASSERT_TRUE(PlayedToTheEnd());
    // A second end event would have time to arrive here and be counted below.
    PumpFor(50);
    EXPECT_EQ(PlayedData(), pcm);
    EXPECT_EQ(harness.events.iEnds.load(), 1);
    const Window::SState state = harness.State();
    EXPECT_EQ(state.iCursorColumn, 0);
    EXPECT_EQ(state.currentPosition, 0);
    EXPECT_FALSE(state.bPlaybackThread);
    EXPECT_TRUE(IsWindowEnabled(harness.Button(Window::kPlayButtonID)));
    EXPECT_FALSE(IsWindowEnabled(harness.Button(Window::kStopButtonID)));
}

TEST_F(VisualAudioFilePlayback, PauseThenPlayLosesAndRepeatsNothing)
{
    harness.Click(Window::kPlayButtonID);
    ASSERT_TRUE(PlayUntil([&] { return harness.State().currentPosition > 6000; }));
    harness.Click(Window::kPauseButtonID);
    // The clock keeps moving during this wait, as the playback thread may need the device to go on
    // before it reaches the paused state.
    ASSERT_TRUE(PlayUntil([&] { return harness.State().iPlayState == Window::kPlayPaused; }));
    ASSERT_TRUE(PumpUntil([&] { return IsWindowEnabled(harness.Button(Window::kPlayButtonID)); }));
    const int64_t pausedAt = harness.State().currentPosition;
    // The device's clock runs on while paused, and the position must not follow it.
    for (int i = 0; i < 100; ++i) {
        clock.Advance(10);
        PumpFor(1);
    }
    EXPECT_EQ(harness.State().currentPosition, pausedAt);
    harness.Click(Window::kPlayButtonID);
    ASSERT_TRUE(PlayedToTheEnd());
    // Comparing every byte finds both a gap and a repeated stretch at the point of the pause.
    EXPECT_EQ(PlayedData(), pcm);
    EXPECT_EQ(harness.events.iEnds.load(), 1);
}

TEST_F(VisualAudioFilePlayback, ASeekWhilePlayingGoesOnFromTheColumnsBytes)
{
    const Window::SState ready = harness.State();
    // 16,000 / 600 is 26.67, rounded up to 27 so that the columns cover all the frames.
    ASSERT_EQ(ready.samplesPerColumn, 27);  // 16,000 frames over 600 pixels
    harness.Click(Window::kPlayButtonID);
    ASSERT_TRUE(PlayUntil([&] { return harness.State().currentPosition > 2000; }));
    ClickColumn(400);
    // Column 400 begins at frame 10,800, which is byte 21,600, so the last 10,400 bytes of the
    // source must be the last ones played.
    const size_t seekByte = 400 * 27 * 2;
    ASSERT_TRUE(PlayedToTheEnd());
    const std::vector<uint8_t> played = PlayedData();
    const size_t tail = pcm.size() - seekByte;
    ASSERT_GT(played.size(), tail);
    EXPECT_TRUE(std::equal(pcm.begin() + static_cast<std::ptrdiff_t>(seekByte), pcm.end(), played.end() - static_cast<std::ptrdiff_t>(tail)));
    // What comes before the tail was played ahead of the seek. It must be an unbroken beginning of
    // the source and end before the target, or data would have been skipped or played twice.
    const size_t head = played.size() - tail;
    EXPECT_LT(head, seekByte);
    EXPECT_TRUE(std::equal(played.begin(), played.begin() + static_cast<std::ptrdiff_t>(head), pcm.begin()));
}

TEST_F(VisualAudioFilePlayback, ASeekWhileStoppedMovesThePositionAndPlayStartsThere)
{
    ClickColumn(500);
    // Frame 500 * 27 = 13,500 is 1.69 s into the recording, and the status shows whole seconds
    // without rounding up.
    ASSERT_TRUE(PumpUntil([&] { return GetDlgItemText(harness.hWnd, Window::kStatusID) == L"10:15:01"; }));
    Window::SState state = harness.State();
    EXPECT_EQ(state.currentPosition, 500 * 27);
    EXPECT_EQ(state.iCursorColumn, 500);
    harness.Click(Window::kPlayButtonID);
    ASSERT_TRUE(PlayedToTheEnd());
    const std::vector<uint8_t> played = PlayedData();
    // Play starts at byte 27,000, so exactly the last 5,000 bytes reach the device.
    EXPECT_TRUE(std::equal(played.begin(), played.end(), pcm.begin() + 500 * 27 * 2, pcm.end()));
    EXPECT_EQ(played.size(), pcm.size() - 500 * 27 * 2);
}

TEST_F(VisualAudioFilePlayback, StopReturnsToTheStartAndNoOutputDeviceEnablesPlayAgain)
{
    harness.Click(Window::kPlayButtonID);
    ASSERT_TRUE(PlayUntil([&] { return harness.State().currentPosition > 4000; }));
    harness.Click(Window::kStopButtonID);
    ASSERT_TRUE(PlayUntil([&] { return harness.State().iPlayState == Window::kPlayStopped; }));
    EXPECT_EQ(harness.State().currentPosition, 0);
    // Stopping by the button is not an end of the recording, so the owner's end event must not be
    // sent.
    EXPECT_EQ(harness.events.iEnds.load(), 0);
    EXPECT_TRUE(IsWindowEnabled(harness.Button(Window::kPlayButtonID)));

    // With no output device the playback cannot start, and the player has to come back to a state
    // in which Play can be pressed again.
    harness.owner.iAudioOutputDevice = -1;
    harness.Click(Window::kPlayButtonID);
    ASSERT_TRUE(PumpUntil([&] {
        return harness.State().iPlayState == Window::kPlayStopped && IsWindowEnabled(harness.Button(Window::kPlayButtonID));
    }));
    EXPECT_FALSE(harness.State().bPlaybackThread);
    EXPECT_EQ(harness.events.iEnds.load(), 0);
}

// A drag across columns 100 to 199 held 300 ms (on a stepped clock) saves
// that section; 150 ms counts as a click.
TEST(VisualAudioFileExport, ADragSavesTheSectionAndAShortPressSeeks)
{
    // Has to be in place before the window exists and until after it is gone, so it is declared
    // ahead of the harness.
    CSteppingRawClock rawClock;
    CPlayerHarness harness;
    CAudioFileResponder responder;
    const std::wstring folder = harness.DayFolder();
    const std::vector<uint8_t> pcm = PatternPcm(960000);
    const std::vector<uint8_t> wave = WaveFile(1, 2, 8000, pcm);
    ASSERT_TRUE(WriteBytes(folder + L"rec.WAV", wave));
    harness.Load(harness.Recording());
    ASSERT_TRUE(harness.WaitReady()) << "stage " << harness.State().iStage;

    const std::wstring outPath = harness.scratch.Path(L"exports/section.WAV");
    // The first path lies in a folder that does not exist, so creating the file fails and the
    // player shows a box and asks again. The second path succeeds, which is why two requests and
    // two boxes are expected.
    responder.savePaths = {harness.scratch.Path(L"missing/section.WAV"), outPath};
    ASSERT_EQ(mkdir((harness.scratch.Native() + "/exports").c_str(), 0700), 0);
    // Presses at one column, lets the stepped clock pass, then moves to and releases at the other.
    // SendMessage returns only after the window has handled the message, so the selection's end
    // can be checked straight after the move.
    auto press = [&](int iFrom, int iTo, int64_t microseconds) {
        SendMessage(harness.hWnd, WM_LBUTTONDOWN, 0x0001, MAKELPARAM(101 + iFrom, 200));
        rawClock.Advance(microseconds);
        SendMessage(harness.hWnd, WM_MOUSEMOVE, 0x0001, MAKELPARAM(101 + iTo, 200));
        EXPECT_EQ(harness.State().iSelectionEnd, iTo);
        SendMessage(harness.hWnd, WM_LBUTTONUP, 0, MAKELPARAM(101 + iTo, 200));
    };
    press(100, 199, 300000);
    ASSERT_EQ(responder.saveRequests.size(), 2u);
    const SSystemDialogRequest& request = responder.saveRequests[0];
    EXPECT_EQ(request.kind, ESystemDialog::SaveFile);
    EXPECT_EQ(request.initialName, L"7_20200101_101510.WAV");
    EXPECT_EQ(request.defaultExtension, L"WAV");
    EXPECT_EQ(request.initialFolder, harness.scratch.Path());
    EXPECT_NE(request.flags & OFN_OVERWRITEPROMPT, 0u);
    EXPECT_NE(request.flags & OFN_HIDEREADONLY, 0u);
    ASSERT_EQ(request.filters.size(), 2u);
    EXPECT_EQ(request.filters[0], std::make_pair(std::wstring(L"WAV files (*.WAV)"), std::wstring(L"*.WAV")));
    EXPECT_EQ(request.filters[1], std::make_pair(std::wstring(L"All Files (*.*)"), std::wstring(L"*.*")));
    EXPECT_EQ(responder.boxes, (std::vector<std::wstring>{L"Export Section: File to create output file",
                                                          L"Export Section: 160044 bytes written!"}));
    const std::vector<uint8_t> section = ReadBytes(outPath);
    // 100 columns of 800 frames of two bytes, plus 44 bytes of header.
    ASSERT_EQ(section.size(), 160044u);
    int iChannels = 0;
    int iBytesPerSample = 0;
    uint32_t rate = 0;
    uint32_t dataSize = 0;
    ASSERT_TRUE(ParseWaveHeader(section.data(), &iChannels, &iBytesPerSample, &rate, &dataSize));
    EXPECT_EQ(iChannels, 1);
    EXPECT_EQ(rate, 8000u);
    EXPECT_EQ(dataSize, 160000u);
    // The section's data must equal the source's from byte 100 * 800 * 2 = 160,000 on; both
    // offsets skip a header first.
    EXPECT_TRUE(std::equal(section.begin() + 44, section.end(), wave.begin() + 44 + 160000));
    // The folder of the successful save is kept in the owner, with its trailing slash, and not the
    // one of the failed attempt.
    EXPECT_EQ(harness.owner.exportFolder, harness.scratch.Path(L"exports/"));
    // -1 means that no selection is left after the export.
    EXPECT_EQ(harness.State().iSelectionStart, -1);

    press(50, 50, 150000);
    EXPECT_EQ(responder.saveRequests.size(), 2u);
    EXPECT_EQ(harness.State().currentPosition, 50 * 800);
    // The mouse moves across 30 columns, but the press is too short for a selection: no dialog
    // opens, and the seek goes to column 60, where the button went down, not to 90.
    press(60, 90, 150000);
    EXPECT_EQ(responder.saveRequests.size(), 2u);
    EXPECT_EQ(harness.State().currentPosition, 60 * 800);
}

}  // namespace visual_audio_player_test
