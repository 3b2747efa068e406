/*
 * Runs the shared frame tables on the Qt backend and adds checks that need real widgets: a choice
 * from the menu bar, a person's pick in an open popup, and screenshots of a whole frame. A window
 * handle leads to its QWidget through the thread's backend, and the views reader takes titles,
 * items and tabs from there. Two queues take part, the layer's messages and Qt's events, so a test
 * has to run them before it looks at a result. The screenshot tests share one class that builds
 * the frame, lets both queues settle and hands out coordinates for the grabbed picture.
 */
#include <gtest/gtest.h>

#include <QtWidgets/QMenu>
#include <QtTest/QTest>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QTabBar>

#include "platform/ui/desktop/QtBackend.h"
#include "platform/ui/desktop/tests/DesktopTestSupport.h"
#include "platform/ui/tests/FrameTables.h"

namespace {

using namespace frame_tables;

// The cast is not checked at run time. It holds only while this thread's backend is the Qt one, so
// the tests come here after StartDesktopForTest has returned true.
CQtBackend& FrameBackend()
{
    return static_cast<CQtBackend&>(UiBackendForThisThread());
}

// Reads the frame's menu bar back from its QMenuBar; a popup's items as
// they are when it opens.
class CQtFrameViews final : public IFrameViewReader {
public:
    bool HasViews() const override { return true; }
    std::vector<std::wstring> BarTitles(HWND hWnd) override
    {
        std::vector<std::wstring> titles;
        // A window without a menu bar gives an empty list, not a test failure.
        if (QMenuBar* pBar = Bar(hWnd))
            for (QAction* pAction : pBar->actions())
                titles.push_back(pAction->text().toStdWString());
        return titles;
    }
    std::vector<SShownItem> BarPopup(HWND hWnd, int iPos) override
    {
        std::vector<SShownItem> shown;
        QMenuBar* pBar = Bar(hWnd);
        // Positions count from 0. One past the last title, or a title with no drop-down menu,
        // gives an empty list.
        if (pBar == nullptr || iPos >= pBar->actions().size() || pBar->actions()[iPos]->menu() == nullptr)
            return shown;
        QMenu* pMenu = pBar->actions()[iPos]->menu();
        // Qt sends this signal just before a menu opens. Emitting it by hand runs the connected
        // handlers without putting a popup on screen, so the items read below are in the state
        // those handlers leave.
        emit pMenu->aboutToShow();
        for (QAction* pAction : pMenu->actions())
            shown.push_back({pAction->text().toStdWString(), pAction->isEnabled(), pAction->isChecked()});
        return shown;
    }

    bool ClickTab(HWND hWndTab, int index) override
    {
        auto* pTabs = qobject_cast<QTabBar*>(FrameBackend().WidgetOf(hWndTab));
        if (pTabs == nullptr || index >= pTabs->count())
            return false;
        // The click lands in the middle of the tab and goes through QTabBar's own mouse handling,
        // as a person's would; setting the current index directly would bypass that.
        QTest::mouseClick(pTabs, Qt::LeftButton, {}, pTabs->tabRect(index).center());
        return true;
    }
    int ShownTab(HWND hWndTab) override
    {
        auto* pTabs = qobject_cast<QTabBar*>(FrameBackend().WidgetOf(hWndTab));
        // -2 means that the handle has no tab bar. It is kept apart from -1, which QTabBar itself
        // returns when no tab is current.
        return pTabs != nullptr ? pTabs->currentIndex() : -2;
    }

private:
    // Searches the whole tree of children below the window's widget. The result is null both for a
    // handle without a widget and for a window without a menu bar, so callers test it once.
    static QMenuBar* Bar(HWND hWnd)
    {
        QWidget* pWidget = FrameBackend().WidgetOf(hWnd);
        return pWidget != nullptr ? pWidget->findChild<QMenuBar*>() : nullptr;
    }
};

class DesktopFrame : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so the bodies can rely on the Qt
        // backend being there.
        if (!StartDesktopForTest())
            GTEST_SKIP() << "no desktop backend";
    }
};

TEST_F(DesktopFrame, MenuTable)
{
    CQtFrameViews views;
    RunMenuTable(views);
}

TEST_F(DesktopFrame, AcceleratorTable)
{
    RunAcceleratorTable();
}

