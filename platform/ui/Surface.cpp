/*
 * Connects drawing on a window's pixels with the requests to paint and to present them.
 * Invalidated rectangles gather in the surface until BeginPaint takes them; EndPaint or ReleaseDC
 * then marks what was drawn as changed and asks the window's queue to present it. At each stage
 * only the first rectangle queues a request and later ones join it. The pixel lock is held for the
 * life of a window context, while the state lock covers just the short accesses to sizes,
 * rectangles and flags.
 */
#include "platform/ui/Surface.h"

#include <algorithm>
#include <memory>

#include "platform/ui/DeviceContext.h"
#include "platform/ui/WindowSurface.h"
#include "platform/ui/WindowTable.h"

namespace {

// Larger windows still work; their surface is cut to this size.
constexpr int32_t kMaximumSurfaceSide = 8192;

int32_t SurfaceSide(int32_t value)
{
    return std::clamp(value, 0, kMaximumSurfaceSide);
}

// The rectangle (the whole surface for none) cut to the surface.
RECT ClipToSurface(const RECT* pRect, int32_t width, int32_t height)
{
    RECT area{0, 0, width, height};
    if (pRect != nullptr) {
        area.left = std::max(pRect->left, 0);
        area.top = std::max(pRect->top, 0);
        area.right = std::min(pRect->right, width);
        area.bottom = std::min(pRect->bottom, height);
    }
    return area;
}

// Also true for the inverted rectangle that clipping leaves of one outside the surface: 500 to 600
// on a width of 400 becomes left 500, right 400.
bool IsEmptyArea(const RECT& area)
{
    return area.left >= area.right || area.top >= area.bottom;
}

// Grows to the bounding rectangle, so two small corners can become the whole area: (0,0,10,10)
// with (90,90,100,100) gives (0,0,100,100). Both must be non-empty, or the result covers too much.
void UniteInto(RECT& into, const RECT& area)
{
    into.left = std::min(into.left, area.left);
    into.top = std::min(into.top, area.top);
    into.right = std::max(into.right, area.right);
    into.bottom = std::max(into.bottom, area.bottom);
}

} // namespace

CWindowSurface::CWindowSurface(int32_t width, int32_t height) : m_width(SurfaceSide(width)), m_height(SurfaceSide(height)) {}

// Call with the pixel lock held, as between GetDC and ReleaseDC. The buffer is brought to the
// recorded size here, which clears it to zero and makes pointers from an earlier call invalid. A
// surface without area gives a null pointer.
SSurfacePixels CWindowSurface::Pixels()
{
    m_stateLock.Lock();
    const int32_t width = m_width;
    const int32_t height = m_height;
    m_stateLock.Unlock();
    if (width != m_allocatedWidth || height != m_allocatedHeight) {
        m_pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
        m_allocatedWidth = width;
        m_allocatedHeight = height;
    }
    SSurfacePixels pixels;
    pixels.pPixels = m_pixels.empty() ? nullptr : m_pixels.data();
    pixels.width = width;
    pixels.height = height;
    pixels.stride = width * static_cast<int32_t>(sizeof(uint32_t));
    return pixels;
}

// Only records the size. Another thread may be drawing into the buffer now, so reallocation waits
// for the next Pixels call under the pixel lock.
void CWindowSurface::Resize(int32_t width, int32_t height)
{
    m_stateLock.Lock();
    m_width = SurfaceSide(width);
    m_height = SurfaceSide(height);
    m_stateLock.Unlock();
}

// True tells the caller to queue a paint request. It stays false while one is on its way, until
// PaintRequestTaken, and when nothing of the rectangle lies on the surface.
bool CWindowSurface::Invalidate(const RECT* pRect, bool bErase)
{
    m_stateLock.Lock();
    const RECT area = ClipToSurface(pRect, m_width, m_height);
    bool bQueue = false;
    if (!IsEmptyArea(area)) {
        if (!m_bHasUpdate) {
            m_update = area;
            m_bHasUpdate = true;
        } else {
            UniteInto(m_update, area);
        }
        // One call that wants erasing is enough for everything gathered with it.
        m_bErase = m_bErase || bErase;
        bQueue = !m_bRequestQueued;
        m_bRequestQueued = true;
    }
    m_stateLock.Unlock();
    return bQueue;
}

void CWindowSurface::Validate(const RECT* pRect)
{
    m_stateLock.Lock();
    // The region is one rectangle: validating part of it keeps all of it,
    // unless the part covers it.
    if (pRect == nullptr || (pRect->left <= m_update.left && pRect->top <= m_update.top && pRect->right >= m_update.right &&
                             pRect->bottom >= m_update.bottom)) {
        // A request already queued is not withdrawn; when it is taken, PaintRequestTaken reports
        // that nothing is left to paint.
        m_bHasUpdate = false;
        m_bErase = false;
    }
    m_stateLock.Unlock();
}

// Leaves the rectangle untouched when there is no update region.
bool CWindowSurface::UpdateRect(RECT* pRect) const
{
    m_stateLock.Lock();
    const bool bHas = m_bHasUpdate;
    if (bHas && pRect != nullptr)
        *pRect = m_update;
    m_stateLock.Unlock();
    return bHas;
}

bool CWindowSurface::PaintRequestTaken()
{
    m_stateLock.Lock();
    // Cleared before the painting starts, so that an invalidation made meanwhile queues a new
    // request.
    m_bRequestQueued = false;
    const bool bHas = m_bHasUpdate;
    m_stateLock.Unlock();
    return bHas;
}

