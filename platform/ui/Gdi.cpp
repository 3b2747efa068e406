/*
 * Keeps the objects, context state, clipping and pixel access that drawing on a context rests on.
 * Handles are plain pointers, checked against one locked set of live objects before use; reference
 * counts then let a selected object outlive its deletion. A context gets its state on first use,
 * and SelectObject moves references into it. A drawing call starts with GdiBeginDraw, which
 * gathers pixels and clip into a target, and the fill, pixel, line and cairo helpers then work on
 * that target. Because the target's clip is cut to the surface first, those helpers can write
 * pixels without further bounds checks.
 */
#include "platform/ui/Gdi.h"

#include <cairo.h>

#include <algorithm>
#include <climits>
#include <cwchar>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "platform/ui/GdiObjects.h"
#include "platform/ui/Image.h"

namespace {

// A function's static is built on first use, so objects can be registered before this file's own
// globals would be set up.
std::mutex& LiveLock()
{
    static std::mutex lock;
    return lock;
}

// Holds addresses only and owns nothing; read or change it with LiveLock held. An object leaves it
// when its handle is deleted, which can be earlier than its memory is freed.
std::unordered_set<const SGdiObject*>& LiveObjects()
{
    static std::unordered_set<const SGdiObject*> live;
    return live;
}

bool IsEmptyRect(const RECT& rect)
{
    return rect.left >= rect.right || rect.top >= rect.bottom;
}

// Rectangles that don't meet give left >= right or top >= bottom, so the result needs IsEmptyRect
// before use.
RECT Intersection(const RECT& a, const RECT& b)
{
    return RECT{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
}

// Stock objects live for the program; their references never end.
template <typename T>
T* MakeStock(T* pObject)
{
    // Set before the object is registered, so a handle found in the live set already carries the
    // mark DeleteObject looks for.
    pObject->bStock = true;
    GdiRegister(pObject);
    return pObject;
}

HPEN__* StockPen(bool bNull, bool bDc, uint32_t argb)
{
    auto* pPen = new HPEN__();
    pPen->bNull = bNull;
    pPen->bDcColour = bDc;
    pPen->argb = argb;
    return MakeStock(pPen);
}

HBRUSH__* StockBrush(bool bNull, bool bDc, uint32_t argb)
{
    auto* pBrush = new HBRUSH__();
    pBrush->bNull = bNull;
    pBrush->bDcColour = bDc;
    pBrush->argb = argb;
    return MakeStock(pBrush);
}

HFONT__* StockFont(const wchar_t* wszFace, BYTE pitch)
{
    LOGFONT logFont;
    // 8 * 96 / 72 = 10.67, rounded to 11; negative because it is the character height, not the
    // cell's.
    logFont.lfHeight = -11;  // 8 points at 96 dpi
    logFont.lfPitchAndFamily = pitch;
    // At most 31 characters are copied into the zeroed array, so the name keeps its terminator.
    std::wcsncpy(logFont.lfFaceName, wszFace, LF_FACESIZE - 1);
    HFONT pFont = CreateFontIndirect(&logFont);
    pFont->bStock = true;
    return pFont;
}

// The position in the table is the stock constant itself, so entries can't be reordered and the
// unused numbers 9, 10 and 14 to 16 stay null. The table is built once, on the first call.
// Building it registers objects and so takes LiveLock: don't call this with that lock held.
SGdiObject* Stock(int i)
{
    static SGdiObject* const stock[] = {
        StockBrush(false, false, 0xFFFFFFFFu),  // WHITE_BRUSH
        StockBrush(false, false, 0xFFC0C0C0u),  // LTGRAY_BRUSH
        StockBrush(false, false, 0xFF808080u),  // GRAY_BRUSH
        StockBrush(false, false, 0xFF404040u),  // DKGRAY_BRUSH
        StockBrush(false, false, 0xFF000000u),  // BLACK_BRUSH
        StockBrush(true, false, 0),             // NULL_BRUSH
        StockPen(false, false, 0xFFFFFFFFu),    // WHITE_PEN
        StockPen(false, false, 0xFF000000u),    // BLACK_PEN
        StockPen(true, false, 0),               // NULL_PEN
        nullptr,
        nullptr,
        StockFont(L"Courier New", FIXED_PITCH),   // ANSI_FIXED_FONT
        StockFont(L"MS Sans Serif", 0),          // ANSI_VAR_FONT
        StockFont(L"MS Shell Dlg", 0),           // SYSTEM_FONT
        nullptr,
        nullptr,
        nullptr,
        StockFont(L"MS Shell Dlg", 0),           // DEFAULT_GUI_FONT
        StockBrush(false, true, 0),             // DC_BRUSH
        StockPen(false, true, 0),               // DC_PEN
    };
    if (i < 0 || i >= static_cast<int>(sizeof(stock) / sizeof(stock[0])))
        return nullptr;
    return stock[i];
}

template <typename T>
CGdiRef<T> StockRef(int i)
{
    // Stock runs before GdiAcquire takes the lock, and a null from either gives an empty
    // reference. The reference counted here passes to the CGdiRef.
    SGdiObject* pObject = GdiAcquire(Stock(i));
    return CGdiRef<T>(static_cast<T*>(pObject));
}

// Goes by the number of rectangles alone; two pieces that happen to form one rectangle still count
// as complex.
int RegionKind(const std::vector<RECT>& rects)
{
    return rects.empty() ? NULLREGION : rects.size() == 1 ? SIMPLEREGION : COMPLEXREGION;
}

// What is left of the rectangles once one is taken out.
void SubtractRect(std::vector<RECT>& rects, const RECT& cut)
{
    // Up to four pieces remain of a rectangle: full-width strips above and below the cut, then the
    // parts left and right of it, only as high as the cut so that nothing overlaps. {0,0,10,10}
    // without {2,3,5,6} gives {0,0,10,3}, {0,6,10,10}, {0,3,2,6} and {5,3,10,6}: 30 + 40 + 6 + 15
    // = 91 pixels, which is 100 less the 9 cut out.
    std::vector<RECT> out;
    for (const RECT& r : rects) {
        const RECT inner = Intersection(r, cut);
        if (IsEmptyRect(inner)) {
            out.push_back(r);
            continue;
        }
        if (r.top < inner.top)
            out.push_back(RECT{r.left, r.top, r.right, inner.top});
        if (inner.bottom < r.bottom)
            out.push_back(RECT{r.left, inner.bottom, r.right, r.bottom});
        if (r.left < inner.left)
            out.push_back(RECT{r.left, inner.top, inner.left, inner.bottom});
        if (inner.right < r.right)
            out.push_back(RECT{inner.right, inner.top, r.right, inner.bottom});
    }
    rects = std::move(out);
}

// Stands for "no clip" where a rectangle is needed. A quarter of the range at each end keeps its
// width and height, about 2^30, within an int; the full range would overflow on right - left.
constexpr RECT kWholePlane{INT_MIN / 4, INT_MIN / 4, INT_MAX / 4, INT_MAX / 4};

// Bitmaps are made within the pictures' bound.
HBITMAP NewBitmap(int32_t width, int32_t height, uint32_t fill)
{
    // The product is taken in 64 bits: 50000 by 50000 is 2,500,000,000, which a 32-bit int can't
    // hold.
    if (width <= 0 || height <= 0 || int64_t{width} * height > kUiImageMaximumPixels)
        return nullptr;
    auto* pBitmap = new HBITMAP__();
    pBitmap->width = width;
    pBitmap->height = height;
    pBitmap->pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height), fill);
    GdiRegister(pBitmap);
    return pBitmap;
}

