#pragma once
// The layer's own view of the drawing objects and a context's state (not
// for callers of the layer). Objects are counted: a context holds what it
// has selected, so a deletion while selected frees nothing under it. Live
// handles are kept in one set, so a dead or foreign one is refused.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/DeviceContext.h"
#include "platform/ui/Gdi.h"

typedef struct _cairo cairo_t;

enum class EGdiKind {
    Pen,
    Brush,
    Font,
    Bitmap,
    Region,
};

struct SGdiObject {
    explicit SGdiObject(EGdiKind kindIn) : kind(kindIn) {}
    virtual ~SGdiObject() = default;
    SGdiObject(const SGdiObject&) = delete;
    SGdiObject& operator=(const SGdiObject&) = delete;

    const EGdiKind kind;
    bool bStock = false;
    std::atomic<int> references{1};
};

// Colours are premultiplied ARGB once made; all of ours are opaque.
constexpr uint32_t ArgbOf(COLORREF color)
{
    return 0xFF000000u | (color & 0xFFu) << 16 | (color & 0xFF00u) | (color >> 16 & 0xFFu);
}

struct HPEN__ : SGdiObject {
    HPEN__() : SGdiObject(EGdiKind::Pen) {}
    bool bNull = false;
    bool bDcColour = false;  // the stock DC_PEN
    int width = 1;
    uint32_t argb = 0xFF000000u;
};

struct HBRUSH__ : SGdiObject {
    HBRUSH__() : SGdiObject(EGdiKind::Brush) {}
    bool bNull = false;
    bool bDcColour = false;  // the stock DC_BRUSH
    uint32_t argb = 0xFFFFFFFFu;
};

struct HFONT__ : SGdiObject {
    HFONT__() : SGdiObject(EGdiKind::Font) {}
    std::string family;  // the fontconfig family
    bool bBold = false;
    bool bItalic = false;
    double size = 11;  // cairo's font size: the em in pixels
};

struct HBITMAP__ : SGdiObject {
    HBITMAP__() : SGdiObject(EGdiKind::Bitmap) {}
    std::vector<uint32_t> pixels;
    int32_t width = 0;
    int32_t height = 0;
    std::atomic<bool> bSelected{false};  // in one memory context at most
};

struct HRGN__ : SGdiObject {
    HRGN__() : SGdiObject(EGdiKind::Region) {}
    std::vector<RECT> rects;  // disjoint
};

// A counted reference to an object.
template <typename T>
class CGdiRef {
public:
    CGdiRef() = default;
    // Takes a reference the caller already holds.
    explicit CGdiRef(T* p) : m_p(p) {}
    ~CGdiRef() { Reset(); }
    CGdiRef(const CGdiRef&) = delete;
    CGdiRef& operator=(const CGdiRef&) = delete;
    CGdiRef(CGdiRef&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
    CGdiRef& operator=(CGdiRef&& other) noexcept
    {
        if (this != &other) {
            Reset();
            m_p = other.m_p;
            other.m_p = nullptr;
        }
        return *this;
    }
    void Reset();
    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    T& operator*() const { return *m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};

void GdiRelease(SGdiObject* pObject);

template <typename T>
void CGdiRef<T>::Reset()
{
    if (m_p != nullptr)
        GdiRelease(m_p);
    m_p = nullptr;
}

// A new reference to a live handle of the kind, else null.
SGdiObject* GdiAcquire(HGDIOBJ hObject);
// Lists a new object's handle as live.
void GdiRegister(SGdiObject* pObject);

struct SGdiState {
    bool bMemory = false;
    CGdiRef<HPEN__> pen;
    CGdiRef<HBRUSH__> brush;
    CGdiRef<HFONT__> font;
    CGdiRef<HBITMAP__> bitmap;  // memory contexts
    HGDIOBJ hOwnBitmap = nullptr;  // a memory context's first, deleted with it
    COLORREF dcPenColour = 0x000000;
    COLORREF dcBrushColour = 0xFFFFFF;
    COLORREF textColour = 0x000000;
    COLORREF bkColour = 0xFFFFFF;
    int bkMode = OPAQUE;
    UINT textAlign = TA_LEFT | TA_TOP;
    int stretchMode = BLACKONWHITE;
    POINT position;
    bool bClip = false;
    std::vector<RECT> clip;  // disjoint, when bClip
};

// The state of a context, made with the defaults on first use.
SGdiState* GdiState(HDC hDC);

// Where one drawing call lands: the pixels and the rectangles it may set.
struct SGdiTarget {
    uint32_t* pPixels = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t strideWords = 0;
    std::vector<RECT> clip;  // disjoint, inside the pixels
    SGdiState* pState = nullptr;

    uint32_t* Row(int32_t y) const { return pPixels + static_cast<size_t>(y) * static_cast<size_t>(strideWords); }
    bool Inside(int32_t x, int32_t y) const;
};

// False for a context without pixels.
bool GdiBeginDraw(HDC hDC, SGdiTarget* pTarget);
void GdiFillArgb(const SGdiTarget& target, const RECT& rect, uint32_t argb);
void GdiPutPixel(const SGdiTarget& target, int32_t x, int32_t y, uint32_t argb);
// A cairo context on the target's pixels, clipped, without antialiasing;
// the caller destroys it.
cairo_t* GdiCairo(const SGdiTarget& target);
// The clip cut by one more rectangle.
void GdiIntersectRects(std::vector<RECT>& rects, const RECT& rect);

uint32_t GdiPenArgb(const SGdiState& state);
uint32_t GdiBrushArgb(const SGdiState& state);

// Pixel-exact one-pixel line without its end pixel.
void GdiThinLine(const SGdiTarget& target, POINT from, POINT to, uint32_t argb);

std::string GdiUtf8(const wchar_t* wszText, int count);