bool CWindowSurface::TakeUpdate(RECT* pRect, bool* pbErase)
{
    m_stateLock.Lock();
    const bool bHas = m_bHasUpdate;
    *pRect = bHas ? m_update : RECT{};
    *pbErase = m_bErase;
    // The region is emptied as it is taken, so whatever is invalidated during the painting starts
    // a new one and is not lost.
    m_bHasUpdate = false;
    m_bErase = false;
    m_stateLock.Unlock();
    return bHas;
}

// One flag says both that a changed area exists and that its present request is queued, so only
// the first change since TakeChanged returns true.
bool CWindowSurface::MarkChanged(const RECT* pRect)
{
    m_stateLock.Lock();
    const RECT area = ClipToSurface(pRect, m_width, m_height);
    bool bQueue = false;
    if (!IsEmptyArea(area)) {
        if (!m_bPresentQueued) {
            m_changed = area;
            m_bPresentQueued = true;
            bQueue = true;
        } else {
            UniteInto(m_changed, area);
        }
    }
    m_stateLock.Unlock();
    return bQueue;
}

// The rectangle is written in either case and means something only when the result is true.
bool CWindowSurface::TakeChanged(RECT* pRect)
{
    m_stateLock.Lock();
    const bool bChanged = m_bPresentQueued;
    *pRect = m_changed;
    m_bPresentQueued = false;
    m_stateLock.Unlock();
    return bChanged;
}

namespace {

// The context's pixels are shown once the window's thread looks at its
// queue: the wake goes through the queue's descriptor, from any thread.
int ReleaseContext(HWND hWnd, HDC hDC, const RECT* pChanged)
{
    // A context of another window, or one without a surface, is refused and stays as it was,
    // neither unlocked nor deleted.
    if (hDC == nullptr || hDC->hWnd != hWnd || !hDC->pSurface)
        return 0;
    // The area is recorded before the pixels are unlocked and the context, which holds the
    // surface, is deleted.
    const bool bQueue = hDC->pSurface->MarkChanged(pChanged);
    hDC->pSurface->UnlockPixels();
    delete hDC;
    SWindowLink link;
    // The window is looked up afresh because it may have gone during the drawing; then there is no
    // one to ask for a present.
    if (bQueue && window_table::Link(hWnd, &link) && link.pQueue)
        link.pQueue->RequestPresent(hWnd);
    return 1;
}

} // namespace

// A context that is not null holds the pixel lock until ReleaseDC or EndPaint, so each one must be
// released exactly once.
HDC GetDC(HWND hWnd)
{
    SWindowLink link;
    if (!window_table::Link(hWnd, &link) || !link.pSurface)
        return nullptr;
    link.pSurface->LockPixels();
    return new HDC__{std::move(link.pSurface), hWnd};
}

// Nothing says what was drawn, so the whole surface counts as changed.
int ReleaseDC(HWND hWnd, HDC hDC)
{
    return ReleaseContext(hWnd, hDC, nullptr);
}

bool GetSurfacePixels(HDC hDC, SSurfacePixels* pPixels)
{
    if (hDC == nullptr)
        return false;
    // A context without a window surface is a memory context, whose pixels come from the GDI side.
    if (!hDC->pSurface)
        return GdiMemoryPixels(hDC->pGdi, pPixels);
    *pPixels = hDC->pSurface->Pixels();
    return true;
}

// True means the window has a surface, not that a new request was queued.
bool InvalidateRect(HWND hWnd, const RECT* pRect, bool bErase)
{
    SWindowLink link;
    if (!window_table::Link(hWnd, &link) || !link.pSurface)
        return false;
    if (link.pSurface->Invalidate(pRect, bErase) && link.pQueue)
        link.pQueue->RequestPaint(hWnd);
    return true;
}

bool ValidateRect(HWND hWnd, const RECT* pRect)
{
    SWindowLink link;
    if (!window_table::Link(hWnd, &link) || !link.pSurface)
        return false;
    link.pSurface->Validate(pRect);
    return true;
}

bool GetUpdateRect(HWND hWnd, RECT* pRect)
{
    SWindowLink link;
    return window_table::Link(hWnd, &link) && link.pSurface && link.pSurface->UpdateRect(pRect);
}

HDC BeginPaint(HWND hWnd, PAINTSTRUCT* pPaint)
{
    SWindowRecord* pRecord = window_table::FindOwn(hWnd);
    if (pRecord == nullptr || !pRecord->pSurface)
        return nullptr;
    *pPaint = PAINTSTRUCT{};
    // Taken before the context is made, so the region is gone even if GetDC then fails. With
    // nothing to update, rcPaint is empty and so is the clip below.
    pRecord->pSurface->TakeUpdate(&pPaint->rcPaint, &pPaint->fErase);
    pPaint->hdc = GetDC(hWnd);
    if (pPaint->hdc != nullptr) {
        pPaint->hdc->bPaintClip = true;
        pPaint->hdc->paintClip = pPaint->rcPaint;
    }
    return pPaint->hdc;
}

// Only the painted rectangle is presented, unlike after ReleaseDC. False when BeginPaint gave no
// context.
bool EndPaint(HWND hWnd, const PAINTSTRUCT* pPaint)
{
    return pPaint != nullptr && ReleaseContext(hWnd, pPaint->hdc, &pPaint->rcPaint) == 1;
}