// The handle of an object a context let go of: null when it was deleted
// meanwhile (the context's reference was its last).
HGDIOBJ HandleIfLive(const SGdiObject* pObject)
{
    std::lock_guard<std::mutex> guard(LiveLock());
    // Only the address is looked up; the object itself isn't read.
    return LiveObjects().count(pObject) != 0 ? const_cast<SGdiObject*>(pObject) : nullptr;
}

} // namespace

void GdiRegister(SGdiObject* pObject)
{
    std::lock_guard<std::mutex> guard(LiveLock());
    LiveObjects().insert(pObject);
}

SGdiObject* GdiAcquire(HGDIOBJ hObject)
{
    if (hObject == nullptr)
        return nullptr;
    auto* pObject = static_cast<SGdiObject*>(hObject);
    // The lookup and the count go under one lock. Otherwise DeleteObject on another thread could
    // drop the last reference between them. The pointer isn't read until it is found in the set,
    // so a stale handle gives null.
    std::lock_guard<std::mutex> guard(LiveLock());
    if (LiveObjects().count(pObject) == 0)
        return nullptr;
    pObject->references.fetch_add(1, std::memory_order_relaxed);
    return pObject;
}

void GdiRelease(SGdiObject* pObject)
{
    // The release that takes the count from 1 to 0 frees the object; the acquire-release order
    // makes other threads' earlier writes to it visible before the delete.
    if (pObject->references.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete pObject;
}

bool DeleteObject(HGDIOBJ hObject)
{
    auto* pObject = static_cast<SGdiObject*>(hObject);
    {
        std::lock_guard<std::mutex> guard(LiveLock());
        if (pObject == nullptr || LiveObjects().count(pObject) == 0)
            return false;
        if (pObject->bStock)
            return true;
        // From here the handle is dead for GdiAcquire, even if a context still holds the object.
        // Erasing under the lock also makes a second DeleteObject return false instead of dropping
        // a reference twice.
        LiveObjects().erase(pObject);
    }
    // Drops the creator's reference outside the lock, so no destructor runs while it is held. A
    // selected object lives on until its context lets go.
    GdiRelease(pObject);
    return true;
}

HGDIOBJ GetStockObject(int i)
{
    return Stock(i);
}

HPEN CreatePen(int iStyle, int cWidth, COLORREF color)
{
    if (iStyle != PS_SOLID && iStyle != PS_NULL)
        return nullptr;
    auto* pPen = new HPEN__();
    pPen->bNull = iStyle == PS_NULL;
    // Width 0 becomes 1, as a pen of either width draws one pixel; 1000 is the upper bound.
    pPen->width = std::clamp(cWidth, 1, 1000);
    pPen->argb = ArgbOf(color);
    GdiRegister(pPen);
    return pPen;
}

HBRUSH CreateSolidBrush(COLORREF color)
{
    auto* pBrush = new HBRUSH__();
    pBrush->argb = ArgbOf(color);
    GdiRegister(pBrush);
    return pBrush;
}

HRGN CreateRectRgn(int left, int top, int right, int bottom)
{
    auto* pRegion = new HRGN__();
    // Corners may come in either order: (10, 10, 0, 0) gives {0,0,10,10}. An empty rectangle still
    // makes a valid region, one with no rectangles, and as a clip it lets nothing through.
    const RECT rect{std::min(left, right), std::min(top, bottom), std::max(left, right), std::max(top, bottom)};
    if (!IsEmptyRect(rect))
        pRegion->rects.push_back(rect);
    GdiRegister(pRegion);
    return pRegion;
}

HRGN CreateRectRgnIndirect(const RECT* pRect)
{
    return pRect == nullptr ? nullptr : CreateRectRgn(pRect->left, pRect->top, pRect->right, pRect->bottom);
}

void GdiFreeState(SGdiState* pState)
{
    if (pState == nullptr)
        return;
    // The bitmap may outlive this context, and with the flag left set no other memory context
    // could select it.
    if (pState->bitmap)
        pState->bitmap->bSelected.store(false);
    // Read before the state goes. The context's first bitmap needs its own deletion here, since
    // another may be selected by now and the state's reference wouldn't cover it.
    const HGDIOBJ hOwn = pState->hOwnBitmap;
    delete pState;
    if (hOwn != nullptr)
        DeleteObject(hOwn);
}

// Null only for a null context. The first call makes the state with the default pen, brush and
// font, so code holding a state can use those three without checking.
SGdiState* GdiState(HDC hDC)
{
    if (hDC == nullptr)
        return nullptr;
    if (hDC->pGdi == nullptr) {
        auto* pState = new SGdiState();
        pState->pen = StockRef<HPEN__>(BLACK_PEN);
        pState->brush = StockRef<HBRUSH__>(WHITE_BRUSH);
        pState->font = StockRef<HFONT__>(DEFAULT_GUI_FONT);
        hDC->pGdi = pState;
    }
    return hDC->pGdi;
}

// The stride is in bytes. The pointer goes straight into the selected bitmap's pixels, so it holds
// only while that bitmap lives.
bool GdiMemoryPixels(const SGdiState* pState, SSurfacePixels* pPixels)
{
    if (pState == nullptr || !pState->bitmap)
        return false;
    HBITMAP__* pBitmap = pState->bitmap.Get();
    pPixels->pPixels = pBitmap->pixels.data();
    pPixels->width = pBitmap->width;
    pPixels->height = pBitmap->height;
    pPixels->stride = pBitmap->width * 4;
    return true;
}

HDC CreateCompatibleDC(HDC)
{
    auto* hDC = new HDC__(nullptr, nullptr);
    SGdiState* pState = GdiState(hDC);
    pState->bMemory = true;
    // The context's own one-pixel bitmap until another is selected.
    HBITMAP hFirst = NewBitmap(1, 1, 0xFF000000u);
    // Two references now exist: the creator's, dropped through hOwnBitmap in GdiFreeState, and the
    // context's. A memory context thus has a bitmap from the start, and SelectObject relies on
    // that when it clears the old one's flag.
    pState->bitmap = CGdiRef<HBITMAP__>(static_cast<HBITMAP__*>(GdiAcquire(hFirst)));
    pState->bitmap->bSelected.store(true);
    pState->hOwnBitmap = hFirst;
    return hDC;
}

HBITMAP CreateCompatibleBitmap(HDC, int cx, int cy)
{
    return NewBitmap(cx, cy, 0xFF000000u);
}

HBITMAP UiCreateBitmapFromImage(const SUiImage& image)
{
    // Rows may be longer than width * 4 but not shorter, and the buffer must hold all of them; the
    // loops below read without further checks.
    if (image.width <= 0 || image.height <= 0 || image.stride < image.width * 4 ||
        image.pixels.size() < static_cast<size_t>(image.stride) * static_cast<size_t>(image.height))
        return nullptr;
    HBITMAP hBitmap = NewBitmap(image.width, image.height, 0);
    if (hBitmap == nullptr)
        return nullptr;
    for (int32_t y = 0; y < image.height; ++y) {
        const uint8_t* pIn = image.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(image.stride);
        uint32_t* pOut = hBitmap->pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(image.width);
        for (int32_t x = 0; x < image.width; ++x, pIn += 4) {
            const uint32_t a = pIn[3];
            // Premultiplied, rounded as cairo does.
            auto mul = [a](uint32_t c) { const uint32_t t = c * a + 0x80; return (t + (t >> 8)) >> 8; };
            // The input bytes are blue, green, red, alpha. A colour of 200 at alpha 128 gives t =
            // 25728, then (25728 + 100) >> 8 = 100.
            pOut[x] = a << 24 | mul(pIn[2]) << 16 | mul(pIn[1]) << 8 | mul(pIn[0]);
        }
    }
    return hBitmap;
}

bool UiImageFromBitmap(HBITMAP hBitmap, SUiImage* pImage)
{
    // The reference keeps the bitmap alive during the copy even if its handle is deleted
    // meanwhile.
    CGdiRef<HBITMAP__> bitmap(static_cast<HBITMAP__*>(GdiAcquire(hBitmap)));
    if (!bitmap || bitmap->kind != EGdiKind::Bitmap)
        return false;
    pImage->width = bitmap->width;
    pImage->height = bitmap->height;
    pImage->stride = bitmap->width * 4;
    pImage->pixels.resize(static_cast<size_t>(pImage->stride) * static_cast<size_t>(pImage->height));
    uint8_t* pOut = pImage->pixels.data();
    for (const uint32_t pixel : bitmap->pixels) {
        const uint32_t a = pixel >> 24;
        // Undoes the premultiplying, rounded to nearest: 100 at alpha 128 gives (25500 + 64) / 128
        // = 199, so a stored 200 may come back one lower. Alpha 0 has no colour to recover and
        // gives 0; the limit of 255 covers a channel larger than its alpha.
        auto unmul = [a](uint32_t c) { return a == 0 ? 0u : std::min(255u, (c * 255 + a / 2) / a); };
        *pOut++ = static_cast<uint8_t>(unmul(pixel & 0xFF));
        *pOut++ = static_cast<uint8_t>(unmul(pixel >> 8 & 0xFF));
        *pOut++ = static_cast<uint8_t>(unmul(pixel >> 16 & 0xFF));
        *pOut++ = static_cast<uint8_t>(a);
    }
    return true;
}

bool DeleteDC(HDC hDC)
{
    // Window contexts go back with ReleaseDC or EndPaint.
    if (hDC == nullptr || hDC->pSurface || hDC->pGdi == nullptr || !hDC->pGdi->bMemory)
        return false;
    delete hDC;
    return true;
}

HGDIOBJ SelectObject(HDC hDC, HGDIOBJ hObject)
{
    SGdiState* pState = GdiState(hDC);
    // This reference has to end up somewhere on each path: a CGdiRef in the state takes it over,
    // or GdiRelease gives it back.
    SGdiObject* pObject = GdiAcquire(hObject);
    if (pState == nullptr || pObject == nullptr) {
        if (pObject != nullptr)
            GdiRelease(pObject);
        return nullptr;
    }
    // The previous object is handed back while its handle lives; one
    // deleted while selected goes with the context's reference.
    HGDIOBJ hOld = nullptr;
    switch (pObject->kind) {
    case EGdiKind::Pen:
        // The old handle is looked up before the assignment, which drops the context's reference
        // and may free the object.
        hOld = HandleIfLive(pState->pen.Get());
        pState->pen = CGdiRef<HPEN__>(static_cast<HPEN__*>(pObject));
        return hOld;
    case EGdiKind::Brush:
        hOld = HandleIfLive(pState->brush.Get());
        pState->brush = CGdiRef<HBRUSH__>(static_cast<HBRUSH__*>(pObject));
        return hOld;
    case EGdiKind::Font:
        hOld = HandleIfLive(pState->font.Get());
        pState->font = CGdiRef<HFONT__>(static_cast<HFONT__*>(pObject));
        return hOld;
    case EGdiKind::Bitmap: {
        auto* pBitmap = static_cast<HBITMAP__*>(pObject);
        // A bitmap can be in one context at a time, and the exchange claims it in a single step.
        // The order of the tests matters: a window context must not set the flag, and the bitmap
        // already selected here must be recognised before its own flag makes it look taken.
        // Selecting that one again returns it; one held elsewhere gives null.
        if (!pState->bMemory || pBitmap == pState->bitmap.Get() || pBitmap->bSelected.exchange(true)) {
            GdiRelease(pObject);
            return pState->bMemory && pBitmap == pState->bitmap.Get() ? pBitmap : nullptr;
        }
        hOld = HandleIfLive(pState->bitmap.Get());
        // Frees the old bitmap for other contexts while the state's reference still keeps it
        // alive.
        pState->bitmap->bSelected.store(false);
        pState->bitmap = CGdiRef<HBITMAP__>(pBitmap);
        return hOld;
    }
    case EGdiKind::Region: {
        // The clip takes a copy, so the region isn't held afterwards. The result is the region
        // kind dressed as a handle, such as 2 for SIMPLEREGION, and must not be used as an object;
        // RGN_ERROR comes out as null.
        const int kind = SelectClipRgn(hDC, static_cast<HRGN>(static_cast<SGdiObject*>(pObject)));
        GdiRelease(pObject);
        return reinterpret_cast<HGDIOBJ>(static_cast<intptr_t>(kind));
    }
    }
    GdiRelease(pObject);
    return nullptr;
}

COLORREF SetDCPenColor(HDC hDC, COLORREF color)
{
    SGdiState* pState = GdiState(hDC);
    if (pState == nullptr)
        return CLR_INVALID;
    // Only the low 24 bits are kept, so a colour stored here can't be mistaken for CLR_INVALID
    // when it is handed back later.
    return std::exchange(pState->dcPenColour, color & 0xFFFFFF);
}

COLORREF SetDCBrushColor(HDC hDC, COLORREF color)
{
    SGdiState* pState = GdiState(hDC);
    if (pState == nullptr)
        return CLR_INVALID;
    return std::exchange(pState->dcBrushColour, color & 0xFFFFFF);
}

uint32_t GdiPenArgb(const SGdiState& state)
{
    // The stock DC_PEN is shared by all contexts, so its colour comes from the state at drawing
    // time; a new SetDCPenColor takes effect without selecting the pen again.
    return state.pen->bDcColour ? ArgbOf(state.dcPenColour) : state.pen->argb;
}

uint32_t GdiBrushArgb(const SGdiState& state)
{
    return state.brush->bDcColour ? ArgbOf(state.dcBrushColour) : state.brush->argb;
}

// Clipping.

void GdiIntersectRects(std::vector<RECT>& rects, const RECT& rect)
{
    // Empty overlaps are dropped, so an empty list means that nothing may be drawn.
    std::vector<RECT> out;
    for (const RECT& r : rects) {
        const RECT inner = Intersection(r, rect);
        if (!IsEmptyRect(inner))
            out.push_back(inner);
    }
    rects = std::move(out);
}

int IntersectClipRect(HDC hDC, int left, int top, int right, int bottom)
{
    SGdiState* pState = GdiState(hDC);
    if (pState == nullptr)
        return RGN_ERROR;
    // bClip tells "no clip" from "a clip with nothing in it"; both have an empty list. The first
    // cut therefore starts from the whole plane.
    if (!pState->bClip) {
        pState->bClip = true;
        pState->clip.assign(1, kWholePlane);
    }
    GdiIntersectRects(pState->clip, RECT{left, top, right, bottom});
    return RegionKind(pState->clip);
}

int ExcludeClipRect(HDC hDC, int left, int top, int right, int bottom)
{
    SGdiState* pState = GdiState(hDC);
    if (pState == nullptr)
        return RGN_ERROR;
    if (!pState->bClip) {
        pState->bClip = true;
        pState->clip.assign(1, kWholePlane);
    }
    const RECT cut{left, top, right, bottom};
    if (!IsEmptyRect(cut))
        SubtractRect(pState->clip, cut);
    // On a context without a clip, a cut leaves four pieces of the plane around it, so the answer
    // is COMPLEXREGION.
    return RegionKind(pState->clip);
}

int SelectClipRgn(HDC hDC, HRGN hRgn)
{
    SGdiState* pState = GdiState(hDC);
    if (pState == nullptr)
        return RGN_ERROR;
    if (hRgn == nullptr) {
        pState->bClip = false;
        pState->clip.clear();
        return SIMPLEREGION;
    }
    CGdiRef<HRGN__> region(static_cast<HRGN__*>(GdiAcquire(static_cast<SGdiObject*>(hRgn))));
    if (!region || region->kind != EGdiKind::Region)
        return RGN_ERROR;
    pState->bClip = true;
    // Copied, so the region can be changed or deleted without touching the clip.
    pState->clip = region->rects;
    return RegionKind(pState->clip);
}

int GetClipBox(HDC hDC, RECT* pRect)
{
    SGdiTarget target;
    // Going through GdiBeginDraw makes the box cover what can really be drawn: the context's clip
    // within the surface and the paint rectangle. On failure the caller's rectangle is left as it
    // was.
    if (pRect == nullptr || !GdiBeginDraw(hDC, &target))
        return RGN_ERROR;
    *pRect = RECT{};
    bool bFirst = true;
    // The box spans all the pieces, gaps included: {0,0,10,3} and {0,6,10,10} give {0,0,10,10}.
    // With nothing to draw on it stays all zero and the result is NULLREGION.
    for (const RECT& r : target.clip) {
        if (bFirst) {
            *pRect = r;
            bFirst = false;
        }
        pRect->left = std::min(pRect->left, r.left);
        pRect->top = std::min(pRect->top, r.top);
        pRect->right = std::max(pRect->right, r.right);
        pRect->bottom = std::max(pRect->bottom, r.bottom);
    }
    return RegionKind(target.clip);
}

// Drawing targets.

bool SGdiTarget::Inside(int32_t x, int32_t y) const
{
    for (const RECT& r : clip)
        if (x >= r.left && x < r.right && y >= r.top && y < r.bottom)
            return true;
    return false;
}

bool GdiBeginDraw(HDC hDC, SGdiTarget* pTarget)
{
    SGdiState* pState = GdiState(hDC);
    SSurfacePixels pixels;
    if (pState == nullptr || !GetSurfacePixels(hDC, &pixels))
        return false;
    pTarget->pState = pState;
    pTarget->pPixels = pixels.pPixels;
    pTarget->width = pixels.width;
    pTarget->height = pixels.height;
    // Rows are stepped in 32-bit pixels, while the surface gives its stride in bytes.
    pTarget->strideWords = pixels.stride / 4;
    pTarget->clip.clear();
    // A surface without pixels is not an error: the clip stays empty, so fills and pixels do
    // nothing and the caller still succeeds.
    if (pixels.pPixels == nullptr || pixels.width <= 0 || pixels.height <= 0)
        return true;
    if (pState->bClip)
        pTarget->clip = pState->clip;
    else
        pTarget->clip.assign(1, kWholePlane);
    // Not just an optimisation: GdiFillArgb and GdiPutPixel trust the clip to lie inside the pixel
    // memory.
    GdiIntersectRects(pTarget->clip, RECT{0, 0, pixels.width, pixels.height});
    if (hDC->bPaintClip)
        GdiIntersectRects(pTarget->clip, hDC->paintClip);
    return true;
}

// Overwrites the pixels, alpha included, without blending.
void GdiFillArgb(const SGdiTarget& target, const RECT& rect, uint32_t argb)
{
    for (const RECT& r : target.clip) {
        const RECT area = Intersection(r, rect);
        if (IsEmptyRect(area))
            continue;
        for (int32_t y = area.top; y < area.bottom; ++y)
            std::fill(target.Row(y) + area.left, target.Row(y) + area.right, argb);
    }
}

void GdiPutPixel(const SGdiTarget& target, int32_t x, int32_t y, uint32_t argb)
{
    if (target.Inside(x, y))
        target.Row(y)[x] = argb;
}

// The caller owns the context returned and ends it with cairo_destroy. It draws straight into the
// target's pixels, which must outlive it.
cairo_t* GdiCairo(const SGdiTarget& target)
{
    cairo_surface_t* pSurface = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(target.pPixels),
                                                                    CAIRO_FORMAT_ARGB32, target.width, target.height,
                                                                    target.strideWords * 4);
    cairo_t* pCairo = cairo_create(pSurface);
    // The context holds its own reference to the surface, so this one can go at once.
    cairo_surface_destroy(pSurface);
    cairo_set_antialias(pCairo, CAIRO_ANTIALIAS_NONE);
    for (const RECT& r : target.clip)
        cairo_rectangle(pCairo, r.left, r.top, r.right - r.left, r.bottom - r.top);
    // The rectangles added above form one path, and their union becomes the clip. An empty list
    // gives an empty path, which clips everything away.
    cairo_clip(pCairo);
    return pCairo;
}