TEST_F(DesktopFrame, MenuBarChoiceArrivesThroughTheQueue)
{
    CUiTestWindows windows;
    SHeard heard;
    const HWND hFrame = windows.Create(Recorder(&heard));
    ShowWindow(hFrame, SW_SHOW);
    SetMenu(hFrame, LoadPlaybackMenu());
    QMenuBar* pBar = FrameBackend().WidgetOf(hFrame)->findChild<QMenuBar*>();
    ASSERT_NE(pBar, nullptr);
    EXPECT_EQ(pBar->height(), kMenuBarHeight);
    QMenu* pFile = pBar->actions()[0]->menu();
    ASSERT_NE(pFile, nullptr);
    // The notice has to come before the choice, as it does when a person opens the menu; it is the
    // INITMENUPOPUP line expected below.
    emit pFile->aboutToShow();
    // The fourth entry of the first menu. Its command is the 57602 expected after the pump.
    pFile->actions()[3]->trigger();
    // Checked before pumping: the popup's notice arrives at once, while the command is still
    // waiting in the queue. A command sent directly from the trigger would already make two lines
    // here.
    EXPECT_TRUE(heard.lines.size() == 1 && heard.lines[0] == "INITMENUPOPUP") << "nothing but the popup's notice yet";
    CUiTestWindows::Pump();
    ASSERT_EQ(heard.lines.size(), 2u);
    EXPECT_EQ(heard.lines[1], "COMMAND 57602 0");
}

} // namespace

namespace {

TEST_F(DesktopFrame, UpdateUIAppliesOnIdle)
{
    RunUpdateUITable();
}

TEST_F(DesktopFrame, LayoutTable)
{
    RunLayoutTable();
}

} // namespace

namespace {

TEST_F(DesktopFrame, SplitterTable)
{
    RunSplitterTable();
}

} // namespace

namespace {

TEST_F(DesktopFrame, PropertySheetTable)
{
    CQtFrameViews views;
    RunPropertySheetTable(views);
}

} // namespace

#include <QtGui/QImage>

#include <cstdio>
#include <cstdlib>

#include "platform/ui/Gdi.h"
#include "platform/ui/Surface.h"

namespace {

// A pane that fills itself with its colour (the window's user data).
LRESULT ShotPaneProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg != WM_PAINT)
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    PAINTSTRUCT paint;
    // EndPaint belongs to a BeginPaint that gave a device context, so both sit inside this
    // condition.
    if (const HDC hDC = BeginPaint(hWnd, &paint)) {
        RECT client;
        GetClientRect(hWnd, &client);
        // The stock DC_BRUSH takes its colour from the device context, so no brush has to be
        // created or deleted for each paint. The colour must be set before FillRect uses it.
        SetDCBrushColor(hDC, static_cast<COLORREF>(GetWindowLongPtr(hWnd, GWLP_USERDATA)));
        FillRect(hDC, &client, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
        EndPaint(hWnd, &paint);
    }
    return 0;
}

// The playback frame's look: menu bar, three-button toolbar, "Ready" and a
// vertical splitter at 50 % with the blue and the green pane.
class CPlaybackShot {
public:
    // Builds the frame from the outside in: window, menu, bars, splitter, panes, and the layout
    // last. The window callback captures this object, so it must stay at its address while the
    // window lives.
    CPlaybackShot()
    {
            UiRegisterToolBarTemplate(&PlaybackToolBar());
        WNDCLASS paneClass;
        paneClass.lpfnWndProc = &ShotPaneProc;
        paneClass.lpszClassName = L"CorvaneShotPane";
        RegisterClass(&paneClass);
        m_hFrame = m_windows.Create([this](HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM, LRESULT*) {
            // Sizes that arrive during construction are passed over, because the bars and the
            // splitter may not exist yet. The constructor makes up for them with its own
            // UpdateLayout call once everything is in place.
            if (uMsg == WM_SIZE && m_bReady)
                m_layout.OnSize(hWnd, wParam);
            return false;
        }, nullptr, WS_OVERLAPPEDWINDOW, L"CVN Playback");
        MoveWindow(m_hFrame, 40, 40, 480, 360, true);
        SetMenu(m_hFrame, LoadPlaybackMenu());
        m_layout.m_hWndToolBar = CreateSimpleToolBar(m_hFrame, 228, 0, 0xE800);
        m_layout.CreateSimpleStatusBar(m_hFrame);
        // The 100 by 100 rectangle is a starting size; the splitter gets its real place when the
        // layout runs. The panes below likewise start at 1 by 1.
        m_hSplitter = CreateSplitterWindow(m_hFrame, RECT{0, 0, 100, 100}, true);
        m_hVideo = CreateWindowEx(0, L"CorvaneShotPane", L"", WS_CHILD | WS_VISIBLE, 0, 0, 1, 1, m_hSplitter, 1, nullptr);
        m_hLocation = CreateWindowEx(0, L"CorvaneShotPane", L"", WS_CHILD | WS_VISIBLE, 0, 0, 1, 1, m_hSplitter, 2, nullptr);
        // A COLORREF holds blue in its highest colour byte and red in its lowest. So 0xFF0000 is
        // blue, read back from the picture as QColor(0, 0, 255), and 0x00FF00 is green.
        SetWindowLongPtr(m_hVideo, GWLP_USERDATA, 0xFF0000);
        SetWindowLongPtr(m_hLocation, GWLP_USERDATA, 0x00FF00);
        SplitterSetPanes(m_hSplitter, m_hVideo, m_hLocation);
        SplitterSetSinglePaneMode(m_hSplitter, SPLIT_PANE_NONE);
        SplitterSetPosPct(m_hSplitter, 50);
        // Set before UpdateLayout, which places the client window in the room the bars leave.
        m_layout.m_hWndClient = m_hSplitter;
        m_bReady = true;
        m_layout.UpdateLayout(m_hFrame);
        ShowWindow(m_hFrame, SW_SHOW);
        // Handling a message can cause Qt events, and those can post messages again. Several
        // rounds of both let the first layout and paint settle before a grab.
        for (int i = 0; i < 3; ++i) {
            CUiTestWindows::Pump();
            LetQtRun();
        }
    }
    HWND Frame() const { return m_hFrame; }
    HWND Splitter() const { return m_hSplitter; }
    // A point of the splitter's client area in the frame's.
    QPoint InFrame(int32_t x, int32_t y) const
    {
        // Adds the splitter's corner to the point. With a corner at (0, 60), the point (5, 5)
        // becomes (5, 65).
        RECT rect;
        GetWindowRect(m_hSplitter, &rect);
        return QPoint(rect.left + x, rect.top + y);
    }

private:
    CUiTestWindows m_windows;
    CFrameLayout m_layout;
    bool m_bReady = false;
    HWND m_hFrame = nullptr;
    HWND m_hSplitter = nullptr;
    HWND m_hVideo = nullptr;
    HWND m_hLocation = nullptr;
};

