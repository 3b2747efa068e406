/*
 * Checks how invalid rectangles turn into paints, and how a window's pixels follow its size and
 * lifetime. The tests invalidate first and then call Pump, which delivers the waiting WM_PAINT and
 * returns 0 when there is nothing to do.
 */
#include "platform/ui/Surface.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/ui/tests/UiTestWindow.h"

TEST(UiSurface, InvalidationGathersIntoOnePaintWithTheUnionOfTheRectangles)
{
    CUiTestWindows windows;
    std::vector<RECT> painted;
    const HWND hWnd = windows.Create([&](HWND hWndSelf, UINT uMsg, WPARAM, LPARAM, LRESULT*) {
        if (uMsg != WM_PAINT)
            return false;
        PAINTSTRUCT paint;
        HDC hDC = BeginPaint(hWndSelf, &paint);
        SSurfacePixels pixels;
        EXPECT_TRUE(GetSurfacePixels(hDC, &pixels));
        EXPECT_EQ(pixels.width, 300);
        EXPECT_EQ(pixels.height, 200);
        // 300 pixels of 4 bytes.
        EXPECT_EQ(pixels.stride, 1200);
        pixels.pPixels[0] = 0xFF00FF00u;
        painted.push_back(paint.rcPaint);
        EndPaint(hWndSelf, &paint);
        return true;
    });
    const RECT first{10, 10, 20, 20};
    const RECT second{50, 5, 60, 15};
    // Invalidating works from another thread; the join makes sure both rectangles are waiting
    // before the first paint.
    std::thread([&] {
        EXPECT_TRUE(InvalidateRect(hWnd, &first, false));
        EXPECT_TRUE(InvalidateRect(hWnd, &second, false));
    }).join();
    CUiTestWindows::Pump();
    ASSERT_EQ(painted.size(), 1u);
    // The smallest rectangle around both: left min(10, 50), top min(10, 5), right max(20, 60),
    // bottom max(20, 15).
    EXPECT_EQ(painted[0].left, 10);
    EXPECT_EQ(painted[0].top, 5);
    EXPECT_EQ(painted[0].right, 60);
    EXPECT_EQ(painted[0].bottom, 20);
    RECT left;
    // BeginPaint has marked the area as valid, so no second paint follows.
    EXPECT_FALSE(GetUpdateRect(hWnd, &left));
    EXPECT_EQ(CUiTestWindows::Pump(), 0);
}

TEST(UiSurface, RectanglesOutsideTheWindowAskForNoPaint)
{
    CUiTestWindows windows;
    const HWND hWnd = windows.Create(nullptr);
    const RECT outside{400, 400, 500, 500};
    // Accepted, but nothing of it lies within the window's 300x200 pixels.
    EXPECT_TRUE(InvalidateRect(hWnd, &outside, true));
    EXPECT_EQ(CUiTestWindows::Pump(), 0);
}

TEST(UiSurface, AContextOutlivesItsWindowAndDeadWindowsGiveNone)
{
    CUiTestWindows windows;
    const HWND hWnd = windows.Create(nullptr);
    HDC hDC = GetDC(hWnd);
    ASSERT_NE(hDC, nullptr);
    DestroyWindow(hWnd);
    SSurfacePixels pixels;
    // The context keeps its pixels until ReleaseDC, which still accepts the dead window's handle.
    EXPECT_TRUE(GetSurfacePixels(hDC, &pixels));
    EXPECT_EQ(ReleaseDC(hWnd, hDC), 1);
    EXPECT_EQ(GetDC(hWnd), nullptr);
    EXPECT_FALSE(InvalidateRect(hWnd, nullptr, false));
}

TEST(UiSurface, TheSurfaceFollowsTheWindowSize)
{
    CUiTestWindows windows;
    const HWND hWnd = windows.Create(nullptr);
    MoveWindow(hWnd, 0, 0, 64, 32, false);
    // Fetched after the resize, so it must show the new size.
    HDC hDC = GetDC(hWnd);
    SSurfacePixels pixels;
    ASSERT_TRUE(GetSurfacePixels(hDC, &pixels));
    EXPECT_EQ(pixels.width, 64);
    EXPECT_EQ(pixels.height, 32);
    ReleaseDC(hWnd, hDC);
}
