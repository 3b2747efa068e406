// The playback frame: the stitcher, the shown position, the time line, the
// window's first rectangle, its commands, the map pane and closing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "console/history/FindPlaybackTimeDlg.h"
#include "console/live/PlaybackFrame.h"
#include "console/live/SelectFrameRateDlg.h"
#include "console/live/RecordedTimeDisplayWindow.h"
#include "console/live/tests/PlaybackTestSupport.h"
#include "core/io/SafeStreamBuffer.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/Splitter.h"
#include "platform/ui/StatusBar.h"
#include "platform/ui/Surface.h"
#include "platform/ui/Window.h"
#include "platform/ui/tests/PicturePixels.h"
#include "platform/ui/tests/ScriptedResponder.h"
#include "testing/ScratchFolder.h"
#include "testing/RecordingLocationsViewer.h"

namespace playback_frame_test {

using namespace playback_test;

// Cuts each character down to a char, which is right for ASCII only. The texts compared here are
// digits and English words.
std::string Narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

class PlaybackStitcherTest : public PlaybackFrameFixture {};

TEST_F(PlaybackStitcherTest, InOrderPacketsAreTakenAndEachGapAsksAgainFromTheNextFrame)
{
    struct SRow {
        const char* szName;
        uint32_t dwFlagsOfPacket2;
        LPARAM expectedFrame;
    };
    // Packet 2 belongs to frame 11. In its flags 1 marks the beginning of a frame and 2 the end.
    // With 3 the frame is complete and the next one wanted is 12; with 1 its rest is lost with
    // packet 3, so frame 11 must be asked for again.
    const SRow rows[] = {
        {"packet 2 ended a frame", 3, 12},
        {"packet 2 began one", 1, 11},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.szName);
        ViewerTestPlayers() = {&m_player};
        CCapturingXMLLogger logger(0);
        m_monitor.pXMLLogger = &logger;
        NewFrame();
        const HWND hWnd = m_pFrame->GetWindow();
        // Deliver's result tells of the end of the file, not of acceptance: packets taken in order
        // give false as well. Whether one was taken shows in the expected serial.
        EXPECT_FALSE(Deliver(PlaybackPacket(0, 10, 0)));
        EXPECT_FALSE(Deliver(PlaybackPacket(1, 10, 0, 2)));
        EXPECT_FALSE(Deliver(PlaybackPacket(2, 11, 0, row.dwFlagsOfPacket2)));
        EXPECT_EQ(m_pFrame->GetStitcher().dwExpectedSerial, 3u);
        EXPECT_TRUE(TakeMessages(hWnd, CPlaybackFrame::kJumpMessage).empty());
        // Serial 3 is missing. Packets 4 and 5 both find the gap, and both ask for the same frame
        // because neither moves the stitcher on.
        Deliver(PlaybackPacket(4, 13, 0));
        Deliver(PlaybackPacket(5, 13, 0));
        const std::vector<LPARAM> jumps = TakeMessages(hWnd, CPlaybackFrame::kJumpMessage);
        EXPECT_EQ(jumps, (std::vector<LPARAM>{row.expectedFrame, row.expectedFrame}));
        EXPECT_EQ(logger.CountStartingWith("Playback jump Expected serial index=\"3\" Current serial index="), 2);
        EXPECT_EQ(m_pFrame->GetStitcher().dwExpectedSerial, 3u) << "gap packets are dropped";

        // The GUI thread starts a new request there, without a reset.
        m_monitor.ClearSent();
        // The jumps were taken out of the queue above, so one is posted by hand. This separates
        // what the network side posts from what the window does with it, and gives exactly one
        // command.
        PostMessage(hWnd, CPlaybackFrame::kJumpMessage, 0, row.expectedFrame);
        PumpFrame(hWnd);
        const std::vector<SSentCommand> sent = m_monitor.Sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].command.m_eType, CaptureDeviceCommandSetPlaybackPosition);
        EXPECT_EQ(sent[0].command.m_llPosition, row.expectedFrame);
        // Without a reset the player keeps the frames it already has, and the new request
        // continues after them.
        EXPECT_FALSE(sent[0].command.m_bResetBuffer);
        EXPECT_EQ(sent[0].iOption, 0);
        // The new request raises the index from 0 to 1, which tells its packets from late ones of
        // the old request. They start again at serial 0.
        EXPECT_EQ(sent[0].command.m_iCommandIndex, 1);
        EXPECT_EQ(m_pFrame->GetStitcher().dwExpectedSerial, 0u);
        EXPECT_EQ(m_player.Lines("ResetBuffer").size(), 0u);
        CloseFrame();
    }
}

TEST_F(PlaybackStitcherTest, APacketOfAnOlderRequestIsNeverTaken)
{
    NewFrame();
    // The seek opens request 1, while the packets below still carry index 0.
    m_pFrame->Seek(int32_t{100}, true, true);
    ASSERT_EQ(CommandIndex(), 1);
    // The set holds the serial expected next, its successor and a gap, and each packet carries the
    // end-of-file flag 8. None of this may have an effect: the index is checked before serial and
    // flags.
    for (uint32_t dwSerial : {0u, 1u, 7u})
        EXPECT_FALSE(Deliver(PlaybackPacket(dwSerial, 5, 0, 3, 8)));
    EXPECT_EQ(m_pFrame->GetStitcher().dwExpectedSerial, 0u);
    EXPECT_FALSE(m_pFrame->GetStitcher().bPacketReceived);
    EXPECT_TRUE(m_player.Transcript().empty()) << "no player was made";
    EXPECT_EQ(m_logger.CountStartingWith("Playback ignoring packet Serial index="), 3);
    EXPECT_EQ(m_logger.Lines().at(0).rfind("2 ", 0), 0u) << "a warning";
    // The packet of the current request is.
    EXPECT_TRUE(Deliver(PlaybackPacket(0, 5, 1, 3, 8)));
    EXPECT_TRUE(m_pFrame->GetStitcher().bEndOfFile);
}

