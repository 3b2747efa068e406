/*
 * Tests the GDI calls by drawing and then reading back single pixels. Window tests draw through
 * GetDC or BeginPaint and read with UiTestPixel, or save a grab as a PNG in a temporary folder and
 * decode it. Tests without a window draw into an SMemoryCanvas and read its bitmap directly.
 * Colours are set as COLORREF values but expected as ARGB, so red and blue change places between
 * the two. Most expectations sit on both sides of an edge: the last pixel that must change and the
 * first that must not.
 */
#include "platform/ui/Gdi.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/Image.h"
#include "platform/ui/Surface.h"
#include "platform/ui/UiTestInput.h"
#include "platform/ui/tests/GdiDrawingTable.h"
#include "platform/ui/tests/UiTestWindow.h"

namespace {

// The program's pictures go with it: the name has no destructor that could
// run before the removal.
char g_GdiTestFolderPath[] = "/tmp/corvane-gdi-XXXXXX";

// The static is set once, on the first call, so the tests that save pictures share one folder. If
// it cannot be made, they write straight into /tmp and nothing is removed at exit.
std::string GdiTestFolder()
{
    static const bool bMade = [] {
        // mkdtemp writes the final name over the X's, which is why the path is a writable array
        // and not a string literal.
        if (mkdtemp(g_GdiTestFolderPath) == nullptr)
            return false;
        // atexit takes a plain function, so the lambda captures nothing and reads the path from
        // the global.
        std::atexit([] { std::filesystem::remove_all(g_GdiTestFolderPath); });
        return true;
    }();
    return bMade ? std::string(g_GdiTestFolderPath) : std::string("/tmp");
}

// A memory context drawing into its own bitmap of the size.
struct SMemoryCanvas {
    // hDC is declared before hBitmap and so is set first, which the bitmap's creation depends on.
    SMemoryCanvas(int32_t width, int32_t height)
        : hDC(CreateCompatibleDC(nullptr)), hBitmap(CreateCompatibleBitmap(hDC, width, height))
    {
        hOld = SelectObject(hDC, hBitmap);
    }
    // The order matters: the former bitmap goes back in first, so that hBitmap is no longer
    // selected when it is deleted. The canvas owns both handles, so hand it on by reference; a
    // copy would delete them a second time.
    ~SMemoryCanvas()
    {
        SelectObject(hDC, hOld);
        DeleteDC(hDC);
        DeleteObject(hBitmap);
    }
    uint32_t Pixel(int32_t x, int32_t y) const
    {
        SSurfacePixels pixels;
        GetSurfacePixels(hDC, &pixels);
        // The stride is in bytes and pPixels counts whole 32-bit pixels, hence the division by 4.
        // x and y are not checked.
        return pixels.pPixels[static_cast<size_t>(y) * static_cast<size_t>(pixels.stride / 4) + static_cast<size_t>(x)];
    }
    HDC hDC;
    HBITMAP hBitmap;
    HGDIOBJ hOld;
};

} // namespace

TEST(UiGdi, TheDrawingTableGivesItsExactPixelsOnTheHeadlessSurfaceAndInItsGrab)
{
    CUiTestWindows windows;
    const HWND hWnd = windows.Create(nullptr);
    RECT client;
    ASSERT_TRUE(GetClientRect(hWnd, &client));
    HDC hDC = GetDC(hWnd);
    GdiDrawTable(hDC, client.right, client.bottom);
    // The context is given back before any pixel is read, so the checks see the finished drawing.
    ReleaseDC(hWnd, hDC);
    GdiCheckTable([hWnd](int32_t x, int32_t y) { return UiTestPixel(hWnd, x, y); });

    const std::string path = GdiTestFolder() + "/table.png";
    ASSERT_TRUE(UiTestGrab(hWnd, path));
    SUiImage image;
    ASSERT_TRUE(UiDecodeImage(path, &image));
    // GdiImagePixel does not check its coordinates, so a picture of another size must end the test
    // before the table is read from it.
    ASSERT_EQ(image.width, client.right);
    ASSERT_EQ(image.height, client.bottom);
    // The second pass finds errors that only the grab makes, such as swapped channels or shifted
    // rows in the file.
    GdiCheckTable([&image](int32_t x, int32_t y) { return GdiImagePixel(image, x, y); });
}

