// The historic activity window painted on real widgets off screen: its
// background, bars, markers, ticks and legend probed in the grab, and its
// texts read back by tesseract.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "console/history/tests/HistoricActivityTestSupport.h"
#include "platform/ui/Surface.h"
#include "platform/ui/UiTestControls.h"
#include "platform/ui/UiTestInput.h"
#include "platform/ui/desktop/DesktopBackend.h"
#include "platform/ui/tests/PicturePixels.h"
#include "platform/ui/Window.h"
#include "testing/RunTool.h"

namespace historic_activity_shot_test {

using namespace historic_activity_support;

// Paints a day of recordings and events through the desktop backend, grabs the window into a
// picture and compares single pixels with colours at places worked out from the window's own
// geometry. CActivityScene does the set-up in a fixed order: environment, backend, window, data,
// show, pump, grab. The fixture and the tesseract test each own a scene, start it, skip when it
// reports no desktop backend, and stop it at the end. Pixels come from the stored picture, but
// positions are asked of the live window, so the scene must outlast the checks.
const SDateTime kEventTimes[] = {At(2024, 5, 17, 3, 0, 0), At(2024, 5, 17, 5, 0, 0), At(2024, 5, 17, 10, 0, 0),
                                 At(2024, 5, 17, 12, 0, 0), At(2024, 5, 17, 20, 0, 0)};

// A day of device 42 with two cameras and a microphone: the console's
// recording from the evening before, a server's and the device's, and
// five events, on the whole day's span, grabbed from real widgets.
class CActivityScene : public CActivityWindowFixture {
public:
    // TestBody is pure virtual in the gtest base. The empty override lets a scene be made as a
    // plain member or local, where gtest never calls SetUp and Start takes its place.
    void TestBody() override {}
    // False when there is no desktop backend.
    bool Start()
    {
        // Qt reads its platform when the application object is made, so this comes before the
        // backend starts. A value that is already set and not empty is kept.
        if (getenv("QT_QPA_PLATFORM") == nullptr || *getenv("QT_QPA_PLATFORM") == '\0')
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // The runtime directory has to belong to the user alone, hence the 0700 on the scratch
        // folder that stands in for it.
        setenv("XDG_RUNTIME_DIR", m_scratch.Native().c_str(), 1);
        chmod(m_scratch.Native().c_str(), 0700);
        RegisterDesktopBackend();
        if (UiStartBackend(false).backend != EUiBackend::Desktop)
            return false;
        // Set only once the desktop backend runs, so that Stop does nothing after a start that
        // returned false.
        m_bDesktop = true;
        // The same wiring as the base SetUp, repeated because that one does not run here. The date
        // has to agree with kDay and the log path, or the lists below would be dropped as another
        // day's.
        m_window.SetUserMonitor(&m_owner);
        m_window.SetRelay(&m_relay);
        m_window.SetEventsLogFolder(m_scratch.Path(L"EventLogs"));
        m_window.SetDate(2024, 5, 17);
        // Unowned: the fake main window was made before this backend started
        // and has no view of its own to carry the window's.
        m_hWnd = m_window.Create(nullptr);
        EXPECT_NE(m_hWnd, nullptr);

        std::vector<SEventHistoryEntry> events;
        for (const SDateTime& time : kEventTimes)
            events.push_back(EventAt(42, CaptureDeviceEventVisualMotionDetected, time));
        WriteFile(LocalLogPath(), LogText(events));
        // The log and the channel counts must be in place before SelectDevice, which reloads the
        // window and builds the rows for the chosen device.
        SetChannels(42, 2, 1);
        SelectDevice(42);
        // The first two arguments are the source's id and role: 0 and 3 for the console, then a
        // server's id with 2 and a device's id with 1. The device's list comes after the selection
        // because only the selected device's list is kept.
        m_window.SetRecordingsList(0, 3, kDay, {Entry(42, 0, -1, L"2024/05/16 23:00:00", L"2024/05/17 02:00:00")});
        m_window.AddServer(3);
        m_window.SetRecordingsList(3, 2, kDay, {Entry(42, 1, -1, L"2024/05/17 06:00:00", L"2024/05/17 09:00:00")});
        m_window.SetRecordingsList(42, 1, kDay, {Entry(42, -1, 0, L"2024/05/17 14:00:00", L"2024/05/17 18:00:00")});
        ShowWindow(m_hWnd, SW_SHOW);
        MoveWindow(m_hWnd, 0, 0, 1000, 700, true);
        InvalidateRect(m_hWnd, nullptr, false);
        // Showing and resizing take several rounds of messages to reach the widgets, so both
        // queues are pumped a fixed number of times before the grab.
        for (int i = 0; i < 20; ++i) {
            PumpWindow(m_hWnd);
            UiTestPump(m_hWnd);
        }
        m_shot = m_scratch.Native() + "/historic-activity.png";
        EXPECT_TRUE(GrabPicture(m_hWnd, m_shot, &m_image));
        if (const char* szKeep = getenv("CORVANE_KEEP_ACTIVITY_SHOT"))
            RunTool("cp '" + m_shot + "' '" + szKeep + "'", "");
        return true;
    }
    // May be called twice: TearDown or the test calls it and the destructor calls it again, when
    // the cleared flag ends it at once. The window is destroyed while its backend still runs.
    void Stop()
    {
        if (!m_bDesktop)
            return;
        if (m_hWnd != nullptr)
            DestroyWindow(m_hWnd);
        UiStopBackend();
        m_bDesktop = false;
    }
    ~CActivityScene() override { Stop(); }

