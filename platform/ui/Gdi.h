#pragma once
// Drawing on a window's surface or an off-screen bitmap, with the system's
// GDI calls and their rules: rectangles leave out their right and bottom
// edges, a line leaves out its end pixel, colours are COLORREF (red in the
// low byte). Lines and fills have no antialiasing, so a probe finds exactly
// the pixels GDI would set; text keeps it. A context is used by one thread
// at a time.
#include <cstdint>

#include "platform/ui/WindowTypes.h"

using COLORREF = uint32_t;
using BYTE = uint8_t;
using LONG = int32_t;
using WORD = uint16_t;

constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b)
{
    return static_cast<COLORREF>(r) | static_cast<COLORREF>(g) << 8 | static_cast<COLORREF>(b) << 16;
}
constexpr BYTE GetRValue(COLORREF c) { return static_cast<BYTE>(c); }
constexpr BYTE GetGValue(COLORREF c) { return static_cast<BYTE>(c >> 8); }
constexpr BYTE GetBValue(COLORREF c) { return static_cast<BYTE>(c >> 16); }
constexpr COLORREF CLR_INVALID = 0xFFFFFFFF;

// Pens, brushes, fonts, bitmaps and regions share one handle kind for
// SelectObject and DeleteObject.
using HGDIOBJ = void*;
struct HPEN__;
using HPEN = HPEN__*;
struct HBRUSH__;
using HBRUSH = HBRUSH__*;
struct HFONT__;
using HFONT = HFONT__*;
struct HBITMAP__;
using HBITMAP = HBITMAP__*;
struct HRGN__;
using HRGN = HRGN__*;

struct SIZE {
    int32_t cx = 0;
    int32_t cy = 0;
};

// Stock objects.
constexpr int WHITE_BRUSH = 0;
constexpr int LTGRAY_BRUSH = 1;
constexpr int GRAY_BRUSH = 2;
constexpr int DKGRAY_BRUSH = 3;
constexpr int BLACK_BRUSH = 4;
constexpr int NULL_BRUSH = 5;
constexpr int HOLLOW_BRUSH = NULL_BRUSH;
constexpr int WHITE_PEN = 6;
constexpr int BLACK_PEN = 7;
constexpr int NULL_PEN = 8;
constexpr int ANSI_FIXED_FONT = 11;
constexpr int ANSI_VAR_FONT = 12;
constexpr int SYSTEM_FONT = 13;
constexpr int DEFAULT_GUI_FONT = 17;
constexpr int DC_BRUSH = 18;
constexpr int DC_PEN = 19;
HGDIOBJ GetStockObject(int i);

// Pens: solid of a width (0 and 1 are one pixel) or none.
constexpr int PS_SOLID = 0;
constexpr int PS_NULL = 5;
HPEN CreatePen(int iStyle, int cWidth, COLORREF color);
HBRUSH CreateSolidBrush(COLORREF color);
// The previous colour; they serve the stock DC_PEN and DC_BRUSH.
COLORREF SetDCPenColor(HDC hDC, COLORREF color);
COLORREF SetDCBrushColor(HDC hDC, COLORREF color);

// The previous object of the kind (the region's kind for a region);
// null when the object or the context is not valid. A stock object's
// deletion does nothing; one that is selected lives on until it is not.
HGDIOBJ SelectObject(HDC hDC, HGDIOBJ hObject);
bool DeleteObject(HGDIOBJ hObject);

// Memory contexts and bitmaps (32-bit, opaque black when made).
HDC CreateCompatibleDC(HDC hDC);
HBITMAP CreateCompatibleBitmap(HDC hDC, int cx, int cy);
bool DeleteDC(HDC hDC);

// Shapes: the current pen outlines, the current brush fills.
int FillRect(HDC hDC, const RECT* pRect, HBRUSH hBrush);
int FrameRect(HDC hDC, const RECT* pRect, HBRUSH hBrush);
bool InvertRect(HDC hDC, const RECT* pRect);
bool Rectangle(HDC hDC, int left, int top, int right, int bottom);
bool RoundRect(HDC hDC, int left, int top, int right, int bottom, int width, int height);
bool Ellipse(HDC hDC, int left, int top, int right, int bottom);
bool MoveToEx(HDC hDC, int x, int y, POINT* pOld);
bool LineTo(HDC hDC, int x, int y);
bool Polyline(HDC hDC, const POINT* pPoints, int count);
bool Polygon(HDC hDC, const POINT* pPoints, int count);
COLORREF SetPixel(HDC hDC, int x, int y, COLORREF color);
COLORREF GetPixel(HDC hDC, int x, int y);

// Clipping: the paint rectangle of BeginPaint, and within it the
// context's own region.
constexpr int RGN_ERROR = 0;
constexpr int NULLREGION = 1;
constexpr int SIMPLEREGION = 2;
constexpr int COMPLEXREGION = 3;
HRGN CreateRectRgn(int left, int top, int right, int bottom);
HRGN CreateRectRgnIndirect(const RECT* pRect);
int IntersectClipRect(HDC hDC, int left, int top, int right, int bottom);
int ExcludeClipRect(HDC hDC, int left, int top, int right, int bottom);
// A copy of the region becomes the clip; null removes it.
int SelectClipRgn(HDC hDC, HRGN hRgn);
int GetClipBox(HDC hDC, RECT* pRect);

