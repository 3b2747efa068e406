/*
 * Checks that layer windows backed by Qt widgets behave like headless ones and show what their
 * procedures paint. One test plays the same input on both backends and compares the recorded
 * messages; others grab a window's picture and compare pixels, on the off-screen platform or on a
 * real X server; the last changes the Qt window directly and watches the layer follow. Work passes
 * between Qt's events and the layer's queue in both directions, so the helpers run the two in turn
 * before anything is checked.
 */
#include <gtest/gtest.h>

#include <QtGui/QCursor>
#include <QtGui/QGuiApplication>
#include <QtGui/QIcon>
#include <QtGui/QImage>
#include <QtGui/QWindow>

#include <atomic>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/MessageLoop.h"
#include "platform/ui/StatusBar.h"
#include "platform/ui/Surface.h"
#include "platform/ui/ThreadMessageQueue.h"
#include "platform/ui/UiTestInput.h"
#include "platform/ui/Window.h"
#include "platform/ui/desktop/tests/DesktopTestSupport.h"
#include "testing/RunTool.h"

namespace {

// One message as the procedure received it, after RecordingProc has replaced values that differ
// from run to run.
struct SRecorded {
    UINT uMsg;
    WPARAM wParam;
    LPARAM lParam;
    bool operator==(const SRecorded&) const = default;
};

// One pointer per thread, because the headless run and the desktop run use the same procedure on
// different threads. Null means that nothing is recorded.
thread_local std::vector<SRecorded>* t_pRecord = nullptr;

// Picks the messages that the two backends must agree on. Anything else, WM_PAINT for example,
// stays out of the transcript and may differ.
bool Recorded(UINT uMsg)
{
    switch (uMsg) {
    case WM_CREATE:
    case WM_DESTROY:
    case WM_SHOWWINDOW:
    case WM_ACTIVATE:
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case WM_MOVE:
    case WM_SIZE:
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_MOUSEWHEEL:
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_CHAR:
    case WM_CONTEXTMENU:
    case WM_CAPTURECHANGED:
    case WM_CLOSE:
        return true;
    default:
        return false;
    }
}

// Window handles differ between the runs: they are recorded as 1.
LRESULT RecordingProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (t_pRecord != nullptr && Recorded(uMsg)) {
        WPARAM w = wParam;
        LPARAM l = lParam;
        // A zero stays 0, so the transcript still tells a present window from none. For WM_CREATE
        // the value is the address of the creation data, which also changes between runs.
        if (uMsg == WM_ACTIVATE || uMsg == WM_CAPTURECHANGED || uMsg == WM_CREATE)
            l = l != 0 ? 1 : 0;
        if (uMsg == WM_SETFOCUS || uMsg == WM_KILLFOCUS || uMsg == WM_CONTEXTMENU)
            w = w != 0 ? 1 : 0;
        // Stored before the capture calls below, so a message that those calls cause comes after
        // the one that led to it.
        t_pRecord->push_back({uMsg, w, l});
    }
    // Of the presses in the transcript, only the drag starts this low, at y 160; the clicks at 20
    // and 40 leave the capture alone.
    if (uMsg == WM_LBUTTONDOWN && GET_Y_LPARAM(lParam) > 150)
        SetCapture(hWnd);
    if (uMsg == WM_LBUTTONUP && GetCapture() == hWnd)
        ReleaseCapture();
    if (uMsg == WM_DESTROY)
        PostQuitMessage(0);
    return DefWindowProc(hWnd, uMsg, wParam, lParam);
}

// Handles what is queued and returns as soon as the queue is empty; it does not wait.
void PumpAll()
{
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessage(&msg);
}

