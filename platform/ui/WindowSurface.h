#pragma once
// A window's pixels and update region (the layer's own class). The pixels
// have a recursive lock of their own, held from GetDC to ReleaseDC; the
// small state lock guards the size and the update region and is never held
// while waiting for the pixels.
#include <cstdint>
#include <vector>

#include "platform/Mutex.h"
#include "platform/ui/Surface.h"

class CWindowSurface {
public:
    CWindowSurface(int32_t width, int32_t height);

    void LockPixels() { m_pixelsLock.Lock(); }
    void UnlockPixels() { m_pixelsLock.Unlock(); }
    // With the pixels locked: the buffer at the window's current size.
    SSurfacePixels Pixels();

    void Resize(int32_t width, int32_t height);
    // True when the caller must queue a paint request for the window.
    bool Invalidate(const RECT* pRect, bool bErase);
    void Validate(const RECT* pRect);
    bool UpdateRect(RECT* pRect) const;
    // The queued request was taken; true with the region when there is one.
    bool PaintRequestTaken();
    // Takes the region (emptied) for BeginPaint.
    bool TakeUpdate(RECT* pRect, bool* pbErase);
    // New pixels in the rectangle (all with null); true when the caller
    // must queue a present request for the window.
    bool MarkChanged(const RECT* pRect);
    // The request was taken: the gathered rectangle, false when none.
    bool TakeChanged(RECT* pRect);

private:
    CPlatformMutex m_pixelsLock{true};
    std::vector<uint32_t> m_pixels;  // under m_pixelsLock
    int32_t m_allocatedWidth = 0;
    int32_t m_allocatedHeight = 0;

    mutable CPlatformMutex m_stateLock;
    int32_t m_width;
    int32_t m_height;
    RECT m_update;
    bool m_bHasUpdate = false;
    bool m_bErase = false;
    bool m_bRequestQueued = false;
    RECT m_changed;
    bool m_bPresentQueued = false;
};