// Text.
constexpr int TRANSPARENT = 1;
constexpr int OPAQUE = 2;
constexpr UINT TA_LEFT = 0;
constexpr UINT TA_RIGHT = 2;
constexpr UINT TA_CENTER = 6;
constexpr UINT TA_TOP = 0;
constexpr UINT TA_BOTTOM = 8;
constexpr UINT TA_BASELINE = 24;
constexpr UINT GDI_ERROR = 0xFFFFFFFF;
COLORREF SetTextColor(HDC hDC, COLORREF color);
COLORREF SetBkColor(HDC hDC, COLORREF color);
int SetBkMode(HDC hDC, int iMode);
UINT SetTextAlign(HDC hDC, UINT uAlign);
bool TextOut(HDC hDC, int x, int y, const wchar_t* wszText, int count);
bool GetTextExtentPoint32(HDC hDC, const wchar_t* wszText, int count, SIZE* pSize);

constexpr UINT DT_TOP = 0x0000;
constexpr UINT DT_LEFT = 0x0000;
constexpr UINT DT_CENTER = 0x0001;
constexpr UINT DT_RIGHT = 0x0002;
constexpr UINT DT_VCENTER = 0x0004;
constexpr UINT DT_BOTTOM = 0x0008;
constexpr UINT DT_SINGLELINE = 0x0020;
constexpr UINT DT_NOCLIP = 0x0100;
constexpr UINT DT_CALCRECT = 0x0400;
constexpr UINT DT_NOPREFIX = 0x0800;
constexpr UINT DT_END_ELLIPSIS = 0x8000;
// The text's height; with DT_CALCRECT only the rectangle is fitted to it.
// A count of -1 takes the text to its terminator.
int DrawText(HDC hDC, const wchar_t* wszText, int count, RECT* pRect, UINT uFormat);

// Fonts: "MS Shell Dlg" 8 (the dialogs' font) and the other proportional
// faces are DejaVu Sans; fixed-pitch faces DejaVu Sans Mono. A negative
// height is the character height in pixels, a positive one the cell's.
constexpr int FW_NORMAL = 400;
constexpr int FW_BOLD = 700;
constexpr BYTE FIXED_PITCH = 1;
constexpr BYTE FF_MODERN = 0x30;
constexpr int LF_FACESIZE = 32;
struct LOGFONT {
    LONG lfHeight = 0;
    LONG lfWidth = 0;
    LONG lfEscapement = 0;
    LONG lfOrientation = 0;
    LONG lfWeight = 0;
    BYTE lfItalic = 0;
    BYTE lfUnderline = 0;
    BYTE lfStrikeOut = 0;
    BYTE lfCharSet = 0;
    BYTE lfOutPrecision = 0;
    BYTE lfClipPrecision = 0;
    BYTE lfQuality = 0;
    BYTE lfPitchAndFamily = 0;
    wchar_t lfFaceName[LF_FACESIZE] = {};
};
HFONT CreateFontIndirect(const LOGFONT* pLogFont);
HFONT CreateFont(int cHeight, int cWidth, int cEscapement, int cOrientation, int cWeight, DWORD bItalic, DWORD bUnderline,
                 DWORD bStrikeOut, DWORD iCharSet, DWORD iOutPrecision, DWORD iClipPrecision, DWORD iQuality,
                 DWORD iPitchAndFamily, const wchar_t* wszFaceName);

// Blits. SRCCOPY only; HALFTONE stretches by area averaging, the other
// modes take the nearest pixel.
constexpr DWORD SRCCOPY = 0x00CC0020;
constexpr int BLACKONWHITE = 1;
constexpr int COLORONCOLOR = 3;
constexpr int HALFTONE = 4;
bool BitBlt(HDC hDC, int x, int y, int cx, int cy, HDC hSrc, int x1, int y1, DWORD rop);
int SetStretchBltMode(HDC hDC, int iMode);
bool StretchBlt(HDC hDC, int xDest, int yDest, int wDest, int hDest, HDC hdcSrc, int xSrc, int ySrc, int wSrc, int hSrc,
                DWORD rop);

// Device-independent bitmaps: 24 and 32 bits, no compression; a positive
// height is bottom-up, a negative one top-down. Rows are padded to 4 bytes.
constexpr DWORD BI_RGB = 0;
constexpr UINT DIB_RGB_COLORS = 0;
struct BITMAPINFOHEADER {
    DWORD biSize = 40;
    LONG biWidth = 0;
    LONG biHeight = 0;
    WORD biPlanes = 1;
    WORD biBitCount = 0;
    DWORD biCompression = BI_RGB;
    DWORD biSizeImage = 0;
    LONG biXPelsPerMeter = 0;
    LONG biYPelsPerMeter = 0;
    DWORD biClrUsed = 0;
    DWORD biClrImportant = 0;
};
struct RGBQUAD {
    BYTE rgbBlue = 0;
    BYTE rgbGreen = 0;
    BYTE rgbRed = 0;
    BYTE rgbReserved = 0;
};
struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
};
// Bytes of one row of a DIB.
constexpr int32_t DibStride(int32_t width, int32_t bitCount)
{
    return ((width * bitCount + 31) / 32) * 4;
}
// The source's y is counted from the picture's first row in memory (the
// bottom row of a bottom-up one); the bits hold the rows from the start
// scan on. The number of rows set, 0 on failure.
int SetDIBitsToDevice(HDC hDC, int xDest, int yDest, DWORD w, DWORD h, int xSrc, int ySrc, UINT uStartScan, UINT cLines,
                      const void* pBits, const BITMAPINFO* pInfo, UINT uColorUse);
int StretchDIBits(HDC hDC, int xDest, int yDest, int wDest, int hDest, int xSrc, int ySrc, int wSrc, int hSrc,
                  const void* pBits, const BITMAPINFO* pInfo, UINT uUsage, DWORD rop);

// Icons, blended over what is there; a size of 0 is the icon's own.
constexpr UINT DI_NORMAL = 0x0003;
bool DrawIconEx(HDC hDC, int x, int y, HICON hIcon, int cx, int cy, UINT uStep, HBRUSH hBrushFlickerFree, UINT uFlags);