TEST_F(PlaybackStitcherTest, NothingIsTakenOrLoggedWhenStopped)
{
    NewFrame();
    m_pFrame->Stop();
    // Read after Stop, so the packets carry the current index. It is the stopped state alone that
    // drops them, not their age.
    const int32_t iIndex = CommandIndex();
    const size_t logged = m_logger.Lines().size();
    for (uint32_t dwSerial : {0u, 1u, 5u})
        EXPECT_FALSE(Deliver(PlaybackPacket(dwSerial, 5, iIndex)));
    // Packets still under way after a stop are normal and must not fill the log.
    EXPECT_EQ(m_logger.Lines().size(), logged);
    EXPECT_TRUE(TakeMessages(m_pFrame->GetWindow(), CPlaybackFrame::kJumpMessage).empty());
    EXPECT_FALSE(m_pFrame->GetStitcher().bPacketReceived);
}

TEST_F(PlaybackStitcherTest, AFullHostBufferPausesTheSourceOnceAndTheBufferCheckResumesIt)
{
    // In this mode the test player leaves the delivered bytes in the host buffer, until the test
    // reads them through pSource.
    m_player.iInputMode = 2;
    NewFrame();
    static uint8_t chunk[8192] = {};
    // 800 KiB in whole frames into the 1 MiB buffer.
    for (uint32_t i = 0; i < 100; ++i)
        Deliver(PlaybackPacket(i, i, 0, 3, 3, chunk, sizeof chunk, 1000, 100000000));
    // 100 packets of 8 KiB fill 800 of 1024 KiB, which leaves 224.
    EXPECT_NEAR(m_pFrame->GetFreeBufferFraction(), 224.0 / 1024, 1e-9);
    EXPECT_EQ(m_pFrame->GetStitcher().iState, CPlaybackFrame::StateCatchingUp);
    // The packets that arrive after the threshold was passed must not send further pauses.
    EXPECT_EQ(m_monitor.CountSent(CaptureDeviceCommandPausePlayback), 1);
    // The pause takes time to reach the source. Dropping what still comes would make a gap and a
    // needless new request.
    EXPECT_EQ(m_pFrame->GetStitcher().dwExpectedSerial, 100u) << "packets are still taken";

    // Still too full: the check does nothing.
    m_monitor.ClearSent();
    // 224 of 1024 KiB is about 0.22 free, below the 0.7 needed to resume.
    RunTasksAfter(CPlaybackFrame::kBufferCheckPeriod);
    EXPECT_EQ(m_monitor.CountSent(CaptureDeviceCommandStartPlayback), 0);
    // The player reads 700 KiB: more than 0.7 free, and playing resumes.
    ASSERT_NE(m_player.pSource, nullptr);
    static uint8_t sink[8192];
    // 700 / 8 is 87 in whole numbers, so 696 KiB are read and 104 remain. That leaves 920 of 1024
    // KiB free, about 0.9.
    for (int i = 0; i < 700 / 8; ++i)
        ASSERT_EQ(m_player.pSource->Read(sink, sizeof sink, sizeof sink), static_cast<int>(sizeof sink));
    RunTasksAfter(CPlaybackFrame::kBufferCheckPeriod);
    const std::vector<SSentCommand> sent = m_monitor.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].command.m_eType, CaptureDeviceCommandStartPlayback);
    // A reset would throw away the 104 KiB that the player has not read yet.
    EXPECT_FALSE(sent[0].command.m_bResetBuffer);
    EXPECT_EQ(m_pFrame->GetStitcher().iState, CPlaybackFrame::StatePlaying);
}

class PlaybackProgressTest : public PlaybackFrameFixture {};

TEST_F(PlaybackProgressTest, TheShownPositionTakesOffWhatIsStillBuffered)
{
    struct SRow {
        const char* szName;
        int iInputMode;
        int iPayload;
        const char* szTime;  // 1000 s from 00:00:00 over 1000 units
    };
    static uint8_t payload[100000] = {};
    // In the first row 100,000 of 1,000,000 bytes are a tenth of the file, or 100 of its 1000
    // units. 500 + 1 - 100 is 401, and at one second a unit this is 6 minutes 41 seconds. In the
    // second row the player has taken everything, and unit 500 shows as 8 minutes 20 seconds.
    const SRow rows[] = {
        {"100,000 bytes buffered: 500 + 1 - 100", 2, 100000, "00:06:41"},
        {"nothing buffered", 1, 4, "00:08:20"},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.szName);
        m_player.iInputMode = row.iInputMode;
        ViewerTestPlayers() = {&m_player};
        NewFrame(InitializationMessage(L"2020/01/01 00:00:00", 1000, 1000));
        Deliver(PlaybackPacket(0, 500, 0, 3, 3, payload, row.iPayload, 1000, 1000000));
        // Checked first, so that a wrong time below can be told from a wrong buffer count.
        EXPECT_EQ(m_pFrame->GetBufferedBytes(), row.iInputMode == 2 ? 100000 : 0);
        m_pFrame->UpdateProgress();
        EXPECT_EQ(Narrow(TimeText()), row.szTime);
        CloseFrame();
    }
}

