/*
 * Pairs GDI drawings with checks of their pixels, and gives each pair its own 70x40 cell of one
 * shared surface. GdiDrawTable whites the surface and runs the draw halves; GdiCheckTable, called
 * afterwards, runs the check halves through a reader function, so the same expectations serve for
 * a live window and for a decoded picture. Both build the list anew and work out the cell from the
 * index, so the list's order ties a drawing to its check. The draw halves share one device
 * context: a case that changes the pen, brush, clip or text mode must leave it fit for the next. A
 * drawing that spills out of its cell spoils its neighbour's counts.
 */
#pragma once
// One table of drawings with exact pixel expectations, run on both
// backends: each case draws into its own cell of a white window, and its
// check reads the pixels back the way the backend shows them.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/Gdi.h"
#include "platform/ui/Image.h"

// Premultiplied ARGB of the pixel as shown.
using GdiPixelReader = std::function<uint32_t(int32_t x, int32_t y)>;

// A pixel of a picture read from a file, as ARGB (opaque or clear pixels
// are the same premultiplied).
inline uint32_t GdiImagePixel(const SUiImage& image, int32_t x, int32_t y)
{
    // Rows are stride bytes apart, which may be more than width * 4. The casts make the
    // multiplication run in size_t, so a large picture cannot overflow int32_t. Nothing checks x
    // and y here: the caller has to keep them inside the picture.
    const uint8_t* p = image.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(image.stride) + static_cast<size_t>(x) * 4;
    // The bytes lie in the order blue, green, red, alpha: 00 50 A0 FF becomes 0xFFA05000. Widening
    // to uint32_t first matters for alpha, since a value of 0x80 or more shifted by 24 as an int
    // would run into the sign bit.
    return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

// Both functions get the same x and y, the top left corner of the case's cell, and must add them
// to each coordinate they use.
struct SGdiDrawingCase {
    const char* szName;
    std::function<void(HDC hDC, int32_t x, int32_t y)> draw;
    std::function<void(const GdiPixelReader& read, int32_t x, int32_t y)> check;
};

constexpr int32_t kGdiCellWidth = 70;
constexpr int32_t kGdiCellHeight = 40;
// Four cells of 70 make a row 280 pixels wide, and the ten cases take three rows, 120 pixels high.
// The surface has to be at least that large; a new case may need another row.
constexpr int32_t kGdiCellsPerRow = 4;
// Also the mark of an untouched pixel: whatever a case draws in pure white is not counted as
// changed.
constexpr uint32_t kGdiWhite = 0xFFFFFFFFu;

// Starts as an inverted box, so the first changed pixel sets all four sides. With count 0 it stays
// inverted, and its width and height mean nothing.
struct SGdiChanged {
    int count = 0;
    RECT box{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};  // right and bottom exclusive
};

// The pixels of the cell that are no longer white.
inline SGdiChanged GdiChangedPixels(const GdiPixelReader& read, int32_t x, int32_t y)
{
    SGdiChanged changed;
    for (int32_t row = y; row < y + kGdiCellHeight; ++row)
        for (int32_t column = x; column < x + kGdiCellWidth; ++column)
            if (read(column, row) != kGdiWhite) {
                ++changed.count;
                // std::min and std::max take two arguments of one type, so this relies on RECT's
                // members being int32_t like column and row.
                changed.box.left = std::min(changed.box.left, column);
                changed.box.top = std::min(changed.box.top, row);
                // One is added because right and bottom are exclusive: a single changed pixel at
                // column 5 gives left 5 and right 6, a width of 1.
                changed.box.right = std::max(changed.box.right, column + 1);
                changed.box.bottom = std::max(changed.box.bottom, row + 1);
            }
    return changed;
}

// Counts exact matches only, so an antialiased edge pixel that is one step off the colour is left
// out.
inline int GdiCountColour(const GdiPixelReader& read, int32_t x, int32_t y, uint32_t argb)
{
    int count = 0;
    for (int32_t row = y; row < y + kGdiCellHeight; ++row)
        for (int32_t column = x; column < x + kGdiCellWidth; ++column)
            count += read(column, row) == argb ? 1 : 0;
    return count;
}

// Text's pixels: antialiased, so dark rather than black.
inline int GdiCountDark(const GdiPixelReader& read, int32_t x, int32_t y)
{
    int count = 0;
    for (int32_t row = y; row < y + kGdiCellHeight; ++row)
        for (int32_t column = x; column < x + kGdiCellWidth; ++column) {
            const uint32_t pixel = read(column, row);
            // Each of the three colour channels must be below 0x60; alpha is ignored. Black at 70
            // percent over white gives about 0x4C and counts, at 50 percent about 0x80 and does
            // not. Pure green fails on its green channel, so a text background of that colour is
            // never taken for text.
            count += (pixel >> 16 & 0xFF) < 0x60 && (pixel >> 8 & 0xFF) < 0x60 && (pixel & 0xFF) < 0x60 ? 1 : 0;
        }
    return count;
}

// The lambdas capture nothing, so each call yields the same cases in the same order. The checks
// use EXPECT only, which lets one failing case report all its differences and the later cases
// still run.
inline std::vector<SGdiDrawingCase> GdiDrawingCases()
{
    std::vector<SGdiDrawingCase> cases;
    cases.push_back({"FillRect on (0,0)-(10,10) sets exactly 100 pixels",
                     [](HDC hDC, int32_t x, int32_t y) {
                         const RECT rect{x, y, x + 10, y + 10};
                         FillRect(hDC, &rect, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
                     },
                     [](const GdiPixelReader& read, int32_t x, int32_t y) {
                         const SGdiChanged changed = GdiChangedPixels(read, x, y);
                         EXPECT_EQ(changed.count, 100);
                         // The corner pixels pin down the exclusive right and bottom: (9,9) is the
                         // last one filled and (10,10) the first one left alone.
                         EXPECT_EQ(read(x + 9, y + 9), 0xFF000000u);
                         EXPECT_EQ(read(x + 10, y + 10), kGdiWhite);
                     }});
    cases.push_back({"Rectangle's one-pixel border lies inside its box",
                     [](HDC hDC, int32_t x, int32_t y) {
                         HBRUSH hRed = CreateSolidBrush(RGB(255, 0, 0));
                         HGDIOBJ hOld = SelectObject(hDC, hRed);
                         Rectangle(hDC, x + 2, y + 2, x + 12, y + 8);
                         // The brush has to be out of the context before it is deleted, and the
                         // next cases expect the former brush back.
                         SelectObject(hDC, hOld);
                         DeleteObject(hRed);
                     },
                     [](const GdiPixelReader& read, int32_t x, int32_t y) {
                         // The box is 10 wide and 6 high: two full rows of 10, plus two sides of
                         // the 4 rows between them, 28 black pixels in all.
                         EXPECT_EQ(GdiCountColour(read, x, y, 0xFF000000u), 2 * 10 + 2 * 4);
                         EXPECT_EQ(read(x + 2, y + 2), 0xFF000000u);
                         EXPECT_EQ(read(x + 11, y + 7), 0xFF000000u);
                         // Inside the border the selected brush fills, here red.
                         EXPECT_EQ(read(x + 5, y + 5), 0xFFFF0000u);
                         EXPECT_EQ(GdiChangedPixels(read, x, y).box.right, x + 12);
                         EXPECT_EQ(GdiChangedPixels(read, x, y).box.bottom, y + 8);
                     }});
    cases.push_back({"LineTo leaves out its end pixel",
                     [](HDC hDC, int32_t x, int32_t y) {
                         MoveToEx(hDC, x + 2, y + 5, nullptr);
                         LineTo(hDC, x + 12, y + 5);
                         MoveToEx(hDC, x + 20, y + 2, nullptr);
                         LineTo(hDC, x + 20, y + 12);
                         // The diagonal goes ten steps right and ten down, so it sets one pixel
                         // per step, from (30,2) to (39,11).
                         MoveToEx(hDC, x + 30, y + 2, nullptr);
                         LineTo(hDC, x + 40, y + 12);
                     },
                     [](const GdiPixelReader& read, int32_t x, int32_t y) {
                         // Three lines of 10 pixels each; an end pixel drawn by mistake would make
                         // the count 31 or more.
                         EXPECT_EQ(GdiChangedPixels(read, x, y).count, 30);
                         EXPECT_EQ(read(x + 11, y + 5), 0xFF000000u);
                         EXPECT_EQ(read(x + 12, y + 5), kGdiWhite);
                         EXPECT_EQ(read(x + 20, y + 12), kGdiWhite);
                         EXPECT_EQ(read(x + 39, y + 11), 0xFF000000u);
                         EXPECT_EQ(read(x + 40, y + 12), kGdiWhite);
                     }});
    cases.push_back({"Ellipse stays inside its box",
                     [](HDC hDC, int32_t x, int32_t y) {
                         SelectObject(hDC, GetStockObject(GRAY_BRUSH));
                         Ellipse(hDC, x + 2, y + 2, x + 42, y + 22);
                         // Puts the white brush back, which the later cases find selected.
                         SelectObject(hDC, GetStockObject(WHITE_BRUSH));
                     },
                     [](const GdiPixelReader& read, int32_t x, int32_t y) {
                         const SGdiChanged changed = GdiChangedPixels(read, x, y);
                         EXPECT_GE(changed.box.left, x + 2);
                         EXPECT_GE(changed.box.top, y + 2);
                         EXPECT_LE(changed.box.right, x + 42);
                         EXPECT_LE(changed.box.bottom, y + 22);
                         // The box is 40 by 20. One pixel of slack each way allows for how a
                         // curve's outermost pixels are rounded, while still catching an ellipse
                         // that is too small.
                         EXPECT_GE(changed.box.right - changed.box.left, 39);
                         EXPECT_GE(changed.box.bottom - changed.box.top, 19);
                         // The middle must show the gray brush, and the box's corner must stay
                         // white because the curve does not reach it.
                         EXPECT_EQ(read(x + 22, y + 12), 0xFF808080u);
                         EXPECT_EQ(read(x + 2, y + 2), kGdiWhite);
                     }});
    cases.push_back({"A DC pen of 0x0050A0 gives ARGB 0xFFA05000",
                     [](HDC hDC, int32_t x, int32_t y) {
                         SelectObject(hDC, GetStockObject(DC_PEN));
                         // A COLORREF holds blue, green and red from the high byte down, so
                         // 0x0050A0 is red 0xA0, green 0x50 and blue 0. A swap of red and blue
                         // would show as 0xFF0050A0.
                         SetDCPenColor(hDC, 0x0050A0);
                         MoveToEx(hDC, x + 2, y + 2, nullptr);
                         LineTo(hDC, x + 12, y + 2);
                         // Stops the DC pen's colour from showing in the cases after this one.
                         SelectObject(hDC, GetStockObject(BLACK_PEN));
                         SetDCBrushColor(hDC, RGB(1, 2, 3));
                         const RECT rect{x + 2, y + 10, x + 6, y + 14};
                         FillRect(hDC, &rect, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
                     },
                     [](const GdiPixelReader& read, int32_t x, int32_t y) {
                         EXPECT_EQ(GdiCountColour(read, x, y, 0xFFA05000u), 10);
                         // The rectangle is 4 by 4, so 16 pixels. FillRect takes the DC brush by
                         // handle, without it being selected.
                         EXPECT_EQ(GdiCountColour(read, x, y, 0xFF010203u), 16);
                     }});
    cases.push_back({"A clip rectangle keeps everything outside it unchanged",
                     [](HDC hDC, int32_t x, int32_t y) {
                         IntersectClipRect(hDC, x + 10, y + 10, x + 30, y + 30);
                         // Cuts a 5x5 hole out of the 20x20 clip, so the clip is no longer a plain
                         // rectangle.
                         ExcludeClipRect(hDC, x + 15, y + 15, x + 20, y + 20);
                         // Reaches far past the cell on purpose. If the clip failed, this fill
                         // would blacken the neighbouring cells as well.
                         const RECT all{x - 100, y - 100, x + 200, y + 200};
                         FillRect(hDC, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
                         MoveToEx(hDC, x, y + 12, nullptr);
                         // The line runs from the cell's left edge to x + 59, above the hole.
                         // Within the clip it crosses pixels already black, so it changes the
                         // count only if it gets out.
                         LineTo(hDC, x + 60, y + 12);
                         // A null region removes the clip; while it lasted, the drawings in the
                         // next cells would be cut away.
                         SelectClipRgn(hDC, nullptr);
                     },
                     [](const GdiPixelReader& read, int32_t x, int32_t y) {
                         const SGdiChanged changed = GdiChangedPixels(read, x, y);
                         EXPECT_EQ(changed.count, 20 * 20 - 5 * 5);
                         EXPECT_EQ(changed.box.left, x + 10);
                         EXPECT_EQ(changed.box.top, y + 10);
                         EXPECT_EQ(changed.box.right, x + 30);
                         EXPECT_EQ(changed.box.bottom, y + 30);
                         EXPECT_EQ(read(x + 17, y + 17), kGdiWhite);
                     }});
    cases.push_back({"OPAQUE text fills its background",
                     [](HDC hDC, int32_t x, int32_t y) {
                         SetBkMode(hDC, OPAQUE);
                         // The green stays set afterwards, but shows only where text is drawn in
                         // OPAQUE mode.
                         SetBkColor(hDC, RGB(0, 255, 0));
                         TextOut(hDC, x + 2, y + 2, L"Hg", 2);
                     },
                     [](const GdiPixelReader& read, int32_t x, int32_t y) {
                         const SGdiChanged changed = GdiChangedPixels(read, x, y);
                         EXPECT_GT(GdiCountColour(read, x, y, 0xFF00FF00u), 20);
                         EXPECT_GT(GdiCountDark(read, x, y), 10);
                         // The background is the text's whole cell.
                         EXPECT_EQ(changed.box.left, x + 2);
                         EXPECT_EQ(changed.box.top, y + 2);
                         // The count equals the area of the box only if no pixel in it stayed
                         // white, so the background has no gaps.
                         EXPECT_EQ(changed.count, (changed.box.right - changed.box.left) * (changed.box.bottom - changed.box.top));
                     }});
    cases.push_back({"TRANSPARENT text does not fill its background",
                     [](HDC hDC, int32_t x, int32_t y) {
                         SetBkMode(hDC, TRANSPARENT);
                         SetBkColor(hDC, RGB(0, 255, 0));
                         TextOut(hDC, x + 2, y + 2, L"Hg", 2);
                         SetBkMode(hDC, OPAQUE);
                     },
                     [](const GdiPixelReader& read, int32_t x, int32_t y) {
                         // The same green is set as in the OPAQUE case, so a single pure green
                         // pixel would show that the mode was ignored.
                         EXPECT_EQ(GdiCountColour(read, x, y, 0xFF00FF00u), 0);
                         EXPECT_GT(GdiCountDark(read, x, y), 10);
                     }});
    cases.push_back({"TA_CENTER text is centred on its x within one pixel",
                     [](HDC hDC, int32_t x, int32_t y) {
                         SetBkMode(hDC, TRANSPARENT);
                         const UINT uOld = SetTextAlign(hDC, TA_CENTER | TA_TOP);
                         // With TA_CENTER the given x is the middle of the text, here the middle
                         // of the 70 pixel cell. HIH reads the same both ways, so the middle of
                         // its ink stands for the middle of the text.
                         TextOut(hDC, x + 35, y + 5, L"HIH", 3);
                         SetTextAlign(hDC, uOld);
                         SetBkMode(hDC, OPAQUE);
                     },
                     [](const GdiPixelReader& read, int32_t x, int32_t y) {
                         const SGdiChanged changed = GdiChangedPixels(read, x, y);
                         EXPECT_GT(changed.count, 10);
                         // Dividing by 2.0 keeps the half pixel that an odd sum gives.
                         EXPECT_LE(std::abs((changed.box.left + changed.box.right) / 2.0 - (x + 35)), 1.0);
                     }});
    cases.push_back({"DT_CENTER|DT_VCENTER|DT_SINGLELINE text is centred in its rectangle within one pixel",
                     [](HDC hDC, int32_t x, int32_t y) {
                         SetBkMode(hDC, TRANSPARENT);
                         // The middle of this rectangle is (x + 35, y + 20), which the check
                         // compares with the middle of the ink.
                         RECT rect{x + 5, y + 4, x + 65, y + 36};
                         DrawText(hDC, L"HIH", -1, &rect, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
                         SetBkMode(hDC, OPAQUE);
                     },
                     [](const GdiPixelReader& read, int32_t x, int32_t y) {
                         const SGdiChanged changed = GdiChangedPixels(read, x, y);
                         EXPECT_GT(changed.count, 10);
                         EXPECT_LE(std::abs((changed.box.left + changed.box.right) / 2.0 - (x + 35)), 1.0);
                         EXPECT_LE(std::abs((changed.box.top + changed.box.bottom) / 2.0 - (y + 20)), 1.0);
                     }});
    return cases;
}

// Whites the window's surface and draws every case in its cell.
inline void GdiDrawTable(HDC hDC, int32_t width, int32_t height)
{
    const RECT all{0, 0, width, height};
    // Untouched pixels must be exactly kGdiWhite, so this has to come before any case draws.
    FillRect(hDC, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    const std::vector<SGdiDrawingCase> cases = GdiDrawingCases();
    for (size_t i = 0; i < cases.size(); ++i)
        cases[i].draw(hDC, static_cast<int32_t>(i % kGdiCellsPerRow) * kGdiCellWidth,
                      static_cast<int32_t>(i / kGdiCellsPerRow) * kGdiCellHeight);
}

// Run it only after GdiDrawTable has drawn the whole table, on a surface or on a picture taken
// from it.
inline void GdiCheckTable(const GdiPixelReader& read)
{
    const std::vector<SGdiDrawingCase> cases = GdiDrawingCases();
    for (size_t i = 0; i < cases.size(); ++i) {
        // Adds the case's name to each failure reported inside its check, which otherwise would
        // show only a line and some coordinates.
        SCOPED_TRACE(cases[i].szName);
        cases[i].check(read, static_cast<int32_t>(i % kGdiCellsPerRow) * kGdiCellWidth,
                       static_cast<int32_t>(i / kGdiCellsPerRow) * kGdiCellHeight);
    }
}