std::string FrameShotPath(const char* szName)
{
    // Without XDG_RUNTIME_DIR the shot goes to /tmp, for example /tmp/playback-frame.png.
    const char* szFolder = getenv("XDG_RUNTIME_DIR");
    return std::string(szFolder != nullptr ? szFolder : "/tmp") + "/" + szName;
}

TEST_F(DesktopFrame, ScreenshotShowsBluePaneLeftAndGreenRightOfTheBar)
{
    CPlaybackShot shot;
    const std::string path = FrameShotPath("playback-frame.png");
    ASSERT_TRUE(UiTestGrab(shot.Frame(), path));
    const QImage image(QString::fromStdString(path));
    ASSERT_FALSE(image.isNull());
    RECT bar;
    ASSERT_TRUE(SplitterGetBarRect(shot.Splitter(), &bar));
    // The bar's rectangle is in the splitter's coordinates, so each probe goes through InFrame.
    // Half the bar's height keeps the probes away from the panes' upper and lower edges.
    const int32_t middle = (bar.top + bar.bottom) / 2;
    EXPECT_EQ(QColor(image.pixel(shot.InFrame(bar.left - 20, middle))), QColor(0, 0, 255)) << "blue left of the bar";
    EXPECT_EQ(QColor(image.pixel(shot.InFrame(bar.right + 20, middle))), QColor(0, 255, 0)) << "green right of it";
    EXPECT_EQ(QColor(image.pixel(shot.InFrame(bar.left + 1, middle))), QColor(240, 240, 240)) << "the bar";
    EXPECT_EQ(QColor(image.pixel(shot.InFrame(5, 5))), QColor(0, 0, 255));
    // The toolbar's first image (green) sits under the menu bar.
    EXPECT_EQ(QColor(image.pixel(3 + 8, kMenuBarHeight + kToolBarMargin + 3 + 7)), QColor(0, 160, 0));
    // When set, this names a folder and the shot is moved there under its own name; otherwise the
    // file is deleted.
    const char* szKeep = getenv("CORVANE_KEEP_SHOTS");
    if (szKeep == nullptr)
        std::remove(path.c_str());
    else
        std::rename(path.c_str(), (std::string(szKeep) + "/playback-frame.png").c_str());
}