TEST_F(PlaybackProgressTest, NoUnitsShowTheStartAndASizeBeyondFourGiBIsKept)
{
    // Ten more than 32 bits can hold: the full size must survive in 64 bits, while the unit count
    // keeps only the 10.
    const int64_t llSize = (int64_t{1} << 32) + 10;
    NewFrame(InitializationMessage(L"2020/01/01 10:00:00", 600, llSize));
    EXPECT_EQ(m_pFrame->GetRecordingSize(), llSize);
    EXPECT_EQ(m_pFrame->GetStitcher().dwTotalUnits, 10u) << "the units are the size's low 32 bits";
    CloseFrame();

    // A size of 4 GiB gives no units: fraction 0, never 0 / 0.
    NewFrame(InitializationMessage(L"2020/01/01 10:00:00", 600, int64_t{1} << 32));
    // The rest of the test means something only with zero units, hence the assertion. They come
    // from the size's low 32 bits, all zero here.
    ASSERT_EQ(m_pFrame->GetStitcher().dwTotalUnits, 0u);
    m_pFrame->UpdateProgress();
    EXPECT_EQ(Narrow(TimeText()), "10:00:00");
    EXPECT_EQ(m_pFrame->GetTimeLine().GetCursorPixel(), 0);
    // Whatever a caller hands the time line, no NaN reaches an integer.
    m_pFrame->GetTimeLine().SetPosition(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(m_pFrame->GetTimeLine().GetCursorPixel(), 0);
    // Infinity goes to the start as well, not to the strip's right end as a plain upper limit
    // would have it.
    m_pFrame->GetTimeLine().SetPosition(std::numeric_limits<double>::infinity());
    EXPECT_EQ(m_pFrame->GetTimeLine().GetCursorPixel(), 0);
}

TEST_F(PlaybackProgressTest, TheEndOfAFileWithAnEmptyBufferAsksOnceForTheNextAndDisablesGoToTimeForGood)
{
    NewFrame();
    EXPECT_TRUE(m_pFrame->IsCommandEnabled(CPlaybackFrame::kGoToTimeCommand));
    // The last unit with the end-of-file flag 8. The next file is asked for only when the player's
    // buffer has run empty too, as it has here.
    EXPECT_TRUE(Deliver(PlaybackPacket(0, 999, 0, 3, 8)));
    m_monitor.ClearSent();
    m_pFrame->UpdateProgress();
    // The progress update runs again and again, so the second call must see that the request is
    // already out. The list below holds a single command.
    m_pFrame->UpdateProgress();
    EXPECT_EQ(m_monitor.SentTypes(), std::vector<int>{CaptureDeviceCommandPlaybackNextMediaFile});
    // The next file's packets count from 0 again, so the stitcher has to be ready for them before
    // the first arrives.
    EXPECT_EQ(m_pFrame->GetStitcher().dwExpectedSerial, 0u);
    EXPECT_FALSE(m_pFrame->IsCommandEnabled(CPlaybackFrame::kGoToTimeCommand));
    // The next file's initialization brings its starting time back, but
    // not the command.
    OnNetwork([&] { m_pFrame->InitializePlayback(InitializationMessage()); });
    PumpFrame(m_pFrame->GetWindow());
    EXPECT_FALSE(m_pFrame->IsCommandEnabled(CPlaybackFrame::kGoToTimeCommand));
    // The first packet of the new file ends the wait. Its own end can then lead to another
    // request.
    Deliver(PlaybackPacket(0, 1, 0));
    EXPECT_FALSE(m_pFrame->GetStitcher().bNextFileRequested) << "the next packet clears the request";
}

// The time line on its own, 720 pixels wide (a 700-pixel strip).
class TimeLineTest : public ::testing::Test, public ISeekFloat {
protected:
    // The test is the seek target itself and records the fractions in the order of the clicks.
    void Seek(double dFraction) override { seeks.push_back(dFraction); }
    // Start and length are set before the window is created. Each call replaces the former time
    // line, so a table can run through several lengths in one test.
    void Make(const wchar_t* wszStart, int32_t iSeconds)
    {
        m_timeLine = std::make_unique<CRecordedTimeDisplayWindow>();
        m_timeLine->SetStartingTime(wszStart);
        m_timeLine->SetNumberOfSeconds(iSeconds);
        m_timeLine->SetSeekTarget(this);
        ASSERT_NE(m_timeLine->Create(m_monitor.GetMainWindow(), RECT{0, 0, 720, 60}, WS_CHILD | WS_VISIBLE), nullptr);
    }
    std::vector<std::string> Labels()
    {
        std::vector<std::string> labels;
        for (const auto& tick : m_timeLine->GetTicks())
            labels.push_back(Narrow(tick.label));
        return labels;
    }
    // Declared before the time line and so destroyed after it: the time line's parent window
    // belongs to the monitor and must outlive its child.
    CTestUserMonitor m_monitor;
    std::unique_ptr<CRecordedTimeDisplayWindow> m_timeLine;
    std::vector<double> seeks;
};

TEST_F(TimeLineTest, TicksAndLabelsFollowTheLengthAndWrapAtMidnight)
{
    struct SRow {
        const char* szName;
        const wchar_t* wszStart;
        int32_t iSeconds;
        int32_t iInterval;
        std::vector<std::string> labels;
        std::vector<int32_t> xs;
    };
    // A tick stands on a multiple of the interval on the clock, not counted from the start. Its x
    // is its offset times 700 over the length, cut to a whole pixel. From 10:00:05 the first tick
    // is 5 seconds in: 5 * 700 / 60 is 58. A tick at the very end is left out: the hour from 10:00
    // has none for 11:00. Intervals of ten seconds put the seconds into the labels.
    const SRow rows[] = {
        {"an hour", L"2020/01/01 10:00:00", 3600, 600,
         {"10:00", "10:10", "10:20", "10:30", "10:40", "10:50"}, {0, 116, 233, 350, 466, 583}},
        {"a minute", L"2020/01/01 10:00:05", 60, 10,
         {"10:00:10", "10:00:20", "10:00:30", "10:00:40", "10:00:50", "10:01:00"}, {58, 175, 291, 408, 525, 641}},
        {"past midnight", L"2020/01/01 23:35:00", 3600, 600,
         {"23:40", "23:50", "00:00", "00:10", "00:20", "00:30"}, {58, 175, 291, 408, 525, 641}},
        {"no parse", L"", 60, 10, {"00:00:00", "00:00:10", "00:00:20", "00:00:30", "00:00:40", "00:00:50"},
         {0, 116, 233, 350, 466, 583}},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.szName);
        Make(row.wszStart, row.iSeconds);
        EXPECT_EQ(m_timeLine->GetStripWidth(), 700);
        EXPECT_EQ(m_timeLine->GetInterval(), row.iInterval);
        EXPECT_EQ(Labels(), row.labels);
        std::vector<int32_t> xs;
        for (const auto& tick : m_timeLine->GetTicks())
            xs.push_back(tick.x);
        EXPECT_EQ(xs, row.xs);
    }
    // The needed value is what 100 pixels cover: 3600 * 100 / 700 is 514.3, rounded up to 515, and
    // the next interval on offer is 600.
    EXPECT_EQ(CRecordedTimeDisplayWindow::ChooseInterval(3600, 700), 600) << "needed 515";
    EXPECT_EQ(CRecordedTimeDisplayWindow::ChooseInterval(60, 700), 10) << "needed 9";
    // 100 pixels would cover 42,858 seconds here, more than the largest interval of 36,000. The
    // result 0 means no ticks.
    EXPECT_EQ(CRecordedTimeDisplayWindow::ChooseInterval(300000, 700), 0) << "beyond ten hours a tick";
    // A strip without width must give no ticks instead of a division by zero.
    EXPECT_EQ(CRecordedTimeDisplayWindow::ChooseInterval(60, 0), 0);
}

