// The playback frame on real widgets off screen: the time line's colours
// probed in its grab, its labels and the status text read by tesseract,
// and one screenshot of the frame during playback.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "console/live/tests/PlaybackTestSupport.h"
#include "platform/ui/Image.h"
#include "platform/ui/StatusBar.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/UiTestControls.h"
#include "platform/ui/UiTestInput.h"
#include "platform/ui/desktop/DesktopBackend.h"
#include "platform/ui/tests/PicturePixels.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

namespace playback_frame_real_test {

using namespace playback_test;

// Cuts the part out, enlarges it four times because the small window font is hard for tesseract to
// read, writes it to the path and returns what tesseract prints. The right and bottom edges are
// exclusive. When the picture can't be written the result is empty, so the caller's search for its
// text fails. The path stands in single quotes in the command and must not contain one.
std::string ReadText(const SUiImage& picture, RECT part, const std::string& path, const char* szMode)
{
    const SUiImage large =
        EnlargedPart(picture, part.left, part.top, part.right - part.left, part.bottom - part.top, 4);
    if (!UiEncodeImage(large, path))
        return std::string();
    return RunTool("tesseract '" + path + "' - " + szMode + " 2>/dev/null", "").output;
}

class Interop_playback_tesseract : public PlaybackFrameFixture {};

TEST_F(Interop_playback_tesseract, TheFrameDuringPlaybackShowsItsTimeLineStatusAndCursor)
{
    REQUIRE_TOOL("tesseract");
    // A platform chosen from outside is kept; an empty value counts as none.
    if (getenv("QT_QPA_PLATFORM") == nullptr || *getenv("QT_QPA_PLATFORM") == '\0')
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    CScratchFolder scratch;
    // Qt expects a runtime folder that its user alone can enter, hence the mode 0700 on the
    // scratch folder.
    setenv("XDG_RUNTIME_DIR", scratch.Native().c_str(), 1);
    chmod(scratch.Native().c_str(), 0700);
    RegisterDesktopBackend();
    if (UiStartBackend(false).backend != EUiBackend::Desktop)
        GTEST_SKIP() << "no desktop backend";
    {
        // The monitor lives in an inner scope, so that it is gone before UiStopBackend runs.
        CPlaybackMonitor monitor;
        CPlaybackFrame* pFrame = new CPlaybackFrame(&m_collection, &monitor);
        pFrame->SetRelayCore(&m_relay);
        pFrame->SetPlayerLibrary(&m_library);
        OnNetwork([&] { pFrame->InitializePlayback(InitializationMessage(L"2020/01/01 10:00:00", 3600, 1000)); });
        const HWND hWnd = pFrame->CreateFrameWindow(monitor.GetMainWindow());
        ASSERT_NE(hWnd, nullptr);
        SetWindowPos(hWnd, nullptr, 0, 0, 820, 560, SWP_NOZORDER);
        pFrame->Play(true);
        // Unit 250 of 1000 puts the position at a quarter, which the cursor check below relies on.
        OnNetwork([&] { pFrame->HandlePlaybackPacket(PlaybackPacket(0, 250, 0)); });
        pFrame->UpdateProgress();
        pFrame->UpdateStatusText();
        // Several rounds, because one paint or layout can queue another; the grab must show the
        // settled window.
        for (int i = 0; i < 30; ++i) {
            PumpFrame(hWnd);
            UiTestPump(hWnd);
        }
        const std::string shot = scratch.Native() + "/playback-frame.png";
        SUiImage picture;
        ASSERT_TRUE(GrabPicture(hWnd, shot, &picture));
        // With the variable set, the screenshot outlives the scratch folder.
        if (const char* szKeep = getenv("CORVANE_KEEP_PLAYBACK_SHOT"))
            RunTool("cp '" + shot + "' '" + szKeep + "'", "");

        // The time line's strips, in its own grab.
        CRecordedTimeDisplayWindow& timeLine = pFrame->GetTimeLine();
        SUiImage line;
        ASSERT_TRUE(GrabPicture(timeLine.GetHandle(), scratch.Native() + "/time-line.png", &line));
        const RECT ticks = timeLine.GetTickStrip();
        const RECT progress = timeLine.GetProgressStrip();
        ASSERT_GE(timeLine.GetTicks().size(), 2u);
        // A tick's x counts from the strip's inside, so the strip's left edge and one border pixel
        // are added. Tick 1 is used because tick 0 would lie right beside the border.
        const int xTick = timeLine.GetTicks()[1].x + ticks.left + 1;
        // A COLORREF holds red in its lowest byte: 0x0050A0 is red A0, green 50 and blue 00.
        EXPECT_EQ(PixelOf(line, xTick, ticks.bottom - 2), (SRgb{0xA0, 0x50, 0x00})) << "tick 0x0050A0";
        EXPECT_EQ(PixelOf(line, ticks.left, 10), (SRgb{0, 0, 0})) << "border";
        EXPECT_EQ(PixelOf(line, xTick + 2, ticks.top), (SRgb{0, 0, 0})) << "border";
        EXPECT_EQ(PixelOf(line, xTick - 2, ticks.bottom - 2), (SRgb{255, 255, 255})) << "inside";
        // The cursor's pixel counts from the strip's left edge, without the border pixel that a
        // tick needs.
        const int xCursor = progress.left + timeLine.GetCursorPixel();
        EXPECT_EQ(timeLine.GetCursorPixel(), timeLine.GetStripWidth() / 4);
        EXPECT_EQ(PixelOf(line, xCursor, progress.top + 10), (SRgb{255, 0, 0})) << "cursor";
        EXPECT_EQ(PixelOf(line, xCursor + 3, progress.top + 10), (SRgb{255, 255, 255}));
        // Mode 7 makes tesseract treat the picture as one line of text. An hour from 10:00 has a
        // tick every ten minutes, so 10:10 is the second label.
        const std::string labels = ReadText(line, RECT{ticks.left, ticks.top, ticks.right, ticks.bottom},
                                            scratch.Native() + "/ticks.png", "--psm 7");
        EXPECT_NE(labels.find("10:10"), std::string::npos) << labels;

        // The video pane is blue where no picture is drawn yet.
        SUiImage pane;
        ASSERT_TRUE(GrabPicture(pFrame->GetVideoPane().GetHandle(), scratch.Native() + "/pane.png", &pane));
        EXPECT_EQ(PixelOf(pane, pane.width / 2, pane.height / 2), (SRgb{0, 0, 255}));

        SUiImage status;
        ASSERT_TRUE(GrabPicture(pFrame->GetStatusBar(), scratch.Native() + "/status.png", &status));
        const std::string statusText = ReadText(status, RECT{0, 0, status.width, status.height},
                                                scratch.Native() + "/status-large.png", "--psm 7");
        // Only the start of the text is compared; the percentage is left open.
        EXPECT_NE(statusText.find("Playing [buffer-avail="), std::string::npos) << statusText;
        // Close runs under the collection's lock, as the packets do. The guard is declared after
        // the monitor, so the lock is released before the monitor is destroyed.
        std::lock_guard<std::mutex> guard(m_collection.lock);
        pFrame->Close();
    }
    UiStopBackend();
}

}  // namespace playback_frame_real_test