// The same steps on whichever backend the calling thread has.
std::vector<SRecorded> RunTranscript(bool bDesktop)
{
    WNDCLASS windowClass;
    windowClass.lpfnWndProc = &RecordingProc;
    windowClass.lpszClassName = L"CorvaneTranscriptWindow";
    RegisterClass(&windowClass);
    std::vector<SRecorded> record;
    t_pRecord = &record;
    // Qt's events go first because they can put messages into the layer's queue, which PumpAll
    // then empties. The headless run is on a worker thread and must not run Qt's events.
    auto step = [bDesktop] {
        if (bDesktop)
            LetQtRun();
        PumpAll();
    };
    const HWND hWnd = CreateWindowEx(0, L"CorvaneTranscriptWindow", L"Transcript", WS_OVERLAPPEDWINDOW, 40, 30, 320, 240,
                                     nullptr, 0, nullptr);
    ShowWindow(hWnd, SW_SHOW);
    step();
    // Moves without resizing; the next call resizes without moving, so each change has its own
    // step in the transcript.
    MoveWindow(hWnd, 60, 50, 320, 240, true);
    step();
    MoveWindow(hWnd, 60, 50, 400, 300, true);
    step();
    UiTestClick(hWnd, POINT{10, 20});
    step();
    UiTestDoubleClick(hWnd, POINT{30, 40});
    step();
    UiTestWheel(hWnd, POINT{30, 40}, -2);
    step();
    UiTestKey(hWnd, 'K');
    UiTestKey(hWnd, VK_ESCAPE);
    step();
    UiTestClick(hWnd, POINT{50, 60}, EUiTestButton::Right);
    step();
    UiTestKey(hWnd, VK_APPS);
    step();
    // Pressed low in the window, which takes the capture; released outside.
    UiTestDrag(hWnd, POINT{100, 160}, POINT{-20, 350});
    step();
    UiTestCloseBox(hWnd);
    step();
    // The vector is a local of this function, so the procedure must not keep its address beyond
    // this point.
    t_pRecord = nullptr;
    // The close box leads to WM_CLOSE, whose default handling destroys the window.
    EXPECT_FALSE(IsWindow(hWnd));
    UiDestroyThreadMessageQueue();
    return record;
}

// Writes one line per message: number, wParam and lParam in hexadecimal. gtest shows differing
// multi-line strings line by line, so a failure points at the message that differs.
std::string Describe(const std::vector<SRecorded>& record)
{
    std::string text;
    char line[96];
    for (const SRecorded& entry : record) {
        snprintf(line, sizeof(line), "%04x %llx %llx\n", entry.uMsg, static_cast<unsigned long long>(entry.wParam),
                 static_cast<unsigned long long>(entry.lParam));
        text += line;
    }
    return text;
}

struct SColourBox {
    RECT rect;
    uint32_t colour;  // premultiplied ARGB, opaque
};

// The four boxes cover the 200 by 100 client area without gap or overlap, as a RECT's right and
// bottom edges lie outside it. All are opaque, so the premultiplied value equals the plain colour
// read back from an image.
const SColourBox kBoxes[] = {
    {{0, 0, 100, 50}, 0xFFFF0000},
    {{100, 0, 200, 50}, 0xFF00FF00},
    {{0, 50, 100, 100}, 0xFF0000FF},
    {{100, 50, 200, 100}, 0xFF808040},
};

// Clips the rectangle to the surface, so a box larger than the window writes nothing outside the
// pixel memory. Without pixels it draws nothing, and the picture comparison fails instead.
void Fill(HDC hDC, const RECT& rect, uint32_t colour)
{
    SSurfacePixels pixels;
    if (!GetSurfacePixels(hDC, &pixels) || pixels.pPixels == nullptr)
        return;
    for (int32_t y = std::max(rect.top, 0); y < std::min(rect.bottom, pixels.height); ++y)
        for (int32_t x = std::max(rect.left, 0); x < std::min(rect.right, pixels.width); ++x)
            pixels.pPixels[static_cast<size_t>(y) * static_cast<size_t>(pixels.stride / 4) + static_cast<size_t>(x)] = colour;
}

LRESULT BoxesProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_PAINT) {
        PAINTSTRUCT paint;
        HDC hDC = BeginPaint(hWnd, &paint);
        for (const SColourBox& box : kBoxes)
            Fill(hDC, box.rect, box.colour);
        EndPaint(hWnd, &paint);
        return 0;
    }
    return DefWindowProc(hWnd, uMsg, wParam, lParam);
}

// Goes through a temporary PNG with the process id in its name, so test programs running side by
// side don't overwrite each other's file. A failed grab gives a null image of size 0 by 0, which
// the callers' size checks catch.
QImage GrabOf(HWND hWnd)
{
    const std::string path = ::testing::TempDir() + "corvane-grab-" + std::to_string(getpid()) + ".png";
    if (!UiTestGrab(hWnd, path))
        return QImage();
    QImage image(QString::fromStdString(path));
    std::remove(path.c_str());
    return image.convertToFormat(QImage::Format_ARGB32);
}

} // namespace