TEST_F(TimeLineTest, OnlyClicksInsideTheProgressStripSeek)
{
    Make(L"2020/01/01 10:00:00", 3600);
    const HWND hWnd = m_timeLine->GetHandle();
    // The strip covers the columns 10 to 709, so 9 and 710 are the nearest misses on either side.
    for (int x : {5, 9, 710, 715})
        SendMessage(hWnd, WM_LBUTTONDOWN, 0, MAKELPARAM(x, 40));
    EXPECT_TRUE(seeks.empty());
    // The x alone decides: a click at height 5, above the cursor's rows, seeks as well. 360 less
    // the margin of 10 is 350 of 700 pixels, or 0.5.
    SendMessage(hWnd, WM_LBUTTONDOWN, 0, MAKELPARAM(360, 5));
    // The strip's first column counts as inside and gives exactly 0.
    SendMessage(hWnd, WM_LBUTTONDOWN, 0, MAKELPARAM(10, 40));
    EXPECT_EQ(seeks, (std::vector<double>{0.5, 0.0}));
}

TEST_F(TimeLineTest, AMovedCursorInvalidatesItsOldAndNewColumnsOnly)
{
    Make(L"2020/01/01 10:00:00", 3600);
    const HWND hWnd = m_timeLine->GetHandle();
    struct SRow {
        double dFraction;
        bool bUpdate;
        RECT expected;
    };
    // The rows build on each other, since each move starts where the last one ended. 0.5 is pixel
    // 350, column 360 of the window. The first row joins column 10, the old place, with column
    // 360; the right edge is exclusive and so 361. The third moves one pixel on and covers just
    // 360 and 361.
    const SRow rows[] = {
        {0.5, true, RECT{10, 21, 361, 60}},
        {0.5, false, RECT{}},
        {0.5 + 1.0 / 700, true, RECT{360, 21, 362, 60}},
        {0.0, true, RECT{10, 21, 362, 60}},
    };
    for (const SRow& row : rows) {
        // Clears what creation or the former row left invalid, so that the rectangle below comes
        // from this move alone.
        ValidateRect(hWnd, nullptr);
        m_timeLine->SetPosition(row.dFraction);
        RECT update{};
        // GetUpdateRect gives the box around the whole update region. Two columns far apart
        // therefore show as one span, and the same position again must leave nothing to paint.
        ASSERT_EQ(GetUpdateRect(hWnd, &update), row.bUpdate) << row.dFraction;
        if (row.bUpdate) {
            EXPECT_EQ(update.left, row.expected.left);
            EXPECT_EQ(update.top, row.expected.top);
            EXPECT_EQ(update.right, row.expected.right);
            EXPECT_EQ(update.bottom, row.expected.bottom);
        }
    }
}

class PlaybackFrameTablesTest : public PlaybackFrameFixture {};

