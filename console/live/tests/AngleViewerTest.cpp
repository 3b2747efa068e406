// The angle dial: its text, its needle and its circle on the window's
// surface, and angles set from another thread while it paints.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "console/live/AngleViewer.h"
#include "console/live/tests/PlotTestSupport.h"
#include "testing/ScratchFolder.h"
#include "testing/TestUserMonitor.h"

namespace angle_viewer_test {

using plot_probes::At;

// One hundredth of a degree in radians: 18000 of them make 180 degrees, or pi. So -9000 *
// kHundredthsOfDegree is -pi/2, the -90 degrees used below.
constexpr double kHundredthsOfDegree = M_PI / 18000;

class AngleViewerTest : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so the dial's window goes while its parent in m_frame
    // still exists. It also runs after the tests that never call Show, so Destroy has to cope with
    // a viewer without a window.
    void TearDown() override { m_viewer.Destroy(); }
    HWND Show()
    {
        const HWND hWnd = m_viewer.Create(m_frame.GetMainWindow(), RECT{0, 0, 300, 330}, WS_CHILD | WS_VISIBLE);
        EXPECT_NE(hWnd, nullptr);
        // Invalidates the whole client area so that the Pump below has a paint to deliver; the
        // tests read pixels as soon as Show returns.
        InvalidateRect(hWnd, nullptr, true);
        plot_probes::Pump(hWnd);
        return hWnd;
    }
    // Takes the centre and radius from the viewer's own DialOf, so the probes follow the client
    // size. The tests therefore check the drawing against DialOf, not DialOf itself.
    CAngleViewer::SDial Dial(HWND hWnd)
    {
        RECT client;
        GetClientRect(hWnd, &client);
        return CAngleViewer::DialOf(client);
    }

    CTestUserMonitor m_frame;
    CAngleViewer m_viewer;
};

TEST_F(AngleViewerTest, BeforeAValueTheDialShowsOnlyItsText)
{
    const HWND hWnd = Show();
    EXPECT_FALSE(m_viewer.HasAngle());
    // Yellow is the circle and green the needle; neither may appear before SetAngle.
    EXPECT_TRUE(plot_probes::PixelsOf(hWnd, plot_probes::kYellow).empty());
    EXPECT_TRUE(plot_probes::PixelsOf(hWnd, plot_probes::kGreen).empty());
    EXPECT_FALSE(plot_probes::PixelsOf(hWnd, plot_probes::kWhite).empty());  // "No angle"
}

TEST_F(AngleViewerTest, TheTextReadsDegreesAndANegativeAngleAlsoItsPositiveEquivalent)
{
    EXPECT_EQ(CAngleViewer::FormatAngleText(M_PI / 2), L"90.0\u00B0");
    EXPECT_EQ(CAngleViewer::FormatAngleText(0), L"0.0\u00B0");
    // The value in brackets is the angle plus a full turn: -90 + 360 = 270.
    EXPECT_EQ(CAngleViewer::FormatAngleText(-9000 * kHundredthsOfDegree), L"-90.0\u00B0 (270.0\u00B0)");
}

TEST_F(AngleViewerTest, TheNeedleEndsAtFourFifthsOfTheRadiusInTheAnglesDirection)
{
    const HWND hWnd = Show();
    const CAngleViewer::SDial dial = Dial(hWnd);
    // Truncated to whole pixels: a radius of 101 gives 80.8 and so a reach of 80. The probes then
    // look at 79 and 40 pixels from the centre for the needle, and at 81 for its absence.
    const int iReach = static_cast<int>(0.8 * dial.r);
    struct SCase {
        double dRadians;
        int iSign;  // right 1, left -1
    };
    // The two angles share one window, so the second pass also shows that the first needle was
    // erased: its place is the opposite side probed below.
    for (const SCase c : {SCase{M_PI / 2, 1}, SCase{-9000 * kHundredthsOfDegree, -1}}) {
        SCOPED_TRACE(c.dRadians);
        m_viewer.SetAngle(c.dRadians);
        const std::vector<UINT> log = plot_probes::Pump(hWnd);
        // Show has already drained the queue, so the single message counted here comes from this
        // SetAngle.
        EXPECT_EQ(plot_probes::CountOf(log, WM_VISUAL_PLAYER_INVALIDATE), 1);
        // A line leaves out its end pixel.
        EXPECT_EQ(At(hWnd, dial.cx + c.iSign * (iReach - 1), dial.cy), plot_probes::kGreen);
        EXPECT_EQ(At(hWnd, dial.cx + c.iSign * iReach / 2, dial.cy), plot_probes::kGreen);
        EXPECT_NE(At(hWnd, dial.cx + c.iSign * (iReach + 1), dial.cy), plot_probes::kGreen);
        EXPECT_NE(At(hWnd, dial.cx - c.iSign * iReach / 2, dial.cy), plot_probes::kGreen);
        EXPECT_NE(At(hWnd, dial.cx, dial.cy - iReach / 2), plot_probes::kGreen);
    }
    // Two angles were set, so the previous one is the first case's and not the current -pi/2.
    EXPECT_DOUBLE_EQ(m_viewer.GetPreviousAngle(), M_PI / 2);
}

