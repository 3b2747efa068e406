// The snapshots strip over a registry of solid-colour JPEGs: its layout,
// live and past modes through the scroll bar, the posts of the snapshots
// task, files that are gone, clicks that ask for a playback, and on the
// desktop backend its colours and times read back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "console/live/VideoSnapshotsView.h"
#include "console/live/tests/PlotTestSupport.h"
#include "core/text/DateTime.h"
#include "platform/SystemTime.h"
#include "platform/ui/Controls.h"
#include "platform/ui/DialogTypes.h"
#include "testing/ScratchFolder.h"
#include "testing/TestUserMonitor.h"

namespace snapshots_view_test {

constexpr int32_t kDevice = 7;
constexpr DWORD kPaneStyle = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_HSCROLL;

// 2026/12/19 10:20:00 local, then every 3 seconds.
uint64_t TimeOf(int i)
{
    // Converted from local time, so the strip's clock texts are the same in any time zone: index 4
    // is 10:20:12.
    SDateTime local{2026, 12, 19, 10, 20, 0};
    uint64_t qwTime = 0;
    LocalDateTimeToFileTime(qwTime, local);
    // Widened before multiplying: index 600 stands for 1800 seconds, which in 100 ns ticks no
    // longer fits 32 bits.
    return qwTime + static_cast<uint64_t>(i) * 3 * kFileTimeTicksPerSecond;
}

// A global, because the platform's time source is set as a plain function pointer and cannot carry
// state.
uint64_t g_qwNow = 0;
uint64_t FakeNow()
{
    return g_qwNow;
}

class SnapshotsViewTest : public ::testing::Test {
protected:
    // Runs after a failed assertion as well, so a fake clock set by one test does not reach the
    // next.
    void TearDown() override
    {
        m_view.Destroy();
        PlatformSetSystemFileTimeSourceForTesting(nullptr);
    }
    HWND Show(int iWidth = 800, int iHeight = 200)
    {
        const HWND hWnd = m_view.Create(m_frame.GetMainWindow(), RECT{0, 0, iWidth, iHeight}, kPaneStyle, WS_EX_CLIENTEDGE);
        EXPECT_NE(hWnd, nullptr);
        Pump();
        return hWnd;
    }
    // Invalidates the whole pane first, so that there is something to paint, and returns the
    // messages handled. A test that counts two kinds of message from one batch has to keep the
    // result, as the next call starts a new one.
    std::vector<UINT> Pump()
    {
        InvalidateRect(m_view.GetHandle(), nullptr, true);
        return plot_probes::Pump(m_view.GetHandle());
    }
    // Only writes the file; neither the registry nor the view hears of it. Tests rebuild the name
    // "snap8.jpg" themselves after Register(8), so the naming must stay as it is.
    std::wstring Write(int i, SRgb colour = SRgb{40, 80, 160})
    {
        const std::wstring path = m_scratch.Path(L"snap" + std::to_wstring(i) + L".jpg");
        EXPECT_TRUE(UiEncodeImage(FilledPicture(64, 48, colour), std::string(path.begin(), path.end())));
        return path;
    }
    void Register(int i) { m_registry.AddFile(TimeOf(i), kDevice, 0, Write(i)); }
    // The shown thumbnails as indices of TimeOf.
    std::vector<int> Shown()
    {
        std::vector<int> shown;
        // The inverse of TimeOf: a time 9 seconds after the first gives 9 / 3 = 3.
        for (const uint64_t qwTime : m_view.GetImageTimes())
            shown.push_back(static_cast<int>((qwTime - TimeOf(0)) / (3 * kFileTimeTicksPerSecond)));
        return shown;
    }
    void Scroll(UINT uCode, int iPosition = 0)
    {
        // Sent, not posted: the view has handled the scroll when this returns, so a test may check
        // the row without pumping. The position shares a word with the code and is meant for the
        // thumb codes.
        SendMessage(m_view.GetHandle(), WM_HSCROLL, MAKEWPARAM(uCode, iPosition), 0);
    }