TEST_F(PlaybackFrameTablesTest, TheFirstRectangleFitsTheVideoInTheOwnerAndTheDesktop)
{
    struct SRow {
        const char* szName;
        bool bHasVideo;
        int32_t iWidth, iHeight, iRotation;
        int32_t iOwnerRight, iOwnerBottom;
        RECT expected;
    };
    // The window is the picture plus 10 in width and 100 in height, centred in the owner. The
    // rotated picture is 360 x 640 after halving, so the window is 370 x 740, and (1920 - 370) / 2
    // gives its left edge 775. A size of 0 x 0 counts as 320 x 240. For the narrow picture only
    // the width doubles, from 100 to 200. Without video the window is 250 x 150.
    const SRow rows[] = {
        // 720 x 1280 after rotation, halved once to fit 1920 x 1080.
        {"1280x720 rotated 90", true, 1280, 720, 90, 1920, 1080, RECT{775, 170, 1145, 910}},
        {"0x0 with a codec", true, 0, 0, 0, 800, 600, RECT{235, 130, 565, 470}},
        {"a narrow picture doubles", true, 100, 400, 0, 800, 600, RECT{295, 50, 505, 550}},
        {"no video", false, 0, 0, 0, 800, 600, RECT{275, 225, 525, 375}},
        {"a small owner moves to 0", true, 640, 480, 0, 300, 200, RECT{0, 0, 650, 580}},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.szName);
        SVideoChannelParameters video;
        video.Width = row.iWidth;
        video.Height = row.iHeight;
        video.Rotation = row.iRotation;
        // The last two values are the desktop, which limits the picture's size; the owner's right
        // and bottom only place the window. An owner smaller than the window would give a negative
        // edge, which becomes 0.
        const RECT rect = CPlaybackFrame::ComputeFrameRect(row.bHasVideo, video, row.iOwnerRight, row.iOwnerBottom,
                                                           1920, 1080);
        EXPECT_EQ(rect.left, row.expected.left);
        EXPECT_EQ(rect.top, row.expected.top);
        EXPECT_EQ(rect.right, row.expected.right);
        EXPECT_EQ(rect.bottom, row.expected.bottom);
    }
}

TEST_F(PlaybackFrameTablesTest, TheInputFormatComesFromTheExtensionOrTheChannels)
{
    struct SRow {
        const wchar_t* wszExtension;
        int32_t iFrameRate, iAudioBitrate, iVideoCodec, iAudioCodec;
        const char* szFormat;
    };
    // An extension wins over the channels, with or without its dot. Otherwise a frame rate above 0
    // means there is video and a bitrate above 0 means there is audio; a codec number alone counts
    // for nothing, as the sixth row shows. Both together give flv, one alone gives its codec's
    // name, and an unknown codec such as 42 gives an empty format.
    const SRow rows[] = {
        {L"", 25, 32000, 7, 5, "flv"},
        {L"", 25, 0, 7, 5, "H264"},
        {L".mp4", 25, 32000, 7, 5, "mp4"},
        {L"avi", 0, 0, 0, 0, "avi"},
        {L"", 0, 32000, 0, 5, "AAC"},
        {L"", 0, 0, 7, 5, ""},
        {L"", 25, 0, 42, 0, ""},
    };
    for (const SRow& row : rows) {
        SAudioChannelParameters audio;
        SVideoChannelParameters video;
        video.FrameRate = row.iFrameRate;
        video.CompressionAlgorithm = row.iVideoCodec;
        audio.Bitrate = row.iAudioBitrate;
        audio.CompressionAlgorithm = row.iAudioCodec;
        EXPECT_EQ(CPlaybackFrame::ChooseInputFormat(row.wszExtension, audio, video), row.szFormat) << row.szFormat;
    }
}

TEST_F(PlaybackFrameTablesTest, TheLengthComesFromTheTimesAndTheClockWrapsAtMidnight)
{
    // A length of 0 makes the frame work it out from the two times: 10:00:00 to 10:05:00 is 300
    // seconds.
    SMonitorMessage message = InitializationMessage(L"2020/01/01 10:00:00", 0);
    message.m_endingTime = L"2020/01/01 10:05:00";
    NewFrame(message);
    EXPECT_EQ(m_pFrame->GetNumberOfSeconds(), 300);
    EXPECT_EQ(Narrow(TimeText()), "10:00:00");
    struct SRow {
        int32_t iOffset;
        const char* szTime;
    };
    // Offsets count from the start at 10:00:00. Midnight is 14 hours or 50,400 seconds later, so
    // 50,399 is the last second of the day.
    for (const SRow& row : {SRow{61, "10:01:01"}, SRow{50399, "23:59:59"}, SRow{50400, "00:00:00"},
                            SRow{90000, "00:00:00"}}) {
        m_pFrame->ShowTime(row.iOffset);
        EXPECT_EQ(Narrow(TimeText()), row.szTime) << row.iOffset;
    }
    SMonitorMessage bad = InitializationMessage();
    bad.m_eType = MonitorMessageMediaFilesList;
    // Starts as true, so that the false checked below can come only from the call.
    bool bResult = true;
    OnNetwork([&] { bResult = m_pFrame->InitializePlayback(bad); });
    EXPECT_FALSE(bResult);
}

class PlaybackCommandsTest : public PlaybackFrameFixture {};

