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
        while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessage(&msg);
    }
    char folder[] = "/tmp/corvane-desktop-gdi-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/table.png";
    ASSERT_TRUE(UiTestGrab(hWnd, path));
    SUiImage image;
    ASSERT_TRUE(UiDecodeImage(path, &image));
    ASSERT_GE(image.width, kGdiCellWidth * kGdiCellsPerRow);
    GdiCheckTable([&image](int32_t x, int32_t y) {
        const uint8_t* p = image.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(image.stride) + static_cast<size_t>(x) * 4;
        return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
    });
    // The grab shows the surface's own pixels, the same as headless.
    int differing = 0;
    for (int32_t y = 0; y < std::min(image.height, 200); ++y)
        for (int32_t x = 0; x < std::min(image.width, 300); ++x) {
            const uint8_t* p = image.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(image.stride) + static_cast<size_t>(x) * 4;
            const uint32_t shown = uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
            differing += shown != UiTestPixel(hWnd, x, y) ? 1 : 0;
        }
    EXPECT_EQ(differing, 0);
    DestroyWindow(hWnd);
    std::filesystem::remove_all(folder);
}