    CScratchFolder m_scratch;
    CSnapshotFilesMap m_registry;
    CTestUserMonitor m_frame;
    // Declared last, so it is built after the frame and registry it points to and destroyed before
    // them.
    CVideoSnapshotsView m_view{&m_frame, &m_registry};
};

TEST_F(SnapshotsViewTest, TheLayoutFitsSquareThumbnailsOfTheHeightLessFifty)
{
    struct SLayout {
        int w, h, s, n;
    };
    // The side is the height less 50, and below 30 nothing fits: 79 gives 29 and no thumbnails,
    // while 80 gives 30 and 22 of them, 660 pixels that leave 140 for the gaps. In 100x300 the
    // width is the limit, so the side is 90 and not 250.
    for (const SLayout c : {SLayout{800, 200, 150, 5}, SLayout{800, 79, 29, 0}, SLayout{800, 80, 30, 22},
                            SLayout{100, 300, 90, 1}}) {
        // Starts at -1 so that the expected 0 has to be written by ComputeLayout.
        int s = 0, n = -1;
        CVideoSnapshotsView::ComputeLayout(c.w, c.h, s, n);
        EXPECT_EQ(s, c.s) << c.w << "x" << c.h;
        EXPECT_EQ(n, c.n) << c.w << "x" << c.h;
    }
    Show(800, 200);
    EXPECT_EQ(m_view.GetThumbnailSize(), 150);
    EXPECT_EQ(m_view.GetThumbnailsPerRow(), 5);
    SCROLLINFO info;
    info.fMask = SIF_RANGE;
    ASSERT_TRUE(GetScrollInfo(m_view.GetHandle(), SB_HORZ, &info));
    // The scroll bar runs from 0 to 1000 however many snapshots there are; the positions expected
    // in the tests below are on this scale.
    EXPECT_EQ(info.nMax, 1000);
}

TEST_F(SnapshotsViewTest, ANarrowerPaneDropsTheOldestAndAWiderOneFetchesThemAgain)
{
    for (int i = 0; i < 8; ++i)
        Register(i);
    const HWND hWnd = Show();
    m_view.SetChannel(kDevice, 0);
    // Five of the eight fit, and the newest are taken. At 500 wide three of 150 fit, so 3 and 4
    // leave on the left; the wider pane has to get them from the registry again.
    EXPECT_EQ(Shown(), (std::vector<int>{3, 4, 5, 6, 7}));
    MoveWindow(hWnd, 0, 0, 500, 200, true);
    EXPECT_EQ(Shown(), (std::vector<int>{5, 6, 7}));
    MoveWindow(hWnd, 0, 0, 800, 200, true);
    EXPECT_EQ(Shown(), (std::vector<int>{3, 4, 5, 6, 7}));
}

TEST_F(SnapshotsViewTest, TheStripGoesLiveAndPastAndBackThroughItsScrollBar)
{
    for (int i = 0; i < 8; ++i)
        Register(i);
    Show();
    m_view.SetChannel(kDevice, 0);
    m_view.ProcessFoundMediaSnapshots();
    Pump();
    // Channel 0 is titled 1.
    EXPECT_EQ(m_view.GetTitle(), L"Device 7: 1 [Live]");
    struct SStep {
        const char* szName;
        std::function<void()> act;
        std::vector<int> shown;
        // Checked beside the title, because ModePast and ModePastForward both read "Past" there.
        int iMode;
        const wchar_t* wszTitleMode;
    };
    // The steps build on each other: each starts from the row and mode the one before it left, so
    // they can't be reordered or dropped singly.
    const std::vector<SStep> steps = {
        {"a live snapshot enters at the right",
         [&] {
             Register(8);
             m_view.AddLiveSnapshot(TimeOf(8), kDevice, 0, m_scratch.Path(L"snap8.jpg"));
         },
         {4, 5, 6, 7, 8}, CVideoSnapshotsView::ModeLive, L"Live"},
        {"another channel's snapshot is not shown",
         [&] { m_view.AddLiveSnapshot(TimeOf(9), kDevice, 1, Write(99)); }, {4, 5, 6, 7, 8},
         CVideoSnapshotsView::ModeLive, L"Live"},
        {"a line left goes into the past", [&] { Scroll(SB_LINELEFT); }, {3, 4, 5, 6, 7},
         CVideoSnapshotsView::ModePast, L"Past"},
        {"a live snapshot is not added in the past",
         [&] {
             // In the registry but not in the row. The later steps to the right find it there,
             // which is how 9 comes into view.
             Register(9);
             m_view.AddLiveSnapshot(TimeOf(9), kDevice, 0, m_scratch.Path(L"snap9.jpg"));
         },
         {3, 4, 5, 6, 7}, CVideoSnapshotsView::ModePast, L"Past"},
        {"a line right steps forward", [&] { Scroll(SB_LINERIGHT); }, {4, 5, 6, 7, 8},
         CVideoSnapshotsView::ModePastForward, L"Past"},
        {"to the newest", [&] { Scroll(SB_LINERIGHT); }, {5, 6, 7, 8, 9}, CVideoSnapshotsView::ModePastForward,
         L"Past"},
        {"a line right at the newest is live again", [&] { Scroll(SB_LINERIGHT); }, {5, 6, 7, 8, 9},
         CVideoSnapshotsView::ModeLive, L"Live"},
        {"back three", [&] { Scroll(SB_LINELEFT), Scroll(SB_LINELEFT), Scroll(SB_LINELEFT); }, {2, 3, 4, 5, 6},
         CVideoSnapshotsView::ModePast, L"Past"},
        {"the thumb at 0 starts after the oldest",
         [&] {
             m_view.ProcessFoundMediaSnapshots();
             // Position 0 is the moment of snapshot 0, and the row takes what follows it: 1 to 5.
             Scroll(SB_THUMBPOSITION, 0);
         },
         {1, 2, 3, 4, 5}, CVideoSnapshotsView::ModePastForward, L"Past"},
        {"the thumb at 1000 loads the newest row, live", [&] { Scroll(SB_THUMBPOSITION, 1000); }, {5, 6, 7, 8, 9},
         CVideoSnapshotsView::ModeLive, L"Live"},
    };
    for (const SStep& step : steps) {
        // Names the step in a failure. The checks do not stop the loop, so after one failing step
        // the later ones may fail only as a consequence.
        SCOPED_TRACE(step.szName);
        step.act();
        Pump();
        EXPECT_EQ(Shown(), step.shown);
        EXPECT_EQ(m_view.GetMode(), step.iMode);
        EXPECT_EQ(m_view.GetTitle(), std::wstring(L"Device 7: 1 [") + step.wszTitleMode + L"]");
    }
}

TEST_F(SnapshotsViewTest, TheSnapshotsTaskPostsTheScrollPositionUnlessTheThumbIsDragged)
{
    for (int i = 0; i < 8; ++i)
        Register(i);
    Show();
    m_view.SetChannel(kDevice, 0);
    m_view.ProcessFoundMediaSnapshots();  // the oldest is known now
    EXPECT_EQ(plot_probes::CountOf(Pump(), WM_SNAPSHOTS_SCROLL_POSITION), 1);
    Register(8);
    m_view.AddLiveSnapshot(TimeOf(8), kDevice, 0, m_scratch.Path(L"snap8.jpg"));
    // Kept in a variable because both counts must come from the same batch of messages.
    std::vector<UINT> log = Pump();
    EXPECT_EQ(plot_probes::CountOf(log, WM_SNAPSHOTS_REPAINT), 1);
    EXPECT_EQ(plot_probes::CountOf(log, WM_SNAPSHOTS_SCROLL_POSITION), 1);
    // Front 4 of 0 to 8.
    EXPECT_EQ(GetScrollPos(m_view.GetHandle(), SB_HORZ), 4 * 1000 / 8);

    // A quarter of the way from 0 to 8 is the moment of snapshot 2, so the row starts at 3. The
    // drag stays open until SB_THUMBPOSITION below.
    Scroll(SB_THUMBTRACK, 250);
    EXPECT_EQ(Shown(), (std::vector<int>{3, 4, 5, 6, 7}));
    Register(9);
    m_view.ProcessFoundMediaSnapshots();
    // While the drag is open no position is posted, which would move the thumb away from where the
    // user holds it.
    EXPECT_EQ(plot_probes::CountOf(Pump(), WM_SNAPSHOTS_SCROLL_POSITION), 0);

    // Ends the drag, and the next pass of the task posts again. The row still starts at 3, now
    // with 10 as the newest, hence 300.
    Scroll(SB_THUMBPOSITION, 250);
    Register(10);
    m_view.ProcessFoundMediaSnapshots();
    EXPECT_EQ(plot_probes::CountOf(Pump(), WM_SNAPSHOTS_SCROLL_POSITION), 1);
    EXPECT_EQ(GetScrollPos(m_view.GetHandle(), SB_HORZ), 3 * 1000 / 10);
}

TEST_F(SnapshotsViewTest, AFileTheRegistrysLimitDeletedIsSkipped)
{
    // Snapshot names repeat within a second: the last entry names the file
    // of the first, which the limit deletes.
    const std::wstring shared = Write(0);
    m_registry.AddFile(TimeOf(0), kDevice, 0, shared);
    Register(1);
    Register(2);
    // Fills the registry to exactly kMaximumFiles entries, counting the three above. They belong
    // to another device, so they take up room without appearing in the strip, and their files need
    // not exist.
    for (int i = 3; i < CSnapshotFilesMap::kMaximumFiles; ++i)
        m_registry.AddFile(TimeOf(i), kDevice + 1, 0, m_scratch.Path(L"other" + std::to_wstring(i)));
    // One entry over the limit: the oldest goes together with its file, which is also the file
    // this new entry names.
    m_registry.AddFile(TimeOf(600), kDevice, 0, shared);
    struct stat info;
    // Makes sure the file is really gone; otherwise the check on the row would prove nothing about
    // missing files.
    ASSERT_NE(stat(std::string(shared.begin(), shared.end()).c_str(), &info), 0);
    Show();
    m_view.SetChannel(kDevice, 0);
    EXPECT_EQ(Shown(), (std::vector<int>{1, 2}));
}

TEST_F(SnapshotsViewTest, AClickOnAThumbnailAsksForAPlaybackFromItsMoment)
{
    for (int i = 0; i < 5; ++i)
        Register(i);
    Show();
    m_view.SetChannel(kDevice, 0);
    Pump();
    const std::vector<std::pair<int, int>> spans = m_view.GetImageSpans();
    ASSERT_EQ(spans.size(), 5u);
    // Thumbnails 150 wide with gaps of (800 - 750) / 6 = 8.
    EXPECT_EQ(spans[0], (std::pair<int, int>{8, 158}));
    EXPECT_EQ(spans[1], (std::pair<int, int>{166, 316}));
    // Multiplied before dividing to keep the tenth: 37.4 seconds after snapshot 1, which the
    // request below gives as 38. The clock stands still, so the number does not depend on how fast
    // the test runs.
    g_qwNow = TimeOf(1) + 374 * kFileTimeTicksPerSecond / 10;
    PlatformSetSystemFileTimeSourceForTesting(&FakeNow);
    // 240 lies in the second span, 166 to 316, so snapshot 1 is the one clicked.
    ASSERT_TRUE(UiTestClick(m_view.GetHandle(), POINT{240, 100}));
    Pump();
    ASSERT_TRUE(UiTestClick(m_view.GetHandle(), POINT{162, 100}));  // a gap
    Pump();
    // The whole list is compared, so the click at 162, between 158 and 166, must have added no
    // call.
    const std::vector<std::string> expected = {"RequestAbstractMediaPlayback 7 '' 38 0 -1"};
    EXPECT_EQ(m_frame.Calls(), expected);
}

// The snapshots task's thread adds files while the window paints and
// scrolls.
TEST_F(SnapshotsViewTest, StressTheTaskAddsSnapshotsWhileTheStripPaintsAndScrolls)
{
    for (int i = 0; i < 6; ++i)
        Register(i);
    const HWND hWnd = Show();
    m_view.SetChannel(kDevice, 0);
    std::atomic<bool> bStop{false};
    std::atomic<int> iAdded{6};
    std::thread task([&] {
        // Ends on the flag, or at 400 so that a slow window thread does not let the files pile up
        // without limit.
        for (int i = 6; !bStop.load() && i < 400; ++i) {
            // The file is written first, then registered, then announced, so the view is not told
            // of a snapshot that can't be loaded yet.
            const std::wstring path = Write(i);
            m_registry.AddFile(TimeOf(i), kDevice, 0, path);
            m_view.AddLiveSnapshot(TimeOf(i), kDevice, 0, path);
            m_view.ProcessFoundMediaSnapshots();
            // Raised last, so it counts snapshots that have gone through all the calls.
            ++iAdded;
        }
    });
    const UINT codes[] = {SB_LINELEFT, SB_LINELEFT, SB_LINERIGHT, SB_THUMBTRACK, SB_THUMBPOSITION, SB_LINERIGHT};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Goes on for at least 300 passes and until 60 snapshots are in, but no longer than 60
    // seconds: a stalled task then fails the count check below instead of hanging the test.
    for (int i = 0; (i < 300 || iAdded.load() < 60) && std::chrono::steady_clock::now() < until; ++i) {
        // The six codes take turns while the position jumps about within 0 to 1000: pass 4 is
        // SB_THUMBPOSITION at 148, pass 28 the same code at 35.
        Scroll(codes[i % 6], (i * 37) % 1001);
        Pump();
    }
    bStop = true;
    // Joined before the last pump, so the final paint and the checks see a state that no longer
    // changes. The thread also uses locals of this test by reference.
    task.join();
    Pump();
    EXPECT_GE(iAdded.load(), 60);
    // Five is what a pane of 800x200 holds, however many snapshots were added.
    EXPECT_LE(static_cast<int>(m_view.GetImageTimes().size()), 5);
    EXPECT_EQ(m_view.GetImageSpans().size(), m_view.GetImageTimes().size());
    (void)hWnd;
}

// Five colours from ffmpeg, on real widgets off screen.
TEST(Interop_tesseract, TheStripShowsEachSnapshotsColourAndItsTimeOffScreen)
{
    REQUIRE_TOOL("tesseract");
    REQUIRE_TOOL("ffmpeg");
    CScratchFolder scratch;
    if (!plot_probes::StartOffscreenDesktop(scratch.Native()))
        GTEST_SKIP() << "no desktop backend";
    // Each name serves as ffmpeg's colour and as the file name. It is lime and not green, since
    // green by that name is only half bright.
    const std::vector<std::pair<std::string, SRgb>> colours = {
        {"red", {255, 0, 0}}, {"lime", {0, 255, 0}}, {"blue", {0, 0, 255}}, {"yellow", {255, 255, 0}}, {"white", {255, 255, 255}}};
    CSnapshotFilesMap registry;
    for (size_t i = 0; i < colours.size(); ++i) {
        const std::string path = scratch.Native() + "/" + colours[i].first + ".jpg";
        ASSERT_EQ(RunTool("ffmpeg -v error -y -f lavfi -i color=c=" + colours[i].first +
                              ":size=320x240 -frames:v 1 '" + path + "'",
                          "")
                      .exitCode,
                  0);
        registry.AddFile(TimeOf(static_cast<int>(i)), kDevice, 0, std::wstring(path.begin(), path.end()));
    }
    {
        CTestUserMonitor frame;
        CVideoSnapshotsView view(&frame, &registry);
        // The layer's own window bar lies over the bottom of the client
        // area, where the times are: the pane is read without it.
        const HWND hWnd = view.Create(frame.GetMainWindow(), RECT{0, 0, 800, 200}, kPaneStyle & ~WS_HSCROLL,
                                      WS_EX_CLIENTEDGE);
        ASSERT_NE(hWnd, nullptr);
        ShowWindow(frame.GetMainWindow(), SW_SHOW);
        view.SetChannel(kDevice, 0);
        for (int i = 0; i < 20; ++i)
            plot_probes::Pump(hWnd);
        const std::string shot = scratch.Native() + "/snapshots.png";
        SUiImage picture;
        ASSERT_TRUE(GrabPicture(hWnd, shot, &picture));
        plot_probes::KeepShot(shot, "snapshots.png");
        const std::vector<std::pair<int, int>> spans = view.GetImageSpans();
        ASSERT_EQ(spans.size(), 5u);
        // The pictures' square starts at 2f + 15 with f = (200 - 150 - 30) / 4.
        for (size_t i = 0; i < spans.size(); ++i) {
            // Here f is 5, so the pictures start at row 25 and their middle is row 100. The first
            // span, 8 to 158, is read at column 83.
            const SRgb centre = PixelOf(picture, (spans[i].first + spans[i].second) / 2, 25 + 75);
            // JPEG is lossy, so each channel may be off by a little.
            EXPECT_TRUE(NearColour(centre, colours[i].second, 8))
                << colours[i].first << ": " << centre.r << "," << centre.g << "," << centre.b;
        }
        // The pictures end at row 25 + 150 = 175, and the times stand below them.
        const std::string times = plot_probes::ReadText(picture, RECT{0, 178, 800, 198}, scratch.Native() + "/t.png", 3);
        for (const char* szTime : {"10:20:00", "10:20:03", "10:20:06", "10:20:09", "10:20:12"})
            EXPECT_NE(times.find(szTime), std::string::npos) << szTime << " not in: " << times;
        const std::string title = plot_probes::ReadText(picture, RECT{0, 0, 300, 18}, scratch.Native() + "/title.png");
        EXPECT_NE(title.find("Device 7: 1 [Live]"), std::string::npos) << title;
        // Destroyed while the frame and the registry still exist, as TearDown does for the other
        // tests.
        view.Destroy();
    }
}

} // namespace snapshots_view_test