TEST_F(AngleViewerTest, TheCirclesPixelsLieWithinAPixelOfTheRadius)
{
    const HWND hWnd = Show();
    m_viewer.SetAngle(1.0);
    plot_probes::Pump(hWnd);
    const CAngleViewer::SDial dial = Dial(hWnd);
    const std::vector<POINT> yellow = plot_probes::PixelsOf(hWnd, plot_probes::kYellow);
    // A one-pixel circle has roughly 5.7 pixels per pixel of radius, so four times the radius
    // leaves room for rounding but not for a large gap.
    ASSERT_GT(yellow.size(), static_cast<size_t>(4 * dial.r));
    int quadrants[4] = {};
    for (const POINT& p : yellow) {
        const double d = std::hypot(p.x - dial.cx, p.y - dial.cy);
        EXPECT_LE(std::fabs(d - dial.r), 1.0) << p.x << "," << p.y;
        // The index adds 1 for the right half and 2 for the lower half: 0 is upper left, 3 is
        // lower right. A quarter arc has about 1.4 r pixels, so asking for more than r in each
        // quarter finds an arc that is missing on one side only.
        ++quadrants[(p.x >= dial.cx ? 1 : 0) + (p.y >= dial.cy ? 2 : 0)];
    }
    for (const int n : quadrants)
        EXPECT_GT(n, dial.r);
}

TEST(AngleViewerStress, APacketThreadSetsAnglesWhileTheWindowPaints)
{
    CTestUserMonitor frame;
    CAngleViewer viewer;
    const HWND hWnd = viewer.Create(frame.GetMainWindow(), RECT{0, 0, 200, 230}, WS_CHILD | WS_VISIBLE);
    ASSERT_NE(hWnd, nullptr);
    std::atomic<bool> bStop{false};
    std::atomic<int> iSet{0};
    // Angles keep coming at a device's pace until the paints are done.
    std::thread packets([&] {
        for (int i = 0; !bStop.load(); ++i) {
            // Runs from -18000 to 17999 hundredths, that is -180.00 to 179.99 degrees, and then
            // starts over.
            viewer.SetAngle((i % 36000 - 18000) * kHundredthsOfDegree);
            ++iSet;
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    int iPaints = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Goes on until there are both 200 paints and 1000 angles, so that the two threads really
    // overlap; the deadline ends the loop if one of them stalls.
    while ((iPaints < 200 || iSet.load() < 1000) && std::chrono::steady_clock::now() < until) {
        const std::vector<UINT> log = plot_probes::Pump(hWnd);
        iPaints += plot_probes::CountOf(log, WM_PAINT);
        // Keeps a paint due for the next Pump even if no new angle has asked for one.
        InvalidateRect(hWnd, nullptr, false);
    }
    bStop = true;
    // The thread uses the viewer by reference, so it must have ended before Destroy. No ASSERT
    // stands between its start and this join, since an early return would destroy a joinable
    // std::thread and terminate the process.
    packets.join();
    // Paints once more with no more angles arriving, so the needle looked for below is that of a
    // settled state.
    plot_probes::Pump(hWnd);
    EXPECT_GE(iPaints, 200);
    EXPECT_TRUE(viewer.HasAngle());
    EXPECT_FALSE(plot_probes::PixelsOf(hWnd, plot_probes::kGreen).empty());
    viewer.Destroy();
}

TEST(Interop_tesseract, TheDialShowsNoAngleAndThenTheDegrees)
{
    REQUIRE_TOOL("tesseract");
    CScratchFolder scratch;
    if (!plot_probes::StartOffscreenDesktop(scratch.Native()))
        GTEST_SKIP() << "no desktop backend";
    CTestUserMonitor frame;
    CAngleViewer viewer;
    const HWND hWnd = viewer.Create(frame.GetMainWindow(), RECT{0, 0, 300, 330}, WS_CHILD | WS_VISIBLE);
    ASSERT_NE(hWnd, nullptr);
    ShowWindow(frame.GetMainWindow(), SW_SHOW);
    InvalidateRect(hWnd, nullptr, true);
    plot_probes::Pump(hWnd);
    SUiImage picture;
    ASSERT_TRUE(GrabPicture(hWnd, scratch.Native() + "/none.png", &picture));
    plot_probes::KeepShot(scratch.Native() + "/none.png", "angle-none.png");
    // This rectangle lies around the middle of the 300 by 330 window, where the text stands while
    // there is no angle. Once there is one, the text is read from a strip at the top instead.
    const std::string none = plot_probes::ReadText(picture, RECT{60, 140, 240, 180}, scratch.Native() + "/n.png");
    EXPECT_NE(none.find("No angle"), std::string::npos) << none;
    viewer.SetAngle(-9000 * kHundredthsOfDegree);
    plot_probes::Pump(hWnd);
    ASSERT_TRUE(GrabPicture(hWnd, scratch.Native() + "/angle.png", &picture));
    plot_probes::KeepShot(scratch.Native() + "/angle.png", "angle.png");
    const std::string text = plot_probes::ReadText(picture, RECT{60, 5, 240, 28}, scratch.Native() + "/t.png");
    // Looks for the digits only, so the result does not depend on how the degree sign is
    // recognised.
    EXPECT_NE(text.find("-90.0"), std::string::npos) << text;
    EXPECT_NE(text.find("270.0"), std::string::npos) << text;
    viewer.Destroy();
}

} // namespace angle_viewer_test
