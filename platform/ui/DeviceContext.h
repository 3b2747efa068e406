#pragma once
// The layer's own view of a device context (not for callers of the layer):
// a window's surface, kept alive past the window's end, or, with none, a
// memory context drawing into its selected bitmap. The drawing state is
// made on the first drawing call.
#include <memory>

#include "platform/ui/Surface.h"

class CWindowSurface;
struct SGdiState;

void GdiFreeState(SGdiState* pState);
// A memory context's selected bitmap.
bool GdiMemoryPixels(const SGdiState* pState, SSurfacePixels* pPixels);

struct HDC__ {
    HDC__(std::shared_ptr<CWindowSurface> pSurfaceIn, HWND hWndIn) : pSurface(std::move(pSurfaceIn)), hWnd(hWndIn) {}
    ~HDC__() { GdiFreeState(pGdi); }
    HDC__(const HDC__&) = delete;
    HDC__& operator=(const HDC__&) = delete;

    std::shared_ptr<CWindowSurface> pSurface;  // null for a memory context
    HWND hWnd;
    SGdiState* pGdi = nullptr;
    // BeginPaint's rectangle, outside which nothing is drawn.
    bool bPaintClip = false;
    RECT paintClip;
};