TEST_F(PlaybackCommandsTest, EachCommandCarriesItsTypeFieldsRoleAndSendOption)
{
    NewFrame();
    EXPECT_EQ(Narrow(GetWindowText(m_pFrame->GetWindow())), "Playback (Node): clip");
    CScriptedResponder responder;
    struct SRow {
        const char* szName;
        std::function<void()> run;
        int iType;
        int iOption;
        int iCommandIndex;
        std::function<void(const SCaptureDeviceCommand&)> check;
    };
    const HWND hWnd = m_pFrame->GetWindow();
    // Gives back a function that the loop runs later. Window and command are captured by value,
    // because uID is gone by then.
    auto command = [hWnd](UINT uID) { return [hWnd, uID] { SendMessage(hWnd, WM_COMMAND, uID, 0); }; };
    // All rows run on one frame, so their order matters: the command index grows from row to row.
    // Pause, stop, each seek and go to time open a new request and raise it; play, frame rate,
    // speed and the alive message keep it. The send option is 1 for what a user does, and 0 for
    // the alive message and the seek that asks for no reset.
    const SRow rows[] = {
        {"play", command(CPlaybackFrame::kPlayCommand), 38, 1, 0,
         [](const SCaptureDeviceCommand& c) { EXPECT_TRUE(c.m_bResetBuffer); }},
        {"pause: a new request", command(CPlaybackFrame::kPauseCommand), 41, 1, 1, nullptr},
        {"stop: another", command(CPlaybackFrame::kStopCommand), 39, 1, 2, nullptr},
        {"seek", [this] { m_pFrame->Seek(int32_t{250}, false, false); }, 40, 0, 3,
         [](const SCaptureDeviceCommand& c) {
             EXPECT_EQ(c.m_llPosition, 250);
             EXPECT_FALSE(c.m_bResetBuffer);
         }},
        {"a click's seek to half", [this] { static_cast<ISeekFloat*>(m_pFrame)->Seek(0.5); }, 40, 1, 4,
         [](const SCaptureDeviceCommand& c) {
             EXPECT_EQ(c.m_llPosition, 500);
             EXPECT_TRUE(c.m_bResetBuffer);
         }},
        {"the thumb at 250 of 1000", [hWnd] { SendMessage(hWnd, WM_HSCROLL, MAKEWPARAM(SB_THUMBPOSITION, 250), 0); },
         40, 1, 5, [](const SCaptureDeviceCommand& c) { EXPECT_EQ(c.m_llPosition, 250); }},
        {"frame rate 12",
         [&] {
             // The dialog must open with the current rate of 25. The script then enters 12 and
             // presses OK, and the row's check looks for the 12 in the command.
             responder.ExpectDialogRun(CSelectFrameRateDlg::kDialogID, [](HWND hDlg) {
                 EXPECT_EQ(GetDlgItemInt(hDlg, CSelectFrameRateDlg::kFrameRateEditID, nullptr, true), 25u);
                 SetDlgItemInt(hDlg, CSelectFrameRateDlg::kFrameRateEditID, 12, true);
                 SendMessage(hDlg, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
             });
             SendMessage(hWnd, WM_COMMAND, CPlaybackFrame::kFrameRateCommand, 0);
         },
         43, 1, 5, [](const SCaptureDeviceCommand& c) { EXPECT_EQ(c.m_iFrameRate, 12); }},
        {"speed, the dialog's OK",
         [&] {
             // OK without a change sends the speed the dialog opened with, 1.0.
             responder.ExpectDialog(CPlaybackFrame::kSpeedDialogID, IDOK);
             SendMessage(hWnd, WM_COMMAND, CPlaybackFrame::kSpeedCommand, 0);
         },
         72, 1, 5, [](const SCaptureDeviceCommand& c) { EXPECT_EQ(c.m_dPlaybackSpeed, 1.0); }},
        {"go to time 10:20",
         [&] {
             // The recording starts at 10:00, so 10:20 is sent as an offset of 1200 seconds, not
             // as a time of day.
             responder.ExpectDialogRun(CFindPlaybackTimeDlg::kDialogID, [](HWND hDlg) {
                 SetDlgItemText(hDlg, CFindPlaybackTimeDlg::kTimeEditID, L"10:20");
                 SendMessage(hDlg, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
             });
             SendMessage(hWnd, WM_COMMAND, CPlaybackFrame::kGoToTimeCommand, 0);
         },
         96, 1, 6, [](const SCaptureDeviceCommand& c) { EXPECT_EQ(c.m_iTime, 1200); }},
        {"alive, from the scheduler", [this] { RunTasksAfter(CPlaybackFrame::kAlivePeriod); }, 42, 0, 6, nullptr},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.szName);
        // The count below must hold this row's command alone.
        m_monitor.ClearSent();
        row.run();
        std::vector<SSentCommand> sent = m_monitor.Sent();
        // The buffer check's period passes too, without a command.
        ASSERT_EQ(sent.size(), 1u);
        const SCaptureDeviceCommand& c = sent[0].command;
        EXPECT_EQ(c.m_eType, row.iType);
        EXPECT_EQ(sent[0].iOption, row.iOption);
        // Device 7 and index 3 name the playback at the server, so every command has to carry
        // them, whatever its type.
        EXPECT_EQ(c.m_iDeviceID, 7);
        EXPECT_EQ(c.m_iIndex, 3);
        EXPECT_EQ(c.m_iCommandIndex, row.iCommandIndex);
        EXPECT_EQ(c.m_iMachineRole, CommandMachineRoleServer);
        EXPECT_EQ(c.m_iPlaybackType, 1);
        EXPECT_EQ(c.m_iStorageSource, 1);
        // Rows without fields of their own hold an empty function, and calling one would throw.
        if (row.check)
            row.check(c);
    }
    // Cancelled dialogs send nothing.
    m_monitor.ClearSent();
    responder.ExpectDialog(CPlaybackFrame::kSpeedDialogID, IDCANCEL);
    SendMessage(hWnd, WM_COMMAND, CPlaybackFrame::kSpeedCommand, 0);
    EXPECT_TRUE(m_monitor.Sent().empty());
}

TEST_F(PlaybackCommandsTest, SectionPointsNeedAPlayerAndACloneSendsTheWholeSeconds)
{
    NewFrame();
    const HWND hWnd = m_pFrame->GetWindow();
    CScriptedResponder responder;
    auto command = [hWnd](UINT uID) { SendMessage(hWnd, WM_COMMAND, uID, 0); };
    // Section points are taken from the player's current timestamp, and there is no player before
    // the first packet. Both points stay unset, and the clone command complains about the missing
    // start first.
    responder.ExpectBox(L"Section", L"Start Point Not Set", IDOK)
        .ExpectBox(L"Section", L"End Point Not Set", IDOK)
        .ExpectBox(L"Section", L"Missing section start", IDOK);
    command(CPlaybackFrame::kSectionStartCommand);
    command(CPlaybackFrame::kSectionEndCommand);
    command(CPlaybackFrame::kCloneSectionCommand);

    Deliver(PlaybackPacket(0, 1, 0));  // the player comes
    ASSERT_FALSE(m_player.Lines("Create").empty());
    // Timestamps count 1,000,000 to the second, so the section starts at 5 seconds.
    m_player.llCurrentTimestamp = 5000000;
    // With the start set, the clone command gets one check further and misses the end.
    responder.ExpectBox(L"Section", L"Start Point Set", IDOK).ExpectBox(L"Section", L"Missing section end", IDOK);
    command(CPlaybackFrame::kSectionStartCommand);
    command(CPlaybackFrame::kCloneSectionCommand);
    struct SRow {
        int64_t llEnd;
        const wchar_t* wszProblem;  // null: sent
        int32_t iSeconds;
    };
    // The start stays at 5,000,000 in all rows. Parts of a second are cut off: 7,999,999 is
    // 2.999999 seconds later and gives 2. An end equal to the start is allowed and gives 0; one
    // unit earlier is refused.
    const SRow rows[] = {
        {6000000, nullptr, 1},
        {5000000, nullptr, 0},
        {7999999, nullptr, 2},
        {4999999, L"End section before start section", 0},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.llEnd);
        m_monitor.ClearSent();
        m_player.llCurrentTimestamp = row.llEnd;
        // Setting the end succeeds even when it lies before the start. The order of the two is
        // checked only by the clone command.
        responder.ExpectBox(L"Section", L"End Point Set", IDOK);
        command(CPlaybackFrame::kSectionEndCommand);
        if (row.wszProblem != nullptr)
            responder.ExpectBox(L"Section", row.wszProblem, IDOK);
        command(CPlaybackFrame::kCloneSectionCommand);
        const std::vector<SSentCommand> sent = m_monitor.Sent();
        if (row.wszProblem != nullptr) {
            EXPECT_TRUE(sent.empty());
            // A refused section has no command to look at.
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].command.m_eType, CaptureDeviceCommandCloneMediaSection);
        EXPECT_EQ(sent[0].command.m_iTime, row.iSeconds);
        EXPECT_EQ(Narrow(sent[0].command.m_directory), "2020/01 January/01");
        EXPECT_EQ(Narrow(sent[0].command.m_name), "clip");
        // The server gets the start as a timestamp and the length in seconds; the end itself is
        // not among the fields checked here.
        EXPECT_EQ(sent[0].command.m_llTimestamp, 5000000);
        EXPECT_EQ(sent[0].iOption, 1);
    }
}

