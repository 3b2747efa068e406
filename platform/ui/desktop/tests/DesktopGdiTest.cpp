/*
 * Paints the shared drawing table in a window's WM_PAINT and checks the result twice: the saved
 * grab against the table's expected pixels, then the grab against the surface's own pixels. Qt's
 * events and the layer's messages must both run before the grab, or the paint may not have
 * happened yet.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/ui/Gdi.h"
#include "platform/ui/Image.h"
#include "platform/ui/MessageLoop.h"
#include "platform/ui/Surface.h"
#include "platform/ui/UiTestInput.h"
#include "platform/ui/Window.h"
#include "platform/ui/desktop/tests/DesktopTestSupport.h"
#include "platform/ui/tests/GdiDrawingTable.h"

namespace {

LRESULT TableProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_PAINT) {
        PAINTSTRUCT paint;
        HDC hDC = BeginPaint(hWnd, &paint);
        RECT client;
        GetClientRect(hWnd, &client);
        GdiDrawTable(hDC, client.right, client.bottom);
        EndPaint(hWnd, &paint);
        return 0;
    }
    return DefWindowProc(hWnd, uMsg, wParam, lParam);
}

} // namespace

// The table painted in WM_PAINT, as the widget shows it.
TEST(DesktopGdi, TheDrawingTableGivesTheSameExactPixelsInTheWidgetsGrab)
{
    ASSERT_TRUE(StartDesktopForTest());
    const HWND hWnd = CreateTestWindow(&TableProc, L"CorvaneGdiTable", L"Table", 0, 0, 300, 200);
    ShowWindow(hWnd, SW_SHOW);
    for (int i = 0; i < 20; ++i) {
        LetQtRun();
        MSG msg;
        // PeekMessage returns at once when the queue is empty, so each round goes on to Qt's next
        // turn instead of blocking.
        while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessage(&msg);
    }
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char folder[] = "/tmp/corvane-desktop-gdi-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/table.png";
    ASSERT_TRUE(UiTestGrab(hWnd, path));
    SUiImage image;
    ASSERT_TRUE(UiDecodeImage(path, &image));
    ASSERT_GE(image.width, kGdiCellWidth * kGdiCellsPerRow);
    GdiCheckTable([&image](int32_t x, int32_t y) { return GdiImagePixel(image, x, y); });
    // The grab shows the surface's own pixels, the same as headless.
    int differing = 0;
    // Stays within both the picture and the window's 300 by 200. Counting gives one failure
    // instead of up to 60000.
    for (int32_t y = 0; y < std::min(image.height, 200); ++y)
        for (int32_t x = 0; x < std::min(image.width, 300); ++x) {
            differing += GdiImagePixel(image, x, y) != UiTestPixel(hWnd, x, y) ? 1 : 0;
        }
    EXPECT_EQ(differing, 0);
    DestroyWindow(hWnd);
    std::filesystem::remove_all(folder);
}