TEST(UiGdi, BeginPaintDrawsOnlyInsideThePaintRectangle)
{
    CUiTestWindows windows;
    const HWND hWnd = windows.Create([](HWND hWndSelf, UINT uMsg, WPARAM, LPARAM, LRESULT*) {
        if (uMsg != WM_PAINT)
            return false;
        PAINTSTRUCT paint;
        HDC hDC = BeginPaint(hWndSelf, &paint);
        // Larger than the invalid part on purpose: only the clip set by BeginPaint can keep the
        // rest unpainted.
        const RECT all{0, 0, 300, 200};
        FillRect(hDC, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
        EndPaint(hWndSelf, &paint);
        return true;
    });
    // Right and bottom are exclusive, so columns 10 to 29 and rows 20 to 24 are painted.
    const RECT part{10, 20, 30, 25};
    InvalidateRect(hWnd, &part, false);
    CUiTestWindows::Pump();
    EXPECT_EQ(UiTestPixel(hWnd, 10, 20), 0xFF000000u);
    EXPECT_EQ(UiTestPixel(hWnd, 29, 24), 0xFF000000u);
    // Zero is a pixel nobody has drawn, not even in white or black, since those would have an
    // alpha of 0xFF.
    EXPECT_EQ(UiTestPixel(hWnd, 30, 24), 0u);
    EXPECT_EQ(UiTestPixel(hWnd, 10, 25), 0u);
    EXPECT_EQ(UiTestPixel(hWnd, 9, 20), 0u);
}

TEST(UiGdi, GrabsCompositeTheVisibleChildrenAtTheirPlaces)
{
    CUiTestWindows windows;
    const HWND hWnd = windows.Create(nullptr);
    const HWND hChild = windows.Create(nullptr, hWnd, WS_CHILD | WS_VISIBLE);
    // The child covers columns 50 to 69 and rows 40 to 49 of its parent; the pixels checked below
    // lie on either side of those edges.
    MoveWindow(hChild, 50, 40, 20, 10, false);
    for (const auto& [hTarget, colour] : {std::pair{hWnd, RGB(0, 0, 255)}, std::pair{hChild, RGB(255, 0, 0)}}) {
        HDC hDC = GetDC(hTarget);
        HBRUSH hBrush = CreateSolidBrush(colour);
        // Larger than either window, so both are filled to their edges and the colour alone tells
        // whose pixel the grab shows.
        const RECT all{0, 0, 1000, 1000};
        FillRect(hDC, &all, hBrush);
        DeleteObject(hBrush);
        ReleaseDC(hTarget, hDC);
    }
    const std::string path = GdiTestFolder() + "/children.png";
    ASSERT_TRUE(UiTestGrab(hWnd, path));
    SUiImage image;
    ASSERT_TRUE(UiDecodeImage(path, &image));
    auto pixel = [&image](int32_t x, int32_t y) { return GdiImagePixel(image, x, y); };
    EXPECT_EQ(pixel(49, 40), 0xFF0000FFu);
    EXPECT_EQ(pixel(50, 40), 0xFFFF0000u);
    EXPECT_EQ(pixel(69, 49), 0xFFFF0000u);
    EXPECT_EQ(pixel(70, 49), 0xFF0000FFu);
    EXPECT_EQ(pixel(69, 50), 0xFF0000FFu);
}

TEST(UiGdi, MemoryContextsBlitTheirBitmapsAndOutliveTheirObjectsDeletion)
{
    SMemoryCanvas source(40, 30);
    HPEN hPen = CreatePen(PS_SOLID, 1, RGB(0, 255, 0));
    SelectObject(source.hDC, hPen);
    // Deleted while selected: the context keeps it until it is replaced.
    EXPECT_TRUE(DeleteObject(hPen));
    MoveToEx(source.hDC, 0, 0, nullptr);
    LineTo(source.hDC, 40, 0);
    // A deleted handle can no longer be selected, though the context still draws with the pen. The
    // failed call leaves the selection as it was.
    EXPECT_EQ(SelectObject(source.hDC, hPen), nullptr);
    // The line runs from x 0 up to but not including 40, so column 39 is its last pixel.
    EXPECT_EQ(source.Pixel(39, 0), 0xFF00FF00u);
    // Replaced, the deleted pen is gone: no handle of it comes back.
    EXPECT_EQ(SelectObject(source.hDC, GetStockObject(BLACK_PEN)), nullptr);
    // The stock pen comes back as the former object, which shows that the call before did select
    // it in spite of returning null.
    EXPECT_EQ(SelectObject(source.hDC, GetStockObject(WHITE_PEN)), GetStockObject(BLACK_PEN));
    SetPixel(source.hDC, 5, 5, RGB(255, 0, 0));
    EXPECT_EQ(GetPixel(source.hDC, 5, 5), RGB(255, 0, 0));

    SMemoryCanvas target(40, 30);
    // Copies the source's top left 20x10 to (10,10). The green row 0 lands on columns 10 to 29 of
    // row 10, and the red pixel (5,5) on (15,15).
    ASSERT_TRUE(BitBlt(target.hDC, 10, 10, 20, 10, source.hDC, 0, 0, SRCCOPY));
    EXPECT_EQ(target.Pixel(10, 10), 0xFF00FF00u);
    EXPECT_EQ(target.Pixel(29, 10), 0xFF00FF00u);
    // One past the copied width: still the opaque black a new bitmap starts with.
    EXPECT_EQ(target.Pixel(30, 10), 0xFF000000u);
    EXPECT_EQ(target.Pixel(15, 15), 0xFFFF0000u);
    // A bitmap is in one context at a time.
    EXPECT_EQ(SelectObject(target.hDC, source.hBitmap), nullptr);
    // A raster code that BitBlt does not take makes it fail instead of falling back to a plain
    // copy.
    EXPECT_FALSE(BitBlt(target.hDC, 0, 0, 1, 1, source.hDC, 0, 0, 0x00EE0086));
    // Window contexts are not deleted, memory ones are not released.
    EXPECT_FALSE(DeleteDC(nullptr));
    // The call must leave the context alone, because the canvas still uses it and deletes it at
    // the end.
    EXPECT_EQ(ReleaseDC(nullptr, source.hDC), 0);

    // Inverting twice gives the pixels back.
    const RECT area{0, 0, 40, 30};
    InvertRect(target.hDC, &area);
    // Only the colour channels are inverted; alpha stays 0xFF, or the pixel would turn
    // transparent.
    EXPECT_EQ(target.Pixel(15, 15), 0xFF00FFFFu);
    InvertRect(target.hDC, &area);
    EXPECT_EQ(target.Pixel(15, 15), 0xFFFF0000u);
}

TEST(UiGdi, ShapesFollowGdisRulesForPensFramesAndPolygons)
{
    SMemoryCanvas canvas(60, 40);
    const RECT all{0, 0, 60, 40};
    FillRect(canvas.hDC, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    // Without a pen the fill is one pixel smaller each way.
    SelectObject(canvas.hDC, GetStockObject(NULL_PEN));
    SelectObject(canvas.hDC, GetStockObject(BLACK_BRUSH));
    // The box ends before 10, and without a pen the fill stops a further pixel short, so column
    // and row 8 are the last ones filled.
    Rectangle(canvas.hDC, 0, 0, 10, 10);
    EXPECT_EQ(canvas.Pixel(8, 8), 0xFF000000u);
    EXPECT_EQ(canvas.Pixel(9, 9), kGdiWhite);
    // FrameRect draws one pixel inside the rectangle.
    HBRUSH hRed = CreateSolidBrush(RGB(255, 0, 0));
    const RECT frame{20, 0, 30, 10};
    // FrameRect takes its brush as an argument, so hRed is never selected and can be deleted
    // without putting another back.
    FrameRect(canvas.hDC, &frame, hRed);
    EXPECT_EQ(canvas.Pixel(20, 0), 0xFFFF0000u);
    EXPECT_EQ(canvas.Pixel(29, 9), 0xFFFF0000u);
    EXPECT_EQ(canvas.Pixel(25, 5), kGdiWhite);
    DeleteObject(hRed);
    // A polygon's outline passes through its points; its inside is filled.
    SelectObject(canvas.hDC, GetStockObject(BLACK_PEN));
    SelectObject(canvas.hDC, GetStockObject(GRAY_BRUSH));
    const POINT triangle[] = {{40, 5}, {55, 5}, {40, 20}};
    // The outline is closed from the last point to the first. The slanted side runs along x + y =
    // 60: (44,9) adds up to 53 and is inside, (54,19) to 73 and is outside.
    Polygon(canvas.hDC, triangle, 3);
    EXPECT_EQ(canvas.Pixel(40, 5), 0xFF000000u);
    EXPECT_EQ(canvas.Pixel(55, 5), 0xFF000000u);
    EXPECT_EQ(canvas.Pixel(40, 20), 0xFF000000u);
    EXPECT_EQ(canvas.Pixel(44, 9), 0xFF808080u);
    EXPECT_EQ(canvas.Pixel(54, 19), kGdiWhite);
    // A polyline leaves out only its last point.
    const POINT steps[] = {{0, 30}, {10, 30}, {10, 35}};
    // The corner (10,30) ends the first piece and starts the second, so it is drawn; the last
    // piece goes down to row 34 and leaves out 35.
    Polyline(canvas.hDC, steps, 3);
    EXPECT_EQ(canvas.Pixel(10, 30), 0xFF000000u);
    EXPECT_EQ(canvas.Pixel(10, 34), 0xFF000000u);
    EXPECT_EQ(canvas.Pixel(10, 35), kGdiWhite);
    // A wide pen reaches past the one-pixel line on both sides.
    HPEN hWide = CreatePen(PS_SOLID, 5, RGB(0, 0, 255));
    SelectObject(canvas.hDC, hWide);
    MoveToEx(canvas.hDC, 20, 30, nullptr);
    LineTo(canvas.hDC, 40, 30);
    // Five pixels centred on row 30 cover rows 28 to 32.
    EXPECT_EQ(canvas.Pixel(30, 28), 0xFF0000FFu);
    EXPECT_EQ(canvas.Pixel(30, 32), 0xFF0000FFu);
    EXPECT_EQ(canvas.Pixel(30, 34), kGdiWhite);
    // Takes the wide pen out of the context so that the next line can delete it.
    SelectObject(canvas.hDC, GetStockObject(BLACK_PEN));
    DeleteObject(hWide);
}

TEST(UiGdi, FontsMapToDejaVuWithTheirHeightsAndWeights)
{
    // The canvas can be tiny because this test only measures text and draws none.
    SMemoryCanvas canvas(10, 10);
    SIZE normal;
    ASSERT_TRUE(GetTextExtentPoint32(canvas.hDC, L"Car 12", 6, &normal));
    // 8 points at 96 dpi: an em of 11 pixels, a cell of 13 or 14.
    EXPECT_GE(normal.cy, 13);
    EXPECT_LE(normal.cy, 14);
    // A negative height asks for the size of the em, here the 11 pixels of the default font, so
    // the bold text differs from the normal one by weight and not by size.
    HFONT hBold = CreateFont(-11, 0, 0, 0, FW_BOLD, 0, 0, 0, 0, 0, 0, 0, 0, L"MS Shell Dlg");
    // hOld is the context's first font; the later parts go back to it as well.
    HGDIOBJ hOld = SelectObject(canvas.hDC, hBold);
    SIZE bold;
    GetTextExtentPoint32(canvas.hDC, L"Car 12", 6, &bold);
    EXPECT_GT(bold.cx, normal.cx);
    SelectObject(canvas.hDC, hOld);
    DeleteObject(hBold);
    // A positive height is the cell's.
    HFONT hCell = CreateFont(26, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, L"Tahoma");
    SelectObject(canvas.hDC, hCell);
    SIZE cell;
    GetTextExtentPoint32(canvas.hDC, L"Car 12", 6, &cell);
    EXPECT_NEAR(cell.cy, 26, 1);
    // SelectObject returns the font it replaces, so this puts the first font back and deletes
    // hCell in one step.
    DeleteObject(SelectObject(canvas.hDC, hOld));
    // Fixed-pitch faces are monospace.
    HFONT hMono = CreateFont(-11, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, L"Courier New");
    SelectObject(canvas.hDC, hMono);
    SIZE narrow;
    SIZE wide;
    GetTextExtentPoint32(canvas.hDC, L"iii", 3, &narrow);
    GetTextExtentPoint32(canvas.hDC, L"MMM", 3, &wide);
    // In a proportional face three i's would be much narrower than three M's.
    EXPECT_EQ(narrow.cx, wide.cx);
    DeleteObject(SelectObject(canvas.hDC, hOld));
}

TEST(UiGdi, DrawTextMeasuresAndCutsLongLinesWithAnEllipsis)
{
    SMemoryCanvas canvas(200, 60);
    RECT measured{10, 10, 10, 10};
    // DT_CALCRECT only measures: it keeps the rectangle's left and top and moves right and bottom
    // to fit the text. The length -1 means that the text ends at its null character.
    const int height = DrawText(canvas.hDC, L"One\nTwo lines", -1, &measured, DT_CALCRECT);
    SIZE line;
    GetTextExtentPoint32(canvas.hDC, L"Two lines", 9, &line);
    EXPECT_EQ(height, 2 * line.cy);
    // The width is that of the longer line, here the second.
    EXPECT_EQ(measured.right, 10 + line.cx);
    EXPECT_EQ(measured.bottom, 10 + 2 * line.cy);
    const RECT all{0, 0, 200, 60};
    FillRect(canvas.hDC, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    // The ellipsis keeps the text inside its rectangle.
    RECT narrow{0, 0, 40, 20};
    SetBkMode(canvas.hDC, TRANSPARENT);
    DrawText(canvas.hDC, L"A rather long label", -1, &narrow, DT_LEFT | DT_SINGLELINE | DT_END_ELLIPSIS);
    int inside = 0;
    int outside = 0;
    for (int32_t y = 0; y < 60; ++y)
        for (int32_t x = 0; x < 200; ++x)
            if (canvas.Pixel(x, y) != kGdiWhite)
                ++(x < 40 && y < 20 ? inside : outside);
    // Guards against a test that passes because nothing was drawn at all.
    EXPECT_GT(inside, 20);
    EXPECT_EQ(outside, 0);
}

namespace {

// A 24-bit bottom-up or 32-bit top-down picture of the size whose corners
// (as shown) are red, green, blue and white, with the rest grey; the
// buffer is exactly its rows, so a read past them is caught.
struct SCornerDib {
    SCornerDib(int32_t widthIn, int32_t heightIn, int bits, bool bTopDown) : width(widthIn), height(heightIn)
    {
        info.bmiHeader.biWidth = width;
        // The sign of the height gives the order of the rows: negative means the top row comes
        // first in memory.
        info.bmiHeader.biHeight = bTopDown ? -height : height;
        info.bmiHeader.biBitCount = static_cast<WORD>(bits);
        // Rows are padded to a multiple of 4 bytes: 703 pixels of 24 bits take 2109 bytes and are
        // padded to 2112, while 704 take 2112 and need none.
        const int32_t stride = DibStride(width, bits);
        info.bmiHeader.biSizeImage = static_cast<DWORD>(stride * height);
        // Fills the padding too. In 32-bit pictures the fourth byte of each pixel stays 0x80, even
        // at the corners, so the opaque colours expected later also show that the blits do not
        // take it for alpha.
        bytes.assign(static_cast<size_t>(stride) * static_cast<size_t>(height), 0x80);
        auto put = [&](int32_t x, int32_t shownRow, uint8_t r, uint8_t g, uint8_t b) {
            // In a bottom-up picture of 3 rows, the top row as shown is row 2 in memory.
            const int32_t memoryRow = bTopDown ? shownRow : height - 1 - shownRow;
            uint8_t* p = bytes.data() + static_cast<size_t>(memoryRow) * static_cast<size_t>(stride) + static_cast<size_t>(x) * (bits / 8);
            p[0] = b;
            p[1] = g;
            p[2] = r;
        };
        put(0, 0, 255, 0, 0);
        put(width - 1, 0, 0, 255, 0);
        put(0, height - 1, 0, 0, 255);
        put(width - 1, height - 1, 255, 255, 255);
    }
    int32_t width;
    int32_t height;
    BITMAPINFO info;
    std::vector<uint8_t> bytes;
};

// A wrong stride or row order moves the corners, so they are enough to find it. The grey pixel one
// step in shows that the corner colour has not spread; even in the smallest picture used, 5x3, it
// is not itself a corner.
void ExpectCorners(const SMemoryCanvas& canvas, int32_t x, int32_t y, int32_t width, int32_t height)
{
    EXPECT_EQ(canvas.Pixel(x, y), 0xFFFF0000u);
    EXPECT_EQ(canvas.Pixel(x + width - 1, y), 0xFF00FF00u);
    EXPECT_EQ(canvas.Pixel(x, y + height - 1), 0xFF0000FFu);
    EXPECT_EQ(canvas.Pixel(x + width - 1, y + height - 1), 0xFFFFFFFFu);
    EXPECT_EQ(canvas.Pixel(x + 1, y + 1), 0xFF808080u);
}

} // namespace

TEST(UiGdi, DibsBlitWithTheirRowsInOrderWhateverTheirPadding)
{
    struct SCase {
        int32_t width;
        int32_t height;
        int bits;
        bool bTopDown;
    };
    // The cases cover rows with and without padding, both row orders and both depths; 5x3 has one
    // byte of padding in each row of 16.
    for (const SCase& c : {SCase{704, 576, 24, false}, SCase{703, 480, 24, false}, SCase{641, 33, 32, true}, SCase{5, 3, 24, true}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" + std::to_string(c.bits));
        const SCornerDib dib(c.width, c.height, c.bits, c.bTopDown);
        // Leaves a margin of ten pixels around the picture, where a blit that draws too much would
        // show.
        SMemoryCanvas canvas(c.width + 20, c.height + 20);
        EXPECT_EQ(SetDIBitsToDevice(canvas.hDC, 10, 10, static_cast<DWORD>(c.width), static_cast<DWORD>(c.height), 0, 0, 0,
                                    static_cast<UINT>(c.height), dib.bytes.data(), &dib.info, DIB_RGB_COLORS),
                  c.height);
        ExpectCorners(canvas, 10, 10, c.width, c.height);
        EXPECT_EQ(canvas.Pixel(9, 9), 0xFF000000u);
        EXPECT_EQ(canvas.Pixel(10 + c.width, 10 + c.height), 0xFF000000u);
        // The same at its size through StretchDIBits, and halved.
        SMemoryCanvas stretched(c.width, c.height);
        EXPECT_EQ(StretchDIBits(stretched.hDC, 0, 0, c.width, c.height, 0, 0, c.width, c.height, dib.bytes.data(), &dib.info,
                                DIB_RGB_COLORS, SRCCOPY),
                  c.height);
        ExpectCorners(stretched, 0, 0, c.width, c.height);
        SMemoryCanvas half(c.width, c.height);
        // The target is twice the source's size and reaches past the canvas, which cuts it. Each
        // source pixel becomes a 2x2 block, so the red corner covers both (0,0) and (1,1).
        StretchDIBits(half.hDC, 0, 0, c.width * 2, c.height * 2, 0, 0, c.width, c.height, dib.bytes.data(), &dib.info,
                      DIB_RGB_COLORS, SRCCOPY);
        EXPECT_EQ(half.Pixel(0, 0), 0xFFFF0000u);
        EXPECT_EQ(half.Pixel(1, 1), 0xFFFF0000u);
    }
    // A part of a bottom-up picture: its source y counts from the bottom.
    const SCornerDib dib(8, 6, 24, false);
    SMemoryCanvas canvas(8, 6);
    SetDIBitsToDevice(canvas.hDC, 0, 0, 1, 1, 0, 0, 0, 6, dib.bytes.data(), &dib.info, DIB_RGB_COLORS);
    // Source (0,0) is therefore the picture's bottom left corner, the blue one.
    EXPECT_EQ(canvas.Pixel(0, 0), 0xFF0000FFu);
    // Headers the blits do not take.
    BITMAPINFO bad = dib.info;
    bad.bmiHeader.biBitCount = 8;
    EXPECT_EQ(SetDIBitsToDevice(canvas.hDC, 0, 0, 8, 6, 0, 0, 0, 6, dib.bytes.data(), &bad, DIB_RGB_COLORS), 0);
    // Starts again from the good header, so that only the size is wrong this time.
    bad = dib.info;
    bad.bmiHeader.biWidth = 1 << 20;
    // About a million pixels each way at 3 bytes each is over three million million bytes, far
    // beyond 32 bits. The size must be refused, not wrapped round to a small number, as the buffer
    // holds only 8x6 pixels.
    bad.bmiHeader.biHeight = 1 << 20;
    EXPECT_EQ(StretchDIBits(canvas.hDC, 0, 0, 8, 6, 0, 0, 8, 6, dib.bytes.data(), &bad, DIB_RGB_COLORS, SRCCOPY), 0);
}

TEST(UiGdi, HalftoneAveragesAreasAndTheOtherModesTakeTheNearestPixel)
{
    SMemoryCanvas source(4, 2);
    SetPixel(source.hDC, 0, 0, RGB(200, 0, 0));
    SetPixel(source.hDC, 1, 0, RGB(100, 0, 0));
    SetPixel(source.hDC, 0, 1, RGB(0, 0, 0));
    SetPixel(source.hDC, 1, 1, RGB(100, 40, 0));
    SMemoryCanvas target(2, 1);
    EXPECT_EQ(SetStretchBltMode(target.hDC, HALFTONE), BLACKONWHITE);
    ASSERT_TRUE(StretchBlt(target.hDC, 0, 0, 1, 1, source.hDC, 0, 0, 2, 2, SRCCOPY));
    // The mean of the four pixels: red (200 + 100 + 0 + 100) / 4 = 100, or 0x64, and green 40 / 4
    // = 10, or 0x0A.
    EXPECT_EQ(target.Pixel(0, 0), 0xFF640A00u);
    SetStretchBltMode(target.hDC, COLORONCOLOR);
    StretchBlt(target.hDC, 1, 0, 1, 1, source.hDC, 0, 0, 2, 2, SRCCOPY);
    // The centre of the single target pixel falls on (1,1) of the 2x2 source, whose colour (100,
    // 40, 0) is taken unmixed.
    EXPECT_EQ(target.Pixel(1, 0), 0xFF642800u);
    // Mirrored: the source's last column comes first.
    SMemoryCanvas mirrored(2, 1);
    // A negative width counts leftwards from x 2, so columns 1 and 0 are drawn. The source's red
    // 200 ends up at column 1 and its red 100 at column 0.
    StretchBlt(mirrored.hDC, 2, 0, -2, 1, source.hDC, 0, 0, 2, 1, SRCCOPY);
    EXPECT_EQ(mirrored.Pixel(0, 0), 0xFF640000u);
    EXPECT_EQ(mirrored.Pixel(1, 0), 0xFFC80000u);
}

TEST(UiGdi, IconsBlendOverWhatIsThere)
{
    // A 2x1 icon: opaque red, then half-transparent black.
    const uint32_t pixels[] = {0xFFFF0000u, 0x80000000u};
    HICON hIcon = CreateIconFromPixels(2, 1, pixels);
    SMemoryCanvas canvas(4, 4);
    const RECT all{0, 0, 4, 4};
    FillRect(canvas.hDC, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    // A width and height of 0 mean the icon's own size, so it covers just (1,1) and (2,1).
    ASSERT_TRUE(DrawIconEx(canvas.hDC, 1, 1, hIcon, 0, 0, 0, nullptr, DI_NORMAL));
    EXPECT_EQ(canvas.Pixel(1, 1), 0xFFFF0000u);
    // Black with alpha 0x80 lets 127 of 255 parts of the white through, which is 0x7F.
    EXPECT_EQ(canvas.Pixel(2, 1), 0xFF7F7F7Fu);
    EXPECT_EQ(canvas.Pixel(0, 1), kGdiWhite);
    DestroyIcon(hIcon);
}

// A decode thread draws into a window through GetDC while the window's
// thread pumps; the window shows the worker's last drawing.
TEST(UiGdi, AWorkerDrawsIntoAWindowThroughGetDC)
{
    CUiTestWindows windows;
    const HWND hWnd = windows.Create(nullptr);
    std::atomic<bool> bDone{false};
    std::thread worker([hWnd, &bDone] {
        for (int i = 0; i < 200; ++i) {
            HDC hDC = GetDC(hWnd);
            HBRUSH hBrush = CreateSolidBrush(RGB(static_cast<BYTE>(i), 0, 0));
            const RECT all{0, 0, 300, 200};
            FillRect(hDC, &all, hBrush);
            // FillRect was given the brush directly, so it is not selected and can be deleted at
            // once.
            DeleteObject(hBrush);
            TextOut(hDC, 10, 10, L"12:00:00", 8);
            ReleaseDC(hWnd, hDC);
        }
        bDone = true;
    });
    // Pumps while the worker draws, so that both threads are at work on the window at the same
    // time.
    while (!bDone) {
        CUiTestWindows::Pump();
        std::this_thread::yield();
    }
    // The worker holds a reference to bDone, so it must have ended before this function returns.
    worker.join();
    // Handles whatever the worker's last drawing left in the queue after the loop's final pump.
    CUiTestWindows::Pump();
    // The last round has i = 199, which is red 0xC7. The bottom right pixel of the fill is far
    // from the text, so it shows the plain colour.
    EXPECT_EQ(UiTestPixel(hWnd, 299, 199), 0xFFC70000u);
}
