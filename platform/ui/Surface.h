#pragma once
// Window surfaces and invalidation, which any thread may use: a decode
// thread draws into a window's surface between GetDC and ReleaseDC (the
// surface stays locked in between) and asks for a repaint. The surface is
// 32-bit pixels (premultiplied ARGB, as cairo's image surfaces take them).
#include <cstdint>

#include "platform/ui/WindowTypes.h"

struct SSurfacePixels {
    uint32_t* pPixels = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;  // bytes per row
};

// Null for a dead window. Blocks while another thread holds the surface.
HDC GetDC(HWND hWnd);
// 1 when the context was the window's and is released now.
int ReleaseDC(HWND hWnd, HDC hDC);
bool GetSurfacePixels(HDC hDC, SSurfacePixels* pPixels);

// Adds the rectangle (the whole client area with null) to the update
// region; the window's thread gets one WM_PAINT for what gathered.
bool InvalidateRect(HWND hWnd, const RECT* pRect, bool bErase);
bool ValidateRect(HWND hWnd, const RECT* pRect);
// False when the update region is empty.
bool GetUpdateRect(HWND hWnd, RECT* pRect);

// On the window's thread: takes the update region and the surface.
HDC BeginPaint(HWND hWnd, PAINTSTRUCT* pPaint);
bool EndPaint(HWND hWnd, const PAINTSTRUCT* pPaint);