void GdiThinLine(const SGdiTarget& target, POINT from, POINT to, uint32_t argb)
{
    // Bresenham's steps; the end point is left out.
    int64_t x = from.x;
    int64_t y = from.y;
    // 64 bits, since the distance between two int coordinates may not fit in an int.
    const int64_t dx = std::abs(int64_t{to.x} - from.x);
    const int64_t dy = -std::abs(int64_t{to.y} - from.y);
    const int sx = from.x < to.x ? 1 : -1;
    const int sy = from.y < to.y ? 1 : -1;
    // From (0,0) to (3,1): dx = 3, dy = -1, error = 2. Twice that, 4, moves x only; then 2 moves
    // both x and y; then 6 moves x to the end. The pixels set are (0,0), (1,0) and (2,1). Equal
    // end points set none.
    int64_t error = dx + dy;
    // Only the part that can meet the surface costs steps.
    const int64_t limit = dx - dy + 1;
    for (int64_t step = 0; step < limit; ++step) {
        if (x == to.x && y == to.y)
            return;
        if (x >= 0 && y >= 0 && x < target.width && y < target.height)
            GdiPutPixel(target, static_cast<int32_t>(x), static_cast<int32_t>(y), argb);
        const int64_t twice = 2 * error;
        if (twice >= dy) {
            error += dy;
            x += sx;
        }
        if (twice <= dx) {
            error += dx;
            y += sy;
        }
    }
}

std::string GdiUtf8(const wchar_t* wszText, int count)
{
    std::string out;
    if (wszText == nullptr)
        return out;
    // A negative count runs to the terminator. A given count is taken as it is, so zeros within it
    // are converted too.
    const size_t length = count < 0 ? std::wcslen(wszText) : static_cast<size_t>(count);
    for (size_t i = 0; i < length; ++i) {
        // Each wchar_t is taken as a whole code point. Surrogates and values past 0x10FFFF have no
        // valid UTF-8 form and become the replacement character U+FFFD.
        uint32_t c = static_cast<uint32_t>(wszText[i]);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // Three bytes carry 4, 6 and 6 bits: 0x20AC, the euro sign, becomes E2 82 AC.
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}