TEST(DesktopWindows, OneTranscriptOnBothBackends)
{
    ASSERT_TRUE(StartDesktopForTest());
    std::vector<SRecorded> headless;
    // Another thread's windows have no widgets: they run headless.
    std::thread worker([&] { headless = RunTranscript(false); });
    // The join makes the worker's result safe to read, and ends the headless run before the
    // desktop one begins.
    worker.join();
    const std::vector<SRecorded> desktop = RunTranscript(true);
    EXPECT_EQ(Describe(desktop), Describe(headless));
    // The steps gave what they are about.
    const std::string text = Describe(headless);
    // Guards against two transcripts that agree because both lack something. In "0203 1 28001e"
    // the double click at 30, 40 has y 0x28 in the high word and x 0x1e in the low one. Two wheel
    // notches back are -240, or ff10 in the high word. The release at -20, 350 reads 15e and ffec.
    for (const char* szLine : {"0203 1 28001e\n", "020a ff100000 ", "0100 4b 1\n", "0102 1b 1\n", "007b 1 ffffffff\n",
                               "0202 0 15effec\n", "0215 0 0\n", "0010 0 0\n"})
        EXPECT_NE(text.find(szLine), std::string::npos) << szLine;
}

TEST(DesktopWindows, TheGrabShowsWhatTheProcedurePainted)
{
    ASSERT_TRUE(StartDesktopForTest());
    const HWND hWnd = CreateTestWindow(&BoxesProc, L"CorvaneBoxesWindow", L"Boxes", 0, 0, 200, 100);
    ShowWindow(hWnd, SW_SHOW);
    for (int i = 0; i < 10; ++i) {
        LetQtRun();
        PumpAll();
    }
    const QImage image = GrabOf(hWnd);
    ASSERT_EQ(image.width(), 200);
    ASSERT_EQ(image.height(), 100);
    for (const SColourBox& box : kBoxes) {
        // Checks both extreme corners and the centre: for the first box 1,1 then 99,49 and 50,25.
        // A picture shifted by more than a pixel fails at a corner.
        for (const POINT point : {POINT{box.rect.left + 1, box.rect.top + 1}, POINT{box.rect.right - 1, box.rect.bottom - 1},
                                  POINT{(box.rect.left + box.rect.right) / 2, (box.rect.top + box.rect.bottom) / 2}})
            EXPECT_EQ(image.pixel(point.x, point.y), box.colour) << point.x << "," << point.y;
    }
    DestroyWindow(hWnd);
    UiDestroyThreadMessageQueue();
}

TEST(DesktopWindows, TheStatusBarShowsItsPanesAlongTheBottom)
{
    ASSERT_TRUE(StartDesktopForTest());
    const HWND hWnd = CreateTestWindow(&BoxesProc, L"CorvaneStatusFrame", L"Frame", 0, 0, 400, 200);
    const HWND hWndStatus =
        CreateWindowEx(0, STATUSCLASSNAMEW, L"Ready", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, hWnd, 0xE801, nullptr);
    ASSERT_NE(hWndStatus, nullptr);
    // Right edges of the panes: the first ends at 200, and -1 lets the last run to the end of the
    // bar.
    const int32_t edges[] = {200, -1};
    SendMessage(hWndStatus, SB_SETPARTS, 2, reinterpret_cast<LPARAM>(edges));
    SetStatusBarText(hWndStatus, 1, L"Server is listening");
    RECT rect;
    GetWindowRect(hWndStatus, &rect);
    // The bar was created with no size and has to place itself. The frame sits at 0, 0, so these
    // screen coordinates also serve as image coordinates further down.
    EXPECT_EQ(rect.top, 200 - kStatusBarHeight);
    EXPECT_EQ(rect.right, 400);
    ShowWindow(hWnd, SW_SHOW);
    for (int i = 0; i < 10; ++i) {
        LetQtRun();
        PumpAll();
    }
    const QImage image = GrabOf(hWnd);
    ASSERT_EQ(image.size(), QSize(400, 200));
    // The boxes above; below, the bar's light background with dark text in
    // both panes ("Ready" from the bar's creation).
    EXPECT_EQ(image.pixel(5, 5), 0xFFFF0000u);
    // Counts the pixels of the bar between two columns that are dark, with a grey value under 100,
    // or light.
    auto count = [&](int left, int right, bool bDark) {
        int found = 0;
        for (int y = rect.top; y < rect.bottom; ++y)
            for (int x = left; x < right; ++x)
                found += (qGray(image.pixel(x, y)) < 100) == bDark ? 1 : 0;
        return found;
    };
    // More than half of the right pane must be light background; the few dark pixels asked for
    // next show that text was drawn, without depending on a font.
    EXPECT_GT(count(200, 400, false), 200 * kStatusBarHeight / 2);
    EXPECT_GT(count(200, 400, true), 20);
    EXPECT_GT(count(0, 190, true), 10);
    DestroyWindow(hWnd);
    UiDestroyThreadMessageQueue();
}