TEST(Interop_tesseract, ReadsReadyInThePlaybackFramesStatusBar)
{
    if (!HasTool("tesseract")) {
        // On a CI machine a missing tool is a failure, so the check cannot drop out unnoticed;
        // elsewhere it is a skip.
        if (getenv("CI") != nullptr)
            FAIL() << "tesseract is not installed";
        GTEST_SKIP() << "tesseract is not installed";
    }
    // This is a plain TEST without the fixture, so it has to start the desktop itself before
    // building the frame.
    if (!StartDesktopForTest())
        GTEST_SKIP() << "no desktop backend";
    CPlaybackShot shot;
    const std::string path = FrameShotPath("playback-ocr.png");
    ASSERT_TRUE(UiTestGrab(shot.Frame(), path));
    QImage image(QString::fromStdString(path));
    ASSERT_FALSE(image.isNull());
    // The status bar's strip with a margin around it, enlarged, as tesseract
    // reads small screen text best away from an edge.
    const QImage strip = image.copy(0, image.height() - kStatusBarHeight, image.width(), kStatusBarHeight);
    // 40 more in each direction leaves 20 pixels on every side. A strip 480 wide becomes 520, and
    // 1560 after the enlargement by 3.
    QImage padded(strip.width() + 40, strip.height() + 40, QImage::Format_RGB32);
    // The margin takes the colour at the strip's right end, half way down, so that it continues
    // the bar there instead of framing it with a new edge.
    padded.fill(strip.pixel(strip.width() - 1, strip.height() / 2));
    for (int y = 0; y < strip.height(); ++y)
        for (int x = 0; x < strip.width(); ++x)
            padded.setPixel(x + 20, y + 20, strip.pixel(x, y));
    // Overwrites the grab on disk. The full picture is still in memory and is saved to the same
    // path for the second reading.
    padded.scaled(padded.size() * 3, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).save(QString::fromStdString(path));
    // The dash makes tesseract write the text to standard output, and its diagnostics are dropped
    // so they cannot mix with it.
    const std::string text = RunTool("tesseract " + path + " - 2>/dev/null", "").output;
    EXPECT_NE(text.find("Ready"), std::string::npos) << "not in: " << text;
    // The whole frame shows its menu bar's titles.
    image.scaled(image.size() * 3, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).save(QString::fromStdString(path));
    const std::string whole = RunTool("tesseract " + path + " - 2>/dev/null", "").output;
    EXPECT_NE(whole.find("Effects"), std::string::npos) << "not in: " << whole;
    std::remove(path.c_str());
}

} // namespace

#include <QtCore/QTimer>
#include <QtWidgets/QApplication>

namespace {

TEST_F(DesktopFrame, PersonsChoiceInAnOpenMenuWhileTheLayersQueueRuns)
{
    CUiTestWindows windows;
    SHeard heard;
    bool bPostedSeen = false;
    const HWND hFrame = windows.Create([&](HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
        // Noted here and kept from the recorder, so that the lines compared at the end hold just
        // the menu's messages.
        if (uMsg == WM_APP + 1) {
            bPostedSeen = true;
            return true;
        }
        return Recorder(&heard)(hWnd, uMsg, wParam, lParam, pResult);
    });
    ShowWindow(hFrame, SW_SHOW);
    const HMENU hContext = CreatePopupMenu();
    AppendMenu(hContext, MF_STRING, 601, L"&First");
    AppendMenu(hContext, MF_STRING, 602, L"&Second");
    UiSetPersonPresentForTests(1);
    // Posted before the menu opens and not pumped here, so it can be delivered ahead of the choice
    // only if the queue runs inside TrackPopupMenu.
    PostMessage(hFrame, WM_APP + 1, 0, 0);
    bool bSeenInsideMenu = false;
    bool bActed = false;
    // The person waits a moment, looks and picks the second item.
    QTimer::singleShot(200, [&] {
        auto* pMenu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (pMenu == nullptr)
            return;
        bActed = true;
        // Copied before the choice closes the menu. Read after TrackPopupMenu, bPostedSeen could
        // not tell whether the message came while the menu was open or later.
        bSeenInsideMenu = bPostedSeen;
        // Highlights the second item, command 602, so that the Return key below picks it.
        pMenu->setActiveAction(pMenu->actions()[1]);
        QTest::keyClick(pMenu, Qt::Key_Return);
    });
    heard.bInsideTrack = true;
    // Without TPM_RETURNCMD the result tells success and not the chosen command. The 602 comes as
    // a WM_COMMAND, looked for after the pump.
    EXPECT_EQ(TrackPopupMenu(hContext, 0, 100, 100, 0, hFrame, nullptr), 1u);
    heard.bInsideTrack = false;
    UiSetPersonPresentForTests(-1);
    EXPECT_TRUE(bActed);
    EXPECT_TRUE(bSeenInsideMenu) << "the layer's queue ran while the menu was open";
    CUiTestWindows::Pump();
    const std::vector<std::string> expected = {"INITMENUPOPUP", "COMMAND 602 0"};
    EXPECT_EQ(heard.lines, expected);
    // The menu was never attached to a window, so its creator has to destroy it.
    DestroyMenu(hContext);
}

} // namespace