    SRgb Pixel(int x, int y) const { return PixelOf(m_image, x, y); }
    static SRgb Colour(COLORREF c) { return SRgb{GetRValue(c), GetGValue(c), GetBValue(c)}; }
    int X(const SDateTime& time) const
    {
        int x = -1;
        EXPECT_EQ(m_window.TimeToX(time, x), CHistoricActivityWindow::InsideView);
        return x;
    }
    const CHistoricActivityWindow& Window() const { return m_window; }
    const std::string& Shot() const { return m_shot; }
    const std::string& Folder() const { return m_scratch.Native(); }

private:
    bool m_bDesktop = false;
    std::string m_shot;
    SUiImage m_image;
};

class HistoricActivityShot : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!m_scene.Start())
            GTEST_SKIP() << "no desktop backend";
    }
    void TearDown() override { m_scene.Stop(); }

    SRgb Pixel(int x, int y) const { return m_scene.Pixel(x, y); }
    static SRgb Colour(COLORREF c) { return CActivityScene::Colour(c); }
    int X(const SDateTime& time) const { return m_scene.X(time); }

    // Declared before m_window, which is a reference into it; members are built in this order.
    CActivityScene m_scene;
    const CHistoricActivityWindow& m_window = m_scene.Window();
};

TEST_F(HistoricActivityShot, BarsMarkersTicksAndLegendStandWhereTheTimelinePutsThem)
{
    // The 880 pixels between these ends stand for 24 hours, and the positions below rest on that
    // width.
    const RECT axis = m_window.GetAxisRect();
    ASSERT_EQ(axis.left, 100);
    ASSERT_EQ(axis.right, 980);
    ASSERT_EQ(m_window.GetRows().size(), 3u);
    const int iRowsTop = m_window.GetRowsTop();
    EXPECT_EQ(Pixel(950, 300), Colour(CHistoricActivityWindow::kBackgroundColour)) << "background";

    // Bars: inside their rectangles, within their outlines; the one from
    // the evening before starts at the axis left.
    struct SBar {
        const char* szName;
        int iRow;
        int iLane;
        SDateTime start;
        SDateTime end;
        COLORREF colour;
    };
    const SBar bars[] = {
        {"console", 0, 0, At(2024, 5, 16, 23, 0, 0), At(2024, 5, 17, 2, 0, 0), CHistoricActivityWindow::kMonitorColour},
        {"server", 1, 1, At(2024, 5, 17, 6, 0, 0), At(2024, 5, 17, 9, 0, 0), CHistoricActivityWindow::kServerColour},
        {"device", 2, 2, At(2024, 5, 17, 14, 0, 0), At(2024, 5, 17, 18, 0, 0), CHistoricActivityWindow::kDeviceColour},
    };
    for (const SBar& bar : bars) {
        SCOPED_TRACE(bar.szName);
        int xs = -1, xe = -1;
        // The returned state is ignored on purpose: the console's bar starts the evening before,
        // and x is still set, clamped to the axis left.
        m_window.TimeToX(bar.start, xs);
        m_window.TimeToX(bar.end, xe);
        // A row is three lanes of 7 pixels, one per kind of source, so lane 2 begins 14 pixels
        // below the row's top.
        const int y0 = m_window.GetRows()[static_cast<size_t>(bar.iRow)].iTop + 7 * bar.iLane;
        // The samples keep off the outline. The server's bar from 06:00 to 09:00 runs from 320 to
        // 430, so it is probed at 321, 375 and 428.
        for (const int x : {xs + 1, (xs + xe) / 2, xe - 2})
            for (const int y : {y0 + 1, y0 + 3, y0 + 5})
                EXPECT_EQ(Pixel(x, y), Colour(bar.colour)) << x << "," << y;
        EXPECT_NE(Pixel(xe + 1, y0 + 3), Colour(bar.colour));
        EXPECT_NE(Pixel(xs, y0 - 1), Colour(bar.colour));
    }
    int xStart = -1;
    m_window.TimeToX(bars[0].start, xStart);
    EXPECT_EQ(xStart, axis.left);

    // Markers: red from their level down to the axis, four levels.
    const SRgb red = Colour(CHistoricActivityWindow::kEventColour);
    for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        const int x = X(kEventTimes[k]);
        // The levels repeat after four: the first four lines begin 10, 30, 50 and 70 pixels above
        // the rows, and the fifth begins at 10 again.
        const int y0 = iRowsTop - 20 * (k % 4) - 10;
        EXPECT_EQ(Pixel(x, y0 + 1), red);
        EXPECT_EQ(Pixel(x, iRowsTop - 2), red);
        EXPECT_NE(Pixel(x, y0 - 1), red) << "the line begins at its level";
    }

    // Ticks: six divisions of 146 pixels, green beside their black outline.
    const SRgb green = Colour(CHistoricActivityWindow::kTickColour);
    // Six divisions have seven ticks. 880 / 6 is cut to 146, so the last tick stands at 976 and
    // not at the axis end, 980.
    for (int k = 0; k <= 6; ++k) {
        const int x = axis.left + 146 * k;
        EXPECT_EQ(Pixel(x + 1, axis.bottom + 1), green) << k;
        EXPECT_EQ(Pixel(x + 1, iRowsTop + 10), green) << k;  // a lane without bars
    }

    // The legend's squares.
    const COLORREF legend[] = {CHistoricActivityWindow::kMonitorColour, CHistoricActivityWindow::kServerColour,
                               CHistoricActivityWindow::kDeviceColour};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Pixel(17, iRowsTop - 150 + 20 * i + 7), Colour(legend[i])) << i;
}