namespace {

// Returns what the command printed, with the error stream mixed in, because compare writes its
// count there. The exit status is not passed on, so callers judge by the text; a pipe that fails
// to open gives an empty string.
std::string CommandOutput(const std::string& command)
{
    std::string output;
    if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof(buffer), pipe) != nullptr)
            output += buffer;
        pclose(pipe);
    }
    return output;
}

} // namespace

// Run by the test below on an X display of its own; skips without one.
TEST(Labeled_inner_xvfb, TheGrabEqualsTheScreensPictureOfTheWindow)
{
    if (getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs an X display";
    ASSERT_TRUE(StartDesktopForTest());
    const HWND hWnd = CreateTestWindow(&BoxesProc, L"CorvaneScreenBoxes", L"Boxes", 30, 40, 200, 100);
    ShowWindow(hWnd, SW_SHOW);
    // The server maps and draws the window in its own time.
    for (int i = 0; i < 50; ++i) {
        LetQtRun();
        PumpAll();
        // Fifty rounds of 10 ms give the X server at least half a second.
        usleep(10000);
    }
    const std::string grabbed = ::testing::TempDir() + "corvane-grabbed-" + std::to_string(getpid()) + ".png";
    const std::string shown = ::testing::TempDir() + "corvane-shown-" + std::to_string(getpid()) + ".png";
    ASSERT_TRUE(UiTestGrab(hWnd, grabbed));
    // The crop has to repeat the position and size given to CreateTestWindow above.
    CommandOutput("import -window root -crop 200x100+30+40 +repage " + shown);
    // The number of pixels that differ.
    const std::string difference = CommandOutput("compare -metric AE " + grabbed + " " + shown + " null:");
    // Compared as text, so an error message from either tool also fails the test.
    EXPECT_EQ(difference, "0");
    std::remove(grabbed.c_str());
    std::remove(shown.c_str());
    DestroyWindow(hWnd);
    UiDestroyThreadMessageQueue();
}

TEST(Interop_imagemagick, AWindowsGrabEqualsTheXServersPictureOfIt)
{
    for (const char* szTool : {"xvfb-run", "import", "compare"}) {
        // A missing tool fails the test where CI is set and only skips it elsewhere, so the check
        // cannot drop out of the automated runs unnoticed.
        if (HasTool(szTool))
            continue;
        if (getenv("CI") != nullptr)
            FAIL() << szTool << " is not installed";
        GTEST_SKIP() << szTool << " is not installed";
    }
    // readlink adds no terminating zero, so the buffer starts zeroed and its last byte is held
    // back.
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    // Starts this same program again under a virtual X server, limited to the inner test. Naming
    // xcb in the environment keeps StartDesktopForTest from choosing the off-screen platform.
    const std::string output = CommandOutput("env QT_QPA_PLATFORM=xcb xvfb-run -a -s '-screen 0 1024x768x24' " +
                                             std::string(self) + " --gtest_filter=Labeled_inner_xvfb.*");
    // gtest does not count a skipped test as passed, so an inner run that skipped fails here too.
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

namespace {

std::vector<std::string>* g_pChanges = nullptr;

LRESULT ChangesProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    // Each entry holds the kind of size change and the new size, for instance "size 0 250x150"
    // after a resize and "size 1 0x0" when minimized.
    if (uMsg == WM_SIZE && g_pChanges != nullptr)
        g_pChanges->push_back("size " + std::to_string(wParam) + " " + std::to_string(GET_X_LPARAM(lParam)) + "x" +
                              std::to_string(GET_Y_LPARAM(lParam)));
    // The window goes inside its own widget's resize.
    if (uMsg == WM_SIZE && GetWindowText(hWnd) == L"Short-lived" && GET_X_LPARAM(lParam) == 123)
        DestroyWindow(hWnd);
    return DefWindowProc(hWnd, uMsg, wParam, lParam);
}

// Looks the window up by title each time and gives null when it is hidden or gone, so no pointer
// to a deleted window is needed.
QWindow* ShownWindow(const QString& title)
{
    for (QWindow* pWindow : QGuiApplication::topLevelWindows())
        if (pWindow->title() == title && pWindow->isVisible())
            return pWindow;
    return nullptr;
}

// Several rounds, because a Qt event can queue a layer message whose handling causes further Qt
// events.
void Settle()
{
    for (int i = 0; i < 10; ++i) {
        LetQtRun();
        PumpAll();
    }
}

} // namespace

TEST(DesktopWindows, WhatHappensToTheQtWindowReachesTheLayer)
{
    ASSERT_TRUE(StartDesktopForTest());
    std::vector<std::string> changes;
    g_pChanges = &changes;
    const HWND hWnd = CreateTestWindow(&ChangesProc, L"CorvaneChangesWindow", L"Changes", 0, 0, 200, 100);
    ShowWindow(hWnd, SW_SHOW);
    Settle();
    QWindow* pWindow = ShownWindow(QStringLiteral("Changes"));
    ASSERT_NE(pWindow, nullptr);
    // Drops the sizes reported while the window was being shown, since the list is later compared
    // as a whole.
    changes.clear();

    // The change is made on Qt's side, not through MoveWindow, so the layer can know of it only
    // from the widget's events.
    pWindow->resize(250, 150);
    Settle();
    RECT rect;
    GetClientRect(hWnd, &rect);
    EXPECT_EQ(rect.right, 250);
    EXPECT_EQ(rect.bottom, 150);
    pWindow->showMinimized();
    Settle();
    EXPECT_TRUE(IsIconic(hWnd));
    EXPECT_EQ(changes, (std::vector<std::string>{"size 0 250x150", "size 1 0x0"}));

    // The wait cursor and the big icon show on the desktop.
    SetCursor(LoadCursor(nullptr, IDC_WAIT));
    ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
    SetCursor(LoadCursor(nullptr, IDC_ARROW));
    // An arrow takes the override away again instead of adding one of its own.
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    const std::vector<uint32_t> pixels(16 * 16, 0xFF2060A0);
    const HICON hIcon = CreateIconFromPixels(16, 16, pixels.data());
    SendMessage(hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(hIcon));
    EXPECT_FALSE(pWindow->icon().isNull());
    // Stops the recording before the window goes; the second window below uses the same procedure
    // and must not write to the list either.
    g_pChanges = nullptr;
    DestroyWindow(hWnd);
    // WM_SETICON does not take ownership of the icon, so the test destroys it, after the window
    // that used it.
    DestroyIcon(hIcon);

    // Destroyed inside its own widget's event: the handle dies at once, the
    // widget after the event.
    const HWND hWndShort =
        CreateWindowEx(0, L"CorvaneChangesWindow", L"Short-lived", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, 0, nullptr);
    ShowWindow(hWndShort, SW_SHOW);
    Settle();
    QWindow* pShort = ShownWindow(QStringLiteral("Short-lived"));
    ASSERT_NE(pShort, nullptr);
    // The width of 123 is the one at which ChangesProc destroys the window, while Qt is still
    // delivering this resize.
    pShort->resize(123, 80);
    // Only Qt's events run here, so the handle must already be dead before the layer's queue is
    // pumped.
    LetQtRun();
    EXPECT_FALSE(IsWindow(hWndShort));
    Settle();
    // Searches by title again, since pShort may point to a deleted window by now.
    EXPECT_EQ(ShownWindow(QStringLiteral("Short-lived")), nullptr);
    UiDestroyThreadMessageQueue();
}