TEST_F(PlaybackCommandsTest, GoToTimeIsDisabledWithoutAStartingTime)
{
    NewFrame(InitializationMessage(L"", 60));
    EXPECT_FALSE(m_pFrame->IsCommandEnabled(CPlaybackFrame::kGoToTimeCommand));
    CScriptedResponder responder;  // no dialog may open
    // Sent straight to the window, past any greyed menu item, so the handler has to refuse the
    // command itself.
    SendMessage(m_pFrame->GetWindow(), WM_COMMAND, CPlaybackFrame::kGoToTimeCommand, 0);
    EXPECT_EQ(m_monitor.CountSent(CaptureDeviceCommandSetPlaybackTime), 0);
    // Only the command that needs a starting time is disabled; downloading works without one.
    EXPECT_TRUE(m_pFrame->IsCommandEnabled(CPlaybackFrame::kDownloadCommand));
}

class PlaybackMapPaneTest : public PlaybackFrameFixture {
protected:
    CScratchFolder m_scratch;
};

TEST_F(PlaybackMapPaneTest, TheFirstLocationMakesTheViewerAndShowsThePane)
{
    struct SRow {
        const char* szName;
        bool bVideo;
        int32_t iVideoWidth;
        int iSinglePane;
        int iPercent;
    };
    // Without a picture the map takes the whole splitter. With one both panes show, each with half
    // of the width.
    const SRow rows[] = {
        {"no video: the map alone", false, 0, SPLIT_PANE_RIGHT, 0},
        {"video: side by side", true, 390, SPLIT_PANE_NONE, 50},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.szName);
        CRecordingLocationsViewer viewer;
        m_monitor.pMapViewer = &viewer;
        SMonitorMessage message = InitializationMessage();
        message.m_videoChannelParameters = SVideoChannelParameters();
        // A width of 390 plus the window's 10 gives the 400 checked below. The map pane then
        // doubles it to 800.
        message.m_videoChannelParameters.Width = row.iVideoWidth;
        message.m_videoChannelParameters.Height = row.bVideo ? 300 : 0;
        NewFrame(message);
        const HWND hWnd = m_pFrame->GetWindow();
        RECT before;
        GetWindowRect(hWnd, &before);
        if (row.bVideo) {
            EXPECT_EQ(before.right - before.left, 400);
        }
        SDeviceLocation location;
        location.DeviceID = 42;
        location.Flags = SDeviceLocation::PositionValid;
        location.Latitude = 48.5;
        location.Longitude = 16.25;
        // The frame has made no new request yet, so index 0 is the current one and this location
        // counts.
        OnNetwork([&] { m_pFrame->HandlePlaybackLocation(location, 0); });
        OnNetwork([&] { m_pFrame->HandlePlaybackLocation(location, 5); });  // another request's
        PumpFrame(hWnd);
        ASSERT_GE(viewer.calls.size(), 3u);
        // The viewer gets its options and the device's name before the first location. It knows
        // the device as 1, although the location carries 42.
        EXPECT_EQ(viewer.calls[0], "SetOptions 2");
        EXPECT_EQ(viewer.calls[1], "SetDeviceName 1 'Device'");
        EXPECT_EQ(viewer.calls[2].rfind("SetLocation 1 -1", 0), 0u) << viewer.calls[2];
        EXPECT_EQ(viewer.calls.back(), "Open");
        // The second location must not make another viewer.
        EXPECT_EQ(m_monitor.Count("CreateLocationsViewer 2"), 1);
        RECT after;
        GetWindowRect(hWnd, &after);
        if (row.bVideo) {
            EXPECT_EQ(after.right - after.left, 800);
        } else {
            // Without video the frame starts at 250 x 150, too small for a map, so it has to grow
            // to at least 300 each way.
            EXPECT_GE(after.right - after.left, 300);
            EXPECT_GE(after.bottom - after.top, 300);
        }
        EXPECT_EQ(SplitterGetSinglePaneMode(m_pFrame->GetSplitter()), row.iSinglePane);
        EXPECT_EQ(SplitterGetPosPct(m_pFrame->GetSplitter()), row.iPercent);
        // What shows: the blue video pane left, the green map pane right.
        PumpFrame(hWnd);
        SUiImage picture;
        ASSERT_TRUE(GrabPicture(m_pFrame->GetSplitter(), m_scratch.Native() + "/panes.png", &picture));
        const SRgb blue{0, 0, 255};
        const SRgb green{0, 255, 0};
        // Points at one and three quarters of the width fall into different panes when they share
        // it, and both into the map when it stands alone.
        EXPECT_EQ(PixelOf(picture, picture.width / 4, picture.height / 2), row.bVideo ? blue : green);
        EXPECT_EQ(PixelOf(picture, picture.width * 3 / 4, picture.height / 2), green);
        CloseFrame();
        // Closing the frame gives the viewer back exactly once, and no reference may remain,
        // because the viewer is a local of this row.
        EXPECT_EQ(m_monitor.Count("ReleaseLocationsViewer"), 1);
        EXPECT_EQ(viewer.GetRefs(), 0);
        m_monitor.ClearCalls();
        // The viewer ends with this row, so the monitor must not keep pointing to it.
        m_monitor.pMapViewer = nullptr;
    }
}