TEST(Interop_tesseract, TheActivityWindowsLegendRowNamesAndTickLabelsReadBack)
{
    if (!HasTool("tesseract")) {
        // On a CI machine a missing tool is a failure, so the check cannot drop out unnoticed;
        // elsewhere the test is skipped.
        if (getenv("CI") != nullptr)
            FAIL() << "tesseract is not installed";
        GTEST_SKIP() << "tesseract is not installed";
    }
    CActivityScene scene;
    if (!scene.Start())
        GTEST_SKIP() << "no desktop backend";
    // Dark text on light, enlarged, as tesseract reads screen text best.
    const std::string large = scene.Folder() + "/historic-activity-negated.png";
    ASSERT_EQ(RunTool("convert '" + scene.Shot() + "' -negate -resize 300% '" + large + "'", "").exitCode, 0);
    // Mode 11 looks for sparse text in no particular order, which suits labels scattered over a
    // drawing. The checks therefore search for substrings and ignore their order.
    const std::string text = RunTool("tesseract '" + large + "' - --psm 11 2>/dev/null", "").output;
    for (const char* szText : {"Monitor Recordings", "Device Recordings", "Camera 1", "00:00"})
        EXPECT_NE(text.find(szText), std::string::npos) << szText << " not in: " << text;
    scene.Stop();
}

}  // namespace historic_activity_shot_test
