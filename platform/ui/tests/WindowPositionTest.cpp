/*
 * Checks window placement, activation, focus, capture, icons and cursors on windows made by the
 * CUiTestWindows fixture. A journal or small handler notes the messages of interest and lets
 * default handling go on; the test then compares the notes in order with what one call should have
 * sent. Taking the journal empties it, so each check covers just the calls since the last one.
 * Expected positions build on the fixture's starting place of 10,20 and size of 300 x 200.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/Window.h"
#include "platform/ui/tests/UiTestWindow.h"

namespace {

// "message wParam x,y" for the messages a change of place or state sends.
class CPlaceJournal {
public:
    UiTestHandler Handler()
    {
        return [this](HWND, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT*) {
            // The last pair is lParam read as two signed 16-bit halves: a position for WM_MOVE, a
            // width and height for WM_SIZE. Only the low word of wParam is kept, since WM_ACTIVATE
            // has its minimized flag in the high word.
            if (uMsg == WM_MOVE || uMsg == WM_SIZE || uMsg == WM_SHOWWINDOW || uMsg == WM_ACTIVATE)
                m_entries.push_back(Name(uMsg) + " " + std::to_string(wParam & 0xFFFF) + " " +
                                    std::to_string(GET_X_LPARAM(lParam)) + "," + std::to_string(GET_Y_LPARAM(lParam)));
            return false;
        };
    }
    std::vector<std::string> Take() { return std::exchange(m_entries, {}); }

private:
    static std::string Name(UINT uMsg)
    {
        switch (uMsg) {
        case WM_MOVE:
            return "move";
        case WM_SIZE:
            return "size";
        case WM_SHOWWINDOW:
            return "show";
        default:
            return "activate";
        }
    }
    std::vector<std::string> m_entries;
};

// The default handling only (a handler makes the windows the fixture's).
bool Nothing(HWND, UINT, WPARAM, LPARAM, LRESULT*)
{
    return false;
}

} // namespace

TEST(UiWindowPlace, ShowCommandsMinimizeMaximizeAndRestore)
{
    CUiTestWindows windows;
    CPlaceJournal journal;
    const HWND hWnd = windows.Create(journal.Handler());  // 10,20 300 x 200
    using V = std::vector<std::string>;
    ShowWindow(hWnd, SW_SHOWNORMAL);
    // Creation itself left no entry: these two come from ShowWindow, shown (1) and then active
    // (1).
    EXPECT_EQ(journal.Take(), (V{"show 1 0,0", "activate 1 0,0"}));
    EXPECT_EQ(GetActiveWindow(), hWnd);
    EXPECT_EQ(GetFocus(), hWnd);

    ShowWindow(hWnd, SW_MINIMIZE);
    EXPECT_TRUE(IsIconic(hWnd));
    // The number after "size" is the kind of change: 1 minimized, 0 restored, 2 maximized.
    // Minimizing sends no move.
    EXPECT_EQ(journal.Take(), (V{"size 1 0,0"}));
    ShowWindow(hWnd, SW_RESTORE);
    EXPECT_FALSE(IsIconic(hWnd));
    EXPECT_EQ(journal.Take(), (V{"size 0 300,200"}));

    // Maximized to the work area (headless 1920 x 1080), and back.
    ShowWindow(hWnd, SW_SHOWMAXIMIZED);
    EXPECT_TRUE(IsZoomed(hWnd));
    EXPECT_EQ(journal.Take(), (V{"move 0 0,0", "size 2 1920,1080"}));
    ShowWindow(hWnd, SW_RESTORE);
    EXPECT_FALSE(IsZoomed(hWnd));
    // The place and size from before maximizing were remembered.
    EXPECT_EQ(journal.Take(), (V{"move 0 10,20", "size 0 300,200"}));

    ShowWindow(hWnd, SW_HIDE);
    EXPECT_EQ(journal.Take(), (V{"show 0 0,0"}));
    EXPECT_FALSE(IsWindowVisible(hWnd));
}

TEST(UiWindowPlace, SetWindowPosMovesSizesAndShowsAsItsFlagsSay)
{
    CUiTestWindows windows;
    CPlaceJournal journal;
    const HWND hWnd = windows.Create(journal.Handler());
    using V = std::vector<std::string>;
    // SWP_NOSIZE makes the zero width and height count for nothing; the next call does the same
    // for the position with SWP_NOMOVE.
    EXPECT_TRUE(SetWindowPos(hWnd, HWND_TOP, 50, 60, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
    EXPECT_EQ(journal.Take(), (V{"move 0 50,60"}));
    EXPECT_TRUE(SetWindowPos(hWnd, HWND_TOP, 0, 0, 400, 100, SWP_NOMOVE));
    EXPECT_EQ(journal.Take(), (V{"size 0 400,100"}));
    EXPECT_TRUE(SetWindowPos(hWnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW | SWP_NOACTIVATE));
    // SWP_NOACTIVATE keeps the "activate" entry away, and no window becomes active.
    EXPECT_EQ(journal.Take(), (V{"show 1 0,0"}));
    EXPECT_EQ(GetActiveWindow(), nullptr);
    RECT rect;
    GetWindowRect(hWnd, &rect);
    // The position is from the first call and the size from the second: 50 + 400 = 450 and 60 +
    // 100 = 160.
    EXPECT_EQ(rect.left, 50);
    EXPECT_EQ(rect.right, 450);
    EXPECT_EQ(rect.bottom, 160);
}

TEST(UiWindowPlace, ClientAndScreenCoordinatesGoThroughTheParents)
{
    CUiTestWindows windows;
    const HWND hWndFrame = windows.Create(&Nothing);  // at 10,20
    const HWND hWndChild = windows.Create(&Nothing, hWndFrame, WS_CHILD | WS_VISIBLE);  // at 10,20 in the frame
    POINT point{5, 7};
    ASSERT_TRUE(ClientToScreen(hWndChild, &point));
    // Both offsets add up: 5 + 10 + 10 = 25 and 7 + 20 + 20 = 47. No border or caption enters the
    // sum, so the client area starts at the window's corner.
    EXPECT_EQ(point.x, 25);
    EXPECT_EQ(point.y, 47);
    ASSERT_TRUE(ScreenToClient(hWndFrame, &point));
    // Only the frame's own offset is taken off again: 25 - 10 = 15 and 47 - 20 = 27.
    EXPECT_EQ(point.x, 15);
    EXPECT_EQ(point.y, 27);
    RECT area;
    ASSERT_TRUE(SystemParametersInfo(SPI_GETWORKAREA, 0, &area, 0));
    EXPECT_EQ(area.right, 1920);
    EXPECT_EQ(area.bottom, 1080);
}

TEST(UiWindowPlace, FocusAndCaptureTellTheWindowsThatLoseThem)
{
    CUiTestWindows windows;
    std::vector<std::string> seen;
    // Makes a handler for each window that writes into the one shared list, so the order between
    // windows can be checked.
    auto handler = [&seen](const char* szName) {
        return [&seen, szName](HWND, UINT uMsg, WPARAM, LPARAM, LRESULT*) {
            if (uMsg == WM_SETFOCUS || uMsg == WM_KILLFOCUS || uMsg == WM_CAPTURECHANGED)
                seen.push_back(std::string(szName) +
                               (uMsg == WM_SETFOCUS ? " set" : uMsg == WM_KILLFOCUS ? " kill" : " capture lost"));
            return false;
        };
    };
    const HWND hWndA = windows.Create(handler("a"));
    const HWND hWndB = windows.Create(handler("b"));
    // SetFocus and SetCapture return the previous holder, which is null the first time.
    EXPECT_EQ(SetFocus(hWndA), nullptr);
    EXPECT_EQ(SetFocus(hWndB), hWndA);
    EXPECT_EQ(GetFocus(), hWndB);
    EXPECT_EQ(SetCapture(hWndA), nullptr);
    EXPECT_EQ(SetCapture(hWndB), hWndA);
    EXPECT_TRUE(ReleaseCapture());
    EXPECT_EQ(GetCapture(), nullptr);
    // The old focus window hears of its loss before the new one hears of its gain. Capture tells
    // only the loser, both when another window takes it and when it is released.
    EXPECT_EQ(seen, (std::vector<std::string>{"a set", "a kill", "b set", "a capture lost", "b capture lost"}));
    // A dying window leaves neither behind.
    SetCapture(hWndB);
    DestroyWindow(hWndB);
    // The focus is cleared, not passed on to the other window.
    EXPECT_EQ(GetFocus(), nullptr);
    EXPECT_EQ(GetCapture(), nullptr);
}

TEST(UiWindowPlace, IconsAndCursorsAreTheLayersOwn)
{
    CUiTestWindows windows;
    const HWND hWnd = windows.Create(&Nothing);
    const uint32_t pixels[4] = {0xFF0000FF, 0xFF00FF00, 0xFFFF0000, 0x80000000};
    const HICON hIcon = CreateIconFromPixels(2, 2, pixels);
    ASSERT_NE(hIcon, nullptr);
    // A width of zero is refused with a null handle.
    EXPECT_EQ(CreateIconFromPixels(0, 2, pixels), nullptr);
    // WM_SETICON returns the icon it replaces, here none. The big and the small icon are separate,
    // so the small one stays unset.
    EXPECT_EQ(SendMessage(hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(hIcon)), 0);
    EXPECT_EQ(SendMessage(hWnd, WM_GETICON, ICON_BIG, 0), reinterpret_cast<LRESULT>(hIcon));
    EXPECT_EQ(SendMessage(hWnd, WM_GETICON, ICON_SMALL, 0), 0);
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint32_t> read;
    ASSERT_TRUE(GetIconPixels(hIcon, &width, &height, &read));
    EXPECT_EQ(read, std::vector<uint32_t>(pixels, pixels + 4));
    // Takes the icon off the window before destroying it, so the window does not keep a dead
    // handle.
    SendMessage(hWnd, WM_SETICON, ICON_BIG, 0);
    DestroyIcon(hIcon);

    const HCURSOR hWait = LoadCursor(nullptr, IDC_WAIT);
    ASSERT_NE(hWait, nullptr);
    const HCURSOR hBefore = SetCursor(hWait);
    // Puts the earlier cursor back and, through the return value, shows that the wait cursor had
    // been in effect.
    EXPECT_EQ(SetCursor(hBefore), hWait);
}
