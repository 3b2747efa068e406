/*
 * Fills bitmaps with known colours, draws them into a test window and reads the window's pixels
 * back to prove position, row order and colour order. One test covers the bitmap's memory layout
 * alone, one the path through CVideoOutput from Open to Close on a second thread, and one the
 * DrawDib calls by themselves.
 */
#include "plugins/mediadeck/playback/VideoOutput.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/ui/Surface.h"
#include "platform/ui/Window.h"
#include "platform/ui/tests/UiTestWindow.h"

namespace {

// The window's pixel at (x, y) as 0xRRGGBB.
uint32_t SurfacePixel(HWND hWnd, int32_t x, int32_t y)
{
    HDC hDC = GetDC(hWnd);
    SSurfacePixels pixels;
    // The start value has bits above the low 24, so a failed read or a point beyond the surface
    // can't equal an expected colour.
    uint32_t value = 0xDEADBEEF;
    if (GetSurfacePixels(hDC, &pixels) && x < pixels.width && y < pixels.height)
        value = pixels.pPixels[static_cast<size_t>(y) * static_cast<size_t>(pixels.stride / 4) + x] & 0xFFFFFF;
    ReleaseDC(hWnd, hDC);
    return value;
}

}  // namespace

TEST(MediaDeckBitmap, TheBitmapIsBottomUp24BitWithPaddedRowsAndKeepsItsMemoryForOneSize)
{
    CDibBitmap bitmap;
    ASSERT_TRUE(bitmap.SetSize(641, 10));
    EXPECT_EQ(bitmap.Header().biSize, 40u);
    EXPECT_EQ(bitmap.Header().biWidth, 641);
    EXPECT_EQ(bitmap.Header().biHeight, 10);
    EXPECT_EQ(bitmap.Header().biPlanes, 1);
    EXPECT_EQ(bitmap.Header().biBitCount, 24);
    EXPECT_EQ(bitmap.Header().biCompression, BI_RGB);
    // 641 pixels take 1923 bytes, and rows are padded to a multiple of four, which gives 1924.
    EXPECT_EQ(bitmap.Stride(), 1924);
    EXPECT_EQ(bitmap.Header().biSizeImage, 1924u * 10);
    // Rows are stored bottom-up, so the last picture row sits at the start of the bits and row 0
    // lies nine strides on.
    EXPECT_EQ(bitmap.TopDownRow(9), bitmap.Bits());
    EXPECT_EQ(bitmap.TopDownRow(0), bitmap.Bits() + 9 * 1924);
    // The spare rows around the image are part of the memory.
    bitmap.Bits()[-CDibBitmap::kSpareRows * bitmap.Stride()] = 1;
    bitmap.Bits()[(10 + CDibBitmap::kSpareRows) * bitmap.Stride() - 1] = 1;
    uint8_t* pBits = bitmap.Bits();
    ASSERT_TRUE(bitmap.SetSize(641, 10));
    EXPECT_EQ(bitmap.Bits(), pBits);
    EXPECT_FALSE(bitmap.SetSize(0, 10));
    EXPECT_EQ(bitmap.Bits(), nullptr);
}