TEST_F(PlaybackMapPaneTest, WithoutAMapLibraryLocationsAreIgnored)
{
    NewFrame();
    SDeviceLocation location;
    OnNetwork([&] { m_pFrame->HandlePlaybackLocation(location, 0); });
    PumpFrame(m_pFrame->GetWindow());
    // The video pane stays alone, as before the location came.
    EXPECT_EQ(SplitterGetSinglePaneMode(m_pFrame->GetSplitter()), SPLIT_PANE_LEFT);
    // The frame did ask for a viewer; it carries on when it gets none.
    EXPECT_EQ(m_monitor.Count("CreateLocationsViewer 2"), 1);
}

class PlaybackCloseTest : public PlaybackFrameFixture {};

TEST_F(PlaybackCloseTest, CloseAsksTheCollectionAndOnlyTheRemovalDestroys)
{
    NewFrame();
    const HWND hWnd = m_pFrame->GetWindow();
    // Both ways to close only leave a request with the collection, which names the playback by
    // device 7 and index 3. The window has to stay until the collection removes the frame.
    SendMessage(hWnd, WM_CLOSE, 0, 0);
    SendMessage(hWnd, WM_COMMAND, CPlaybackFrame::kCloseCommand, 0);
    PumpFrame(hWnd);
    EXPECT_TRUE(IsWindow(hWnd));
    EXPECT_EQ(m_collection.requests, (std::vector<std::string>{"7 3 2", "7 3 2"}));
    // Makes the player, so that there is one for the closing to stop.
    Deliver(PlaybackPacket(0, 1, 0));
    m_monitor.ClearSent();
    CloseFrame();
    EXPECT_FALSE(IsWindow(hWnd));
    EXPECT_EQ(m_monitor.SentTypes(), std::vector<int>{CaptureDeviceCommandClosePlayback});
    EXPECT_FALSE(m_player.Lines("Stop").empty());
    // Nothing is left on the scheduler, and nothing runs later.
    RunTasksAfter(CPlaybackFrame::kAlivePeriod);
    // The list was not cleared after closing, so an alive message from a task left behind would
    // show as a second entry.
    EXPECT_EQ(m_monitor.SentTypes(), std::vector<int>{CaptureDeviceCommandClosePlayback});
}

TEST_F(PlaybackCloseTest, TheStatusBarShowsTheStateAndTheFreeBuffer)
{
    NewFrame();
    PumpFrame(m_pFrame->GetWindow());
    m_pFrame->UpdateStatusText();
    // Before the first packet there is no player and no buffer, and the free part shows as 0, not
    // as 100 percent.
    EXPECT_EQ(Narrow(GetStatusBarText(m_pFrame->GetStatusBar(), SB_SIMPLEID)), "Playing [buffer-avail=0.00%]");
    Deliver(PlaybackPacket(0, 1, 0));
    // A pause is shown as stopped. The first packet has brought the player by now, and its empty
    // buffer is wholly free.
    m_pFrame->Pause();
    m_pFrame->UpdateStatusText();
    EXPECT_EQ(Narrow(GetStatusBarText(m_pFrame->GetStatusBar(), SB_SIMPLEID)), "Stopped [buffer-avail=100.00%]");
}

}  // namespace playback_frame_test