// The bitmap reaches the window's client area the right way up from the
// decode thread, and an empty client area opens but draws nothing.
TEST(MediaDeckVideoOutput, TheBitmapIsDrawnUprightIntoTheWindowFromAnotherThread)
{
    CUiTestWindows windows;
    const HWND hWnd = windows.Create(nullptr);
    RECT client;
    ASSERT_TRUE(GetClientRect(hWnd, &client));
    const int32_t width = client.right - client.left;
    const int32_t height = client.bottom - client.top;
    ASSERT_GT(width, 0);
    ASSERT_GT(height, 0);
    std::thread([&] {
        CVideoOutput output;
        ASSERT_TRUE(output.Open(hWnd, width, height));
        EXPECT_TRUE(output.IsReady());
        CDibBitmap& bitmap = output.Bitmap();
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) {
                uint8_t* p = bitmap.TopDownRow(y) + 3 * x;
                // Coordinates are cut to their low eight bits, so the pattern repeats every 256
                // pixels; the expected corner value uses the same casts.
                p[0] = static_cast<uint8_t>(x);  // blue
                p[1] = static_cast<uint8_t>(y);  // green
                p[2] = y < height / 2 ? 200 : 50;
            }
        EXPECT_GE(output.Display(false), 0);
        output.Close();
        EXPECT_FALSE(output.IsReady());
    }).join();
    // Red is 200 (0xC8) in the upper half and 50 (0x32) in the lower, so an upside-down picture
    // would show 0x32 here.
    EXPECT_EQ(SurfacePixel(hWnd, 0, 0), 0xC80000u);
    EXPECT_EQ(SurfacePixel(hWnd, 7, 3), 0xC80307u);
    EXPECT_EQ(SurfacePixel(hWnd, width - 1, height - 1),
              0x320000u | static_cast<uint32_t>(static_cast<uint8_t>(height - 1)) << 8 | static_cast<uint8_t>(width - 1));

    CVideoOutput empty;
    ASSERT_TRUE(empty.Open(hWnd, 0, height));
    EXPECT_TRUE(empty.IsReady());
    EXPECT_EQ(empty.Bitmap().Bits(), nullptr);
    EXPECT_EQ(empty.Display(true), 0);
    // The first output's picture is still there, so the empty Display left the window alone.
    EXPECT_EQ(SurfacePixel(hWnd, 0, 0), 0xC80000u);
    // A window that is gone gives no output.
    DestroyWindow(hWnd);
    CVideoOutput gone;
    EXPECT_FALSE(gone.Open(hWnd, width, height));
}

TEST(MediaDeckVideoOutput, DrawDibDrawsAtTheSourceSizeAndStretchesOtherwise)
{
    CUiTestWindows windows;
    const HWND hWnd = windows.Create(nullptr);
    CDibBitmap bitmap;
    ASSERT_TRUE(bitmap.SetSize(2, 2));
    // Bytes run blue, green, red: the top row is red then green, the bottom row blue then white.
    const uint8_t rows[2][6] = {{0, 0, 255, 0, 255, 0}, {255, 0, 0, 255, 255, 255}};
    std::memcpy(bitmap.TopDownRow(0), rows[0], 6);
    std::memcpy(bitmap.TopDownRow(1), rows[1], 6);
    HDRAWDIB hDD = DrawDibOpen();
    ASSERT_NE(hDD, nullptr);
    HDC hDC = GetDC(hWnd);
    EXPECT_TRUE(DrawDibBegin(hDD, hDC, 2, 2, &bitmap.Header(), 2, 2, 0));
    EXPECT_TRUE(DrawDibDraw(hDD, hDC, 0, 0, 2, 2, &bitmap.Header(), bitmap.Bits(), 0, 0, 2, 2, DDF_SAME_HDC | DDF_SAME_DRAW));
    // Doubling to 4 by 4 gives each source pixel a 2 by 2 patch, so (10, 10) shows the top-left
    // red and (13, 13) the bottom-right white.
    EXPECT_TRUE(DrawDibDraw(hDD, hDC, 10, 10, 4, 4, &bitmap.Header(), bitmap.Bits(), 0, 0, 2, 2, 0));
    EXPECT_FALSE(DrawDibDraw(hDD, hDC, 0, 0, 0, 2, &bitmap.Header(), bitmap.Bits(), 0, 0, 2, 2, 0));
    ReleaseDC(hWnd, hDC);
    EXPECT_TRUE(DrawDibClose(hDD));
    EXPECT_EQ(SurfacePixel(hWnd, 0, 0), 0xFF0000u);
    EXPECT_EQ(SurfacePixel(hWnd, 1, 0), 0x00FF00u);
    EXPECT_EQ(SurfacePixel(hWnd, 0, 1), 0x0000FFu);
    EXPECT_EQ(SurfacePixel(hWnd, 1, 1), 0xFFFFFFu);
    EXPECT_EQ(SurfacePixel(hWnd, 13, 13), 0xFFFFFFu);
    EXPECT_EQ(SurfacePixel(hWnd, 10, 10), 0xFF0000u);
}
